# SPDX-License-Identifier: Apache-2.0
"""The library's diagnostics, captured per call.

The library prints each message with C stdio on the stream that the C
variable `stdout` names, and flushes it at once. While any call runs, that
variable names a stream of this module's own (unbuffered, so that each
message reaches it in one piece, on the thread that printed it): what a
thread prints inside one of its calls goes to that call's capture; what is
printed on any other thread goes on to descriptor 1 unchanged. Python's own
output (print, sys.stdout) never passes through C stdio and is not touched.
Calls on different threads run side by side; the stream is swapped in by the
first call that starts and out by the last that ends.
"""
from __future__ import annotations

import ctypes
import os
import sys
import threading
from typing import Callable, List, Optional, Tuple, TypeVar

T = TypeVar("T")

_libc = ctypes.CDLL(None)
_libc.fflush.argtypes = [ctypes.c_void_p]
_libc.fflush.restype = ctypes.c_int
_libc.setvbuf.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t]
_libc.setvbuf.restype = ctypes.c_int
_IONBF = 2
# The C library's `stdout` variable itself (glibc lets a program assign it).
_stdout = ctypes.c_void_p.in_dll(_libc, "stdout")

_WRITE = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.POINTER(ctypes.c_char),
                          ctypes.c_size_t)


class _CookieFunctions(ctypes.Structure):
    _fields_ = [("read", ctypes.c_void_p), ("write", _WRITE), ("seek", ctypes.c_void_p),
                ("close", ctypes.c_void_p)]


class _Local(threading.local):
    sink: Optional[List[bytes]] = None


_local = _Local()


def _forward(data: bytes) -> None:
    """Text printed outside a capture: on to descriptor 1, all of it."""
    view = memoryview(data)
    while view:
        try:
            n = os.write(1, view)
        except InterruptedError:
            continue
        except OSError:
            return  # descriptor 1 closed or broken: the text has nowhere to go
        view = view[n:]


def _write(_cookie: Optional[int], buf: "ctypes._Pointer[ctypes.c_char]", size: int) -> int:
    try:
        data = ctypes.string_at(buf, size)
        sink = _local.sink
        if sink is not None:
            sink.append(data)
        else:
            _forward(data)
    except BaseException:  # never unwind into C
        pass
    return size


_write_function = _WRITE(_write)  # kept alive for as long as the stream lives
_swap_lock = threading.Lock()
_calls = 0  # calls running now, on any thread
_saved: Optional[int] = None  # the C stdout while ours is in place
_stream: Optional[int] = None  # ours, made at the first call and kept


def _make_stream() -> int:
    fopencookie = _libc.fopencookie
    fopencookie.argtypes = [ctypes.c_void_p, ctypes.c_char_p, _CookieFunctions]
    fopencookie.restype = ctypes.c_void_p
    stream = fopencookie(None, b"w", _CookieFunctions(None, _write_function, None, None))
    if not stream:
        raise MemoryError("cannot make the stream that captures the library's messages")
    _libc.setvbuf(stream, None, _IONBF, 0)
    return int(stream)


def _enter() -> None:
    global _calls, _saved, _stream
    with _swap_lock:
        if _calls == 0:
            if _stream is None:
                _stream = _make_stream()
            _libc.fflush(_stdout.value)  # what C code printed before keeps its place
            _saved = _stdout.value
            _stdout.value = _stream
        _calls += 1


def _leave() -> None:
    global _calls, _saved
    with _swap_lock:
        _calls -= 1
        if _calls == 0:
            _stdout.value = _saved
            _saved = None


def show(text: str) -> None:
    """Writes a call's messages to sys.stdout, one a line: each message
    begins with a line feed and none ends with one."""
    out = sys.stdout
    if not text or out is None:  # None: an interpreter with no standard output
        return
    if text.startswith("\n"):
        text = text[1:]
    out.write(text + "\n")
    out.flush()


def run(call: Callable[[], T], verbose: bool = False) -> Tuple[T, str]:
    """Runs `call` and returns its result and what the library printed
    during it on this thread; with `verbose`, also writes that text to
    sys.stdout (see :func:`show`)."""
    sink: List[bytes] = []
    outer = _local.sink
    _local.sink = sink
    _enter()
    try:
        result = call()
    finally:
        _leave()
        _local.sink = outer
    text = b"".join(sink).decode("utf-8", "replace")
    if verbose:
        show(text)
    return result, text
