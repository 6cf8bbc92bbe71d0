#!/usr/bin/env bash
# Builds the Debian packages in a build folder of their own (installed under
# /usr, with Debian's hardening flags), then checks what each holds and
# declares, and runs lintian on them: every error and warning fails, except
# the tags listed with their reason in packaging/debian/lintian-allowed.
#
#   scripts/check-deb.sh [BUILD_DIR]      (default build/deb)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/deb}

mkdir -p "$build"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSGI_WERROR=ON -DSGI_BUILD_TESTS=OFF -DSGI_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_C_FLAGS=$cppflags $(dpkg-buildflags --get CFLAGS)" \
  "-DCMAKE_CXX_FLAGS=$cppflags $(dpkg-buildflags --get CXXFLAGS)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" \
  "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; exit 1; }
cmake --build "$build"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

# cpack calls ldconfig from postinst and postrm; a package of shared
# libraries uses dpkg's ldconfig trigger instead.
for d in "$build"/*.deb; do
  x=$build/repack
  rm -rf "$x" && dpkg-deb -R "$d" "$x"
  if [ -f "$x/DEBIAN/postinst" ] && grep -q ldconfig "$x/DEBIAN/postinst"; then
    rm -f "$x/DEBIAN/postinst" "$x/DEBIAN/postrm"
    echo "activate-noawait ldconfig" >"$x/DEBIAN/triggers"
    dpkg-deb --root-owner-group -Zxz -b "$x" "$d" >/dev/null
  fi
  rm -rf "$x"
done
version=$(sed -n 's/^project(Ofsgiu VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
lib=./usr/lib/$multiarch
deb() { echo "$build/$1_${version}_$arch.deb"; }
# The plug-ins, whose hosts' headers the package list brings.
plugins=(gimp-ofsgiu libvips-module-sgi qt6-image-formats-plugin-sgi)
packages=(ofsgiu ofsgiu-dev ofsgiu-pixbuf-loader "${plugins[@]}")
# The Python package where the build has one.
if grep -q 'CPACK_COMPONENTS_ALL .*python' "$build/CPackConfig.cmake"; then packages+=(python3-ofsgiu); fi

for p in "${packages[@]}"; do
  [ -f "$(deb "$p")" ] || fail "no $(deb "$p") (cpack made: $(ls "$build"/*.deb))"
  echo "--- $(deb "$p")"
  dpkg-deb -I "$(deb "$p")" | sed -n '/Package:/,$p'
  dpkg-deb -c "$(deb "$p")" | awk '{print $6, $7, $8}'
  contents=$(dpkg-deb -c "$(deb "$p")" | awk '{print $6}')
  for f in "./usr/share/doc/$p/copyright" "./usr/share/doc/$p/changelog.Debian.gz"; do
    grep -qx -- "$f" <<<"$contents" || fail "$p lacks $f"
  done
  # Nothing of the tests, of GoogleTest or of the plain install's documents.
  if grep -E 'gtest|gmock|_test$|googletest|/LICENSE$|/man/man[0-9]/[^/]*\.[0-9]$' <<<"$contents"; then
    fail "$p holds files it should not"
  fi
  [ -n "$(dpkg-deb -f "$(deb "$p")" Depends)" ] || fail "$p has no Depends"
done

has() { # PACKAGE PATH...
  local p=$1 contents
  shift
  contents=$(dpkg-deb -c "$(deb "$p")" | awk '{print $6}')
  for f in "$@"; do grep -qx -- "$f" <<<"$contents" || fail "$p lacks $f"; done
}
lacks() { # PACKAGE REGEX
  if dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | grep -E -- "$2"; then fail "$1 holds $2"; fi
}
has ofsgiu ./usr/bin/sgitool "$lib/ofsgiu/Ofsgiu.so" ./usr/share/man/man1/sgitool.1.gz \
  "$lib/libOckrnu.so.0.1" "$lib/libOckrnu.so.0.1.0" "$lib/libofsgiu.so.0.3" "$lib/libofsgiu.so.0.3.0"
lacks ofsgiu '/include/|/cmake/|/pkgconfig/|lib[^/]*\.so$'
has ofsgiu-dev ./usr/include/ofsgiu/ofsgiu.h ./usr/include/ofsgiu/filter.h \
  ./usr/include/ofsgiu/kernel.h "$lib/cmake/Ofsgiu/OfsgiuConfig.cmake" "$lib/pkgconfig/ofsgiu.pc" \
  "$lib/libofsgiu.so" "$lib/libOckrnu.so"
lacks ofsgiu-dev '/bin/|\.so\.'
# The examples, with the README that says how to build them.
has ofsgiu-dev $(for f in README.md CMakeLists.txt host.c roundtrip.c sgi_convert_dask.py; do
  echo ./usr/share/doc/ofsgiu-dev/examples/$f; done)
loaders=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
has ofsgiu-pixbuf-loader ".$loaders/libpixbufloader-sgi.so" ./usr/share/mime/packages/ofsgiu-sgi.xml \
  ./usr/share/thumbnailers/ofsgiu-sgi.thumbnailer
# Each plug-in where its host looks, as the host's own tools say, and nothing else.
gimp_plugin=$(pkg-config --variable=gimplibdir gimp-2.0)/plug-ins/file-ofsgiu/file-ofsgiu
vips_series=$(pkg-config --modversion vips | cut -d. -f1,2)
vips_modules=$(pkg-config --variable=libdir vips)/vips-modules-$vips_series
qt_plugin=$(qtpaths6 --query QT_INSTALL_PLUGINS)/imageformats/libqsgi.so
has gimp-ofsgiu ".$gimp_plugin"
has libvips-module-sgi ".$vips_modules/vips-sgi.so"
has qt6-image-formats-plugin-sgi ".$qt_plugin"
for p in "${plugins[@]}"; do
  lacks "$p" '/include/|/bin/|\.so\.|/pkgconfig/|/cmake/'
done
if [[ " ${packages[*]} " == *" python3-ofsgiu "* ]]; then
  has python3-ofsgiu ./usr/lib/python3/dist-packages/ofsgiu/__init__.py
  lacks python3-ofsgiu '/include/|/bin/'
fi

# Stripped binaries, libraries by their versioned SONAMEs, Depends from them.
unpacked=$build/unpacked
rm -rf "$unpacked"
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$unpacked"; done
for f in usr/bin/sgitool "${lib#./}/libOckrnu.so.0.1.0" "${lib#./}/libofsgiu.so.0.3.0" \
  "${lib#./}/ofsgiu/Ofsgiu.so" "${loaders#/}/libpixbufloader-sgi.so" "${gimp_plugin#/}" \
  "${vips_modules#/}/vips-sgi.so" "${qt_plugin#/}"; do
  file "$unpacked/$f" | grep -q ', stripped' || fail "$f is not stripped: $(file "$unpacked/$f")"
done
for l in libOckrnu.so.0.1 libofsgiu.so.0.3; do
  soname=$(objdump -p "$unpacked/${lib#./}/$l.0" | awk '/SONAME/ {print $2}')
  [ "$soname" = "$l" ] || fail "$l.0 has SONAME '$soname'"
done
dpkg-deb -f "$(deb ofsgiu)" Depends | grep -q 'libc6' || fail "ofsgiu's Depends lack libc6"
dpkg-deb -f "$(deb ofsgiu)" Depends | grep -q 'libpng16-16' || fail "ofsgiu's Depends lack libpng"
dpkg-deb -f "$(deb ofsgiu)" Depends | grep -q 'libdeflate0' || fail "ofsgiu's Depends lack libdeflate"
dpkg-deb -f "$(deb ofsgiu-pixbuf-loader)" Depends | grep -q "libgdk-pixbuf-2.0-0.*ofsgiu (= $version)\|ofsgiu (= $version).*libgdk-pixbuf-2.0-0" ||
  fail "the loader's Depends lack gdk-pixbuf or ofsgiu"

# The plug-ins: libofsgiu by its package, and each its host, in the series
# whose folder it is in.
depends_on() { # PACKAGE REGEX
  dpkg-deb -f "$(deb "$1")" Depends | tr ',' '\n' | grep -Eq "^ *($2)\$" ||
    fail "$1's Depends lack $2: $(dpkg-deb -f "$(deb "$1")" Depends)"
}
for p in "${plugins[@]}"; do depends_on "$p" "ofsgiu \(= ${version//./\\.}\)"; done
depends_on gimp-ofsgiu 'libgimp2\.0 \(>= [0-9.~]+\)'
depends_on gimp-ofsgiu 'gimp \(>= 2\.10\)'
depends_on gimp-ofsgiu 'gimp \(<< 2\.99\)'
depends_on libvips-module-sgi "libvips42 \(>= ${vips_series//./\\.}[^)]*\)"
depends_on libvips-module-sgi "libvips42 \(<< ${vips_series%.*}\.$((${vips_series#*.} + 1))\)"
depends_on qt6-image-formats-plugin-sgi 'libqt6gui6 \(>= 6[^)]*\)( \| .*)?'

# lintian: errors and warnings fail, but for the tags allowed with a reason.
allowed=$(grep -v '^#' packaging/debian/lintian-allowed | awk 'NF {print $1}' | paste -sd'|')
report=$(for p in "${packages[@]}"; do lintian --tag-display-limit 0 "$(deb "$p")" 2>&1 || true; done)
echo "--- lintian"
echo "${report:-(nothing to report)}"
bad=$(grep -E '^[EW]: ' <<<"$report" | grep -Ev "^[EW]: [^ ]+: (${allowed:-^$})( |$)" || true)
[ -z "$bad" ] || fail "lintian reports errors or warnings not allowed in packaging/debian/lintian-allowed:
$bad"
echo "check-deb: ${packages[*]} are complete and pass lintian"
