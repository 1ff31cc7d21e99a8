#!/bin/sh
# Writes the man page vyk-jtag(1) from the tool's own help, with help2man:
# the page proper from `vyk-jtag --help` and the first line of `--version`
# (the tool's; the second names the library), and a COMMANDS
# section with the `--help` of every subcommand, found through the
# "Subcommands:" lists of the help itself.
#
#   make-man.sh HELP2MAN TOOL OUTPUT
set -eu
help2man=$1 tool=$2 out=$3
include=$out.include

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
  "$tool" "$@" --help | grep -v -e '^Node types: ' -e '^Exit status: ' |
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
} >"$include"

"$help2man" --no-info --section=1 --version-string="$("$tool" --version | head -n 1)" \
  --name="talk over JTAG to the debug nodes of an FPGA design" \
  --include="$include" --output="$out" "$tool"
rm -f "$include"
