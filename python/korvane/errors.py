"""The exceptions of the package. Every code, name and text comes from
korvane.codes, the module made from the source tree's one table of codes."""

from __future__ import annotations

from typing import Dict, Optional, Type

from . import codes

_OWN: Dict[int, codes.Code] = {c.value: c for c in codes.LIBRARY_CODES + codes.BINDING_CODES}
_MANAGER: Dict[int, codes.Code] = {c.value: c for c in codes.MANAGER_STATUSES}

# The codes that an operation talking to the manager records itself; any other
# value that it leaves is the manager's status byte, 0 included. The start-up
# codes 2 to 4 never outlive a login (it records ERR_NETWORK_START instead).
EXCHANGE_CODES = codes.EXCHANGE_CODES


class Error(Exception):
    """A failure of the library, of the manager, or found by this package.

    code: the library's code, the manager's status byte, or API_ERR_SESSION_IN_USE;
    name and text: the code's name and meaning from the table of codes; hint:
    what to do about it; context: what was being done ("adding a user");
    argument: the argument at fault when this package found the fault itself."""

    def __init__(self, code: int, context: str, *, argument: Optional[str] = None,
                 detail: Optional[str] = None) -> None:
        entry = self._entry(code)
        self.code = code
        self.name = entry.name
        self.text = entry.text
        self.hint = entry.hint
        self.context = context
        self.argument = argument
        # detail: what exactly is wrong, in place of the code's general text.
        message = f"{context}: {detail or self.text} (code {code}, {self.name})"
        super().__init__(message)

    @staticmethod
    def _entry(code: int) -> codes.Code:
        found = _OWN.get(code)
        if found is not None:
            return found
        return codes.Code(f"STATUS_{code}", code, f"unknown code {code}", "")


class ManagerRefused(Error):
    """The manager answered and refused: code is its status byte. The names and
    texts are those of the reference manager, korvane-manager; another manager
    may give its status bytes other meanings."""

    @staticmethod
    def _entry(code: int) -> codes.Code:
        found = _MANAGER.get(code)
        if found is not None:
            return found
        return codes.Code(f"STATUS_{code}", code,
                          f"the manager refused the request with status {code} (a code of the manager's own)", "")


class LibraryError(Error):
    """One of the library's own codes. Each code that a caller may want to tell
    apart has its own subclass."""


class EmptyRightsTarget(LibraryError):
    code_value = codes.ERR_EMPTY_RIGHTS_TARGET


class ListTooLong(LibraryError):
    code_value = codes.ERR_LIST_TOO_LONG


class NetworkStart(LibraryError):
    code_value = codes.ERR_NETWORK_START


class NoSession(LibraryError):
    code_value = codes.ERR_NO_SESSION


class InvalidArgument(LibraryError, ValueError):
    code_value = codes.ERR_INVALID_ARGUMENT


class NoReply(LibraryError):
    code_value = codes.ERR_NO_REPLY


class ManagerTooOld(LibraryError):
    code_value = codes.ERR_MANAGER_TOO_OLD


class NoPasswordKey(LibraryError):
    code_value = codes.ERR_NO_PASSWORD_KEY


class BadSetting(LibraryError):
    code_value = codes.ERR_BAD_TIMEOUT_SETTING


class TimedOut(LibraryError):
    code_value = codes.ERR_TIMED_OUT


class SessionAlreadyOpen(Error):
    """A Session is live in this process already: the library keeps one
    process-wide session."""

    code_value = codes.API_ERR_SESSION_IN_USE


_CLASSES: Dict[int, Type[Error]] = {
    cls.code_value: cls
    for cls in (EmptyRightsTarget, ListTooLong, NetworkStart, NoSession, InvalidArgument, NoReply,
                ManagerTooOld, NoPasswordKey, BadSetting, TimedOut, SessionAlreadyOpen)
}


def library_error(code: int, context: str) -> Error:
    """The exception for a code that the library recorded itself."""
    return _CLASSES.get(code, LibraryError)(code, context)


def exchange_error(code: int, context: str) -> Error:
    """The exception for the code that a failed exchange with the manager left."""
    if code in EXCHANGE_CODES:
        return library_error(code, context)
    return ManagerRefused(code, context)


def invalid(argument: str, detail: str) -> InvalidArgument:
    """An argument fault found before the library is called."""
    return InvalidArgument(codes.ERR_INVALID_ARGUMENT, f"argument {argument!r}", argument=argument,
                           detail=detail)
