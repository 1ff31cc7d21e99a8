#!/bin/sh
# Installs vyk_jtaglib (components "library" and "simulator") into a
# temporary prefix, builds the example programs against the installed
# package with find_package and with pkg-config, and runs them on the
# installed simulated server. Fails on any error.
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
        -DVYK_BUILD_TESTS=OFF -DVYK_BUILD_BENCH=OFF -DVYK_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" -j 4 >/dev/null
fi

say "installing into $prefix"
cmake --install "$build" --prefix "$prefix" --component library >/dev/null
cmake --install "$build" --prefix "$prefix" --component simulator >/dev/null

libfile=$(find "$prefix" -name libvyk_jtaglib.so.1 | head -n 1)
[ -n "$libfile" ] || fail "libvyk_jtaglib.so.1 is not installed"
libdir=$(dirname "$libfile")
for f in "$libdir/libvyk_jtaglib.so" "$libdir/libjtag_client.so.1" "$libdir/libjtag_client.so" \
         "$prefix/include/vyk_jtaglib.h" "$prefix/include/vyk_sim/jtag_client.h" \
         "$prefix/include/vyk_sim/vyk_sim/board.hpp" "$prefix/bin/vyk-jtag" \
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

say "running the examples on the installed simulator"
export LD_LIBRARY_PATH="$libdir"
unset VYK_JTAG_SIM_BOARD
for ex in $examples; do
    name=$(basename "$ex" .c)
    for bin in "$work/consumer/$name" "$work/pc/$name"; do
        rc=0
        "$bin" >"$work/run.out" 2>&1 || rc=$?
        [ $rc -eq 0 ] || { cat "$work/run.out" >&2; fail "${bin#$work/} exited with status $rc"; }
    done
    say "  $name: ok"
done
"$prefix/bin/vyk-jtag" scan >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "vyk-jtag scan"; }
VYK_JTAG_SIM_BOARD="$prefix/share/vyk_jtaglib/boards/demo.json" "$prefix/bin/vyk-jtag" info \
    >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "vyk-jtag info on the installed demo board"; }
say "  vyk-jtag: ok"
say "passed"
