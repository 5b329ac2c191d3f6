"""Reads a program's --help and that of each of its commands, for the tests
that tie the manual pages and the shell completions to the programs."""

import os
import re
import subprocess
import tempfile

# Bounds of the walk: no program of the project has more.
MAX_DEPTH = 4
MAX_COMMANDS = 200

_OPTION_LINE = re.compile(r"^ {1,8}(-[^\s]+)")
_OPTION_NAME = re.compile(r"^--?[A-Za-z0-9][\w-]*$")
_COMMANDS_HEADING = re.compile(r"^(Subcommands|Commands):\s*$")


def clean_environment(home):
    """An environment without the project's settings and without profiles."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVANE_")}
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = home
    return env


def run_help(program, words, env):
    result = subprocess.run([program, *words, "--help"], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=30)
    return result.stdout + result.stderr


def parse_help(text):
    """The options and the command words that one help text lists."""
    options, commands = [], []
    in_commands = False
    for line in text.splitlines():
        if _COMMANDS_HEADING.match(line):
            in_commands = True
            continue
        if in_commands:
            if not line.strip() or not line.startswith(" "):
                in_commands = False
            else:
                commands.append(line.split()[0])
                continue
        match = _OPTION_LINE.match(line)
        if match:
            options += [name for name in match.group(1).split(",") if _OPTION_NAME.match(name)]
    return options, commands


def walk(program):
    """{command words (a tuple, () for the program itself): (options, sub-commands)}."""
    with tempfile.TemporaryDirectory() as home:
        env = clean_environment(home)
        found = {}
        pending = [()]
        while pending:
            if len(found) >= MAX_COMMANDS:
                raise RuntimeError(f"{program}: more than {MAX_COMMANDS} commands in its help")
            words = pending.pop(0)
            options, commands = parse_help(run_help(program, list(words), env))
            found[words] = (options, commands)
            if len(words) < MAX_DEPTH:
                pending += [words + (command,) for command in commands if words + (command,) not in found]
    if not found[()][1] or "--help" not in found[()][0]:
        raise RuntimeError(f"{program} --help lists no commands or no --help: the help's form changed")
    return found
