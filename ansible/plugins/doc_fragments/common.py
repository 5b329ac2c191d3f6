# The options every module of the collection takes: where the manager is,
# the administrator's password and the password key.

from __future__ import annotations


class ModuleDocFragment:
    DOCUMENTATION = r"""
options:
  manager:
    description:
      - The manager's IPv4 address or host name (port 9734).
    type: str
    required: true
  admin_password:
    description:
      - The administrator's password (6 to 15 characters), best from an C(ansible-vault) encrypted variable.
      - It is never logged nor shown.
    type: str
    required: true
  key:
    description:
      - The password key, 48 hexadecimal digits, best from an C(ansible-vault) encrypted variable.
      - It reaches the library through the C(KORVANE_PASSWORD_KEY) setting of the module's own process and is
        never written to disk.
      - Mutually exclusive with I(key_file). Without either, the library's own settings of the process
        running the module apply (C(KORVANE_PASSWORD_KEY) or C(KORVANE_PASSWORD_KEY_FILE)).
    type: str
  key_file:
    description:
      - A file holding the password key, on the host that runs the module.
      - A key file that others than its owner may read draws a warning.
    type: path
  timeout:
    description:
      - The longest wait for each reply of the manager, in seconds. Without it the library's own setting
        (C(KORVANE_TIMEOUT_MS)) applies, and by default it waits as long as the connection lives.
    type: float
requirements:
  - The C(korvane) Python package (Debian's C(python3-korvane)) and the Korvane library, for the Python
    interpreter that runs the module.
notes:
  - "The modules talk to the manager from the host they run on; the usual form is
    C(delegate_to: localhost) or C(ansible_connection: local), one inventory host a manager."
  - "A play sets the common options once with C(module_defaults) for the group
    C(group/korvane.accounts.korvane)."
"""
