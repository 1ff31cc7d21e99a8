# SPDX-License-Identifier: Apache-2.0
"""Sessions through a running vyk-jtag-server (its path in VYK_JTAG_SERVER_BIN)."""
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import BOARD, PACKAGE_ROOT, child_env, run_python

SERVER = os.environ.get("VYK_JTAG_SERVER_BIN")
pytestmark = pytest.mark.skipif(not SERVER, reason="VYK_JTAG_SERVER_BIN names no server")

WRITE = r"""
import vyk_jtag
with vyk_jtag.open(type=2, instance=0) as node:
    node.bus().write(0x8000, bytes(range(256)) * 16)
with vyk_jtag.open(type=1, instance=0) as node:
    stream = node.stream()
    assert stream.write(b"kept in the server") == (1, -1)
print("written")
"""

READ = r"""
import vyk_jtag
with vyk_jtag.open(type=2, instance=0) as node:
    assert node.bus().read(0x8000, 4096) == bytes(range(256)) * 16
with vyk_jtag.open(type=1, instance=0) as node:
    print(node.server_name, node.stream().read(64)[0].decode())
"""


@pytest.fixture
def server(tmp_path):
    """A server of board.json on a socket of its own; stopped on every path."""
    sock = tmp_path / "server.sock"
    log = open(tmp_path / "server.log", "wb")
    proc = subprocess.Popen([SERVER, "--board", str(BOARD), "--socket", str(sock)],
                            stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 10
        while True:
            if proc.poll() is not None:
                pytest.fail(f"the server ended with {proc.returncode}: "
                            f"{(tmp_path / 'server.log').read_text()}")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                try:
                    s.connect(str(sock))
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        pytest.fail("the server did not answer within 10 s")
            time.sleep(0.02)
        yield f"unix:{sock}"
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def test_two_sessions_share_the_servers_board(server):
    # The embedded board that this variable names has no bus master: only
    # the server can answer.
    env = child_env(VYK_JTAG_SERVER=server,
                    VYK_JTAG_SIM_BOARD=str(PACKAGE_ROOT.parent / "sim" / "boards" / "pio_ports.json"))
    first = run_python(WRITE, env=env)
    assert (first.returncode, first.stdout) == (0, b"written\n"), first.stderr.decode()
    second = run_python(READ, env=env)
    assert second.returncode == 0, second.stderr.decode()
    assert second.stdout.decode().endswith(" kept in the server\n")



WRITER = r"""
import sys
import vyk_jtag
base, seed = int(sys.argv[1], 0), int(sys.argv[2])
data = bytes((i * 7 + seed) & 0xff for i in range(256 * 1024))
with vyk_jtag.open(type=2, instance=0) as node:
    bus = node.bus()
    for at in range(0, len(data), 1024):
        bus.write(base + at, data[at:at + 1024])
"""
TOOL = Path(SERVER).resolve().parents[2] / "tools" / "vyk-jtag" if SERVER else None


def pattern(seed: int) -> bytes:
    return bytes((i * 7 + seed) & 0xff for i in range(256 * 1024))


@pytest.mark.parametrize("second", ["python", "vyk-jtag"])
def test_concurrent_writers_on_one_node_keep_their_ranges(server, tmp_path, second):
    # Each bus transfer is an address scan and a data scan: without the node
    # lock (the same file for the package and the tool) the other writer's
    # scans come between them.
    env = child_env(VYK_JTAG_SERVER=server)
    (tmp_path / "b").write_bytes(pattern(2))
    cmds = [[sys.executable, "-c", WRITER, "0x0", "1"],
            [sys.executable, "-c", WRITER, "0x40000", "2"] if second == "python" else
            [str(TOOL), "mem", "write", "0x40000", "-i", str(tmp_path / "b"), "--block", "1K"]]
    writers = [subprocess.Popen(c, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
               for c in cmds]
    for w in writers:
        _, err = w.communicate(timeout=60)
        assert w.returncode == 0, err.decode()
    check = r"""
import vyk_jtag
with vyk_jtag.open(type=2, instance=0) as node:
    bus = node.bus()
    for base, seed in ((0x0, 1), (0x40000, 2)):
        want = bytes((i * 7 + seed) & 0xff for i in range(256 * 1024))
        print(bus.read(base, len(want)) == want)
"""
    r = run_python(check, env=env)
    assert (r.returncode, r.stdout) == (0, b"True\nTrue\n"), r.stderr.decode()


@pytest.mark.parametrize("server_entry", ["embedded", None])
def test_the_package_and_the_tool_take_the_same_lock_file(tmp_path, server_entry):
    # Names that need escaping, long enough together to be cut and hashed;
    # the server's address (here VYK_JTAG_SERVER, or the default socket in
    # tmp_path where none answers) is part of the name.
    name = " ".join("abcdefghijklmnop")  # 31 characters
    board = tmp_path / "board.json"
    board.write_text(json.dumps({"hardware": [{
        "hardware_name": name, "port_name": name, "server_name": name,
        "devices": [{"device_name": name, "nodes": [{"kind": "tovera", "memory_size": 4096}]}]}]}))
    env = child_env(XDG_RUNTIME_DIR=str(tmp_path), VYK_JTAG_SIM_BOARD=str(board),
                    VYK_JTAG_SERVER=server_entry)
    r = subprocess.run([str(TOOL), "mem", "write", "0", "--hex", "01"], env=env, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    locks = tmp_path / "vyk-jtag" / "locks"
    made = os.listdir(locks)
    code = r"""
import os, vyk_jtag
from vyk_jtag import _node_lock
with vyk_jtag.open(type=2) as node:
    node.bus().write(0, b"\x02")
    print(_node_lock.lock_name(node._record))
"""
    r = run_python(code, env=env)
    assert r.returncode == 0, r.stderr.decode()
    assert len(made) == 1 and len(made[0]) < 255
    assert r.stdout.decode() == made[0] + "\n"
    assert os.listdir(locks) == made
    # The holder's process id is there only while it holds the lock.
    assert (locks / made[0]).read_text() == ""


LOCKED_WRITE = r"""
import vyk_jtag
with vyk_jtag.open(type=2) as node:
    try:
        node.bus().write(0, b"\x03")
    except vyk_jtag.NodeLockTimeout as e:
        assert isinstance(e, vyk_jtag.JtagError)
        print(e.holder)
        print(e)
    except vyk_jtag.NodeLockError as e:
        assert isinstance(e, vyk_jtag.JtagError)
        print(e)
"""


def test_a_held_node_lock_is_waited_for_a_bounded_time(tmp_path):
    # A lock held by another program (this test, its pid in the file as the
    # tool writes it): the package waits VYK_JTAG_LOCK_WAIT seconds, then
    # raises NodeLockTimeout naming the holder.
    import fcntl
    env = child_env(XDG_RUNTIME_DIR=str(tmp_path), VYK_JTAG_SERVER="embedded", VYK_JTAG_SIM_BOARD=None,
                    VYK_JTAG_LOCK_WAIT="0.5")
    r = subprocess.run([str(TOOL), "mem", "write", "0", "--hex", "01"], env=env, capture_output=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr.decode()
    locks = tmp_path / "vyk-jtag" / "locks"
    (lock,) = os.listdir(locks)
    fd = os.open(locks / lock, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
        started = time.monotonic()
        r = run_python(LOCKED_WRITE, env=env)
        took = time.monotonic() - started
        assert r.returncode == 0, r.stderr.decode()
        holder, text = r.stdout.decode().splitlines()
        assert holder == str(os.getpid())
        assert text == (f"the node's lock {locks / lock} is still held by process {os.getpid()} "
                        f"after 0.5 s (VYK_JTAG_LOCK_WAIT sets how long to wait)")
        assert took >= 0.5
    finally:
        os.close(fd)
    # Let go: the same write goes through, and prints nothing.
    r = run_python(LOCKED_WRITE, env=env)
    assert (r.returncode, r.stdout) == (0, b""), r.stderr.decode()


def test_a_stale_runtime_folder_is_a_jtag_error_that_names_the_variable(tmp_path):
    gone = tmp_path / "gone"
    env = child_env(XDG_RUNTIME_DIR=str(gone), VYK_JTAG_SERVER="embedded", VYK_JTAG_SIM_BOARD=None)
    r = run_python(LOCKED_WRITE, env=env)
    assert r.returncode == 0, r.stderr.decode()
    assert r.stdout.decode() == (
        f"cannot open the folder {gone}: No such file or directory; it holds the per-node lock files "
        f"that keep the bus transfers of vyk-jtag and the Python package apart, under "
        f"XDG_RUNTIME_DIR={gone}: set that variable to a folder of your own, or unset it to use "
        f"/tmp/vyk-jtag-{os.geteuid()}\n")
