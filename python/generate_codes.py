#!/usr/bin/python3
"""Writes korvane/codes.py from include/korvane/codes.h, the one table of
Korvane's codes. Standard library only.

    generate_codes.py            rewrite python/korvane/codes.py
    generate_codes.py --check    exit 1 when codes.py differs from the table
"""

import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
TABLE = HERE.parent / "include" / "korvane" / "codes.h"
MODULE = HERE / "korvane" / "codes.py"

# The three lists of the table, with the names the module gives them.
LISTS = (("KORVANE_LIBRARY_CODES", "LIBRARY_CODES"),
         ("KORVANE_BINDING_CODES", "BINDING_CODES"),
         ("KORVANE_MANAGER_STATUSES", "MANAGER_STATUSES"))

# The list of names that picks out the library's codes an operation talking to
# the manager records itself, and the name the module gives the set.
EXCHANGE_LIST = ("KORVANE_EXCHANGE_CODES", "EXCHANGE_CODES")

_LITERAL = r'"((?:[^"\\]|\\["\\])*)"'
_ENTRY = re.compile(r"^\s*X\((\w+),\s*(\d+),\s*" + _LITERAL + r",\s*" + _LITERAL + r"\)\s*\\?\s*$")
_NAME_ENTRY = re.compile(r"^\s*X\((\w+)\)\s*\\?\s*$")
_DEFINE = re.compile(r"^#define\s+(\w+)\(X\)\s*\\\s*$")


def _unescape(literal):
    return re.sub(r'\\(["\\])', r"\1", literal)


def read_table(text):
    """{macro name: [(name, value, text, hint), ...]} of every X-macro list of
    codes, and {macro name: [name, ...]} of every list of names only."""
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
        name_entry = _NAME_ENTRY.match(line)
        if entry is None and name_entry is None:
            if line.strip().startswith("X("):
                raise ValueError(f"codes.h line {number}: an entry this generator cannot read")
            current = None
            continue
        if current and isinstance(current[0], str) != (entry is None):
            raise ValueError(f"codes.h line {number}: a list mixes codes and names")
        if entry is None:
            current.append(name_entry.group(1))
        else:
            name, value, code_text, hint = entry.groups()
            current.append((name, int(value), _unescape(code_text), _unescape(hint)))
        if not line.rstrip().endswith("\\"):
            current = None
    return lists


def exchange_names(lists):
    """The names of KORVANE_EXCHANGE_CODES, each a code of the library's list."""
    macro = EXCHANGE_LIST[0]
    names = lists.get(macro)
    if not names:
        raise ValueError(f"codes.h holds no entries of {macro}")
    library = {entry[0] for entry in lists.get("KORVANE_LIBRARY_CODES", ())}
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
        entries = lists.get(macro)
        if not entries:
            raise ValueError(f"codes.h holds no entries of {macro}")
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


def main(argv):
    wanted = render(TABLE.read_text(encoding="utf-8"))
    if argv[1:] == ["--check"]:
        if not MODULE.exists() or MODULE.read_text(encoding="utf-8") != wanted:
            print(f"{MODULE} is stale: run {pathlib.Path(__file__).name}", file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    MODULE.write_text(wanted, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
