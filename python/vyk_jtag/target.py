# SPDX-License-Identifier: Apache-2.0
"""The design side of a simulated node, written in Python: a peer.

A board file of the simulated JTAG server can hand the design side of a node
to a program of the user's (a bus window, a byte stream's far end, the
design behind parallel I/O ports). That program listens on a Unix socket;
the board connects on first use. This module is such a program's part that
speaks the protocol, so that a model is a class with a method or two::

    from vyk_jtag import target

    class Regs(target.BusWindow):
        def read(self, address: int, size: int) -> bytes: ...
        def write(self, address: int, data: bytes) -> None: ...

    target.serve_forever("unix:regs.sock", Regs())   # a script that is a peer
    with target.serve("unix:regs.sock", Regs()):       # in a background thread
        ...

Addresses are absolute bus addresses. A method that raises answers the
board with an error: the scan that needed it fails, with the exception's
text in the server's log. The calls of one model never overlap, even when
the board holds several connections to it.

The protocol: frames of u32 body length, u8 type, body, little-endian. The
board greets with hello ("VYKP", u16 version, u8 role, u8 0) and the peer
answers ("VYKP", u16 version, u16 0); then one request, one answer, the
answer's type being the request's with bit 7 set, or 0x7f with a line of
text to refuse it. Requests: read (2: u64 address, u32 size -> size bytes),
write (3: u64 address, bytes -> nothing), stream (4: u32 most, bytes for
the design -> at most `most` bytes for the host), port_write (5: u32 width,
bytes -> nothing), port_read (6: u32 width -> (width + 7) // 8 bytes).
"""
from __future__ import annotations

import os
import socket
import struct
import threading
from contextlib import contextmanager
from typing import Iterator, List, Optional, Union

__all__ = ["BusWindow", "Stream", "Ports", "Peer", "serve", "serve_forever", "PROTOCOL_VERSION"]

PROTOCOL_VERSION = 1
_MAGIC = b"VYKP"
_HELLO, _READ, _WRITE, _STREAM, _PORT_WRITE, _PORT_READ, _ERROR = 1, 2, 3, 4, 5, 6, 0x7F
_ROLE_BUS, _ROLE_STREAM, _ROLE_PORTS = 1, 2, 3
# The most that a board sends in one frame, with room for the fields.
_MAX_BODY = (1 << 20) + 16


class BusWindow:
    """A bus window: every read and write of the host that falls in it."""

    def read(self, address: int, size: int) -> bytes:
        """The `size` bytes from `address` (exactly that many)."""
        raise NotImplementedError("this window cannot be read")

    def write(self, address: int, data: bytes) -> None:
        """Takes the bytes that the host wrote from `address` on."""
        raise NotImplementedError("this window cannot be written")


class Stream:
    """A byte stream's far end: `received` gets what the host wrote, and
    `send` queues bytes for the host (thread-safe: call it from anywhere)."""

    def __init__(self) -> None:
        self._out = bytearray()
        self._lock = threading.Lock()

    def received(self, data: bytes) -> None:
        """Bytes from the host, in order."""

    def send(self, data: bytes) -> None:
        """Queues bytes for the host; they reach it as its node has room."""
        with self._lock:
            self._out += data

    def pending(self) -> int:
        """Bytes queued for the host that it has not taken yet."""
        with self._lock:
            return len(self._out)

    def _take(self, most: int) -> bytes:
        with self._lock:
            data = bytes(self._out[:most])
            del self._out[:most]
            return data


class Ports:
    """The design behind parallel I/O ports, named as `vyk-jtag pio` and the
    library name them: the design drives the outputs, which the host reads,
    and sees the inputs, which the host writes. `inputs` is told every value
    that the host writes; `outputs` gives the value that the host reads.
    Values are integers, port bit i as bit i."""

    def inputs(self, value: int) -> None:
        """The host wrote `value` to the inputs."""

    def outputs(self) -> int:
        """The outputs for the host to read (bits past the port are dropped)."""
        return 0


Model = Union[BusWindow, Stream, Ports]
_ROLES = {_ROLE_BUS: BusWindow, _ROLE_STREAM: Stream, _ROLE_PORTS: Ports}


class _Refused(Exception):
    pass


def _socket_path(address: str) -> str:
    if not address.startswith("unix:") or len(address) == 5:
        raise ValueError(f"a peer address is unix:PATH, not {address!r}")
    return address[5:]


def _read_exact(conn: socket.socket, n: int) -> Optional[bytes]:
    chunks: List[bytes] = []
    while n:
        chunk = conn.recv(min(n, 1 << 20))
        if not chunk:
            return None
        chunks.append(chunk)
        n -= len(chunk)
    return b"".join(chunks)


def _frame(kind: int, body: bytes) -> bytes:
    return struct.pack("<IB", len(body), kind) + body


class Peer:
    """A listening peer serving one model; each connection in a thread of its own.

    Something already at the socket's path is replaced only when it is a
    socket that nobody listens on (left by a peer that did not end); any
    other file, a live peer's socket included, raises FileExistsError."""

    def __init__(self, address: str, model: Model) -> None:
        if not isinstance(model, (BusWindow, Stream, Ports)):
            raise TypeError("the model must be a BusWindow, a Stream or Ports")
        self.address = address
        self.model = model
        self._path = _socket_path(address)
        self._model_lock = threading.Lock()
        self._closing = threading.Event()
        self._conns: List[socket.socket] = []
        self._threads: List[threading.Thread] = []
        self._lock = threading.Lock()
        if os.path.exists(self._path) and not _stale_socket(self._path):
            raise FileExistsError(f"{self._path} exists")
        try:
            os.unlink(self._path)
        except FileNotFoundError:
            pass
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(self._path)
        self._listener.listen(16)

    def serve_forever(self) -> None:
        """Accepts and serves connections until close()."""
        while not self._closing.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                break
            with self._lock:
                if self._closing.is_set():
                    conn.close()
                    break
                self._conns.append(conn)
                t = threading.Thread(target=self._serve_connection, args=(conn,), daemon=True)
                self._threads.append(t)
            t.start()

    def close(self) -> None:
        """Stops listening, ends every connection and removes the socket."""
        self._closing.set()
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            conns, threads = list(self._conns), list(self._threads)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in threads:
            if t is not threading.current_thread():
                t.join(5)
        try:
            os.unlink(self._path)
        except FileNotFoundError:
            pass

    def _serve_connection(self, conn: socket.socket) -> None:
        try:
            role = self._greet(conn)
            if role is None:
                return
            while True:
                header = _read_exact(conn, 5)
                if header is None:
                    return
                length, kind = struct.unpack("<IB", header)
                if length > _MAX_BODY:
                    return
                body = _read_exact(conn, length)
                if body is None:
                    return
                try:
                    with self._model_lock:
                        answer = self._answer(role, kind, body)
                    conn.sendall(_frame(kind | 0x80, answer))
                except Exception as e:  # the model's fault: the board is told
                    text = (str(e) or type(e).__name__).encode("utf-8", "replace")[:1024]
                    conn.sendall(_frame(_ERROR, text))
        except OSError:
            pass
        finally:
            conn.close()
            with self._lock:
                if conn in self._conns:
                    self._conns.remove(conn)

    def _greet(self, conn: socket.socket) -> Optional[int]:
        header = _read_exact(conn, 5)
        if header is None:
            return None
        length, kind = struct.unpack("<IB", header)
        body = _read_exact(conn, length) if length <= 64 else None
        if kind != _HELLO or body is None or len(body) != 8 or body[:4] != _MAGIC:
            return None
        version, role = struct.unpack_from("<HB", body, 4)
        if version != PROTOCOL_VERSION:
            conn.sendall(_frame(_ERROR, b"unknown protocol version %d" % version))
            return None
        wanted = _ROLES.get(role)
        if wanted is None or not isinstance(self.model, wanted):
            conn.sendall(_frame(_ERROR, b"this peer serves a %s, not role %d"
                                % (type(self.model).__name__.encode(), role)))
            return None
        conn.sendall(_frame(_HELLO | 0x80, _MAGIC + struct.pack("<HH", PROTOCOL_VERSION, 0)))
        return int(role)

    def _answer(self, role: int, kind: int, body: bytes) -> bytes:
        m = self.model
        if role == _ROLE_BUS and kind == _READ and len(body) == 12:
            address, size = struct.unpack("<QI", body)
            data = bytes(m.read(address, size))  # type: ignore[union-attr]
            if len(data) != size:
                raise ValueError(f"read gave {len(data)} bytes for {size}")
            return data
        if role == _ROLE_BUS and kind == _WRITE and len(body) >= 8:
            (address,) = struct.unpack_from("<Q", body)
            m.write(address, bytes(body[8:]))  # type: ignore[union-attr]
            return b""
        if role == _ROLE_STREAM and kind == _STREAM and len(body) >= 4:
            (most,) = struct.unpack_from("<I", body)
            if len(body) > 4:
                m.received(bytes(body[4:]))  # type: ignore[union-attr]
            return bytes(m._take(most))  # type: ignore[union-attr]
        if role == _ROLE_PORTS and kind == _PORT_WRITE and len(body) >= 4:
            (width,) = struct.unpack_from("<I", body)
            value = int.from_bytes(body[4:], "little") & ((1 << width) - 1)
            m.inputs(value)  # type: ignore[union-attr]
            return b""
        if role == _ROLE_PORTS and kind == _PORT_READ and len(body) == 4:
            (width,) = struct.unpack("<I", body)
            value = int(m.outputs()) & ((1 << int(width)) - 1)  # type: ignore[union-attr]
            return int(value).to_bytes((int(width) + 7) // 8, "little")
        raise _Refused(f"request type {kind} is not one this peer serves")


def _stale_socket(path: str) -> bool:
    """Whether `path` is a socket that nobody listens on."""
    import stat
    if not stat.S_ISSOCK(os.lstat(path).st_mode):
        return False
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
        return False
    except OSError:
        return True
    finally:
        s.close()


def serve_forever(address: str, model: Model) -> None:
    """Serves `model` at `address` ("unix:PATH") until the process ends."""
    peer = Peer(address, model)
    try:
        peer.serve_forever()
    finally:
        peer.close()


@contextmanager
def serve(address: str, model: Model) -> Iterator[Peer]:
    """Serves `model` at `address` in a background thread while the block runs;
    listening already when the block starts, stopped and removed after it."""
    peer = Peer(address, model)
    thread = threading.Thread(target=peer.serve_forever, daemon=True)
    thread.start()
    try:
        yield peer
    finally:
        peer.close()
        thread.join(5)
