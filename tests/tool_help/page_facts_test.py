#!/usr/bin/env python3
"""The manual pages state what the programs do: the status values that
korvane-manager(8) lists are codes.h's, the store schema version it names is
the one the manager writes, the status of a delayed login is the delayed
status, and korvane(1)'s examples use the output option that exists.

    page_facts_test.py --source DIR [--manager PROGRAM]

DIR is the repository's top folder. With PROGRAM (korvane-manager), the
schema version is the one its --version names; without, store.h's.
"""
import argparse
import re
import subprocess
import sys
from pathlib import Path


def facts_of(source, manager=None):
    codes = (source / "include" / "korvane" / "codes.h").read_text(encoding="utf-8")
    statuses = {name: int(value) for name, value in re.findall(r"X\((MANAGER_STATUS_\w+), (\d+),", codes)}
    if manager is not None:
        printed = subprocess.run([manager, "--version"], capture_output=True, text=True, timeout=30).stdout
        schema = int(re.search(r"\(store schema (\d+)\)", printed).group(1))
    else:
        store = (source / "manager" / "store" / "store.h").read_text(encoding="utf-8")
        schema = int(re.search(r"STORE_SCHEMA_VERSION = (\d+);", store).group(1))
    return statuses, schema


def manager_page_faults(page, statuses, schema):
    faults = []
    listed = re.findall(r"^\*(\d+)\* (MANAGER_STATUS_\w+)$", page, re.M)
    if not listed:
        faults.append("korvane-manager(8) lists no status values")
    for value, name in listed:
        if statuses.get(name) != int(value):
            faults.append(f"korvane-manager(8) lists {name} as {value}; codes.h says {statuses.get(name)}")
    named = re.search(r"holds the schema version \(now\s+(\d+)[;)]", page)
    if named is None or int(named.group(1)) != schema:
        faults.append(f"korvane-manager(8) names schema {named and named.group(1)}; the manager writes {schema}")
    delayed = statuses["MANAGER_STATUS_LOGIN_DELAYED"]
    for answered in re.findall(r"logins are\s+answered (\d+) without", page):
        if int(answered) != delayed:
            faults.append(f"korvane-manager(8) says delayed logins are answered {answered}, not {delayed}")
    return faults


def tool_page_faults(page):
    # --json gives one document; JSON Lines come from --output jsonl.
    if re.search(r"--json [^\n]*> \S+\.jsonl", page):
        return ["korvane(1) writes JSON Lines with --json, which prints one document"]
    return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--manager")
    args = parser.parse_args()
    statuses, schema = facts_of(args.source, args.manager)
    pages = args.source / "docs" / "man"
    faults = manager_page_faults((pages / "korvane-manager.8.scd").read_text(encoding="utf-8"), statuses, schema)
    faults += tool_page_faults((pages / "korvane.1.scd").read_text(encoding="utf-8"))
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
