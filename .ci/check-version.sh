#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# The package version has one source, the project() line of the top
# CMakeLists.txt; everything built by CMake takes it from there
# (PROJECT_VERSION: the library's and the stand-in's file names, the tools'
# --version, the man pages, vyk_jtaglib.pc, the CMake package). The Python
# package is installed without CMake too (pip install ./python), so it
# spells the version itself, as do the documents: this script fails on any
# of them that differs.
#
#   .ci/check-version.sh
set -eu
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(vyk_jtaglib VERSION \([0-9][0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "check-version: no version in the project() line of CMakeLists.txt" >&2; exit 1; }

bad=0
# check FILE WHAT FOUND: FOUND must be the project version.
check() {
    if [ "$3" != "$version" ]; then
        printf 'check-version: %s: %s is "%s", the project version is %s\n' "$1" "$2" "$3" "$version" >&2
        bad=1
    fi
}
check python/pyproject.toml "version" \
    "$(sed -n 's/^version = "\(.*\)"$/\1/p' python/pyproject.toml)"
check python/vyk_jtag/__init__.py "__version__" \
    "$(sed -n 's/^__version__ = "\(.*\)"$/\1/p' python/vyk_jtag/__init__.py)"
# The transcript of vyk-jtag --version.
check docs/tool.md "the vyk-jtag --version transcript (tool)" \
    "$(sed -n 's/^vyk-jtag \([0-9][0-9.]*\)$/\1/p' docs/tool.md)"
check docs/tool.md "the vyk-jtag --version transcript (library)" \
    "$(sed -n 's/^vyk_jtaglib \([0-9][0-9.]*\)$/\1/p' docs/tool.md)"
# Built files take PROJECT_VERSION: no CMake file spells a version of its own.
literal=$(grep -rEn --include=CMakeLists.txt --include='*.cmake' 'VERSION [0-9]+\.[0-9]+\.[0-9]+' \
    CMakeLists.txt cmake sim src tools python examples bench fuzz tests 2>/dev/null |
    grep -v -e '^CMakeLists.txt:[0-9]*:project(vyk_jtaglib VERSION ' -e 'cmake_minimum_required' || true)
if [ -n "$literal" ]; then
    printf 'check-version: a version spelt out in place of PROJECT_VERSION:\n%s\n' "$literal" >&2
    bad=1
fi
if ! grep -q "^## $version " CHANGELOG.md; then
    printf 'check-version: CHANGELOG.md has no section "## %s"\n' "$version" >&2
    bad=1
fi
[ "$bad" = 0 ] || exit 1
echo "check-version: $version everywhere"
