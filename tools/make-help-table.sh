#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Writes the C++ header that the launcher shows when no client library can be
# loaded: the text of `vyk-jtag --version` and the `--help` of the tool and of
# every subcommand, found through the "Subcommands:" lists of the help itself.
#
#   make-help-table.sh TOOL OUT
set -eu
tool=$1 out=$2

subcommands() {
  "$tool" "$@" --help | awk '/^Subcommands:/ { on = 1; next }
                             on && /^  [a-z]/ { print $1; next }
                             on { on = 0 }'
}

# One entry: the command's words and its help, as raw strings (help texts
# hold no ")vykhelp").
entry() {
  printf '    {"%s", R"vykhelp(' "$*"
  "$tool" "$@" --help
  printf ')vykhelp"},\n'
}

walk() {
  entry "$@"
  for command in $(subcommands "$@"); do
    walk "$@" "$command"
  done
}

{
  printf '// Made by make-help-table.sh from the tool'"'"'s own output.\n'
  printf 'static const char launcher_version[] = R"vykhelp('
  "$tool" --version
  printf ')vykhelp";\n'
  printf 'static const struct { const char *command, *help; } launcher_help[] = {\n'
  walk
  printf '};\n'
} >"$out.tmp"
mv "$out.tmp" "$out"
