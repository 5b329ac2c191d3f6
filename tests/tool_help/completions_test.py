"""Checks that each shell completion of korvane names the tool's commands,
taken from `korvane --help` and its commands' help at test time: bash and
fish are asked to complete each group's words (`korvane `, `korvane users `),
every file must hold every command word, and zsh's must offer each as a
candidate of its _describe lists ('WORD:description'); zsh and fish also
check their file's syntax.

    completions_test.py --korvane PROGRAM --bash FILE --zsh FILE --fish FILE
                        [--zsh-shell ZSH] [--fish-shell FISH]
"""

import argparse
import shlex
import subprocess
import sys
import tempfile

import help_walk

BASH_COMPLETE = r'''
source "$1"; shift
COMP_WORDS=(korvane "$@" "")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
_korvane
printf '%s\n' "${COMPREPLY[@]}"
'''


def bash_candidates(script, words, env):
    result = subprocess.run(["bash", "-c", BASH_COMPLETE, "bash", script, *words], env=env,
                            capture_output=True, text=True, timeout=30, check=True)
    return set(result.stdout.split())


def fish_candidates(fish, script, words, env):
    line = " ".join(["korvane", *words, ""])
    command = f"source {shlex.quote(script)}; complete -C {shlex.quote(line)}"
    result = subprocess.run([fish, "--no-config", "-c", command], env=env,
                            capture_output=True, text=True, timeout=30, check=True)
    return {row.split("\t", 1)[0] for row in result.stdout.splitlines()}


def words_in(path):
    with open(path, encoding="utf-8") as file:
        text = file.read()
    return set(text.replace("'", " ").replace('"', " ").replace(":", " ").replace("(", " ")
               .replace(")", " ").replace("|", " ").split())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--korvane", required=True)
    parser.add_argument("--bash", required=True)
    parser.add_argument("--zsh", required=True)
    parser.add_argument("--fish", required=True)
    parser.add_argument("--zsh-shell")
    parser.add_argument("--fish-shell")
    arguments = parser.parse_args()

    commands = help_walk.walk(arguments.korvane)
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
            asked = " ".join(["korvane", *words, ""])
            shells = [("bash", lambda w: bash_candidates(arguments.bash, w, env))]
            if arguments.fish_shell:
                shells.append(("fish", lambda w: fish_candidates(arguments.fish_shell, arguments.fish, w, env)))
            for shell, complete in shells:
                absent = sorted(set(subcommands) - complete(list(words)))
                if absent:
                    failures.append(f"{shell} completes '{asked}' without {', '.join(absent)}")
        print(f"{len(groups)} groups of commands ({len(every_word)} words) checked")

    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
