#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Writes the man page vyk-jtag(1) from the tool's own help, with help2man:
# the page proper from `vyk-jtag --help` and the first line of `--version`
# (the tool's; the second names the library), a COMMANDS section with the
# `--help` of every subcommand, found through the "Subcommands:" lists of the
# help itself, and the sections below (environment, exit status, files,
# examples). Help lines are wrapped to fit an 80-column terminal, and the
# date is one that man page tools parse (SOURCE_DATE_EPOCH when set).
#
#   make-man.sh HELP2MAN TOOL OUTPUT BOARDS_DIR DOC_DIR
#
# BOARDS_DIR and DOC_DIR: where the example board files and the documents
# are installed, as FILES names them.
#   make-man.sh --tidy        (a filter: the wrapping below)
set -eu

# Wraps lines longer than 72 columns at spaces; a continuation starts at the
# description column of an option line (after a gap of two spaces or more),
# or at column 30 for an option line with none, or else at the line's indent.
# The page that the help names gets its installed place.
tidy() {
  sed -e 's|in docs/tool.md)|in docs/tool.md, share/doc/vyk_jtaglib/ under the install prefix)|' |
  awk -v width=72 '
    function spaces(n,   s) { s = ""; while (n-- > 0) s = s " "; return s }
    {
      line = $0
      if (length(line) <= width) { print line; next }
      match(line, /^ */); lead = RLENGTH
      indent = lead
      rest = substr(line, lead + 1)
      if (match(rest, /[^ ]   *[^ ]/)) indent = lead + RSTART + RLENGTH - 2
      else if (rest ~ /^-/) indent = 30
      if (indent > 40) indent = lead + 4
      while (length(line) > width) {
        cut = 0
        for (i = width + 1; i > indent + 1; i--) if (substr(line, i, 1) == " ") { cut = i; break }
        if (cut == 0) { cut = index(substr(line, width + 1), " "); if (cut == 0) break; cut += width }
        head = substr(line, 1, cut - 1); sub(/ +$/, "", head); print head
        tail = substr(line, cut + 1); sub(/^ +/, "", tail)
        line = spaces(indent) tail
      }
      print line
    }'
}

if [ "${1:-}" = --tidy ]; then
  tidy
  exit 0
fi
help2man=$1 tool=$2 out=$3 boards_dir=$4 doc_dir=$5
include=$out.include
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# help2man runs this stand-in, which hands on the tool's help tidied.
mkdir "$work/bin"
cat >"$work/bin/vyk-jtag" <<WRAPPER
#!/bin/sh
"$tool" "\$@" | sh "$self" --tidy
WRAPPER
chmod +x "$work/bin/vyk-jtag"

# The names listed under "Subcommands:" in the help of `vyk-jtag $*`.
subcommands() {
  "$tool" "$@" --help | awk '/^Subcommands:/ { on = 1; next }
                             on && /^  [a-z]/ { print $1; next }
                             on { on = 0 }'
}

# The help of one subcommand as roff: verbatim, with the tool's footer
# (the same for every subcommand, on the page once) left out.
section() {
  printf '.SS "vyk-jtag %s"\n.nf\n' "$*"
  "$tool" "$@" --help | grep -v -e '^Node types: ' -e '^Exit status: ' | tidy |
    sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
  printf '.fi\n'
}

{
  printf '[COMMANDS]\n'
  for command in $(subcommands); do
    children=$(subcommands "$command")
    if [ -z "$children" ]; then
      section "$command"
    else
      for child in $children; do section "$command" "$child"; done
    fi
  done
  cat <<'SECTIONS'
[ENVIRONMENT]
The tool reads
.B VYK_JTAG_LOCK_WAIT
(how many seconds a \fBmem\fR command waits for a node's lock that another
program holds, when \fB\-\-lock\-wait\fR is not given; default 30),
.B XDG_RUNTIME_DIR
(the folder of the node lock files) and
.B VYK_JTAG_SERVER
(part of each lock file's name). The JTAG server client library that it
talks through reads the rest. The simulated server's stand-in reads, at a
program's first call:
.TP
.B VYK_JTAG_SERVER
A comma-separated list of servers: \fBunix:\fIPATH\fR, \fIHOST\fB:\fIPORT\fR
and \fBembedded\fR (the in-process board). Unset: the default socket when a
server answers there, else the embedded board.
.TP
.B VYK_JTAG_SECRET_FILE
The file with the secret that a TCP server asks its clients to prove; it
must be closed to other users.
.TP
.B VYK_JTAG_SERVER_TIMEOUT_MS
How long a call waits for a server that stopped answering, beyond the
call's own time-out (default 60000).
.TP
.B VYK_JTAG_SIM_BOARD
The board file that the embedded board serves (default: the built-in demo
board).
.TP
.B VYK_JTAG_SIM_STATS
When \fB1\fR, the embedded board's cable figures are printed on standard
error at exit.
.TP
.B VYK_JTAG_SIM_TRACE
A file to which the embedded board writes every round trip of its cables
(trace-event JSON).
.TP
.B LD_LIBRARY_PATH
Where \fBlibjtag_client.so.1\fR is looked for first;
.BR vyk-jtag-sim (1)
puts the stand-in there.
.PP
.B VYK_JTAGLIB
is read by the Python package only: the path of
.B libvyk_jtaglib.so.1
or its folder.
[EXIT STATUS]
.TP
.B 0
Success.
.TP
.B 1
A failure: one line on standard error says what failed and why (also when
no \fBlibjtag_client.so.1\fR can be found; \fB\-\-help\fR and
\fB\-\-version\fR work all the same), including a standard output that
refuses the text of \fB\-\-help\fR or \fB\-\-version\fR, a node of
another kind than the command's channel, and a node lock still held by
another program at the end of the wait. Under \fB\-\-json\fR, also an
\fBerror\fR document on standard output.
.TP
.B 2
Bad arguments: one line names what is wrong and the command's
\fB\-\-help\fR.
[FILES]
.TP
.I $XDG_RUNTIME_DIR/vyk-jtag/server.sock
The default socket of
.BR vyk-jtag-server (1)
(\fI/tmp/vyk-jtag-$UID/server.sock\fR without \fBXDG_RUNTIME_DIR\fR).
.TP
.I $XDG_RUNTIME_DIR/vyk-jtag/locks/*.lock
The lock file of each node (\fI/tmp/vyk-jtag-$UID/locks\fR without
\fBXDG_RUNTIME_DIR\fR), named by the servers' address and the node's names
and numbers, taken around each bus transfer by the tool and the Python
package; while one holds it, its first line is the holder's process id.
SECTIONS
  printf '.TP\n.I %s/*.json\nExample board files of the simulator.\n' "$boards_dir"
  printf '.TP\n.I %s/docs/tool.md\n' "$doc_dir"
  printf 'The full manual of the tool: every subcommand and the JSON fields.\n'
  printf '.TP\n.I %s/docs/server.md\n' "$doc_dir"
  printf 'The simulated server and its board files.\n'
  printf '.TP\n.I %s/README.md\n' "$doc_dir"
  printf 'What the project is, a tour and the map of all its documents.\n'
  cat <<'SECTIONS'
[EXAMPLES]
.nf
vyk-jtag-sim vyk-jtag scan
vyk-jtag info --type 2
printf 'hello\en' | vyk-jtag terminal --idle 200
VYK_JTAG_SERVER=unix:/tmp/b.sock vyk-jtag pio read
.fi
.PP
On the simulator every run serves itself a fresh board, so a run reads what
an earlier one wrote only through a shared server:
.PP
.nf
vyk-jtag-server &
vyk-jtag-sim vyk-jtag mem write 0x100 --hex "48 65 6c 6c 6f"
vyk-jtag-sim vyk-jtag mem read 0x100 5
kill %1
.fi
[SEE ALSO]
.BR vyk-jtag-server (1),
.BR vyk-jtag-sim (1)
SECTIONS
} >"$include"

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  day=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)
else
  day=$(date -u +%Y-%m-%d)
fi
"$help2man" --no-info --section=1 --version-string="$("$tool" --version | head -n 1)" \
  --name="talk over JTAG to the debug nodes of an FPGA design" \
  --include="$include" --output="$out.tmp" "$work/bin/vyk-jtag"
sed -e "s/^\(\.TH [^ ]* \"1\" \)\"[^\"]*\"/\1\"$day\"/" "$out.tmp" >"$out"
rm -f "$include" "$out.tmp"
