#!/usr/bin/env bash
# Makes the Debian package from a build folder and checks what it holds and
# declares: scripts/check-deb.sh build/default
set -euo pipefail
build=${1:?usage: check-deb.sh BUILD_DIR}
(cd "$build" && rm -f ofsgiu_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/ofsgiu_*.deb)
echo "--- $deb"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

fail() {
  echo "check-deb: $deb: $*" >&2
  exit 1
}
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/sgitool ./usr/lib/libOckrnu.so ./usr/lib/ofsgiu/Ofsgiu.so \
  ./usr/include/ofsgiu/filter.h ./usr/include/ofsgiu/kernel.h ./usr/share/man/man1/sgitool.1 \
  ./usr/lib/cmake/Ofsgiu/OfsgiuConfig.cmake ./usr/lib/pkgconfig/ofsgiu.pc; do
  grep -qx -- "$path" <<<"$contents" || fail "lacks $path"
done
# Nothing of the tests or of GoogleTest.
if grep -E 'gtest|gmock|_test$|googletest' <<<"$contents"; then fail "holds test files"; fi
[ "$(dpkg-deb -f "$deb" Package)" = ofsgiu ] || fail "wrong package name"
dpkg-deb -f "$deb" Depends | grep -q 'libpng16-16' || fail "does not depend on libpng"
echo "check-deb: $deb is complete"
