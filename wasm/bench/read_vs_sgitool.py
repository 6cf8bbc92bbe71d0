#!/usr/bin/env python3
"""The package's read of a 4096 x 4096 RGBA file in Node against `sgitool convert` of the same
file to PAM, side by side: each round runs every contender once, in a new random order, and a
second copy of sgitool is the control (its ratio to the first shows the noise). Whole processes
are timed (Node's start and the WebAssembly compile included; sgitool writes its PAM file), and
Node's read() alone as it reports it: the process's first read, and a second, with the core's
memory grown by the first.

Usage: read_vs_sgitool.py --package FILE.mjs --sgitool PATH [--rounds N] [--rle]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--sgitool", required=True)
    parser.add_argument("--python-dir", required=True)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--rle", action="store_true")
    args = parser.parse_args()
    sys.path.insert(0, args.python_dir)
    import numpy
    import ofsgiu

    with tempfile.TemporaryDirectory(prefix="ofsgiu-bench-") as tmp:
        rng = numpy.random.default_rng(7)
        # Smooth gradients and noise, as photographs have: runs and literals both.
        y, x = numpy.mgrid[0:4096, 0:4096]
        image = numpy.stack([(x // 16) % 256, (y // 16) % 256, (x + y) // 32 % 256,
                             rng.integers(0, 256, (4096, 4096))], axis=2).astype(numpy.uint8)
        image[:, :, 3][::2] = 255
        source = os.path.join(tmp, "big.sgi")
        ofsgiu.write(source, image, rle=args.rle)
        control = os.path.join(tmp, "sgitool-copy")
        shutil.copy(args.sgitool, control)
        # The copy finds the module and libofsgiu beside itself, as the original does.
        for name in os.listdir(os.path.dirname(args.sgitool)):
            if name.endswith(".so") or ".so." in name:
                shutil.copy(os.path.join(os.path.dirname(args.sgitool), name), tmp)
        contenders = {
            "node": (["node", os.path.join(HERE, "read_node.mjs"), os.path.abspath(args.package),
                      source]),
            "sgitool": [args.sgitool, "convert", source, os.path.join(tmp, "a.pam")],
            "sgitool-copy": [control, "convert", source, os.path.join(tmp, "b.pam")],
        }
        times = {name: [] for name in contenders}
        inner, again = [], []
        for _ in range(args.rounds):
            order = list(contenders)
            random.shuffle(order)
            for name in order:
                start = time.perf_counter()
                run = subprocess.run(contenders[name], capture_output=True, text=True)
                times[name].append(time.perf_counter() - start)
                if run.returncode != 0:
                    sys.exit("%s failed: %s" % (name, run.stderr))
                if name == "node":
                    first, second = run.stdout.split()
                    inner.append(float(first) / 1000)
                    again.append(float(second) / 1000)
        med = {name: statistics.median(t) for name, t in times.items()}
        print("file: 4096 x 4096 RGBA, %s, %d bytes; %d rounds" % (
            "run-length" if args.rle else "verbatim", os.path.getsize(source), args.rounds))
        for name, t in med.items():
            print("  %-13s median %.3f s" % (name, t))
        print("  node read() alone: median %.3f s, a second read %.3f s" % (
            statistics.median(inner), statistics.median(again)))
        print("ratio node / sgitool (whole processes): %.2f" % (med["node"] / med["sgitool"]))
        print("ratio node read() / sgitool (whole process): %.2f" % (
            statistics.median(inner) / med["sgitool"]))
        print("ratio node second read() / sgitool (whole process): %.2f" % (
            statistics.median(again) / med["sgitool"]))
        print("control sgitool-copy / sgitool: %.2f" % (med["sgitool-copy"] / med["sgitool"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
