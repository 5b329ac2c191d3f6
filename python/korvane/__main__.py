"""python -m korvane: the package's own diagnosis. Prints the package's
version and whether the Korvane library loads (which file, its version, or
why it failed); --json prints the same as one JSON object for other tools.
Exits 0 when the library loads and 1 when it does not; it never talks to a
manager and never reads the password key.

    python -m korvane [--json]
"""

from __future__ import annotations

import json
import os
import sys
from typing import Dict, List, Optional, Union

from . import __version__, _library, api_version
from ._error_base import Error

Report = Dict[str, Union[str, bool, None]]


def diagnosis() -> Report:
    """What python -m korvane reports: the package's version and file, the
    library setting, and whether the library loads, with the file it was
    loaded from (as given to the loader) and its version, or the error that
    stopped it."""
    report: Report = {
        "package": __version__,
        "package_folder": os.path.dirname(os.path.abspath(__file__)),
        "python": sys.version.split()[0],
        "library_setting": os.environ.get(_library.LIBRARY_SETTING) or None,
        "library_loads": False,
        "library_file": None,
        "library_version": None,
        "error": None,
    }
    try:
        report["library_file"] = _library.library()._name
        report["library_loads"] = True
        report["library_version"] = api_version()
    except Error as error:
        report["error"] = str(error)
    return report


def _text(report: Report) -> List[str]:
    lines = [f"korvane {report['package']} (Python {report['python']}, {report['package_folder']})"]
    setting: Optional[Union[str, bool]] = report["library_setting"]
    where = f"{_library.LIBRARY_SETTING}={setting}" if setting else f"{_library.LIBRARY_SETTING} not set"
    if report["library_loads"] and report["error"] is None:
        lines.append(f"library: {report['library_file']}, version {report['library_version']} ({where})")
    elif report["library_loads"]:
        lines.append(f"library: {report['library_file']} ({where}), but its version: {report['error']}")
    else:
        lines.append(f"library: does not load ({where}): {report['error']}")
    return lines


def main(argv: List[str]) -> int:
    """Runs the diagnosis for the command line's arguments; the exit status."""
    if argv not in ([], ["--json"]):
        print("usage: " + __doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    report = diagnosis()
    if argv:
        print(json.dumps(report))
    else:
        print("\n".join(_text(report)))
    return 0 if report["library_loads"] and report["error"] is None else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
