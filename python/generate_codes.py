#!/usr/bin/python3
"""Writes three modules of the package from the C headers: korvane/codes.py
and korvane/error_classes.py (an exception class for each code) from
include/korvane/codes.h, the one table of Korvane's codes, and
korvane/limits.py from the limits of include/korvane/korvane.h. Its
read_table is the project's one reader of X-macro lists: codes.h here, and
src/wire/messages.h for fuzz/make_corpus.py and the Wireshark dissector's
tables. Standard library only.

    generate_codes.py            rewrite the three modules
    generate_codes.py --check    exit 1 when one differs from what the headers give
"""

import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
TABLE = HERE.parent / "include" / "korvane" / "codes.h"
HEADER = HERE.parent / "include" / "korvane" / "korvane.h"
MODULE = HERE / "korvane" / "codes.py"
CLASSES_MODULE = HERE / "korvane" / "error_classes.py"
LIMITS_MODULE = HERE / "korvane" / "limits.py"

# The three lists of the table, with the names the module gives them.
LISTS = (("KORVANE_LIBRARY_CODES", "LIBRARY_CODES"),
         ("KORVANE_BINDING_CODES", "BINDING_CODES"),
         ("KORVANE_MANAGER_STATUSES", "MANAGER_STATUSES"))

# The list of names that picks out the library's codes an operation talking to
# the manager records itself, and the name the module gives the set.
EXCHANGE_LIST = ("KORVANE_EXCHANGE_CODES", "EXCHANGE_CODES")

_LITERAL = r'"((?:[^"\\]|\\["\\])*)"'
_ENTRY = re.compile(r"^\s*X\((.*)\)\s*\\?\s*$")
_ARGUMENT = re.compile(r"\s*(?:" + _LITERAL + r"|(0[xX][0-9A-Fa-f]+|[0-9]+)|([A-Za-z_]\w*))\s*(,|$)")
_DEFINE = re.compile(r"^#define\s+(\w+)\(X\)\s*\\\s*$")


class Name(str):
    """A name in an entry, as opposed to a string literal."""


def _unescape(literal):
    return re.sub(r'\\(["\\])', r"\1", literal)


def _arguments(text):
    """The arguments of an entry, each a Name, an int or a str (a literal);
    None when one is none of them."""
    out, at = [], 0
    while at < len(text):
        found = _ARGUMENT.match(text, at)
        if found is None or found.end() == at:
            return None
        literal, number, name, _ = found.groups()
        if literal is not None:
            out.append(_unescape(literal))
        elif number is not None:
            out.append(int(number, 0))
        else:
            out.append(Name(name))
        at = found.end()
    return out


def read_table(text):
    """{macro name: [entry, ...]} of every X-macro list of the text, one entry
    a line. An entry of one name, X(NAME), is read as that name; any other
    as the tuple of its arguments, each a Name, an int (decimal or 0x) or a
    str (a string literal): codes.h's X(NAME, VALUE, "text", "hint") as
    (name, value, text, hint). The entries of a list have one length."""
    lists = {}
    current = None
    for number, line in enumerate(text.splitlines(), 1):
        define = _DEFINE.match(line)
        if define:
            current = lists.setdefault(define.group(1), [])
            continue
        if current is None:
            continue
        entry = _ENTRY.match(line)
        arguments = _arguments(entry.group(1)) if entry else None
        if not arguments:
            if line.strip().startswith("X("):
                raise ValueError(f"line {number}: an entry this generator cannot read")
            current = None
            continue
        if len(arguments) == 1 and isinstance(arguments[0], Name):
            item = arguments[0]
        else:
            item = tuple(arguments)
        if current and isinstance(current[0], str) != isinstance(item, str):
            raise ValueError(f"line {number}: a list mixes entries and names")
        if current and not isinstance(item, str) and len(item) != len(current[0]):
            raise ValueError(f"line {number}: an entry of {len(item)} arguments in a list of {len(current[0])}")
        current.append(item)
        if not line.rstrip().endswith("\\"):
            current = None
    return lists


def code_entries(lists, macro):
    """The entries of codes.h's list macro, each (NAME, VALUE, "text", "hint")."""
    entries = lists.get(macro)
    if not entries:
        raise ValueError(f"codes.h holds no entries of {macro}")
    for entry in entries:
        kinds = [type(item) for item in entry] if isinstance(entry, tuple) else []
        if kinds != [Name, int, str, str]:
            raise ValueError(f"codes.h: {macro} holds {entry!r}, not X(NAME, VALUE, \"text\", \"hint\")")
    return entries


def exchange_names(lists):
    """The names of KORVANE_EXCHANGE_CODES, each a code of the library's list."""
    macro = EXCHANGE_LIST[0]
    names = lists.get(macro)
    if not names:
        raise ValueError(f"codes.h holds no entries of {macro}")
    library = {entry[0] for entry in code_entries(lists, "KORVANE_LIBRARY_CODES")}
    for name in names:
        if name not in library:
            raise ValueError(f"{macro} names {name}, which is no code of KORVANE_LIBRARY_CODES")
    if len(set(names)) != len(names):
        raise ValueError(f"{macro} names a code twice")
    return names


def render(text):
    """The text of codes.py for the table's text."""
    lists = read_table(text)
    out = ['"""Korvane\'s codes: names, values, texts and hints.',
           "",
           "Generated from include/korvane/codes.h by python/generate_codes.py; do not",
           'edit, run the generator instead."""',
           "",
           "from typing import FrozenSet, NamedTuple, Tuple",
           "",
           "",
           "class Code(NamedTuple):",
           '    """One code of the table: its name, value, meaning and what to do about it."""',
           "",
           "    name: str",
           "    value: int",
           "    text: str",
           "    hint: str",
           ""]
    for macro, variable in LISTS:
        entries = code_entries(lists, macro)
        out.append("")
        out.append(f"{variable}: Tuple[Code, ...] = (")
        for name, value, code_text, hint in entries:
            out.append(f"    Code({name!r}, {value}, {code_text!r},")
            out.append(f"         {hint!r}),")
        out.append(")")
    out.append("")
    for macro, _ in LISTS:
        out.append("")
        for name, value, _, _ in lists[macro]:
            out.append(f"{name} = {value}")
    out.append("")
    out.append("# The codes that an operation talking to the manager records itself; any other")
    out.append("# value that it leaves is the manager's status byte, 0 included.")
    out.append(f"{EXCHANGE_LIST[1]}: FrozenSet[int] = frozenset((")
    for name in exchange_names(lists):
        out.append(f"    {name},")
    out.append("))")
    return "\n".join(out) + "\n"


# Exception classes. Each code of the table but success gets a class, named
# by its name without the prefix, in CamelCase (ERR_NO_REPLY: NoReply,
# MANAGER_STATUS_NO_SUCH_USER: NoSuchUser), except for the names below; its
# base is LibraryError for a library code, Error for a binding code and
# ManagerRefused for a manager's status, except for the bases below.
_PREFIXES = ("API_ERR_", "ERR_", "MANAGER_STATUS_")
CLASS_NAMES = {
    "ERR_BAD_TIMEOUT_SETTING": "BadSetting",
    "API_ERR_SESSION_IN_USE": "SessionAlreadyOpen",
    "API_ERR_LIBRARY_NOT_FOUND": "KorvaneLibraryNotFound",
    "MANAGER_STATUS_NOT_LOGGED_IN": "SessionEnded",
}
CLASS_BASES = {
    "ERR_INVALID_ARGUMENT": "LibraryError, ValueError",
    "ERR_EMPTY_RIGHTS_TARGET": "InvalidArgument",
    "API_ERR_ADDRESS_NOT_FOUND": "Error, OSError",
    "API_ERR_LIBRARY_NOT_FOUND": "Error, OSError",
}
NO_CLASS = frozenset(("ERR_NONE", "ERR_SUCCESS", "MANAGER_STATUS_OK"))
_DEFAULT_BASES = {"KORVANE_LIBRARY_CODES": "LibraryError", "KORVANE_BINDING_CODES": "Error",
                  "KORVANE_MANAGER_STATUSES": "ManagerRefused"}


def class_name(name):
    if name in CLASS_NAMES:
        return CLASS_NAMES[name]
    for prefix in _PREFIXES:
        if name.startswith(prefix):
            return "".join(word.capitalize() for word in name[len(prefix):].split("_"))
    raise ValueError(f"codes.h: {name} has none of the prefixes {', '.join(_PREFIXES)}")


def render_classes(text):
    """The text of error_classes.py for the table's text."""
    lists = read_table(text)
    out = ['"""The exception class of each code of Korvane\'s table.',
           "",
           "Generated from include/korvane/codes.h by python/generate_codes.py; do not",
           'edit, run the generator instead."""',
           "",
           "from typing import Dict, Tuple, Type",
           "",
           "from . import codes",
           "from ._error_base import Error, LibraryError, ManagerRefused",
           ""]
    # A class whose base is another generated class comes after it.
    pending = []
    for macro, _ in LISTS:
        for name, _, code_text, _ in lists[macro]:
            if name not in NO_CLASS:
                pending.append((macro, name, code_text))
    defined = {"Error", "LibraryError", "ManagerRefused", "ValueError", "OSError"}
    own, statuses, seen = [], [], set()
    while pending:
        progress = False
        for item in list(pending):
            macro, name, code_text = item
            bases = CLASS_BASES.get(name, _DEFAULT_BASES[macro])
            if not all(base.strip() in defined for base in bases.split(",")):
                continue
            cls = class_name(name)
            if cls in seen:
                raise ValueError(f"codes.h: two codes make the class {cls}")
            seen.add(cls)
            out.append("")
            out.append(f"class {cls}({bases}):")
            out.append(f'    """{code_text[0].upper() + code_text[1:]} ({name})."""')
            out.append("")
            out.append(f"    code_value = codes.{name}")
            out.append("")
            defined.add(cls)
            (statuses if macro == "KORVANE_MANAGER_STATUSES" else own).append(cls)
            pending.remove(item)
            progress = True
        if not progress:
            raise ValueError("codes.h: the bases of " + ", ".join(name for _, name, _ in pending) + " are unknown")
    out.append("")
    out.append("# The classes of the library's and the bindings' codes, and of the manager's statuses.")
    out.append("OWN_CLASSES: Tuple[Type[Error], ...] = (")
    out.extend(f"    {cls}," for cls in own)
    out.append(")")
    out.append("STATUS_CLASSES: Tuple[Type[ManagerRefused], ...] = (")
    out.extend(f"    {cls}," for cls in statuses)
    out.append(")")
    out.append("BY_CODE: Dict[int, Type[Error]] = {cls.code_value: cls for cls in OWN_CLASSES}")
    out.append("BY_STATUS: Dict[int, Type[ManagerRefused]] = {cls.code_value: cls for cls in STATUS_CLASSES}")
    out.append("")
    out.append("__all__ = [")
    out.extend(f'    "{cls}",' for cls in sorted(own + statuses))
    out.append("]")
    return "\n".join(out) + "\n"


_LIMIT = re.compile(r"^#define KORVANE_((?:MAX|MIN)_\w+) (\d+)\s*$")
_SETTING = re.compile(r'^#define KORVANE_(\w+_SETTING) "([A-Z_]+)"\s*$')


def render_limits(header):
    """The text of limits.py for the text of korvane.h: its limits and the names of its settings."""
    limits = []
    settings = []
    for line in header.splitlines():
        found = _LIMIT.match(line)
        if found:
            limits.append((found.group(1), int(found.group(2))))
        found = _SETTING.match(line)
        if found:
            settings.append((found.group(1), found.group(2)))
    names = [name for name, _ in limits + settings]
    for wanted in ("MAX_USERS", "MAX_SERVERS", "MAX_RIGHTS_READ", "MAX_RIGHTS_ASSIGN", "MAX_NAME_UNITS",
                   "MIN_PASSWORD_UNITS", "MAX_PASSWORD_UNITS", "MAX_RIGHTS_LEVEL", "MAX_TIMEOUT_MS",
                   "MAX_TIMEOUT_DIGITS", "TIMEOUT_SETTING", "PASSWORD_KEY_SETTING", "PASSWORD_KEY_FILE_SETTING"):
        if wanted not in names:
            raise ValueError(f"korvane.h defines no KORVANE_{wanted}")
    out = ['"""The public limits of the Korvane library, and the names of its settings.',
           "",
           "Generated from include/korvane/korvane.h by python/generate_codes.py; do not",
           'edit, run the generator instead."""',
           ""]
    out.extend(f"{name} = {value}" for name, value in limits)
    out.extend(f'{name} = "{value}"' for name, value in settings)
    return "\n".join(out) + "\n"


def outputs():
    """(path, text) of each generated module."""
    table = TABLE.read_text(encoding="utf-8")
    return ((MODULE, render(table)), (CLASSES_MODULE, render_classes(table)),
            (LIMITS_MODULE, render_limits(HEADER.read_text(encoding="utf-8"))))


def main(argv):
    made = outputs()
    if argv[1:] == ["--check"]:
        stale = [path for path, text in made if not path.exists() or path.read_text(encoding="utf-8") != text]
        for path in stale:
            print(f"{path} is stale: run {pathlib.Path(__file__).name}", file=sys.stderr)
        return 1 if stale else 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    for path, text in made:
        path.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
