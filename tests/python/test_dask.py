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


def small(seed, channels=3):
    rng = numpy.random.default_rng(seed)
    return rng.integers(0, 65536, (6, 9, channels), numpy.uint16)


def load_example():
    import importlib.util
    spec = importlib.util.spec_from_file_location("sgi_convert_dask", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_an_output_that_would_be_its_input_is_refused_before_any_work(tmp_path):
    path = tmp_path / "wide.sgi"
    ofsgiu.write(path, small(1), rle=True)
    kept = path.read_bytes()
    for arguments in ([str(path)], [str(tmp_path)], ["-o", str(tmp_path), str(path)]):
        run = run_example("--to", "sgi", *arguments)
        assert run.returncode == 2, run.stderr
        assert "%s would be converted onto itself" % path in run.stderr
        assert path.read_bytes() == kept


@pytest.mark.parametrize("to", ["png", "sgi"])
def test_a_link_planted_beside_the_output_is_not_written_through(to, tmp_path):
    example = load_example()
    source, victim = tmp_path / "in.rgb", tmp_path / "victim"
    ofsgiu.write(source, small(2).astype(numpy.uint8))
    victim.write_bytes(b"someone else's")
    target = tmp_path / ("out." + to)
    # The names a conversion in this process could pick, as far as they can be guessed.
    for name in (".out.%s.%d.tmp" % (to, os.getpid()), ".out.%s.tmp" % to):
        os.symlink(victim, tmp_path / name)
    assert example.convert_one(str(source), str(target), to, False) == (
        str(source), str(target), None)
    assert victim.read_bytes() == b"someone else's"
    assert not target.is_symlink()
    if to == "sgi":
        assert numpy.array_equal(ofsgiu.read(target), small(2).astype(numpy.uint8))
    else:
        with Image.open(target) as png:
            assert numpy.array_equal(numpy.asarray(png), small(2).astype(numpy.uint8))


def test_subfolders_are_converted_into_a_mirrored_tree(tmp_path):
    tree = {"top.sgi": small(3), "sub/mid.rgb": small(4, 1)[..., 0],
            "sub/deeper/low.rgba": small(5, 4)}
    inputs = tmp_path / "in"
    for name, pixels in tree.items():
        (inputs / name).parent.mkdir(parents=True, exist_ok=True)
        ofsgiu.write(inputs / name, pixels, rle=True)
    out = tmp_path / "out"
    run = run_example("--to", "sgi", "-o", str(out), str(inputs))
    assert run.returncode == 0, run.stderr
    assert "3 of 3 files converted, 0 failed" in run.stderr
    for name, pixels in tree.items():
        copy = out / (os.path.splitext(name)[0] + ".sgi")
        assert numpy.array_equal(ofsgiu.read(copy), pixels), name
