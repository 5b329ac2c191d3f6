"""The package against a real korvane-manager on its own loopback address:
every method's main path, the manager's refusals as exceptions, a manager
that is not there, one that is too old, the password key missing, and the
logout at the end of a with block, the time-out setting.""" 

import os
import time
import unittest
import unittest.mock

import support

import korvane
from korvane import _library, codes


def setUpModule():
    global MANAGER
    MANAGER = support.Manager()


def tearDownModule():
    MANAGER.stop()


def session():
    return korvane.Session(MANAGER.address, password=support.ADMIN_PASSWORD)


class ManagerCase(unittest.TestCase):
    def setUp(self):
        self.addCleanup(self.no_session_left_open)

    def no_session_left_open(self):
        live = korvane.session._live
        if live is not None:
            live.close()
        self.assertIsNone(live, "the test left a Session open")

    def remove_users(self, s, *names):
        for name in names:
            if name in s.users():
                s.delete_user(name)


class MainPaths(ManagerCase):
    def test_versions(self):
        self.assertEqual(korvane.api_version(), "1.0.0.5")
        with session() as s:
            self.assertEqual(s.manager_version(), "6.1.0.0")

    def test_accounts(self):
        with session() as s:
            self.addCleanup(lambda: self.with_session(self.remove_users, "alice", "bob", "bobby", "cärol"))
            s.add_user("alice", "alice-pw-1")
            s.add_user("bob", bytearray("bob-pässwörd", "utf-8"))
            s.add_user("cärol", "")
            self.assertEqual(s.users(), ["alice", "bob", "cärol"])
            s.rename_user("bob", "bobby")
            s.rename_user("alice", "alice")        # the same name: nothing to do
            s.set_password("alice", "alice-pw-2")
            s.delete_user("cärol")
            self.assertEqual(s.users(), ["alice", "bobby"])

    def with_session(self, work, *arguments):
        with session() as s:
            work(s, *arguments)

    def test_rights(self):
        with session() as s:
            self.addCleanup(lambda: self.with_session(self.remove_users, "dave"))
            s.add_user("dave", "dave-pw-1")
            self.assertEqual(s.rights("dave"), [])
            table = [korvane.Right("0011223344556677", 2), korvane.Right(b"\x00" * 7 + b"\x01", 0),
                     korvane.Right("ffffffffffffffff", 1)]
            s.set_rights("dave", table)
            self.assertEqual(s.rights("dave"), table)
            big = [korvane.Right(i.to_bytes(8, "big"), i % 3) for i in range(1, 1025)]
            s.set_rights("dave", big)
            self.assertEqual(s.rights("dave"), big)
            s.clear_rights("dave")
            self.assertEqual(s.rights("dave"), [])

    def test_servers(self):
        with session() as s:
            self.assertEqual(s.servers(), [korvane.Server(*server) for server in support.Manager.SERVERS])

    def test_nodes_out_of_the_memory_views_reach_read_the_same(self):
        # A 32-bit Python's view of memory ends at 2 GiB: nodes above it are
        # copied out one by one. An empty view sends every node that way.
        with session() as s:
            self.addCleanup(lambda: self.with_session(self.remove_users, "erin"))
            s.add_user("erin", "")
            s.set_rights("erin", [korvane.Right(i.to_bytes(8, "big"), i % 3) for i in range(1, 40)])
            read = lambda: (s.users(), s.servers(), s.rights("erin"))
            direct = read()
            with unittest.mock.patch.object(korvane.session, "_MEMORY", memoryview(b"")):
                self.assertEqual(read(), direct)
            self.assertIn("erin", direct[0])
            self.assertEqual(len(direct[2]), 39)

    def test_names_come_back_unit_for_unit(self):
        # 15 units with surrogate pairs; a lone surrogate, which is no text
        # but a name the manager keeps, comes back as the same code point.
        names = ["\U0001F600" * 7 + "z", "lone-\udc00"]
        with session() as s:
            self.addCleanup(lambda: self.with_session(self.remove_users, *names))
            for name in names:
                s.add_user(name, "")
            self.assertEqual([n for n in s.users() if n in names], names)
            s.rename_user(names[1], "lone-\ud800")
            self.assertIn("lone-\ud800", s.users())
            s.delete_user("lone-\ud800")


class Refusals(ManagerCase):
    """Each refusal of the manager is a ManagerRefused with the status, its
    name and its text."""

    @classmethod
    def setUpClass(cls):
        with session() as s:
            s.add_user("erin", "erin-pw-1")
            s.add_user("frank", "frank-pw-1")

    @classmethod
    def tearDownClass(cls):
        with session() as s:
            for name in ("erin", "frank"):
                s.delete_user(name)

    def check(self, status, call):
        with self.assertRaises(korvane.ManagerRefused) as caught:
            call()
        table = {c.value: c for c in codes.MANAGER_STATUSES}
        error = caught.exception
        self.assertEqual((error.code, error.name, error.text), (status, table[status].name, table[status].text))
        return error

    def test_refusals(self):
        right = [korvane.Right("0102030405060708", 1)]
        with session() as s:
            cases = [
                (codes.MANAGER_STATUS_NO_SUCH_USER, lambda: s.delete_user("nobody")),
                (codes.MANAGER_STATUS_NO_SUCH_USER, lambda: s.rename_user("nobody", "somebody")),
                (codes.MANAGER_STATUS_NO_SUCH_USER, lambda: s.set_password("nobody", "nobody-pw")),
                (codes.MANAGER_STATUS_NO_SUCH_USER, lambda: s.rights("nobody")),
                (codes.MANAGER_STATUS_NO_SUCH_USER, lambda: s.set_rights("nobody", right)),
                (codes.MANAGER_STATUS_NO_SUCH_USER, lambda: s.clear_rights("nobody")),
                (codes.MANAGER_STATUS_USER_EXISTS, lambda: s.add_user("erin", "erin-pw-2")),
                (codes.MANAGER_STATUS_USER_EXISTS, lambda: s.rename_user("erin", "frank")),
                (codes.MANAGER_STATUS_RIGHTS_TOO_LONG, lambda: s.set_rights("erin", right * 1025)),
            ]
            for status, call in cases:
                with self.subTest(status=status, call=call):
                    error = self.check(status, call)
                    self.assertIn("nobody" if status == codes.MANAGER_STATUS_NO_SUCH_USER else "erin", str(error))
            self.assertTrue({"erin", "frank"} <= set(s.users()))

    def test_wrong_administrator_password(self):
        error = self.check(codes.MANAGER_STATUS_LOGIN_REFUSED,
                           lambda: korvane.Session(MANAGER.address, password="wrong-password"))
        self.assertNotIn("wrong-password", str(error))
        session().close()   # the refusal left no Session behind

    def test_a_password_under_another_key(self):
        with session() as s:
            os.environ["KORVANE_PASSWORD_KEY"] = "00" * 8 + "11" * 8 + "22" * 8
            try:
                self.check(codes.MANAGER_STATUS_BAD_PASSWORD, lambda: s.add_user("gina", "gina-pw-1"))
            finally:
                os.environ["KORVANE_PASSWORD_KEY"] = support.PASSWORD_KEY
            self.assertNotIn("gina", s.users())

    def test_a_session_the_manager_ended(self):
        idle = support.Manager(["--session-idle-s", "1"])
        self.addCleanup(idle.stop)
        with korvane.Session(idle.address, password=support.ADMIN_PASSWORD) as s:
            time.sleep(1.5)
            error = self.check(codes.MANAGER_STATUS_NOT_LOGGED_IN, s.users)
            self.assertIsInstance(error, korvane.SessionEnded)
            self.assertIsInstance(error, korvane.ManagerRefused)
            self.assertIn("log in again", error.hint)
            # The ended session closed the Session: closing again does nothing,
            # and the next Session logs in.
            self.assertTrue(s.closed)
            s.close()
        with korvane.Session(idle.address, password=support.ADMIN_PASSWORD) as again:
            self.assertIsInstance(again.users(), list)

    def test_user_limit(self):
        with session() as s:
            present = len(s.users())
            names = [f"u{i}" for i in range(295 - present)]
            try:
                for name in names:
                    s.add_user(name, "")
                self.check(codes.MANAGER_STATUS_USER_LIMIT, lambda: s.add_user("one-too-many", ""))
                self.assertEqual(len(s.users()), 295)
            finally:
                for name in names:
                    s.delete_user(name)


class LibraryFailures(ManagerCase):
    def test_no_manager_at_the_address(self):
        nobody = support.test_net.unused_address()
        with self.assertRaises(korvane.NoReply) as caught:
            korvane.Session(nobody, password=support.ADMIN_PASSWORD)
        self.assertEqual((caught.exception.code, caught.exception.name), (163, "ERR_NO_REPLY"))
        self.assertIn(nobody, str(caught.exception))

    def test_a_manager_too_old(self):
        old = support.Manager(["--version-bytes", "6.0.0.4"])
        self.addCleanup(old.stop)
        with self.assertRaises(korvane.ManagerTooOld) as caught:
            korvane.Session(old.address, password=support.ADMIN_PASSWORD)
        self.assertEqual(caught.exception.code, 165)

    def test_the_password_key_missing(self):
        del os.environ["KORVANE_PASSWORD_KEY"]
        try:
            with self.assertRaises(korvane.NoPasswordKey) as caught:
                session()
            self.assertEqual(caught.exception.code, 166)
            self.assertIn("KORVANE_PASSWORD_KEY", caught.exception.hint)
        finally:
            os.environ["KORVANE_PASSWORD_KEY"] = support.PASSWORD_KEY
        with session() as s:
            del os.environ["KORVANE_PASSWORD_KEY"]
            try:
                with self.assertRaises(korvane.NoPasswordKey):
                    s.add_user("hank", "hank-pw-1")
                with self.assertRaises(korvane.NoPasswordKey):
                    s.set_password("nobody", "nobody-pw")
                self.assertNotIn("hank", s.users())   # what needs no key still works
            finally:
                os.environ["KORVANE_PASSWORD_KEY"] = support.PASSWORD_KEY

    def test_a_manager_that_never_answers(self):
        # A listener whose connections the kernel completes but nobody reads.
        silent = support.silent_listener(self)
        os.environ["KORVANE_TIMEOUT_MS"] = "300"
        try:
            with self.assertRaises(korvane.TimedOut) as caught:
                korvane.Session(silent, password=support.ADMIN_PASSWORD)
        finally:
            del os.environ["KORVANE_TIMEOUT_MS"]
        self.assertEqual((caught.exception.code, caught.exception.name), (168, "ERR_TIMED_OUT"))
        session().close()   # the time-out left no Session behind

    def test_a_malformed_time_out_setting(self):
        os.environ["KORVANE_TIMEOUT_MS"] = "soon"
        try:
            with self.assertRaises(korvane.BadSetting) as caught:
                session()
            self.assertEqual(caught.exception.code, 167)
        finally:
            del os.environ["KORVANE_TIMEOUT_MS"]
        with session() as s:
            os.environ["KORVANE_TIMEOUT_MS"] = "86400001"
            try:
                with self.assertRaises(korvane.BadSetting):
                    s.users()
            finally:
                del os.environ["KORVANE_TIMEOUT_MS"]
            os.environ["KORVANE_TIMEOUT_MS"] = "5000"
            try:
                self.assertEqual(s.servers()[0].name, "matrix-north")
            finally:
                del os.environ["KORVANE_TIMEOUT_MS"]

    def assert_logged_out(self):
        library = _library.library()
        self.assertEqual(library.GetMatrixUserList(), -1)
        self.assertEqual(library.MatrixGetLastError(), codes.ERR_NO_SESSION)

    def test_the_end_of_a_with_block_logs_out(self):
        with session() as s:
            s.users()
        self.assert_logged_out()
        with self.assertRaises(ZeroDivisionError):
            with session() as s:
                s.users()
                1 / 0
        self.assert_logged_out()
        self.assertTrue(s.closed)
        with self.assertRaises(korvane.NoSession):
            s.users()

    def test_a_second_live_session(self):
        with session() as s:
            with self.assertRaises(korvane.SessionAlreadyOpen):
                session()
            self.assertEqual(s.servers()[0].name, "matrix-north")   # the first is undisturbed


if __name__ == "__main__":
    unittest.main()
