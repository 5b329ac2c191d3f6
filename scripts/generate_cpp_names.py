#!/usr/bin/python3
"""Writes include/korvane/cpp/names.hpp, the C++ API's named constant for
each code, from include/korvane/codes.h, the one table of Korvane's codes,
read with python/generate_codes.py's read_table (the project's one reader of
X-macro lists): korvane::code::NAME for the library's codes (ERR_NAME) and
the C++ API's own (API_ERR_NAME), korvane::status::NAME for the reference
manager's statuses (MANAGER_STATUS_NAME), NAME the code's name in lower case
without its prefix. Standard library only.

    generate_cpp_names.py            rewrite the header
    generate_cpp_names.py --check    exit 1 when it differs from what codes.h gives
"""

import importlib.util
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE = ROOT / "include" / "korvane" / "codes.h"
HEADER = ROOT / "include" / "korvane" / "cpp" / "names.hpp"
LIST_READER = ROOT / "python" / "generate_codes.py"

# Each namespace with the lists of codes.h it holds and the prefix its names drop.
NAMESPACES = (("code", (("KORVANE_LIBRARY_CODES", "ERR_"), ("KORVANE_BINDING_CODES", "API_ERR_"))),
              ("status", (("KORVANE_MANAGER_STATUSES", "MANAGER_STATUS_"),)))

OPENING = """\
// Korvane for C++: a named constant for each code of korvane/codes.h, made
// from that table by scripts/generate_cpp_names.py (a test checks that it is
// current); do not edit. Part of korvane/korvane.hpp.
//   korvane::code::NAME    the library's own codes (ERR_NAME) and those of
//                          the C++ API (API_ERR_NAME)
//   korvane::status::NAME  the status bytes of the reference manager
//                          (MANAGER_STATUS_NAME)
// NAME is the code's name in lower case without its prefix:
// korvane::code::timed_out, korvane::status::no_such_user. A code's
// meaning, name and hint are error_text, error_name and error_hint's.
#ifndef KORVANE_CPP_NAMES_HPP
#define KORVANE_CPP_NAMES_HPP

#include <cstdint>
"""


def header(table_text):
    spec = importlib.util.spec_from_file_location("generate_codes", LIST_READER)
    reader = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(reader)
    lists = reader.read_table(table_text)
    parts = [OPENING]
    for namespace, sources in NAMESPACES:
        parts.append(f"\nnamespace korvane::{namespace} {{\n\n")
        lines = []
        for macro, prefix in sources:
            if macro not in lists:
                raise SystemExit(f"generate_cpp_names.py: codes.h has no {macro}")
            for name, value, *_ in lists[macro]:
                if not name.startswith(prefix):
                    raise SystemExit(f"generate_cpp_names.py: {name} of {macro} lacks the prefix {prefix}")
                lines.append((f"inline constexpr std::int32_t {name[len(prefix):].lower()} = {value};", name))
        # The comments aligned, as clang-format lays them out.
        width = max(len(line) for line, _ in lines) + 2
        parts.extend(f"{line:<{width}}// {name}\n" for line, name in lines)
        parts.append(f"\n}}  // namespace korvane::{namespace}\n")
    parts.append("\n#endif  // KORVANE_CPP_NAMES_HPP\n")
    return "".join(parts)


def main(argv):
    text = header(TABLE.read_text(encoding="utf-8"))
    if argv[1:] == ["--check"]:
        if HEADER.read_text(encoding="utf-8") != text:
            print(f"{HEADER} is not what codes.h gives: run scripts/generate_cpp_names.py", file=sys.stderr)
            return 1
        return 0
    if argv[1:]:
        print(__doc__, file=sys.stderr)
        return 2
    HEADER.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
