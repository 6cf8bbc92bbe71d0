#!/usr/bin/env python3
"""The last lines of a test run: how many tests passed and failed, and each one skipped, why.

    tests/summary.py JUNIT [--allowed FILE]

JUNIT is the file CTest writes with --output-junit (the test presets set it); CTest runs this
after the tests (CTestCustom.cmake, written by tests/CMakeLists.txt). A skip is a CTest test
that did not run (SKIP_RETURN_CODE, a GoogleTest GTEST_SKIP), or a case skipped inside a test
that ran: pytest's "SKIPPED [n] where: why" lines (-rs) and unittest's "... skipped 'why'".

With --allowed FILE (lines "NAME REASON", # comments), the exit status is 1 when a test skipped
that FILE does not name: CI, which installs every package, runs every test. NAME is the CTest
test, or for a case skipped inside it TEST:WHERE, as the summary prints it.
"""

import argparse
import os
import re
import sys
import xml.etree.ElementTree as ET

PYTEST_SKIP = re.compile(r"^SKIPPED \[\d+\] (?P<where>[^:]+:\d+): (?P<why>.*)$")
UNITTEST_SKIP = re.compile(r"^(?P<where>\S+) \((?P<cls>[\w.]+)\)\s*\.\.\. skipped '(?P<why>.*)'$")


def skip_reason(output):
    """Why a CTest test that did not run says it skipped."""
    lines = [line.strip() for line in output.splitlines()]
    for i, line in enumerate(lines):
        if line.startswith("SKIPPED:"):  # the scripts' exit 77
            return line[len("SKIPPED:"):].strip()
        if line.endswith(": Skipped"):  # GoogleTest: the message follows
            why = []
            for text in lines[i + 1:]:
                if text.startswith(("[  SKIPPED ]", "Google Test trace:")):
                    break
                if text:
                    why.append(text)
            return " ".join(why) or "no reason given"
    rest = [line for line in lines if line]
    return rest[-1] if rest else "no reason given"


def inner_skips(output):
    """(where, why) of the cases skipped inside a test that ran."""
    found = []
    for line in output.splitlines():
        line = line.rstrip()
        m = PYTEST_SKIP.match(line)
        if m:
            found.append((os.path.basename(m["where"]), m["why"]))
            continue
        m = UNITTEST_SKIP.match(line)
        if m:
            # "test (module.Class)" or, from Python 3.11, "test (module.Class.test)"
            parts = m["cls"].split(".")
            if parts[-1] == m["where"] and len(parts) > 1:
                parts.pop()
            found.append(("%s.%s" % (parts[-1], m["where"]), m["why"]))
    return found


def collect(junit):
    """(passed, failed names, skips as (test, where or None, why)) from CTest's JUnit file."""
    passed, failed, skips = 0, [], []
    for case in ET.parse(junit).getroot().iter("testcase"):
        name, status = case.get("name"), case.get("status")
        output = case.findtext("system-out") or ""
        if status == "notrun" or case.find("skipped") is not None:
            skips.append((name, None, skip_reason(output)))
            continue
        if status == "fail" or case.find("failure") is not None:
            failed.append(name)
        else:
            passed += 1
        skips.extend((name, where, why) for where, why in inner_skips(output))
    return passed, failed, skips


def key(name, where):
    return name if where is None else "%s:%s" % (name, where)


def read_allowed(path):
    allowed = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, reason = line.partition(" ")
                allowed[name] = reason.strip()
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("junit")
    parser.add_argument("--allowed", help="the skips allowed, one 'NAME REASON' a line")
    parser.add_argument("--allow", action="append", default=[], metavar="NAME",
                        help="a skip allowed besides those of --allowed")
    args = parser.parse_args()
    if not os.path.isfile(args.junit):
        # A run without --output-junit: CTest's own lines are the summary.
        if args.allowed:
            sys.exit("summary: no %s (run the tests through a test preset)" % args.junit)
        return 0
    passed, failed, skips = collect(args.junit)
    whole = sum(1 for _, where, _ in skips if where is None)
    inner = len(skips) - whole
    line = "tests: %d passed, %d failed, %d skipped" % (passed, len(failed), whole)
    if inner:
        line += ", %d case%s skipped inside tests that ran" % (inner, "" if inner == 1 else "s")
    print(line)
    for name, where, why in skips:
        print("  skipped %s: %s" % (key(name, where), why))
    if args.allowed:
        allowed = set(read_allowed(args.allowed)) | set(args.allow)
        unexpected = sorted({key(name, where) for name, where, _ in skips} - allowed)
        if unexpected:
            print("summary: skipped but not allowed in %s: %s" % (args.allowed, ", ".join(unexpected)))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
