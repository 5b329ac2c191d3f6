"""The administrator session and the records it hands out."""

from __future__ import annotations

import ctypes
import io
import ipaddress
import math
import os
import select
import socket
import stat
import struct
import sys
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Iterable, List, NamedTuple, NoReturn, Optional, Tuple, Type, Union

from . import _library, codes, limits
from ._error_base import Error
from ._text import Password, name_units, password_units, text_of_bytes, text_of_units, texts_of_records, wipe
from .error_classes import AddressNotFound, EmptyRightsTarget, NoSession, SessionAlreadyOpen, SessionEnded
from .errors import exchange_error, invalid, library_error, shown

# The limits of korvane.h (korvane.limits): the most entries one assignment
# carries, and the highest level.
MAX_RIGHTS = limits.MAX_RIGHTS_ASSIGN
MAX_LEVEL = limits.MAX_RIGHTS_LEVEL
TARGET_BYTES = 8
LOGIN_VALUE_MAX = 0xFFFFFFFF
# The library's time-out setting, and its largest value in milliseconds.
TIMEOUT_SETTING = limits.TIMEOUT_SETTING
TIMEOUT_MAX_MS = limits.MAX_TIMEOUT_MS

# The library keeps one process-wide state that every call reads and writes,
# so every call into it, from any thread, holds this lock.
_calls = threading.RLock()
_live_guard = threading.Lock()


class _Login:
    """The library's one login, held by the live Session. A Session dropped
    without close() leaves it to the Session's finaliser, which logs out; the
    token holds no reference to the Session, so the Session can be collected."""

    def __init__(self, address: str) -> None:
        self.address = address

    def close(self) -> None:
        """Logs out, if this is still the live login."""
        global _live
        with _calls:
            with _live_guard:
                if _live is not self:
                    return
                _live = None
            _library.function("LogoutAdministrator")()


# The live login of the process, if any.
_live: Optional[_Login] = None


def _abandoned(login: _Login) -> None:
    """The finaliser of a Session that was dropped open."""
    if _live is login:
        warnings.warn(f"a korvane.Session of {login.address} was dropped without close(); it is logged out now",
                      ResourceWarning, stacklevel=2)
        login.close()


class Server(NamedTuple):
    """A server of the manager's server list; value1 and value2 are carried
    as the manager sends them."""

    name: str
    value1: int
    value2: int


Server.name.__doc__ = "The server's name, as the manager lists it."
Server.value1.__doc__ = "The first 32-bit value of the server's record, as the manager sends it."
Server.value2.__doc__ = "The second 32-bit value of the server's record, as the manager sends it."


class _RightFields(NamedTuple):
    target: bytes
    level: int


_RightFields.target.__doc__ = "The entry's 8-byte target (all zero is no target)."
_RightFields.level.__doc__ = "The entry's access level: 0, 1 or 2 (as the manager holds it, for a right read back)."


class Right(_RightFields):
    """One entry of a user's rights table: an 8-byte target (all zero is no
    target) and an access level 0, 1 or 2; a named tuple, so rights order by
    target, byte 0 first, then by level, and hash.

    target may be given as 8 bytes or as 16 hexadecimal digits:
    Right("0011223344556677", 2) == Right(bytes.fromhex("0011223344556677"), 2)."""

    __slots__ = ()

    def __new__(cls, target: Union[bytes, bytearray, memoryview, str], level: int) -> "Right":
        if isinstance(target, str):
            if len(target) != 2 * TARGET_BYTES or any(c not in "0123456789abcdefABCDEF" for c in target):
                raise invalid("target", f"{shown(target)} is not 16 hexadecimal digits")
            value = bytes.fromhex(target)
        elif isinstance(target, (bytes, bytearray, memoryview)):
            value = bytes(target)
            if len(value) != TARGET_BYTES:
                raise invalid("target", f"has {len(value)} bytes; a target has {TARGET_BYTES}")
        else:
            raise TypeError(f"argument 'target': 8 bytes or 16 hexadecimal digits, not {type(target).__name__}")
        _check_level(level, "level")
        return tuple.__new__(cls, (value, level))

    def __repr__(self) -> str:
        return f"Right({self.target.hex()!r}, {self.level!r})"

    def __reduce__(self) -> Tuple[Any, ...]:
        # Copied and unpickled as it is, without the checks of __new__: a
        # right read back keeps whatever level the manager holds.
        return (_right_as_read, (self.target, self.level))

    @property
    def target_hex(self) -> str:
        """The target as 16 lower-case hexadecimal digits."""
        return self.target.hex()


def _right_as_read(target: bytes, level: int) -> Right:
    """A Right made without the checks of Right(): for records the library
    read back, whose levels are the manager's."""
    return tuple.__new__(Right, (target, level))


def _check_level(level: object, argument: str) -> None:
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"argument {argument!r}: a level is an int, not {type(level).__name__}")
    if not 0 <= level <= MAX_LEVEL:
        raise invalid(argument, f"is {shown(level)}; a level is 0, 1 or 2")


def _ipv4_address(address: object) -> Tuple[int, int, int, int]:
    """The 4 bytes of an IPv4 address given as text or a host name (the first
    IPv4 address the resolver returns). Digits and dots are an address, never
    a name to resolve, as for the C++ API and the korvane tool."""
    if not isinstance(address, str):
        raise TypeError(f"argument 'address': a str, not {type(address).__name__}")
    if not address:
        raise invalid("address", "is empty")
    if all(c in "0123456789." for c in address):
        try:
            packed = ipaddress.IPv4Address(address).packed
        except ValueError:
            raise invalid("address", f"{shown(address)} is no IPv4 address") from None
        return (packed[0], packed[1], packed[2], packed[3])
    try:
        found = socket.getaddrinfo(address, None, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as error:
        raise AddressNotFound(codes.API_ERR_ADDRESS_NOT_FOUND, "argument 'address'", argument="address",
                              detail=f"{shown(address)} cannot be resolved to an IPv4 address ({error})") from None
    if not found:
        raise AddressNotFound(codes.API_ERR_ADDRESS_NOT_FOUND, "argument 'address'", argument="address",
                              detail=f"{shown(address)} has no IPv4 address")
    packed = ipaddress.IPv4Address(found[0][4][0]).packed
    return (packed[0], packed[1], packed[2], packed[3])


def _call(function: str, *arguments: Any) -> Tuple[Any, int]:
    """Calls a library function and reads the code it left, under the lock."""
    with _calls:
        result = _library.function(function)(*arguments)
        return result, _library.function("MatrixGetLastError")()


def _timeout_ms(timeout: object) -> Optional[int]:
    """The time-out setting's value for timeout= seconds (None: the process's own setting)."""
    if timeout is None:
        return None
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"argument 'timeout': seconds as an int or float, not {type(timeout).__name__}")
    if not timeout > 0:   # NaN too
        raise invalid("timeout", f"is {shown(timeout)}; give more than 0 seconds, at most {TIMEOUT_MAX_MS // 1000}")
    # Compared before rounding: an infinity or a huge int has no milliseconds.
    if timeout > TIMEOUT_MAX_MS / 1000 or math.ceil(timeout * 1000) > TIMEOUT_MAX_MS:
        raise invalid("timeout", f"is {shown(timeout)}; at most {TIMEOUT_MAX_MS // 1000} seconds")
    return math.ceil(timeout * 1000)


class _TimeoutSetting:
    """Sets the library's time-out setting around one call and restores it
    afterwards; held under the calls' lock. This writes the process
    environment, which no other thread may read or write meanwhile."""

    def __init__(self, milliseconds: Optional[int]) -> None:
        self.value = None if milliseconds is None else str(milliseconds)
        self.before: Optional[str] = None

    def __enter__(self) -> None:
        if self.value is not None:
            self.before = os.environ.get(TIMEOUT_SETTING)
            os.environ[TIMEOUT_SETTING] = self.value

    def __exit__(self, *exception: Any) -> None:
        if self.value is not None:
            if self.before is None:
                os.environ.pop(TIMEOUT_SETTING, None)
            else:
                os.environ[TIMEOUT_SETTING] = self.before


_POINTER = {4: "I", 8: "Q"}[ctypes.sizeof(ctypes.c_void_p)]
# The list nodes of korvane.h, packed, in host byte order: the reserved word,
# the record's fields, the next link.
_USER_NODE = struct.Struct(f"=4x32s{_POINTER}")
_SERVER_NODE = struct.Struct(f"=4x32sII{_POINTER}")
_RIGHTS_NODE = struct.Struct(f"=4x8sBx{_POINTER}")
assert (_USER_NODE.size, _SERVER_NODE.size, _RIGHTS_NODE.size) == (
    ctypes.sizeof(_library.UserNode), ctypes.sizeof(_library.ServerNode), ctypes.sizeof(_library.RightsNode))
# The process's memory as one buffer, so that a node is read where it lies
# with one unpack_from and no ctypes object per node. Nothing reads the buffer
# but those unpacks, each at a node's address that the library handed out;
# the lowest 64 KiB are never mapped on the platforms the library runs on. A
# node above the buffer's reach (a 32-bit Python's high addresses) is copied
# out with ctypes.string_at instead.
_MEMORY_BASE = 0x10000
_MEMORY = memoryview((ctypes.c_char * (sys.maxsize - _MEMORY_BASE)).from_address(_MEMORY_BASE))


def _memory_end(layout: struct.Struct) -> int:
    """The highest node address whose node lies whole in _MEMORY."""
    return _MEMORY_BASE + len(_MEMORY) - layout.size


def _copy_node(layout: struct.Struct, node: int) -> Tuple[Any, ...]:
    """A node beyond _MEMORY's reach, copied out and unpacked."""
    return layout.unpack(ctypes.string_at(node, layout.size))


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
    library sends with the login and gives no meaning; timeout: seconds that
    each call of this Session may wait for the manager (None: the process's
    own KORVANE_TIMEOUT_MS, by default no time-out).

    The library keeps one process-wide session: while a Session is live,
    making another raises SessionAlreadyOpen. close(), or the end of a with
    block (on an exception too), logs out; a Session dropped without close()
    is logged out when it is collected, with a ResourceWarning. A Session
    cannot be copied or pickled. The methods may be called from several
    threads; the calls are made one at a time. address holds the dotted
    IPv4 address logged in to; closed says whether the Session has ended."""

    def __init__(self, address: str, *, password: Password, login_value: int = 0,
                 timeout: Optional[float] = None) -> None:
        global _live
        self._closed = True
        self._login: Optional[_Login] = None
        if isinstance(login_value, bool) or not isinstance(login_value, int):
            raise TypeError(f"argument 'login_value': an int, not {type(login_value).__name__}")
        if not 0 <= login_value <= LOGIN_VALUE_MAX:
            raise invalid("login_value", f"is {shown(login_value)}; it is a 32-bit value, 0 to {LOGIN_VALUE_MAX}")
        self._timeout = _TimeoutSetting(_timeout_ms(timeout))
        ip = _ipv4_address(address)
        self.address = ".".join(str(b) for b in ip)
        units = password_units(password, "password", allow_empty=False)
        login = _Login(self.address)
        called = False
        try:
            with _calls:
                try:
                    with _live_guard:
                        if _live is not None:
                            raise SessionAlreadyOpen(codes.API_ERR_SESSION_IN_USE, f"logging in to {self.address}")
                        _live = login
                    with self._timeout:
                        called = True
                        ok, code = _call("LoginAdministrator", (ctypes.c_uint8 * 4)(*ip), units, login_value)
                    if ok == 1:
                        self._finalizer = weakref.finalize(self, _abandoned, login)
                        self._login = login
                        self._closed = False
                    else:
                        self._release(login)
                except BaseException:
                    # A KeyboardInterrupt (or any exception) that arrives as
                    # the login returns leaves the library logged in with no
                    # Session to show for it: log out before passing it on.
                    self._unwind(login, called)
                    raise
        finally:
            wipe(units)
        if ok != 1:
            raise exchange_error(code, f"logging in to {self.address}")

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

    # One login cannot be shared: a copy's close() would log out the original.
    def _refuse_copy(self, what: str) -> NoReturn:
        raise TypeError(f"a korvane.Session cannot be {what}: it stands for the process's one login")

    def __copy__(self) -> NoReturn:
        self._refuse_copy("copied")

    def __deepcopy__(self, memo: Any) -> NoReturn:
        self._refuse_copy("copied")

    def __reduce_ex__(self, protocol: Any) -> NoReturn:
        self._refuse_copy("pickled")

    @property
    def closed(self) -> bool:
        """True once the Session has logged out (close(), the end of its with
        block, a failed logout, or the manager's status 17); a closed
        Session's calls raise NoSession."""
        return self._closed

    def _unwind(self, login: _Login, called: bool) -> None:
        """Undoes a login that an exception cut short: logs out once the
        library may have logged in (a logout without a session sends
        nothing), and frees the process's place."""
        self._closed = True
        self._login = None
        finalizer = getattr(self, "_finalizer", None)
        if finalizer is not None:
            finalizer.detach()
        try:
            if called:
                with self._timeout:
                    _call("LogoutAdministrator")
        finally:
            self._release(login)

    @staticmethod
    def _release(login: _Login) -> None:
        global _live
        with _live_guard:
            if _live is login:
                _live = None

    def _end(self) -> Tuple[int, int]:
        """Logs out and releases the login; (result, code) of the logout."""
        self._closed = True
        login, self._login = self._login, None
        self._finalizer.detach()
        try:
            with self._timeout:
                return _call("LogoutAdministrator")
        finally:
            if login is not None:
                self._release(login)

    def close(self) -> None:
        """Logs out. The Session is closed afterwards even when the manager
        did not accept the logout, which then raises. Closing twice does
        nothing."""
        with _calls:
            if self._closed:
                return
            ok, code = self._end()
        if ok != 1:
            raise exchange_error(code, f"logging out of {self.address}")

    def _failed(self, code: int, context: str) -> Error:
        error = exchange_error(code, context)
        if isinstance(error, SessionEnded):
            # The manager knows this login no more (it restarted, or the
            # session expired): close this Session, so that a new one works.
            with _calls:
                if not self._closed:
                    self._end()
        return error

    def _run(self, context: str, function: str, *arguments: Any,
             succeeded: Callable[[Any], bool] = lambda result: bool(result == 1)) -> Any:
        with _calls:
            if self._closed:
                raise NoSession(codes.ERR_NO_SESSION, context)
            with self._timeout:
                result, code = _call(function, *arguments)
            if not succeeded(result):
                raise self._failed(code, context)
        return result

    def _list(self, context: str, fetch: str, arguments: Tuple[Any, ...], kind: int) -> Tuple[int, int]:
        """Fetches a list: the count of the manager's reply and the address
        of the first node. The caller holds the lock until it has read the
        nodes: another thread's fetch of the same kind would free them."""
        count = self._run(context, fetch, *arguments, succeeded=lambda result: bool(result >= 0))
        return count, _library.function("GetMatrixListHead")(kind)

    # Each walk below reads a node in one step through korvane.h's layout,
    # into the record's fields and the next link, and makes the record in the
    # same pass; the user list's names are decoded together once its walk is
    # done, which takes less time than a decode a name. The list holds at most
    # count nodes (fewer when the library could not allocate some), so every
    # walk is bounded by count.

    def users(self) -> List[str]:
        """The names of the manager's users, in the manager's order."""
        with _calls:
            count, node = self._list("fetching the user list", "GetMatrixUserList", (), _library.LIST_USERS)
            read, low, high = _USER_NODE.unpack_from, _MEMORY_BASE, _memory_end(_USER_NODE)
            names: List[bytes] = []
            append = names.append
            for _ in range(count):
                if not node:
                    break
                name, node = read(_MEMORY, node - low) if low <= node <= high else _copy_node(_USER_NODE, node)
                append(name)
        return texts_of_records(names)

    def servers(self) -> List[Server]:
        """The manager's server list."""
        with _calls:
            count, node = self._list("fetching the server list", "GetMatrixServerList", (), _library.LIST_SERVERS)
            read, low, high = _SERVER_NODE.unpack_from, _MEMORY_BASE, _memory_end(_SERVER_NODE)
            servers: List[Server] = []
            append = servers.append
            for _ in range(count):
                if not node:
                    break
                name, value1, value2, node = (read(_MEMORY, node - low) if low <= node <= high
                                              else _copy_node(_SERVER_NODE, node))
                append(Server(text_of_bytes(name), value1, value2))
            return servers

    def rights(self, user: str) -> List[Right]:
        """The rights table of a user, in the manager's order."""
        name = name_units(user, "user")
        with _calls:
            count, node = self._list(f"fetching the rights of {user!r}", "GetMatrixUserRights", (name,),
                                     _library.LIST_RIGHTS)
            read, low, high = _RIGHTS_NODE.unpack_from, _MEMORY_BASE, _memory_end(_RIGHTS_NODE)
            # Made as _right_as_read makes them, inline for speed.
            new = tuple.__new__
            rights: List[Right] = []
            append = rights.append
            for _ in range(count):
                if not node:
                    break
                target, level, node = (read(_MEMORY, node - low) if low <= node <= high
                                       else _copy_node(_RIGHTS_NODE, node))
                append(new(Right, (target, level)))
            return rights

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
        """Replaces a user's rights table with 1 to 3995 entries
        (korvane.limits.MAX_RIGHTS_ASSIGN; a manager may accept fewer, and at
        most MAX_RIGHTS_READ can be read back); clear_rights empties it."""
        units = name_units(user, "user")
        # A lone Right is a tuple too, and would pass as its two fields. The
        # type is judged before the iteration, so that whatever the caller's
        # own iterator or generator raises reaches the caller as it is.
        kind = type(rights)
        if isinstance(rights, (str, bytes, bytearray, Right)) or not (
                getattr(kind, "__iter__", None) is not None or hasattr(kind, "__getitem__")):
            raise TypeError(f"argument 'rights': an iterable of korvane.Right, not {kind.__name__}")
        entries = list(rights)
        if not entries:
            raise invalid("rights", f"is empty; give 1 to {MAX_RIGHTS} entries, or use clear_rights")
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


# The most a password file may hold, and how long a FIFO may take to send
# its line.
PASSWORD_FILE_MAX = 4096
PASSWORD_WAIT_S = 10.0


def _file_kind(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _read_line_into(fd: int, staging: bytearray, fifo: bool, path: str) -> int:
    """Reads fd into staging until a line end, its end or staging is full,
    within PASSWORD_WAIT_S; the count read. A FIFO opened without a writer
    reads as ended until one comes, so its end counts only once select has
    seen it ready."""
    deadline = time.monotonic() + PASSWORD_WAIT_S
    view = memoryview(staging)
    reader = io.FileIO(fd, "rb", closefd=False)
    used = 0
    writer_seen = not fifo
    try:
        while used < len(staging):
            got = reader.readinto(view[used:])
            if got:
                writer_seen = True
                used += got
                if staging.find(b"\n", used - got, used) >= 0:
                    break
            elif got == 0 and writer_seen:
                break
            else:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    raise invalid("path", f"no line came from {path} within {PASSWORD_WAIT_S:g} s; "
                                          "a FIFO needs a writer that sends the line")
                writer_seen = True
    finally:
        reader.close()
        view.release()
    return used


def read_password(path: str) -> bytearray:
    """The first line of a file (without its line end) as a bytearray, read
    without any intermediate bytes object, so that wiping the result
    (password[:] = bytes(len(password))) leaves no other copy behind in this
    process. The file is a regular file of at most PASSWORD_FILE_MAX bytes,
    or a FIFO that sends its line within PASSWORD_WAIT_S; anything else (a
    directory, a device, a larger file, a FIFO that sends nothing) raises
    InvalidArgument naming the file and its kind, without waiting."""
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0) | \
        getattr(os, "O_NOCTTY", 0) | getattr(os, "O_BINARY", 0)
    fd = os.open(path, flags)
    # One byte past the limit tells a FIFO that sends too much.
    staging = bytearray(PASSWORD_FILE_MAX + 1)
    try:
        mode = os.fstat(fd)
        fifo = stat.S_ISFIFO(mode.st_mode) and os.name == "posix"
        if not stat.S_ISREG(mode.st_mode) and not fifo:
            raise invalid("path", f"{path} is {_file_kind(mode.st_mode)}; a password file must be a regular file")
        if stat.S_ISREG(mode.st_mode) and mode.st_size > PASSWORD_FILE_MAX:
            raise invalid("path", f"{path} is longer than {PASSWORD_FILE_MAX} bytes, more than a password file holds")
        size = _read_line_into(fd, staging, fifo, path)
        end = staging.find(b"\n", 0, size)
        if end < 0 and size > PASSWORD_FILE_MAX:
            raise invalid("path", f"{path} holds more than {PASSWORD_FILE_MAX} bytes before its first line end")
        end = size if end < 0 else end
        if end > 0 and staging[end - 1] == 0x0D:
            end -= 1
        view = memoryview(staging)
        try:
            return bytearray(view[:end])
        finally:
            view.release()
    finally:
        os.close(fd)
        staging[:] = bytes(len(staging))
