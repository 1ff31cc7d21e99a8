# SPDX-License-Identifier: Apache-2.0
import os

import pytest

import vyk_jtag

# instance: (address, data, mode widths, offset)
NODES = {0: (32, 32, 4, 4), 1: (16, 16, 0, 0), 2: (24, 64, 1, 0)}


@pytest.mark.parametrize("instance", NODES)
def test_setup_reads_widths_and_offset(instance):
    with vyk_jtag.open(type=2, instance=instance) as node:
        bus = node.bus()
        assert (bus.address_width, bus.data_width, bus.mode_width, bus.offset) == NODES[instance]


def test_a_megabyte_through_the_packed_bus_exactly():
    data = os.urandom(1 << 20)
    with vyk_jtag.open(type=2, instance=0) as node:
        bus = node.bus()
        bus.write(0x40000, data)
        assert bus.read(0x40000, len(data)) == data
        assert bus.read(0x40000 - 4, 4) == bytes(4)


@pytest.mark.parametrize("instance, address", [(1, 0x2000), (2, 0x3008)])
def test_blocks_in_word_mode_and_packed_from_bit_0(instance, address):
    data = os.urandom(4096)
    with vyk_jtag.open(type=2, instance=instance) as node:
        bus = node.bus()
        bus.write(address, data)
        assert bus.read(address, 4096) == data
        assert bus.read(address, 0) == b""


def test_none_goes_on_where_the_address_register_stands():
    with vyk_jtag.open(type=2, instance=1) as node:
        bus = node.bus()
        bus.write(0x100, b"abcdefgh")
        assert bus.read(0x100, 4) == b"abcd"
        assert bus.read(None, 4) == b"efgh"
        bus.set_address(0x102)
        assert bus.read(None, 2) == b"cd"


@pytest.mark.parametrize("instance, call, args, exc", [
    (2, "read", (0x1000000, 4), ValueError),     # 25 bits into a 24-bit register
    (2, "set_address", (0x1000000,), ValueError),
    (2, "set_mode", (2,), ValueError),           # 2 bits into a 1-bit register
    (1, "set_mode", (1,), ValueError),
    (0, "set_mode", (-1,), ValueError),
    (0, "read", (0, -1), ValueError),
    (0, "read", (2**32, 4), ValueError),
    (0, "write", (0, "text"), TypeError),
    (0, "write", (1.5, b""), TypeError),
])
def test_bad_arguments_are_refused(instance, call, args, exc):
    with vyk_jtag.open(type=2, instance=instance) as node:
        with pytest.raises(exc):
            getattr(node.bus(), call)(*args)


def test_mode_within_its_width_is_loaded():
    with vyk_jtag.open(type=2, instance=2) as node:
        bus = node.bus()
        bus.set_mode(1)  # bit 0 holds the address: no stepping
        bus.write(0x200, b"12345678abcdefgh")
        bus.set_mode(0)
        assert bus.read(0x200, 8) == b"abcdefgh"
