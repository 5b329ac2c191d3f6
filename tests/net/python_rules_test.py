"""The Python tests' addresses (tests/support/test_net.py) keep the C++
tests' rules: an address that a C++ process holds is never handed out here
and the other way round, a killed holder frees its address, a bound address
is skipped, and two leases of this process never share one."""

import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
import test_net  # noqa: E402

HOLDER = os.environ["KORVANE_TEST_NET_BIN"]


class OtherProcess:
    """korvane-test-net holding a lease from the first candidate given, in a
    process of its own (cat, until its input closes)."""

    def __init__(self, kind: str, first: str) -> None:
        self.folder = tempfile.mkdtemp(prefix="korvane-net-test-")
        file = os.path.join(self.folder, "address")
        self.process = subprocess.Popen([HOLDER, kind, "--from", first, "--write", file, "--", "cat"],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.address = ""
        for _ in range(500):
            if os.path.exists(file):
                with open(file) as text:
                    self.address = text.read().strip()
            if self.address:
                break
            time.sleep(0.01)

    def kill(self) -> None:
        self.process.kill()
        self.process.wait(timeout=10)
        self.process.stdin.close()


class AcrossLanguages(unittest.TestCase):
    def test_an_address_held_here_is_not_handed_out_in_a_cxx_process(self):
        for kind, take in (("address", test_net.take_address), ("block", test_net.take_block)):
            with self.subTest(kind=kind), take() as mine:
                other = OtherProcess(kind, mine.address)
                try:
                    self.assertTrue(other.address)
                    self.assertNotEqual(other.address, mine.address)
                finally:
                    other.kill()

    def test_an_address_a_cxx_process_holds_is_not_handed_out_here_until_it_ends(self):
        for kind in ("address", "block"):
            with self.subTest(kind=kind):
                start = test_net.take_address() if kind == "address" else test_net.take_block()
                first = start.address
                start.close()
                other = OtherProcess(kind, first)
                try:
                    self.assertTrue(other.address)
                    with test_net.take_from(kind == "block", other.address) as here:
                        self.assertNotEqual(here.address, other.address)
                finally:
                    other.kill()
                with test_net.take_from(kind == "block", other.address) as after:
                    self.assertEqual(after.address, other.address, "a killed holder's lock still blocks")


class WithinThisProcess(unittest.TestCase):
    def test_a_bound_address_is_skipped(self):
        with test_net.take_address() as first:
            taken = first.address
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(squatter.close)
        squatter.bind((taken, test_net.PORT))
        squatter.listen(4)
        with test_net.take_from(False, taken) as next_one:
            self.assertNotEqual(next_one.address, taken)

    def test_a_second_lease_leaves_the_first_one_locked(self):
        # A record lock goes with any close of its file in this process: a
        # second take from the same start must not open and close it.
        with test_net.take_address() as first, test_net.take_from(False, first.address) as second:
            self.assertNotEqual(second.address, first.address)
            other = OtherProcess("address", first.address)
            try:
                self.assertNotIn(other.address, ("", first.address))
            finally:
                other.kill()

    def test_a_malformed_range_setting_is_refused(self):
        for bad in ("127", "127.0", "127.256", "10.1", "127.1.2", "127.x", "127.07"):
            os.environ["KORVANE_TEST_NET"] = bad
            try:
                with self.subTest(setting=bad), self.assertRaises(ValueError):
                    test_net.take_address()
            finally:
                del os.environ["KORVANE_TEST_NET"]


if __name__ == "__main__":
    unittest.main()
