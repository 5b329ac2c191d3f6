#!/usr/bin/python3
"""Runs mypy --strict on the package and on the examples of docs/python.md
(taken from the page as it stands, as the example tests take them). Needs
Debian's python3-mypy.

    python/check_types.py     exit status: mypy's
"""

import pathlib
import re
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
PAGE = HERE.parent / "docs" / "python.md"
_EXAMPLE = re.compile(r"<!-- example: (\w+\.py) -->\n```python\n(.*?)```", re.S)


def main() -> int:
    examples = _EXAMPLE.findall(PAGE.read_text(encoding="utf-8"))
    if not examples:
        print(f"{PAGE} holds no examples", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="korvane-types-") as directory:
        paths = []
        for name, text in examples:
            path = pathlib.Path(directory) / name
            path.write_text(text, encoding="utf-8")
            paths.append(str(path))
        command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", directory,
                   str(HERE / "korvane"), *paths]
        return subprocess.run(command, cwd=HERE, env={"MYPYPATH": str(HERE), "PATH": "/usr/bin:/bin"},
                              check=False).returncode


if __name__ == "__main__":
    sys.exit(main())
