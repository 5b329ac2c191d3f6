"""The Ansible collection korvane.accounts with the real engine: its pages
render, its code compiles and type-checks, and plays run by ansible-playbook
against real korvane-managers on loopback addresses of their own.

Run by ctest with the build folder in KORVANE_BUILD_DIR; the staged
collection is the build's ansible/ folder."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from typing import Any, Dict, List, Optional

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "python" / "tests"))
sys.path.insert(0, str(SOURCE / "python"))
import support  # noqa: E402  (the test manager, its key and password)
import korvane  # noqa: E402

COLLECTIONS = support.BUILD / "ansible"
COLLECTION = COLLECTIONS / "ansible_collections" / "korvane" / "accounts"
MODULES = ["korvane_user", "korvane_rights", "korvane_state", "korvane_info"]
TOOL = support.BUILD / "bin" / "korvane"
# Debian's python3-mypy, for Debian's interpreter.
TYPE_CHECKER = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
# Every ansible-* run is bounded.
RUN_LIMIT_S = 240


def ansible_environment(home: str) -> Dict[str, str]:
    """The engine's settings: the staged collection, a home of the test's own,
    and the library and package of this build; the key only through the
    modules' own option."""
    environment = dict(os.environ)
    environment.pop("KORVANE_PASSWORD_KEY", None)
    environment.update({
        "ANSIBLE_COLLECTIONS_PATH": str(COLLECTIONS),
        "ANSIBLE_HOME": os.path.join(home, "ansible-home"),
        "ANSIBLE_LOCAL_TEMP": os.path.join(home, "ansible-tmp"),
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_RETRY_FILES_ENABLED": "0",
        "ANSIBLE_HOST_KEY_CHECKING": "0",
        "HOME": home,
        "PATH": f"{TOOL.parent}{os.pathsep}{os.environ.get('PATH', '')}",
        "PYTHONPATH": str(SOURCE / "python"),
    })
    return environment


class Play:
    """One playbook run in a folder of its own: the inventory, the play and
    what the engine reported through its JSON callback."""

    def __init__(self, test: unittest.TestCase) -> None:
        self.folder = tempfile.mkdtemp(prefix="korvane-ansible-test-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.environment = ansible_environment(self.folder)

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(textwrap.dedent(text))
        return path

    def inventory(self, hosts: Dict[str, str]) -> str:
        """One host a manager: name to address."""
        lines = ["[managers]"] + [f"{name} manager_address={address}" for name, address in hosts.items()]
        lines += ["[managers:vars]", "ansible_connection=local", f"ansible_python_interpreter={sys.executable}"]
        return self.write("inventory.ini", "\n".join(lines) + "\n")

    def run(self, play: str, hosts: Dict[str, str], *options: str, callback: str = "json") -> Dict[str, Any]:
        """Runs the play; the JSON document of the run (callback json), or
        {"text": ...} with another callback; "rc" the exit code either way."""
        inventory = self.inventory(hosts)
        path = self.write("play.yml", play)
        environment = dict(self.environment, ANSIBLE_STDOUT_CALLBACK=callback)
        done = subprocess.run(["ansible-playbook", "-i", inventory, path, *options], capture_output=True, text=True,
                              env=environment, timeout=RUN_LIMIT_S, cwd=self.folder, check=False)
        if callback != "json":
            return {"rc": done.returncode, "text": done.stdout + done.stderr}
        try:
            report: Dict[str, Any] = json.loads(done.stdout)
        except ValueError as error:
            raise AssertionError(f"no JSON from ansible-playbook ({done.returncode}):\n{done.stdout}\n{done.stderr}") \
                from error
        report["rc"] = done.returncode
        report["stderr"] = done.stderr
        return report


def task_results(report: Dict[str, Any], host: str) -> List[Dict[str, Any]]:
    """Each task's result for host, in the play's order."""
    results = []
    for play in report["plays"]:
        for task in play["tasks"]:
            if host in task["hosts"]:
                result = dict(task["hosts"][host])
                result["task"] = task["task"]["name"]
                results.append(result)
    return results


# The header of every play: the common options set once for the group.
HEADER = """\
- hosts: managers
  gather_facts: false
  module_defaults:
    group/korvane.accounts.korvane:
      manager: "{{ manager_address }}"
      admin_password: "%(password)s"
      key: "%(key)s"
  tasks:
"""


def play_of(tasks: str, password: Optional[str] = None) -> str:
    header = HEADER % {"password": password or support.ADMIN_PASSWORD, "key": support.PASSWORD_KEY}
    return header + textwrap.indent(textwrap.dedent(tasks), "    ")


class ManagerTest(unittest.TestCase):
    def setUp(self) -> None:
        self.manager = support.Manager()
        self.addCleanup(self.manager.stop)
        self.hosts = {"north": self.manager.address}

    def session(self) -> korvane.Session:
        """The test's own session with the manager, one for the test."""
        if getattr(self, "_session", None) is None:
            self._session = korvane.Session(self.manager.address, password=support.ADMIN_PASSWORD)
            self.addCleanup(self._session.close)
        return self._session

    def run_play(self, tasks: str, *options: str, hosts: Optional[Dict[str, str]] = None,
                 password: Optional[str] = None) -> Dict[str, Any]:
        return Play(self).run(play_of(tasks, password), hosts or self.hosts, *options)


class CollectionPages(unittest.TestCase):
    """What ansible-doc, ansible-test and mypy make of the collection."""

    def test_every_module_renders_without_a_warning(self) -> None:
        environment = ansible_environment(tempfile.mkdtemp(prefix="korvane-ansible-doc-"))
        for module in MODULES:
            with self.subTest(module=module):
                done = subprocess.run(["ansible-doc", f"korvane.accounts.{module}"], capture_output=True, text=True,
                                      env=environment, timeout=RUN_LIMIT_S, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("WARNING", done.stdout + done.stderr)
                self.assertIn("EXAMPLES", done.stdout)
                self.assertIn("RETURN VALUES", done.stdout)
                self.assertIn("admin_password", done.stdout)  # the common options' fragment
        shutil.rmtree(environment["HOME"], ignore_errors=True)

    def test_the_example_playbook_and_inventory_are_sound(self) -> None:
        environment = ansible_environment(tempfile.mkdtemp(prefix="korvane-ansible-example-"))
        self.addCleanup(shutil.rmtree, environment["HOME"], True)
        # A copy, as a user's own playbook folder would be.
        examples = pathlib.Path(shutil.copytree(COLLECTION / "examples", pathlib.Path(environment["HOME"]) / "site"))
        done = subprocess.run(["ansible-playbook", "--syntax-check", "-i", str(examples / "inventory.yml"),
                               str(examples / "accounts.yml")], capture_output=True, text=True, env=environment,
                              timeout=RUN_LIMIT_S, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotIn("WARNING", done.stdout + done.stderr)

    def test_the_code_compiles_for_the_engine_and_module_utils_type_checks(self) -> None:
        home = tempfile.mkdtemp(prefix="korvane-ansible-sanity-")
        self.addCleanup(shutil.rmtree, home, True)
        # ansible-test works on a copy whose path is the collection's.
        copy = pathlib.Path(home) / "ansible_collections" / "korvane" / "accounts"
        shutil.copytree(COLLECTION, copy)
        environment = ansible_environment(home)
        done = subprocess.run(["ansible-test", "sanity", "--test", "compile", "--python",
                               f"{sys.version_info.major}.{sys.version_info.minor}"],
                              cwd=copy, capture_output=True, text=True, env=environment, timeout=RUN_LIMIT_S,
                              check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        checked = subprocess.run([TYPE_CHECKER, "-m", "mypy", "--strict", "--no-error-summary",
                                  str(COLLECTION / "plugins" / "module_utils" / "korvane_common.py")],
                                 capture_output=True, text=True, timeout=RUN_LIMIT_S, check=False,
                                 env=dict(os.environ, MYPYPATH=str(SOURCE / "python"),
                                          MYPY_CACHE_DIR=os.path.join(home, "mypy")))
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


class UsersAndRights(ManagerTest):
    def test_users_present_renamed_and_absent_and_a_second_run_changes_nothing(self) -> None:
        tasks = """\
            - name: alice
              korvane.accounts.korvane_user: {name: alice, password: alice-pw-1}
            - name: bob renamed
              korvane.accounts.korvane_user: {name: bobby, rename_from: bob, password: bob-pw-12}
            - name: carl gone
              korvane.accounts.korvane_user: {name: carl, state: absent}
            - name: alice's rights
              korvane.accounts.korvane_rights:
                name: alice
                rights: {"0011223344556677": 2, "8899aabbccddeeff": 1}
            - name: bobby's rights merged
              korvane.accounts.korvane_rights:
                name: bobby
                mode: merge
                rights: {"0123456789ABCDEF": 0}
        """
        session = self.session()
        session.add_user("bob", "bob-pw-12")
        session.set_rights("bob", [korvane.Right("8899aabbccddeeff", 1)])
        session.add_user("carl", "carl-pw-1")
        first = task_results(self.run_play(tasks, "--diff"), "north")
        self.assertEqual([r["changed"] for r in first], [True, True, True, True, True], first)
        self.assertEqual(sorted(session.users()), ["alice", "bobby"])
        self.assertEqual(sorted((r.target_hex, r.level) for r in session.rights("alice")),
                         [("0011223344556677", 2), ("8899aabbccddeeff", 1)])
        # The merge keeps the table's entries and adds its own; the diff shows the table entry by entry.
        self.assertEqual(first[4]["diff"]["before"], "8899aabbccddeeff: 1\n")
        self.assertEqual(first[4]["diff"]["after"], "0123456789abcdef: 0\n8899aabbccddeeff: 1\n")
        self.assertEqual(first[4]["added"], {"0123456789abcdef": 0})
        second = task_results(self.run_play(tasks), "north")
        self.assertEqual([r["changed"] for r in second], [False] * 5, second)

    def test_check_mode_sends_no_change_and_says_what_would_change(self) -> None:
        tasks = """\
            - name: dana
              korvane.accounts.korvane_user: {name: dana, password: dana-pw-1}
            - name: erin's rights
              korvane.accounts.korvane_rights: {name: erin, rights: {}}
            - name: whole state
              korvane.accounts.korvane_state:
                users: {frank: {rights: {"0011223344556677": 1}}}
                passwords: {frank: frank-pw-1}
        """
        self.session().add_user("erin", "erin-pw-1")
        self.session().set_rights("erin", [korvane.Right("0011223344556677", 1)])
        # The manager logs a request after its reply: the log is taken once it holds the assignment.
        for _ in range(200):
            if "command=rights-table " in self.manager.log():
                break
            time.sleep(0.05)
        before = len(self.manager.log())
        results = task_results(self.run_play(tasks, "--check", "--diff"), "north")
        self.assertEqual([r["changed"] for r in results], [True, True, True], results)
        self.assertEqual(results[0]["applied"], ["adding the user 'dana'"])
        self.assertIn("+ user frank", results[2]["plan"])
        self.assertIn("+ user frank", results[2]["diff"]["prepared"])
        log = self.manager.log()[before:]
        self.assertIn("command=login ", log)
        for command in ("command=add ", "command=rights-table ", "command=delete ", "command=update "):
            self.assertNotIn(command, log)
        self.assertEqual(self.session().users(), ["erin"])
        self.assertEqual(self.session().rights("erin"), [korvane.Right("0011223344556677", 1)])

    def test_bad_input_fails_before_any_change_with_the_usual_msg(self) -> None:
        cases = [
            ("korvane_rights", '{name: alice, rights: {0011223344556677: 1}}', "quote the target"),
            ("korvane_rights", '{name: alice, rights: {"001122334455667": 1}}', "not 16 hexadecimal digits"),
            ("korvane_rights", '{name: alice, rights: {"00112233445566778": 1}}', "not 16 hexadecimal digits"),
            ("korvane_rights", '{name: alice, rights: {"0011223344556677": 3}}', "a level is 0, 1 or 2"),
            ("korvane_rights", '{name: alice, rights: {"0011223344556677": "2"}}', "a level is an int"),
            ("korvane_rights", '{name: alice, rights: {"0000000000000000": 1}}', "all-zero target"),
            ("korvane_user", '{name: abcdefghijklmnop, password: pw-123456}', "has 16 UTF-16 units"),
            ("korvane_user", '{name: nobody-yet}', "needs a password"),
            ("korvane_state", '{users: {}, prune: true}', "lists no users"),
            ("korvane_state", '{users: {g: {rights: {1234: 1}}}}', "quote the target"),
            ("korvane_state", '{users: {g: {rights: {"0011223344556677": 5}}}, passwords: {g: g-pw-1234}}',
             "level"),
        ]
        self.session().add_user("alice", "alice-pw-1")
        tasks = "".join(f"- name: case {i}\n  ignore_errors: true\n  korvane.accounts.{module}: {options}\n"
                        for i, (module, options, _) in enumerate(cases))
        results = task_results(self.run_play(tasks), "north")
        self.assertEqual(len(results), len(cases))
        for (module, options, words), result in zip(cases, results):
            with self.subTest(module=module, options=options):
                self.assertTrue(result.get("failed"), result)
                self.assertIn(words, result["msg"])
        self.assertEqual(self.session().users(), ["alice"])
        self.assertEqual(self.session().rights("alice"), [])

    def test_info_returns_users_rights_servers_and_versions(self) -> None:
        session = self.session()
        session.add_user("gina", "gina-pw-1")
        session.set_rights("gina", [korvane.Right("0011223344556677", 2)])
        tasks = """\
            - name: read
              korvane.accounts.korvane_info: {}
        """
        [result] = task_results(self.run_play(tasks), "north")
        self.assertFalse(result["changed"])
        self.assertEqual(result["users"], ["gina"])
        self.assertEqual(result["rights"], {"gina": {"0011223344556677": 2}})
        self.assertEqual([s["name"] for s in result["servers"]], [s[0] for s in support.Manager.SERVERS])
        self.assertEqual(result["versions"]["library"], korvane.api_version())


class WholeState(ManagerTest):
    def test_a_state_applied_then_a_second_run_changes_nothing(self) -> None:
        state = os.path.join(tempfile.mkdtemp(prefix="korvane-ansible-state-"), "accounts.toml")
        self.addCleanup(shutil.rmtree, os.path.dirname(state), True)
        with open(state, "w", encoding="utf-8") as file:
            file.write('[users.hana]\nrights = { "0011223344556677" = 2 }\n[users.ivan]\nrights = {}\n')
        self.session().add_user("old", "old-pw-12")
        tasks = f"""\
            - name: state
              korvane.accounts.korvane_state:
                src: {state}
                prune: true
                passwords: {{hana: hana-pw-1, ivan: ivan-pw-1}}
        """
        [first] = task_results(self.run_play(tasks, "--diff"), "north")
        self.assertTrue(first["changed"], first)
        self.assertIn("- user old", first["diff"]["prepared"])
        self.assertEqual([c["change"] for c in first["changes"]], ["delete_user", "add_user", "add_user", "set_rights"])
        self.assertEqual(first["summary"]["applied"], 4)
        self.assertEqual(sorted(self.session().users()), ["hana", "ivan"])
        [second] = task_results(self.run_play(tasks), "north")
        self.assertFalse(second["changed"], second)


class Fleet(unittest.TestCase):
    def test_three_managers_one_down_that_host_fails_the_others_change(self) -> None:
        managers = [support.Manager(), support.Manager()]
        for manager in managers:
            self.addCleanup(manager.stop)
        nobody = support.test_net.take_address()
        self.addCleanup(nobody.close)
        hosts = {"north": managers[0].address, "south": managers[1].address, "down": nobody.address}
        tasks = """\
            - name: jack
              korvane.accounts.korvane_user: {name: jack, password: jack-pw-1, timeout: 5}
        """
        report = Play(self).run(play_of(tasks), hosts)
        self.assertNotEqual(report["rc"], 0)
        self.assertEqual(report["stats"]["down"]["failures"], 1)
        for name in ("north", "south"):
            self.assertEqual(report["stats"][name]["changed"], 1)
            self.assertEqual(report["stats"][name]["failures"], 0)
        for manager in managers:
            with korvane.Session(manager.address, password=support.ADMIN_PASSWORD) as session:
                self.assertEqual(session.users(), ["jack"])


class Secrets(ManagerTest):
    def test_a_wrong_password_fails_with_the_status_name_and_its_hint(self) -> None:
        tasks = """\
            - name: read
              korvane.accounts.korvane_info: {}
        """
        [result] = task_results(self.run_play(tasks, password="wrong-pw-1"), "north")
        self.assertTrue(result["failed"])
        wrong = korvane.ManagerRefused(result["code"], "")
        self.assertIn(wrong.name, result["msg"])
        self.assertIn(wrong.hint, result["msg"])

    def test_a_library_that_does_not_load_fails_the_task_with_the_package_diagnosis(self) -> None:
        play = Play(self)
        play.environment["KORVANE_LIBRARY"] = os.path.join(play.folder, "missing", "libkorvane.so.1")
        [result] = task_results(play.run(play_of("- korvane.accounts.korvane_info: {}\n"), self.hosts), "north")
        self.assertTrue(result["failed"])
        self.assertIn("loading the Korvane library", result["msg"])
        self.assertIn("missing/libkorvane.so.1", result["msg"])

    def test_a_key_file_that_others_can_read_is_warned_of(self) -> None:
        play = Play(self)
        key_file = play.write("password-key", support.PASSWORD_KEY + "\n")
        os.chmod(key_file, 0o644)
        text = (HEADER.replace('      key: "%(key)s"\n', f"      key_file: {key_file}\n")
                % {"password": support.ADMIN_PASSWORD}) + "    - korvane.accounts.korvane_info: {gather: [users]}\n"
        [result] = task_results(play.run(text, self.hosts), "north")
        self.assertFalse(result.get("failed"), result)
        self.assertIn(f"{key_file} can be read by other users; chmod 600 {key_file}", result["warnings"])

    def test_a_vault_password_works_and_no_secret_reaches_the_output(self) -> None:
        play = Play(self)
        vault_password = play.write("vault.pw", "vault-secret-1\n")
        encrypted = subprocess.run(["ansible-vault", "encrypt_string", "--vault-password-file", vault_password,
                                    support.ADMIN_PASSWORD, "--name", "vault_admin_password"],
                                   capture_output=True, text=True, env=play.environment, timeout=RUN_LIMIT_S,
                                   check=True).stdout
        self.assertNotIn(support.ADMIN_PASSWORD, encrypted)
        new_password = "kim-secret-9"
        common = ['        manager: "{{ manager_address }}"', '        admin_password: "{{ vault_admin_password }}"',
                  f'        key: "{support.PASSWORD_KEY}"']
        lines = ["- hosts: managers", "  gather_facts: false", "  vars:", textwrap.indent(encrypted.rstrip(), "    "),
                 "  tasks:",
                 "    - name: kim", "      korvane.accounts.korvane_user:", *common, "        name: kim",
                 f"        password: {new_password}", "        update_password: always",
                 "    - name: state", "      korvane.accounts.korvane_state:", *common,
                 "        users: {kim: {rights: {}}, lee: {rights: {}}}", "        passwords: {lee: lee-secret-8}"]
        text = "\n".join(lines) + "\n"
        done = play.run(text, self.hosts, "--vault-password-file", vault_password, "--diff", "-vvv",
                        callback="default")
        self.assertEqual(done["rc"], 0, done["text"])
        for secret in (support.ADMIN_PASSWORD, support.PASSWORD_KEY, new_password, "lee-secret-8"):
            self.assertNotIn(secret, done["text"])
        self.assertEqual(sorted(self.session().users()), ["kim", "lee"])


if __name__ == "__main__":
    unittest.main()
