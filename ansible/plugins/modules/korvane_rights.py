#!/usr/bin/python
"""A user's rights table on a matrix system's manager: exactly these
entries, or these entries merged into what is there."""

from __future__ import annotations

DOCUMENTATION = r"""
module: korvane_rights
short_description: A user's rights table on a matrix system's manager
description:
  - Sets the targets a user may reach and the level of each.
  - With I(mode=exact) the table becomes I(rights) (an empty mapping empties it); with I(mode=merge) the entries
    of I(rights) are set and the others kept.
version_added: "1.0.0"
extends_documentation_fragment:
  - korvane.accounts.common
options:
  name:
    description:
      - The user whose table it is. The user must exist (see M(korvane.accounts.korvane_user)).
    type: str
    required: true
  rights:
    description:
      - A mapping of target to level. A target is 16 hexadecimal digits, not all zero, given in quotes
        (YAML reads an unquoted C(0011223344556677) as a number, which is refused); a level is 0, 1 or 2.
    type: dict
    required: true
  mode:
    description:
      - C(exact) makes the table these entries; C(merge) sets these entries and keeps the rest.
    type: str
    choices: [exact, merge]
    default: exact
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - Korvane developers
"""

EXAMPLES = r"""
- name: Alice reaches the north matrix fully and the archive to look
  korvane.accounts.korvane_rights:
    manager: 192.0.2.10
    admin_password: "{{ vault_admin_password }}"
    name: alice
    rights:
      "0011223344556677": 2
      "8899aabbccddeeff": 1
  delegate_to: localhost

- name: Bob also reaches the south matrix, whatever else he has
  korvane.accounts.korvane_rights:
    manager: 192.0.2.10
    admin_password: "{{ vault_admin_password }}"
    name: bob
    mode: merge
    rights:
      "0123456789abcdef": 0
  delegate_to: localhost
"""

RETURN = r"""
rights:
  description: The table after the task (in check mode, as it would be), target to level.
  returned: success
  type: dict
  sample: {"0011223344556677": 2}
added:
  description: The targets added, with their levels.
  returned: always
  type: dict
removed:
  description: The targets removed, with the levels they had.
  returned: always
  type: dict
relevelled:
  description: The targets whose level changed, as [old, new].
  returned: always
  type: dict
"""

from typing import Any, Dict

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.korvane.accounts.plugins.module_utils import korvane_common as common


def main() -> None:
    module = AnsibleModule(
        argument_spec=common.argument_spec(
            name={"type": "str", "required": True},
            rights={"type": "raw", "required": True},
            mode={"type": "str", "choices": ["exact", "merge"], "default": "exact"},
        ),
        mutually_exclusive=common.MUTUALLY_EXCLUSIVE,
        supports_check_mode=True,
    )
    common.settle_settings(module)
    name = module.params["name"]
    wanted = common.check_rights(module, module.params["rights"], "rights")
    session = common.open_session(module)
    try:
        before = common.rights_of(session, name)
    except common.korvane.Error as error:
        common.close(session)
        common.failure(module, error, f"reading the rights of {name!r}")
    after = dict(before) if module.params["mode"] == "merge" else {}
    after.update(wanted)
    result: Dict[str, Any] = {
        "changed": after != before,
        "name": name,
        "rights": after,
        "added": {t: level for t, level in after.items() if t not in before},
        "removed": {t: level for t, level in before.items() if t not in after},
        "relevelled": {t: [before[t], level] for t, level in after.items() if t in before and before[t] != level},
    }
    if module._diff:
        result["diff"] = {"before": common.rights_lines(before), "after": common.rights_lines(after),
                          "before_header": f"{name} rights", "after_header": f"{name} rights"}
    if module.check_mode or after == before:
        common.close(session)
        module.exit_json(**result)
    result["changed"] = False
    entries = [common.korvane.Right(target, level) for target, level in sorted(after.items())]
    change = (f"setting the rights of {name!r}", lambda: session.set_rights(name, entries)) if entries else (
        f"clearing the rights of {name!r}", lambda: session.clear_rights(name))
    common.run_changes(module, session, [change], result)
    common.close(session)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
