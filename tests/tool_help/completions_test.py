"""Checks that each shell completion of a program (korvane, korvane-manager)
names the program's commands, taken from its --help and its commands' help
at test time: bash and fish are asked to complete each group's words
(`korvane `, `korvane users `), every file must hold every command word, and
zsh's must offer each as a candidate of its _describe lists
('WORD:description'); zsh and fish also check their file's syntax.

With --options, each file must also name every option of every command's
help and no option that no help lists; bash and fish, asked to complete a
command's options, must offer each of its long options and nothing that the
command does not take; and an option that takes a file (--db, --to, --log,
--*-file) must complete to the files of the folder it is asked in.

    completions_test.py --program PROGRAM --bash FILE --zsh FILE --fish FILE
                        [--zsh-shell ZSH] [--fish-shell FISH] [--options]
"""

import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile

import help_walk

# The script, the program's name and its completion function, then the words
# before the one completed, which is the last (empty for a new word).
BASH_COMPLETE = r'''
source "$1"; name=$2; function=$3; shift 3
COMP_WORDS=("$name" "$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
"$function"
printf '%s\n' "${COMPREPLY[@]}"
'''

# An option that takes a file: --db, --to, --log and the --*-file ones.
FILE_OPTION = re.compile(r"^--(db|to|log|[\w-]+-file)$")
# An option's name where a completion file names it: as it is typed in bash
# and zsh, as `-l NAME` and `-s X` in fish.
LONG_OPTION = re.compile(r"(?<![\w-])--[A-Za-z][\w-]*")
SHORT_OPTION = re.compile(r"(?<![\w-])-[A-Za-z](?![\w-])")
FISH_OPTION = re.compile(r"(?<![\w-])-([ls]) ([\w-]+)")


def options_in(path, shell):
    """(every option name the file holds, its long option names)."""
    with open(path, encoding="utf-8") as file:
        text = file.read()
    if shell == "fish":
        completes = "\n".join(line for line in text.splitlines() if line.lstrip().startswith("complete "))
        found = {("--" if kind == "l" else "-") + name for kind, name in FISH_OPTION.findall(completes)}
    else:
        found = set(LONG_OPTION.findall(text)) | set(SHORT_OPTION.findall(text))
    return found, {name for name in found if name.startswith("--")}


def bash_candidates(script, program, words, env, typed="", cwd=None):
    name = os.path.basename(program)
    function = "_" + name.replace("-", "_")
    result = subprocess.run(["bash", "-c", BASH_COMPLETE, "bash", os.path.abspath(script), name, function, *words,
                             typed], env=env,
                            capture_output=True, text=True, timeout=30, check=True, cwd=cwd)
    return set(result.stdout.split())


def fish_candidates(fish, script, program, words, env, typed="", cwd=None):
    line = " ".join([os.path.basename(program), *words, typed])
    command = f"source {shlex.quote(os.path.abspath(script))}; complete -C {shlex.quote(line)}"
    result = subprocess.run([fish, "--no-config", "-c", command], env=env,
                            capture_output=True, text=True, timeout=30, check=True, cwd=cwd)
    return {row.split("\t", 1)[0] for row in result.stdout.splitlines()}


def option_faults(arguments, commands, env):
    """The faults of the completions' options against the commands' help."""
    paths = (("bash", arguments.bash), ("zsh", arguments.zsh), ("fish", arguments.fish))
    every_option = {option for options, _ in commands.values() for option in options}
    faults = []
    for shell, path in paths:
        named, in_file = options_in(path, shell)
        for words, (options, _) in sorted(commands.items()):
            absent = sorted(set(options) - named)
            if absent:
                faults.append(f"{path} ({shell}) does not name the options {', '.join(absent)} of "
                              f"'{' '.join(words) or '(the program)'}'")
        unknown = sorted(in_file - every_option)
        if unknown:
            faults.append(f"{path} ({shell}) names long options that no --help lists: {', '.join(unknown)}")

    shells = [("bash", lambda w, typed, cwd=None: bash_candidates(arguments.bash, arguments.program, w, env, typed, cwd))]
    if arguments.fish_shell:
        shells.append(("fish", lambda w, typed, cwd=None: fish_candidates(arguments.fish_shell, arguments.fish,
                                                                          arguments.program, w, env, typed, cwd)))
    with tempfile.TemporaryDirectory() as folder:
        open(os.path.join(folder, "store.db"), "w", encoding="utf-8").close()
        for words, (options, subcommands) in sorted(commands.items()):
            if subcommands:
                continue
            takes = {option for option in options if option.startswith("--")}
            for shell, complete in shells:
                offered = {word for word in complete(list(words), "--") if word.startswith("--")}
                asked = " ".join([os.path.basename(arguments.program), *words, "--"])
                if takes - offered:
                    faults.append(f"{shell} completes '{asked}' without {', '.join(sorted(takes - offered))}")
                if offered - takes:
                    faults.append(f"{shell} completes '{asked}' with {', '.join(sorted(offered - takes))}, "
                                  f"which it does not take")
                for option in sorted(o for o in takes if FILE_OPTION.match(o)):
                    if "store.db" not in complete([*words, option], "", folder):
                        faults.append(f"{shell} completes no file name after "
                                      f"'{' '.join([os.path.basename(arguments.program), *words, option])}'")
    return faults


def words_in(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    return set(text.replace("'", " ").replace('"', " ").replace(":", " ").replace("(", " ")
               .replace(")", " ").replace("|", " ").split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", "--korvane", required=True)
    parser.add_argument("--bash", required=True)
    parser.add_argument("--zsh", required=True)
    parser.add_argument("--fish", required=True)
    parser.add_argument("--zsh-shell")
    parser.add_argument("--fish-shell")
    parser.add_argument("--options", action="store_true")
    arguments = parser.parse_args()

    commands = help_walk.walk(arguments.program)
    groups = {words: subcommands for words, (_, subcommands) in commands.items() if subcommands}
    every_word = {word for words in commands for word in words}
    failures = []

    for shell, path in (("bash", arguments.bash), ("zsh", arguments.zsh), ("fish", arguments.fish)):
        absent = sorted(every_word - words_in(path))
        if absent:
            failures.append(f"{path} ({shell}) does not name the command words {', '.join(absent)}")

    with open(arguments.zsh, encoding="utf-8") as file:
        zsh_text = file.read()
    absent = sorted(word for word in every_word if f"'{word}:" not in zsh_text)
    if absent:
        failures.append(f"{arguments.zsh} (zsh) offers no candidate 'WORD:description' for {', '.join(absent)}")

    if arguments.zsh_shell:
        result = subprocess.run([arguments.zsh_shell, "-n", arguments.zsh], capture_output=True, text=True)
        if result.returncode != 0:
            failures.append(f"{arguments.zsh}: zsh -n fails: {result.stderr.strip()}")
    if arguments.fish_shell:
        result = subprocess.run([arguments.fish_shell, "--no-execute", arguments.fish], capture_output=True,
                                text=True)
        if result.returncode != 0:
            failures.append(f"{arguments.fish}: fish --no-execute fails: {result.stderr.strip()}")

    with tempfile.TemporaryDirectory() as home:
        env = help_walk.clean_environment(home)
        for words, subcommands in sorted(groups.items()):
            asked = " ".join([os.path.basename(arguments.program), *words, ""])
            shells = [("bash", lambda w: bash_candidates(arguments.bash, arguments.program, w, env))]
            if arguments.fish_shell:
                shells.append(("fish", lambda w: fish_candidates(arguments.fish_shell, arguments.fish,
                                                                 arguments.program, w, env)))
            for shell, complete in shells:
                offered = complete(list(words))
                absent = sorted(set(subcommands) - offered)
                if absent:
                    failures.append(f"{shell} completes '{asked}' without {', '.join(absent)}")
                if arguments.options:
                    known = set(subcommands) | set(commands[words][0])
                    unknown = sorted(offered - known)
                    if unknown:
                        failures.append(f"{shell} completes '{asked}' with {', '.join(unknown)}, which it does not take")
        if arguments.options:
            failures += option_faults(arguments, commands, env)
        print(f"{len(groups)} groups of commands ({len(every_word)} words) checked"
              + (f", with the options of {len(commands)} commands" if arguments.options else ""))

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
