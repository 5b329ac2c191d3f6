"""One state of 100 users with rights applied to 20 managers on loopback:
`ansible-playbook -f 8` with korvane.accounts.korvane_state beside
`korvane apply --managers --parallel 8`, each on managers of its own with
fresh stores, then a second run of each that changes nothing. Prints the
medians of the rounds, in seconds.

    python3 bench/ansible_fleet.py [--rounds N] [--managers N] BUILD_DIR"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List

SOURCE = pathlib.Path(__file__).resolve().parents[1]
USERS = 100


def state_text() -> str:
    """100 users, each with two entries."""
    return "".join(f'[users.u{i:03d}]\nrights = {{ "{i + 1:016x}" = 2, "{i + 0x1000:016x}" = 1 }}\n'
                   for i in range(USERS))


def passwords_text() -> str:
    return "".join(f"u{i:03d}\tpw-{i:03d}-bench\n" for i in range(USERS))


def timed(command: List[str], **options: Any) -> float:
    start = time.monotonic()
    done = subprocess.run(command, capture_output=True, text=True, timeout=900, **options)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        raise SystemExit(f"{command[0]} failed ({done.returncode}):\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--managers", type=int, default=20)
    arguments = parser.parse_args()
    build = pathlib.Path(arguments.build).resolve()
    os.environ["KORVANE_BUILD_DIR"] = str(build)
    sys.path.insert(0, str(SOURCE / "python" / "tests"))
    import support  # the test manager, its key and password

    folder = tempfile.mkdtemp(prefix="korvane-bench-ansible-")
    try:
        work = pathlib.Path(folder)
        (work / "accounts.toml").write_text(state_text())
        passwords = work / "passwords.txt"
        passwords.write_text(passwords_text())
        passwords.chmod(0o600)
        admin = work / "admin.pw"
        admin.write_text(support.ADMIN_PASSWORD + "\n")
        admin.chmod(0o600)
        environment = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=str(build / "ansible"), HOME=folder,
                           ANSIBLE_LOCAL_TEMP=str(work / "ansible-tmp"), PYTHONPATH=str(SOURCE / "python"),
                           PATH=f"{build / 'bin'}{os.pathsep}{os.environ.get('PATH', '')}")
        (work / "play.yml").write_text(f"""\
- hosts: managers
  gather_facts: false
  tasks:
    - korvane.accounts.korvane_state:
        manager: "{{{{ manager_address }}}}"
        admin_password: "{support.ADMIN_PASSWORD}"
        key: "{support.PASSWORD_KEY}"
        src: {work / 'accounts.toml'}
        passwords: "{{{{ passwords }}}}"
""")
        figures: Dict[str, List[float]] = {"tool": [], "tool again": [], "ansible": [], "ansible again": []}
        for _ in range(arguments.rounds):
            for way in ("tool", "ansible"):
                managers = [support.Manager() for _ in range(arguments.managers)]
                try:
                    if way == "tool":
                        inventory = work / "sites.toml"
                        inventory.write_text("".join(f'[site{i}]\nmanager = "{m.address}"\n'
                                                     for i, m in enumerate(managers)))
                        command = [str(build / "bin" / "korvane"), "--password-file", str(admin), "--no-prompt",
                                   "apply", str(work / "accounts.toml"), "--managers", str(inventory),
                                   "--parallel", "8", "--passwords", str(passwords)]
                    else:
                        inventory = work / "inventory.ini"
                        inventory.write_text("[managers]\n" + "".join(f"site{i} manager_address={m.address}\n"
                                                                      for i, m in enumerate(managers))
                                             + f"[managers:vars]\nansible_connection=local\n"
                                             f"ansible_python_interpreter={sys.executable}\n")
                        variables = work / "passwords.yml"
                        variables.write_text("passwords:\n" + "".join(f"  u{i:03d}: pw-{i:03d}-bench\n"
                                                                      for i in range(USERS)))
                        command = ["ansible-playbook", "-f", "8", "-i", str(inventory), str(work / "play.yml"),
                                   "-e", f"@{variables}"]
                    figures[way].append(timed(command, env=environment, cwd=folder))
                    figures[f"{way} again"].append(timed(command, env=environment, cwd=folder))
                finally:
                    for manager in managers:
                        manager.stop()
        print(f"{USERS} users with 2 entries each, {arguments.managers} managers, 8 at a time, "
              f"median of {arguments.rounds} rounds:")
        for name, values in figures.items():
            print(f"  {name:14s} {statistics.median(values):7.2f} s")
        print(f"  ansible / tool: {statistics.median(figures['ansible']) / statistics.median(figures['tool']):.2f}x "
              f"(applying), {statistics.median(figures['ansible again']) / statistics.median(figures['tool again']):.2f}x"
              f" (nothing to change)")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
