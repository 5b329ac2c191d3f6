#!/usr/bin/python3
"""Writes src/support/hidden_table.inc, the code-point tables of the
hidden-character policy (support/hidden.cpp), from the Unicode Character
Database as Debian's unicode-data package installs it:

  hidden            general categories Cc, Cf, Zl, Zp and Cs (the surrogates,
                    which stand alone in a WTF-8 text) from UnicodeData.txt,
                    and Default_Ignorable_Code_Point from
                    DerivedCoreProperties.txt
  pictographic      Extended_Pictographic from emoji/emoji-data.txt
  emoji modifiers   Emoji_Modifier from emoji/emoji-data.txt

The table is committed, so that every build (the Windows one, a machine
without unicode-data) compiles the same set; the test
hidden_table_current runs this script with --check against the installed
files.

    generate_hidden_table.py            rewrite src/support/hidden_table.inc
    generate_hidden_table.py --check    exit 1 when the committed table is stale
    --data FOLDER                       the database (default /usr/share/unicode)
Standard library only.
"""

import argparse
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
TABLE = HERE / "hidden_table.inc"
HIDDEN_CATEGORIES = {"Cc", "Cf", "Zl", "Zp", "Cs"}


def version_of(path, pattern):
    """The version a data file names in its comments, as `pattern` finds it
    (DerivedCoreProperties-15.0.0.txt, Emoji Version 15.0)."""
    for line in path.read_text(encoding="utf-8").splitlines():
        found = re.search(pattern, line) if line.startswith("#") else None
        if found:
            return found.group(0)
    return "no version given"


def categories(path):
    """Code points of UnicodeData.txt whose category is hidden; the
    <..., First> and <..., Last> lines stand for a whole range."""
    points = set()
    first = None
    for line in path.read_text(encoding="utf-8").splitlines():
        fields = line.split(";")
        if len(fields) < 3:
            continue
        code, name, category = int(fields[0], 16), fields[1], fields[2]
        if name.endswith(", First>"):
            first = code
            continue
        start = first if name.endswith(", Last>") else code
        first = None
        if category in HIDDEN_CATEGORIES:
            points.update(range(start, code + 1))
    return points


def property_points(path, wanted):
    """Code points given `wanted` in a property file (CODE or FIRST..LAST ; NAME)."""
    points = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        body = line.split("#", 1)[0].strip()
        if not body:
            continue
        codes, name = (part.strip() for part in body.split(";")[:2])
        if name != wanted:
            continue
        first, _, last = codes.partition("..")
        points.update(range(int(first, 16), int(last or first, 16) + 1))
    return points


def ranges(points):
    out = []
    for code in sorted(points):
        if out and out[-1][1] + 1 == code:
            out[-1][1] = code
        else:
            out.append([code, code])
    return out


def array(name, points):
    lines = [f"inline constexpr CodePointRange {name}[] = {{"]
    for first, last in ranges(points):
        lines.append(f"    {{0x{first:04X}, 0x{last:04X}}},")
    lines.append("};")
    return "\n".join(lines)


def table_text(data):
    unicode_data = data / "UnicodeData.txt"
    derived = data / "DerivedCoreProperties.txt"
    emoji = data / "emoji" / "emoji-data.txt"
    hidden = categories(unicode_data) | property_points(derived, "Default_Ignorable_Code_Point")
    pictographic = property_points(emoji, "Extended_Pictographic")
    modifiers = property_points(emoji, "Emoji_Modifier")
    return "\n".join([
        "// Made by src/support/generate_hidden_table.py from the Unicode Character",
        f"// Database ({version_of(derived, r'DerivedCoreProperties-[0-9.]+txt')}, emoji-data.txt of",
        f"// {version_of(emoji, r'Emoji Version [0-9.]+[0-9]')}). Do not edit.",
        "// Ranges of code points, first and last, in ascending order.",
        "",
        "// General categories Cc, Cf, Zl, Zp and Cs, and Default_Ignorable_Code_Point.",
        array("HIDDEN_RANGES", hidden),
        "",
        "// Extended_Pictographic.",
        array("PICTOGRAPHIC_RANGES", pictographic),
        "",
        "// Emoji_Modifier (the skin tones).",
        array("EMOJI_MODIFIER_RANGES", modifiers),
        "",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--data", type=pathlib.Path, default=pathlib.Path("/usr/share/unicode"))
    args = parser.parse_args()
    try:
        text = table_text(args.data)
    except FileNotFoundError as missing:
        print(f"{missing.filename} is missing: install Debian's unicode-data (scripts/deps.sh)", file=sys.stderr)
        return 1
    if args.check:
        if TABLE.read_text(encoding="utf-8") != text:
            print(f"{TABLE} is stale: run {pathlib.Path(__file__).name} to make it afresh", file=sys.stderr)
            return 1
        return 0
    TABLE.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
