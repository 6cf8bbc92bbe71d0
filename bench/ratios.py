#!/usr/bin/env python3
"""Prints each benchmark's throughput and its ratio to the memcpy yardstick.

    sgi_bench --benchmark_format=json | bench/ratios.py
    bench/ratios.py results.json
"""
import json
import sys


def main():
    source = open(sys.argv[1]) if len(sys.argv) > 1 else sys.stdin
    results = [b for b in json.load(source)["benchmarks"] if b.get("run_type") != "aggregate"]
    memcpy = [b["bytes_per_second"] for b in results if b["name"].startswith("BM_Memcpy")]
    if not memcpy:
        sys.exit("no BM_Memcpy result to compare with")
    yardstick = memcpy[0]
    print(f"{'benchmark':40} {'MB/s':>10} {'/ memcpy':>9}")
    for b in results:
        rate = b.get("bytes_per_second")
        if rate is None:
            print(f"{b['name']:40} {'error: ' + b.get('error_message', '?'):>10}")
            continue
        print(f"{b['name']:40} {rate / 1e6:10.0f} {rate / yardstick:9.2f}")


if __name__ == "__main__":
    main()
