"""The two examples of docs/python.md, taken from the page as it stands and
run as programs against a real korvane-manager."""

import csv
import io
import os
import re
import subprocess
import sys
import tempfile
import unittest

import support

import korvane

PAGE = (support.SOURCE / "docs" / "python.md").read_text()


def example(name):
    found = re.search(r"<!-- example: " + re.escape(name) + r" -->\n```python\n(.*?)```", PAGE, re.S)
    if found is None:
        raise AssertionError(f"docs/python.md has no example {name}")
    return found.group(1)


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = support.Manager()
        cls.directory = tempfile.TemporaryDirectory()
        cls.password_file = cls.path("admin.pw")
        with open(os.open(cls.password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(support.ADMIN_PASSWORD + "\n")
        for name in ("import_users.py", "rights_report.py"):
            with open(cls.path(name), "w") as file:
                file.write(example(name))

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()
        cls.directory.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.directory.name, name)

    def run_example(self, name, *arguments):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONIOENCODING="utf-8")
        return subprocess.run([sys.executable, self.path(name), self.manager.address,
                               self.password_file, *arguments], env=environment, capture_output=True,
                              encoding="utf-8", timeout=120)

    def write_csv(self, name, rows):
        with open(self.path(name), "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow(["name", "password", "rights"])
            writer.writerows(rows)
        return self.path(name)

    def test_import_then_report(self):
        users = self.write_csv("users.csv", [
            ["alice", "alice-pw-1", "0011223344556677:2 8899aabbccddeeff:1"],
            ["bob", "", ""],
            ["zoë", "zoë-pässwort", "00000000000000a1:0"],
            ["alice", "again-pw-1", ""],             # exists already
            ["carl", "carl-pw-1", "zz:1"],           # no target
            ["dora", "dora-pw-1", "0011223344556677:3"],   # no level
        ])
        imported = self.run_example("import_users.py", users)
        self.assertEqual(imported.returncode, 1, imported.stderr)
        self.assertEqual(imported.stdout.splitlines(),
                         ["added alice with 2 rights", "added bob with 0 rights", "added zoë with 1 rights"])
        problems = imported.stderr.splitlines()
        self.assertEqual(len(problems), 3, imported.stderr)
        self.assertTrue(problems[0].startswith("alice: user exists"), problems[0])
        self.assertIn("'zz' is not 16 hexadecimal digits", problems[1])
        self.assertIn("'level'", problems[2])

        with korvane.Session(self.manager.address, password=support.ADMIN_PASSWORD) as s:
            self.assertEqual(s.users(), ["alice", "bob", "zoë"])
            self.assertEqual(s.rights("alice"), [korvane.Right("0011223344556677", 2),
                                                 korvane.Right("8899aabbccddeeff", 1)])

        report = self.run_example("rights_report.py")
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertEqual(list(csv.reader(io.StringIO(report.stdout))), [
            ["user", "target", "level"],
            ["alice", "0011223344556677", "2"],
            ["alice", "8899aabbccddeeff", "1"],
            ["bob", "", ""],
            ["zoë", "00000000000000a1", "0"],
        ])

        clean = self.run_example("import_users.py", self.write_csv("more.csv", [["erik", "erik-pw-1", ""]]))
        self.assertEqual((clean.returncode, clean.stdout, clean.stderr), (0, "added erik with 0 rights\n", ""))


if __name__ == "__main__":
    unittest.main()
