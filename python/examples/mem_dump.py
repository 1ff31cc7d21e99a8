#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Hex dump of memory behind a bus-master node.

    mem_dump.py ADDRESS LENGTH [--type N] [--instance N]

ADDRESS and LENGTH are decimal or 0x-prefixed hexadecimal.
"""
import argparse
import sys

import vyk_jtag


def dump(address: int, data: bytes) -> str:
    lines = []
    for i in range(0, len(data), 16):
        row = data[i:i + 16]
        hexes = " ".join(f"{b:02x}" for b in row)
        text = "".join(chr(b) if 32 <= b < 127 else "." for b in row)
        lines.append(f"{address + i:08x}  {hexes:<47}  |{text}|")
    return "\n".join(lines)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("address", type=lambda s: int(s, 0))
    p.add_argument("length", type=lambda s: int(s, 0))
    p.add_argument("--type", type=int, default=2, help="node type (default 2, the bus master)")
    p.add_argument("--instance", type=int, default=None)
    a = p.parse_args()
    try:
        with vyk_jtag.open(type=a.type, instance=a.instance) as node:
            data = node.bus().read(a.address, a.length)
    except (vyk_jtag.JtagError, ValueError) as e:
        print(f"mem_dump: {e}", file=sys.stderr)
        return 1
    print(dump(a.address, data))
    return 0


if __name__ == "__main__":
    sys.exit(main())
