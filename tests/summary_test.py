"""tests/summary.py on a JUnit file holding every kind of skip CTest, GoogleTest, pytest and
unittest report, as CI's skip check reads them."""

import os
import subprocess
import sys

import pytest

SUMMARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "summary.py")

# One of each: a GoogleTest skip, a script's exit 77, a pytest run and a unittest run with a
# case skipped inside, a failure, a plain pass.
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="x" tests="6" failures="1" skipped="2">
  <testcase name="pixbuf.Corpus.Loads" status="notrun">
    <skipped message="Skipped"/>
    <system-out>[ RUN      ] Corpus.Loads
/src/tests/pixbuf/pixbuf_test.cpp:311: Skipped
no corpus in /nowhere
Google Test trace:
/src/tests/pixbuf/pixbuf_test.cpp:300: the file name

[  SKIPPED ] Corpus.Loads (0 ms)
</system-out>
  </testcase>
  <testcase name="pixbuf.viewer" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>checking
SKIPPED: eog is missing
</system-out>
  </testcase>
  <testcase name="python.read" status="run">
    <system-out>..s.
=========================== short test summary info ============================
SKIPPED [2] /src/tests/python/test_read.py:41: Pillow is not installed
3 passed, 2 skipped in 0.10s
</system-out>
  </testcase>
  <testcase name="interop.oiio" status="run">
    <system-out>test_reads (__main__.OpenImageIOTest.test_reads) ... ok
test_peer_rle (__main__.OpenImageIOTest.test_peer_rle) ... skipped 'oiio does not write rle SGI'
</system-out>
  </testcase>
  <testcase name="codec.Broken" status="fail">
    <failure message="Failed"/>
    <system-out>boom</system-out>
  </testcase>
  <testcase name="codec.Fine" status="run"><system-out>ok</system-out></testcase>
</testsuite>
"""


@pytest.fixture
def junit(tmp_path):
    path = tmp_path / "junit.xml"
    path.write_text(JUNIT)
    return path


def run(*args):
    return subprocess.run([sys.executable, SUMMARY, *map(str, args)], capture_output=True,
                          text=True)


def test_counts_and_every_skip_with_its_reason(junit):
    r = run(junit)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "tests: 3 passed, 1 failed, 2 skipped, 2 cases skipped inside tests that ran",
        "  skipped pixbuf.Corpus.Loads: no corpus in /nowhere",
        "  skipped pixbuf.viewer: eog is missing",
        "  skipped python.read:test_read.py:41: Pillow is not installed",
        "  skipped interop.oiio:OpenImageIOTest.test_peer_rle: oiio does not write rle SGI",
    ]


ALL = ["pixbuf.Corpus.Loads", "pixbuf.viewer", "python.read:test_read.py:41",
       "interop.oiio:OpenImageIOTest.test_peer_rle"]


@pytest.mark.parametrize("listed, extra, unexpected", [
    (ALL, [], None),
    (ALL[1:], ["pixbuf.Corpus.Loads"], None),
    (ALL[:2], [], "interop.oiio:OpenImageIOTest.test_peer_rle, python.read:test_read.py:41"),
    # A whole test allowed does not allow the cases skipped inside another.
    (["python.read", "interop.oiio"] + ALL[:2], [],
     "interop.oiio:OpenImageIOTest.test_peer_rle, python.read:test_read.py:41"),
    ([], [], ", ".join(sorted(ALL))),
])
def test_allowed_list(junit, tmp_path, listed, extra, unexpected):
    allowed = tmp_path / "allowed"
    allowed.write_text("# comment\n\n" + "".join("%s because\n" % n for n in listed))
    r = run(junit, "--allowed", allowed, *[a for n in extra for a in ("--allow", n)])
    if unexpected is None:
        assert r.returncode == 0, r.stdout
    else:
        assert r.returncode == 1
        assert r.stdout.splitlines()[-1] == "summary: skipped but not allowed in %s: %s" % (
            allowed, unexpected)


def test_no_junit_file(tmp_path):
    # A plain ctest run writes none: nothing to add. CI's check must not pass on nothing.
    missing = tmp_path / "junit.xml"
    r = run(missing)
    assert (r.returncode, r.stdout) == (0, "")
    r = run(missing, "--allowed", os.devnull)
    assert r.returncode != 0 and "no %s" % missing in r.stderr
