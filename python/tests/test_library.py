# SPDX-License-Identifier: Apache-2.0
import os

import pytest

from conftest import PACKAGE_ROOT, child_env, run_python

SESSION = r"""
import vyk_jtag
with vyk_jtag.open(type=2) as node:
    bus = node.bus()
    bus.write(0x10, b"found")
    print(bus.read(0x10, 5).decode())
"""

FAILING = r"""
import vyk_jtag   # the import itself loads nothing
try:
    vyk_jtag.open()
except vyk_jtag.LibraryNotFoundError as e:
    print(e)
"""


def test_vyk_jtaglib_may_name_the_library_or_its_folder():
    lib = os.environ.get("VYK_JTAGLIB")
    if not lib or not os.path.isfile(lib):
        pytest.skip("VYK_JTAGLIB names no library file (ctest sets it)")
    for value in (lib, os.path.dirname(lib)):
        r = run_python(SESSION, env=child_env(VYK_JTAGLIB=value))
        assert (r.returncode, r.stdout) == (0, b"found\n"), r.stderr.decode()


@pytest.mark.parametrize("variable, places", [
    # A library named by the variable is the only place tried.
    ("/nowhere/libvyk_jtaglib.so.1", ["/nowhere/libvyk_jtaglib.so.1 (no such file)"]),
    (None, [os.path.join(PACKAGE_ROOT, "vyk_jtag", "libvyk_jtaglib.so.1") + " (no such file)",
            "libvyk_jtaglib.so.1 on the library search path"]),
])
def test_a_missing_library_gives_one_error_naming_where_it_looked(variable, places):
    r = run_python(FAILING, env=child_env(VYK_JTAGLIB=variable, LD_LIBRARY_PATH=None))
    assert r.returncode == 0, r.stderr.decode()
    lines = r.stdout.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("cannot load libvyk_jtaglib.so.1; tried: ")
    for place in places:
        assert place in lines[0]
    assert lines[0].count("; ") == len(places)
