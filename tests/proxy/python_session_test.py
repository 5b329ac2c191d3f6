"""The Python package through the decoding proxy program (korvane-manager
proxy --mirror-source): a session of every method, refusals among them,
gives the same results and the same exceptions as against a manager
directly, and the proxy's log holds a record for each frame."""

import json
import os
import subprocess
import tempfile
import time
import unittest

import support

import korvane

def outcome(call):
    """What a call gives: its result, or the kind and code of its exception."""
    try:
        return ("result", call())
    except korvane.Error as error:
        return ("error", type(error).__name__, error.code)


def whole_session(address):
    """Every method of a session, in one fixed order, with its outcomes."""
    right = korvane.Right("0011223344556677", 2)
    outcomes = [("wrong password", outcome(lambda: korvane.Session(address, password="wrong-pw-1").close()))]
    with korvane.Session(address, password=support.ADMIN_PASSWORD, login_value=0x01020304) as s:
        steps = [
            ("manager version", s.manager_version),
            ("add", lambda: s.add_user("alice", "alice-pw-1")),
            ("add again", lambda: s.add_user("alice", "alice-pw-1")),
            ("add without password", lambda: s.add_user("b\u00f6b", "")),
            ("rename", lambda: s.rename_user("b\u00f6b", "bobby")),
            ("new password", lambda: s.set_password("alice", "alice-pw-2")),
            ("set rights", lambda: s.set_rights("alice", [right, korvane.Right("8899aabbccddeeff", 1)])),
            ("rights", lambda: [(r.target_hex, r.level) for r in s.rights("alice")]),
            ("rights refused", lambda: s.rights("nobody")),
            ("clear rights", lambda: s.clear_rights("alice")),
            ("rights cleared", lambda: s.rights("alice")),
            ("users", s.users),
            ("servers", lambda: [(x.name, x.value1, x.value2) for x in s.servers()]),
            ("delete", lambda: s.delete_user("bobby")),
            ("delete refused", lambda: s.delete_user("bobby")),
            ("delete alice", lambda: s.delete_user("alice")),
        ]
        outcomes += [(name, outcome(call)) for name, call in steps]
    return outcomes


class ThroughTheProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.direct = support.Manager()
        cls.behind = support.Manager()
        cls.proxy_address = support.test_net.take_address()
        cls.directory = tempfile.mkdtemp(prefix="korvane-proxy-test-")
        cls.log_path = os.path.join(cls.directory, "proxy.jsonl")
        cls.proxy = subprocess.Popen(
            [str(support.MANAGER_PROGRAM), "proxy", "--listen", cls.proxy_address.address, "--upstream",
             cls.behind.address, "--mirror-source",
             "--log", cls.log_path], stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 10
        line = ""
        while time.monotonic() < deadline and "proxy listening on" not in line and cls.proxy.poll() is None:
            line = cls.proxy.stderr.readline()
        if "proxy listening on" not in line:
            raise RuntimeError("the proxy did not start: " + line)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait(timeout=20)
        cls.proxy.stderr.close()
        cls.proxy_address.close()
        cls.direct.stop()
        cls.behind.stop()

    def test_every_method_gives_what_it_gives_directly(self):
        expected = whole_session(self.direct.address)
        self.assertEqual(whole_session(self.proxy_address.address), expected)
        self.assertIn(("rights refused", ("error", "NoSuchUser", 19)), expected)
        self.proxy.terminate()
        self.assertEqual(self.proxy.wait(timeout=20), 0)
        with open(self.log_path) as log:
            records = [json.loads(line) for line in log]
        self.assertTrue(all("undecodable" not in r for r in records), records)
        requests = [r for r in records if r.get("direction") == "request"]
        replies = [r for r in records if r.get("direction") == "reply"]
        self.assertEqual(len(requests), len(replies))
        calls = {r.get("call") for r in requests}
        for call in ("LoginAdministrator", "AddMatrixUser", "UpdateMatrixUser", "DeleteMatrixUser",
                     "AssignMatrixUserPermissions", "GetMatrixUserRights", "ClearMatrixUserRights",
                     "GetMatrixUserList", "GetMatrixServerList", "LogoutAdministrator", "ProbeManager"):
            self.assertIn(call, calls)
        self.assertTrue(all(r["fields"].get("password_block") in (None, {"length": 32}) for r in requests))


if __name__ == "__main__":
    unittest.main()
