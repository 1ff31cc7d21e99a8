# SPDX-License-Identifier: Apache-2.0
"""An advisory lock per node, shared with vyk-jtag (the same file).

A bus transfer is an address scan and then a data scan, and the server locks
the node for one scan at a time: another client's transfer between the two
moves the address register. Each bus transfer of this package runs under the
node's lock file, as each block of vyk-jtag does, so that the two never mix
their ranges. Programs that do not take the lock are not held off.
"""
from __future__ import annotations

import fcntl
import os
import stat
import threading
import time
from typing import Optional, Tuple

from ._errors import NodeLockError, NodeLockTimeout
from ._library import Record

_PLAIN = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-")

# How long a transfer waits for the lock while another program holds it, in
# seconds, unless VYK_JTAG_LOCK_WAIT holds a number from 0 on (as for vyk-jtag).
DEFAULT_WAIT = 30.0


def _escaped(name: bytes) -> str:
    return "".join(chr(c) if c in _PLAIN else f"%{c:02X}" for c in name)


def _fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _field(raw: bytes) -> bytes:
    return raw.split(b"\0", 1)[0]


def server_address() -> str:
    """The servers' address as the lock names hold it: VYK_JTAG_SERVER as
    written when set and not empty, else the default socket as unix:PATH."""
    server = os.environ.get("VYK_JTAG_SERVER", "")
    if server:
        return server
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return f"unix:{runtime}/vyk-jtag/server.sock"
    return f"unix:/tmp/vyk-jtag-{os.getuid()}/server.sock"


def lock_name(record: Record) -> str:
    """The lock file's name: the server address and the names escaped, then
    the node's numbers."""
    parts = [_escaped(os.fsencode(server_address()))]
    parts += [_escaped(_field(bytes(getattr(record, f)))) for f in
              ("hardware_name", "server_name", "port_name", "device_name")]
    name = "_".join(parts) + f"_{record.manufacturer_id}-{record.type_id}-{record.instance_id}"
    if len(name) > 200:
        name = name[:180] + f"_{_fnv1a(name.encode('ascii')):016x}"
    return name + ".lock"


def wait_bound() -> float:
    """The bound of a wait for the lock: VYK_JTAG_LOCK_WAIT, else 30 s."""
    text = os.environ.get("VYK_JTAG_LOCK_WAIT", "")
    try:
        value = float(text)
    except ValueError:
        return DEFAULT_WAIT
    return value if 0 <= value <= 1e9 else DEFAULT_WAIT


def _folder() -> Tuple[str, str, bool]:
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return runtime, "vyk-jtag", True
    return "/tmp", f"vyk-jtag-{os.geteuid()}", False


def lock_folder() -> str:
    base, first, _ = _folder()
    return os.path.join(base, first, "locks")


def _purpose(base: str, from_variable: bool) -> str:
    text = ("; it holds the per-node lock files that keep the bus transfers of vyk-jtag and the "
            "Python package apart")
    if from_variable:
        text += (f", under XDG_RUNTIME_DIR={base}: set that variable to a folder of your own, "
                 f"or unset it to use /tmp/vyk-jtag-{os.geteuid()}")
    return text


def _own_folder(parent: int, name: str, path: str, purpose: str) -> int:
    try:
        os.mkdir(name, 0o700, dir_fd=parent)
    except FileExistsError:
        pass
    except OSError as e:
        raise NodeLockError(f"cannot make the folder {path}: {e.strerror}{purpose}", path) from e
    try:
        fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
    except OSError as e:
        raise NodeLockError(f"cannot open the folder {path}: {e.strerror}{purpose}", path) from e
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or st.st_mode & 0o022:
        os.close(fd)
        raise NodeLockError(f"the lock folder {path} is not the user's own, or others may write in it"
                            f"{purpose}", path)
    return fd


def open_lock(record: Record) -> Tuple[int, str]:
    """The descriptor and path of the node's lock file, made 0600 where
    missing in a folder of the user's own, never through a link. Raises
    NodeLockError, saying what the folder is for and which variable set it."""
    base, first, from_variable = _folder()
    purpose = _purpose(base, from_variable)
    try:
        fds = [os.open(base, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)]
    except OSError as e:
        raise NodeLockError(f"cannot open the folder {base}: {e.strerror}{purpose}", base) from e
    name = lock_name(record)
    path = os.path.join(base, first, "locks", name)
    try:
        fds.append(_own_folder(fds[-1], first, os.path.join(base, first), purpose))
        fds.append(_own_folder(fds[-1], "locks", os.path.join(base, first, "locks"), purpose))
        try:
            fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC,
                         0o600, dir_fd=fds[-1])
        except OSError as e:
            raise NodeLockError(f"cannot open the node's lock file {path}: {e.strerror}", path) from e
    finally:
        for d in fds:
            os.close(d)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        os.close(fd)
        raise NodeLockError(f"the node's lock file {path} is not a file of the user's own", path)
    return fd, path


def _holder(fd: int) -> Optional[int]:
    """The process id on the lock file's first line, if any."""
    try:
        line = os.pread(fd, 23, 0).split(b"\n", 1)[0]
    except OSError:
        return None
    return int(line) if line.isdigit() and len(line) <= 10 else None


def _seconds(s: float) -> str:
    return f"{s:g} s"


class NodeLock:
    """The lock file of one open node; opened at the first use. Each hold
    waits at most `wait` seconds (default: wait_bound()) for another program
    to let go, then raises NodeLockTimeout naming it. The holder's process
    id is the file's first line while it holds the lock, as vyk-jtag writes
    it; the file is emptied before the lock is let go."""

    def __init__(self, record: Record, wait: Optional[float] = None) -> None:
        self._record = record
        self._wait = wait
        self._fd: Optional[int] = None
        self._path = ""

    def __enter__(self) -> "NodeLock":
        if self._fd is None:
            self._fd, self._path = open_lock(self._record)
        fd = self._fd
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self._wait_for(fd)
        pid = f"{os.getpid()}\n".encode()
        try:
            os.pwrite(fd, pid, 0)
            os.ftruncate(fd, len(pid))
        except OSError:
            pass  # the lock holds; only its holder's name is missing
        return self

    def _wait_for(self, fd: int) -> None:
        bound = wait_bound() if self._wait is None else self._wait
        # A blocking flock, in a thread of its own so that the wait has a
        # bound: it queues as a blocked vyk-jtag does, where a loop of
        # non-blocking tries would seldom find the lock free between
        # another program's blocks.
        got = threading.Event()
        failed = []

        def take() -> None:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                got.set()
            except OSError as e:
                failed.append(e)
                got.set()

        waiter = threading.Thread(target=take, name="vyk_jtag node lock", daemon=True)
        waiter.start()
        if got.wait(bound) and not failed:
            return
        if failed:
            raise NodeLockError(f"cannot lock {self._path}: {failed[0].strerror}", self._path)
        holder = _holder(fd)
        # The waiting thread cannot be called back: the descriptor is closed
        # under it, so that a lock it takes later goes with the descriptor's
        # last use, and the next hold opens the file again.
        self._fd = None
        os.close(fd)
        who = f"process {holder}" if holder is not None else "another program"
        raise NodeLockTimeout(f"the node's lock {self._path} is still held by {who} after "
                              f"{_seconds(bound)} (VYK_JTAG_LOCK_WAIT sets how long to wait)",
                              self._path, holder)

    def __exit__(self, *exc: object) -> None:
        if self._fd is not None:
            try:
                os.ftruncate(self._fd, 0)  # no stale id for the next waiter
            except OSError:
                pass
            fcntl.flock(self._fd, fcntl.LOCK_UN)

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
