# SPDX-License-Identifier: Apache-2.0
"""Loading libvyk_jtaglib.so.1 and its C declarations."""
from __future__ import annotations

import ctypes
import importlib
import os
import threading
from typing import TYPE_CHECKING, List, Optional

SONAME = "libvyk_jtaglib.so.1"
ENV_VAR = "VYK_JTAGLIB"

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


class LibraryNotFoundError(OSError):
    """libvyk_jtaglib.so.1 could not be loaded from any of the places tried."""


LibraryNotFoundError.__module__ = "vyk_jtag"


class Record(ctypes.Structure):
    """The C ``jtag_node`` record, field for field."""

    _fields_ = [
        ("reserved", ctypes.c_uint32),
        ("instance_id", ctypes.c_uint8),
        ("manufacturer_id", ctypes.c_uint16),
        ("type_id", ctypes.c_uint8),
        ("version", ctypes.c_uint8),
        ("handle", ctypes.c_void_p),
        ("hardware_name", ctypes.c_char * 32),
        ("server_name", ctypes.c_char * 32),
        ("port_name", ctypes.c_char * 32),
        ("device_name", ctypes.c_char * 32),
        ("offset", ctypes.c_int32),
        ("data_length", ctypes.c_int32),
        ("address_width", ctypes.c_uint32),
        ("data_width", ctypes.c_int32),
        ("mode_width", ctypes.c_uint32),
    ]

    if TYPE_CHECKING:  # what ctypes makes of the fields, for the type checker
        reserved: int
        instance_id: int
        manufacturer_id: int
        type_id: int
        version: int
        handle: Optional[int]
        hardware_name: bytes
        server_name: bytes
        port_name: bytes
        device_name: bytes
        offset: int
        data_length: int
        address_width: int
        data_width: int
        mode_width: int


_P = ctypes.POINTER(Record)
_I32P = ctypes.POINTER(ctypes.c_int32)
_c = ctypes.c_char_p
_v = ctypes.c_void_p
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32

# name: argument types; every function returns int.
_PROTOTYPES = {
    "jtag_init": [_c, _c, _c, _c, _i32, _i32, _c, ctypes.c_int, _P],
    "jtag_close": [_P],
    "jtag_command": [_P, _u32, _u32, _v, _v],
    "jtag_brennic_init": [_P],
    "jtag_brennic_get_offset": [_P],
    "jtag_brennic_status": [_P, _I32P, _I32P],
    "jtag_brennic_clearstall": [_P],
    "jtag_brennic_write": [_P, _v, _i32, _I32P, _I32P],
    "jtag_brennic_read": [_P, _v, _i32, _I32P, _I32P],
    "jtag_brennic_transfer": [_P, _v, _i32, _v, _i32, _I32P, _I32P],
    "jtag_tovera_init": [_P],
    "jtag_tovera_get_offset": [_P],
    "jtag_tovera_status": [_P],
    "jtag_tovera_address": [_P, _u32],
    "jtag_tovera_mode": [_P, _u32],
    "jtag_tovera_write": [_P, _u32, _v, _i32],
    "jtag_tovera_read": [_P, _u32, _v, _i32],
    "jtag_pio_init": [_P],
    "jtag_pio_status": [_P, _I32P, _I32P],
    "jtag_pio_read_outputs": [_P, _v],
    "jtag_pio_write_inputs": [_P, _v],
}

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None


def _candidates() -> List[str]:
    """Where the library is looked for, in order."""
    env = os.environ.get(ENV_VAR, "")
    if env:
        # An explicit choice is the only place tried.
        return [os.path.join(env, SONAME) if os.path.isdir(env) else env]
    places = [os.path.join(_PACKAGE_DIR, SONAME)]
    try:
        # Written by the CMake install: the library's folder, relative to this package.
        library_dir = str(importlib.import_module("._location", __package__).LIBRARY_DIR)
    except ImportError:
        pass
    else:
        places.append(os.path.normpath(os.path.join(_PACKAGE_DIR, library_dir, SONAME)))
    places.append(SONAME)  # the dynamic loader's own search
    return places


def load() -> ctypes.CDLL:
    """Loads the library once and declares its functions."""
    global _lib
    with _lock:
        if _lib is not None:
            return _lib
        tried = []
        for place in _candidates():
            if os.sep in place and not os.path.exists(place):
                tried.append(f"{place} (no such file)")
                continue
            try:
                lib = ctypes.CDLL(place)
            except OSError as e:
                tried.append(f"{place} ({e})" if os.sep in place else
                             f"{place} on the library search path ({e})")
                continue
            for name, argtypes in _PROTOTYPES.items():
                fn = getattr(lib, name)
                fn.argtypes = argtypes
                fn.restype = ctypes.c_int
            _lib = lib
            return lib
        raise LibraryNotFoundError(
            f"cannot load {SONAME}; tried: " + "; ".join(tried) +
            f". Set {ENV_VAR} to the library's path or its folder.")

