# SPDX-License-Identifier: Apache-2.0
"""vyk_jtag.target: Python models playing the design side of simulated nodes.

The models run in this process (target.serve); the host side runs in a child
process whose embedded board is a temporary board file naming them."""
import json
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
