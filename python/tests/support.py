"""Test support: a real korvane-manager on its own loopback address, in a
temporary directory, and the settings that the library and the manager share.

The build directory comes from KORVANE_BUILD_DIR (default: build/ at the top
of the source tree); KORVANE_LIBRARY is set to its library when unset."""

from __future__ import annotations

import os
import pathlib
import ctypes
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from typing import Any, List, Optional

SOURCE = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("KORVANE_BUILD_DIR") or SOURCE / "build").resolve()
MANAGER_PROGRAM = BUILD / "bin" / "korvane-manager"
os.environ.setdefault("KORVANE_LIBRARY", str(BUILD / "lib" / "libkorvane.so.1"))

# The tests' loopback addresses, by the rules of the C++ tests (one module
# for all the Python tests: tests/support/test_net.py).
sys.path.insert(0, str(SOURCE / "tests" / "support"))
import test_net  # noqa: E402

# One key for the whole run, in the setting both sides read.
PASSWORD_KEY = secrets.token_hex(24)
os.environ["KORVANE_PASSWORD_KEY"] = PASSWORD_KEY
os.environ.pop("KORVANE_PASSWORD_KEY_FILE", None)
os.environ.pop("KORVANE_TIMEOUT_MS", None)

ADMIN_PASSWORD = "adm-" + secrets.token_hex(4)


def _end_with_this_process() -> None:
    """Run in the manager's child before it starts: SIGTERM reaches it when
    the test process ends, also when the test process is killed, so that no
    manager outlives a run that was stopped half-way. (The kernel sends it
    when the thread that started the manager ends: managers are started from
    the main thread.)"""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Manager:
    """korvane-manager serving a fresh store with three servers, on an address
    of the tests' range of its own, or on lease's (a restart where another
    manager was)."""

    SERVERS = (("matrix-north", 1, 100), ("matrix-south", 2, 200), ("archive", 3, 0xFFFFFFFF))

    def __init__(self, extra: Optional[List[str]] = None, lease: Optional[test_net.Lease] = None) -> None:
        self.lease = lease or test_net.take_address()
        address = self.address = self.lease.address
        self.directory = tempfile.mkdtemp(prefix="korvane-python-test-")
        self.db = os.path.join(self.directory, "store.db")
        self.log_path = os.path.join(self.directory, "manager.log")
        password_file = os.path.join(self.directory, "admin.pw")
        with open(os.open(password_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as file:
            file.write(ADMIN_PASSWORD + "\n")
        self._run("init", "--db", self.db, "--admin-password-file", password_file, "--hash-iterations", "1000")
        for name, value1, value2 in self.SERVERS:
            self._run("servers", "add", "--db", self.db, name, str(value1), str(value2))
        command = [str(MANAGER_PROGRAM), "serve", "--db", self.db, "--listen", address, "--hash-iterations",
                   "1000"] + list(extra or [])
        if self._accepts("--login-failures"):
            command += ["--login-failures", "0"]
        self._log = open(self.log_path, "w")
        self.process = subprocess.Popen(command, stdout=self._log, stderr=subprocess.STDOUT,
                                        preexec_fn=_end_with_this_process)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if "listening on" in self.log():
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        log = self.log()
        self.stop()
        raise RuntimeError(f"korvane-manager did not start on {address}:\n{log}")

    @staticmethod
    def _accepts(option: str) -> bool:
        help_text = subprocess.run([str(MANAGER_PROGRAM), "serve", "--help"], capture_output=True, text=True,
                                   timeout=30).stdout
        return option in help_text

    def _run(self, *arguments: str) -> None:
        subprocess.run([str(MANAGER_PROGRAM), *arguments], check=True, capture_output=True, timeout=60)

    def log(self) -> str:
        with open(self.log_path) as file:
            return file.read()

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        self._log.close()
        shutil.rmtree(self.directory, ignore_errors=True)


def silent_listener(test: Any) -> str:
    """A listener whose connections the kernel completes but nobody reads, on
    an address of its own until the test ends; its address."""
    lease = test_net.take_address()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test.addCleanup(lease.close)
    test.addCleanup(listener.close)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((lease.address, 9734))
    listener.listen(8)
    return lease.address
