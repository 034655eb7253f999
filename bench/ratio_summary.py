#!/usr/bin/env python3
"""Min, median and max of a benchmark's ratios over repeated runs.

Every benchmark here reports its figure as counters whose names begin with
"ratio" (ours against the reference, measured in the same run). This runs
one benchmark binary with repetitions and prints, per benchmark and ratio,
the smallest, the median and the largest value: the figures the README's
table reports.

Usage: ratio_summary.py BENCH_BINARY [REPETITIONS] [extra benchmark args...]
"""
import json
import statistics
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    repetitions = sys.argv[2] if len(sys.argv) > 2 else "5"
    command = [binary, f"--benchmark_repetitions={repetitions}",
               "--benchmark_format=json", *sys.argv[3:]]
    result = subprocess.run(command, stdout=subprocess.PIPE, check=False, text=True)
    if result.returncode != 0:
        print(f"{binary} failed with status {result.returncode}", file=sys.stderr)
        return 1
    report = json.loads(result.stdout)
    values = {}
    for run in report.get("benchmarks", []):
        if run.get("run_type") != "iteration":
            continue
        for name, value in run.items():
            if name.startswith("ratio") and isinstance(value, (int, float)):
                values.setdefault((run["run_name"], name), []).append(value)
    for (run_name, counter), series in values.items():
        print(f"{run_name} {counter}: min {min(series):.2f} median "
              f"{statistics.median(series):.2f} max {max(series):.2f} ({len(series)} runs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
