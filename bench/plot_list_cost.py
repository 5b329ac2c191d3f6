#!/usr/bin/env python3
"""Plots the cost of a server-list fetch against its entry count.

    bench/plot_list_cost.py LOOPBACK.json OUT.png

Reads BM_ServerList/N from the JSON of korvane-bench-loopback: the library's
GetMatrixServerList and its raw-socket baseline (same request, same reply,
one zeroed block per entry), microseconds per fetch, and their ratio.
"""
import json
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1]) as handle:
        data = json.load(handle)
    points = {}
    for bench in data["benchmarks"]:
        if bench.get("run_type") == "aggregate" or "ratio" not in bench:
            continue
        name = bench.get("run_name", bench["name"]).replace("/real_time", "")
        if not name.startswith("BM_ServerList/"):
            continue
        count = int(name.split("/")[1])
        entry = points.setdefault(count, ([], [], []))
        entry[0].append(bench["library_us"])
        entry[1].append(bench["baseline_us"])
        entry[2].append(bench["ratio"])
    if not points:
        print("no BM_ServerList results", file=sys.stderr)
        return 1
    counts = sorted(points)
    library = [statistics.median(points[n][0]) for n in counts]
    baseline = [statistics.median(points[n][1]) for n in counts]
    ratio = [statistics.median(points[n][2]) for n in counts]

    figure, (cost, share) = plt.subplots(2, 1, figsize=(7, 6), sharex=True,
                                         gridspec_kw={"height_ratios": [2, 1]})
    cost.plot(counts, library, "o-", label="GetMatrixServerList")
    cost.plot(counts, baseline, "s--", label="raw-socket baseline")
    cost.set_ylabel("microseconds per fetch")
    cost.set_title("Server-list fetch on loopback against entry count")
    cost.grid(True, which="both", alpha=0.3)
    cost.legend()
    share.plot(counts, ratio, "o-", color="tab:red")
    share.axhline(1.05, color="grey", linestyle=":", label="1.05")
    share.set_xscale("log", base=2)
    share.set_xlabel("entries in the reply")
    share.set_ylabel("library / baseline")
    share.grid(True, which="both", alpha=0.3)
    share.legend()
    figure.tight_layout()
    figure.savefig(sys.argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
