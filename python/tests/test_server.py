"""Sessions through a running vyk-jtag-server (its path in VYK_JTAG_SERVER_BIN)."""
import os
import socket
import subprocess
import time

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
