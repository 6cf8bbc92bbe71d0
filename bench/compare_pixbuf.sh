#!/usr/bin/env bash
# Loads a 4096 x 4096 RGBA image through gdk-pixbuf with our SGI loader
# (verbatim and run-length, whole and in 64 KiB increments) beside the same
# image as PNG and as TIFF through gdk-pixbuf's own loaders, and beside
# `sgitool convert` of the SGI files to PAM. Every cell is the median wall
# time of RUNS (default 5) runs of the whole process, taken in turns after a
# round that warms the page cache; ratios are to the PNG load and to
# sgitool on the same file.
#
#   bench/compare_pixbuf.sh [BUILD_DIR]      (default build/default)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
source "$repo/bench/common.sh"
build=$(cd "${1:-$repo/build/default}" && pwd)
sgitool=$(sgitool_of "$build")
load=$build/bin/pixbuf_load
[[ -x $load ]] || { echo "no pixbuf_load in $build/bin (configure with benchmarks)" >&2; exit 1; }
runs=${RUNS:-5}
export GDK_PIXBUF_MODULE_FILE=$build/pixbuf/loaders.cache
export XDG_DATA_DIRS=$build/pixbuf/share:/usr/local/share:/usr/share

work=${WORK:-$(mktemp -d /tmp/sgi-pixbuf-XXXXXX)}
mkdir -p "$work"
cd "$work"
# A photograph's statistics, as compare_imagemagick.sh times it.
im=(/usr/bin/convert)
make_photo
[[ -s verbatim.sgi ]] || "$sgitool" convert photo.pam verbatim.sgi
[[ -s rle.sgi ]] || "$sgitool" convert --rle photo.pam rle.sgi
[[ -s photo.png ]] || "$sgitool" convert verbatim.sgi photo.png
[[ -s photo.tif ]] || /usr/bin/convert photo.pam -compress None photo.tif
[[ -s photo-lzw.tif ]] || /usr/bin/convert photo.pam -compress LZW photo-lzw.tif

# The same pixels from every file, checked once.
for f in verbatim.sgi rle.sgi photo.png photo.tif photo-lzw.tif; do
  echo "$f: $("$load" whole "$f")"
done

cases=(
  "SGI verbatim, whole|$load whole verbatim.sgi"
  "SGI verbatim, 64 KiB increments|$load increments verbatim.sgi"
  "SGI run-length, whole|$load whole rle.sgi"
  "SGI run-length, 64 KiB increments|$load increments rle.sgi"
  "PNG (gdk-pixbuf), whole|$load whole photo.png"
  "PNG (gdk-pixbuf), 64 KiB increments|$load increments photo.png"
  "TIFF uncompressed (gdk-pixbuf), whole|$load whole photo.tif"
  "TIFF LZW (gdk-pixbuf), whole|$load whole photo-lzw.tif"
  "sgitool convert verbatim.sgi to PAM|$sgitool convert verbatim.sgi out.pam"
  "sgitool convert rle.sgi to PAM|$sgitool convert rle.sgi out.pam"
)
declare -A times
for c in "${cases[@]}"; do ${c#*|} >/dev/null; done  # warm-up round
for ((r = 0; r < runs; ++r)); do
  for c in "${cases[@]}"; do
    rm -f out.pam
    # shellcheck disable=SC2086
    times[${c%%|*}]+="$(time_command ${c#*|}) "
  done
done
declare -A med
for c in "${cases[@]}"; do
  # shellcheck disable=SC2086
  med[${c%%|*}]=$(median ${times[${c%%|*}]})
done
png=${med["PNG (gdk-pixbuf), whole"]}
echo
echo "| load (4096 x 4096 RGBA, median of $runs) | seconds | / PNG whole | / sgitool to PAM |"
echo "|---|---|---|---|"
status=0
for c in "${cases[@]}"; do
  name=${c%%|*} t=${med[${c%%|*}]}
  tool=""
  case $name in
    "SGI verbatim"*) tool=${med["sgitool convert verbatim.sgi to PAM"]} ;;
    "SGI run-length"*) tool=${med["sgitool convert rle.sgi to PAM"]} ;;
  esac
  vs_tool=""
  if [[ -n $tool ]]; then
    vs_tool=$(echo "$t / $tool" | bc -l | xargs printf '%.2f')
    # Targets: faster than the PNG loader, within 1.5x of sgitool.
    if (($(echo "$t >= $png || $t > 1.5 * $tool" | bc -l))); then status=1; fi
  fi
  printf '| %s | %.3f | %.2f | %s |\n' "$name" "$t" "$(echo "$t / $png" | bc -l)" "$vs_tool"
done
exit $status
