#!/usr/bin/env bash
# Times many-file conversions: one `sgitool convert IN... --to FORMAT` call
# with -j 1 and with -j at the processor count, a shell loop of single
# `sgitool convert IN OUT` calls, ImageMagick's `mogrify` and GraphicsMagick's
# `gm mogrify`, on the same files: 200 files of 256 x 256 RGB and 16 files of
# 2048 x 2048 RGBA, SGI to PNG, SGI to PAM and PAM to SGI. The five commands
# take turns run by run, so that the machine's ups and downs fall on all of
# them; each cell is the median of RUNS runs.
#
#   bench/compare_batch.sh [BUILD_DIR]
#
# Environment: RUNS (default 5), WORK (scratch folder, default a new temp
# dir), JOBS (the -j of the parallel row, default the processors sgitool may
# use, as it counts them).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}
build=$(cd "${1:-$repo/build/default}" && pwd)
sgitool=$build/bin/sgitool
[[ -x $sgitool ]] || { echo "no sgitool in $build/bin" >&2; exit 1; }
command -v gm >/dev/null || { echo "GraphicsMagick (gm) not found" >&2; exit 1; }
mogrify=$(command -v mogrify) || { echo "ImageMagick's mogrify not found" >&2; exit 1; }
im_convert=$(dirname "$mogrify")/convert
jobs=${JOBS:-$(nproc)}

work=${WORK:-$(mktemp -d /tmp/sgi-batch-XXXXXX)}
mkdir -p "$work"
cd "$work"
echo "sgitool: $sgitool (-j $jobs); $("$mogrify" -version | head -n 1); $(gm -version | head -n 1)"

# The sources: photo-like images (ImageMagick's plasma), each file its own.
make_set() {  # name count size channels
  local name=$1 count=$2 size=$3 channels=$4 i
  [[ -d $name/sgi ]] && return
  mkdir -p "$name/sgi" "$name/pam"
  for ((i = 0; i < count; ++i)); do
    local type=TrueColor
    [[ $channels == 4 ]] && type=TrueColorAlpha
    "$im_convert" -size "${size}x${size}" -seed "$i" plasma:fractal -type "$type" -depth 8 \
      "$name/pam/f$i.pam"
    "$sgitool" convert -q "$name/pam/f$i.pam" "$name/sgi/f$i.sgi"
  done
}
make_set small 200 256 3
make_set large 16 2048 4

# Wall time of one run in seconds, its outputs removed first.
run_once() {
  local out=$1 start end
  shift
  rm -rf "$out"
  mkdir -p "$out"
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$EPOCHREALTIME
  echo "${end/,/.} - ${start/,/.}" | bc -l
}
median() { sort -g | awk '{ a[NR] = $1 } END { printf "%.3f", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

loop() {  # from-dir to-dir extension
  local f base
  for f in "$1"/*; do
    base=${f##*/}
    "$sgitool" convert -q "$f" "$2/${base%.*}.$3"
  done
}

printf '\n%-22s %10s %10s %10s %10s %10s %9s\n' "files, conversion" "-j 1" "-j $jobs" "loop" "mogrify" "gm" "gain"
for set in small large; do
  for conversion in sgi:png sgi:pam pam:sgi; do
    from=${conversion%%:*} to=${conversion##*:}
    # The inputs are in one directory; every command writes into out/.
    times_one=() times_many=() times_loop=() times_im=() times_gm=()
    for ((run = 0; run < runs; ++run)); do
      times_one+=("$(run_once out "$sgitool" convert -q -j 1 "$set/$from"/* --to "$to" -o out)")
      times_many+=("$(run_once out "$sgitool" convert -q -j "$jobs" "$set/$from"/* --to "$to" -o out)")
      times_loop+=("$(run_once out loop "$set/$from" out "$to")")
      times_im+=("$(run_once out "$mogrify" -path out -format "$to" "$set/$from"/*)")
      times_gm+=("$(run_once out gm mogrify -create-directories -output-directory out -format "$to" "$set/$from"/*)")
    done
    one=$(printf '%s\n' "${times_one[@]}" | median)
    many=$(printf '%s\n' "${times_many[@]}" | median)
    lp=$(printf '%s\n' "${times_loop[@]}" | median)
    im=$(printf '%s\n' "${times_im[@]}" | median)
    g=$(printf '%s\n' "${times_gm[@]}" | median)
    best=$(echo "if ($im < $g) $im else $g" | bc -l)
    count=$(ls "$set/$from" | wc -l)
    printf '%-22s %10s %10s %10s %10s %10s %8.1fx\n' "$count $set, $from to $to" "$one" "$many" "$lp" \
      "$im" "$g" "$(echo "$best / $many" | bc -l)"
  done
done
echo "(seconds, median of $runs runs taken in turn; gain: the faster mogrify over sgitool -j $jobs; files in $work)"
