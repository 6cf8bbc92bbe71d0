#!/usr/bin/env python3
"""Runs the sgi_bench of several builds in turn, round after round, and prints
each benchmark's median time in every build as a ratio to the first build's.

    bench/compare_bench.py [--rounds N] [--reps N] [--filter REGEX] BUILD...

BUILD is a build folder holding bin/sgi_bench, or a benchmark program. The
builds share the machine in turns (round 1 of every build, then round 2,
..., each round starting with the next build), so drift on a shared machine
falls on all of them alike; the median of every repetition of every round is
taken.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(build, pattern, reps):
    program = build if os.path.isfile(build) else f"{build}/bin/sgi_bench"
    out = subprocess.run(
        [program, f"--benchmark_filter={pattern}",
         f"--benchmark_repetitions={reps}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "aggregate" or "error_occurred" in b:
            continue
        times.setdefault(b["run_name"], []).append(b["real_time"])
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--filter", default=".")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    times = [{} for _ in args.builds]
    for r in range(args.rounds):
        # Each round starts with the next build, so no build always runs first.
        for j in range(len(args.builds)):
            i = (r + j) % len(args.builds)
            for name, t in run(args.builds[i], args.filter, args.reps).items():
                times[i].setdefault(name, []).extend(t)
    names = [n for n in times[0] if all(n in t for t in times)]
    header = f"{'benchmark':44}" + "".join(f" {'build ' + str(i):>9}" for i in range(len(times)))
    print(header + "   (median time / build 0's)")
    for name in names:
        base = statistics.median(times[0][name])
        cells = "".join(f" {statistics.median(t[name]) / base:9.3f}" for t in times)
        print(f"{name:44}{cells}")
    for i, build in enumerate(args.builds):
        print(f"build {i}: {build}")
    print(f"({args.rounds} rounds of {args.reps} repetitions, interleaved by round)")


if __name__ == "__main__":
    sys.exit(main())
