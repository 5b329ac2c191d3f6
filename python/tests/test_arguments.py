"""What the package does before and around a library call, with a stand-in
for the library: the argument checks (which must call nothing), the wiping
of the password copies, the one-session rule, the lock, the logout at the end
of a with block, and where the library is looked for."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import support  # noqa: F401 (sets the library and key settings before korvane loads)

import korvane
from korvane import _library, codes

SECRET = "Secret-Pw-7"


class FakeLibrary:
    """Answers like the library, records every call, and keeps a copy of each
    password buffer as it was during the call and the buffer itself."""

    def __init__(self):
        self.calls = []
        self.last = codes.ERR_SUCCESS
        self.results = {}          # function name: (result, last error)
        self.passwords = []        # (buffer, its units during the call)
        self.in_flight = 0
        self.overlaps = 0
        self.delay = 0.0
        self.timeouts = []         # (function name, KORVANE_TIMEOUT_MS during the call)
        self.raise_after = {}      # function name: an exception raised once the call is done

    def MatrixGetLastError(self):
        return self.last

    def _answer(self, name, arguments):
        self.in_flight += 1
        try:
            if self.in_flight > 1:
                self.overlaps += 1
            if self.delay:
                time.sleep(self.delay)
            self.calls.append((name, arguments))
            password = arguments[self.PASSWORD_AT[name]] if name in self.PASSWORD_AT else None
            if password is not None:
                units = list(password)
                self.passwords.append((password, units[:units.index(0)]))
            self.timeouts.append((name, os.environ.get("KORVANE_TIMEOUT_MS")))
            result, self.last = self.results.get(name, (self.DEFAULT.get(name, 1), codes.ERR_SUCCESS))
            if name in self.raise_after:
                raise self.raise_after.pop(name)
            return result
        finally:
            self.in_flight -= 1

    PASSWORD_AT = {"LoginAdministrator": 1, "AddMatrixUser": 1, "UpdateMatrixUser": 2}
    DEFAULT = {"GetMatrixUserList": 0, "GetMatrixServerList": 0, "GetMatrixUserRights": 0,
               "GetMatrixListHead": None, "GetMatrixListNext": None}

    def __getattr__(self, name):
        if name not in _library.PROTOTYPES:
            raise AttributeError(name)
        return lambda *arguments: self._answer(name, arguments)

    def names(self):
        return [name for name, _ in self.calls]


class WithFakeLibrary(unittest.TestCase):
    def setUp(self):
        self.fake = FakeLibrary()
        patcher = mock.patch.object(_library, "library", lambda: self.fake)
        patcher.start()
        self.addCleanup(patcher.stop)
        self.addCleanup(self.no_session_left_open)

    def no_session_left_open(self):
        live = korvane.session._live
        korvane.session._live = None
        self.assertIsNone(live, "the test left a Session open")

    def open_session(self, **options):
        session = korvane.Session("127.0.0.31", password=SECRET, **options)
        self.addCleanup(session.close)
        self.fake.calls.clear()
        return session


def units_of(text):
    data = text.encode("utf-16-le", errors="surrogatepass")
    return [int.from_bytes(data[i:i + 2], "little") for i in range(0, len(data), 2)]


class ArgumentChecks(WithFakeLibrary):
    """Each mistake raises before any call, and names the argument."""

    def check_refused(self, call, argument, kind=korvane.InvalidArgument):
        with self.assertRaises(kind) as caught:
            call()
        self.assertEqual(self.fake.calls, [], "nothing may reach the library")
        if issubclass(kind, korvane.Error):
            self.assertEqual(caught.exception.argument, argument)
        self.assertIn(repr(argument), str(caught.exception))
        return caught.exception

    def test_names(self):
        session = self.open_session()
        cases = [
            ("", "name", korvane.InvalidArgument),
            ("x" * 16, "name", korvane.InvalidArgument),
            ("\U0001F600" * 8, "name", korvane.InvalidArgument),   # 16 UTF-16 units
            ("al\0ce", "name", korvane.InvalidArgument),
            (b"alice", "name", TypeError),
            (None, "name", TypeError),
        ]
        for name, argument, kind in cases:
            with self.subTest(name=name):
                self.check_refused(lambda: session.delete_user(name), argument, kind)
                self.check_refused(lambda: session.add_user(name, "password1"), argument, kind)
                self.check_refused(lambda: session.rename_user("alice", name), "new_name", kind)
                self.check_refused(lambda: session.rights(name), "user", kind)
                self.check_refused(lambda: session.clear_rights(name), "user", kind)

    def test_long_texts_and_huge_numbers_are_cut_in_messages(self):
        """A caller's text of 10^6 characters (or a number of thousands of
        digits) shows as its first 200 characters and its length."""
        session = self.open_session()
        long_name = "n" * 10 ** 6
        huge = 10 ** 5000
        cases = [
            (lambda: session.delete_user(long_name), "name", korvane.InvalidArgument, "1000000 UTF-16 units"),
            (lambda: session.rename_user("alice", long_name), "new_name", korvane.InvalidArgument,
             "1000000 UTF-16 units"),
            (lambda: session.rights("😀" * 10 ** 6), "user", korvane.InvalidArgument,
             "2000000 UTF-16 units"),
            (lambda: korvane.Right("f" * 10 ** 6, 1), "target", korvane.InvalidArgument, "(1000000 characters)"),
            (lambda: korvane.Right(b"\1" * 8, huge), "level", korvane.InvalidArgument, "about 5001 digits"),
            (lambda: korvane.Session("1" * 10 ** 6, password=SECRET), "address", korvane.InvalidArgument,
             "(1000000 characters)"),
            (lambda: korvane.Session("a" * 10 ** 6, password=SECRET), "address", korvane.AddressNotFound,
             "(1000000 characters)"),
            (lambda: korvane.Session("127.0.0.31", password=SECRET, login_value=huge), "login_value",
             korvane.InvalidArgument, "about 5001 digits"),
            (lambda: korvane.Session("127.0.0.31", password=SECRET, timeout=huge), "timeout",
             korvane.InvalidArgument, "about 5001 digits"),
        ]
        for call, argument, kind, length in cases:
            with self.subTest(argument=argument, length=length):
                error = self.check_refused(call, argument, kind)
                self.assertIn(length, str(error))
                self.assertLess(len(str(error)), 600, str(error)[:700])

    def test_an_error_of_the_callers_own_iterator_passes_as_it_is(self):
        session = self.open_session()
        good = korvane.Right("0011223344556677", 1)
        for raised in (TypeError("the caller's own"), KeyError("row 7"), korvane.InvalidArgument(
                codes.ERR_INVALID_ARGUMENT, "parsing the caller's file")):
            def rights():
                yield good
                raise raised

            with self.subTest(raised=type(raised).__name__):
                with self.assertRaises(type(raised)) as caught:
                    session.set_rights("alice", rights())
                self.assertIs(caught.exception, raised)
                self.assertEqual(self.fake.calls, [])

        class Table:
            def __getitem__(self, index):
                if index < 2:
                    return good
                raise IndexError(index)

        session.set_rights("alice", Table())   # the old iteration protocol is an iterable too
        (name, (_, array, count)), = self.fake.calls
        self.assertEqual((name, count), ("AssignMatrixUserPermissions", 2))
        self.fake.calls.clear()
        for rights in (5, None, object()):
            with self.subTest(rights=rights):
                error = self.check_refused(lambda: session.set_rights("alice", rights), "rights", TypeError)
                self.assertIn("an iterable of korvane.Right", str(error))

    def test_a_time_out_at_its_limits(self):
        """timeout= of 0 is refused; the largest, 86400 s, and the smallest
        step, 1 ms, reach the library's setting around each call."""
        self.check_refused(lambda: korvane.Session("127.0.0.31", password=SECRET, timeout=0), "timeout")
        self.check_refused(lambda: korvane.Session("127.0.0.31", password=SECRET, timeout=86400.0005), "timeout")
        for timeout, setting in ((86400, "86400000"), (86400.0, "86400000"), (0.0001, "1"), (1e-300, "1")):
            with self.subTest(timeout=timeout):
                self.fake.timeouts.clear()
                with korvane.Session("127.0.0.31", password=SECRET, timeout=timeout) as session:
                    session.delete_user("alice")
                self.assertEqual(self.fake.timeouts, [("LoginAdministrator", setting), ("DeleteMatrixUser", setting),
                                                      ("LogoutAdministrator", setting)])
                self.assertNotIn("KORVANE_TIMEOUT_MS", os.environ)

    def test_names_at_the_limits_are_passed_on(self):
        session = self.open_session()
        for name in ("a", "x" * 15, "\U0001F600" * 7 + "z", "Ünïcødé"):
            with self.subTest(name=name):
                self.fake.calls.clear()
                session.delete_user(name)
                (function, (units,)), = self.fake.calls
                self.assertEqual(list(units), units_of(name) + [0] * (16 - len(units_of(name))))

    def test_passwords(self):
        session = self.open_session()
        for password in ("short", "p" * 16, "\U0001F600" * 8, bytearray(b"12345"), bytearray(b"\xff" * 8),
                         bytearray(b"abcdef\xc3"), bytearray(b"\xc0\xafabcdef"), "pass\0word1"):
            with self.subTest(password=password):
                for call in (lambda: session.add_user("alice", password),
                             lambda: session.set_password("alice", password)):
                    error = self.check_refused(call, "password")
                    self.assertNotIn(str(password), str(error))
        for password in (b"password1", 12345678, None):
            with self.subTest(password=password):
                self.check_refused(lambda: session.add_user("alice", password), "password", TypeError)

    def test_login_arguments(self):
        cases = [
            (dict(address="127.0.0.31", password="short"), "password", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=""), "password", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, login_value=-1), "login_value", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, login_value=2 ** 32), "login_value",
             korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, login_value=True), "login_value", TypeError),
            (dict(address="", password=SECRET), "address", korvane.InvalidArgument),
            (dict(address="a" * 64 + ".example", password=SECRET), "address", korvane.AddressNotFound),
            (dict(address="10.1", password=SECRET), "address", korvane.InvalidArgument),   # never resolved
            (dict(address="127.0.0.31", password=SECRET, timeout=0), "timeout", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, timeout=-1.5), "timeout", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, timeout=86400.5), "timeout", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, timeout=float("nan")), "timeout", korvane.InvalidArgument),
            (dict(address="127.0.0.31", password=SECRET, timeout="5"), "timeout", TypeError),
            (dict(address=b"127.0.0.31", password=SECRET), "address", TypeError),
        ]
        for options, argument, kind in cases:
            with self.subTest(options={k: v for k, v in options.items() if k != "password"}):
                address = options.pop("address")
                self.check_refused(lambda: korvane.Session(address, **options), argument, kind)

    def test_login_passes_address_and_value(self):
        with korvane.Session("localhost", password=SECRET, login_value=2 ** 32 - 1) as session:
            (name, (ip, _, value)), = self.fake.calls
            self.assertEqual((name, list(ip), value), ("LoginAdministrator", [127, 0, 0, 1], 2 ** 32 - 1))
            self.assertEqual(session.address, "127.0.0.1")

    def test_rights(self):
        session = self.open_session()
        good = korvane.Right("0011223344556677", 1)
        zero = korvane.Right(bytes(8), 0)
        cases = [
            ([], "rights", korvane.InvalidArgument),
            ([good] * (korvane.MAX_RIGHTS + 1), "rights", korvane.InvalidArgument),
            ([good, good, zero, good], "rights[2]", korvane.EmptyRightsTarget),
            ([good, ("0011223344556677", 1)], "rights[1]", TypeError),
            ("0011223344556677", "rights", TypeError),
            (good, "rights", TypeError),
        ]
        for rights, argument, kind in cases:
            with self.subTest(argument=argument, kind=kind):
                self.check_refused(lambda: session.set_rights("alice", rights), argument, kind)
        error = self.check_refused(lambda: session.set_rights("alice", [good, zero]), "rights[1]",
                                   korvane.EmptyRightsTarget)
        self.assertEqual((error.code, error.name), (136, "ERR_EMPTY_RIGHTS_TARGET"))

    def test_the_largest_table_is_passed_on_as_records(self):
        session = self.open_session()
        rights = [korvane.Right(i.to_bytes(8, "big"), i % 3) for i in range(1, korvane.MAX_RIGHTS + 1)]
        session.set_rights("alice", rights)
        (name, (_, array, count)), = self.fake.calls
        self.assertEqual((name, count, len(array)), ("AssignMatrixUserPermissions", korvane.MAX_RIGHTS,
                                                     korvane.MAX_RIGHTS))
        self.assertEqual([(bytes(e.target), e.level, e.spare) for e in array[:3]],
                         [(r.target, r.level, 0) for r in rights[:3]])
        self.assertEqual(bytes(array[-1].target), korvane.MAX_RIGHTS.to_bytes(8, "big"))

    def test_right_records(self):
        self.assertEqual(korvane.Right("00112233445566Ff", 2), korvane.Right(bytes.fromhex("00112233445566ff"), 2))
        self.assertEqual(repr(korvane.Right("00112233445566ff", 2)), "Right('00112233445566ff', 2)")
        self.assertEqual(korvane.Right(bytearray(8), 0).target_hex, "0" * 16)
        for target, level, argument, kind in [
            ("0011", 0, "target", korvane.InvalidArgument),
            ("00112233445566zz", 0, "target", korvane.InvalidArgument),
            (b"\1" * 9, 0, "target", korvane.InvalidArgument),
            (12345, 0, "target", TypeError),
            (b"\1" * 8, 3, "level", korvane.InvalidArgument),
            (b"\1" * 8, -1, "level", korvane.InvalidArgument),
            (b"\1" * 8, 1.0, "level", TypeError),
        ]:
            with self.subTest(target=target, level=level):
                with self.assertRaises(kind) as caught:
                    korvane.Right(target, level)
                self.assertIn(repr(argument), str(caught.exception))
        with self.assertRaises(AttributeError):
            korvane.Right("0011223344556677", 1).level = 5


class Passwords(WithFakeLibrary):
    """The library gets the units; afterwards the buffer it got is zero, and
    the password is in no message or repr."""

    def test_copies_are_wiped_after_each_call(self):
        session = korvane.Session("127.0.0.31", password=bytearray(SECRET, "utf-8"))
        self.addCleanup(session.close)
        session.add_user("alice", "pässwörd-1")
        session.add_user("bob", "")
        session.set_password("alice", bytearray("\U0001F511-key-\u00e9", "utf-8"))
        self.fake.results["AddMatrixUser"] = (0, codes.MANAGER_STATUS_USER_EXISTS)
        with self.assertRaises(korvane.ManagerRefused):
            session.add_user("alice", "another-1")
        seen = [units for _, units in self.fake.passwords]
        self.assertEqual(seen, [units_of(SECRET), units_of("pässwörd-1"), [], units_of("\U0001F511-key-\u00e9"),
                                units_of("another-1")])
        for buffer, _ in self.fake.passwords:
            self.assertEqual(list(buffer), [0] * 16)

    def test_password_is_in_no_message_or_repr(self):
        self.fake.results["LoginAdministrator"] = (0, codes.MANAGER_STATUS_LOGIN_REFUSED)
        with self.assertRaises(korvane.ManagerRefused) as caught:
            korvane.Session("127.0.0.31", password=SECRET)
        self.fake.results.clear()
        session = korvane.Session("127.0.0.31", password=SECRET)
        self.addCleanup(session.close)
        for text in (str(caught.exception), repr(caught.exception), repr(session), repr(vars(session))):
            self.assertNotIn(SECRET, text)
        self.assertEqual(caught.exception.code, 18)

    def test_read_password(self):
        with tempfile.TemporaryDirectory() as directory:
            for content, expected in ((b"pw-one-1\r\nsecond\n", b"pw-one-1"), (b"pw-two-2", b"pw-two-2"),
                                      (b"\n", b"")):
                path = os.path.join(directory, "pw")
                with open(path, "wb") as file:
                    file.write(content)
                password = korvane.read_password(path)
                self.assertIsInstance(password, bytearray)
                self.assertEqual(password, expected)

    def test_read_password_refuses_files_that_are_no_password_file_without_waiting(self):
        """A FIFO nobody writes to ends at the deadline (cut short here), a
        FIFO with a writer gives its line, and a directory, a device or a file
        past 4096 bytes is refused naming its kind, before any read."""
        with tempfile.TemporaryDirectory() as directory:
            big = os.path.join(directory, "big")
            with open(big, "wb") as file:
                file.write(b"pw-big-1\n" + b"x" * 5000)
            sparse = os.path.join(directory, "sparse")
            with open(sparse, "wb") as file:
                file.truncate(1 << 20)
            silent = os.path.join(directory, "silent")
            os.mkfifo(silent)
            cases = ((silent, "within 0.2 s"), (directory, "is a directory"), ("/dev/zero", "is a device"),
                     (big, "is longer than 4096 bytes"), (sparse, "is longer than 4096 bytes"))
            with mock.patch.object(korvane.session, "PASSWORD_WAIT_S", 0.2):
                for path, says in cases:
                    with self.subTest(path=path), self.assertRaises(korvane.InvalidArgument) as caught:
                        korvane.read_password(path)
                    self.assertIn(says, str(caught.exception))
                    self.assertIn(path, str(caught.exception))
            piped = os.path.join(directory, "piped")
            os.mkfifo(piped)

            def write_line():
                with open(piped, "wb") as writer:
                    writer.write(b"pw-pipe-1\nrest\n")

            writer = threading.Thread(target=write_line)
            writer.start()
            try:
                self.assertEqual(korvane.read_password(piped), b"pw-pipe-1")
            finally:
                writer.join(timeout=20)


class OneSession(WithFakeLibrary):
    def test_a_second_live_session_raises_at_once(self):
        first = korvane.Session("127.0.0.31", password=SECRET)
        with self.assertRaises(korvane.SessionAlreadyOpen) as caught:
            korvane.Session("127.0.0.32", password=SECRET)
        self.assertEqual(caught.exception.code, codes.API_ERR_SESSION_IN_USE)
        self.assertEqual(self.fake.names(), ["LoginAdministrator"])
        first.close()
        korvane.Session("127.0.0.32", password=SECRET).close()
        self.assertEqual(self.fake.names(), ["LoginAdministrator", "LogoutAdministrator"] * 2)

    def test_an_interrupt_as_the_login_returns_logs_out(self):
        """Ctrl-C arrives after the library logged in but before the Session
        holds the login: the KeyboardInterrupt goes on, after a logout."""
        for result in ((1, codes.ERR_SUCCESS), (0, codes.MANAGER_STATUS_LOGIN_REFUSED)):
            with self.subTest(result=result):
                self.fake.calls.clear()
                self.fake.results["LoginAdministrator"] = result
                self.fake.raise_after["LoginAdministrator"] = KeyboardInterrupt()
                with self.assertRaises(KeyboardInterrupt):
                    korvane.Session("127.0.0.31", password=SECRET)
                self.assertEqual(self.fake.names(), ["LoginAdministrator", "LogoutAdministrator"])
                self.assertIsNone(korvane.session._live)
                self.assertEqual([units for _, units in self.fake.passwords][-1], units_of(SECRET))
                self.assertEqual(list(self.fake.passwords[-1][0]), [0] * 16)   # wiped all the same
        self.fake.results.clear()
        korvane.Session("127.0.0.31", password=SECRET).close()   # the place is free

    def test_a_failed_login_frees_the_place(self):
        self.fake.results["LoginAdministrator"] = (0, codes.ERR_NO_REPLY)
        with self.assertRaises(korvane.NoReply):
            korvane.Session("127.0.0.31", password=SECRET)
        self.fake.results.clear()
        korvane.Session("127.0.0.31", password=SECRET).close()

    def test_a_closed_session_calls_nothing(self):
        session = self.open_session()
        session.close()
        session.close()
        self.assertEqual(self.fake.names(), ["LogoutAdministrator"])
        for call in (session.users, session.servers, lambda: session.rights("alice"),
                     lambda: session.delete_user("alice"), session.manager_version):
            with self.assertRaises(korvane.NoSession):
                call()
        self.assertEqual(self.fake.names(), ["LogoutAdministrator"])
        self.assertTrue(session.closed)

    def test_the_end_of_a_with_block_logs_out_on_an_exception_too(self):
        with self.assertRaises(KeyError):
            with korvane.Session("127.0.0.31", password=SECRET):
                raise KeyError("in the block")
        self.assertEqual(self.fake.names(), ["LoginAdministrator", "LogoutAdministrator"])
        # A refused logout does not hide the block's exception...
        self.fake.results["LogoutAdministrator"] = (0, codes.ERR_NO_REPLY)
        with self.assertRaises(KeyError):
            with korvane.Session("127.0.0.31", password=SECRET):
                raise KeyError("in the block")
        # ...and raises when there is none; the session is closed either way.
        with self.assertRaises(korvane.NoReply):
            with korvane.Session("127.0.0.31", password=SECRET):
                pass
        self.fake.results.clear()
        korvane.Session("127.0.0.31", password=SECRET).close()  # the place is free again

    def test_threads_call_one_at_a_time(self):
        session = self.open_session()
        self.fake.delay = 0.001
        failures = []

        def work():
            try:
                for _ in range(15):
                    session.users()
                    session.delete_user("alice")
            except Exception as error:  # reported below, in the test's thread
                failures.append(error)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=60)
        self.assertEqual(failures, [])
        self.assertEqual(self.fake.overlaps, 0)
        self.assertEqual(self.fake.names().count("DeleteMatrixUser"), 60)


class FindingTheLibrary(unittest.TestCase):
    def load(self, library):
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        environment.pop("KORVANE_LIBRARY", None)
        if library is not None:
            environment["KORVANE_LIBRARY"] = library
        program = "import korvane\ntry:\n    korvane.api_version()\nexcept korvane.KorvaneLibraryNotFound as e:\n" \
                  "    print(e)\nelse:\n    print('loaded')\n"
        return subprocess.run([sys.executable, "-c", program], env=environment, capture_output=True, text=True,
                              timeout=60).stdout

    def test_the_setting_names_the_file(self):
        self.assertEqual(self.load(os.environ["KORVANE_LIBRARY"]), "loaded\n")
        message = self.load("/nonexistent/libkorvane.so.1")
        self.assertIn("'/nonexistent/libkorvane.so.1'", message)
        self.assertIn("KORVANE_LIBRARY", message)

    def test_a_library_that_is_not_korvane(self):
        self.assertIn("does not export MatrixGetLastError", self.load("libc.so.6"))

    def test_without_the_setting_the_loader_searches(self):
        message = self.load(None)
        if message == "loaded\n":
            self.skipTest("a libkorvane.so.1 is installed where the loader finds it")
        self.assertIn("libkorvane.so.1", message)
        self.assertIn("KORVANE_LIBRARY is not set", message)


if __name__ == "__main__":
    unittest.main()
