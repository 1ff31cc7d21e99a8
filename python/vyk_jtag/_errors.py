# SPDX-License-Identifier: Apache-2.0
"""Status codes of the library and the exceptions that stand for them."""
from __future__ import annotations

from typing import Dict, Optional, Type

JTAG_MANUFACTURER_ID = 110

JTAG_ERR_HARDWARE = -99
JTAG_ERR_NODE = -96
JTAG_ERR_NODE_LIST = -95
JTAG_ERR_LOCK = -93
JTAG_ERR_UNLOCK = -92
JTAG_ERR_INSTRUCTION = -91
JTAG_ERR_SCAN = -90
JTAG_ERR_WRITE_BUFFER = -1
JTAG_ERR_READ_BUFFER = -2

CODE_NAMES: Dict[int, str] = {
    JTAG_ERR_HARDWARE: "JTAG_ERR_HARDWARE",
    JTAG_ERR_NODE: "JTAG_ERR_NODE",
    JTAG_ERR_NODE_LIST: "JTAG_ERR_NODE_LIST",
    JTAG_ERR_LOCK: "JTAG_ERR_LOCK",
    JTAG_ERR_UNLOCK: "JTAG_ERR_UNLOCK",
    JTAG_ERR_INSTRUCTION: "JTAG_ERR_INSTRUCTION",
    JTAG_ERR_SCAN: "JTAG_ERR_SCAN",
    JTAG_ERR_WRITE_BUFFER: "JTAG_ERR_WRITE_BUFFER",
    JTAG_ERR_READ_BUFFER: "JTAG_ERR_READ_BUFFER",
}


class JtagError(Exception):
    """A library call returned a non-zero status.

    Attributes:
        code: the status code (a server's own code for ``jtag_close``).
        name: the code's name, such as ``"JTAG_ERR_LOCK"``; None for a
            server code.
        call: the C function that returned it, such as ``"jtag_command"``.
        output: what the library printed during the call (its messages,
            each beginning with a line feed); "" when it printed nothing.
            The exception's text ends with it.
        detail: what the package adds after the code on the first line
            ("no node matches type=9"); "" for none.
    """

    def __init__(self, call: str, code: int, output: str = "", detail: str = "") -> None:
        self.call = call
        self.code = code
        self.name: Optional[str] = CODE_NAMES.get(code)
        self.output = output
        self.detail = detail
        what = self.name if self.name is not None else "server code"
        text = f"{call}: {what} ({code})"
        if detail:
            text += f": {detail}"
        if output:
            text += "\n" + output.strip("\n")
        super().__init__(text)


class HardwareError(JtagError):
    """JTAG_ERR_HARDWARE: the hardware list was not obtained."""


class NodeError(JtagError):
    """JTAG_ERR_NODE: a node failed to open, or none matched the filters.

    From :func:`open`, the first line names the filters that were given, as
    vyk-jtag does: ``jtag_init: JTAG_ERR_NODE (-96): no node matches
    device='DEV' type=2`` ("no node found" where none was given).
    ``filters``: those filters by name (an empty dict for none).
    """

    filters: Dict[str, object] = {}


class NodeListError(JtagError):
    """JTAG_ERR_NODE_LIST: a node list or node_info was not obtained."""


class LockError(JtagError):
    """JTAG_ERR_LOCK: the node's lock was not granted in time."""


class UnlockError(JtagError):
    """JTAG_ERR_UNLOCK: a chain or node lock was not released."""


class InstructionError(JtagError):
    """JTAG_ERR_INSTRUCTION: the virtual instruction was not selected."""


class ScanError(JtagError):
    """JTAG_ERR_SCAN: the data-register scan failed, or the record allows none."""


class WriteBufferError(JtagError):
    """JTAG_ERR_WRITE_BUFFER: the shift-in scratch buffer was not obtained."""


class ReadBufferError(JtagError):
    """JTAG_ERR_READ_BUFFER: the reply scratch buffer was not obtained."""


class NodeLockError(LockError):
    """The per-node lock file, which keeps the bus transfers of this package
    and of vyk-jtag apart, cannot be used: its folder is missing or not the
    user's own (a stale XDG_RUNTIME_DIR, say). ``path`` names the file or
    folder; ``code`` is JTAG_ERR_LOCK and ``call`` is "node lock"."""

    def __init__(self, message: str, path: str) -> None:
        super().__init__("node lock", JTAG_ERR_LOCK)
        self.path = path
        self.args = (message,)

    def __str__(self) -> str:
        return str(self.args[0])


class NodeLockTimeout(NodeLockError):
    """Another program held the node's lock past the bound of the wait.
    ``holder``: its process id as the lock file gives it, or None."""

    def __init__(self, message: str, path: str, holder: Optional[int]) -> None:
        super().__init__(message, path)
        self.holder = holder


_CLASSES: Dict[int, Type[JtagError]] = {
    JTAG_ERR_HARDWARE: HardwareError,
    JTAG_ERR_NODE: NodeError,
    JTAG_ERR_NODE_LIST: NodeListError,
    JTAG_ERR_LOCK: LockError,
    JTAG_ERR_UNLOCK: UnlockError,
    JTAG_ERR_INSTRUCTION: InstructionError,
    JTAG_ERR_SCAN: ScanError,
    JTAG_ERR_WRITE_BUFFER: WriteBufferError,
    JTAG_ERR_READ_BUFFER: ReadBufferError,
}


# Shown and documented under the package's own name.
for _cls in (JtagError, NodeLockError, NodeLockTimeout, *_CLASSES.values()):
    _cls.__module__ = "vyk_jtag"


def error(call: str, code: int, output: str = "", detail: str = "") -> JtagError:
    """The exception for `code` returned by `call`."""
    return _CLASSES.get(code, JtagError)(call, code, output, detail)
