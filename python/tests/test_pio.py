# SPDX-License-Identifier: Apache-2.0
import json

import pytest

from conftest import child_env, run_python

import vyk_jtag


def test_widths_and_the_outputs():
    with vyk_jtag.open(type=3, instance=0) as node:
        pio = node.pio()
        assert (pio.outputs_width, pio.inputs_width, pio.data_length) == (8, 20, 20)
        assert pio.status() == (8, 20)
        assert pio.read() == 0x3C
        pio.write(0xFFFFF)
        with pytest.raises(ValueError, match="20-bit"):
            pio.write(0x100000)


def test_2047_bit_ports_through_loopback():
    value = (1 << 2046) | 0x1234_5678_9ABC_DEF0
    with vyk_jtag.open(type=3, instance=1) as node:
        pio = node.pio()
        pio.write(value)
        assert pio.read() == value
        with pytest.raises(ValueError):
            pio.write(1 << 2047)


@pytest.mark.parametrize("value, exc", [(-1, ValueError), (1.0, TypeError), ("1", TypeError),
                                        (True, TypeError)])
def test_bad_values_are_refused(value, exc):
    with vyk_jtag.open(type=3, instance=0) as node:
        with pytest.raises(exc):
            node.pio().write(value)


def test_a_value_too_wide_for_a_narrower_inputs_port_is_refused(tmp_path):
    # The scan is as long as the wider outputs port: the inputs' own width
    # decides.
    board = tmp_path / "board.json"
    board.write_text(json.dumps({"hardware": [{"devices": [{"nodes": [
        {"kind": "pio", "outputs_width": 16, "inputs_width": 4}]}]}]}))
    code = r"""
import vyk_jtag
with vyk_jtag.open(type=3) as node:
    pio = node.pio()
    pio.write(0xF)
    try:
        pio.write(0x10)
    except ValueError as e:
        print(e)
"""
    r = run_python(code, env=child_env(VYK_JTAG_SIM_BOARD=str(board)))
    assert (r.returncode, r.stdout) == (0, b"value 0x10 does not fit in the 4-bit inputs\n"), r.stderr.decode()
