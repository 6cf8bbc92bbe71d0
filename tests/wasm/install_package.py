#!/usr/bin/env python3
"""Packs the npm package as `npm pack` does, checks what the tarball holds and how large each
entry point is gzipped (at most 100 KB), and installs it offline into an empty project, with the
package's tests copied beside it, where `node --test` then runs them against the installed copy.

Usage: install_package.py --package DIR --project DIR --tests DIR
"""

import argparse
import glob
import gzip
import json
import os
import shutil
import subprocess
import sys
import tarfile

MAX_GZIPPED = 100 * 1000
ENTRY_POINTS = ["ofsgiu.mjs", "ofsgiu.cjs"]
EXPECTED = {"package/package.json", "package/README.md", "package/ofsgiu.d.ts",
            "package/ofsgiu.mjs", "package/ofsgiu.cjs"}


def npm(args, cwd, cache):
    run = subprocess.run(["npm", *args, "--cache", cache, "--no-audit", "--no-fund",
                          "--loglevel", "error"], cwd=cwd, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("npm %s failed:\n%s%s" % (" ".join(args), run.stdout, run.stderr))
    return run.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--project", required=True)
    parser.add_argument("--tests", required=True)
    args = parser.parse_args()
    failures = []

    for name in ENTRY_POINTS:
        with open(os.path.join(args.package, name), "rb") as f:
            size = len(gzip.compress(f.read(), 9))
        print("%s: %d bytes gzipped" % (name, size))
        if size > MAX_GZIPPED:
            failures.append("%s is %d bytes gzipped, more than %d" % (name, size, MAX_GZIPPED))

    if os.path.exists(args.project):
        shutil.rmtree(args.project)
    os.makedirs(args.project)
    cache = os.path.join(args.project, ".npm-cache")
    packed = json.loads(npm(["pack", "--json", "--pack-destination", args.project,
                             os.path.abspath(args.package)], args.project, cache))
    tarball = os.path.join(args.project, packed[0]["filename"])
    with tarfile.open(tarball) as tar:
        held = set(tar.getnames())
    if held != EXPECTED:
        failures.append("the tarball holds %s, not %s" % (sorted(held), sorted(EXPECTED)))

    with open(os.path.join(args.project, "package.json"), "w") as f:
        json.dump({"name": "ofsgiu-install-test", "version": "1.0.0", "private": True}, f)
    npm(["install", "--offline", "./" + os.path.basename(tarball)], args.project, cache)
    installed = os.path.join(args.project, "node_modules", "ofsgiu", "package.json")
    if not os.path.exists(installed):
        failures.append("npm install left no node_modules/ofsgiu")
    for pattern in ("*.mjs", "*.cjs", "*.mts", "*.py"):
        for path in glob.glob(os.path.join(args.tests, pattern)):
            shutil.copy(path, args.project)

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
