"""Refuses wrong command lines, made from a program's --help and its
commands' help at test time, and checks that every refusal is in the
program's own words: exit status 2, nothing on standard output, a line
"PROGRAM: error: ..." that says what is wrong (with the nearest command or
option for a slip of the keyboard) and a line "PROGRAM: what to do: ...",
and none of CLI11's own texts.

    refusals_test.py PROGRAM...
"""

import os
import re
import subprocess
import sys
import tempfile

import help_walk

# CLI11's own texts, which no refusal may show (kept with the C++ tests').
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "cli11_wording.txt"),
          encoding="utf-8") as _wording:
    CLI11_WORDING = tuple(line.rstrip("\n") for line in _wording if line.strip() and not line.startswith("#"))

_OPTION_LINE = re.compile(r"^ {1,8}(-\S+)(?: +([A-Z][A-Z0-9_]*)(?::\S*)?(?=\s|$))?")


def option_kinds(text):
    """{long option: its value's type name, "" for a flag}, and whether the help marks one REQUIRED."""
    kinds, required = {}, False
    for line in text.splitlines():
        match = _OPTION_LINE.match(line)
        if not match:
            continue
        for name in match.group(1).split(","):
            if name.startswith("--"):
                kinds[name] = match.group(2) or ""
        required = required or "REQUIRED" in line
    return kinds, required


def swapped(word, at):
    """`word` with the characters at `at` and `at + 1` swapped: a slip of the keyboard."""
    return word[:at] + word[at + 1] + word[at] + word[at + 2:]


def cases_of(program, commands, env):
    """(words, what the error line must hold) for every command of the walk."""
    cases = []
    for words, (_, subcommands) in sorted(commands.items()):
        spelled = " ".join(words)
        if subcommands:
            cases.append((list(words), "no command given" if not words else f"`{spelled}` needs a command"))
            cases.append((list(words) + ["no-such-command"], "unknown command"))
            for word in subcommands:
                if len(word) >= 3 and word[0] != word[1]:
                    cases.append((list(words) + [swapped(word, 0)],
                                  f"did you mean `{' '.join(list(words) + [word])}`?"))
            continue
        kinds, required = option_kinds(help_walk.run_help(program, list(words), env))
        cases.append((list(words) + ["--no-such-option"], "unknown option --no-such-option"))
        if required:
            cases.append((list(words), f"`{spelled}` needs "))
        for option, kind in sorted(kinds.items()):
            if option in ("--help", "--version"):
                continue
            if option[2] != option[3]:
                cases.append((list(words) + [swapped(option, 2)], f"did you mean `{option}`?"))
            if kind:
                cases.append((list(words) + [option], f"the option {option} needs a value"))
            else:
                cases.append((list(words) + [option + "=x"], f"the option {option} takes no value"))
            if kind in ("UINT", "INT"):
                cases.append((list(words) + [option, "abc"], option))
                cases.append((list(words) + [option, "99999999999999999999999"], option))
    return cases


def faults_of(program, words, expected, env):
    name = os.path.basename(program)
    result = subprocess.run([program, *words], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=30)
    shown = f"'{' '.join([name, *words])}'"
    faults = []
    if result.returncode != 2:
        faults.append(f"{shown} exits with {result.returncode}, not 2")
    if result.stdout:
        faults.append(f"{shown} prints on standard output: {result.stdout.strip()}")
    lines = result.stderr.splitlines()
    errors = [line for line in lines if line.startswith(f"{name}: error: ")]
    if not errors or expected not in errors[0]:
        faults.append(f"{shown} says {result.stderr.strip()!r}, without an error line holding {expected!r}")
    if not any(line.startswith(f"{name}: what to do: ") for line in lines):
        faults.append(f"{shown} says {result.stderr.strip()!r}, without what to do")
    for wording in CLI11_WORDING:
        if wording in result.stderr:
            faults.append(f"{shown} shows CLI11's own text {wording!r}: {result.stderr.strip()!r}")
    return faults


def main():
    programs = sys.argv[1:]
    if not programs:
        print(__doc__, file=sys.stderr)
        return 2
    faults = []
    with tempfile.TemporaryDirectory() as home:
        env = help_walk.clean_environment(home)
        for program in programs:
            commands = help_walk.walk(program)
            cases = cases_of(program, commands, env)
            for words, expected in cases:
                faults += faults_of(program, words, expected, env)
            print(f"{program}: {len(cases)} wrong command lines of {len(commands)} commands refused")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
