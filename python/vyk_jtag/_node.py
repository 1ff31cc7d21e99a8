# SPDX-License-Identifier: Apache-2.0
"""Nodes and their three channels."""
from __future__ import annotations

import contextlib
import ctypes
import operator
import sys
import threading
import warnings
from dataclasses import dataclass
from typing import Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import _library, _output
from ._errors import JTAG_ERR_NODE, JTAG_ERR_UNLOCK, JtagError, NodeError, error
from ._library import Record
from ._node_lock import NodeLock

INT32_MAX = 2**31 - 1
UINT32_MAX = 2**32 - 1
# The bus transfers' address that starts where the address register stands
# (JTAG_NO_ADDRESS of vyk_jtaglib.h).
JTAG_NO_ADDRESS = CONTINUE = 0xFFFFFFFF

# What the writes take: any object with a contiguous buffer of bytes.
BytesLike = Union[bytes, bytearray, memoryview]
# What readinto fills: a writable buffer.
WritableBuffer = Union[bytearray, memoryview]


# ---- argument checks: every one runs before the library is called ----

def _int(name: str, value: object, lo: int, hi: Optional[int]) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        v = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if hi is None and v < lo:
        raise ValueError(f"{name} must be at least {lo}, not {v}")
    if hi is not None and not lo <= v <= hi:
        raise ValueError(f"{name} must be from {lo} to {hi}, not {v}")
    return v


def _filter(name: str, value: Optional[int]) -> int:
    """A type or instance filter: None matches any (-1 in C)."""
    return -1 if value is None else _int(name, value, 0, 255)


def _text(name: str, value: Optional[str]) -> Optional[bytes]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str or None, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name} must not contain a NUL character")
    return value.encode("utf-8")


def _memoryview(name: str, data: object) -> memoryview:
    if isinstance(data, str):
        raise TypeError(f"{name} must be bytes-like, not str (encode it first)")
    try:
        return memoryview(data)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be bytes-like, not {type(data).__name__}") from None


def _bytes(name: str, data: object) -> bytes:
    return _memoryview(name, data).tobytes()


def _count(name: str, size: int) -> int:
    if size > INT32_MAX:
        raise ValueError(f"{name} holds {size} bytes: at most {INT32_MAX} fit one call")
    return size


def _view(name: str, data: object) -> memoryview:
    """`data`'s bytes as a flat memoryview, whatever its item format."""
    view = _memoryview(name, data)
    if not view.c_contiguous:
        raise ValueError(f"{name} must be a contiguous buffer")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


def _source(name: str, data: object) -> Tuple[Union[bytes, ctypes.Array[ctypes.c_char]], int]:
    """What the library reads `data` from, with no copy where the buffer
    allows one to be lent, and its length in bytes."""
    if isinstance(data, bytes):
        return data, _count(name, len(data))
    view = _memoryview(name, data)
    n = _count(name, view.nbytes)
    if view.readonly or n == 0 or not view.c_contiguous:
        return view.tobytes(), n  # a copy, in the buffer's logical order
    return (ctypes.c_char * n).from_buffer(_view(name, view)), n


def _target(name: str, buffer: object) -> Tuple[ctypes.Array[ctypes.c_char], int]:
    """The caller's writable buffer as a ctypes array over its memory (one
    byte when it is empty), and its length in bytes."""
    view = _view(name, buffer)
    if view.readonly:
        raise TypeError(f"{name} must be a writable buffer, not a read-only "
                        f"{type(buffer).__name__}")
    n = _count(name, view.nbytes)
    if n == 0:
        return ctypes.create_string_buffer(1), 0
    return (ctypes.c_char * n).from_buffer(view), n


def _fits(name: str, value: int, width: int, what: str) -> None:
    if width < 64 and value >> width:
        raise ValueError(f"{name} 0x{value:x} does not fit in the {width}-bit {what}")


def _name(raw: bytes) -> str:
    return raw.decode("utf-8", "replace")


class StreamStatus(NamedTuple):
    """The byte-stream node's FIFO depths, in characters."""
    write_depth: int  # host to design
    read_depth: int   # design to host


class PioStatus(NamedTuple):
    """The parallel I/O node's port widths, in bits."""
    outputs_width: int  # the port that the host reads
    inputs_width: int   # the port that the host writes


@dataclass(frozen=True)
class ScanEntry:
    """One node that the server can reach, as the library lists it."""
    hardware: str
    server: Optional[str]  # None when the hardware entry names no server
    port: str
    device: str
    device_id: int
    manufacturer: int
    type: int
    version: int
    instance: int


class Node:
    """An open node. Made by :func:`open`; close it with :meth:`close` or a
    ``with`` block.

    Calls on one node run one at a time (the node holds a lock), so the set-up
    calls can never overlap another call on the same record.

    Attributes:
        verbose: False (the default): the library's messages are captured
            and not shown; each call's text is kept in :attr:`last_output`
            and attached to a raised :class:`JtagError` as ``output``. True:
            they are also written to sys.stdout, one message a line, when
            the call returns.
        last_output: the text that the last call printed ("" for none).
    """

    def __init__(self, lib: ctypes.CDLL, record: Record, verbose: bool) -> None:
        self._lib = lib
        self._record = record
        self._lock = threading.RLock()
        # The node's lock file, held around each bus-master call (_node_lock).
        self._node_lock = NodeLock(record)
        self._open = True
        self.verbose = verbose
        self.last_output = ""

    # ---- identity, names, set-up figures ----
    @property
    def instance_id(self) -> int:
        return self._record.instance_id

    @property
    def manufacturer_id(self) -> int:
        return self._record.manufacturer_id

    @property
    def type_id(self) -> int:
        return self._record.type_id

    @property
    def version(self) -> int:
        return self._record.version

    @property
    def hardware_name(self) -> str:
        return _name(self._record.hardware_name)

    @property
    def server_name(self) -> str:
        """The server's name; empty when the hardware entry names none."""
        return _name(self._record.server_name)

    @property
    def port_name(self) -> str:
        return _name(self._record.port_name)

    @property
    def device_name(self) -> str:
        return _name(self._record.device_name)

    @property
    def offset(self) -> int:
        """First reply bit of a packed scan (stream and bus calibration)."""
        return self._record.offset

    @property
    def data_length(self) -> int:
        """Stream slot bits, or the parallel I/O scan length."""
        return self._record.data_length

    @property
    def address_width(self) -> int:
        return self._record.address_width

    @property
    def data_width(self) -> int:
        return self._record.data_width

    @property
    def mode_width(self) -> int:
        return self._record.mode_width

    @property
    def closed(self) -> bool:
        return not self._open

    def __repr__(self) -> str:
        r = self._record
        state = "closed" if not self._open else "open"
        return (f"<vyk_jtag.Node {r.manufacturer_id}:{r.type_id}:{r.version}:{r.instance_id} "
                f"on {self.hardware_name} [{self.port_name}] {self.device_name}, {state}>")

    # ---- calls ----
    @contextlib.contextmanager
    def _held(self) -> Iterator[Record]:
        with self._lock:
            if not self._open:
                raise ValueError("the node is closed")
            yield self._record

    def _invoke(self, name: str, *args: object) -> int:
        """Calls `name` on the record (the lock is held); raises on failure."""
        fn = getattr(self._lib, name)
        rc, out = _output.run(lambda: int(fn(ctypes.byref(self._record), *args)), self.verbose)
        self.last_output = out
        if rc != 0:
            raise error(name, rc, out)
        return rc

    def _call(self, name: str, *args: object) -> None:
        with self._held():
            self._invoke(name, *args)

    def close(self) -> None:
        """Closes the node (jtag_close). Closing a closed node does nothing.
        A failed close raises JtagError with the server's code; the node
        counts as closed all the same."""
        with self._lock:
            if not self._open:
                return
            self._open = False
            self._node_lock.close()
            self._invoke("jtag_close")

    def __enter__(self) -> "Node":
        return self

    def __exit__(self, exc_type: object, exc: object, tb: object) -> None:
        if exc_type is None:
            self.close()
            return
        # The exception in flight is the one to see, not a failed close.
        try:
            self.close()
        except JtagError:
            pass

    def __del__(self) -> None:
        try:
            if self._open:
                self._open = False
                self._node_lock.close()
                record = self._record
                _output.run(lambda: int(self._lib.jtag_close(ctypes.byref(record))))
        except Exception:
            pass

    def command(self, instruction: int, length: int, data: Optional[BytesLike] = None) -> bytes:
        """One scan of `length` bits with virtual instruction `instruction`
        (jtag_command). `data`: the bits to shift in, exactly (length + 7) // 8
        bytes, bit i in bit i % 8 of byte i // 8; None shifts in zeros.
        Returns the captured bits, (length + 7) // 8 bytes; the bits past
        `length` in the last byte are 0."""
        instruction = _int("instruction", instruction, 0, UINT32_MAX)
        length = _int("length", length, 0, UINT32_MAX)
        size = (length + 7) // 8
        bits = None
        if data is not None:
            bits = _bytes("data", data)
            if len(bits) != size:
                raise ValueError(f"data holds {len(bits)} bytes; a {length}-bit scan takes {size}")
        out = ctypes.create_string_buffer(max(size, 1))
        with self._held():
            self._invoke("jtag_command", instruction, length, bits, out)
        return out.raw[:size]

    # ---- channels ----
    def stream(self, setup: bool = True) -> "Stream":
        """The byte-stream channel. With `setup`, runs :meth:`Stream.setup`."""
        s = Stream(self)
        if setup:
            s.setup()
        return s

    def bus(self, setup: bool = True) -> "Bus":
        """The bus-master channel. With `setup`, runs :meth:`Bus.init`."""
        b = Bus(self)
        if setup:
            b.init()
        return b

    def pio(self, setup: bool = True) -> "Pio":
        """The parallel I/O channel. With `setup`, runs :meth:`Pio.status`."""
        p = Pio(self)
        if setup:
            p.init()
            p.status()
        return p


class Stream:
    """The byte-stream channel of a node (jtag_brennic_*).

    A write into a full FIFO stalls the node: it takes the characters before
    the returned flag_index f and nothing more until :meth:`clear_stall`;
    send again from character f.
    """

    def __init__(self, node: Node) -> None:
        self._node = node

    @property
    def node(self) -> Node:
        return self._node

    def setup(self) -> None:
        """Readies the node for transfers: :meth:`init` (which calibrates a
        version 1 node and clears its stall), and for any other version
        :meth:`calibrate` and :meth:`clear_stall` as well."""
        self.init()
        if self._node.version != 1:
            self.calibrate()
            self.clear_stall()

    def init(self) -> None:
        """jtag_brennic_init: calibrates a version 1 node, clears the stall."""
        self._node._call("jtag_brennic_init")

    def calibrate(self) -> None:
        """jtag_brennic_get_offset: measures offset and data_length."""
        self._node._call("jtag_brennic_get_offset")

    def status(self) -> StreamStatus:
        """jtag_brennic_status: the two FIFO depths."""
        first, second = ctypes.c_int32(0), ctypes.c_int32(0)
        self._node._call("jtag_brennic_status", ctypes.byref(first), ctypes.byref(second))
        return StreamStatus(first.value, second.value)

    def clear_stall(self) -> None:
        """jtag_brennic_clearstall."""
        self._node._call("jtag_brennic_clearstall")

    def write(self, data: BytesLike) -> Tuple[int, int]:
        """Sends the characters of `data`, any bytes-like object
        (jtag_brennic_write). Returns (available, flag_index): available is 1
        when a character waits to be read; flag_index the first slot whose
        reply had the flag set, or -1."""
        chars, count = _source("data", data)
        available, flag = ctypes.c_int32(0), ctypes.c_int32(-1)
        self._node._call("jtag_brennic_write", chars, count, ctypes.byref(available),
                         ctypes.byref(flag))
        return available.value, flag.value

    def read(self, max: int) -> Tuple[bytes, int]:
        """Receives up to `max` characters (jtag_brennic_read). Returns
        (characters, flag_index). read(0) is a poll and returns no
        characters."""
        count = _int("max", max, 0, INT32_MAX)
        return self._receive_bytes("jtag_brennic_read", b"", 0, count)

    def readinto(self, buffer: WritableBuffer) -> Tuple[int, int]:
        """Receives up to len(buffer) characters into `buffer`, any
        writable bytes-like object (jtag_brennic_read). Returns (count,
        flag_index); the bytes of `buffer` past count are left as they were."""
        target, count = _target("buffer", buffer)
        n, flag = self._receive("jtag_brennic_read", b"", 0, count, target)
        return n, flag

    def transfer(self, data: BytesLike, max: int) -> Tuple[bytes, int]:
        """Sends `data` (bytes-like) and receives up to `max` characters in
        the same scans (jtag_brennic_transfer). Returns (characters,
        flag_index)."""
        chars, size = _source("data", data)
        count = _int("max", max, 0, INT32_MAX)
        return self._receive_bytes("jtag_brennic_transfer", chars, size, count)

    def _receive_bytes(self, name: str, chars: Union[bytes, ctypes.Array[ctypes.c_char]],
                       size: int, count: int) -> Tuple[bytes, int]:
        out = ctypes.create_string_buffer(max(count, 1))
        n, flag = self._receive(name, chars, size, count, out)
        return out.raw[:n], flag

    def _receive(self, name: str, chars: Union[bytes, ctypes.Array[ctypes.c_char]], size: int,
                 count: int, out: ctypes.Array[ctypes.c_char]) -> Tuple[int, int]:
        """Runs `name` for up to `count` characters and leaves them in `out`,
        one byte each; returns their number and the flag index."""
        node = self._node
        received, flag = ctypes.c_int32(0), ctypes.c_int32(-1)
        with node._held() as r:
            # Bytes that the library stores per character, from the record as
            # it stands at the call.
            per = 1 if r.version == 0 else max((r.data_length + 5) // 8, 1)
            buf = out if per == 1 else ctypes.create_string_buffer(max(count * per, 1))
            if name == "jtag_brennic_read":
                node._invoke(name, buf, count, ctypes.byref(received), ctypes.byref(flag))
            else:
                node._invoke(name, chars, size, buf, count, ctypes.byref(received),
                             ctypes.byref(flag))
        # Never more than were stored: a per-character transfer counts its
        # scans, and a poll of 0 counts the valid bit.
        n = max(min(received.value, count), 0)
        if per != 1:
            ctypes.memmove(out, buf.raw[0:n * per:per], n)
        return n, flag.value



class Bus:
    """The bus-master channel of a node (jtag_tovera_*).

    Every call runs under the node's lock file, which vyk-jtag takes around
    each block too: a transfer (its address scan and its data scan) is never
    split by another's that takes the lock. A set_address and a later read
    or write from None are two calls: another client's transfer may come
    between them."""

    def __init__(self, node: Node) -> None:
        self._node = node

    @contextlib.contextmanager
    def _held(self) -> Iterator[Record]:
        with self._node._held() as r, self._node._node_lock:
            yield r

    def _call(self, name: str, *args: object) -> None:
        with self._held():
            self._node._invoke(name, *args)

    @property
    def node(self) -> Node:
        return self._node

    @property
    def address_width(self) -> int:
        return self._node.address_width

    @property
    def data_width(self) -> int:
        return self._node.data_width

    @property
    def mode_width(self) -> int:
        return self._node.mode_width

    @property
    def offset(self) -> int:
        return self._node.offset

    def init(self) -> None:
        """jtag_tovera_init: reads the widths, calibrates a version 1 node."""
        self._call("jtag_tovera_init")

    def status(self) -> None:
        """jtag_tovera_status: reads the three register widths."""
        self._call("jtag_tovera_status")

    def calibrate(self) -> None:
        """jtag_tovera_get_offset: measures the reply offset."""
        self._call("jtag_tovera_get_offset")

    def set_address(self, address: int) -> None:
        """Loads the address register (jtag_tovera_address)."""
        a = _int("address", address, 0, UINT32_MAX)
        with self._held() as r:
            _fits("address", a, r.address_width, "address register")
            self._node._invoke("jtag_tovera_address", a)

    def set_mode(self, mode: int) -> None:
        """Loads the mode register (jtag_tovera_mode)."""
        m = _int("mode", mode, 0, UINT32_MAX)
        with self._held() as r:
            _fits("mode", m, r.mode_width, "mode register")
            self._node._invoke("jtag_tovera_mode", m)

    def _address(self, address: Optional[int], r: Record) -> int:
        if address is None:
            return CONTINUE
        a = _int("address", address, 0, UINT32_MAX)
        if a != CONTINUE:
            _fits("address", a, r.address_width, "address register")
        return a

    def read(self, address: Optional[int], n: int) -> bytes:
        """Reads `n` bytes from bus address `address` on (jtag_tovera_read).
        `address` None (or 0xFFFFFFFF) starts where the address register
        stands."""
        count = _int("n", n, 0, INT32_MAX)
        buf = ctypes.create_string_buffer(max(count, 1))
        with self._held() as r:
            a = self._address(address, r)
            self._node._invoke("jtag_tovera_read", a, buf, count)
        return buf.raw[:count]

    def readinto(self, address: Optional[int], buffer: WritableBuffer) -> int:
        """Reads len(buffer) bytes from bus address `address` on into
        `buffer`, any writable bytes-like object, with no copy
        (jtag_tovera_read); `address` as for :meth:`read`. Returns the number
        of bytes read."""
        target, count = _target("buffer", buffer)
        with self._held() as r:
            a = self._address(address, r)
            self._node._invoke("jtag_tovera_read", a, target, count)
        return count

    def write(self, address: Optional[int], data: BytesLike) -> None:
        """Writes `data`, any bytes-like object, to the bus from `address` on
        (jtag_tovera_write); `address` as for :meth:`read`."""
        b, count = _source("data", data)
        with self._held() as r:
            a = self._address(address, r)
            self._node._invoke("jtag_tovera_write", a, b, count)


class Pio:
    """The parallel I/O channel of a node (jtag_pio_*): the host reads the
    outputs port and writes the inputs port."""

    def __init__(self, node: Node) -> None:
        self._node = node
        self._widths: Optional[PioStatus] = None

    @property
    def node(self) -> Node:
        return self._node

    @property
    def outputs_width(self) -> Optional[int]:
        """Bits of the outputs port; None until :meth:`status` ran."""
        return None if self._widths is None else self._widths.outputs_width

    @property
    def inputs_width(self) -> Optional[int]:
        """Bits of the inputs port; None until :meth:`status` ran."""
        return None if self._widths is None else self._widths.inputs_width

    @property
    def data_length(self) -> int:
        """Bits of each port scan: the larger width."""
        return self._node.data_length

    def init(self) -> None:
        """jtag_pio_init (does nothing on the node)."""
        self._node._call("jtag_pio_init")

    def status(self) -> PioStatus:
        """jtag_pio_status: reads the two port widths."""
        first, second = ctypes.c_int32(0), ctypes.c_int32(0)
        self._node._call("jtag_pio_status", ctypes.byref(first), ctypes.byref(second))
        self._widths = PioStatus(first.value, second.value)
        return self._widths

    def read(self) -> int:
        """The outputs port as an int (bit i of the port is bit i of the
        value; only the port's own bits once the widths are known)."""
        with self._node._held() as r:
            size = (max(r.data_length, 0) + 7) // 8
            buf = ctypes.create_string_buffer(max(size, 1))
            self._node._invoke("jtag_pio_read_outputs", buf)
        value = int.from_bytes(buf.raw[:size], "little")
        if self._widths is not None:
            value &= (1 << self._widths.outputs_width) - 1
        return value

    def write(self, value: int) -> None:
        """Writes `value` to the inputs port; a value with more bits than the
        port (the scan length before :meth:`status`) is refused."""
        v = _int("value", value, 0, None)
        with self._node._held() as r:
            length = max(r.data_length, 0)
            width = length if self._widths is None else min(self._widths.inputs_width,
                                                                      length)
            if v >> width:
                raise ValueError(f"value 0x{v:x} does not fit in the {width}-bit inputs")
            size = (length + 7) // 8
            self._node._invoke("jtag_pio_write_inputs", v.to_bytes(max(size, 1), "little"))


# ---- opening and listing ----

def open(type: Optional[int] = None, instance: Optional[int] = None,
         hardware: Optional[str] = None, server: Optional[str] = None,
         port: Optional[str] = None, device: Optional[str] = None,
         app_name: str = "python", verbose: bool = False,
         capture_output: Optional[bool] = None) -> Node:
    """Opens the first node of manufacturer 110 that passes the filters
    (jtag_init).

    type, instance: the node's numbers (0 to 255); None matches any.
    hardware, server, port, device: text that must occur in that name
    (case-sensitive); None matches any. verbose: the library lists the nodes
    that it scans, and every call's messages are shown (see :class:`Node`).
    capture_output: deprecated and without effect (messages are always
    captured).
    Raises NodeError when no node matches, or another JtagError.
    """
    t = _filter("type", type)
    i = _filter("instance", instance)
    filters = [_text(n, v) for n, v in
               (("hardware", hardware), ("server", server), ("port", port), ("device", device))]
    app = _text("app_name", app_name)
    if app is None:
        raise TypeError("app_name must be a str")
    if not isinstance(verbose, bool):
        raise TypeError("verbose must be bool")
    if capture_output is not None:
        warnings.warn("capture_output has no effect: the library's messages are always "
                      "captured; verbose=True shows them", DeprecationWarning, stacklevel=2)
    given: Dict[str, object] = {n: v for n, v in (("hardware", hardware), ("server", server),
                                                  ("port", port), ("device", device),
                                                  ("type", type), ("instance", instance))
                                 if v is not None}
    return _init(filters, t, i, app, verbose, verbose, given)


def _init(filters: List[Optional[bytes]], type_filter: int, instance_filter: int,
          app: bytes, listing: bool, verbose: bool,
          given: Optional[Dict[str, object]] = None) -> Node:
    lib = _library.load()
    record = Record()

    def call() -> int:
        rc: int = lib.jtag_init(*filters, type_filter, instance_filter, app, int(listing),
                                ctypes.byref(record))
        # A release that failed after a match leaves the node open.
        if rc == JTAG_ERR_UNLOCK and record.handle:
            lib.jtag_close(ctypes.byref(record))
        return rc

    rc, out = _output.run(call, verbose)
    if rc != 0:
        if rc != JTAG_ERR_NODE or given is None:
            raise error("jtag_init", rc, out)
        # The filters of the search, as vyk-jtag names them.
        detail = ("no node matches " + " ".join(f"{n}={v!r}" for n, v in given.items())
                  if given else "no node found")
        e = error("jtag_init", rc, out, detail)
        e.filters = dict(given)  # type: ignore[attr-defined]
        raise e
    node = Node(lib, record, verbose)
    node.last_output = out
    return node


def scan(app_name: str = "python", verbose: bool = False) -> List[ScanEntry]:
    """Every node that the server can reach, as the library walks the chains:
    the search runs with a type that no node has, so it lists all and opens
    none. Messages of failed server calls met on the way are written to
    sys.stdout with `verbose`, else dropped; a failed walk raises JtagError
    with the whole text as output."""
    app = _text("app_name", app_name)
    if app is None:
        raise TypeError("app_name must be a str")
    if not isinstance(verbose, bool):
        raise TypeError("verbose must be bool")
    try:
        _init([None] * 4, 256, -1, app, True, False)
    except NodeError as e:  # the normal end: nothing matched
        text = e.output or ""
    except JtagError:
        raise
    else:  # pragma: no cover - type 256 matches no node
        text = ""
    entries: List[ScanEntry] = []
    others: List[str] = []
    hw: Tuple[str, Optional[str], str] = ("", None, "")
    dev: Tuple[str, int] = ("", 0)
    for line in text.split("\n"):
        body = line.rstrip(" ")
        if body in ("", "scanning jtag ...", "cannot find JTAG node"):
            continue
        try:
            if body.startswith("      ") and body[6] != " ":
                m, t, v, i = (int(x, 16) for x in body[6:].split(":"))
                entries.append(ScanEntry(hw[0], hw[1], hw[2], dev[0], dev[1], m, t, v, i))
            elif body.startswith("    ") and body[4] != " ":
                name, ident = body[4:].rsplit(", (", 1)
                dev = (name, int(ident.rstrip(")"), 16))
            elif body.startswith("  ") and body[2] != " ":
                head, port = body[2:].rsplit(" [", 1)
                server: Optional[str] = None
                if " on " in head:
                    head, server = head.split(" on ", 1)
                hw = (head, server, port[:-1] if port.endswith("]") else port)
            else:
                others.append(line)
        except ValueError:
            others.append(line)
    if verbose and others:
        _output.show("\n" + "\n".join(others))
    return entries

