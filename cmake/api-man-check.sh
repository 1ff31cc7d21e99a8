#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# api-man-check.sh MANDOC HEADER DIR: DIR holds the overview vyk_jtaglib.3
# and a page NAME.3 for every function NAME that HEADER declares, and every
# page in DIR passes cmake/man-lint.sh.
set -u
mandoc=$1 header=$2 dir=$3
status=0
[ -f "$dir/vyk_jtaglib.3" ] || { echo "$dir/vyk_jtaglib.3: missing"; status=1; }
functions=$(grep -o 'jtag_[a-z_]*(' "$header" | tr -d '(' | sort -u)
[ -n "$functions" ] || { echo "$header declares no function"; exit 1; }
for f in $functions; do
  if [ ! -f "$dir/$f.3" ]; then
    echo "$dir/$f.3: missing"; status=1
  elif ! grep -q "$f" "$dir/$f.3"; then
    echo "$dir/$f.3: does not name $f"; status=1
  fi
done
sh "$(dirname "$0")/man-lint.sh" "$mandoc" "$dir"/*.3 || status=1
exit $status
