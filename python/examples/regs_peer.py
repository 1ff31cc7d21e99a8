#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""A register block that plays the design side of a bus window.

    python3 regs_peer.py unix:/tmp/regs.sock [BASE]

Three 32-bit little-endian registers from BASE (default 0x10000, as in
regs_board.json):

    BASE + 0  COUNTER  free-running: counts once for every read of it
    BASE + 4  SCRATCH  reads back what was written
    BASE + 8  STATUS   event flags (0x5 at the start): writing 1 to a bit
                       clears it, writing 0 leaves it

Writes to the counter are ignored; bytes past the registers read 0.
"""
import os
import signal
import struct
import sys
from pathlib import Path
from typing import List

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # the package beside it

from vyk_jtag import target  # noqa: E402

COUNTER, SCRATCH, STATUS = 0, 1, 2


class RegisterBlock(target.BusWindow):
    def __init__(self, base: int = 0x10000, status: int = 0x5) -> None:
        self.base = base
        self.regs: List[int] = [0, 0, status]

    def read(self, address: int, size: int) -> bytes:
        image = struct.pack("<3I", *self.regs)
        first = address - self.base
        data = bytes(image[i] if 0 <= i < len(image) else 0 for i in range(first, first + size))
        if first < 4 and first + size > 0:  # the read touched the counter
            self.regs[COUNTER] = (self.regs[COUNTER] + 1) & 0xFFFFFFFF
        return data

    def write(self, address: int, data: bytes) -> None:
        for k, byte in enumerate(data):
            at = address - self.base + k
            reg, shift = at // 4, 8 * (at % 4)
            if reg == SCRATCH:
                self.regs[reg] = (self.regs[reg] & ~(0xFF << shift)) | (byte << shift)
            elif reg == STATUS:
                self.regs[reg] &= ~(byte << shift)


def main() -> None:
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    base = int(sys.argv[2], 0) if len(sys.argv) == 3 else 0x10000
    try:
        target.serve_forever(sys.argv[1], RegisterBlock(base))
    except KeyboardInterrupt:
        # Ctrl-C is the way to stop it: the socket is gone already (the
        # peer closed on the way out); end as the signal would, without a
        # traceback.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)


if __name__ == "__main__":
    main()
