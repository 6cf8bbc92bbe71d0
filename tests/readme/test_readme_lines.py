"""The README's command lines for pip and GNU parallel, taken from README.md and run as printed,
in a home and a working folder of their own. The one liberty: /opt/ofsgiu, the prefix the README
installs to, is a prefix that `cmake --install` fills in a temporary folder."""

import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from readme import command_block  # noqa: E402

BUILD = os.environ.get("OFSGIU_BUILD_DIR", "")
SGITOOL = os.environ.get("OFSGIU_SGITOOL", "")
VERSION = os.environ.get("OFSGIU_VERSION", "")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SAMPLE = os.path.join(SOURCE, "samples", "sample.sgi")


def run_block(block, cwd, home, path="/usr/bin:/bin"):
    # As a shell runs the lines one after the other, stopping at the first that fails. No
    # registry: what pip needs must come from Debian's packages.
    env = {"PATH": path, "HOME": str(home), "PIP_NO_INDEX": "1",
           "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
    return subprocess.run(["bash", "-e", "-o", "pipefail", "-c", block], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    assert os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")), \
        "OFSGIU_BUILD_DIR must name the build folder, not %r" % BUILD
    where = tmp_path_factory.mktemp("opt") / "ofsgiu"
    run = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(where)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return where


@pytest.fixture
def checkout(tmp_path):
    """A working folder holding python/ as the checkout does, so that pip's build stays there."""
    work = tmp_path / "checkout"
    shutil.copytree(os.path.join(SOURCE, "python"), work / "python",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    return work


def pip_block(marker, prefix):
    block = command_block(marker)
    assert "/opt/ofsgiu" in block
    return block.replace("/opt/ofsgiu", str(prefix))


def check_package(python, home, site):
    """The installed package, from home, reads the sample as the build's does, and pip's record
    of it has the build's version."""
    code = ("import importlib.metadata, ofsgiu, sys; p = ofsgiu.read(sys.argv[1]); "
            "print(ofsgiu.__file__); print(importlib.metadata.version('ofsgiu')); print(p.shape)")
    run = subprocess.run([python, "-c", code, SAMPLE], capture_output=True, text=True,
                         env={"PATH": "/usr/bin:/bin", "HOME": str(home), **site})
    assert run.returncode == 0, run.stderr
    where, version, shape = run.stdout.splitlines()
    assert where.startswith(str(home) + "/"), where
    assert version == VERSION
    built = subprocess.run([sys.executable, "-c", "import ofsgiu, sys; "
                            "print(ofsgiu.read(sys.argv[1]).shape)", SAMPLE],
                           capture_output=True, text=True,
                           env={"PATH": "/usr/bin:/bin",
                                "PYTHONPATH": os.path.join(BUILD, "python")})
    assert built.returncode == 0, built.stderr
    assert shape == built.stdout.strip()


@pytest.mark.parametrize("marker, python, site", [
    # A folder of one's own: Debian's NumPy at run time, none asked of a registry.
    ("--target ~/pylib", "/usr/bin/python3", {"PYTHONPATH": "~/pylib"}),
    # A venv that sees Debian's packages.
    ("venv --system-site-packages", "~/ofsgiu-venv/bin/python", {}),
])
def test_pip_lines(prefix, checkout, tmp_path, marker, python, site):
    home = tmp_path / "home"
    home.mkdir()
    run = run_block(pip_block(marker, prefix), checkout, home)
    assert run.returncode == 0, run.stdout + run.stderr
    # The last line prints the package's version: the build's.
    assert run.stdout.splitlines()[-1] == VERSION, run.stdout
    python = python.replace("~", str(home))
    site = {k: v.replace("~", str(home)) for k, v in site.items()}
    check_package(python, home, site)


def pam(path):
    """sgitool's PAM of an image: the pixels to compare, whatever the format."""
    run = subprocess.run([SGITOOL, "convert", str(path), "-", "--to", "pam"],
                         capture_output=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout


def write_sgi(path, seed, width=7, height=5):
    pixels = bytes((seed * 37 + i * 11) % 256 for i in range(width * height * 3))
    source = path.with_suffix(".pam")
    source.write_bytes(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n"
                       % (width, height) + pixels)
    run = subprocess.run([SGITOOL, "convert", str(source), str(path)], capture_output=True)
    assert run.returncode == 0, run.stderr
    source.unlink()


def test_parallel_line_keeps_the_tree_and_redoes_only_what_failed(tmp_path):
    if shutil.which("parallel") is None:
        pytest.skip("GNU parallel is missing (Debian's parallel)")
    block = command_block("parallel --sshlogin :")
    work, home = tmp_path / "work", tmp_path / "home"
    home.mkdir()
    # Two files of one name in two folders, names with spaces, a file deep down, a damaged
    # file, and a file of another extension that the line leaves alone.
    names = ["textures/a/same.rgb", "textures/b/same.rgb", "textures/with space/a b.rgb",
             "textures/a/deep/down/x.rgb", "textures/top.rgb"]
    for seed, name in enumerate(names):
        (work / name).parent.mkdir(parents=True, exist_ok=True)
        write_sgi(work / name, seed)
    (work / "textures/a/broken.rgb").write_bytes(b"\x01\xda\x00\x01" + b"\x00" * 8)
    (work / "textures/other.sgi").write_bytes((work / names[0]).read_bytes())
    path = os.path.dirname(os.path.abspath(SGITOOL)) + ":/usr/bin:/bin"

    run = run_block(block, work, home, path)
    # parallel's status is the number of jobs that failed.
    assert run.returncode == 1, run.stdout + run.stderr
    made = sorted(str(p.relative_to(work)) for p in (work / "out").rglob("*.png"))
    assert made == sorted("out/" + n[:-4] + ".png" for n in names)
    for name in names:
        assert pam(work / ("out/" + name[:-4] + ".png")) == pam(work / name), name
    assert not (work / "out/textures/a/broken.png").exists()
    first = {name: os.stat(work / ("out/" + name[:-4] + ".png")).st_ino for name in names}

    # Mended, the file is converted by a second run of the same line, and only it.
    write_sgi(work / "textures/a/broken.rgb", 99)
    run = run_block(block, work, home, path)
    assert run.returncode == 0, run.stdout + run.stderr
    assert pam(work / "out/textures/a/broken.png") == pam(work / "textures/a/broken.rgb")
    assert {name: os.stat(work / ("out/" + name[:-4] + ".png")).st_ino for name in names} == first
