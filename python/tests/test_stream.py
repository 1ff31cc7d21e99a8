# SPDX-License-Identifier: Apache-2.0
import os
import time

import pytest

import vyk_jtag


@pytest.mark.parametrize("instance, figures, depths", [
    (0, (3, 12), (32, 64)),   # version 1: calibrated by jtag_brennic_init
    # version 0, calibrated by the set-up: its reply goes out before the
    # marker word comes in, so with no character waiting no bit answers it
    # (offset 0, and the width comes out one more than the slot's 10 bits)
    (2, (0, 11), (8, 8)),
])
def test_setup_calibrates_and_reads_the_depths(instance, figures, depths):
    with vyk_jtag.open(type=1, instance=instance) as node:
        stream = node.stream()
        assert (node.offset, node.data_length) == figures
        assert stream.status() == depths


def drained(node):
    """The node's stream, set up, with nothing left in its FIFOs from an
    earlier test (every test shares the board)."""
    stream = node.stream()
    while stream.read(64)[0]:
        pass
    return stream


def pump(stream, data, block):
    """Sends `data` in blocks of `block` characters, clearing each stall and
    sending again from the flagged character, and reads what comes back."""
    got = bytearray()
    sent = stalls = 0
    deadline = time.monotonic() + 60
    while len(got) < len(data):
        assert time.monotonic() < deadline, f"stuck after {len(got)} bytes"
        if sent < len(data):
            chunk = data[sent:sent + block]
            _, flag = stream.write(chunk)
            sent += len(chunk) if flag < 0 else min(flag, len(chunk))
            if flag >= 0:
                stalls += 1
                stream.clear_stall()
        got += stream.read(64)[0]
    return bytes(got), stalls


def test_64k_through_the_packed_loopback_exactly():
    data = os.urandom(64 * 1024)
    with vyk_jtag.open(type=1, instance=0) as node:
        # Blocks larger than both FIFOs together: the node stalls.
        got, stalls = pump(drained(node), data, 100)
    assert got == data
    assert stalls > 0


def test_per_character_loopback_and_transfer():
    data = os.urandom(2000)
    with vyk_jtag.open(type=1, instance=2) as node:
        stream = drained(node)
        got, _ = pump(stream, data, 6)
        assert got == data
        # Sends and receives in the same scans: each reply brings back a
        # character sent before it.
        assert stream.write(b"ab") == (1, -1)
        assert stream.transfer(b"cd", 2) == (b"ab", -1)
        assert stream.read(8) == (b"cd", -1)
        assert stream.read(8) == (b"", -1)


@pytest.mark.parametrize("instance", [0, 2])  # packed, per character
def test_a_poll_stores_no_character_and_leaves_it_waiting(instance):
    with vyk_jtag.open(type=1, instance=instance) as node:
        stream = drained(node)
        stream.write(b"q")
        # The poll sees the waiting character (its count is the valid bit)
        # but hands over none, and counts none into an empty buffer.
        assert stream.read(0) == (b"", -1)
        assert stream.readinto(bytearray()) == (0, -1)
        assert stream.read(8) == (b"q", -1)


def test_text_that_the_design_sends():
    with vyk_jtag.open(type=1, instance=1) as node:
        stream = node.stream()
        text = b""
        for _ in range(100):
            text += stream.read(3)[0]
        assert text == b"hello from the design\n"


def test_a_write_into_a_full_fifo_reports_where_the_node_stalled():
    with vyk_jtag.open(type=1, instance=0) as node:
        stream = drained(node)
        data = bytes(range(200))
        _, flag = stream.write(data)
        # Loopback moves the 32 characters of the write FIFO on into the 64 of
        # the read FIFO: 96 fit in all.
        assert 0 <= flag < 200
        stream.clear_stall()
        back = b""
        while True:
            chars, _ = stream.read(64)
            if not chars:
                break
            back += chars
        assert back == data[:flag]


@pytest.mark.parametrize("call, args, exc", [
    ("read", (-1,), ValueError), ("read", (2**31,), ValueError), ("read", ("1",), TypeError),
    ("write", ("text",), TypeError), ("write", (5,), TypeError),
    ("transfer", (b"", -1), ValueError), ("transfer", ([1, 2], 1), TypeError),
])
def test_bad_arguments_are_refused(call, args, exc):
    with vyk_jtag.open(type=1, instance=0) as node:
        with pytest.raises(exc):
            getattr(node.stream(setup=False), call)(*args)
