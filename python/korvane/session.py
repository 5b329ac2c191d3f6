"""The administrator session and the records it hands out."""

from __future__ import annotations

import ctypes
import ipaddress
import socket
import threading
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, List, Optional, Tuple, Type, Union

from . import _library, codes
from ._text import Password, Units, name_units, password_units, text_of_units, wipe
from .errors import (EmptyRightsTarget, Error, NoSession, SessionAlreadyOpen, exchange_error, invalid,
                     library_error)

# An assignment's frame must fit the library's 40000-byte request buffer.
MAX_RIGHTS = 3995
MAX_LEVEL = 2
TARGET_BYTES = 8
LOGIN_VALUE_MAX = 0xFFFFFFFF

# The library keeps one process-wide state that every call reads and writes,
# so every call into it, from any thread, holds this lock.
_calls = threading.RLock()
# The one live Session of the process, if any.
_live: Optional["Session"] = None
_live_guard = threading.Lock()


@dataclass(frozen=True)
class Server:
    """A server of the manager's server list; value1 and value2 are carried
    as the manager sends them."""

    name: str
    value1: int
    value2: int


@dataclass(frozen=True)
class Right:
    """One entry of a user's rights table: an 8-byte target (all zero is no
    target) and an access level 0, 1 or 2.

    target may be given as 8 bytes or as 16 hexadecimal digits:
    Right("0011223344556677", 2) == Right(bytes.fromhex("0011223344556677"), 2)."""

    target: bytes
    level: int

    def __post_init__(self) -> None:
        target: Any = self.target
        if isinstance(target, str):
            if len(target) != 2 * TARGET_BYTES or any(c not in "0123456789abcdefABCDEF" for c in target):
                raise invalid("target", f"{target!r} is not 16 hexadecimal digits")
            target = bytes.fromhex(target)
        elif isinstance(target, (bytes, bytearray, memoryview)):
            target = bytes(target)
            if len(target) != TARGET_BYTES:
                raise invalid("target", f"has {len(target)} bytes; a target has {TARGET_BYTES}")
        else:
            raise TypeError(f"argument 'target': 8 bytes or 16 hexadecimal digits, not {type(target).__name__}")
        object.__setattr__(self, "target", target)
        _check_level(self.level, "level")

    def __repr__(self) -> str:
        return f"Right({self.target.hex()!r}, {self.level!r})"

    @property
    def target_hex(self) -> str:
        """The target as 16 lower-case hexadecimal digits."""
        return self.target.hex()

    @classmethod
    def _from_library(cls, entry: _library.RightsEntry) -> "Right":
        # The library passes a manager's levels through unchecked; a record
        # read back keeps whatever level the manager holds.
        right = object.__new__(cls)
        object.__setattr__(right, "target", bytes(entry.target))
        object.__setattr__(right, "level", int(entry.level))
        return right


def _check_level(level: object, argument: str) -> None:
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"argument {argument!r}: a level is an int, not {type(level).__name__}")
    if not 0 <= level <= MAX_LEVEL:
        raise invalid(argument, f"is {level}; a level is 0, 1 or 2")


def _ipv4_address(address: object) -> Tuple[int, int, int, int]:
    """The 4 bytes of an IPv4 address given as text or a host name (the first
    IPv4 address the resolver returns)."""
    if not isinstance(address, str):
        raise TypeError(f"argument 'address': a str, not {type(address).__name__}")
    if not address:
        raise invalid("address", "is empty")
    try:
        return tuple(ipaddress.IPv4Address(address).packed)  # type: ignore[return-value]
    except ValueError:
        pass
    try:
        found = socket.getaddrinfo(address, None, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as error:
        raise invalid("address", f"{address!r} cannot be resolved to an IPv4 address ({error})") from None
    if not found:
        raise invalid("address", f"{address!r} has no IPv4 address")
    return tuple(ipaddress.IPv4Address(found[0][4][0]).packed)  # type: ignore[return-value]


def _call(function: str, *arguments: Any) -> Tuple[Any, int]:
    """Calls a library function and reads the code it left, under the lock."""
    with _calls:
        result = getattr(_library.library(), function)(*arguments)
        return result, _library.library().MatrixGetLastError()


def _version(function: str, context: str) -> str:
    capacity = ctypes.c_uint32(32)
    for _ in range(2):
        buffer = (ctypes.c_uint16 * capacity.value)()
        offered = capacity.value
        ok, code = _call(function, buffer, ctypes.byref(capacity))
        if ok == 1:
            return text_of_units(buffer)
        # A buffer too small: the library says how many units it needs.
        if code != codes.ERR_INVALID_ARGUMENT or capacity.value <= offered:
            break
    # Neither function talks to the manager: every code is the library's own.
    raise library_error(code, context)


def api_version() -> str:
    """The library's own version, such as "1.0.0.5". Needs no session."""
    return _version("GetApiVersion", "reading the library's version")


class Session:
    """An administrator session with a manager, logged in when made.

        with korvane.Session("192.0.2.10", password=secret) as s:
            print(s.users())

    address: an IPv4 address or a host name (resolved to its first IPv4
    address); password: the password of the administrator "admin", a str or a
    bytearray of UTF-8 (6 to 15 UTF-16 units); login_value: a 32-bit value the
    library sends with the login and gives no meaning.

    The library keeps one process-wide session: while a Session is live,
    making another raises SessionAlreadyOpen. close(), or the end of a with
    block (on an exception too), logs out. The methods may be called from
    several threads; the calls are made one at a time."""

    def __init__(self, address: str, *, password: Password, login_value: int = 0) -> None:
        global _live
        self._closed = True
        if isinstance(login_value, bool) or not isinstance(login_value, int):
            raise TypeError(f"argument 'login_value': an int, not {type(login_value).__name__}")
        if not 0 <= login_value <= LOGIN_VALUE_MAX:
            raise invalid("login_value", f"is {login_value}; it is a 32-bit value, 0 to {LOGIN_VALUE_MAX}")
        ip = _ipv4_address(address)
        self.address = ".".join(str(b) for b in ip)
        units = password_units(password, "password", allow_empty=False)
        try:
            with _live_guard:
                if _live is not None:
                    raise SessionAlreadyOpen(codes.API_ERR_SESSION_IN_USE,
                                             f"logging in to {self.address}")
                _live = self
            try:
                ok, code = _call("LoginAdministrator", (ctypes.c_uint8 * 4)(*ip), units,
                                 login_value)
            except BaseException:
                self._release()
                raise
        finally:
            wipe(units)
        if ok != 1:
            self._release()
            raise exchange_error(code, f"logging in to {self.address}")
        self._closed = False

    def __repr__(self) -> str:
        return f"<korvane.Session {self.address} {'closed' if self._closed else 'open'}>"

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Any) -> None:
        if kind is None:
            self.close()
            return
        # An exception is on its way: log out, and let a failed logout not
        # hide the exception that ended the block.
        try:
            self.close()
        except Error:
            pass

    @property
    def closed(self) -> bool:
        return self._closed

    def _release(self) -> None:
        global _live
        with _live_guard:
            if _live is self:
                _live = None

    def close(self) -> None:
        """Logs out. The Session is closed afterwards even when the manager
        did not accept the logout, which then raises. Closing twice does
        nothing."""
        with _calls:
            if self._closed:
                return
            self._closed = True
            try:
                ok, code = _call("LogoutAdministrator")
            finally:
                self._release()
        if ok != 1:
            raise exchange_error(code, f"logging out of {self.address}")

    def _run(self, context: str, function: str, *arguments: Any,
             succeeded: Callable[[Any], bool] = lambda result: result == 1) -> Any:
        with _calls:
            if self._closed:
                raise NoSession(codes.ERR_NO_SESSION, context)
            result, code = _call(function, *arguments)
        if not succeeded(result):
            raise exchange_error(code, context)
        return result

    def _fetch(self, context: str, fetch: str, arguments: Tuple[Any, ...], kind: int,
               read: Callable[[int], Any]) -> List[Any]:
        # The fetch and the walk hold the lock together: another thread's
        # fetch of the same kind would free the nodes being read.
        with _calls:
            count = self._run(context, fetch, *arguments, succeeded=lambda result: result >= 0)
            library = _library.library()
            cursor = ctypes.c_void_p(library.GetMatrixListHead(kind))
            items = []
            # The list holds at most count nodes (fewer when the library
            # could not allocate some), so the walk is bounded by count.
            for _ in range(count):
                record = library.GetMatrixListNext(kind, ctypes.byref(cursor))
                if not record:
                    break
                items.append(read(record))
            return items

    def users(self) -> List[str]:
        """The names of the manager's users, in the manager's order."""
        return self._fetch("fetching the user list", "GetMatrixUserList", (), _library.LIST_USERS,
                           lambda address: text_of_units(_library.UserRecord.from_address(address).name))

    def servers(self) -> List[Server]:
        """The manager's server list."""
        def read(address: int) -> Server:
            record = _library.ServerRecord.from_address(address)
            return Server(text_of_units(record.name), int(record.value1), int(record.value2))
        return self._fetch("fetching the server list", "GetMatrixServerList", (), _library.LIST_SERVERS, read)

    def rights(self, user: str) -> List[Right]:
        """The rights table of a user, in the manager's order."""
        name = name_units(user, "user")
        return self._fetch(f"fetching the rights of {user!r}", "GetMatrixUserRights", (name,),
                           _library.LIST_RIGHTS,
                           lambda address: Right._from_library(_library.RightsEntry.from_address(address)))

    def add_user(self, name: str, password: Password) -> None:
        """Adds a user; the password has 6 to 15 UTF-16 units, or is empty."""
        units = name_units(name, "name")
        secret = password_units(password, "password", allow_empty=True)
        try:
            self._run(f"adding the user {name!r}", "AddMatrixUser", units, secret)
        finally:
            wipe(secret)

    def rename_user(self, name: str, new_name: str) -> None:
        """Gives a user a new name (renaming to the same name does nothing)."""
        units = name_units(name, "name")
        new_units = name_units(new_name, "new_name")
        self._run(f"renaming the user {name!r} to {new_name!r}", "UpdateMatrixUser", units, new_units, None)

    def set_password(self, name: str, password: Password) -> None:
        """Gives a user a new password: 6 to 15 UTF-16 units, or empty."""
        units = name_units(name, "name")
        secret = password_units(password, "password", allow_empty=True)
        try:
            self._run(f"setting the password of {name!r}", "UpdateMatrixUser", units, None, secret)
        finally:
            wipe(secret)

    def delete_user(self, name: str) -> None:
        """Deletes a user and its rights table."""
        units = name_units(name, "name")
        self._run(f"deleting the user {name!r}", "DeleteMatrixUser", units)

    def set_rights(self, user: str, rights: Iterable[Right]) -> None:
        """Replaces a user's rights table with 1 to 3995 entries (clear_rights
        empties it)."""
        units = name_units(user, "user")
        try:
            if isinstance(rights, (str, bytes, bytearray)):
                raise TypeError
            entries = list(rights)
        except TypeError:
            raise TypeError(f"argument 'rights': an iterable of korvane.Right, not {type(rights).__name__}") from None
        if not entries:
            raise invalid("rights", "is empty; give 1 to 3995 entries, or use clear_rights")
        if len(entries) > MAX_RIGHTS:
            raise invalid("rights", f"has {len(entries)} entries; at most {MAX_RIGHTS} fit one request")
        array = (_library.RightsEntry * len(entries))()
        for i, right in enumerate(entries):
            if not isinstance(right, Right):
                raise TypeError(f"argument 'rights[{i}]': a korvane.Right, not {type(right).__name__}")
            if not any(right.target):
                raise EmptyRightsTarget(codes.ERR_EMPTY_RIGHTS_TARGET, f"argument 'rights[{i}]'",
                                        argument=f"rights[{i}]")
            _check_level(right.level, f"rights[{i}].level")
            array[i].target[:] = right.target
            array[i].level = right.level
        self._run(f"setting the rights of {user!r}", "AssignMatrixUserPermissions", units, array, len(entries))

    def clear_rights(self, user: str) -> None:
        """Empties a user's rights table."""
        units = name_units(user, "user")
        self._run(f"clearing the rights of {user!r}", "ClearMatrixUserRights", units)

    def manager_version(self) -> str:
        """The manager's version, as its probe at login reported it ("6.1.0.0")."""
        with _calls:
            if self._closed:
                raise NoSession(codes.ERR_NO_SESSION, "reading the manager's version")
            return _version("GetMgrVersion", "reading the manager's version")


def read_password(path: str) -> bytearray:
    """The first line of a file (without its line end) as a bytearray, read
    without any intermediate bytes object, so that wiping the result
    (password[:] = bytes(len(password))) leaves no other copy behind in this
    process. For a file of at most 4 KiB before its first line end."""
    staging = bytearray(4096)
    try:
        with open(path, "rb", buffering=0) as file:
            size = file.readinto(staging)
        end = staging.find(b"\n", 0, size)
        end = size if end < 0 else end
        if end > 0 and staging[end - 1] == 0x0D:
            end -= 1
        view = memoryview(staging)
        try:
            return bytearray(view[:end])
        finally:
            view.release()
    finally:
        staging[:] = bytes(len(staging))
