"""Loopback addresses for the Python tests, by the rules of the C++ tests'
support/test_net.h, so that C++ and Python processes never hold one address:

- the range is one /16 of 127.0.0.0/8, KORVANE_TEST_NET ("127.N", N from 1 to
  255; 127.90 when unset); its lower half gives single addresses (127.N.0.1
  to 127.N.127.254), its upper half /24 blocks (127.N.128.0/24 up);
- a lease holds an exclusive lock on a file of one folder, KORVANE_TEST_LOCKS
  (default $TMPDIR/korvane-test-net, or /tmp/korvane-test-net), made on
  demand: "127.N.x.y" for an address, "127.N.x.0-24" for a block. Here it is
  a POSIX record lock (lockf), which conflicts with the C++ side's
  open-file-description locks and with Wine's; the system drops it when the
  process ends, however it ends;
- within the lock, a candidate whose port 9734 is bound already is skipped;
  candidates start at a point spread by process id and go round the half once.

A POSIX record lock belongs to the process and goes with any close of its
file, so this process never opens the file of a lease it holds a second time:
it keeps the names it holds."""

from __future__ import annotations

import fcntl
import itertools
import os
import socket
import threading
from typing import Optional, Set, Tuple

PORT = 9734
DEFAULT_NET = 90
ADDRESS_ROWS = 128  # third octets 0..127: single addresses
BLOCK_FIRST = 128   # third octets 128..255: /24 blocks
BLOCK_COUNT = 128
HOSTS = 254

_takes = itertools.count()
_held: Set[str] = set()
_held_lock = threading.Lock()


def net() -> Tuple[int, int]:
    """The range's first two octets; ValueError on a malformed setting."""
    setting = os.environ.get("KORVANE_TEST_NET") or ""
    if not setting:
        return (127, DEFAULT_NET)
    second = setting[4:]
    if (not setting.startswith("127.") or not second.isdigit() or not 1 <= len(second) <= 3
            or (second[0] == "0") or not 1 <= int(second) <= 255):
        raise ValueError(f"KORVANE_TEST_NET={setting}: not 127.N with N from 1 to 255")
    return (127, int(second))


def lock_folder() -> str:
    setting = os.environ.get("KORVANE_TEST_LOCKS")
    if setting:
        return setting
    return os.path.join(os.environ.get("TMPDIR") or "/tmp", "korvane-test-net")


def _port_free(address: str) -> bool:
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        probe.bind((address, PORT))  # no SO_REUSEADDR: TIME_WAIT counts as bound
        return True
    except OSError:
        return False
    finally:
        probe.close()


class Lease:
    """An address (of a block: its host .1) held until close()."""

    def __init__(self, octets: Tuple[int, int, int, int], name: str, fd: int) -> None:
        self.octets = octets
        self._name = name
        self._fd: Optional[int] = fd

    @property
    def address(self) -> str:
        return ".".join(str(octet) for octet in self.octets)

    def host(self, number: int) -> str:
        """Of a block: its host .number (1 to 254)."""
        return ".".join(str(octet) for octet in self.octets[:3]) + f".{number}"

    def close(self) -> None:
        if self._fd is not None:
            with _held_lock:
                os.close(self._fd)  # the lock goes with it
                _held.discard(self._name)
            self._fd = None

    def __enter__(self) -> "Lease":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def _try_lock(path: str, name: str) -> Optional[int]:
    with _held_lock:
        if name in _held:
            return None
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return None
        _held.add(name)
        return fd


def _index_of(block: bool, octets: Tuple[int, int, int, int]) -> int:
    first = net()
    if octets[:2] != first or (octets[2] >= BLOCK_FIRST) != block or (not block and not 1 <= octets[3] <= HOSTS):
        raise ValueError(f"{'.'.join(map(str, octets))} is no {'block' if block else 'address'} of the range")
    return octets[2] - BLOCK_FIRST if block else octets[2] * HOSTS + octets[3] - 1


def _take(block: bool, first: Optional[Tuple[int, int, int, int]] = None) -> Lease:
    a, b = net()
    folder = lock_folder()
    try:
        os.mkdir(folder, 0o1777)
        os.chmod(folder, 0o1777)  # past the umask, as the C++ side makes it
    except FileExistsError:
        pass
    count = BLOCK_COUNT if block else ADDRESS_ROWS * HOSTS
    if first is not None:
        start = _index_of(block, first)
    else:
        start = (os.getpid() * 2654435761 + next(_takes) * 40503) % count
    for step in range(count):
        index = (start + step) % count
        if block:
            octets = (a, b, BLOCK_FIRST + index, 1)
            name = f"{a}.{b}.{BLOCK_FIRST + index}.0-24"
        else:
            octets = (a, b, index // HOSTS, 1 + index % HOSTS)
            name = ".".join(map(str, octets))
        fd = _try_lock(os.path.join(folder, name), name)
        if fd is None:
            continue
        lease = Lease(octets, name, fd)
        hosts = [lease.host(n) for n in range(1, HOSTS + 1)] if block else [lease.address]
        if all(_port_free(host) for host in hosts):
            return lease
        lease.close()
    raise RuntimeError(f"no free loopback {'block' if block else 'address'} in {a}.{b}.0.0/16 (locks in {folder})")


def take_address() -> Lease:
    """A free address of the range: no other lease holds it, and its port
    9734 was free when it was taken."""
    return _take(False)


def take_block() -> Lease:
    """A free /24 block of the range, port 9734 free on every host of it."""
    return _take(True)


def take_from(block: bool, first: str) -> Lease:
    """As take_address or take_block, with first as the first candidate."""
    octets = tuple(int(part) for part in first.split("."))
    if len(octets) != 4:
        raise ValueError(f"{first} is no IPv4 address")
    return _take(block, (octets[0], octets[1], octets[2], octets[3]))


_unused: Optional[Tuple[Lease, int]] = None


def unused_address() -> str:
    """An address of the range where nothing listens, the same for the life
    of the process: its lease is held and its port 9734 bound, never
    listening, so a connection to it is refused."""
    global _unused
    if _unused is None:
        for _ in range(20):
            lease = take_address()
            bound = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                bound.bind((lease.address, PORT))
            except OSError:
                bound.close()
                lease.close()
                continue
            _unused = (lease, bound.detach())  # bound until the process ends
            break
        else:
            raise RuntimeError("no loopback address of the range to keep unused")
    return _unused[0].address
