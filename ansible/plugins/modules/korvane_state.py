#!/usr/bin/python
"""A whole desired state of a matrix system's manager, carried out by the
korvane tool: the same checks of the state, the same plan and its order, the
same messages as `korvane diff` and `korvane apply`."""

from __future__ import annotations

DOCUMENTATION = r"""
module: korvane_state
short_description: The whole set of users and rights tables of a matrix system's manager
description:
  - Makes the manager's users and their rights tables match a desired state, the state file of
    C(korvane apply) (TOML or JSON) or the same shape given in the play.
  - Runs the C(korvane) tool, C(korvane diff --out PLAN) and then C(korvane apply PLAN), so that the state's
    checks, the plan, its order and its messages are the tool's own. In diff mode the plan is shown as
    C(korvane diff) prints it; in check mode nothing is changed.
  - Secrets reach the tool through pipes and anonymous in-memory files of the module's process, never through
    a file on disk or its command line.
version_added: "1.0.0"
extends_documentation_fragment:
  - korvane.accounts.common
options:
  src:
    description:
      - A state file on the host that runs the module, TOML or (with a name ending in C(.json)) JSON.
      - Mutually exclusive with I(users).
    type: path
  users:
    description:
      - The state's users, in the shape of a state file's C(users) table; each user holds C(rights), a mapping
        of target to level (targets quoted), and optionally C(password_file), an absolute path.
      - Mutually exclusive with I(src).
    type: dict
  unlisted:
    description:
      - With I(users), what becomes of the manager's users that the state does not list; as the state file's
        C(unlisted) key.
    type: str
    choices: [keep, delete]
    default: keep
  prune:
    description:
      - Also delete the manager's users that the state does not list.
    type: bool
    default: false
  allow_empty:
    description:
      - Let a state that lists no users delete every user (with I(prune) or C(unlisted=delete)); without it such
        a state fails before any change.
    type: bool
    default: false
  passwords:
    description:
      - The passwords of users to be made (or, with I(reset_passwords), given a password again), a mapping of
        name to password; a user's C(password_file) comes first.
    type: dict
  reset_passwords:
    description:
      - Give the listed users that exist a password again, from the same sources as new users. Reports a
        change on every run.
    type: bool
    default: false
  korvane_path:
    description:
      - The C(korvane) tool; by default the one found on the C(PATH).
    type: path
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
requirements:
  - The C(korvane) tool (Debian's C(korvane) package) on the host that runs the module.
author:
  - Korvane developers
"""

EXAMPLES = r"""
- name: The studio floor's accounts, on every manager of the group
  korvane.accounts.korvane_state:
    manager: "{{ manager_address }}"
    admin_password: "{{ vault_admin_password }}"
    key: "{{ vault_password_key }}"
    src: files/accounts.toml
    prune: true
    passwords: "{{ vault_new_user_passwords }}"
  delegate_to: localhost

- name: A state given in the play
  korvane.accounts.korvane_state:
    manager: "{{ manager_address }}"
    admin_password: "{{ vault_admin_password }}"
    users:
      alice:
        rights: {"0011223344556677": 2}
      bob:
        rights: {}
    passwords:
      alice: "{{ vault_alice_password }}"
      bob: "{{ vault_bob_password }}"
  delegate_to: localhost
"""

RETURN = r"""
plan:
  description: The plan as C(korvane diff) prints it.
  returned: always
  type: str
  sample: "+ user bob\nPlan: 1 to add, 0 to change, 0 to delete; 2 listed users unchanged\n"
changes:
  description: The plan's changes in the order they run, each with C(change), C(user), and the rights
    C(before) and C(after).
  returned: always
  type: list
  elements: dict
results:
  description: What C(korvane apply) reported, one result a change, each with C(ok) and, on failure, C(error).
  returned: when changes were applied
  type: list
  elements: dict
summary:
  description: C(korvane apply)'s counts of changes applied, failed and not run.
  returned: when changes were applied
  type: dict
"""

import json
import os
import subprocess
import tempfile
from typing import Any, Dict, List, Mapping, Tuple

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.korvane.accounts.plugins.module_utils import korvane_common as common

# The tool's exit codes that diff ends with when all went well.
DIFF_UNCHANGED = 0
DIFF_CHANGES = 6
# The tool's time-out setting, in milliseconds.
TIMEOUT_SETTING = "KORVANE_TIMEOUT_MS"
PREFIX = "korvane: "
ERROR = "error: "


def memory_file(content: bytes) -> int:
    """An anonymous in-memory file holding content, mode 0600, at offset 0:
    a regular file that the tool reads by /dev/fd/N and no disk holds."""
    fd = os.memfd_create("korvane", 0)
    os.fchmod(fd, 0o600)
    os.write(fd, content)
    os.lseek(fd, 0, os.SEEK_SET)
    return fd


def tool_message(stderr: str, shown: Dict[str, str]) -> str:
    """The tool's messages on one line, without its name, with each of the
    task's in-memory files (/dev/fd/N) named as the task knows it."""
    lines = [line[len(PREFIX):] if line.startswith(PREFIX) else line for line in stderr.splitlines()]
    lines = [line[len(ERROR):] if line.startswith(ERROR) else line for line in lines]
    text = "; ".join(line for line in lines if line.strip())
    for path, name in shown.items():
        text = text.replace(path, name)
    return text


def inline_state(module: AnsibleModule) -> bytes:
    """The state of the play's users as a state file in JSON. Targets that YAML
    read as numbers are refused here, since JSON would make them digits."""
    users = module.params["users"]
    for name, user in users.items():
        if isinstance(user, Mapping) and isinstance(user.get("rights"), Mapping):
            for target in user["rights"]:
                if common.read_as_number(target):
                    module.fail_json(msg=common.number_refusal(f"users.{name}.rights", target))
    return json.dumps({"users": users, "unlisted": module.params["unlisted"]}).encode()


def users_emptied(plan: Mapping[str, Any]) -> int:
    """How many users a plan deletes when the state behind it lists none: a
    listed user is added, changed or counted unchanged, so a plan of deletes
    alone with no user unchanged comes from an empty state. 0 otherwise."""
    for site in plan.get("sites", []):
        changes = site.get("changes", [])
        deletes = sum(1 for change in changes if change.get("change") == "delete_user")
        if deletes and deletes == len(changes) and not site.get("unchanged"):
            return deletes
    return 0


class Tool:
    """The korvane tool, run with the task's manager, password and settings."""

    def __init__(self, module: AnsibleModule, fds: Tuple[int, ...], shown: Dict[str, str]) -> None:
        self.module = module
        self.shown = shown
        self.shown_state = next(iter(shown.values()))
        self.program = module.params["korvane_path"] or module.get_bin_path("korvane", required=True)
        self.fds = fds
        self.environment = dict(os.environ)
        if module.params["timeout"] is not None:
            self.environment[TIMEOUT_SETTING] = str(max(0, round(module.params["timeout"] * 1000)))

    def run(self, *arguments: str) -> Tuple[int, str, str]:
        params = self.module.params
        command = [self.program, "--manager", params["manager"], "--password-file", "-", "--no-prompt",
                   *arguments]
        done = subprocess.run(command, input=params["admin_password"] + "\n", capture_output=True, text=True,
                              env=self.environment, pass_fds=self.fds, check=False)
        return done.returncode, done.stdout, done.stderr

    def message(self, stderr: str, code: int, command: str) -> str:
        return tool_message(stderr, self.shown) or f"korvane {command} ended with exit code {code}"


def main() -> None:
    module = AnsibleModule(
        argument_spec=common.argument_spec(
            src={"type": "path"},
            users={"type": "dict"},
            unlisted={"type": "str", "choices": ["keep", "delete"], "default": "keep"},
            prune={"type": "bool", "default": False},
            allow_empty={"type": "bool", "default": False},
            passwords={"type": "dict", "no_log": True},
            reset_passwords={"type": "bool", "default": False, "no_log": False},
            korvane_path={"type": "path"},
        ),
        mutually_exclusive=common.MUTUALLY_EXCLUSIVE + [["src", "users"]],
        required_one_of=[["src", "users"]],
        supports_check_mode=True,
    )
    params = module.params
    common.settle_key(module)
    fds: List[int] = []
    try:
        if params["users"] is not None:
            state_fd, json_format = memory_file(inline_state(module)), True
        else:
            try:
                with open(params["src"], "rb") as source:
                    state_fd = memory_file(source.read(16 * 1024 * 1024 + 1))
            except OSError as error:
                module.fail_json(msg=f"cannot read the state file {params['src']}: {error.strerror}")
            json_format = params["src"].endswith(".json")
        fds.append(state_fd)
        common_arguments = [f"/dev/fd/{state_fd}", "--format", "json" if json_format else "toml"]
        if params["passwords"]:
            lines = "".join(f"{name}\t{password}\n" for name, password in params["passwords"].items())
            fds.append(memory_file(lines.encode()))
            common_arguments += ["--passwords", f"/dev/fd/{fds[-1]}"]
        if params["reset_passwords"]:
            common_arguments.append("--reset-passwords")
        if params["prune"]:
            common_arguments.append("--prune")
        shown = {f"/dev/fd/{state_fd}": params["src"] or "the task's users"}
        if params["passwords"]:
            shown[f"/dev/fd/{fds[-1]}"] = "the task's passwords"
        run_plan(module, Tool(module, tuple(fds), shown), common_arguments)
    finally:
        for fd in fds:
            os.close(fd)


def run_plan(module: AnsibleModule, tool: Tool, state_arguments: List[str]) -> None:
    result: Dict[str, Any] = {"changed": False}
    with tempfile.TemporaryDirectory(prefix="korvane-plan-") as folder:
        plan_path = os.path.join(folder, "accounts.plan")
        code, out, err = tool.run("diff", *state_arguments, "--out", plan_path, "--color", "never")
        if code not in (DIFF_UNCHANGED, DIFF_CHANGES):
            module.fail_json(msg=tool.message(err, code, "diff"), rc=code)
        result["plan"] = out
        plan = read_plan(plan_path)
        result["changes"] = [change for site in plan.get("sites", []) for change in site.get("changes", [])]
        emptied = users_emptied(plan)
        if emptied and not module.params["allow_empty"]:
            # A state emptied by mistake (a failed template, a cut copy) would delete every user.
            module.fail_json(msg=f"{tool.shown_state} lists no users, and pruning would delete every user of the "
                             f"manager ({emptied}); nothing was changed; give allow_empty: true to delete them all, "
                             f"or check the state", **result)
        result["changed"] = code == DIFF_CHANGES
        if module._diff:
            result["diff"] = {"prepared": out}
        if module.check_mode or code == DIFF_UNCHANGED:
            module.exit_json(**result)
        # The saved plan is carried out exactly; the state's passwords come with it.
        passwords = [a for i, a in enumerate(state_arguments) if i and state_arguments[i - 1] == "--passwords"]
        arguments = ["--output", "json", "apply", plan_path, "--yes"]
        if module.params["allow_empty"]:
            arguments.append("--allow-empty")
        if passwords:
            arguments += ["--passwords", passwords[0]]
        code, out, err = tool.run(*arguments)
    applied = parse_json(out)
    result["results"] = applied.get("results", [])
    result["summary"] = applied.get("summary", {})
    if code != 0:
        result["changed"] = any(r.get("ok") for r in result["results"])
        module.fail_json(msg=tool.message(err, code, "apply"), rc=code, **result)
    module.exit_json(**result)


def read_plan(plan_path: str) -> Dict[str, Any]:
    with open(plan_path, encoding="utf-8") as file:
        plan: Dict[str, Any] = json.load(file)
    return plan


def parse_json(text: str) -> Dict[str, Any]:
    try:
        document = json.loads(text)
    except ValueError:
        return {}
    return document if isinstance(document, dict) else {}


if __name__ == "__main__":
    main()
