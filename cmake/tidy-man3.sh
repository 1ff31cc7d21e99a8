#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# tidy-man3.sh DIR DAY: makes the section 3 pages that Doxygen wrote to DIR
# pass `mandoc -T lint` and carry the date DAY (YYYY-MM-DD) that the other
# man pages carry, then gives each function that shares a page with others
# a page of its own name (a copy), so that `man 3 NAME` finds every function.
#
# Doxygen writes paragraph macros in runs (.PP after .SH, .sp after .PP,
# empty paragraphs), a font escape mandoc does not know (\fC) and the build
# date in its own format; the pages are otherwise left as Doxygen made them.
set -eu
dir=$1 day=$2
for page in "$dir"/*.3; do
  awk -v day="$day" '
    function para(l) { return l ~ /^\.(PP|br|sp)( |$)/ }
    function head(l) { return l ~ /^\.(SH|SS|TH)( |$)/ }
    function emit(l) { out[++n] = l }
    NR == 1 && /^\.TH / {
      # .TH "name" 3 "date" "project" ...: the third field is the date.
      match($0, /^\.TH "[^"]*" 3 "[^"]*"/)
      head_part = substr($0, 1, RLENGTH)
      sub(/"[^"]*"$/, "\"" day "\"", head_part)
      emit(head_part substr($0, RLENGTH + 1)); next
    }
    /^\.nf/ { nofill = 1 }
    /^\.fi/ { nofill = 0 }
    {
      line = $0
      gsub(/\\fC/, "\\f(CW", line)
      if (!nofill && line ~ /^[ \t]*$/) next
      if (para(line) && n > 0 && (para(out[n]) || head(out[n]))) next
      if (head(line)) while (n > 0 && para(out[n])) n--
      # A section left empty (Doxygen heads a group page with a "Detailed
      # Description" that has nothing in it) goes.
      if (line ~ /^\.SH / && n > 0 && out[n] ~ /^\.SH /) n--
      emit(line)
    }
    END {
      while (n > 0 && para(out[n])) n--
      for (i = 1; i <= n; i++) print out[i]
    }' "$page" >"$page.tidy"
  mv "$page.tidy" "$page"
done
# The functions that share a page: the page of the rules they share, under
# each function's name.
copy() {
  from=$1; shift
  for name in "$@"; do
    sed "1s/^\.TH \"[^\"]*\"/.TH \"$name\"/" "$dir/$from.3" >"$dir/$name.3"
  done
}
copy jtag_brennic_transfer jtag_brennic_write jtag_brennic_read
copy jtag_tovera_transfer jtag_tovera_write jtag_tovera_read
