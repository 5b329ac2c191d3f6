#!/usr/bin/env python3
"""Prints library/baseline ratios from the JSON of korvane-bench-loopback.

    bench/ratios.py RESULTS.json [--target 1.05] [--setting-target 1.02] [--strict]

Each paired benchmark reports library_us, baseline_us and ratio. With
repetitions the median of each is shown. The BM_TimeoutSetting pairs (the
time-out setting against unset) are held to --setting-target, all others
(the library against its floor) to --target. --strict exits 1 when a ratio
is above its target; without it the ratios are only printed (noisy
machines).
"""
import argparse
import json
import statistics
import sys

# The pairs of an operation with the time-out setting against unset.
SETTING_PREFIX = "BM_TimeoutSetting/"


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
    parser.add_argument("--setting-target", type=float, default=1.02)
    parser.add_argument("--strict", action="store_true")
    args = parser.parse_args()
    order, runs = load(args.results)
    over = []
    errors = []
    print(f"{'operation':<36} {'library us':>11} {'baseline us':>12} {'ratio':>7}")
    for name in order:
        entry = runs[name]
        if "error" in entry:
            errors.append(name)
            print(f"{name:<36} error: {entry['error']}")
            continue
        if entry["ratio"]:
            ratio = statistics.median(entry["ratio"])
            target = args.setting_target if name.startswith(SETTING_PREFIX) else args.target
            mark = "" if ratio <= target else "  above target"
            if ratio > target:
                over.append(name)
            print(f"{name:<36} {statistics.median(entry['library']):>11.1f} "
                  f"{statistics.median(entry['baseline']):>12.1f} {ratio:>7.3f}{mark}")
        elif entry["ns"]:
            print(f"{name:<36} {statistics.median(entry['ns']) / 1000:>11.2f} "
                  f"{'(no baseline)':>12}")
    print(f"targets {args.target:.2f} (floor), {args.setting_target:.2f} (setting): {len(over)} above" + (f" ({', '.join(over)})" if over else ""))
    if errors:
        return 2
    return 1 if args.strict and over else 0


if __name__ == "__main__":
    sys.exit(main())
