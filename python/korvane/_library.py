"""The ctypes layer: finding and loading the Korvane library, the records that
cross its interface, and the prototypes of its fifteen functions."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_int32, c_uint8, c_uint16, c_uint32, c_void_p
from typing import Dict, List, Optional, Tuple

# The setting that names the library file; without it the system's loader
# looks for the library under its installed name.
LIBRARY_SETTING = "KORVANE_LIBRARY"
SYSTEM_NAME = "Korvane.dll" if sys.platform == "win32" else "libkorvane.so.1"


class KorvaneLibraryNotFound(OSError):
    """The Korvane library could not be loaded; the message says where the
    package looked and why each place failed."""


# The records of korvane.h, packed as there. Strings are UTF-16 code units
# (char16_t), which ctypes has no type for: c_wchar is 4 bytes on Linux.
class RightsEntry(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("target", c_uint8 * 8), ("level", c_uint8), ("spare", c_uint8)]


class UserRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", c_uint16 * 16)]


class ServerRecord(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("name", c_uint16 * 16), ("value1", c_uint32), ("value2", c_uint32)]


# List kinds of GetMatrixListHead and GetMatrixListNext.
LIST_USERS = 0
LIST_SERVERS = 1
LIST_RIGHTS = 2

_units = POINTER(c_uint16)

# name: (restype, argtypes), in the order of korvane.h.
PROTOTYPES: Dict[str, Tuple[Optional[type], List[type]]] = {
    "MatrixGetLastError": (c_int32, []),
    "LoginAdministrator": (c_int32, [POINTER(c_uint8), _units, c_uint32]),
    "LogoutAdministrator": (c_int32, []),
    "AddMatrixUser": (c_int32, [_units, _units]),
    "UpdateMatrixUser": (c_int32, [_units, _units, _units]),
    "DeleteMatrixUser": (c_int32, [_units]),
    "AssignMatrixUserPermissions": (c_int32, [_units, POINTER(RightsEntry), c_int32]),
    "GetMatrixUserRights": (c_int32, [_units]),
    "ClearMatrixUserRights": (c_int32, [_units]),
    "GetMatrixUserList": (c_int32, []),
    "GetMatrixServerList": (c_int32, []),
    "GetMatrixListHead": (c_void_p, [c_int32]),
    "GetMatrixListNext": (c_void_p, [c_int32, POINTER(c_void_p)]),
    "GetApiVersion": (c_int32, [_units, POINTER(c_uint32)]),
    "GetMgrVersion": (c_int32, [_units, POINTER(c_uint32)]),
}

_loaded: Optional[ctypes.CDLL] = None
_loading = threading.Lock()


def _open() -> ctypes.CDLL:
    path = os.environ.get(LIBRARY_SETTING, "")
    if path:
        try:
            return ctypes.CDLL(path)
        except OSError as error:
            raise KorvaneLibraryNotFound(
                f"the Korvane library could not be loaded from {path!r}, the path that "
                f"{LIBRARY_SETTING} names: {error}") from None
    try:
        # The plain file name lets the system's loader search its usual places.
        return ctypes.CDLL(SYSTEM_NAME)
    except OSError as error:
        raise KorvaneLibraryNotFound(
            f"the Korvane library was not found: {LIBRARY_SETTING} is not set, and the "
            f"system's loader found no {SYSTEM_NAME} ({error}); install the library or set "
            f"{LIBRARY_SETTING} to its path") from None


def library() -> ctypes.CDLL:
    """The loaded library with its prototypes set; loaded on first use."""
    global _loaded
    with _loading:
        if _loaded is None:
            handle = _open()
            for name, (restype, argtypes) in PROTOTYPES.items():
                try:
                    function = getattr(handle, name)
                except AttributeError:
                    raise KorvaneLibraryNotFound(
                        f"{handle._name!r} is no Korvane library: it does not export {name}") from None
                function.restype = restype
                function.argtypes = argtypes
            _loaded = handle
        return _loaded
