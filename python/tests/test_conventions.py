# SPDX-License-Identifier: Apache-2.0
"""The package's Python conventions: the library's messages captured and
shown only on request, bytes-like writes, reads into a caller's buffer, and
exceptions named by the package."""
import array
import ctypes
import os
import threading
import traceback

import pytest

import vyk_jtag

CALIBRATION = "\n  offset=3\n  node->data_length=12"  # stream instance 0 of board.json


def drained_stream(instance):
    node = vyk_jtag.open(type=1, instance=instance)
    stream = node.stream()
    while stream.read(64)[0]:
        pass
    return node, stream


def test_messages_are_captured_and_shown_only_when_verbose(capfd):
    with vyk_jtag.open(type=1) as node:
        node.stream()
        assert node.last_output == CALIBRATION
        print("after")
    assert capfd.readouterr().out == "after\n"
    # verbose: one message a line, so that what is printed next starts a line
    # of its own.
    with vyk_jtag.open(type=1, verbose=True) as node:
        node.stream()
        assert node.last_output == CALIBRATION
        print("after")
    out = capfd.readouterr().out
    assert out.endswith("  offset=3\n  node->data_length=12\nafter\n"), out
    node = vyk_jtag.open(type=1)
    node.verbose = True  # also an attribute of an open node
    node.stream(setup=False).calibrate()
    node.close()
    assert capfd.readouterr().out == "  offset=3\n  node->data_length=12\n"


def test_output_of_other_threads_is_kept_while_calls_are_captured(capfd):
    # One thread calibrates over and over (each call prints two messages)
    # while another writes through print, through descriptor 1 and through C
    # stdio: every line of the writer reaches standard output, and no call's
    # capture holds anything but its own messages.
    libc = ctypes.CDLL(None)
    libc.printf.argtypes = [ctypes.c_char_p]
    libc.fflush.argtypes = [ctypes.c_void_p]
    bad = []
    done = threading.Event()

    def calibrate():
        with vyk_jtag.open(type=1) as node:
            stream = node.stream(setup=False)
            for _ in range(200):
                stream.calibrate()
                if node.last_output != CALIBRATION:
                    bad.append(node.last_output)
        done.set()

    worker = threading.Thread(target=calibrate)
    worker.start()
    lines = 0
    while not done.is_set() or lines < 30:
        print(f"print {lines}", flush=True)
        os.write(1, f"fd {lines}\n".encode())
        libc.printf(f"stdio {lines}\n".encode())
        libc.fflush(None)
        lines += 1
    worker.join()
    assert bad == []
    out = capfd.readouterr().out.splitlines()
    for kind in ("print", "fd", "stdio"):
        assert [l for l in out if l.startswith(kind + " ")] == [f"{kind} {i}" for i in range(lines)]
    assert len(out) == 3 * lines


def test_a_deprecated_capture_output_warns():
    with pytest.warns(DeprecationWarning, match="capture_output"):
        vyk_jtag.open(type=2, capture_output=True).close()


@pytest.mark.parametrize("data", [
    b"bytes-like!!",
    bytearray(b"bytes-like!!"),
    memoryview(b"bytes-like!!"),
    memoryview(bytearray(b"..bytes-like!!..."))[2:14],
    array.array("H", b"bytes-like!!"),   # items of two bytes: the bytes count
    memoryview(b"b_y_t_e_s_-_l_i_k_e_!_!_")[::2],  # not contiguous: its own order
    memoryview(bytearray(b"b_y_t_e_s_-_l_i_k_e_!_!_"))[::2],  # the same, writable
], ids=["bytes", "bytearray", "memoryview", "memoryview-slice", "array", "strided",
        "strided-writable"])
def test_writes_take_any_bytes_like_object(data):
    with vyk_jtag.open(type=2) as node:
        bus = node.bus()
        bus.write(0x2000, data)
        assert bus.read(0x2000, 12) == b"bytes-like!!"
    node, stream = drained_stream(0)
    with node:
        assert stream.write(data) == (1, -1)
        assert stream.read(64) == (b"bytes-like!!", -1)


@pytest.mark.parametrize("data", ["text", 12])
def test_writes_refuse_what_is_not_bytes_like(data):
    with vyk_jtag.open(type=2) as node:
        with pytest.raises(TypeError, match="bytes-like"):
            node.bus().write(0x2000, data)


def test_bus_readinto_fills_the_callers_buffer_only():
    with vyk_jtag.open(type=2) as node:
        bus = node.bus()
        bus.write(0x3000, bytes(range(16)))
        whole = bytearray(16)
        assert bus.readinto(0x3000, whole) == 16 and whole == bytes(range(16))
        # A window of a larger buffer: the bytes around it stay as they were.
        outer = bytearray(b"\xaa" * 12)
        assert bus.readinto(0x3004, memoryview(outer)[4:8]) == 4
        assert outer == b"\xaa" * 4 + bytes([4, 5, 6, 7]) + b"\xaa" * 4
        words = array.array("I", [0, 0])
        assert bus.readinto(0x3000, words) == 8
        assert words.tobytes() == bytes(range(8))
        assert bus.readinto(None, bytearray()) == 0
        with pytest.raises(TypeError, match="writable"):
            bus.readinto(0x3000, b"read-only")
        with pytest.raises(ValueError, match="contiguous"):
            bus.readinto(0x3000, memoryview(bytearray(8))[::2])


@pytest.mark.parametrize("instance", [0, 2])  # packed (two bytes a character), per character
def test_stream_readinto_receives_into_the_callers_buffer(instance):
    node, stream = drained_stream(instance)
    with node:
        stream.write(b"ping")
        buf = bytearray(b"\xaa" * 6)
        assert stream.readinto(buf) == (4, -1)
        assert buf == b"ping\xaa\xaa"
        with pytest.raises(TypeError, match="writable"):
            stream.readinto(memoryview(b"ro"))


def test_exceptions_are_named_by_the_package():
    classes = [getattr(vyk_jtag, n) for n in vyk_jtag.__all__]
    errors = [c for c in classes if isinstance(c, type) and issubclass(c, Exception)]
    assert {c.__name__ for c in errors} >= {"JtagError", "NodeError", "LibraryNotFoundError"}
    for c in errors:
        assert f"{c.__module__}.{c.__qualname__}" == f"vyk_jtag.{c.__name__}"
    with pytest.raises(vyk_jtag.NodeError) as e:
        vyk_jtag.open(type=9, instance=7)
    line = traceback.format_exception_only(e.type, e.value)[-1]
    assert line.startswith("vyk_jtag.NodeError: jtag_init: JTAG_ERR_NODE (-96)")
