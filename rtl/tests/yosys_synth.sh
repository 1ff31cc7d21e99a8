#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Yosys's generic synthesis of a top and every module under it: fails on any
# warning or error, and prints the cell counts of each module.
#   yosys_synth.sh YOSYS "TOP [-chparam NAME VALUE]..." SOURCE.sv...
# (The example top is synthesised with a 64-byte RAM, -chparam RAM_BYTES 64:
# a generic synthesis makes flops of a memory, and a megabyte of them tells
# nothing.)
set -eu
yosys=$1
top=$2
shift 2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! "$yosys" -q -l "$log" -p "read_verilog -sv $*; hierarchy -check -top $top; synth -top ${top%% *}; tee -o /dev/null stat" >/dev/null 2>&1; then
  grep -E "ERROR" "$log" >&2 || tail -n 5 "$log" >&2
  exit 1
fi
if grep -E "^Warning" "$log" >&2; then
  echo "yosys: the synthesis of $top gave warnings" >&2
  exit 1
fi
awk '/^=== /{name=$2; if (split(name, p, "\\") > 1) name = p[2]} /Number of cells:/{cells[name]=$4} END{for (n in cells) print n ": " cells[n] " cells"}' "$log" | sort
