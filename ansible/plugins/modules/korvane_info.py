#!/usr/bin/python
"""What a matrix system's manager holds: its users, their rights tables, its
servers and the versions, to register and use in a play."""

from __future__ import annotations

DOCUMENTATION = r"""
module: korvane_info
short_description: The users, rights, servers and versions of a matrix system's manager
description:
  - Reads the manager's user list, each user's rights table, the server list and the versions of the library
    and the manager, and returns them. Changes nothing.
version_added: "1.0.0"
extends_documentation_fragment:
  - korvane.accounts.common
options:
  gather:
    description:
      - What to read. C(rights) reads one table a user, which takes one exchange with the manager each.
    type: list
    elements: str
    choices: [users, rights, servers, versions]
    default: [users, rights, servers, versions]
attributes:
  check_mode:
    support: full
author:
  - Korvane developers
"""

EXAMPLES = r"""
- name: Read the manager
  korvane.accounts.korvane_info:
    manager: 192.0.2.10
    admin_password: "{{ vault_admin_password }}"
  delegate_to: localhost
  register: north

- name: Show who may reach the archive
  ansible.builtin.debug:
    msg: "{{ north.rights | dict2items | selectattr('value.8899aabbccddeeff', 'defined') | map(attribute='key') }}"
"""

RETURN = r"""
users:
  description: The users' names, in the manager's order.
  returned: when users or rights are gathered
  type: list
  elements: str
  sample: [alice, bob]
rights:
  description: Each user's rights table, target to level.
  returned: when rights are gathered
  type: dict
  sample: {"alice": {"0011223344556677": 2}}
servers:
  description: The manager's server list.
  returned: when servers are gathered
  type: list
  elements: dict
  sample: [{"name": "matrix-north", "value1": 1, "value2": 100}]
versions:
  description: The library's version and the manager's.
  returned: when versions are gathered
  type: dict
  sample: {"library": "1.0.0.5", "manager": "6.1.0.0"}
"""

from typing import Any, Dict

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.korvane.accounts.plugins.module_utils import korvane_common as common

GATHER = ["users", "rights", "servers", "versions"]


def main() -> None:
    module = AnsibleModule(
        argument_spec=common.argument_spec(
            gather={"type": "list", "elements": "str", "choices": GATHER, "default": GATHER},
        ),
        mutually_exclusive=common.MUTUALLY_EXCLUSIVE,
        supports_check_mode=True,
    )
    gather = set(module.params["gather"])
    common.settle_settings(module)
    session = common.open_session(module)
    result: Dict[str, Any] = {"changed": False}
    doing = "reading the manager"
    try:
        if gather & {"users", "rights"}:
            doing = "reading the user list"
            result["users"] = session.users()
        if "rights" in gather:
            result["rights"] = {}
            for user in result["users"]:
                doing = f"reading the rights of {user!r}"
                result["rights"][user] = common.rights_of(session, user)
        if "servers" in gather:
            doing = "reading the server list"
            result["servers"] = [server._asdict() for server in session.servers()]
        if "versions" in gather:
            result["versions"] = {"library": common.korvane.api_version(), "manager": session.manager_version()}
    except common.korvane.Error as error:
        common.close(session)
        common.failure(module, error, doing)
    common.close(session)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
