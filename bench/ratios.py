#!/usr/bin/env python3
"""Prints each benchmark's throughput and its ratio to the memcpy yardstick.

    sgi_bench --benchmark_format=json | bench/ratios.py
    bench/ratios.py results.json

With repetitions (--benchmark_repetitions=N, best with
--benchmark_enable_random_interleaving=true so that the yardstick and the
loads share the machine's ups and downs), the medians are used.
"""
import json
import sys


def main():
    source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
    benchmarks = json.load(source)["benchmarks"]
    medians = [b for b in benchmarks if b.get("aggregate_name") == "median"]
    if medians:
        results = medians
        for b in results:
            b["name"] = b.get("run_name", b["name"])
    else:
        results = [b for b in benchmarks if b.get("run_type") != "aggregate"]
    memcpy = [b["bytes_per_second"] for b in results if b["name"].startswith("BM_Memcpy")]
    if not memcpy:
        sys.exit("no BM_Memcpy result to compare with")
    yardstick = memcpy[0]
    print(f"{'benchmark':45} {'MB/s':>10} {'/ memcpy':>9}")
    results.sort(key=lambda b: b["name"])  # interleaved runs come in any order
    for b in results:
        rate = b.get("bytes_per_second")
        if rate is None:
            print(f"{b['name']:45} {'error: ' + b.get('error_message', '?'):>10}")
            continue
        print(f"{b['name']:45} {rate / 1e6:10.0f} {rate / yardstick:9.2f}")
    if medians:
        print(f"(medians of {medians[0].get('repetitions', '?')} repetitions)")


if __name__ == "__main__":
    main()
