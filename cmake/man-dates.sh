#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# man-dates.sh PAGE...: every page carries the same date (man(7) .TH or
# mdoc(7) .Dd, compared as days).
set -u
first= status=0
for page in "$@"; do
  date_text=$(sed -n -e 's/^\.TH *"*[^" ]*"* *"*[^" ]*"* *"\([^"]*\)".*/\1/p' \
                     -e 's/^\.Dd *\(.*\)$/\1/p' "$page" | head -n 1)
  day=$(date -u -d "$date_text" +%Y-%m-%d 2>/dev/null) || day="unreadable ($date_text)"
  echo "$page: $day"
  if [ -z "$first" ]; then first=$day
  elif [ "$day" != "$first" ]; then status=1
  fi
done
[ $status -eq 0 ] || echo "the pages' dates differ"
exit $status
