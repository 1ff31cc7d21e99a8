"""The library's diagnostics: left on standard output, or captured per call.

The library prints with C stdio on file descriptor 1. A captured call
redirects descriptor 1 into a temporary file for the length of the call,
under one lock for the whole process, and reads back what was written.
"""
from __future__ import annotations

import ctypes
import os
import sys
import tempfile
import threading
from typing import Callable, Optional, Tuple, TypeVar

T = TypeVar("T")

_lock = threading.Lock()
_file = None  # the temporary file, made at the first capture and reused
_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]


def _flush() -> None:
    # Python's buffered text first, then every C stdio stream.
    try:
        sys.stdout.flush()
    except (AttributeError, ValueError, OSError):
        pass
    _libc.fflush(None)


def run(call: Callable[[], T], capture: bool) -> Tuple[T, Optional[str]]:
    """Runs `call`; with `capture`, returns what was written to descriptor 1
    meanwhile, else None (the text went to standard output as usual)."""
    if not capture:
        result = call()
        # So that the library's text keeps its place among Python's output.
        _libc.fflush(None)
        return result, None
    global _file
    with _lock:
        _flush()
        if _file is None:
            _file = tempfile.TemporaryFile()
        fd = _file.fileno()
        os.ftruncate(fd, 0)
        os.lseek(fd, 0, os.SEEK_SET)
        try:
            saved = os.dup(1)
        except OSError:
            saved = None  # descriptor 1 was closed
        os.dup2(fd, 1)
        try:
            result = call()
        finally:
            _flush()
            if saved is None:
                os.close(1)
            else:
                os.dup2(saved, 1)
                os.close(saved)
        size = os.lseek(fd, 0, os.SEEK_END)
        os.lseek(fd, 0, os.SEEK_SET)
        data = os.read(fd, size) if size else b""
    return result, data.decode("utf-8", "replace")
