"""Renders each manual page with groff, which must give no warning, and
checks that every option and command of the program's help (and of each of
its commands' help) stands in the page, so that the pages cannot drift from
the programs.

    pages_test.py --groff GROFF [--page PAGE [PROGRAM]]...
"""

import argparse
import os
import re
import subprocess
import sys

import help_walk


def warnings_of(groff, page):
    result = subprocess.run([groff, "-man", "-ww", "-z", page], capture_output=True, text=True, timeout=60)
    return (result.stderr.strip() or f"groff exit status {result.returncode}") \
        if result.stderr.strip() or result.returncode != 0 else None


def text_of(groff, page):
    # Wide lines and no hyphenation, so that no word is broken across lines.
    result = subprocess.run([groff, "-man", "-Tascii", "-P-cbou", "-rLL=1000n", "-rHY=0", page],
                            capture_output=True, text=True, timeout=60, check=True)
    return " ".join(result.stdout.split())


def names(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def missing_from(page_text, program, commands):
    missing = []
    for words, (options, _) in sorted(commands.items()):
        name = program.rsplit("/", 1)[-1]
        shown_by = " ".join([name, *words, "--help"])
        if words and not names(page_text, " ".join(words)):
            missing.append(f"the command '{' '.join(words)}' (listed by {' '.join([name, *words[:-1], '--help'])})")
        for option in options:
            if not names(page_text, option):
                missing.append(f"the option {option} (shown by {shown_by})")
    return sorted(set(missing))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--groff", required=True)
    parser.add_argument("--page", nargs="+", action="append", required=True, metavar=("PAGE", "PROGRAM"))
    arguments = parser.parse_args()
    failures = []
    for page, *program in arguments.page:
        if not os.path.isfile(page):
            failures.append(f"{page}: no such page (is scdoc installed, and the page built?)")
            continue
        warnings = warnings_of(arguments.groff, page)
        if warnings:
            failures.append(f"{page}: groff -man -ww -z warns:\n{warnings}")
        if program:
            commands = help_walk.walk(program[0])
            missing = missing_from(text_of(arguments.groff, page), program[0], commands)
            failures += [f"{page} does not name {item}" for item in missing]
            print(f"{page}: {len(commands)} commands of {program[0]} checked")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
