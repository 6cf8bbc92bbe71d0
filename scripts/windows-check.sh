#!/usr/bin/env bash
# The Windows build, checked: Ofsgiu.dll and Ockrnu.dll for x86_64 and i686
# with MinGW-w64, their export and import tables, and the tests under Wine
# (x86_64; the i686 DLLs are built and inspected, not run). Exits non-zero on
# any failure or mismatch.
set -euo pipefail
cd "$(dirname "$0")/.."

need() {
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then
    echo "windows-check: $1 not found ($2)" >&2
    exit 1
  fi
}
need x86_64-w64-mingw32-g++-posix "package g++-mingw-w64-x86-64"
need i686-w64-mingw32-g++-posix "package g++-mingw-w64-i686"
need x86_64-w64-mingw32-objdump "package binutils-mingw-w64"
need i686-w64-mingw32-objdump "package binutils-mingw-w64"
if [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
  echo "windows-check: /usr/src/googletest missing (package googletest)" >&2
  exit 1
fi
WINE=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
WINESERVER=$(command -v wineserver || echo /usr/lib/wine/wineserver64)
need "$WINE" "package wine64"

for preset in mingw64 mingw32; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
done

# Exactly the four exports under their numbers, and no runtime DLL to ship.
check() {  # objdump, build, PE format
  cmake -DOBJDUMP="$1" -DFILE="build/$2/bin/Ofsgiu.dll" -DKIND=module -DFORMAT="$3" \
    -P cmake/check_pe_dll.cmake
  cmake -DOBJDUMP="$1" -DFILE="build/$2/bin/Ockrnu.dll" -DKIND=kernel -DFORMAT="$3" \
    -P cmake/check_pe_dll.cmake
  echo "--- $2/bin/Ofsgiu.dll"
  "$1" -p "build/$2/bin/Ofsgiu.dll" | sed -n '/^Export Address Table/,/^$/p;/^\[Ordinal\/Name Pointer\]/,/^$/p'
  "$1" -p "build/$2/bin/Ofsgiu.dll" | grep 'DLL Name'
}
check x86_64-w64-mingw32-objdump mingw64 pei-x86-64
check i686-w64-mingw32-objdump mingw32 pei-i386

# One persistent server for the whole run, stopped at the end.
export WINEPREFIX="$PWD/build/mingw64/wineprefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
"$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
"$WINE" wineboot --init </dev/null >/dev/null 2>&1
ctest --preset mingw64
