#!/usr/bin/python
"""A user account of a matrix system's manager: present, absent, renamed,
its password set."""

from __future__ import annotations

DOCUMENTATION = r"""
module: korvane_user
short_description: A user account of a matrix system's manager
description:
  - Makes a user present or absent on the manager, renames one, and sets its password.
  - A password cannot be read back, so I(update_password=always) sets it on every run and reports a change
    every run, as other account modules do; I(update_password=on_create) sets it only when the user is made.
version_added: "1.0.0"
extends_documentation_fragment:
  - korvane.accounts.common
options:
  name:
    description:
      - The user's name, 1 to 15 UTF-16 units.
    type: str
    required: true
  state:
    description:
      - Whether the user is there. C(absent) deletes it with its rights table.
    type: str
    choices: [present, absent]
    default: present
  password:
    description:
      - The user's password, 6 to 15 UTF-16 units. Needed to make a user.
    type: str
  rename_from:
    description:
      - The user's present name, when it is to be renamed to I(name). When I(name) exists already, nothing is
        renamed; when neither exists, the user is made.
    type: str
  update_password:
    description:
      - C(on_create) sets the password only when the user is made; C(always) on every run.
    type: str
    choices: [on_create, always]
    default: on_create
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - Korvane developers
"""

EXAMPLES = r"""
- name: Alice has an account
  korvane.accounts.korvane_user:
    manager: 192.0.2.10
    admin_password: "{{ vault_admin_password }}"
    key: "{{ vault_password_key }}"
    name: alice
    password: "{{ vault_alice_password }}"
  delegate_to: localhost

- name: Bob's account goes by his full name
  korvane.accounts.korvane_user:
    manager: 192.0.2.10
    admin_password: "{{ vault_admin_password }}"
    name: bob smith
    rename_from: bob
  delegate_to: localhost

- name: Carl leaves
  korvane.accounts.korvane_user:
    manager: 192.0.2.10
    admin_password: "{{ vault_admin_password }}"
    name: carl
    state: absent
  delegate_to: localhost
"""

RETURN = r"""
name:
  description: The user's name.
  returned: always
  type: str
  sample: alice
applied:
  description: The changes made, in order (in check mode, the changes that would be made).
  returned: always
  type: list
  elements: str
  sample: ["adding the user 'alice'"]
"""

from typing import Any, Callable, Dict, List, Tuple

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.korvane.accounts.plugins.module_utils import korvane_common as common


def plan(module: AnsibleModule, users: List[str]) -> List[Tuple[str, str, Any]]:
    """The changes, as (what, method, arguments), that bring the user where
    the task says."""
    params = module.params
    name, password = params["name"], params["password"]
    present = name in users
    if params["state"] == "absent":
        return [(f"deleting the user {name!r}", "delete_user", (name,))] if present else []
    changes: List[Tuple[str, str, Any]] = []
    if not present:
        old = params["rename_from"]
        if old is not None and old in users:
            changes.append((f"renaming the user {old!r} to {name!r}", "rename_user", (old, name)))
            if password is not None and params["update_password"] == "always":
                changes.append((f"setting the password of {name!r}", "set_password", (name, password)))
            return changes
        if password is None:
            module.fail_json(msg=f"the user {name!r} does not exist, and making it needs a password")
        return [(f"adding the user {name!r}", "add_user", (name, password))]
    if password is not None and params["update_password"] == "always":
        changes.append((f"setting the password of {name!r}", "set_password", (name, password)))
    return changes


def main() -> None:
    module = AnsibleModule(
        argument_spec=common.argument_spec(
            name={"type": "str", "required": True},
            state={"type": "str", "choices": ["present", "absent"], "default": "present"},
            password={"type": "str", "no_log": True},
            rename_from={"type": "str"},
            update_password={"type": "str", "choices": ["on_create", "always"], "default": "on_create",
                             "no_log": False},
        ),
        mutually_exclusive=common.MUTUALLY_EXCLUSIVE,
        supports_check_mode=True,
    )
    name = module.params["name"]
    if module.params["state"] == "absent" and module.params["rename_from"] is not None:
        module.fail_json(msg="rename_from has no place with state=absent")
    common.settle_settings(module)
    session = common.open_session(module)
    result: Dict[str, Any] = {"changed": False, "name": name, "applied": []}
    try:
        users = session.users()
    except common.korvane.Error as error:
        common.close(session)
        common.failure(module, error, "reading the user list")
    old = module.params["rename_from"]
    before_name = old if name not in users and old is not None and old in users else name
    changes = plan(module, users)
    if module._diff:
        result["diff"] = {
            "before": {"name": before_name, "state": "present" if before_name in users else "absent"},
            "after": {"name": name, "state": module.params["state"]},
        }
    if module.check_mode:
        common.close(session)
        result["applied"] = [what for what, _, _ in changes]
        result["changed"] = bool(changes)
        module.exit_json(**result)
    calls: List[Tuple[str, Callable[[], Any]]] = [
        (what, (lambda m=method, a=arguments: getattr(session, m)(*a))) for what, method, arguments in changes]
    common.run_changes(module, session, calls, result)
    common.close(session)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
