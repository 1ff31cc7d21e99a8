# SPDX-License-Identifier: Apache-2.0
import os
import signal
import subprocess
import sys
import time

from conftest import PACKAGE_ROOT, child_env

EXAMPLES = PACKAGE_ROOT / "examples"
BOARDS = PACKAGE_ROOT.parent / "sim" / "boards"


def run(example, *args, board, stdin=b""):
    return subprocess.run([sys.executable, str(EXAMPLES / example), *args], input=stdin,
                          env=child_env(VYK_JTAG_SIM_BOARD=str(BOARDS / board)),
                          capture_output=True, timeout=60)


def test_mem_dump_shows_the_preloaded_memory():
    r = run("mem_dump.py", "0x1000", "6", "--instance", "1", board="bus_memory.json")
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == b"00001000  de ad be ef 00 00" + b" " * 30 + b"  |......|\n"
    r = run("mem_dump.py", "0", "17", "--instance", "0", board="bus_memory.json")
    assert r.stdout.decode().splitlines() == [
        "00000000  77 6f 72 64 20 6d 6f 64 65 20 6d 65 6d 6f 72 79  |word mode memory|",
        "00000010  00" + " " * 45 + "  |.|"]


def test_mem_dump_reports_a_failure():
    r = run("mem_dump.py", "0", "4", "--type", "9", board="bus_memory.json")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"mem_dump: jtag_init: JTAG_ERR_NODE (-96): no node matches type=9\n")


def test_terminal_loop_carries_piped_input_through_the_loopback():
    data = os.urandom(20000)
    r = run("terminal.py", "--idle", "0.2", board="demo.json", stdin=data)
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == data


def test_terminal_loop_shows_what_the_design_sends():
    r = run("terminal.py", "--instance", "1", "--idle", "0.2", board="stream_loopback.json")
    assert (r.returncode, r.stdout) == (0, b"hello from the design\n")


def test_regs_peer_ends_on_ctrl_c_without_a_traceback(tmp_path):
    sock = tmp_path / "regs.sock"
    p = subprocess.Popen([sys.executable, str(EXAMPLES / "regs_peer.py"), f"unix:{sock}"],
                         env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not sock.exists() and p.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        assert sock.exists(), p.communicate(timeout=5)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert (p.returncode, out, err) == (-signal.SIGINT, b"", b"")
    assert not sock.exists()
