"""The dask example converts a folder on a LocalCluster of 2 workers, one bad file among
the good, and its outputs match sgitool's."""

import os
import shutil
import subprocess
import sys

import numpy
import pytest
from PIL import Image

import ofsgiu
from conftest import CORPUS, corpus_path, read_pam

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "sgi_convert_dask.py")
# Gray, RGB and RGBA; verbatim and run-length; 8 and 16 bits.
GOOD = ["valid/kde-bw.rgb", "valid/hopper.sgi", "valid/tv16.sgi", "valid/oiio-rle-16.sgi",
        "valid/zigimg-sample-rgba-rle.sgi", "valid/kde-testcard_rgba.rgb"]
BAD = "hostile/sgi_overrun.bin"


@pytest.fixture
def folder(tmp_path):
    if not os.path.isfile(os.path.join(CORPUS, "MANIFEST.tsv")):
        pytest.skip("no corpus at %r (CMake variable SGI_CORPUS_DIR)" % CORPUS)
    inputs = tmp_path / "in"
    inputs.mkdir()
    for name in GOOD:
        shutil.copyfile(corpus_path(name), inputs / os.path.basename(name))
    shutil.copyfile(corpus_path(BAD), inputs / "truncated.rgb")
    (inputs / "notes.txt").write_text("not an image, and not taken from a folder\n")
    return inputs


def run_example(*arguments):
    return subprocess.run([sys.executable, EXAMPLE, "--workers", "2", *arguments],
                          capture_output=True, text=True, timeout=240)


def sgitool_batch(sgitool, folder, to, out, *options):
    out.mkdir()
    run = subprocess.run([sgitool, "convert", "-q", *options, *sorted(
        str(folder / n) for n in os.listdir(folder) if not n.endswith(".txt")),
        "--to", to, "-o", str(out)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 1, run.stderr  # the bad file fails there too
    return out


def check_report(run, folder, to, out):
    assert run.returncode == 1, run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == len(GOOD) + 1, run.stdout
    for name in GOOD:
        stem = os.path.splitext(os.path.basename(name))[0]
        assert "ok %s -> %s" % (folder / os.path.basename(name), out / (stem + "." + to)) in lines
    failed = [line for line in lines if line.startswith("FAILED")]
    # The library's reason, once: the line names the file already.
    with pytest.raises(ofsgiu.Error) as raised:
        ofsgiu.read(folder / "truncated.rgb")
    assert failed == ["FAILED %s: %s" % (folder / "truncated.rgb", raised.value.reason)]
    assert "%d of %d files converted, 1 failed" % (len(GOOD), len(GOOD) + 1) in run.stderr
    assert sorted(os.listdir(out)) == sorted(
        os.path.splitext(os.path.basename(n))[0] + "." + to for n in GOOD)


def source_of(folder, output):
    """The input an output was converted from: the one of the same stem."""
    stem = os.path.splitext(output)[0]
    return next(folder / os.path.basename(n) for n in GOOD
                if os.path.splitext(os.path.basename(n))[0] == stem)


def test_folder_to_png_on_a_local_cluster(folder, sgitool, tmp_path):
    out = tmp_path / "png"
    run = run_example("--to", "png", "-o", str(out), str(folder))
    check_report(run, folder, "png", out)
    expected = sgitool_batch(sgitool, folder, "pam", tmp_path / "pam", "--depth", "8")
    for name in os.listdir(out):
        with Image.open(out / name) as png:
            assert png.format == "PNG"
            got = numpy.asarray(png)
        # Rounded to 8 bits here as sgitool's --depth 8 rounds them.
        shown = read_pam(expected / name.replace(".png", ".pam"))
        assert numpy.array_equal(got, shown), name


def test_folder_to_run_length_sgi_on_a_local_cluster(folder, sgitool, tmp_path):
    out = tmp_path / "sgi"
    run = run_example("--to", "sgi", "--rle", "-o", str(out), str(folder))
    check_report(run, folder, "sgi", out)
    expected = sgitool_batch(sgitool, folder, "pam", tmp_path / "pam")
    for name in os.listdir(out):
        assert ofsgiu.info(out / name)["rle"]
        copy, original = ofsgiu.read(out / name), ofsgiu.read(source_of(folder, name))
        # The file's own samples, at its own depth.
        assert copy.dtype == original.dtype and numpy.array_equal(copy, original), name
        shown = read_pam(expected / (os.path.splitext(name)[0] + ".pam"))
        assert numpy.array_equal(copy, shown), name
