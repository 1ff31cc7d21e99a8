# SPDX-License-Identifier: Apache-2.0
import json
import re

import pytest

import vyk_jtag
from conftest import PACKAGE_ROOT, child_env, run_python
from vyk_jtag import CODE_NAMES, _errors

# Runs one action on the board that VYK_JTAG_SIM_BOARD names and prints the
# error it raised as JSON.
DRIVER = r"""
import json, sys, vyk_jtag
action, verbose = sys.argv[1], sys.argv[2] == "1"
try:
    if action == "open":
        vyk_jtag.open(type=9, instance=0, verbose=verbose)
    else:
        node = vyk_jtag.open(type=2 if action == "bus" else 9, instance=0, verbose=verbose)
        if action == "command":
            node.command(0, 8)
        elif action == "bus":
            node.bus().read(0x100, 16)
        elif action == "close":
            node.close()
    print("no error")
except vyk_jtag.JtagError as e:
    sys.stdout.flush()
    print("\n" + json.dumps([type(e).__name__, e.code, e.name, e.call, e.output]))
"""


def fault(op, code, call=None):
    """Call number `call` of `op` (every call when None) answers `code`."""
    return {"op": op, "code": code, **({"next": 1000} if call is None else {"call": call})}


@pytest.mark.parametrize("faults, action, error, status, call, message", [
    (fault("kji_get_hardware", 5), "open", "HardwareError", -99, "jtag_init",
     "\nkji_get_hardware(), err=5 "),
    (fault("kji_get_nodes", 6), "open", "NodeListError", -95, "jtag_init", "\nkji_get_nodes(), err=6 "),
    (fault("kji_unlock_chain", 7), "open", "UnlockError", -92, "jtag_init",
     "\nkji_unlock_chain(), err=7"),
    (fault("kji_lock", 9), "command", "LockError", -93, "jtag_command", "\nkji_lock(), err=9 "),
    (fault("kji_access_overlay", 8), "command", "InstructionError", -91, "jtag_command",
     "\nkji_access_overlay(), err=8, instruction=0 "),
    (fault("kji_access_dr", 8), "command", "ScanError", -90, "jtag_command", "\nkji_access_dr(), err=8"),
    (fault("kji_unlock", 4), "command", "UnlockError", -92, "jtag_command", "\nkji_unlock(), err=4 "),
    # The bus set-up makes three scans, the read's address phase one more.
    (fault("kji_access_dr", 3, call=5), "bus", "ScanError", -90, "jtag_tovera_read",
     "\nkji_access_dr(), err=3"),
    # jtag_close hands on the server's own code. The search closed the eight
    # nodes before the one it kept.
    (fault("kji_close_device", 77, call=9), "close", "JtagError", 77, "jtag_close",
     "\nkji_close_device(), err=77"),
])
@pytest.mark.parametrize("verbose", [True, False])
def test_each_status_raises_its_error(board_with, faults, action, error, status, call, message,
                                      verbose):
    board = board_with(faults=[faults])
    r = run_python(DRIVER, action, "1" if verbose else "0", env=child_env(VYK_JTAG_SIM_BOARD=board))
    assert r.returncode == 0, r.stderr.decode()
    text, _, last = r.stdout.decode().rstrip("\n").rpartition("\n")
    kind, got_code, name, got_call, output = json.loads(last)
    assert (kind, got_code, got_call) == (error, status, call)
    assert name == CODE_NAMES.get(status)
    # The message is always attached to the error, and shown only when verbose.
    # (verbose also lists the nodes scanned before the message.)
    assert message in output if verbose else output.startswith(message)
    if verbose:
        assert message in "\n" + text
    else:
        assert text == ""



SPY = r"""
import vyk_jtag
from vyk_jtag import _library
real = _library.load()
closes = []


class Spy:
    def __getattr__(self, name):
        return getattr(real, name)

    def jtag_close(self, record):
        closes.append(record._obj.handle)
        return real.jtag_close(record)


_library.load = lambda: Spy()
try:
    vyk_jtag.open(type=9, instance=0)
except vyk_jtag.UnlockError:
    print(len(closes), all(closes))
"""


def test_an_unlock_error_after_a_match_closes_the_matched_node(board_with):
    # The chain release after the match fails: the node is open, and only
    # the package can close it.
    board = board_with(faults=[fault("kji_unlock_chain", 7)])
    r = run_python(SPY, env=child_env(VYK_JTAG_SIM_BOARD=board))
    assert (r.returncode, r.stdout) == (0, b"1 True\n"), r.stderr.decode()


def header_codes(header, prefix):
    """The "#define NAME (value)" codes of a header of the source tree whose
    names start with `prefix`."""
    text = (PACKAGE_ROOT.parent / header).read_text()
    return {m[1]: int(m[2])
            for m in re.finditer(r"^#define\s+(" + prefix + r"\w*)\s+\(?(-?\d+)\)?", text, re.M)}


def test_the_codes_are_those_of_the_header():
    codes = header_codes("include/vyk_jtaglib.h", "JTAG_ERR_")
    assert len(codes) >= 9
    # Each constant, exported, with the header's value; each named, and
    # raised as a class of its own.
    for name, value in codes.items():
        assert getattr(vyk_jtag, name) == value, name
        assert name in vyk_jtag.__all__
        assert CODE_NAMES[value] == name
        assert type(_errors.error("jtag_command", value)) is not vyk_jtag.JtagError, name
    assert sorted(CODE_NAMES.values()) == sorted(codes)
    assert vyk_jtag.JTAG_MANUFACTURER_ID == header_codes("include/vyk_jtaglib.h",
                                                         "JTAG_MANUFACTURER_ID")["JTAG_MANUFACTURER_ID"]
    # A server's code (jtag_close hands them on) is no library code.
    server = header_codes("sim/include/vyk_sim/codes.h", "KJI_SIM_ERR_")
    assert len(server) >= 20
    for name, value in server.items():
        e = _errors.error("jtag_close", value)
        assert (type(e), e.name) == (vyk_jtag.JtagError, None), name
