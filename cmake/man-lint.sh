#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# man-lint.sh MANDOC PAGE...: `mandoc -T lint` finds no warning or error in
# any page (style notes, such as pages named in SEE ALSO that are not yet
# installed, are left aside), and each renders to lines of 80 columns at most.
set -u
mandoc=$1
shift
status=0
for page in "$@"; do
  if [ ! -f "$page" ]; then
    echo "$page: missing"; status=1; continue
  fi
  messages=$("$mandoc" -T lint -W warning "$page" 2>&1)
  if [ -n "$messages" ]; then
    echo "$messages"; status=1
  fi
  long=$("$mandoc" -T ascii -O width=80 "$page" | col -b | awk -v p="$page" \
    'length > 80 { printf "%s: rendered line %d has %d columns\n", p, NR, length }')
  if [ -n "$long" ]; then
    echo "$long"; status=1
  fi
done
exit $status
