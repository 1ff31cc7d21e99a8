# SPDX-License-Identifier: Apache-2.0
"""Python access to vyk_jtaglib: the debug nodes of an FPGA design over JTAG.

    import vyk_jtag

    with vyk_jtag.open(type=2) as node:        # a bus-master node
        bus = node.bus()
        bus.write(0x1000, b"hello")
        assert bus.read(0x1000, 5) == b"hello"

Pure Python over ctypes. The library, libvyk_jtaglib.so.1, is loaded at the
first call that needs it, from the file or folder that VYK_JTAGLIB names when
set (and only there), else from beside the package (where the CMake install
points it), else through the dynamic loader's usual search.
"""
from ._errors import (
    CODE_NAMES,
    JTAG_ERR_HARDWARE,
    JTAG_ERR_INSTRUCTION,
    JTAG_ERR_LOCK,
    JTAG_ERR_NODE,
    JTAG_ERR_NODE_LIST,
    JTAG_ERR_READ_BUFFER,
    JTAG_ERR_SCAN,
    JTAG_ERR_UNLOCK,
    JTAG_ERR_WRITE_BUFFER,
    JTAG_MANUFACTURER_ID,
    HardwareError,
    InstructionError,
    JtagError,
    LockError,
    NodeError,
    NodeListError,
    NodeLockError,
    NodeLockTimeout,
    ReadBufferError,
    ScanError,
    UnlockError,
    WriteBufferError,
)
from ._library import LibraryNotFoundError
from ._node import Bus, Node, Pio, PioStatus, ScanEntry, Stream, StreamStatus, open, scan

__version__ = "1.0.0"

__all__ = [
    "open", "scan", "Node", "Stream", "Bus", "Pio", "StreamStatus", "PioStatus", "ScanEntry",
    "JtagError", "HardwareError", "NodeError", "NodeListError", "LockError", "NodeLockError",
    "NodeLockTimeout", "UnlockError",
    "InstructionError", "ScanError", "WriteBufferError", "ReadBufferError",
    "LibraryNotFoundError", "CODE_NAMES", "JTAG_MANUFACTURER_ID",
    "JTAG_ERR_HARDWARE", "JTAG_ERR_NODE", "JTAG_ERR_NODE_LIST", "JTAG_ERR_LOCK",
    "JTAG_ERR_UNLOCK", "JTAG_ERR_INSTRUCTION", "JTAG_ERR_SCAN", "JTAG_ERR_WRITE_BUFFER",
    "JTAG_ERR_READ_BUFFER",
]
