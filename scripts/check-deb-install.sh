#!/usr/bin/env bash
# The Debian packages built and installed as the README says, on this
# machine: its lines run as printed (tests/readme/readme.py takes them from
# README.md), the packages that only the build needs purged in between, so
# that the install pulls what the packages' Depends name. Then: sgitool
# runs, the loader is registered by gdk-pixbuf's trigger and listed by
# gdk-pixbuf-query-loaders, gdk-pixbuf-thumbnailer makes a PNG of an SGI
# file, the MIME type is merged, the Python package reads an SGI file, and
# the examples build against ofsgiu-dev as their installed README says.
#
# It installs and purges system packages: run it on a machine that is there
# for it (CI's, or a fresh root through scripts/check-deb-fresh.sh), as root
# or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "check-deb-install: run this as root, or install sudo" >&2; exit 1; }
  as_root=(sudo)
fi
apt-get() { "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
apt-mark() { "${as_root[@]}" env apt-mark "$@"; }
fail() { echo "check-deb-install: $*" >&2; exit 1; }
# A command block of README.md (or of --file FILE) holding TEXT, run as printed.
readme_block() { /usr/bin/python3 tests/readme/readme.py "$@"; }
run_block() { DEBIAN_FRONTEND=noninteractive bash -e -o pipefail -c "$1"; }

# The README's build of the packages.
block=$(readme_block 'scripts/check-deb.sh')
echo "--- $block"
run_block "$block" >/tmp/check-deb.log 2>&1 || { tail -40 /tmp/check-deb.log; fail "the README's build of the packages failed"; }
# What only the build needs, marked as automatically installed and purged:
# the package list but the tool's own build tools.
build_only=$(scripts/install-deps.sh --list package | grep -vxE 'cmake|ninja-build|g\+\+|binutils|python3')
apt-mark auto $build_only >/dev/null
apt-get purge -y -q $build_only >/dev/null
apt-get autoremove -y -q --purge >/dev/null
dpkg -l libpng16-16 2>/dev/null | grep -q '^ii' && echo "(libpng16-16 is still installed by another package)"

# The README's install, as root, answering apt-get's question.
block=$(readme_block 'apt-get install ./build/deb')
echo "--- $block"
{ yes || true; } | "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive bash -e -o pipefail -c "$block" >/tmp/apt.log 2>&1 || { cat /tmp/apt.log; fail "the README's install failed"; }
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
grep -qx 'image/x-rgb image/x-sgi' /usr/share/mime/aliases || fail "the MIME database lacks our aliases"
# One type for an SGI .rgb, by content and by name (xdg-mime's tools, GIO).
apt-get install -y -q --no-install-recommends libglib2.0-bin xdg-utils libfile-mimeinfo-perl >/dev/null
cp samples/sample.sgi /tmp/photo.rgb
for answer in "$(gio info -a standard::content-type /tmp/photo.rgb | sed -n 's/^ *standard::content-type: //p')" \
  "$(xdg-mime query filetype /tmp/photo.rgb)" "$(mimetype --brief /tmp/photo.rgb)"; do
  [ "$answer" = image/x-sgi ] || fail "an SGI .rgb is $answer to one of gio, xdg-mime and mimetype"
done
gdk-pixbuf-thumbnailer -s 64 samples/sample.sgi /tmp/thumb.png || fail "gdk-pixbuf-thumbnailer failed"
head -c 8 /tmp/thumb.png | od -An -c | grep -q 'P   N   G' || fail "the thumbnail is not a PNG"
echo "thumbnail: $(stat -c %s /tmp/thumb.png) bytes of PNG"

# The plug-ins, each used by its host as installed, with no setting: a
# 16-bit SGI file, which GIMP's own plug-in loads at 8 bits, libvips without
# ours through ImageMagick, and Qt 6 without ours not at all. The same
# probes after the purge show the hosts without them.
sixteen=$PWD/tests/corpus/valid/tv16.sgi
plugins=(gimp-ofsgiu libvips-module-sgi qt6-image-formats-plugin-sgi)
for p in "${plugins[@]}"; do
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$p")" = installed ] || fail "$p is not installed"
done
apt-get install -y -q --no-install-recommends libvips-tools python3-pyqt6 >/dev/null
# GIMP in batch mode, with a new profile: the image's precision (250: 16-bit
# gamma, 150: 8-bit) and whether our load procedure is registered (1 or 0).
gimp_load() {
  local home
  home=$(mktemp -d)
  cat >"$home/load.scm" <<SCHEME
(let ((image (car (gimp-file-load RUN-NONINTERACTIVE "$sixteen" "$sixteen"))))
  (gimp-message (string-append "loaded precision "
                               (number->string (car (gimp-image-get-precision image)))
                               " by-ofsgiu "
                               (number->string (car (gimp-procedural-db-proc-exists
                                                     "file-ofsgiu-sgi-load"))))))
SCHEME
  (cd "$home" && HOME=$home timeout 300 gimp -i -n -d -f -b "(load \"$home/load.scm\")" \
    -b '(gimp-quit 0)' 2>&1 || true) | grep -o 'loaded precision [0-9]* by-ofsgiu [01]' ||
    echo "no image"
  rm -rf "$home"
}
# A Qt 6 program (through PyQt6): the format QImageReader finds by the
# file's content, the image, and the SGI plug-in it mapped.
qt_read() {
  env -u QT_PLUGIN_PATH /usr/bin/python3 - "$1" <<'PYTHON'
import sys
from PyQt6.QtCore import QCoreApplication
from PyQt6.QtGui import QImageReader
app = QCoreApplication(sys.argv[:1])
reader = QImageReader(sys.argv[1])
kind = bytes(reader.format()).decode() or "unknown"
image = reader.read()
maps = sorted({l.split()[-1] for l in open("/proc/self/maps") if l.rstrip().endswith("/libqsgi.so")})
print(kind, image.width(), image.height(), image.format().name, *maps)
PYTHON
}
qt_plugins=$(/usr/bin/python3 -c \
  'from PyQt6.QtCore import QLibraryInfo as L; print(L.path(L.LibraryPath.PluginsPath))')
work=$(mktemp -d)
cp "$sixteen" "$work/no-extension"

said=$(gimp_load)
[ "$said" = 'loaded precision 250 by-ofsgiu 1' ] ||
  fail "GIMP did not load $sixteen at 16 bits through file-ofsgiu: $said"
echo "gimp-ofsgiu: GIMP loads a 16-bit SGI file through file-ofsgiu: $said"
# libvips' programs: the module listed, its loader chosen for the file, a
# 16-bit PNG written by vips copy, vipsthumbnail's trace.
listed=$(vips -l)
grep -q 'sgiload' <<<"$listed" || fail "vips -l does not list sgiload"
loader=$(vipsheader -f vips-loader "$sixteen")
[ "$loader" = sgiload ] || fail "libvips loads $sixteen with $loader"
vips copy "$sixteen" "$work/copy.png"
vipsheader "$work/copy.png" | grep -q ' ushort, 3 bands' ||
  fail "vips copy wrote $(vipsheader "$work/copy.png")"
trace=$(vipsthumbnail --vips-info "$sixteen" -s 64 -o "$work/thumb.png" 2>&1)
grep -q 'selected loader is VipsForeignLoadSgiFile' <<<"$trace" ||
  fail "vipsthumbnail did not use sgiload: $trace"
[ -s "$work/thumb.png" ] || fail "vipsthumbnail wrote no thumbnail"
echo "libvips-module-sgi: vips copy and vipsthumbnail read a 16-bit SGI file with sgiload"
read_qt=$(qt_read "$work/no-extension")
[ "$read_qt" = "sgi 640 480 Format_RGBX64 $qt_plugins/imageformats/libqsgi.so" ] ||
  fail "Qt 6 read $sixteen as: $read_qt"
echo "qt6-image-formats-plugin-sgi: a Qt 6 program reads a 16-bit SGI file: $read_qt"

# Purged, they leave no file and no folder that no other package holds, and
# the hosts are as they were.
for p in "${plugins[@]}"; do dpkg -L "$p"; done | sort -u >"$work/plugin-files.txt"
apt-get purge -y -q "${plugins[@]}" >/dev/null
while IFS= read -r path; do
  if [ -e "$path" ] && ! dpkg -S "$path" >/dev/null 2>&1; then fail "the purge left $path"; fi
done <"$work/plugin-files.txt"
for p in "${plugins[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$status" ] || [ "$status" = not-installed ] || fail "$p is left $status"
done
said=$(gimp_load)
[ "$said" = 'loaded precision 150 by-ofsgiu 0' ] || fail "after the purge, GIMP: $said"
loader=$(vipsheader -f vips-loader "$sixteen")
[ "$loader" = magickload ] || fail "after the purge, libvips loads $sixteen with $loader"
read_qt=$(qt_read "$work/no-extension")
[ "$read_qt" = "unknown 0 0 Format_Invalid" ] || fail "after the purge, Qt 6 read: $read_qt"
rm -rf "$work"
echo "the plug-ins' packages: purged without a trace; GIMP loads at 8 bits again, libvips"
echo "  through ImageMagick, Qt 6 not at all"

if [ -f build/deb/python3-ofsgiu_*.deb ] || ls build/deb/python3-ofsgiu_*.deb >/dev/null 2>&1; then
  # The Pillow plugin needs Pillow, which python3-ofsgiu only suggests.
  apt-get install -y -q --no-install-recommends python3-pil >/dev/null
  /usr/bin/python3 -c "import ofsgiu, ofsgiu.pillow; a = ofsgiu.read('samples/sample.sgi'); print('python3-ofsgiu reads', a.shape)"
  # Byte-compiled at install, cleaned at purge: the package's folders gone.
  folders=$(dpkg -L python3-ofsgiu | grep '/ofsgiu$' || true)
  [ -n "$folders" ] || fail "python3-ofsgiu lists no ofsgiu folder"
  for folder in $folders; do
    [ -d "$folder/__pycache__" ] || fail "python3-ofsgiu is not byte-compiled in $folder"
  done
  apt-get purge -y -q python3-ofsgiu >/dev/null
  for folder in $folders; do
    [ ! -e "$folder" ] || fail "purging python3-ofsgiu left $(find "$folder" | head -5)"
  done
  echo "python3-ofsgiu: byte-compiled, and purged without a trace"
fi

# The examples, built and run as their installed README says, in a folder of
# our own holding an SGI file.
examples=/usr/share/doc/ofsgiu-dev/examples
[ -f "$examples/README.md" ] || fail "ofsgiu-dev has no $examples/README.md"
apt-get install -y -q --no-install-recommends gcc make pkg-config >/dev/null
work=$(mktemp -d)
cp samples/sample.sgi "$work/in.sgi"
for text in 'cmake -S' 'pkg-config --cflags'; do
  block=$(readme_block --file "$examples/README.md" "$text")
  echo "--- $block"
  (cd "$work" && run_block "$block") || fail "the examples' README: this failed: $block"
  sgitool convert "$work/in.sgi" "$work/in.pam"
  sgitool convert "$work/out.sgi" "$work/out.pam"
  cmp "$work/in.pam" "$work/out.pam" || fail "the examples' round trip changed the pixels"
  rm -f "$work"/out.sgi "$work"/*.pam
done
rm -rf "$work"
echo "check-deb-install: the packages install and work"
