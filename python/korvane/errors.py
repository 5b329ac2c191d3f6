"""The exceptions of the package: the bases, a class for each code of the
table (korvane.error_classes, generated), and the functions that pick the
class of a code."""

from __future__ import annotations

from typing import Type, Union

from . import codes
from ._error_base import Error, LibraryError, ManagerRefused
from .error_classes import *  # noqa: F401,F403  (a class for each code)
from .error_classes import BY_CODE, BY_STATUS, InvalidArgument

# The codes that an operation talking to the manager records itself; any other
# value that it leaves is the manager's status byte, 0 included. The start-up
# codes 2 to 4 never outlive a login (it records ERR_NETWORK_START instead).
EXCHANGE_CODES = codes.EXCHANGE_CODES


def library_error(code: int, context: str) -> Error:
    """The exception for a code that the library recorded itself."""
    cls: Type[Error] = BY_CODE.get(code, LibraryError)
    return cls(code, context)


def exchange_error(code: int, context: str) -> Error:
    """The exception for the code that a failed exchange with the manager left."""
    if code in EXCHANGE_CODES:
        return library_error(code, context)
    return BY_STATUS.get(code, ManagerRefused)(code, context)


# The most characters of a caller's text (or digits of a number) that a
# message repeats: a name of a million characters would bury the message.
SHOWN_CHARACTERS = 200


def shown(value: Union[str, int, float]) -> str:
    """A caller's text or number as a message shows it: its repr, cut after
    SHOWN_CHARACTERS characters with its length said ('aaaa...' (1000000
    characters)). A huge int is never turned into digits whole (Python
    refuses that past 4300 digits)."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 3 * SHOWN_CHARACTERS:
        return f"a number of about {int(value.bit_length() * 0.30103) + 1} digits"
    if isinstance(value, str) and len(value) > SHOWN_CHARACTERS:
        return f"{value[:SHOWN_CHARACTERS]!r}... ({len(value)} characters)"
    return repr(value)


def invalid(argument: str, detail: str) -> InvalidArgument:
    """An argument fault found before the library is called."""
    return InvalidArgument(codes.ERR_INVALID_ARGUMENT, f"argument {argument!r}", argument=argument,
                           detail=detail)
