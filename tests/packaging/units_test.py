#!/usr/bin/python3
"""The systemd units of korvane-manager as the package installs them: the
manager's files are installed into a staging folder (cmake --install with
DESTDIR), each unit is checked by `systemd-analyze verify` with its programs
found in that folder, the conffile it reads must be one the install put
there, and `systemd-analyze security --offline=yes` must rate its exposure
at most 2.0. Nothing here starts systemd or the manager.

    units_test.py --build BUILD_DIR --work WORK_DIR [--cmake PROGRAM] [--systemd-analyze PROGRAM]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

UNITS = ("korvane-manager.service", "korvane-manager@.service")
MAX_EXPOSURE = 2.0
# The folder of the units under the prefix, and the prefix's own folder of
# configuration (the package moves usr/etc to /etc).
UNIT_DIR = "usr/lib/systemd/system"
PREFIX = "/usr"


def fail(message):
    print(f"units_test: {message}", file=sys.stderr)
    sys.exit(1)


def run(command, **kwargs):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          check=False, **kwargs)


def stage(cmake, build, work):
    """The manager's component installed under WORK/stage, as into /usr."""
    root = os.path.join(work, "stage")
    shutil.rmtree(root, ignore_errors=True)
    env = dict(os.environ, DESTDIR=root)
    done = run([cmake, "--install", build, "--component", "manager", "--prefix", PREFIX], env=env)
    if done.returncode != 0:
        fail(f"cmake --install of the manager's component failed:\n{done.stdout}")
    return root


def staged_path(root, path):
    """Where PATH of the installed system is in the staging folder: /etc
    files are still under the prefix there."""
    if path.startswith("/etc/"):
        return os.path.join(root, PREFIX.lstrip("/"), path.lstrip("/"))
    return os.path.join(root, path.lstrip("/"))


def settings(text, name):
    return [m.group(1).strip() for m in re.finditer(rf"^{name}=(.*)$", text, re.MULTILINE)]


def check_unit(root, work, name, analyze):
    source = os.path.join(root, UNIT_DIR, name)
    if not os.path.isfile(source):
        fail(f"{name} is not installed in {UNIT_DIR}")
    with open(source, encoding="utf-8") as file:
        text = file.read()

    # The programs the unit runs must be installed: verify checks them in the
    # staging folder, where the copy of the unit points.
    programs = set()
    for setting in ("ExecStart", "ExecReload", "ExecStop"):
        for line in settings(text, setting):
            programs.add(line.lstrip("-@:+!").split()[0])
    if not programs:
        fail(f"{name} runs no program")
    copy_text = text
    for program in programs:
        if program.startswith(PREFIX + "/"):
            staged = staged_path(root, program)
            if not os.access(staged, os.X_OK):
                fail(f"{name} runs {program}, which the install does not put there")
            copy_text = copy_text.replace(program, staged)

    # The conffile of the plain unit is the package's; the template's
    # (manager-NAME.conf) is the administrator's to make.
    for conffile in settings(text, "EnvironmentFile"):
        if "%i" not in conffile and not os.path.isfile(staged_path(root, conffile.lstrip("-"))):
            fail(f"{name} reads {conffile}, which the install does not put there")

    copy = os.path.join(work, "checked", name)
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    with open(copy, "w", encoding="utf-8") as file:
        file.write(copy_text)

    verified = run([analyze, "verify", "--man=no", copy])
    if verified.returncode != 0 or verified.stdout.strip():
        fail(f"systemd-analyze verify {name} (exit {verified.returncode}):\n{verified.stdout}")

    rated = run([analyze, "security", "--offline=yes", "--no-pager", copy])
    found = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", rated.stdout)
    if not found:
        fail(f"systemd-analyze security gave no exposure level for {name}:\n{rated.stdout}")
    exposure = float(found.group(1))
    if exposure > MAX_EXPOSURE:
        fail(f"{name}: exposure {exposure} is above {MAX_EXPOSURE}:\n{rated.stdout}")
    print(f"{name}: verified, exposure {exposure}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--systemd-analyze", default="systemd-analyze")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    root = stage(args.cmake, args.build, args.work)
    installed = sorted(os.listdir(os.path.join(root, UNIT_DIR)))
    if installed != sorted(UNITS):
        fail(f"the units installed are {installed}, not {sorted(UNITS)}")
    for name in UNITS:
        check_unit(root, args.work, name, args.systemd_analyze)


if __name__ == "__main__":
    main()
