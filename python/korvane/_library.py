"""The ctypes layer: finding and loading the Korvane library, the records and
list nodes that cross its interface, and the prototypes of its fifteen
functions."""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from ctypes import POINTER, c_int32, c_uint8, c_uint16, c_uint32, c_void_p
from typing import Any, Dict, List, Optional, Tuple

from . import codes
from .errors import KorvaneLibraryNotFound

# The setting that names the library file; without it the package looks
# beside itself (Windows) and then lets the system's loader find the library
# under its installed name.
LIBRARY_SETTING = "KORVANE_LIBRARY"
WINDOWS = sys.platform == "win32"
SYSTEM_NAME = "Korvane.dll" if WINDOWS else "libkorvane.so.1"
PACKAGE_DIRECTORY = os.path.dirname(os.path.abspath(__file__))

# The machine field of a PE file's header (IMAGE_FILE_HEADER.Machine).
PE_MACHINE_I386 = 0x014C
PE_MACHINE_AMD64 = 0x8664
PE_MACHINE_ARM64 = 0xAA64
WRONG_PYTHON = "Korvane.dll is a 32-bit library; use a 32-bit Python"


def _failure(detail: str) -> KorvaneLibraryNotFound:
    return KorvaneLibraryNotFound(codes.API_ERR_LIBRARY_NOT_FOUND, "loading the Korvane library", detail=detail)


def pe_machine(path: str) -> Optional[int]:
    """The machine field of a Windows DLL (PE file), or None when the file
    is no PE file. Reads the DOS header's pointer at byte 0x3C to the
    "PE\\0\\0" signature, which the 2-byte machine field follows."""
    try:
        with open(path, "rb") as file:
            dos = file.read(64)
            if len(dos) < 64 or dos[:2] != b"MZ":
                return None
            file.seek(int.from_bytes(dos[0x3C:0x40], "little"))
            header = file.read(6)
    except OSError:
        return None
    if len(header) < 6 or header[:4] != b"PE\0\0":
        return None
    return int.from_bytes(header[4:6], "little")


def check_machine(path: str, pointer_bits: int) -> None:
    """Refuses a 32-bit Korvane.dll for a Python of 64-bit pointers (which
    Windows would refuse with a bare error 193) before it is loaded."""
    machine = pe_machine(path)
    if machine == PE_MACHINE_I386 and pointer_bits != 32:
        raise _failure(f"{WRONG_PYTHON} ({path!r}; this Python is {pointer_bits}-bit)")
    if machine in (PE_MACHINE_AMD64, PE_MACHINE_ARM64) and pointer_bits == 32:
        raise _failure(f"{path!r} is a 64-bit library, and this Python is 32-bit")


POINTER_BITS = ctypes.sizeof(ctypes.c_void_p) * 8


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


# The list nodes of korvane.h: only the next links widen with the pointer size.
class UserNode(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("reserved", c_uint32), ("record", UserRecord), ("next", c_void_p)]


class ServerNode(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("reserved", c_uint32), ("record", ServerRecord), ("next", c_void_p)]


class RightsNode(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("reserved", c_uint32), ("entry", RightsEntry), ("next", c_void_p)]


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


def _load(path: str) -> ctypes.CDLL:
    if WINDOWS:
        check_machine(path, POINTER_BITS)
    return ctypes.CDLL(path)


def _open() -> ctypes.CDLL:
    path = os.environ.get(LIBRARY_SETTING, "")
    if path:
        try:
            return _load(path)
        except OSError as error:
            if isinstance(error, KorvaneLibraryNotFound):
                raise
            raise _failure(f"it could not be loaded from {path!r}, the path that {LIBRARY_SETTING} names: "
                           f"{error}") from None
    tried = []
    if WINDOWS:
        # Python 3.8 and later do not search PATH for a DLL: look beside the
        # package first, then in the folders given to os.add_dll_directory.
        beside = os.path.join(PACKAGE_DIRECTORY, SYSTEM_NAME)
        if os.path.exists(beside):
            try:
                return _load(beside)
            except OSError as error:
                if isinstance(error, KorvaneLibraryNotFound):
                    raise
                tried.append(f"{beside!r}: {error}")
    try:
        # The plain file name lets the system's loader search its usual places.
        return ctypes.CDLL(SYSTEM_NAME)
    except OSError as error:
        if WINDOWS and POINTER_BITS != 32 and getattr(error, "winerror", None) == 193:
            raise _failure(f"{WRONG_PYTHON} (found through the DLL search path)") from None
        tried.append(f"the system's loader found no {SYSTEM_NAME} ({error})")
    where = " beside the package or in the folders given to os.add_dll_directory" if WINDOWS else ""
    raise _failure(f"{LIBRARY_SETTING} is not set, and {'; '.join(tried)}; install the library{where} or set "
                   f"{LIBRARY_SETTING} to its path")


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
                    raise _failure(f"{handle._name!r} is no Korvane library: it does not export {name}") from None
                function.restype = restype
                function.argtypes = argtypes
            _loaded = handle
        return _loaded


def function(name: str) -> Any:
    """One function of the loaded library, with its prototype."""
    return getattr(library(), name)
