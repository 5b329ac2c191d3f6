"""Strings as the library takes them: NUL-terminated UTF-16 code units in host
byte order, at most 15 units before the terminator. Names are str; passwords
are str or bytearray (UTF-8) and go straight into a units buffer, without an
intermediate bytes or str object, so that the buffer is the one copy to wipe."""

from __future__ import annotations

import codecs
import ctypes
import sys
from typing import Iterator, List, Tuple, Union

from . import limits
from .errors import invalid, shown

# Every string the library reads fits 16 units: at most 15 and the terminator.
NAME_UNITS = limits.MAX_NAME_UNITS
PASSWORD_MIN_UNITS = limits.MIN_PASSWORD_UNITS
PASSWORD_MAX_UNITS = limits.MAX_PASSWORD_UNITS
UNITS = NAME_UNITS + 1
# The bytes of a name field of a list record (UserRecord, ServerRecord): 16 units.
UTF16_FIELD = 2 * UNITS
_UTF16 = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"
# The codec's own decoder: a str's decode() looks the codec up by name on
# every call, which costs more than decoding a name.
_decode_utf16 = codecs.utf_16_le_decode if sys.byteorder == "little" else codecs.utf_16_be_decode

Units = ctypes.c_uint16 * UNITS
Password = Union[str, bytearray]


def _utf8_code_points(data: bytearray, argument: str) -> Iterator[int]:
    """The code points of UTF-8 bytes, strictly (no overlong forms, no
    surrogates, nothing above U+10FFFF). Reads by index only: a slice of the
    bytearray would be a copy of the secret that nobody wipes."""
    size = len(data)
    i = 0
    while i < size:
        lead = data[i]
        if lead < 0x80:
            count, point, lowest = 0, lead, 0
        elif 0xC2 <= lead <= 0xDF:
            count, point, lowest = 1, lead & 0x1F, 0x80
        elif 0xE0 <= lead <= 0xEF:
            count, point, lowest = 2, lead & 0x0F, 0x800
        elif 0xF0 <= lead <= 0xF4:
            count, point, lowest = 3, lead & 0x07, 0x10000
        else:
            raise invalid(argument, "is not valid UTF-8")
        if i + count >= size and count:
            raise invalid(argument, "is not valid UTF-8")
        for k in range(i + 1, i + 1 + count):
            follow = data[k]
            if follow & 0xC0 != 0x80:
                raise invalid(argument, "is not valid UTF-8")
            point = (point << 6) | (follow & 0x3F)
        if point < lowest or point > 0x10FFFF or 0xD800 <= point <= 0xDFFF:
            raise invalid(argument, "is not valid UTF-8")
        yield point
        i += 1 + count


def _code_points(text: Union[str, bytearray], argument: str) -> Iterator[int]:
    if isinstance(text, str):
        return (ord(c) for c in text)
    return _utf8_code_points(text, argument)


def fill_units(text: Union[str, bytearray], argument: str, buffer: "ctypes.Array[ctypes.c_uint16]") -> int:
    """Writes the UTF-16 units of text into buffer, terminated, and returns
    their number. Stops counting at 16 units, as the library does; a text of
    16 or more units leaves the buffer partly written (the caller wipes it)."""
    count = 0
    for point in _code_points(text, argument):
        if point == 0:
            raise invalid(argument, "holds a NUL character, which would end it early")
        if point > 0xFFFF:
            point -= 0x10000
            pair: Tuple[int, ...] = (0xD800 | (point >> 10), 0xDC00 | (point & 0x3FF))
        else:
            pair = (point,)
        for unit in pair:
            if count >= UNITS - 1:
                return UNITS
            buffer[count] = unit
            count += 1
    buffer[count] = 0
    return count


def name_units(name: object, argument: str) -> "ctypes.Array[ctypes.c_uint16]":
    """A user name of 1 to 15 UTF-16 units as a terminated units buffer. A
    name is no secret, so it is encoded in one step."""
    if not isinstance(name, str):
        raise TypeError(f"argument {argument!r}: a user name is a str, not {type(name).__name__}")
    if "\0" in name:
        raise invalid(argument, "holds a NUL character, which would end it early")
    try:
        data = name.encode(_UTF16)
    except UnicodeEncodeError:
        # A lone surrogate: the manager may hold such a name, so it goes as it is.
        data = name.encode(_UTF16, "surrogatepass")
    count = len(data) // 2
    if count == 0:
        raise invalid(argument, "is empty; a user name has 1 to 15 UTF-16 units")
    if count > NAME_UNITS:
        raise invalid(argument, f"{shown(name)} has {count} UTF-16 units; a user name has 1 to {NAME_UNITS}")
    buffer = Units()
    ctypes.memmove(buffer, data, len(data))
    return buffer


def wipe(buffer: "ctypes.Array[ctypes.c_uint16]") -> None:
    ctypes.memset(buffer, 0, ctypes.sizeof(buffer))


def password_units(password: object, argument: str, *, allow_empty: bool) -> "ctypes.Array[ctypes.c_uint16]":
    """A password as a terminated units buffer, which the caller wipes after
    the call. 6 to 15 units, or 0 where allow_empty; the message never shows
    the password."""
    if not isinstance(password, (str, bytearray)):
        raise TypeError(f"argument {argument!r}: a password is a str or a bytearray, "
                        f"not {type(password).__name__}")
    buffer = Units()
    try:
        count = fill_units(password, argument, buffer)
        if count == 0 and allow_empty:
            return buffer
        if count < PASSWORD_MIN_UNITS or count > PASSWORD_MAX_UNITS:
            rule = "0 or 6 to 15" if allow_empty else "6 to 15"
            found = "16 or more" if count > PASSWORD_MAX_UNITS else str(count)
            raise invalid(argument, f"has {found} UTF-16 units; a password has {rule}")
    except BaseException:
        wipe(buffer)
        raise
    return buffer


def text_of_bytes(data: bytes) -> str:
    """The text before the first zero unit of UTF-16 units in host byte
    order; a lone surrogate from the manager stays in the str as that code
    point, so the name goes back unchanged."""
    return _decode_utf16(data, "surrogatepass", True)[0].partition("\0")[0]


def text_of_units(units: "ctypes.Array[ctypes.c_uint16]") -> str:
    """text_of_bytes of a units buffer."""
    return text_of_bytes(bytes(units))


def texts_of_records(fields: List[bytes]) -> List[str]:
    """text_of_bytes of each of a list's name fields (UTF16_FIELD bytes each,
    as the record layouts give them),
    decoded in one call: one decode for a whole list costs far less than one
    a name. A field's text is then its UTF16_FIELD // 2 code points, up to
    the first zero, unless a surrogate pair (a character outside the Basic
    Multilingual Plane) made two units one code point; then each field is
    decoded alone."""
    text = _decode_utf16(b"".join(fields), "surrogatepass", True)[0]
    width = UTF16_FIELD // 2
    if len(text) != width * len(fields):
        return [text_of_bytes(field) for field in fields]
    return [text[start:start + width].partition("\0")[0] for start in range(0, len(text), width)]
