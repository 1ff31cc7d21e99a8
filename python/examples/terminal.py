#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A terminal on a byte-stream node: what is typed goes to the node, what the
node sends is shown.

    terminal.py [--type N] [--instance N] [--idle SECONDS]

On a terminal, keys go to the node as they are typed (raw mode) and Ctrl-]
leaves. With piped input, all of it is sent, then the loop ends once the node
has been quiet for --idle seconds.
"""
import argparse
import os
import select
import sys
import termios
import time
import tty

import vyk_jtag

ESCAPE = 0x1D  # Ctrl-]


def run(stream: vyk_jtag.Stream, interactive: bool, idle: float) -> None:
    depth = stream.status()
    pending = b""
    input_open = True
    last_move = time.monotonic()
    while True:
        if input_open and len(pending) < 65536 and select.select([0], [], [], 0)[0]:
            chunk = os.read(0, 4096)
            if interactive and ESCAPE in chunk:
                chunk, input_open = chunk[:chunk.index(ESCAPE)], False
            if not chunk:
                input_open = False
            pending += chunk
        moved = False
        if pending:
            block = pending[:depth.write_depth]
            _, flag = stream.write(block)
            taken = len(block) if flag < 0 else min(flag, len(block))
            if flag >= 0:
                stream.clear_stall()  # the node took `taken`; the rest goes again
            pending = pending[taken:]
            moved = taken > 0
        chars, _ = stream.read(depth.read_depth)
        if chars:
            os.write(1, chars)
            moved = True
        now = time.monotonic()
        if moved:
            last_move = now
        elif not input_open and (interactive or now - last_move >= idle):
            return
        else:
            time.sleep(0.005)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--type", type=int, default=1, help="node type (default 1, the byte stream)")
    p.add_argument("--instance", type=int, default=None)
    p.add_argument("--idle", type=float, default=0.5)
    a = p.parse_args()
    interactive = os.isatty(0)
    try:
        with vyk_jtag.open(type=a.type, instance=a.instance) as node:
            stream = node.stream()
            if not interactive:
                run(stream, False, a.idle)
                return 0
            print(f"connected to {node.hardware_name} [{node.port_name}] {node.device_name}; "
                  "Ctrl-] leaves", file=sys.stderr)
            saved = termios.tcgetattr(0)
            try:
                tty.setraw(0)
                run(stream, True, a.idle)
            finally:
                termios.tcsetattr(0, termios.TCSADRAIN, saved)
    except (vyk_jtag.JtagError, ValueError) as e:
        print(f"terminal: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
