#!/usr/bin/env python3
"""Prints library/baseline ratios from the JSON of korvane-bench-loopback.

    bench/ratios.py RESULTS.json [--target 1.05] [--strict]

Each paired benchmark reports library_us, baseline_us and ratio. With
repetitions the median of each is shown. --strict exits 1 when a ratio is
above the target; without it the ratios are only printed (noisy machines).
"""
import argparse
import json
import statistics
import sys


def load(path):
    with open(path) as handle:
        data = json.load(handle)
    runs = {}
    order = []
    for bench in data.get("benchmarks", []):
        if bench.get("run_type") == "aggregate":
            continue
        name = bench.get("run_name", bench["name"]).replace("/real_time", "")
        if bench.get("error_occurred"):
            runs.setdefault(name, {"error": bench.get("error_message", "error")})
            if name not in order:
                order.append(name)
            continue
        entry = runs.setdefault(name, {"library": [], "baseline": [], "ratio": [], "ns": []})
        if name not in order:
            order.append(name)
        if "error" in entry:
            continue
        if "ratio" in bench:
            entry["library"].append(bench["library_us"])
            entry["baseline"].append(bench["baseline_us"])
            entry["ratio"].append(bench["ratio"])
        else:
            entry["ns"].append(bench["real_time"])
    return order, runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("results")
    parser.add_argument("--target", type=float, default=1.05)
    parser.add_argument("--strict", action="store_true")
    args = parser.parse_args()
    order, runs = load(args.results)
    over = []
    errors = []
    print(f"{'operation':<28} {'library us':>11} {'baseline us':>12} {'ratio':>7}")
    for name in order:
        entry = runs[name]
        if "error" in entry:
            errors.append(name)
            print(f"{name:<28} error: {entry['error']}")
            continue
        if entry["ratio"]:
            ratio = statistics.median(entry["ratio"])
            mark = "" if ratio <= args.target else "  above target"
            if ratio > args.target:
                over.append(name)
            print(f"{name:<28} {statistics.median(entry['library']):>11.1f} "
                  f"{statistics.median(entry['baseline']):>12.1f} {ratio:>7.3f}{mark}")
        elif entry["ns"]:
            print(f"{name:<28} {statistics.median(entry['ns']) / 1000:>11.2f} "
                  f"{'(no baseline)':>12}")
    print(f"target {args.target:.2f}: {len(over)} above" + (f" ({', '.join(over)})" if over else ""))
    if errors:
        return 2
    return 1 if args.strict and over else 0


if __name__ == "__main__":
    sys.exit(main())
