#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Lint and synthesis of one node module at one set of parameters:
#   check_node.sh lint|synth RTL_DIR MODULE [NAME=VALUE ...]
# lint:  Verilator --lint-only -Wall must print nothing.
# synth: Yosys read + synth must print no warning; prints the cell count.
set -eu
what=$1 dir=$2 module=$3
shift 3
file="$dir/$module.sv"
case "$what" in
lint)
    gs=""
    for p in "$@"; do gs="$gs -G$p"; done
    # shellcheck disable=SC2086
    out=$(verilator --lint-only -Wall $gs "$file" 2>&1) || { echo "$out"; exit 1; }
    [ -z "$out" ] || { echo "$out"; exit 1; }
    echo "$module $*: Verilator -Wall clean"
    ;;
synth)
    cp=""
    for p in "$@"; do cp="$cp -set ${p%%=*} ${p#*=}"; done
    log=$(mktemp)
    trap 'rm -f "$log"' EXIT
    yosys -p "read_verilog -sv $file; chparam$cp $module; synth -top $module; stat" >"$log" 2>&1 || {
        tail -20 "$log"; exit 1; }
    if grep -iE '^(warning|error)|[^a-z]warning:' "$log"; then exit 1; fi
    cells=$(grep -E '^ +Number of cells:' "$log" | tail -1 | awk '{print $4}')
    ffs=$(grep -E '^ +\$_(S?DFF|DFFE|ALDFF|DLATCH)' "$log" | awk '{s += $2} END {print s + 0}')
    echo "$module $*: Yosys synth clean, $cells cells ($ffs flip-flops)"
    ;;
*) echo "usage: $0 lint|synth RTL_DIR MODULE [NAME=VALUE ...]" >&2; exit 2 ;;
esac
