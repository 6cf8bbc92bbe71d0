#!/usr/bin/env bash
# Installs the Debian packages that a kind of work on this project needs, those
# that are missing only, and says which. One list for the README's commands and
# for CI, so that they cannot drift apart.
#
#   scripts/install-deps.sh build   # the tool and the module
#   scripts/install-deps.sh test    # and every test of `cmake --workflow --preset default`
#   scripts/install-deps.sh ci      # and the sanitizers and the Windows build
#   scripts/install-deps.sh package # the Debian packages' build (scripts/check-deb.sh) only
#   scripts/install-deps.sh --list KIND   # print the list, install nothing
#
# Run it as root, or as a user who may use sudo: apt-get is then run through sudo.
set -euo pipefail

build=(cmake ninja-build g++ binutils libpng-dev zlib1g-dev libdeflate-dev)
# The GoogleTest sources (the tests build them when libgtest-dev is absent),
# Google Benchmark, pkg-config for the install test, and the programs that the
# interoperability tests and the comparison benchmarks run.
test=("${build[@]}" googletest libbenchmark-dev pkg-config python3
  python3-pil imagemagick graphicsmagick netpbm openimageio-tools ffmpeg pngcheck)
# The README's command lines, run as printed (tests/readme): GNU parallel, and
# venvs for pip.
test+=(parallel python3-venv)
# More SGI readers for the readers test: libvips, and Qt 5 with kimageformats through PyQt5.
test+=(libvips-tools python3-pyqt5 kimageformat-plugins)
# The gdk-pixbuf loader's build and tests: gdk-pixbuf and GIO headers, the
# thumbnailer and the MIME compiler, Eye of GNOME under Xvfb with xwd.
test+=(libgdk-pixbuf-2.0-dev libglib2.0-dev libgdk-pixbuf2.0-bin shared-mime-info eog xvfb xauth x11-apps)
# The MIME type as the desktop's tools find it (tests/mime): GIO's gio,
# xdg-mime and the mimetype it asks.
test+=(libglib2.0-bin xdg-utils libfile-mimeinfo-perl)
# The GIMP plug-in's build and tests: libgimp's headers, GIMP itself run headless.
test+=(libgimp2.0-dev gimp)
# The libvips module's build and its tests, which run vips and vipsthumbnail.
test+=(libvips-dev libvips-tools)
# The Qt 6 image plug-in's build and tests (its viewer runs under Xvfb,
# screenshots by ImageMagick's import).
test+=(qt6-base-dev)
# The plug-ins' comparison benchmark (bench/compare_plugins.py): a Qt 6 program through PyQt6,
# beside Qt 5's kimageformats through PyQt5.
test+=(python3-pyqt6)
# The Python package and its tests: headers, pybind11, NumPy, pytest, dask, pip.
test+=(python3-dev python3-pybind11 python3-numpy python3-setuptools python3-pytest
  python3-distributed python3-pip)
# A FUSE file system (bindfs) for the tool's and the library's temporary files
# where the system keeps the removed name of an open file and has no unnamed
# files.
test+=(bindfs)
# The npm package's build and tests (preset wasm): Emscripten, TypeScript's compiler
# for its declarations, Chromium for its page.
test+=(emscripten node-typescript chromium)
# Node.js and npm to run and pack it: Debian's, unless the machine has its own
# (another vendor's nodejs, which conflicts with Debian's npm).
command -v node >/dev/null 2>&1 || test+=(nodejs)
command -v npm >/dev/null 2>&1 || test+=(npm)
# clang's sanitizer runtimes, MinGW-w64 and Wine for the Windows check.
ci=("${test[@]}" clang libclang-rt-14-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64 wine64)
# The Debian packages' build and checks (scripts/check-deb.sh): the tool's
# build, the loader's and the Python package's headers, dpkg-shlibdeps and
# lintian; nothing the tests alone need.
package=("${build[@]}" pkg-config libgdk-pixbuf-2.0-dev libglib2.0-dev python3 python3-dev
  python3-pybind11 dpkg-dev file lintian)
# The GIMP, libvips and Qt 6 plug-ins' packages: their hosts' headers.
package+=(libgimp2.0-dev libvips-dev qt6-base-dev)
ci+=(dpkg-dev file lintian)
# The SGI readers that are slow to start, whose cells .ci/run reads apart.
ci+=(gimp blender)

usage() {
  echo "usage: $0 [--list] build|test|ci|package" >&2
  exit 2
}

list_only=0
if [ "${1:-}" = "--list" ]; then
  list_only=1
  shift
fi
[ $# -eq 1 ] || usage
case "$1" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${test[@]}") ;;
  ci) wanted=("${ci[@]}") ;;
  package) wanted=("${package[@]}") ;;
  *) usage ;;
esac
if [ "$list_only" -eq 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package for '$1' is installed"
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}; run this as root, or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
