"""The exception class of each code of Korvane's table.

Generated from include/korvane/codes.h by python/generate_codes.py; do not
edit, run the generator instead."""

from typing import Dict, Tuple, Type

from . import codes
from ._error_base import Error, LibraryError, ManagerRefused


class WinsockStartup(LibraryError):
    """The socket interface could not be started (ERR_WINSOCK_STARTUP)."""

    code_value = codes.ERR_WINSOCK_STARTUP


class WinsockVersion(LibraryError):
    """The socket interface granted an unsupported version (ERR_WINSOCK_VERSION)."""

    code_value = codes.ERR_WINSOCK_VERSION


class WinsockCleanup(LibraryError):
    """The socket interface could not be shut down (ERR_WINSOCK_CLEANUP)."""

    code_value = codes.ERR_WINSOCK_CLEANUP


class ListTooLong(LibraryError):
    """The manager's list holds more entries than the library accepts (ERR_LIST_TOO_LONG)."""

    code_value = codes.ERR_LIST_TOO_LONG


class NetworkStart(LibraryError):
    """Networking could not be started (ERR_NETWORK_START)."""

    code_value = codes.ERR_NETWORK_START


class NoSession(LibraryError):
    """No administrator session is open (ERR_NO_SESSION)."""

    code_value = codes.ERR_NO_SESSION


class InvalidArgument(LibraryError, ValueError):
    """Invalid argument: a name, password, value or buffer size is out of range (ERR_INVALID_ARGUMENT)."""

    code_value = codes.ERR_INVALID_ARGUMENT


class NoReply(LibraryError):
    """No reply from the manager, or its reply was not the expected one (ERR_NO_REPLY)."""

    code_value = codes.ERR_NO_REPLY


class ManagerTooOld(LibraryError):
    """The manager's version is older than this library accepts (ERR_MANAGER_TOO_OLD)."""

    code_value = codes.ERR_MANAGER_TOO_OLD


class NoPasswordKey(LibraryError):
    """The password key setting is missing or malformed (set exactly one of KORVANE_PASSWORD_KEY, 48 hexadecimal digits, or KORVANE_PASSWORD_KEY_FILE) (ERR_NO_PASSWORD_KEY)."""

    code_value = codes.ERR_NO_PASSWORD_KEY


class BadSetting(LibraryError):
    """Configuration error: the time-out setting KORVANE_TIMEOUT_MS is malformed, so nothing was sent (ERR_BAD_TIMEOUT_SETTING)."""

    code_value = codes.ERR_BAD_TIMEOUT_SETTING


class TimedOut(LibraryError):
    """The manager did not answer in time: the outcome is unknown, a change may have been applied (ERR_TIMED_OUT)."""

    code_value = codes.ERR_TIMED_OUT


class SessionAlreadyOpen(Error):
    """An administrator session is already open in this process (the library keeps one process-wide session) (API_ERR_SESSION_IN_USE)."""

    code_value = codes.API_ERR_SESSION_IN_USE


class AddressNotFound(Error, OSError):
    """The manager's host name could not be resolved to an IPv4 address (API_ERR_ADDRESS_NOT_FOUND)."""

    code_value = codes.API_ERR_ADDRESS_NOT_FOUND


class KorvaneLibraryNotFound(Error, OSError):
    """The Korvane library could not be loaded (API_ERR_LIBRARY_NOT_FOUND)."""

    code_value = codes.API_ERR_LIBRARY_NOT_FOUND


class BadRequest(ManagerRefused):
    """Bad request: the manager found no valid request in the frame (MANAGER_STATUS_BAD_REQUEST)."""

    code_value = codes.MANAGER_STATUS_BAD_REQUEST


class SessionEnded(ManagerRefused):
    """Not logged in: the manager knows no live session for this client (or it expired) (MANAGER_STATUS_NOT_LOGGED_IN)."""

    code_value = codes.MANAGER_STATUS_NOT_LOGGED_IN


class LoginRefused(ManagerRefused):
    """Login refused: wrong administrator password, or a password key other than the manager's (MANAGER_STATUS_LOGIN_REFUSED)."""

    code_value = codes.MANAGER_STATUS_LOGIN_REFUSED


class NoSuchUser(ManagerRefused):
    """No such user (MANAGER_STATUS_NO_SUCH_USER)."""

    code_value = codes.MANAGER_STATUS_NO_SUCH_USER


class UserExists(ManagerRefused):
    """User exists: a user of that name exists already (MANAGER_STATUS_USER_EXISTS)."""

    code_value = codes.MANAGER_STATUS_USER_EXISTS


class BadName(ManagerRefused):
    """Bad name: the manager refused the name (MANAGER_STATUS_BAD_NAME)."""

    code_value = codes.MANAGER_STATUS_BAD_NAME


class BadPassword(ManagerRefused):
    """Bad password: the password block holds no valid password (MANAGER_STATUS_BAD_PASSWORD)."""

    code_value = codes.MANAGER_STATUS_BAD_PASSWORD


class BadRights(ManagerRefused):
    """Bad rights entry: an all-zero target or a level above 2 (MANAGER_STATUS_BAD_RIGHTS)."""

    code_value = codes.MANAGER_STATUS_BAD_RIGHTS


class RightsTooLong(ManagerRefused):
    """Rights table too long: more entries than can be read back (1024) (MANAGER_STATUS_RIGHTS_TOO_LONG)."""

    code_value = codes.MANAGER_STATUS_RIGHTS_TOO_LONG


class UserLimit(ManagerRefused):
    """User limit reached: the user list is full (295 users) (MANAGER_STATUS_USER_LIMIT)."""

    code_value = codes.MANAGER_STATUS_USER_LIMIT


class SessionLimit(ManagerRefused):
    """Too many sessions: the manager has as many administrator sessions open as it allows (MANAGER_STATUS_SESSION_LIMIT)."""

    code_value = codes.MANAGER_STATUS_SESSION_LIMIT


class StoreFailure(ManagerRefused):
    """Store failure: the manager's store could not read or commit (MANAGER_STATUS_STORE_FAILURE)."""

    code_value = codes.MANAGER_STATUS_STORE_FAILURE


class FrameTooLong(ManagerRefused):
    """Request too long: longer than a request may be (40000 bytes) (MANAGER_STATUS_FRAME_TOO_LONG)."""

    code_value = codes.MANAGER_STATUS_FRAME_TOO_LONG


class Busy(ManagerRefused):
    """Busy: the manager has more logins waiting than it takes (MANAGER_STATUS_BUSY)."""

    code_value = codes.MANAGER_STATUS_BUSY


class LoginDelayed(ManagerRefused):
    """Login delayed: the manager delays logins after failed ones, whatever the password (MANAGER_STATUS_LOGIN_DELAYED)."""

    code_value = codes.MANAGER_STATUS_LOGIN_DELAYED


class EmptyRightsTarget(InvalidArgument):
    """A rights entry names the all-zero target, which is no target (ERR_EMPTY_RIGHTS_TARGET)."""

    code_value = codes.ERR_EMPTY_RIGHTS_TARGET


# The classes of the library's and the bindings' codes, and of the manager's statuses.
OWN_CLASSES: Tuple[Type[Error], ...] = (
    WinsockStartup,
    WinsockVersion,
    WinsockCleanup,
    ListTooLong,
    NetworkStart,
    NoSession,
    InvalidArgument,
    NoReply,
    ManagerTooOld,
    NoPasswordKey,
    BadSetting,
    TimedOut,
    SessionAlreadyOpen,
    AddressNotFound,
    KorvaneLibraryNotFound,
    EmptyRightsTarget,
)
STATUS_CLASSES: Tuple[Type[ManagerRefused], ...] = (
    BadRequest,
    SessionEnded,
    LoginRefused,
    NoSuchUser,
    UserExists,
    BadName,
    BadPassword,
    BadRights,
    RightsTooLong,
    UserLimit,
    SessionLimit,
    StoreFailure,
    FrameTooLong,
    Busy,
    LoginDelayed,
)
BY_CODE: Dict[int, Type[Error]] = {cls.code_value: cls for cls in OWN_CLASSES}
BY_STATUS: Dict[int, Type[ManagerRefused]] = {cls.code_value: cls for cls in STATUS_CLASSES}

__all__ = [
    "AddressNotFound",
    "BadName",
    "BadPassword",
    "BadRequest",
    "BadRights",
    "BadSetting",
    "Busy",
    "EmptyRightsTarget",
    "FrameTooLong",
    "InvalidArgument",
    "KorvaneLibraryNotFound",
    "ListTooLong",
    "LoginDelayed",
    "LoginRefused",
    "ManagerTooOld",
    "NetworkStart",
    "NoPasswordKey",
    "NoReply",
    "NoSession",
    "NoSuchUser",
    "RightsTooLong",
    "SessionAlreadyOpen",
    "SessionEnded",
    "SessionLimit",
    "StoreFailure",
    "TimedOut",
    "UserExists",
    "UserLimit",
    "WinsockCleanup",
    "WinsockStartup",
    "WinsockVersion",
]
