#!/usr/bin/env bash
# install_test.sh BUILD SOURCE WORK VERSION BUILT_SGITOOL
set -euo pipefail
build=$1 source=$2 work=$3 version=$4 built_tool=$5 libversion=$6
sample=$source/samples/sample.sgi

fail() {
  echo "install test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/first" >"$work/install.log"
mv "$work/first" "$work/moved"
prefix=$work/moved

# Nothing installed may name the prefix it was installed into.
if grep -rl -- "$work/first" "$prefix"; then fail "files above name the original prefix"; fi
for f in bin/sgitool lib/libOckrnu.so lib/ofsgiu/Ofsgiu.so include/ofsgiu/filter.h \
  include/ofsgiu/kernel.h include/ofsgiu/kernel_write_scope.h \
  include/ofsgiu/ofsgiu.h \
  lib/libofsgiu.so "lib/libofsgiu.so.$libversion" share/man/man1/sgitool.1 share/doc/Ofsgiu/LICENSE \
  lib/cmake/Ofsgiu/OfsgiuConfig.cmake lib/pkgconfig/ofsgiu.pc; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done

# The moved tool runs with a clean environment and finds the moved module.
tool=$prefix/bin/sgitool
run() { env -i PATH=/usr/bin:/bin "$@"; }
[ "$(run "$tool" --version)" = "sgitool $version" ] || fail "--version says $(run "$tool" --version)"
[ "$(run "$tool" info "$sample")" = "$("$built_tool" info "$sample")" ] || fail "info differs"
run "$tool" convert "$sample" "$work/sample.pam"
run "$tool" convert "$sample" "$work/sample.png"
run "$tool" convert "$work/sample.png" "$work/again.sgi"
run "$tool" convert "$work/again.sgi" "$work/again.pam"
cmp "$work/sample.pam" "$work/again.pam" || fail "the PNG round trip changed the pixels"
# The loader must be the moved one: nothing from the build tree is mapped.
maps=$(run env LD_DEBUG=libs "$tool" info "$sample" 2>&1 >/dev/null | grep 'calling init:' || true)
if grep -q -- "$build/bin/" <<<"$maps"; then fail "the installed tool loaded from the build tree: $maps"; fi

# The Adler-32 of the PAM raster: the pixels the example host must report.
expected=$(python3 - "$work/sample.pam" <<'PY'
import sys, zlib
data = open(sys.argv[1], "rb").read()
raster = data[data.index(b"ENDHDR\n") + 7:]
print("%08x" % zlib.adler32(raster))
PY
)
want="$sample: 64 x 48, 24 bits per pixel, adler32 $expected"

# The example host through find_package(Ofsgiu CONFIG).
cmake -S "$source/examples" -B "$work/example-cmake" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/example-cmake.log"
cmake --build "$work/example-cmake" >>"$work/example-cmake.log"
got=$(run "$work/example-cmake/ofsgiu_example" "$sample")
[ "$got" = "$want" ] || fail "find_package host printed '$got', expected '$want'"

# And through pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
module=$(pkg-config --variable=module ofsgiu)
[ -f "$module" ] || fail "pkg-config names the module $module, which is not there"
# shellcheck disable=SC2046
cc -Wall -Wextra -Werror -o "$work/example-pc" "$source/examples/host.c" \
  $(pkg-config --cflags --libs ofsgiu) -DOFSGIU_MODULE="\"$module\"" \
  -Wl,-rpath,"$(pkg-config --variable=libdir ofsgiu)" -ldl
got=$(run "$work/example-pc" "$sample")
[ "$got" = "$want" ] || fail "pkg-config host printed '$got', expected '$want'"
# A file that is not SGI is refused with status 1.
if run "$work/example-pc" "$work/sample.pam" 2>/dev/null; then fail "the host took a PAM file"; fi

# libofsgiu: a SONAME of its own version (the major and, before 1.0, the
# minor version), the name a program links by, and the kernel found beside it.
soname=libofsgiu.so.${libversion%.*}
[ "${libversion%%.*}" = 0 ] || soname=libofsgiu.so.${libversion%%.*}
dynamic=$(readelf -d "$prefix/lib/libofsgiu.so.$libversion")
grep -q "Library soname: \[$soname\]" <<<"$dynamic" || fail "libofsgiu's SONAME is not $soname: $dynamic"
grep -q 'Library runpath: \[\$ORIGIN\]' <<<"$dynamic" || fail "libofsgiu's RUNPATH is not \$ORIGIN: $dynamic"
[ -e "$prefix/lib/$soname" ] || fail "missing lib/$soname"

# The C API's example through find_package (built above) and pkg-config: a
# file read and written back gives the pixels the tool gives, verbatim and
# run-length, with nothing set.
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Wpedantic -Werror -o "$work/roundtrip-pc" "$source/examples/roundtrip.c" \
  $(pkg-config --cflags --libs ofsgiu) -Wl,-rpath,"$(pkg-config --variable=libdir ofsgiu)"
for program in "$work/example-cmake/ofsgiu_roundtrip" "$work/roundtrip-pc"; do
  for storage in "" --rle; do
    rm -f "$work/trip.sgi" "$work/trip.pam"
    got=$(run "$program" "$sample" "$work/trip.sgi" $storage)
    [ "$got" = "$sample: 64 x 48, 3 channels of 8 bits, written to $work/trip.sgi" ] ||
      fail "$program printed '$got'"
    run "$tool" convert "$work/trip.sgi" "$work/trip.pam"
    cmp "$work/sample.pam" "$work/trip.pam" || fail "$program $storage changed the pixels"
    want_storage=verbatim
    [ -z "$storage" ] || want_storage=run-length
    run "$tool" info "$work/trip.sgi" | grep -q "storage $want_storage" ||
      fail "$program $storage wrote $(run "$tool" info "$work/trip.sgi")"
  done
done
# The library's calls load no module: the example runs with the module gone.
mkdir -p "$work/elsewhere"
mv "$prefix/lib/ofsgiu/Ofsgiu.so" "$work/elsewhere/"
got=$(run "$work/roundtrip-pc" "$sample" "$work/none.sgi" 2>&1) ||
  fail "without the module the example failed: $got"
mv "$work/elsewhere/Ofsgiu.so" "$prefix/lib/ofsgiu/"

# The installed man page is of this version and covers every command and
# option of --help.
page=$(sed 's/\\-/-/g' "$prefix/share/man/man1/sgitool.1")
grep -q "^\.TH SGITOOL 1 .*\"Ofsgiu $version\"" <<<"$page" || fail "the man page is not of version $version"
for option in $(run "$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
  grep -q -- "$option" <<<"$page" || fail "the man page lacks $option"
done
# help is in the man page's synopsis; the other commands each have a subsection.
for command in $(run "$tool" --help | sed -n 's/^\(usage: \|       \)sgitool \([a-z]*\) .*/\2/p' | grep -vx help); do
  grep -q "^\.SS $command" <<<"$page" || fail "the man page lacks the command $command"
done
echo "install test: passed ($prefix)"
