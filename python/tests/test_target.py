# SPDX-License-Identifier: Apache-2.0
"""vyk_jtag.target: Python models playing the design side of simulated nodes.

The models run in this process (target.serve); the host side runs in a child
process whose embedded board is a temporary board file naming them."""
import contextlib
import json
import socket
import struct
import sys
import time
from pathlib import Path

import pytest

from conftest import child_env, run_python
from vyk_jtag import target

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
from regs_peer import RegisterBlock  # noqa: E402


def board(tmp_path, *nodes):
    path = tmp_path / "board.json"
    path.write_text(json.dumps({"hardware": [{"hardware_name": "SimCable", "devices": [
        {"device_id": 1, "nodes": list(nodes)}]}]}))
    return child_env(VYK_JTAG_SIM_BOARD=str(path))


def host(env, code):
    """Runs `code` as the host; the lines it printed with say() (the library
    prints its own messages on standard output too, each after a line feed)."""
    r = run_python("import vyk_jtag\ndef say(*a): print('\\n=>', *a)\n" + code, env=env)
    assert r.returncode == 0, r.stderr.decode() + r.stdout.decode()
    return [l[3:] for l in r.stdout.decode().splitlines() if l.startswith("=> ")]


def test_register_block_counter_scratch_and_write_1_to_clear(tmp_path):
    sock = f"unix:{tmp_path}/regs.sock"
    env = board(tmp_path, {"kind": "tovera", "memory_size": 65536, "windows": [
        {"base": 0x10000, "size": 12, "peer": sock}]})
    regs = RegisterBlock(0x10000, status=0b0111)
    with target.serve(sock, regs):
        out = host(env, """
with vyk_jtag.open(type=2) as node:
    bus = node.bus()
    c = [int.from_bytes(bus.read(0x10000, 4), "little") for _ in range(3)]
    bus.write(0x10004, (0xcafe).to_bytes(4, "little"))
    bus.write(0x10008, (0b0101).to_bytes(4, "little"))
    bus.write(0xfffc, bytes([1, 2, 3, 4, 5, 6, 7, 8]))   # memory, then the counter
    whole = bus.read(0xfffc, 16)
    say(c, whole.hex())
""")
    counts, whole = out[0].split("] ")
    assert counts + "]" == "[0, 1, 2]"  # once per read
    assert bytes.fromhex(whole.strip()) == (bytes([1, 2, 3, 4]) + (3).to_bytes(4, "little")
                                            + (0xcafe).to_bytes(4, "little")
                                            + (0b0010).to_bytes(4, "little"))
    assert regs.regs == [4, 0xcafe, 0b0010]


def test_a_model_that_raises_fails_only_that_read(tmp_path):
    class Broken(target.BusWindow):
        def read(self, address, size):
            raise RuntimeError("register 0x%x is not mapped" % address)

    sock = f"unix:{tmp_path}/b.sock"
    env = board(tmp_path, {"kind": "tovera", "windows": [{"base": 0x100, "size": 4, "peer": sock}]})
    with target.serve(sock, Broken()):
        out = host(env, """
with vyk_jtag.open(type=2) as node:
    bus = node.bus()
    bus.write(0, b"ok")
    try:
        bus.read(0x100, 4)
    except vyk_jtag.ScanError as e:
        say("scan error")
    say(bus.read(0, 2))
""")
    assert out == ["scan error", "b'ok'"]


def test_stream_and_ports(tmp_path):
    class Console(target.Stream):
        def received(self, data):
            self.send(data.upper())

    class Leds(target.Ports):
        def __init__(self):
            self.seen = []

        def inputs(self, value):
            self.seen.append(value)

        def outputs(self):
            return 0x1A5  # 9 bits: the top one is dropped by an 8-bit port

    s, p = f"unix:{tmp_path}/s.sock", f"unix:{tmp_path}/p.sock"
    env = board(tmp_path, {"kind": "brennic", "target": {"peer": s}},
                {"kind": "pio", "outputs_width": 8, "inputs_width": 8, "peer": p})
    console = Console()
    console.send(b"hello\n")
    leds = Leds()
    with target.serve(s, console), target.serve(p, leds):
        out = host(env, """
import time
with vyk_jtag.open(type=1) as node:
    st = node.stream()
    st.write(b"abc")
    got = b""
    deadline = time.monotonic() + 5
    while len(got) < 9 and time.monotonic() < deadline:
        got += st.read(64)[0]
    say(got)
with vyk_jtag.open(type=3) as node:
    pio = node.pio()
    pio.write(0x5a)
    say(hex(pio.read()))
""")
    assert out == ["b'hello\\nABC'", "0xa5"]
    assert leds.seen == [0x5a]


def test_peer_refuses_the_wrong_role_and_bad_addresses(tmp_path):
    with pytest.raises(ValueError):
        target.Peer("tcp:1", target.BusWindow())
    with pytest.raises(TypeError):
        target.Peer(f"unix:{tmp_path}/x.sock", object())  # type: ignore[arg-type]
    # A bus window served where the board expects a stream: the scan fails.
    sock = f"unix:{tmp_path}/w.sock"
    env = board(tmp_path, {"kind": "brennic", "target": {"peer": sock}})
    with target.serve(sock, target.BusWindow()):
        out = host(env, """
with vyk_jtag.open(type=1) as node:
    st = node.stream(setup=False)
    st.init()
    try:
        st.read(4)
    except vyk_jtag.ScanError:
        say("scan error")
""")
    assert out == ["scan error"]


# ---- the protocol, seen from the board's side ----
# A board of the tests' own, written from the frame layout (not with the
# module's helpers), so that a fault of the peer's framing shows.

def _recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def _answer(conn):
    length, kind = struct.unpack("<IB", _recv_exact(conn, 5))
    return kind, _recv_exact(conn, length)


def _call(conn, kind, body):
    conn.sendall(struct.pack("<IB", len(body), kind) + body)
    return _answer(conn)


@contextlib.contextmanager
def _board_link(path, role, version=1):
    """A connection to the peer at `path`, greeted as a board of `role` with
    protocol `version`; yields the connection and the peer's answer."""
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.settimeout(5)
    try:
        conn.connect(path)
        hello = _call(conn, 1, b"VYKP" + struct.pack("<HBB", version, role, 0))
        yield conn, hello
    finally:
        conn.close()


_BUS, _STREAM, _PORTS = 1, 2, 3


@pytest.mark.parametrize("version", [0, 2, 0xFFFF])
def test_a_board_of_another_protocol_version_is_refused(tmp_path, version):
    path = str(tmp_path / "p.sock")
    with target.serve("unix:" + path, target.BusWindow()):
        with _board_link(path, _BUS) as (_, hello):
            assert hello == (0x81, b"VYKP" + struct.pack("<HH", 1, 0))
        with _board_link(path, _BUS, version) as (conn, hello):
            assert hello[0] == 0x7F and str(version).encode() in hello[1]
            assert conn.recv(16) == b""  # and hangs up: nothing is served


def test_a_read_of_the_wrong_length_or_a_long_exception_is_refused_in_one_line(tmp_path):
    class Window(target.BusWindow):
        def read(self, address, size):
            if address == 0x10:
                return b"\x11" * (size - 1)  # one byte short
            if address == 0x20:
                return b"\x22" * (size + 1)  # one byte over
            if address == 0x30:
                raise RuntimeError("x" * 5000)
            return bytes(range(size))

    path = str(tmp_path / "w.sock")
    with target.serve("unix:" + path, Window()):
        with _board_link(path, _BUS) as (conn, hello):
            assert hello[0] == 0x81
            for address in (0x10, 0x20):
                kind, text = _call(conn, 2, struct.pack("<QI", address, 4))
                assert kind == 0x7F, (address, text)
                assert b"4" in text
            kind, text = _call(conn, 2, struct.pack("<QI", 0x30, 4))
            assert kind == 0x7F
            assert text == b"x" * 1024  # the board takes at most 1024 bytes of text
            # Each refusal answered its request alone: the link goes on.
            assert _call(conn, 2, struct.pack("<QI", 0, 4)) == (0x82, bytes(range(4)))


@pytest.mark.parametrize("width, value", [
    (1, 0x1), (8, 0xA5), (12, 0xABC), (20, 0x80001), (70, (1 << 69) | 0x0123456789ABCDEF),
])
def test_port_values_are_little_endian_and_as_long_as_the_port(tmp_path, width, value):
    class Design(target.Ports):
        def __init__(self):
            self.seen = []

        def inputs(self, v):
            self.seen.append(v)

        def outputs(self):
            return value | (1 << width)  # a bit past the port, dropped

    path = str(tmp_path / "p.sock")
    design = Design()
    nbytes = (width + 7) // 8
    with target.serve("unix:" + path, design):
        with _board_link(path, _PORTS) as (conn, hello):
            assert hello[0] == 0x81
            bits = value.to_bytes(nbytes, "little")
            assert _call(conn, 5, struct.pack("<I", width) + bits) == (0x85, b"")
            assert design.seen == [value]
            assert _call(conn, 6, struct.pack("<I", width)) == (0x86, bits)


def test_a_peer_never_removes_what_is_not_a_stale_socket(tmp_path):
    # A live peer keeps its socket, and still serves.
    live = str(tmp_path / "live.sock")
    with target.serve("unix:" + live, target.BusWindow()):
        with pytest.raises(FileExistsError):
            target.Peer("unix:" + live, target.BusWindow())
        with _board_link(live, _BUS) as (_, hello):
            assert hello[0] == 0x81
    # A user's files, and a link to one, stay as they were.
    plain = tmp_path / "notes.txt"
    plain.write_text("keep me")
    link = tmp_path / "link"
    link.symlink_to(plain)
    folder = tmp_path / "folder"
    folder.mkdir()
    for path in (plain, link, folder):
        with pytest.raises(FileExistsError):
            target.Peer(f"unix:{path}", target.BusWindow())
    assert plain.read_text() == "keep me"
    assert link.is_symlink() and folder.is_dir()
    # A socket that nobody listens on any more is taken over.
    stale = str(tmp_path / "stale.sock")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(stale)
    s.close()
    with target.serve("unix:" + stale, target.BusWindow()):
        with _board_link(stale, _BUS) as (_, hello):
            assert hello[0] == 0x81
