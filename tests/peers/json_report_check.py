#!/usr/bin/python3
"""Reads a JSON report the way its consumer would, and says what it holds.

Usage: json_report_check.py FILE

The file must hold exactly one JSON object and nothing else, and no object
in it (at any depth) may name a key twice. On success each top-level member
is printed on a line of its own, in file order, as KEY=VALUE with the value
in compact JSON; exit status 0. Otherwise the reason goes to standard error
and the exit status is 1.
"""
import json
import sys


def no_duplicates(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise ValueError(f"duplicate key {key!r}")
        seen.add(key)
    return dict(pairs)  # keeps the file's order


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
        report = json.loads(text, object_pairs_hook=no_duplicates)
    except ValueError as error:
        print(f"not a valid report: {error}", file=sys.stderr)
        return 1
    if not isinstance(report, dict):
        print("the report is not a JSON object", file=sys.stderr)
        return 1
    for key, value in report.items():
        print(f"{key}={json.dumps(value, separators=(',', ':'))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
