#!/usr/bin/python3
"""The Python package beside the C++ API (korvane.hpp), side by side on the
same korvane-manager: the user list at 295 users, one user's rights at 1024
entries, and 300 adds (each timed alone; the delete after it is not), the
median of ROUNDS rounds each, and the ratio Python / C++.

    bench/api_compare.py BUILD_DIR [ROUNDS]     (ROUNDS: 21 by default)

The manager runs on a loopback address of the tests' range with a store of
its own (the tests' manager fixture of python/tests/support.py); the package
comes from python/."""

import os
import pathlib
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE.parent
RIGHTS_USER = "bench-rights"


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    build = pathlib.Path(argv[1]).resolve()
    rounds = int(argv[2]) if len(argv) == 3 else 21
    os.environ["KORVANE_BUILD_DIR"] = str(build)
    os.environ["KORVANE_LIBRARY"] = str(build / "lib" / "libkorvane.so.1")
    sys.path[:0] = [str(SOURCE / "python"), str(SOURCE / "python" / "tests")]
    import korvane
    import support

    manager = support.Manager()
    address = manager.address
    try:
        with korvane.Session(address, password=support.ADMIN_PASSWORD) as s:
            s.add_user(RIGHTS_USER, "")
            s.set_rights(RIGHTS_USER, [korvane.Right(i.to_bytes(8, "big"), i % 3) for i in range(1, 1025)])
            for i in range(korvane.limits.MAX_USERS - len(s.users())):
                s.add_user(f"bench-{i}", "")
            assert len(s.users()) == korvane.limits.MAX_USERS
        environment = dict(os.environ, KORVANE_BENCH_ADMIN_PASSWORD=support.ADMIN_PASSWORD)
        done = subprocess.run([str(build / "bin" / "korvane-bench-api"), address, str(rounds), RIGHTS_USER],
                              env=environment, capture_output=True, text=True, timeout=3600, check=True)
        cpp = {line.split()[0]: int(line.split()[1]) for line in done.stdout.splitlines()}
        python = {"users": [], "rights": [], "adds": []}
        with korvane.Session(address, password=support.ADMIN_PASSWORD) as s:
            clock = time.perf_counter_ns
            for _ in range(rounds):
                start = clock()
                listed = s.users()
                python["users"].append(clock() - start)
                start = clock()
                entries = s.rights(RIGHTS_USER)
                python["rights"].append(clock() - start)
                s.delete_user("bench-0")   # a free slot for the adds, as on the C++ side
                added = 0
                for i in range(300):
                    name = f"bench-add-{i}"
                    start = clock()
                    s.add_user(name, "")
                    added += clock() - start
                    s.delete_user(name)
                s.add_user("bench-0", "")
                python["adds"].append(added)
            assert len(listed) == korvane.limits.MAX_USERS and len(entries) == 1024
    finally:
        manager.stop()
    print(f"median of {rounds} rounds; Python {sys.version.split()[0]}")
    print(f"{'work':<24}{'korvane.hpp':>14}{'Python':>14}{'ratio':>8}")
    labels = {"users": "users() at 295", "rights": "rights() at 1024", "adds": "300 add_user"}
    for key, label in labels.items():
        py = statistics.median(python[key])
        print(f"{label:<24}{cpp[key] / 1e6:>11.3f} ms{py / 1e6:>11.3f} ms{py / cpp[key]:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
