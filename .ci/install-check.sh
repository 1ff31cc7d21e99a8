#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs vyk_jtaglib (components "library" and "simulator") into a
# temporary prefix, builds the example programs against the installed
# package with find_package and with pkg-config (the C ones, the C++ ones and
# the C++ consumer .ci/consumer/cpp_consumer.cpp over vyk_jtaglib.hpp), and
# runs them on the installed simulated server. Then checks that the installed
# stand-in never hides another libjtag_client.so.1. Fails on any error. Touches nothing of
# the system's loader configuration. Last, runs a Python session on the
# installed package vyk_jtag and installs python/ with pip, offline.
#
#   .ci/install-check.sh [BUILD_DIR]
#
# BUILD_DIR: a configured and built tree to install from. Without it, a
# fresh build is made in the temporary directory.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vyk-install-check.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
prefix=$work/prefix

say() { printf 'install-check: %s\n' "$*"; }
fail() { printf 'install-check: FAILED: %s\n' "$*" >&2; exit 1; }

if [ $# -ge 1 ]; then
    build=$(cd "$1" && pwd)
else
    build=$work/build
    say "building in $build"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVYK_BUILD_TESTS=OFF -DVYK_BUILD_BENCH=OFF -DVYK_BUILD_EXAMPLES=OFF -DVYK_API_DOCS=ON >/dev/null
    cmake --build "$build" -j 4 >/dev/null
fi

say "installing into $prefix"
cmake --install "$build" --prefix "$prefix" --component library >/dev/null
cmake --install "$build" --prefix "$prefix" --component simulator >/dev/null

libfile=$(find "$prefix" -name libvyk_jtaglib.so.1 | head -n 1)
[ -n "$libfile" ] || fail "libvyk_jtaglib.so.1 is not installed"
libdir=$(dirname "$libfile")
simdir=$libdir/vyk_jtaglib/sim
for f in "$libdir/libvyk_jtaglib.so" "$simdir/libjtag_client.so.1" "$simdir/libjtag_client.so" \
         "$prefix/include/vyk_jtaglib.h" "$prefix/include/vyk_jtaglib.hpp" \
         "$prefix/include/vyk_sim/jtag_client.h" \
         "$prefix/include/vyk_sim/vyk_sim/board.hpp" "$prefix/bin/vyk-jtag" \
         "$prefix/libexec/vyk_jtaglib/vyk-jtag" "$prefix/bin/vyk-jtag-sim" \
         "$prefix/share/man/man1/vyk-jtag.1" "$prefix/share/man/man3/vyk_jtaglib.3" \
         "$prefix/share/man/man3/jtag_init.3" "$prefix/share/man/man3/jtag_node.3" \
         "$prefix/share/doc/vyk_jtaglib/api/index.html" "$prefix/share/doc/vyk_jtaglib/docs/hub.md" \
         "$libdir/pkgconfig/vyk_jtaglib.pc" "$libdir/cmake/vyk_jtaglib/vyk_jtaglibConfig.cmake" \
         "$libdir/cmake/vyk_jtaglib/vyk_jtaglibConfigVersion.cmake" \
         "$prefix/share/vyk_jtaglib/boards/demo.json"; do
    [ -e "$f" ] || fail "not installed: ${f#$prefix/}"
done
soname=$(readelf -d "$libfile" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libvyk_jtaglib.so.1 ] || fail "soname is '$soname'"
# Exactly the functions that the header declares, and nothing else.
exports=$(nm -D --defined-only "$libfile" | awk '$2 ~ /^[TtWi]$/ { print $3 }' | sort)
declared=$(grep -o 'jtag_[a-z_]*(' "$prefix/include/vyk_jtaglib.h" | tr -d '(' | sort -u)
[ "$exports" = "$declared" ] || fail "the library's exports differ from the header's functions:
$(printf '%s\n' "$exports" >"$work/e"; printf '%s\n' "$declared" >"$work/d"; diff "$work/e" "$work/d")"

examples=$(ls "$src"/examples/*.c)
[ -n "$examples" ] || fail "no examples"
cxx_examples=$(ls "$src"/examples/*.cpp)
[ -n "$cxx_examples" ] || fail "no C++ examples"

say "building the examples with find_package"
cmake -S "$src/.ci/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DVYK_EXAMPLES_DIR="$src/examples" >/dev/null || fail "configuring .ci/consumer"
cmake --build "$work/consumer" >/dev/null || fail "building .ci/consumer"

say "building the examples with pkg-config"
mkdir -p "$work/pc"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cflags=$(pkg-config --cflags vyk_jtaglib)
libs=$(pkg-config --libs vyk_jtaglib)
for ex in $examples; do
    name=$(basename "$ex" .c)
    # shellcheck disable=SC2086
    ${CC:-cc} -Wall -Wextra -Werror $cflags "$ex" $libs -o "$work/pc/$name" ||
        fail "building $name with pkg-config"
done
for ex in $cxx_examples "$src/.ci/consumer/cpp_consumer.cpp"; do
    name=$(basename "$ex" .cpp)
    # shellcheck disable=SC2086
    ${CXX:-c++} -std=c++17 -Wall -Wextra -Wpedantic -Werror $cflags "$ex" $libs -o "$work/pc/$name" ||
        fail "building $name with pkg-config"
done

say "the pkg-config recipe of docs/installing.md from a prefix the loader does not search"
# Linked as docs/installing.md says, with a RUNPATH from the .pc file's libdir: the
# program starts without LD_LIBRARY_PATH naming the library's folder (the
# stand-in comes from vyk-jtag-sim, which sets LD_LIBRARY_PATH to its own).
first=$(printf '%s\n' $examples | head -n 1)
# shellcheck disable=SC2086
${CC:-cc} -Wall -Wextra -Werror $cflags "$first" $libs \
    -Wl,-rpath,"$(pkg-config --variable=libdir vyk_jtaglib)" -o "$work/pc/rpath_example" ||
    fail "building $(basename "$first") with the rpath flag of docs/installing.md"
rc=0
env -u LD_LIBRARY_PATH "$prefix/bin/vyk-jtag-sim" "$work/pc/rpath_example" >"$work/run.out" 2>&1 || rc=$?
[ $rc -eq 0 ] || { cat "$work/run.out" >&2; fail "the program linked with the rpath flag exited with status $rc"; }
say "  $(basename "$first" .c) with -Wl,-rpath: ok"

say "running the examples on the installed simulator (vyk-jtag-sim)"
sim=$prefix/bin/vyk-jtag-sim
unset VYK_JTAG_SIM_BOARD
for ex in $examples $cxx_examples "$src/.ci/consumer/cpp_consumer.cpp"; do
    name=$(basename "$ex"); name=${name%.*}
    for bin in "$work/consumer/$name" "$work/pc/$name"; do
        rc=0
        # The pkg-config builds have no RUNPATH: the library comes from libdir.
        LD_LIBRARY_PATH="$libdir" "$sim" "$bin" >"$work/run.out" 2>&1 || rc=$?
        [ $rc -eq 0 ] || { cat "$work/run.out" >&2; fail "${bin#$work/} exited with status $rc"; }
    done
    say "  $name: ok"
done
"$sim" "$prefix/bin/vyk-jtag" scan >"$work/run.out" 2>&1 ||
    { cat "$work/run.out" >&2; fail "vyk-jtag scan"; }
VYK_JTAG_SIM_BOARD="$prefix/share/vyk_jtaglib/boards/demo.json" "$sim" "$prefix/bin/vyk-jtag" info \
    >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "vyk-jtag info on the installed demo board"; }
printf ':0400000001020304F2\n:00000001FF\n' >"$work/small.hex"
"$sim" "$prefix/bin/vyk-jtag" mem load "$work/small.hex" --verify >"$work/run.out" 2>&1 &&
    grep -q '^verified 4 bytes in 1 run from ' "$work/run.out" ||
    { cat "$work/run.out" >&2; fail "vyk-jtag mem load of an Intel HEX file"; }
say "  vyk-jtag: ok"
# With no client library on the system the installed launcher still
# answers --help and --version (from the tool's own texts) and refuses the
# rest in one line: here with the stand-in's folder moved out of the way.
mv "$simdir" "$work/sim-hidden"
rc=0
{ env -u LD_LIBRARY_PATH "$prefix/bin/vyk-jtag" --help >"$work/run.out" 2>&1 &&
    grep -q '^Usage: vyk-jtag \[OPTIONS\] SUBCOMMAND' "$work/run.out" &&
    env -u LD_LIBRARY_PATH "$prefix/bin/vyk-jtag" mem read --help >"$work/run.out" 2>&1 &&
    grep -q '^Usage: vyk-jtag mem read ' "$work/run.out" &&
    env -u LD_LIBRARY_PATH "$prefix/bin/vyk-jtag" --version >"$work/run.out" 2>&1 &&
    grep -q '^vyk-jtag [0-9]' "$work/run.out"; } || rc=1
env -u LD_LIBRARY_PATH "$prefix/bin/vyk-jtag" scan >"$work/scan.out" 2>&1 && rc=1
grep -q 'cannot load the JTAG server client library' "$work/scan.out" || rc=1
mv "$work/sim-hidden" "$simdir"
[ $rc -eq 0 ] || { cat "$work/run.out" "$work/scan.out" >&2; fail "vyk-jtag --help/--version without a client library"; }
say "  vyk-jtag --help and --version without a client library: ok"
# Linked to vyk_jtaglib::jtag_client, a program finds the stand-in by itself.
{ env -u LD_LIBRARY_PATH "$work/consumer/sim_hardware" >"$work/run.out" 2>&1 &&
    grep -qx SimCable "$work/run.out"; } ||
    { cat "$work/run.out" >&2; fail "sim_hardware, linked to vyk_jtaglib::jtag_client"; }
say "  sim_hardware: ok"

# ---- which libjtag_client.so.1 answers ----
say "checking that the installed stand-in hides no other client library"
# No folder that the RUNPATH (or RPATH) of an installed library or program
# names holds the stand-in.
[ ! -e "$libdir/libjtag_client.so.1" ] || fail "the stand-in is installed beside the library"
for f in "$libfile" "$prefix/bin/vyk-jtag" "$prefix/libexec/vyk_jtaglib/vyk-jtag" "$sim"; do
    origin=$(dirname "$f")
    readelf -d "$f" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p' | tr ':' '\n' >"$work/paths"
    while IFS= read -r p; do
        p=$(printf '%s\n' "$p" | sed -e "s|\$ORIGIN|$origin|g" -e "s|\${ORIGIN}|$origin|g")
        [ -z "$(find "${p:-.}" -maxdepth 1 -name 'libjtag_client.so*' 2>/dev/null)" ] ||
            fail "${f#"$prefix"/} has the stand-in in its RUNPATH ($p)"
    done <"$work/paths"
done
say "  no RUNPATH names the stand-in's folder"

# Another libjtag_client.so.1 put first by LD_LIBRARY_PATH answers the
# installed tool; vyk-jtag-sim still puts the stand-in before it.
mkdir -p "$work/fake"
${CC:-cc} -Wall -Wextra -Werror -shared -fPIC -I"$prefix/include/vyk_sim" "$src/.ci/fake_client.c" \
    -Wl,-soname,libjtag_client.so.1 -o "$work/fake/libjtag_client.so.1" ||
    fail "building the other libjtag_client.so.1"
rc=0
LD_LIBRARY_PATH="$work/fake" "$prefix/bin/vyk-jtag" scan >"$work/run.out" 2>&1 || rc=$?
{ grep -q 'FakeCable on fakehost' "$work/run.out" && grep -q 'err=4242' "$work/run.out" &&
    ! grep -q SimCable "$work/run.out"; } ||
    { cat "$work/run.out" >&2; fail "vyk-jtag scan did not use the libjtag_client.so.1 put first (status $rc)"; }
say "  another libjtag_client.so.1 first: it answers"
{ LD_LIBRARY_PATH="$work/fake" "$sim" "$prefix/bin/vyk-jtag" scan >"$work/run.out" 2>&1 &&
    grep -q 'SimCable on localhost' "$work/run.out" && ! grep -q FakeCable "$work/run.out"; } ||
    { cat "$work/run.out" >&2; fail "under vyk-jtag-sim, the stand-in did not answer"; }
say "  under vyk-jtag-sim: the stand-in answers"

# No libjtag_client.so.1 to be found: one line that names vyk-jtag-sim.
if ldconfig -p 2>/dev/null | grep -q 'libjtag_client\.so\.1 '; then
    say "  no client library at all: not checked, the system has a libjtag_client.so.1"
else
    rc=0
    env -u LD_LIBRARY_PATH "$prefix/bin/vyk-jtag" scan >"$work/run.out" 2>"$work/run.err" || rc=$?
    { [ $rc -eq 1 ] && [ ! -s "$work/run.out" ] && [ "$(wc -l <"$work/run.err")" -eq 1 ] &&
        grep -q '^vyk-jtag: cannot load the JTAG server client library (.*libjtag_client\.so\.1.*vyk-jtag-sim' \
            "$work/run.err"; } ||
        { cat "$work/run.err" >&2; fail "without a client library, vyk-jtag said otherwise (status $rc)"; }
    say "  no client library at all: one line"
fi

# vyk-jtag-sim itself: the status, signals and the environment pass
# through; its own failures are one line each.
rc=0
# shellcheck disable=SC2016
VYK_JTAG_SERVER=unix:/nowhere VYK_JTAG_SECRET_FILE=/no/secret VYK_JTAG_SIM_BOARD=/no/board \
    LD_LIBRARY_PATH=/first "$sim" sh -c 'printf "%s\n" "$VYK_JTAG_SERVER" "$VYK_JTAG_SECRET_FILE" \
        "$VYK_JTAG_SIM_BOARD" "$LD_LIBRARY_PATH"; exit 7' >"$work/run.out" 2>&1 || rc=$?
printf '%s\n' unix:/nowhere /no/secret /no/board "$(cd "$simdir" && pwd -P):/first" >"$work/want.out"
{ [ $rc -eq 7 ] && cmp -s "$work/run.out" "$work/want.out"; } ||
    { diff "$work/want.out" "$work/run.out" >&2; fail "vyk-jtag-sim: status $rc, or the environment differs"; }
# (The subshell keeps the shell's own report of the signal off the output.)
rc=0; ( "$sim" sh -c 'kill -TERM $$'; exit $? ) 2>/dev/null || rc=$?
[ $rc -eq 143 ] || fail "vyk-jtag-sim: a command ended by SIGTERM gave status $rc"
rc=0; "$sim" >/dev/null 2>"$work/run.err" || rc=$?
{ [ $rc -eq 2 ] && grep -qx 'usage: vyk-jtag-sim COMMAND \[ARGS...\]' "$work/run.err"; } ||
    fail "vyk-jtag-sim without a command: status $rc"
rc=0; "$sim" vyk-no-such-command 2>"$work/run.err" || rc=$?
{ [ $rc -eq 127 ] &&
    [ "$(cat "$work/run.err")" = "vyk-jtag-sim: vyk-no-such-command: command not found" ]; } ||
    fail "vyk-jtag-sim with a command not found: status $rc"
cp "$sim" "$work/vyk-jtag-sim"
rc=0; "$work/vyk-jtag-sim" true 2>"$work/run.err" || rc=$?
{ [ $rc -eq 125 ] && grep -q 'libjtag_client.so.1 is not in' "$work/run.err"; } ||
    fail "vyk-jtag-sim away from its stand-in: status $rc"
say "  vyk-jtag-sim: ok"

say "a shared server from the install: what one run writes, the next reads"
"$prefix/bin/vyk-jtag-server" --socket "$work/server.sock" 2>"$work/server.log" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
for _ in $(seq 100); do [ -S "$work/server.sock" ] && break; sleep 0.05; done
export VYK_JTAG_SERVER="unix:$work/server.sock"
"$sim" "$prefix/bin/vyk-jtag" mem write 0x20 --hex "5e 4e 7e" >"$work/run.out" 2>&1 ||
    { cat "$work/run.out" "$work/server.log" >&2; fail "mem write through the installed server"; }
"$sim" "$prefix/bin/vyk-jtag" mem read 0x20 3 >"$work/run.out" 2>&1 &&
    grep -q '5e 4e 7e' "$work/run.out" ||
    { cat "$work/run.out" "$work/server.log" >&2; fail "mem read through the installed server"; }
unset VYK_JTAG_SERVER
kill "$server_pid"
wait "$server_pid" || fail "the installed server did not stop cleanly"
trap 'rm -rf "$work"' EXIT INT TERM
[ ! -e "$work/server.sock" ] || fail "the stopped server left its socket behind"
say "  vyk-jtag-server: ok"

say "the installed RTL: its files, and the example built from them"
rtl=$prefix/share/vyk_jtaglib/rtl
for f in vyk_tap.sv vyk_hub.sv vyk_tovera.sv vyk_brennic.sv vyk_pio.sv README.md \
         harness/vyk_rtl_harness.hpp harness/vyk_rtl_harness.cpp examples/regs_top.sv \
         examples/regs_top_bus.sv examples/regs_main.cpp examples/regs_board.json \
         examples/CMakeLists.txt; do
    [ -e "$rtl/$f" ] || fail "not installed: share/vyk_jtaglib/rtl/$f"
done
if command -v verilator >/dev/null; then
    cmake -S "$rtl/examples" -B "$work/rtl-build" -G Ninja >/dev/null || fail "the RTL example does not configure"
    cmake --build "$work/rtl-build" -j 2 >/dev/null || fail "the RTL example does not build"
    [ -x "$work/rtl-build/vyk-rtl-regs" ] || fail "no vyk-rtl-regs"
    say "  the example from the install: built"
else
    fail "verilator is missing (scripts/setup installs it)"
fi

say "running a Python session on the installed package"
python=/usr/bin/python3
[ -x "$python" ] || python=python3
pydir=$(find "$prefix" -type d -name vyk_jtag -path '*-packages/*' | head -n 1)
[ -n "$pydir" ] || fail "the Python package vyk_jtag is not installed"
for f in __init__.py _location.py py.typed; do
    [ -e "$pydir/$f" ] || fail "not installed: ${pydir#$prefix/}/$f"
done
# The stand-in's own folder, wherever the install puts it.
clientdir=$(dirname "$(find "$prefix" -name libjtag_client.so.1 | head -n 1)")
cat >"$work/session.py" <<'PY'
import os, sys, vyk_jtag, vyk_jtag._library as lib
prefix = sys.argv[1]
assert vyk_jtag.__file__.startswith(prefix), vyk_jtag.__file__
entries = vyk_jtag.scan()
assert [(e.type, e.manufacturer) for e in entries] == [(1, 110), (2, 110), (3, 110), (7, 42)], entries
with vyk_jtag.open(type=2) as node:
    assert os.path.realpath(lib._lib._name).startswith(os.path.realpath(prefix)), lib._lib._name
    bus = node.bus()
    bus.write(0x1000, b"installed")
    assert bus.read(0x1000, 9) == b"installed"
with vyk_jtag.open(type=1) as node:
    stream = node.stream()
    stream.write(b"line")
    assert stream.read(16)[0] == b"line"
with vyk_jtag.open(type=3) as node:
    assert node.pio().read() == 0xa5
PY
(cd "$work" && env -u VYK_JTAGLIB PYTHONPATH="$(dirname "$pydir")" LD_LIBRARY_PATH="$clientdir" \
    VYK_JTAG_SERVER=embedded VYK_JTAG_SIM_BOARD="$prefix/share/vyk_jtaglib/boards/demo.json" \
    "$python" "$work/session.py" "$prefix") >"$work/run.out" 2>&1 ||
    { cat "$work/run.out" >&2; fail "the Python session on the installed package"; }
say "  python: ok"

say "installing the Python package with pip, offline"
cp -R "$src/python" "$work/pysrc"
"$python" -m pip install -q --no-build-isolation --no-index --no-deps --prefix "$work/pip" \
    "$work/pysrc" >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "pip install"; }
pipdir=$(find "$work/pip" -type d -name vyk_jtag -path '*-packages/*' | head -n 1)
[ -n "$pipdir" ] || fail "pip installed no package vyk_jtag"
(cd "$work" && PYTHONPATH="$(dirname "$pipdir")" VYK_JTAGLIB="$libfile" LD_LIBRARY_PATH="$clientdir" \
    VYK_JTAG_SERVER=embedded VYK_JTAG_SIM_BOARD="$prefix/share/vyk_jtaglib/boards/demo.json" \
    "$python" -c 'import vyk_jtag; assert len(vyk_jtag.scan()) == 4') >"$work/run.out" 2>&1 ||
    { cat "$work/run.out" >&2; fail "the pip-installed package"; }
say "  pip: ok"

say "installing the Python package with pip into a plain venv, offline"
"$python" -m venv "$work/venv" >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "venv"; }
"$work/venv/bin/python" -m pip install -q --no-index --no-deps "$work/pysrc" >"$work/run.out" 2>&1 ||
    { cat "$work/run.out" >&2; fail "pip install in a plain venv"; }
(cd "$work" && VYK_JTAGLIB="$libfile" LD_LIBRARY_PATH="$clientdir" VYK_JTAG_SERVER=embedded \
    VYK_JTAG_SIM_BOARD="$prefix/share/vyk_jtaglib/boards/demo.json" \
    "$work/venv/bin/python" -c 'import vyk_jtag; assert len(vyk_jtag.scan()) == 4') \
    >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "the package installed in a venv"; }
say "  venv: ok"

say "the simulator's programs, their man pages and the licence"
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/vyk_jtaglib.pc")
grep -qx 'License: Apache-2.0' "$libdir/pkgconfig/vyk_jtaglib.pc" || fail "the .pc file names no licence"
for f in "$prefix/share/doc/vyk_jtaglib/LICENSE" "$prefix/share/doc/vyk_jtaglib/README.md" \
         "$prefix/share/man/man1/vyk-jtag-server.1" "$prefix/share/man/man1/vyk-jtag-sim.1"; do
    [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
done
# Every page of docs/ beside the README, and their links still resolving
# where they are installed.
for f in $(cd "$src" && find docs -name '*.md'); do
    [ -e "$prefix/share/doc/vyk_jtaglib/$f" ] || fail "not installed: share/doc/vyk_jtaglib/$f"
done
if command -v python3 >/dev/null 2>&1; then
    python3 "$src/cmake/docs-check.py" "$prefix/share/doc/vyk_jtaglib" "$src/cmake/docs-headings.txt" \
        >"$work/run.out" 2>&1 || fail "the installed documents: $(cat "$work/run.out")"
fi
out=$("$prefix/bin/vyk-jtag-server" --version) || fail "vyk-jtag-server --version failed"
[ "$out" = "vyk-jtag-server $version" ] || fail "vyk-jtag-server --version says '$out'"
out=$("$prefix/bin/vyk-jtag-sim" --version) || fail "vyk-jtag-sim --version failed"
[ "$out" = "vyk-jtag-sim $version" ] || fail "vyk-jtag-sim --version says '$out'"
"$prefix/bin/vyk-jtag-sim" --help >"$work/run.out" 2>&1 || fail "vyk-jtag-sim --help failed"
grep -q '^Usage: vyk-jtag-sim ' "$work/run.out" || fail "vyk-jtag-sim --help: $(cat "$work/run.out")"
# "--" ends its options: the command's own status comes back.
rc=0; "$prefix/bin/vyk-jtag-sim" -- sh -c 'exit 3' || rc=$?
[ $rc -eq 3 ] || fail "vyk-jtag-sim -- COMMAND gave status $rc"
# The API reference: a section 3 page for every function that the header
# declares.
for f in $declared; do
    [ -e "$prefix/share/man/man3/$f.3" ] || fail "not installed: share/man/man3/$f.3"
done
if command -v mandoc >/dev/null 2>&1; then
    for page in "$prefix"/share/man/man1/*.1 "$prefix"/share/man/man3/*.3; do
        if ! out=$(mandoc -T lint -W warning "$page" 2>&1) || [ -n "$out" ]; then
            fail "mandoc -T lint: $out"
        fi
    done
    # The pages name the documents where they are installed.
    grep -q "$prefix/share/doc/vyk_jtaglib/README.md" "$prefix/share/man/man1/vyk-jtag-server.1" ||
        fail "vyk-jtag-server(1) does not name the installed README.md"
    grep -q "$prefix/share/doc/vyk_jtaglib/README.md" "$prefix/share/man/man1/vyk-jtag.1" ||
        fail "vyk-jtag(1) does not name the installed README.md"
    grep -q "$prefix/share/doc/vyk_jtaglib/docs/tool.md" "$prefix/share/man/man1/vyk-jtag.1" ||
        fail "vyk-jtag(1) does not name the installed docs/tool.md"
    grep -q "$prefix/share/doc/vyk_jtaglib/docs/server.md" "$prefix/share/man/man1/vyk-jtag-server.1" ||
        fail "vyk-jtag-server(1) does not name the installed docs/server.md"
    grep -q "$prefix/share/vyk_jtaglib/boards/\*.json" "$prefix/share/man/man1/vyk-jtag.1" ||
        fail "vyk-jtag(1) does not name the installed board files"
fi
say "  programs and pages: ok"
say "passed"
