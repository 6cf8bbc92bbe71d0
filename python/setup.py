"""Builds the package ofsgiu against an installed libofsgiu.

    /usr/bin/python3 -m pip install --no-build-isolation ./python

libofsgiu is found through pkg-config (package ofsgiu; set PKG_CONFIG_PATH to the prefix's
lib/pkgconfig for a prefix of your own), or in OFSGIU_PREFIX when that is set. The extension
records the library's folder as its RUNPATH, so nothing else needs setting at run time.
"""

import os
import shlex
import subprocess

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup



def pkg_config(*arguments):
    return subprocess.run(["pkg-config", *arguments, "ofsgiu"], capture_output=True, text=True,
                          check=True).stdout.strip()


def locate():
    """(include folders, library folders, version) of the installed libofsgiu."""
    prefix = os.environ.get("OFSGIU_PREFIX")
    if prefix:
        libdirs = [d for d in (os.path.join(prefix, "lib"), os.path.join(prefix, "lib64"))
                   if os.path.isdir(d)]
        return [os.path.join(prefix, "include")], libdirs, None
    try:
        cflags = shlex.split(pkg_config("--cflags-only-I"))
        libs = shlex.split(pkg_config("--libs-only-L"))
        version = pkg_config("--modversion")
    except (OSError, subprocess.CalledProcessError) as error:
        raise SystemExit("libofsgiu not found by pkg-config (%s): install Ofsgiu, set "
                         "PKG_CONFIG_PATH to its lib/pkgconfig, or set OFSGIU_PREFIX" % error)
    return [f[2:] for f in cflags], [f[2:] for f in libs], version


includes, libdirs, version = locate()
extension = Pybind11Extension(
    "ofsgiu._ofsgiu",
    [os.path.join("src", "_ofsgiu.cpp")],
    include_dirs=includes,
    library_dirs=libdirs,
    runtime_library_dirs=libdirs,
    libraries=["ofsgiu"],
    cxx_std=20,
)

setup(
    name="ofsgiu",
    version=version or "0.1.0",
    description="SGI images as NumPy arrays, and a Pillow plugin, through libofsgiu",
    license="MIT",
    packages=["ofsgiu"],
    ext_modules=[extension],
    cmdclass={"build_ext": build_ext},
    install_requires=["numpy"],
    extras_require={"pillow": ["Pillow"]},
    python_requires=">=3.9",
)
