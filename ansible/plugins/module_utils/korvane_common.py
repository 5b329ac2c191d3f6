"""What the collection's modules share: the common options, the library's
settings in the module's own process, the session, and the words of a
failure, which are the Python package's own (its code's name, text and hint)."""

from __future__ import annotations

import os
import stat
import traceback
from typing import Any, Dict, List, Mapping, NoReturn, Optional, Protocol, Tuple, cast

try:
    import korvane
except ImportError:
    korvane = None  # type: ignore[assignment]
    IMPORT_ERROR: Optional[str] = traceback.format_exc()
else:
    IMPORT_ERROR = None

# The settings the library reads in the process that loads it.
KEY_SETTING = "KORVANE_PASSWORD_KEY"
KEY_FILE_SETTING = "KORVANE_PASSWORD_KEY_FILE"

COMMON_OPTIONS: Dict[str, Dict[str, Any]] = {
    "manager": {"type": "str", "required": True},
    "admin_password": {"type": "str", "required": True, "no_log": True},
    "key": {"type": "str", "no_log": True},
    "key_file": {"type": "path"},
    "timeout": {"type": "float"},
}
MUTUALLY_EXCLUSIVE: List[List[str]] = [["key", "key_file"]]

class Module(Protocol):
    """The part of AnsibleModule the helpers use."""

    params: Dict[str, Any]
    check_mode: bool

    def fail_json(self, msg: str, **kwargs: Any) -> NoReturn: ...

    def warn(self, warning: str) -> None: ...


def argument_spec(**own: Dict[str, Any]) -> Dict[str, Dict[str, Any]]:
    """The module's own options with the common ones."""
    spec = dict(COMMON_OPTIONS)
    spec.update(own)
    return spec


def failure(module: Module, error: BaseException, doing: str, **result: Any) -> NoReturn:
    """Fails the task with the package's words for error: what was being done,
    the code's name and meaning, and what to do about it."""
    if korvane is not None and isinstance(error, korvane.Error):
        message = str(error)
        if error.hint:
            message += f"; what to do: {error.hint}"
        module.fail_json(msg=message, code=error.code, code_name=error.name, hint=error.hint, **result)
    module.fail_json(msg=f"{doing}: {error}", **result)


def settle_settings(module: Module) -> None:
    """Loads the package and the library and puts the key where the library
    reads it, in this process's environment only; fails the task with the
    package's own diagnosis when either does not load."""
    if korvane is None:
        module.fail_json(msg="the Python package korvane is not installed for this interpreter; install "
                         "python3-korvane, or set ansible_python_interpreter to a Python that has it",
                         exception=IMPORT_ERROR)
    settle_key(module)
    try:
        korvane.api_version()
    except korvane.Error as error:
        failure(module, error, "loading the Korvane library")


def settle_key(module: Module) -> None:
    """Puts the task's key (or key file) where the library reads it, in this
    process's environment, which the tool run from it inherits."""
    key = module.params.get("key")
    key_file = module.params.get("key_file")
    if key is not None:
        os.environ[KEY_SETTING] = key
        os.environ.pop(KEY_FILE_SETTING, None)
    elif key_file is not None:
        warn_if_readable(module, key_file)
        os.environ[KEY_FILE_SETTING] = key_file
        os.environ.pop(KEY_SETTING, None)


def warn_if_readable(module: Module, path: str) -> None:
    """The tool's warning for a key file that others may read."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return  # the library names what is wrong with it
    if stat.S_ISREG(mode) and mode & (stat.S_IRGRP | stat.S_IROTH):
        module.warn(f"{path} can be read by other users; chmod 600 {path}")


def open_session(module: Module) -> "korvane.Session":
    """The administrator session of the module's manager (after settle_settings)."""
    params = module.params
    try:
        return korvane.Session(params["manager"], password=params["admin_password"], timeout=params.get("timeout"))
    except korvane.Error as error:
        failure(module, error, f"logging in to {params['manager']}")


def read_as_number(target: Any) -> bool:
    """Whether a target looks as if YAML read it as a number: an unquoted
    0011223344556677 is an integer to YAML, and reaches the module as the
    digits of another number (the module's arguments carry keys as text)."""
    if isinstance(target, (int, float)) and not isinstance(target, bool):
        return True
    return isinstance(target, str) and target.isdigit() and len(target) != 16


def number_refusal(option: str, target: Any) -> str:
    return (f"{option}: the target {str(target)!r} is not 16 hexadecimal digits; written without quotes, a target "
            f"such as 0011223344556677 is read by YAML as a number: quote the target (\"0011223344556677\")")


def check_rights(module: Module, rights: Any, option: str) -> Dict[str, int]:
    """A mapping of target to level, checked whole by the package's own rules
    before anything is sent; targets come back as 16 lower-case digits."""
    if not isinstance(rights, Mapping):
        module.fail_json(msg=f"{option}: a mapping of target to level, not {type(rights).__name__}")
    checked: Dict[str, int] = {}
    for target, level in rights.items():
        if read_as_number(target):
            module.fail_json(msg=number_refusal(option, target))
        try:
            right = korvane.Right(cast(Any, target), level)
        except (korvane.Error, TypeError) as error:
            module.fail_json(msg=f"{option}: {error}")
        if not any(right.target):
            empty = korvane.EmptyRightsTarget(korvane.EmptyRightsTarget.code_value, f"the target {right.target_hex}")
            module.fail_json(msg=f"{option}: {empty}")
        if right.target_hex in checked:
            module.fail_json(msg=f"{option}: the target {right.target_hex} is given twice")
        checked[right.target_hex] = right.level
    return checked


def rights_of(session: "korvane.Session", user: str) -> Dict[str, int]:
    """A user's rights table as a mapping of target to level."""
    return {right.target_hex: right.level for right in session.rights(user)}


def rights_lines(rights: Mapping[str, int]) -> str:
    """A rights table for --diff: one "TARGET: LEVEL" line an entry, in order."""
    return "".join(f"{target}: {level}\n" for target, level in sorted(rights.items()))


def exists(session: "korvane.Session", name: str) -> bool:
    return name in session.users()


def close(session: "korvane.Session") -> None:
    """Logs out; a failed logout is no failure of the task's changes."""
    try:
        session.close()
    except Exception:  # noqa: BLE001 - the session ends on the manager's idle limit
        pass


def run_changes(module: Module, session: "korvane.Session", changes: List[Tuple[str, Any]],
                result: Dict[str, Any]) -> None:
    """Makes the changes in order, each a (what, call) pair; a failure fails the
    task with the changes made before it, so that a re-run knows what is left."""
    done: List[str] = result.setdefault("applied", [])
    for what, call in changes:
        try:
            call()
        except korvane.Error as error:
            close(session)
            result["failed_change"] = what
            failure(module, error, what, **result)
        done.append(what)
        result["changed"] = True
