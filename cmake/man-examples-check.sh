#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# man-examples-check.sh PAGE DIR...: runs the shared-server example of
# PAGE's EXAMPLES (its second .nf block: a server in the background, a
# write, a read of the same bytes, the server stopped) with the programs of
# DIR... first on PATH, in a temporary folder that is also XDG_RUNTIME_DIR
# (so the server's default socket is the folder's own), and checks that the
# read shows the bytes that the write wrote. Waits for the server's socket
# after the line that starts it, as a user would before the next command.
set -eu
page=$1; shift
work=$(mktemp -d "${TMPDIR:-/tmp}/vyk-man-examples.XXXXXX")
trap 'for p in $(cat "$work/pids" 2>/dev/null); do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT INT TERM
for d in "$@"; do PATH=$d:$PATH; done
export PATH XDG_RUNTIME_DIR="$work"
unset VYK_JTAG_SERVER VYK_JTAG_SIM_BOARD
awk '/^\.SH EXAMPLES/ { ex = 1; next } /^\.SH/ { ex = 0 }
     ex && /^\.nf/ { n++; block = 1; next } ex && /^\.fi/ { block = 0; next }
     ex && block && n == 2' "$page" | sed -e 's/\\e/\\/g' -e 's/\\-/-/g' >"$work/example"
[ -s "$work/example" ] || { echo "$page: no second example block in EXAMPLES"; exit 1; }
hex=$(sed -n 's/.*mem write .*--hex "\([^"]*\)".*/\1/p' "$work/example" | head -n 1)
[ -n "$hex" ] || { echo "$page: the example writes no --hex bytes"; cat "$work/example"; exit 1; }
grep -q 'mem read' "$work/example" || { echo "$page: the example reads nothing back"; exit 1; }
{
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in
      *'&') printf '%s\n' 'echo $! >>"$XDG_RUNTIME_DIR/pids"' \
              'for _ in $(seq 200); do [ -S "$XDG_RUNTIME_DIR/vyk-jtag/server.sock" ] && break; sleep 0.05; done' ;;
    esac
  done <"$work/example"
  echo wait
} >"$work/run.sh"
(cd "$work" && bash "$work/run.sh" >"$work/out" 2>"$work/err") ||
  { cat "$work/example" "$work/out" "$work/err"; echo "$page: the example failed"; exit 1; }
grep -q "$hex" "$work/out" || {
  echo "$page: the example's read does not show the bytes written ($hex):"; cat "$work/example" "$work/out"; exit 1; }
