# SPDX-License-Identifier: Apache-2.0
import ctypes
import threading

import pytest

import vyk_jtag
from vyk_jtag import NodeError


@pytest.mark.parametrize("filters, identity, names", [
    (dict(type=1), (110, 1, 1, 0), ("SimCable", "localhost", "sim-0", "SIMDEV")),
    (dict(type=2, instance=2), (110, 2, 2, 2), ("SimCable", "localhost", "sim-0", "SIMDEV")),
    # The second hardware entry names no server.
    (dict(type=9, instance=5), (110, 9, 3, 5), ("Bench", "", "sim-1", "SIMDEV2")),
    (dict(hardware="Ben"), (110, 9, 3, 5), ("Bench", "", "sim-1", "SIMDEV2")),
    (dict(device="DEV2", port="-1"), (110, 9, 3, 5), ("Bench", "", "sim-1", "SIMDEV2")),
    (dict(server="local", type=3, instance=1), (110, 3, 1, 1), ("SimCable", "localhost", "sim-0", "SIMDEV")),
])
def test_open_selects_by_filters_and_shows_identity(filters, identity, names):
    with vyk_jtag.open(**filters) as node:
        assert (node.manufacturer_id, node.type_id, node.version, node.instance_id) == identity
        assert (node.hardware_name, node.server_name, node.port_name, node.device_name) == names
        assert (node.offset, node.data_length) == (0, 0)


@pytest.mark.parametrize("filters", [
    dict(type=7),                    # only on a node of another manufacturer
    dict(hardware="simcable"),       # case-sensitive
    dict(server="", type=9, instance=5),  # a given filter never matches an absent name
    dict(type=9, instance=4),
])
def test_open_without_a_match_raises_node_error(filters):
    with pytest.raises(NodeError) as e:
        vyk_jtag.open(**filters)
    assert (e.value.code, e.value.name, e.value.call) == (-96, "JTAG_ERR_NODE", "jtag_init")
    assert e.value.filters == filters


@pytest.mark.parametrize("filters, line", [
    (dict(hardware="simcable"), "no node matches hardware='simcable'"),
    (dict(port="sim-1", device="DEV B", type=9, instance=0),
     "no node matches port='sim-1' device='DEV B' type=9 instance=0"),
    (dict(server="", type=9, instance=5), "no node matches server='' type=9 instance=5"),
])
def test_node_error_names_the_filters_as_the_tool_does(filters, line):
    with pytest.raises(NodeError) as e:
        vyk_jtag.open(**filters)
    assert str(e.value).split("\n")[0] == "jtag_init: JTAG_ERR_NODE (-96): " + line
    assert e.value.detail == line


@pytest.mark.parametrize("kwargs, exc", [
    (dict(type=-1), ValueError), (dict(type=256), ValueError), (dict(instance=True), TypeError),
    (dict(type="1"), TypeError), (dict(hardware=b"Sim"), TypeError),
    (dict(device="SIM\0DEV"), ValueError), (dict(app_name=None), TypeError),
    (dict(verbose=1), TypeError),
])
def test_open_refuses_bad_arguments(kwargs, exc):
    with pytest.raises(exc):
        vyk_jtag.open(**kwargs)


def test_scan_lists_every_node_of_every_chain():
    got = [(e.hardware, e.server, e.port, e.device, e.device_id, e.manufacturer, e.type,
            e.version, e.instance) for e in vyk_jtag.scan()]
    sim = ("SimCable", "localhost", "sim-0", "SIMDEV", 0x10001FFD)
    assert got == [
        sim + (110, 1, 1, 0), sim + (110, 1, 0, 1), sim + (110, 1, 0, 2),
        sim + (110, 2, 1, 0), sim + (110, 2, 0, 1), sim + (110, 2, 2, 2),
        sim + (110, 3, 1, 0), sim + (110, 3, 1, 1), sim + (110, 9, 1, 0), sim + (42, 7, 2, 1),
        ("Bench", None, "sim-1", "SIMDEV2", 0x10002FFD, 110, 9, 3, 5),
    ]


# The generic node is a 32-bit shift register that captures 0x5a.
@pytest.mark.parametrize("length, data, captured", [
    (32, None, b"\x5a\0\0\0"),
    (3, None, b"\x02"),                      # 3 bits of 0x5a; the rest of the byte stays 0
    (0, None, b""),
    (40, bytes([1, 2, 3, 4, 5]), b"\x5a\0\0\0\x01"),  # then the first bits shifted in
    (12, bytearray(b"\xff\x0f"), b"\x5a\x00"),
])
def test_command_returns_exactly_the_captured_bits(length, data, captured):
    with vyk_jtag.open(type=9, instance=0) as node:
        assert node.command(0, length, data) == captured


@pytest.mark.parametrize("args, exc", [
    ((0, -1), ValueError), ((0, 2**32), ValueError), ((-1, 8), ValueError),
    ((0, 16, b"\0"), ValueError), ((0, 8, b"\0\0"), ValueError), ((0, 8, "a"), TypeError),
    ((0, 8, 7), TypeError), ((0, 8.0), TypeError),
])
def test_command_refuses_bad_arguments(args, exc):
    with vyk_jtag.open(type=9, instance=0) as node:
        with pytest.raises(exc):
            node.command(*args)


def test_with_block_closes_the_node_on_an_exception():
    with pytest.raises(RuntimeError):
        with vyk_jtag.open(type=9, instance=0) as node:
            raise RuntimeError("boom")
    assert node.closed
    with pytest.raises(ValueError, match="closed"):
        node.command(0, 8)
    node.close()  # a second close does nothing
    # The server no longer knows the handle: a scan on it is not locked.
    assert node._lib.jtag_command(ctypes.byref(node._record), 0, 8, None, None) == vyk_jtag.JTAG_ERR_LOCK


def test_captured_diagnostics_are_kept_and_attached_to_the_error(capfd):
    with pytest.raises(NodeError) as e:
        vyk_jtag.open(type=9, instance=4, verbose=True)
    assert e.value.output.startswith("\nscanning jtag ...\n  SimCable on localhost [sim-0]")
    assert e.value.output.endswith("\n      6e:09:03:05\ncannot find JTAG node")
    assert str(e.value).startswith("jtag_init: JTAG_ERR_NODE (-96): no node matches type=9 "
                                   "instance=4\nscanning jtag ...")
    capfd.readouterr()
    with vyk_jtag.open(type=1) as node:
        node.stream()
        assert node.last_output == "\n  offset=3\n  node->data_length=12"
    assert capfd.readouterr().out == ""


def test_captures_of_threads_stay_apart():
    # Two nodes calibrated side by side: each call's text is its own.
    expected = {0: "\n  offset=3\n  node->data_length=12", 2: "\n  offset=0\n  node->data_length=11"}
    bad = []

    def run(instance):
        with vyk_jtag.open(type=1, instance=instance) as node:
            stream = node.stream(setup=False)
            for _ in range(50):
                stream.calibrate()
                if node.last_output != expected[instance]:
                    bad.append((instance, node.last_output))

    threads = [threading.Thread(target=run, args=(i,)) for i in expected]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert bad == []
