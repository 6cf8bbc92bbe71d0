#!/usr/bin/env bash
# The Debian packages installed as a user would install them, on this
# machine: built from the checkout (scripts/check-deb.sh), the build-only
# packages then purged, and the packages installed with apt-get, pulling
# their Depends. Then: sgitool runs, the loader is registered by
# gdk-pixbuf's trigger and listed by gdk-pixbuf-query-loaders,
# gdk-pixbuf-thumbnailer makes a PNG of an SGI file, the MIME type is merged,
# the Python package reads an SGI file, and a C program builds against
# ofsgiu-dev with pkg-config.
#
# It installs and purges system packages: run it on a machine that is there
# for it (CI's, or a fresh root through scripts/check-deb-fresh.sh), as root
# or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "check-deb-install: run this as root, or install sudo" >&2; exit 1; }
  apt-get() { sudo env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
  apt-mark() { sudo apt-mark "$@"; }
fi
export DEBIAN_FRONTEND=noninteractive
fail() { echo "check-deb-install: $*" >&2; exit 1; }
apt-get update -q >/dev/null
# What building the packages needs, marked as automatically installed so
# that purging it leaves only what the packages' own Depends pull in.
build_only="libpng-dev zlib1g-dev libgdk-pixbuf-2.0-dev libglib2.0-dev dpkg-dev file lintian pkg-config
  python3-dev python3-pybind11 python3-numpy"
apt-get install -y -q --no-install-recommends $(scripts/install-deps.sh --list build) $build_only >/dev/null
scripts/check-deb.sh build/deb >/tmp/check-deb.log 2>&1 || { tail -40 /tmp/check-deb.log; fail "check-deb.sh failed"; }
apt-mark auto $build_only >/dev/null
apt-get purge -y -q $build_only >/dev/null
apt-get autoremove -y -q --purge >/dev/null
dpkg -l libpng16-16 2>/dev/null | grep -q '^ii' && echo "(libpng16-16 is still installed by another package)"

apt-get install -y -q ./build/deb/*.deb >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "apt-get install failed"; }
dpkg -l 'ofsgiu*' | grep '^ii'

sgitool --version
sgitool info samples/sample.sgi
sgitool convert samples/sample.sgi /tmp/sample.png
loaders=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)/gdk-pixbuf-2.0
[ -d "$loaders" ] || loaders=/usr/lib/x86_64-linux-gnu/gdk-pixbuf-2.0
"$loaders/gdk-pixbuf-query-loaders" | grep -q 'libpixbufloader-sgi.so' || fail "gdk-pixbuf-query-loaders does not list the loader"
grep -q '"sgi"' "$loaders/2.10.0/loaders.cache" || fail "the trigger did not register the loader in loaders.cache"
echo "the loader is registered: $(grep -A1 'libpixbufloader-sgi' "$loaders/2.10.0/loaders.cache" | tail -1)"
grep -q '\*\.bw' /usr/share/mime/image/x-sgi.xml || fail "the MIME database lacks our globs"
gdk-pixbuf-thumbnailer -s 64 samples/sample.sgi /tmp/thumb.png || fail "gdk-pixbuf-thumbnailer failed"
head -c 8 /tmp/thumb.png | od -An -c | grep -q 'P   N   G' || fail "the thumbnail is not a PNG"
echo "thumbnail: $(stat -c %s /tmp/thumb.png) bytes of PNG"

if [ -f build/deb/python3-ofsgiu_*.deb ] || ls build/deb/python3-ofsgiu_*.deb >/dev/null 2>&1; then
  /usr/bin/python3 -c "import ofsgiu; a = ofsgiu.read('samples/sample.sgi'); print('python3-ofsgiu reads', a.shape)"
fi

apt-get install -y -q --no-install-recommends gcc pkg-config >/dev/null
gcc examples/roundtrip.c $(pkg-config --cflags --libs ofsgiu) -o /tmp/roundtrip
/tmp/roundtrip samples/sample.sgi /tmp/again.sgi
echo "check-deb-install: the packages install and work"
