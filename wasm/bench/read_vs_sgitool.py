#!/usr/bin/env python3
"""The package's read of a 4096 x 4096 RGBA file in Node against `sgitool convert` of the same
file to PAM, side by side: each round runs every contender once, in a new random order, and a
second copy of sgitool is the control (its ratio to the first shows the noise). Whole processes
are timed (Node's start and the WebAssembly compile included; sgitool writes its PAM file), and
Node's read() alone as it reports it: the process's first read, and a second, with the core's
memory grown by the first. --compare adds another build of the package (an earlier one, to
measure a change); --magick-wasm the folder of an installed @imagemagick/magick-wasm, whose read
is timed alike (read_magick.mjs).

Usage: read_vs_sgitool.py --package FILE.mjs --sgitool PATH --python-dir DIR [--rounds N] [--rle]
                          [--compare FILE.mjs] [--magick-wasm DIR]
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
    parser.add_argument("--compare")
    parser.add_argument("--magick-wasm")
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
        if args.compare:
            contenders["compared"] = ["node", os.path.join(HERE, "read_node.mjs"),
                                      os.path.abspath(args.compare), source]
        if args.magick_wasm:
            contenders["magick-wasm"] = ["node", os.path.join(HERE, "read_magick.mjs"),
                                         os.path.abspath(args.magick_wasm), source]
        # Read times as the Node contenders report them: first and second read.
        reads = {name: ([], []) for name in contenders if contenders[name][0] == "node"}
        times = {name: [] for name in contenders}
        for _ in range(args.rounds):
            order = list(contenders)
            random.shuffle(order)
            for name in order:
                start = time.perf_counter()
                run = subprocess.run(contenders[name], capture_output=True, text=True)
                times[name].append(time.perf_counter() - start)
                if run.returncode != 0:
                    sys.exit("%s failed: %s" % (name, run.stderr))
                if name in reads:
                    first, second = run.stdout.split()
                    reads[name][0].append(float(first) / 1000)
                    reads[name][1].append(float(second) / 1000)
        med = {name: statistics.median(t) for name, t in times.items()}
        print("file: 4096 x 4096 RGBA, %s, %d bytes; %d rounds" % (
            "run-length" if args.rle else "verbatim", os.path.getsize(source), args.rounds))
        for name, t in med.items():
            print("  %-13s median %.3f s" % (name, t))
        inner, again = reads["node"]
        for name, (first, second) in reads.items():
            print("  %-13s read() alone: median %.3f s, a second read %.3f s; first read / sgitool"
                  " %.2f" % (name, statistics.median(first), statistics.median(second),
                             statistics.median(first) / med["sgitool"]))
        print("ratio node / sgitool (whole processes): %.2f" % (med["node"] / med["sgitool"]))
        print("ratio node read() / sgitool (whole process): %.2f" % (
            statistics.median(inner) / med["sgitool"]))
        print("ratio node second read() / sgitool (whole process): %.2f" % (
            statistics.median(again) / med["sgitool"]))
        print("control sgitool-copy / sgitool: %.2f" % (med["sgitool-copy"] / med["sgitool"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
