# SPDX-License-Identifier: Apache-2.0
"""An advisory lock per node, shared with vyk-jtag (the same file).

A bus transfer is an address scan and then a data scan, and the server locks
the node for one scan at a time: another client's transfer between the two
moves the address register. Each bus transfer of this package runs under the
node's lock file, as each block of vyk-jtag does, so that the two never mix
their ranges. Programs that do not take the lock are not held off.
"""
from __future__ import annotations

import errno
import fcntl
import os
import stat
from typing import Optional, Tuple

from ._library import Record

_PLAIN = frozenset(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-")


def _escaped(name: bytes) -> str:
    return "".join(chr(c) if c in _PLAIN else f"%{c:02X}" for c in name)


def _fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for c in data:
        h = ((h ^ c) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def _field(raw: bytes) -> bytes:
    return raw.split(b"\0", 1)[0]


def lock_name(record: Record) -> str:
    """The lock file's name: names escaped, then the node's numbers."""
    parts = [_escaped(_field(bytes(getattr(record, f)))) for f in
             ("hardware_name", "server_name", "port_name", "device_name")]
    name = "_".join(parts) + f"_{record.manufacturer_id}-{record.type_id}-{record.instance_id}"
    if len(name) > 200:
        name = name[:180] + f"_{_fnv1a(name.encode('ascii')):016x}"
    return name + ".lock"


def _folder() -> Tuple[str, str]:
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        return runtime, "vyk-jtag"
    return "/tmp", f"vyk-jtag-{os.geteuid()}"


def lock_folder() -> str:
    base, first = _folder()
    return os.path.join(base, first, "locks")


def _own_folder(parent: int, name: str, path: str) -> int:
    try:
        os.mkdir(name, 0o700, dir_fd=parent)
    except FileExistsError:
        pass
    fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
    st = os.fstat(fd)
    if st.st_uid != os.geteuid() or st.st_mode & 0o022:
        os.close(fd)
        raise PermissionError(errno.EPERM, "the lock folder is not the user's own "
                              "(or others may write in it)", path)
    return fd


def open_lock(record: Record) -> int:
    """The descriptor of the node's lock file, made 0600 where missing in a
    folder of the user's own, never through a link."""
    base, first = _folder()
    fds = [os.open(base, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)]
    try:
        fds.append(_own_folder(fds[-1], first, os.path.join(base, first)))
        fds.append(_own_folder(fds[-1], "locks", os.path.join(base, first, "locks")))
        name = lock_name(record)
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NOCTTY | os.O_CLOEXEC,
                     0o600, dir_fd=fds[-1])
    finally:
        for d in fds:
            os.close(d)
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        os.close(fd)
        raise PermissionError(errno.EPERM, "the node's lock file is not a file of the user's own",
                              os.path.join(lock_folder(), name))
    return fd


class NodeLock:
    """The lock file of one open node; opened at the first use."""

    def __init__(self, record: Record) -> None:
        self._record = record
        self._fd: Optional[int] = None

    def __enter__(self) -> "NodeLock":
        if self._fd is None:
            self._fd = open_lock(self._record)
        fcntl.flock(self._fd, fcntl.LOCK_EX)
        return self

    def __exit__(self, *exc: object) -> None:
        if self._fd is not None:
            fcntl.flock(self._fd, fcntl.LOCK_UN)

    def close(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
