"""Every documented example as a test. The code blocks of the README,
docs/cli.md, docs/python.md and docs/integration.md, and the examples in the
headers' comments (the lines indented under a `//` comment), are taken from
the files as they stand and run against a real korvane-manager, so that a doc
that drifts from the code fails here.

A code block (```python, ```c, ```cpp or ```sh) carries a marker on the line
before it: `<!-- example: NAME -->` runs it, `<!-- not run: REASON -->` says
why it cannot run here. The runner puts the test manager's loopback address
in place of the documented one (192.0.2.10, manager.example), the test's
password and key files where the documented ones are (its password for
u"admin-password" in C, admin.pw in the
working folder, ~/.config/korvane/key and admin.pw on a fresh home), and
skips a block that names another host. C and C++ fragments without main are
wrapped in one (all the blocks of a language in one program, built in one
compiler run); shell blocks run under bash on a fresh HOME."""

import csv
import dataclasses
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import support

import korvane

DOCS = ("README.md", "docs/cli.md", "docs/python.md", "docs/integration.md")
HEADERS = ("include/korvane/korvane.h", "include/korvane/codes.h", "include/korvane/korvane.hpp",
           "include/korvane/cpp/error.hpp", "include/korvane/cpp/text.hpp", "include/korvane/cpp/session.hpp")
CODE = ("python", "c", "cpp", "sh")
# The manager the documents name, and the C form of its address.
DOC_HOSTS = ("192.0.2.10", "manager.example")
DOC_BYTES = "{192, 0, 2, 10}"
# The administrator's password where a C block writes it out.
DOC_PASSWORD = 'u"admin-password"'
# A host the runner cannot stand in for: an IPv4 address, or a name under a
# top-level domain.
OTHER_HOST = re.compile(r"\b(?:\d{1,3}\.){3}\d{1,3}\b|\b[a-z0-9-]+(?:\.[a-z0-9-]+)*\.(?:example|net|com|org)\b")
# Python programs that take arguments, run by their own test below.
SCRIPTS = ("import_users.py", "rights_report.py")
TIMEOUT = 60

_FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.S | re.M)
_MARK = re.compile(r"<!-- (?:example: ([\w.-]+)|not run: (.+?)) -->\n\Z")


@dataclasses.dataclass
class Block:
    where: str          # file:line
    language: str
    text: str
    name: str = ""      # of an example
    reason: str = ""    # why it is not run


def doc_blocks(path):
    """The fenced blocks of a document, with their markers."""
    text = (support.SOURCE / path).read_text(encoding="utf-8")
    for found in _FENCE.finditer(text):
        before = text[:found.start()]
        mark = _MARK.search(before[before.rfind("\n", 0, len(before) - 1) + 1:])
        block = Block(f"{path}:{before.count(chr(10)) + 1}", found.group(1), found.group(2))
        if mark:
            block.name, block.reason = mark.group(1) or "", mark.group(2) or ""
        yield block


def header_blocks(path):
    """The examples of a header's opening comment, which says how the header
    is used: runs of `//` lines indented by two spaces or more beyond the
    comment's own. (Indented lines further down are notes, not programs.)"""
    lines = (support.SOURCE / path).read_text(encoding="utf-8").splitlines()
    opening = next((i for i, line in enumerate(lines) if not line.startswith("//")), len(lines))
    run, first = [], 0
    for number, line in enumerate(lines[:opening] + [""], start=1):
        if line.startswith("//   "):
            if not run:
                first = number
            run.append(line[5:])
        elif run:
            yield Block(f"{path}:{first}", "cpp", "\n".join(run) + "\n", name=f"{os.path.basename(path)}:{first}")
            run = []


def all_blocks():
    for path in DOCS:
        yield from doc_blocks(path)
    for path in HEADERS:
        yield from header_blocks(path)


def examples(language):
    return [b for b in all_blocks() if b.name and b.language == language]


def example(name):
    """A named example's text."""
    for block in all_blocks():
        if block.name == name:
            return block.text
    raise AssertionError(f"no example {name}")


class Marks(unittest.TestCase):
    def test_every_code_block_says_whether_it_runs(self):
        names = []
        for block in all_blocks():
            with self.subTest(block=block.where):
                if block.language in CODE:
                    self.assertTrue(block.name or block.reason,
                                    f"{block.where}: a {block.language} block without <!-- example: NAME --> or "
                                    "<!-- not run: REASON -->")
                elif block.name:
                    self.fail(f"{block.where}: an example of {block.language or 'no language'}, which nothing runs")
                if block.name:
                    names.append(block.name)
        self.assertEqual(len(names), len(set(names)), "two examples of one name")
        self.assertTrue(set(SCRIPTS) <= set(names))


class Manager:
    """One korvane-manager for the examples, emptied before each."""

    def __init__(self):
        self.manager = support.Manager()
        self.address = self.manager.address
        self.directory = tempfile.mkdtemp(prefix="korvane-examples-")
        self.password_file = self.path("admin.pw")
        self.key_file = self.path("key")
        for path, text in ((self.password_file, support.ADMIN_PASSWORD), (self.key_file, support.PASSWORD_KEY)):
            with open(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
                file.write(text + "\n")

    def path(self, name):
        return os.path.join(self.directory, name)

    def stop(self):
        self.manager.stop()
        shutil.rmtree(self.directory, ignore_errors=True)

    def empty(self):
        with korvane.Session(self.address, password=support.ADMIN_PASSWORD) as s:
            for user in s.users():
                s.delete_user(user)

    def users(self):
        with korvane.Session(self.address, password=support.ADMIN_PASSWORD) as s:
            return s.users()

    def placed(self, block):
        """The block's text with the test's manager in place of the
        documented one; skips the test when it names another host."""
        text = block.text
        for host in DOC_HOSTS:
            text = text.replace(host, self.address)
        text = text.replace(DOC_BYTES, "{" + self.address.replace(".", ", ") + "}")
        text = text.replace(DOC_PASSWORD, f'u"{support.ADMIN_PASSWORD}"')
        others = sorted({h for h in OTHER_HOST.findall(text) if h != self.address})
        if others:
            raise unittest.SkipTest(f"{block.where} names another host: {', '.join(others)}")
        return text

    def environment(self, **extra):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONIOENCODING="utf-8")
        environment.update(extra)
        return environment


# The C and C++ wrappers: each fragment becomes a function of one program,
# which runs the one its argument names. A fragment's #include lines go to
# the top; the C++ fragments' free names (the passwords) are given to them.
C_HEAD = "#include <stdio.h>\n#include <string.h>\n"
CPP_HEAD = """#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {
std::string given(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}
} // namespace
"""
CPP_NAMES = ('    const std::string admin_password = given("KORVANE_EXAMPLE_ADMIN_PASSWORD");\n'
             '    const std::string new_password = given("KORVANE_EXAMPLE_NEW_PASSWORD");\n')


def program(language, fragments):
    """One source file of the fragments, (name, text) each: a function a
    fragment and a main that calls the one named by its argument."""
    includes, bodies, calls = [], [], []
    signature = "int example_{}(void)" if language == "c" else "int example_{}()"
    for index, (name, text) in enumerate(fragments):
        lines = text.splitlines()
        includes += [line for line in lines if line.startswith("#include") and line not in includes]
        body = "\n".join("    " + line for line in lines if not line.startswith("#include"))
        names = CPP_NAMES if language == "cpp" else ""
        bodies.append(f"/* {name} */\nstatic {signature.format(index)} {{\n{names}{body}\n    return 0;\n}}\n")
        calls.append(f'    if (strcmp(argv[1], "{name}") == 0) return example_{index}();\n')
    head = C_HEAD if language == "c" else CPP_HEAD
    return (head + "\n".join(includes) + "\n\n" + "\n".join(bodies) +
            "\nint main(int argc, char **argv) {\n    if (argc != 2) return 2;\n" + "".join(calls) +
            "    return 2;\n}\n")


class Compiled:
    """The C and C++ examples, each language built into one program."""

    COMMANDS = {"c": ["gcc", "-std=c17"], "cpp": ["g++", "-std=c++20"]}

    def __init__(self, manager):
        self.programs = {}
        self.errors = {}
        building = []
        for language, command in self.COMMANDS.items():
            fragments = []
            for block in examples(language):
                try:
                    fragments.append((block.name, manager.placed(block)))
                except unittest.SkipTest:
                    continue
            source = manager.path(f"examples.{language}")
            with open(source, "w", encoding="utf-8") as file:
                file.write(program(language, fragments))
            binary = manager.path(f"examples-{language}")
            building.append((language, binary, subprocess.Popen(
                command + ["-Wall", "-Wextra", "-Werror", "-I", str(support.SOURCE / "include"),
                           # korvane/version.h, which the build makes
                           "-I", str(support.BUILD / "include"), source, "-o", binary,
                           str(support.BUILD / "lib" / "libkorvane.so.1"),
                           "-Wl,-rpath," + str(support.BUILD / "lib")],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)))
        for language, binary, process in building:
            output = process.communicate(timeout=TIMEOUT * 2)[0]
            if process.returncode == 0:
                self.programs[language] = binary
            else:
                self.errors[language] = output

    def run(self, test, language, name, manager, **settings):
        if language in self.errors:
            test.fail(f"the {language} examples do not build:\n{self.errors[language]}")
        return subprocess.run([self.programs[language], name], env=manager.environment(
            KORVANE_EXAMPLE_ADMIN_PASSWORD=support.ADMIN_PASSWORD, **settings), capture_output=True, text=True,
            timeout=TIMEOUT)


def outcome(done):
    return f"exit {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.manager = Manager()
        try:
            cls.compiled = Compiled(cls.manager)
        except BaseException:
            cls.manager.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.manager.stop()

    def setUp(self):
        self.manager.empty()

    def work_folder(self):
        """A fresh working folder with the administrator's password file."""
        folder = tempfile.mkdtemp(prefix="korvane-example-work-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        shutil.copy(self.manager.password_file, os.path.join(folder, "admin.pw"))
        return folder

    def test_c_blocks(self):
        for block in examples("c"):
            with self.subTest(block=block.where):
                self.manager.empty()
                self.manager.placed(block)
                done = self.compiled.run(self, "c", block.name, self.manager)
                self.assertEqual((done.returncode, done.stderr), (0, ""), outcome(done))

    def test_cpp_blocks(self):
        """Each C++ block runs on an empty manager, and again on what it left:
        a block that quotes messages (docs/cli.md's) then meets the user it
        made and, with a password too short, prints the messages its comments
        quote; every other block runs again as it ran the first time."""
        for block in examples("cpp"):
            with self.subTest(block=block.where):
                self.manager.empty()
                self.manager.placed(block)
                new = "new-pw-4711"
                first = self.compiled.run(self, "cpp", block.name, self.manager, KORVANE_EXAMPLE_NEW_PASSWORD=new)
                self.assertEqual((first.returncode, first.stderr), (0, ""), outcome(first))
                self.assertIn("alice\n", first.stdout)
                quotes = re.findall(r'//[^"\n]*"([^"\n]+)"', block.text)
                if not quotes:
                    rerun = self.compiled.run(self, "cpp", block.name, self.manager, KORVANE_EXAMPLE_NEW_PASSWORD=new)
                    self.assertEqual((rerun.returncode, rerun.stderr), (0, ""), outcome(rerun))
                    continue
                again = self.compiled.run(self, "cpp", block.name, self.manager, KORVANE_EXAMPLE_NEW_PASSWORD=new)
                self.manager.empty()
                short = self.compiled.run(self, "cpp", block.name, self.manager, KORVANE_EXAMPLE_NEW_PASSWORD="abc")
                said = [again.stderr, short.stderr]
                for quote in quotes:
                    pieces = [piece.strip() for piece in quote.split("...") if piece.strip()]
                    self.assertTrue(any(all(piece in text for piece in pieces) for text in said),
                                    f"{block.where}: no run printed {quote!r}:\n{outcome(again)}\n{outcome(short)}")

    def test_python_blocks(self):
        for block in examples("python"):
            if block.name in SCRIPTS:
                continue
            with self.subTest(block=block.where):
                self.manager.empty()
                folder = self.work_folder()
                path = os.path.join(folder, block.name)
                with open(path, "w", encoding="utf-8") as file:
                    file.write(self.manager.placed(block))
                done = subprocess.run([sys.executable, "-W", "error::ResourceWarning", path], cwd=folder,
                                      env=self.manager.environment(), capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual((done.returncode, done.stderr), (0, ""), outcome(done))

    def test_shell_blocks(self):
        """Each shell block on a fresh home: the key and password files of
        the test where the documents keep them, unless the block makes the
        key itself."""
        for block in examples("sh"):
            with self.subTest(block=block.where):
                self.manager.empty()
                text = self.manager.placed(block)
                home = tempfile.mkdtemp(prefix="korvane-example-home-")
                self.addCleanup(shutil.rmtree, home, ignore_errors=True)
                config = os.path.join(home, ".config", "korvane")
                if "key new ~/.config/korvane/key" not in text:
                    os.makedirs(config, mode=0o700)
                    shutil.copy(self.manager.key_file, os.path.join(config, "key"))
                    shutil.copy(self.manager.password_file, os.path.join(config, "admin.pw"))
                environment = {"HOME": home, "PATH": f"{support.BUILD / 'bin'}:/usr/bin:/bin", "LANG": "C.UTF-8"}
                done = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=self.work_folder(),
                                      env=environment, capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(done.returncode, 0, outcome(done))
                self.assertNotIn("error", done.stderr, outcome(done))
                if "key new ~/.config/korvane/key" in text:
                    for folder in (os.path.dirname(config), config):
                        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
                    self.assertEqual(stat.S_IMODE(os.stat(os.path.join(config, "key")).st_mode), 0o600)

    # The two scripts of docs/python.md, with their arguments.

    def run_script(self, name, *arguments):
        folder = self.work_folder()
        with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
            file.write(example(name))
        return subprocess.run([sys.executable, os.path.join(folder, name), self.manager.address,
                               self.manager.password_file, *arguments], env=self.manager.environment(),
                              capture_output=True, encoding="utf-8", timeout=TIMEOUT)

    def write_csv(self, rows):
        path = self.manager.path("users.csv")
        with open(path, "w", newline="", encoding="utf-8") as file:
            writer = csv.writer(file)
            writer.writerow(["name", "password", "rights"])
            writer.writerows(rows)
        return path

    def test_import_then_report(self):
        # A faulty right anywhere, the all-zero target too: nothing changes.
        faulty = self.run_script("import_users.py", self.write_csv([
            ["alice", "alice-pw-1", "0011223344556677:2 8899aabbccddeeff:1"],
            ["carl", "carl-pw-1", "zz:1"],                  # no target
            ["dora", "dora-pw-1", "0011223344556677:3"],    # no level
            ["emil", "emil-pw-1", "0011223344556677:1 0000000000000000:1"],   # the all-zero target
        ]))
        self.assertEqual((faulty.returncode, faulty.stdout), (2, ""), faulty.stderr)
        problems = faulty.stderr.splitlines()
        self.assertEqual(len(problems), 4, faulty.stderr)
        self.assertTrue(problems[0].startswith("line 3 (carl): ") and "'zz' is not 16 hexadecimal digits"
                        in problems[0], problems[0])
        self.assertTrue(problems[1].startswith("line 4 (dora): ") and "'level'" in problems[1], problems[1])
        self.assertTrue(problems[2].startswith("line 5 (emil): ") and "all-zero target" in problems[2], problems[2])
        self.assertIn("nothing was changed", problems[3])
        self.assertEqual(self.manager.users(), [])

        imported = self.run_script("import_users.py", self.write_csv([
            ["alice", "alice-pw-1", "0011223344556677:2 8899aabbccddeeff:1"],
            ["bob", "", ""],
            ["zoë", "zoë-pässwort", "00000000000000a1:0"],
            ["alice", "again-pw-1", ""],             # exists already
        ]))
        self.assertEqual(imported.returncode, 1, imported.stderr)
        self.assertEqual(imported.stdout.splitlines(),
                         ["added alice with 2 rights", "added bob with 0 rights", "added zoë with 1 rights"])
        problems = imported.stderr.splitlines()
        self.assertEqual(len(problems), 1, imported.stderr)
        self.assertTrue(problems[0].startswith("alice: user exists"), problems[0])

        with korvane.Session(self.manager.address, password=support.ADMIN_PASSWORD) as s:
            self.assertEqual(s.users(), ["alice", "bob", "zoë"])
            self.assertEqual(s.rights("alice"), [korvane.Right("0011223344556677", 2),
                                                 korvane.Right("8899aabbccddeeff", 1)])

        report = self.run_script("rights_report.py")
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertEqual(list(csv.reader(io.StringIO(report.stdout))), [
            ["user", "target", "level"],
            ["alice", "0011223344556677", "2"],
            ["alice", "8899aabbccddeeff", "1"],
            ["bob", "", ""],
            ["zoë", "00000000000000a1", "0"],
        ])

        clean = self.run_script("import_users.py", self.write_csv([["erik", "erik-pw-1", ""]]))
        self.assertEqual((clean.returncode, clean.stdout, clean.stderr), (0, "added erik with 0 rights\n", ""))


if __name__ == "__main__":
    unittest.main()
