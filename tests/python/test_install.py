"""The package as installed: by `cmake --install` into a prefix that is then moved, and by
pip against that prefix."""

import os
import shutil
import subprocess
import sys

import pytest

BUILD = os.environ.get("OFSGIU_BUILD_DIR", "")
SOURCE = os.path.join(os.path.dirname(__file__), "..", "..")
SAMPLE = os.path.join(SOURCE, "samples", "sample.sgi")
# Reads the sample, and says where the package and the library came from.
CHECK = """
import ofsgiu, ofsgiu.pillow, sys
from PIL import Image
pixels = ofsgiu.read(sys.argv[1])
assert Image.open(sys.argv[1]).load() is not None
print(ofsgiu.__file__)
print(pixels.shape, int(pixels.sum()))
print([l.split()[-1] for l in open("/proc/self/maps") if "libofsgiu" in l][0])
"""


def clean_run(*arguments, **env):
    return subprocess.run(list(arguments), capture_output=True, text=True, timeout=300,
                          env={"PATH": "/usr/bin:/bin", **env})


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    assert os.path.isfile(os.path.join(BUILD, "CMakeCache.txt")), \
        "OFSGIU_BUILD_DIR must name the build folder, not %r" % BUILD
    work = tmp_path_factory.mktemp("install")
    run = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(work / "first")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    shutil.move(str(work / "first"), str(work / "moved"))
    return work / "moved"


def expected_output():
    run = subprocess.run([sys.executable, "-c", "import ofsgiu, sys; p = ofsgiu.read(sys.argv[1]);"
                          " print(p.shape, int(p.sum()))", SAMPLE],
                         capture_output=True, text=True, check=True)
    return run.stdout.strip()


def test_cmake_install_puts_the_package_where_debian_looks(prefix):
    package = prefix / "lib" / "python3" / "dist-packages"
    run = clean_run(sys.executable, "-c", CHECK, SAMPLE, PYTHONPATH=str(package))
    assert run.returncode == 0, run.stderr
    where, pixels, library = run.stdout.splitlines()
    assert where.startswith(str(package / "ofsgiu"))
    assert pixels == expected_output()
    # The moved prefix's library, found through the extension's relative RUNPATH.
    assert library.startswith(str(prefix) + "/")
    readelf = subprocess.run(["readelf", "-d", *map(str, package.glob("ofsgiu/_ofsgiu*.so"))],
                             capture_output=True, text=True, check=True).stdout
    runpath = [line.split("[", 1)[1].rstrip("]") for line in readelf.splitlines()
               if "RUNPATH" in line]
    # No empty entry either, which the loader would take for the current directory.
    assert runpath == ["$ORIGIN/../../.."], readelf


def test_pip_builds_the_package_against_the_installed_library(prefix, tmp_path):
    source = tmp_path / "python"
    shutil.copytree(os.path.join(SOURCE, "python"), source,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = tmp_path / "site"
    run = clean_run(sys.executable, "-m", "pip", "install", "--no-build-isolation",
                    "--no-deps", "--no-index", "--target", str(target), str(source),
                    PKG_CONFIG_PATH=str(prefix / "lib" / "pkgconfig"), HOME=str(tmp_path))
    assert run.returncode == 0, run.stdout + run.stderr
    run = clean_run(sys.executable, "-c", CHECK, SAMPLE, PYTHONPATH=str(target))
    assert run.returncode == 0, run.stderr
    where, pixels, library = run.stdout.splitlines()
    assert where.startswith(str(target / "ofsgiu"))
    assert pixels == expected_output()
    assert library.startswith(str(prefix) + "/")
