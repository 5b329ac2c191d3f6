#!/usr/bin/python3
"""Writes the tables of the Wireshark dissector (tools/wireshark/korvane.lua)
from the project's one description of the codes and of the frames: the
status bytes with their names, texts and hints from include/korvane/codes.h,
the sizes, offsets and constants from src/wire/frame.h, and the commands
with the shape of each request from src/wire/messages.h. The headers are
read by the readers that the rest of the project uses, python/generate_codes.py
(X-macro lists) and fuzz/make_corpus.py (the frame table), so that there is
one reader of each kind. Standard library only.

The tables stand in korvane.lua between the lines BEGIN_MARK and END_MARK,
so that the committed file works as it is (tshark -X lua_script:...), and
the build writes its own copy with freshly made tables for installing.

    generate_tables.py                 rewrite the tables in tools/wireshark/korvane.lua
    generate_tables.py --output FILE   write korvane.lua with fresh tables to FILE
    generate_tables.py --check         exit 1 when the tables in korvane.lua are stale
"""

import importlib.util
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DISSECTOR = HERE / "korvane.lua"
CODES = ROOT / "include" / "korvane" / "codes.h"
FRAMES = ROOT / "src" / "wire" / "frame.h"
COMMANDS = ROOT / "src" / "wire" / "messages.h"

BEGIN_MARK = "-- BEGIN GENERATED TABLES: made by tools/wireshark/generate_tables.py; do not edit"
END_MARK = "-- END GENERATED TABLES"

# The list of codes.h whose values travel as status bytes, and the list of
# the library's own codes, which the dissector names when it says what the
# library makes of a frame.
STATUS_LIST = "KORVANE_MANAGER_STATUSES"
LIBRARY_LIST = "KORVANE_LIBRARY_CODES"

# The lists of messages.h: the requests, X(NAME, CODE, LOG, LENGTH, FORM,
# REPLY, OTHER_REPLY, "call"), and the commands that travel only as replies,
# X(NAME, CODE, FORM).
REQUEST_LIST = "KORVANE_MESSAGES"
REPLY_LIST = "KORVANE_REPLY_MESSAGES"


def _load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def readers():
    """The reader of X-macro lists (codes.h, messages.h) and that of the frame
    table with its command codes, from their one reader each."""
    codes = _load("generate_codes", ROOT / "python" / "generate_codes.py")
    corpus = _load("make_corpus", ROOT / "fuzz" / "make_corpus.py")
    return codes.read_table, corpus.read_frame_table


def lua_string(text):
    """A Lua string literal of an ASCII text."""
    out = []
    for char in text:
        if char in "\\\"":
            out.append("\\" + char)
        elif " " <= char <= "~":
            out.append(char)
        else:
            out.append("\\%03d" % ord(char))
    return '"' + "".join(out) + '"'


def brief(text):
    """The part of a code's text before its first colon: "no such user",
    "login refused"; the whole text when it has none."""
    return text.split(": ", 1)[0]


def request_shapes(requests, frame):
    """(code, length, long form) of each request of KORVANE_MESSAGES, its
    length a number or a name of the frame table."""
    shapes = []
    for name, code, _, length, form, *_ in requests:
        if form not in ("Short", "Long"):
            raise ValueError(f"messages.h: {name} travels in the form {form}, neither Short nor Long")
        if not isinstance(length, int):
            if length not in frame:
                raise ValueError(f"messages.h: {name} has the length {length}, which frame.h does not define")
            length = frame[length]
        shapes.append((code, length, form == "Long"))
    return shapes


def render_tables(codes_text, frames_text, commands_text):
    read_lists, read_frames = readers()
    lists = read_lists(codes_text)
    statuses = lists.get(STATUS_LIST)
    if not statuses:
        raise ValueError(f"codes.h holds no entries of {STATUS_LIST}")
    library = lists.get(LIBRARY_LIST)
    if not library:
        raise ValueError(f"codes.h holds no entries of {LIBRARY_LIST}")
    frame = read_frames(frames_text, commands_text)
    numbers = [(name, value) for name, value in frame.items() if isinstance(value, int)]
    messages = read_lists(commands_text)
    requests = messages.get(REQUEST_LIST)
    replies = messages.get(REPLY_LIST)
    if not requests or not replies:
        raise ValueError(f"messages.h holds no entries of {REQUEST_LIST} or of {REPLY_LIST}")
    commands = sorted(((entry[0], entry[1]) for entry in requests + replies), key=lambda command: command[1])
    if len({value for _, value in commands}) != len(commands):
        raise ValueError("messages.h gives two commands the same code")
    out = [BEGIN_MARK,
           "-- from include/korvane/codes.h, src/wire/frame.h and src/wire/messages.h",
           "local TABLES = {}",
           "",
           "-- Every number of the frame table, by its name in frame.h and messages.h.",
           "TABLES.frame = {"]
    for name, value in numbers:
        out.append(f"    {name} = {value},")
    out.append("}")
    out.append("")
    out.append("-- Byte arrays and texts of the frame table, as hexadecimal digits and text.")
    out.append("TABLES.frame_bytes = {")
    for name, value in frame.items():
        if isinstance(value, bytes):
            out.append(f"    {name} = {lua_string(value.hex())},")
    out.append("}")
    out.append("TABLES.frame_texts = {")
    for name, value in frame.items():
        if isinstance(value, str):
            out.append(f"    {name} = {lua_string(value)},")
    out.append("}")
    out.append("")
    out.append("-- Command codes and their names.")
    out.append("TABLES.commands = {")
    for name, value in commands:
        out.append(f"    [0x{value:02X}] = {lua_string(name)},")
    out.append("}")
    out.append("")
    out.append(f"-- The shape in which the manager takes each request ({REQUEST_LIST}): its one")
    out.append("-- length, or 0 for a table of entries, and whether it travels in the long form.")
    out.append("TABLES.requests = {")
    for code, length, long_form in request_shapes(requests, frame):
        out.append(f"    [0x{code:02X}] = {{ length = {length}, long_form = {str(long_form).lower()} }},")
    out.append("}")
    out.append("")
    out.append(f"-- Status bytes ({STATUS_LIST}): name, text, the text's first part, hint.")
    out.append("TABLES.statuses = {")
    for name, value, text, hint in statuses:
        out.append(f"    [{value}] = {{ name = {lua_string(name)}, text = {lua_string(text)},")
        out.append(f"        brief = {lua_string(brief(text))}, hint = {lua_string(hint)} }},")
    out.append("}")
    out.append("")
    out.append(f"-- The library's own codes ({LIBRARY_LIST}), by name.")
    out.append("TABLES.library = {")
    for name, value, _, _ in library:
        out.append(f"    {name} = {value},")
    out.append("}")
    out.append(END_MARK)
    return "\n".join(out) + "\n"


def splice(dissector_text, tables):
    """dissector_text with the lines from BEGIN_MARK to END_MARK replaced by tables."""
    lines = dissector_text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.rstrip("\n") == BEGIN_MARK]
    ends = [i for i, line in enumerate(lines) if line.rstrip("\n") == END_MARK]
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise ValueError(f"{DISSECTOR.name} must hold one table section between its marks")
    return "".join(lines[:starts[0]]) + tables + "".join(lines[ends[0] + 1:])


def wanted():
    tables = render_tables(CODES.read_text(encoding="utf-8"), FRAMES.read_text(encoding="utf-8"),
                           COMMANDS.read_text(encoding="utf-8"))
    return splice(DISSECTOR.read_text(encoding="utf-8"), tables)


def main(argv):
    args = argv[1:]
    if args == ["--check"]:
        if DISSECTOR.read_text(encoding="utf-8") != wanted():
            print(f"the tables in {DISSECTOR} are stale: run tools/wireshark/{pathlib.Path(__file__).name}",
                  file=sys.stderr)
            return 1
        return 0
    if len(args) == 2 and args[0] == "--output":
        target = pathlib.Path(args[1])
        text = wanted()
        if not target.exists() or target.read_text(encoding="utf-8") != text:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
        return 0
    if args:
        print(__doc__, file=sys.stderr)
        return 2
    DISSECTOR.write_text(wanted(), encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
