#!/usr/bin/env python3
"""Plots the cost of a server-list fetch against its entry count.

    bench/plot_list_cost.py LOOPBACK.json OUT.png [INSTRUCTIONS.txt]

Reads BM_ServerList/N from the JSON of korvane-bench-loopback: the library's
GetMatrixServerList and its raw-socket baseline (same request, same reply,
one zeroed block per entry), microseconds per fetch, and their ratio. With
the output of count_instructions.sh it adds the library's own instructions
per fetch without the network (server_list_N).
"""
import json
import statistics
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main():
    if len(sys.argv) not in (3, 4):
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

    instructions = {}
    if len(sys.argv) == 4:
        with open(sys.argv[3]) as handle:
            for line in handle:
                fields = line.split()
                if len(fields) == 2 and fields[0].startswith("server_list_"):
                    instructions[int(fields[0][len("server_list_"):])] = int(fields[1])
    rows = 3 if instructions else 2
    figure, panels = plt.subplots(rows, 1, figsize=(7, 3 + 2 * rows), sharex=True,
                                  gridspec_kw={"height_ratios": [2, 1, 1][:rows]})
    cost, share = panels[0], panels[1]
    cost.plot(counts, library, "o-", label="GetMatrixServerList")
    cost.plot(counts, baseline, "s--", label="raw-socket baseline")
    cost.set_ylabel("microseconds per fetch")
    cost.set_title("Server-list fetch on loopback against entry count")
    cost.grid(True, which="both", alpha=0.3)
    cost.legend()
    share.plot(counts, ratio, "o-", color="tab:red")
    share.axhline(1.05, color="grey", linestyle=":", label="1.05")
    share.set_ylim(min(0.95, min(ratio) - 0.02), max(1.10, max(ratio) + 0.02))
    share.set_xscale("log", base=2)
    share.set_ylabel("library / baseline")
    share.grid(True, which="both", alpha=0.3)
    share.legend()
    if instructions:
        own = panels[2]
        sizes = sorted(instructions)
        own.plot(sizes, [instructions[n] / 1000 for n in sizes], "o-", color="tab:green",
                 label="in-process, no network")
        own.set_yscale("log")
        own.set_ylabel("thousand instructions")
        own.grid(True, which="both", alpha=0.3)
        own.legend()
    panels[-1].set_xlabel("entries in the reply")
    figure.tight_layout()
    figure.savefig(sys.argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
