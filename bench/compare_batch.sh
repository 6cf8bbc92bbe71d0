#!/usr/bin/env bash
# Times batch conversions: 200 files of 256 x 256 RGB and 16 files of
# 2048 x 2048 RGBA, SGI to PNG, SGI to PAM and PAM to SGI, each done five
# ways on the same files, the ways taking turns run by run so that the
# machine's ups and downs fall on all alike:
#
#   sgitool -j 1     one `sgitool convert IN... --to FMT -o DIR -j 1`
#   sgitool -j N     the same at N = the processors this process may use
#   sgitool loop     a shell loop of single `sgitool convert IN OUT`
#   mogrify          ImageMagick's `mogrify -path DIR -format FMT IN...`
#   gm mogrify       GraphicsMagick's `gm mogrify -output-directory DIR ...`
#
# Each cell is the median of RUNS runs (default 5), every run writing new
# files into an emptied folder. The last column is the faster mogrify's time
# over `sgitool -j N`'s; the target is 2 or more on every row.
#
#   bench/compare_batch.sh [BUILD_DIR]
#
# Without BUILD_DIR the default preset is configured and built. Environment:
# RUNS, WORK (scratch folder, default a new temp dir; the inputs made there
# are reused), JOBS (N, default nproc).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
runs=${RUNS:-5}
jobs=${JOBS:-$(nproc)}

sgitool=$(sgitool_of "${1:-}") || exit 1

# ImageMagick 6 has mogrify, ImageMagick 7 `magick mogrify`.
find_imagemagick || exit 1
[[ ${#mogrify[@]} -gt 0 ]] || { echo "ImageMagick's mogrify not found" >&2; exit 1; }
command -v gm >/dev/null || { echo "GraphicsMagick (gm) not found" >&2; exit 1; }
echo "sgitool:        $sgitool (-j $jobs)"
echo "ImageMagick:    $("${im[@]}" -version | head -n 1)"
echo "GraphicsMagick: $(gm version | head -n 1)"

work=${WORK:-$(mktemp -d /tmp/sgi-batch-XXXXXX)}
mkdir -p "$work"
cd "$work"

# The inputs: tiles of photo-like images (smooth fields, mild noise), as
# PAM and as verbatim SGI (sgitool's default, which every program reads).
make_batch_set small 256 3840 1 200 0
make_batch_set large 2048 4096 4 16 1
echo "inputs in $work: $(ls small/sgi | wc -l) x 256 x 256 RGB, $(ls large/sgi | wc -l) x 2048 x 2048 RGBA"

# Wall time of one run, in seconds, its output folder emptied first.
run_once() {
  local out=$1
  shift
  rm -rf "$out" && mkdir -p "$out"
  time_command "$@"
}

# gm mogrify puts each output under the output folder at its input's
# relative path, so it is run from the inputs' folder on bare names.
gm_mogrify() {
  local out=$1 format=$2 from=$3
  shift 3
  (cd "$from" && gm mogrify -output-directory "$work/$out" -format "$format" "$@" *."${from##*/}")
}

# A single conversion per file, as a user's loop does it.
loop() {
  local format=$1 out=$2 f base
  shift 2
  for f in "$@"; do
    base=${f##*/}
    "$sgitool" convert -q "$f" "$out/${base%.*}.$format" || return 1
  done
}

printf '\n%-24s %10s %10s %10s %10s %10s %8s\n' "" "-j 1 (s)" "-j $jobs (s)" "loop (s)" \
  "mogrify" "gm" "target"
status=0
for set in small large; do
  for conversion in "sgi png" "sgi pam" "pam sgi"; do
    read -r from to <<<"$conversion"
    inputs=("$set/$from"/*."$from")
    # The SGI writers of both Magicks default to run-length; sgitool writes
    # verbatim, so they are asked for verbatim too.
    storage=()
    if [[ $to == sgi ]]; then storage=(-compress None); fi
    names=(j1 jn loop im gm)
    commands=(
      "$sgitool convert -q ${inputs[*]} --to $to -o out/j1 -j 1"
      "$sgitool convert -q ${inputs[*]} --to $to -o out/jn -j $jobs"
      "loop $to out/loop ${inputs[*]}"
      "${mogrify[*]} -path out/im -format $to ${storage[*]} ${inputs[*]}"
      "gm_mogrify out/gm $to $set/$from ${storage[*]}"
    )
    declare -A times=()
    for ((k = 0; k < ${#names[@]}; ++k)); do times[${names[k]}]=""; done
    for ((run = 0; run <= runs; ++run)); do
      for ((k = 0; k < ${#names[@]}; ++k)); do
        # shellcheck disable=SC2086  # the file names hold no spaces
        t=$(run_once "out/${names[k]}" ${commands[k]}) || exit 1
        # The first round warms the page cache and is not counted.
        if ((run > 0)); then times[${names[k]}]+=" $t"; fi
      done
    done
    declare -A m=()
    # shellcheck disable=SC2086
    for name in "${names[@]}"; do m[$name]=$(median ${times[$name]}); done
    faster=$(echo "if (${m[im]} < ${m[gm]}) ${m[im]} else ${m[gm]}" | bc -l)
    ratio=$(echo "$faster / ${m[jn]}" | bc -l)
    printf '%-24s %10s %10s %10s %10s %10s %7.1fx\n' "$set $from to $to" "${m[j1]}" "${m[jn]}" \
      "${m[loop]}" "${m[im]}" "${m[gm]}" "$ratio"
    if (($(echo "$ratio < 2" | bc -l))); then status=1; fi
    # The batch wrote every file, and its pixels are the loop's.
    [[ $(ls out/jn | wc -l) -eq ${#inputs[@]} ]] || { echo "  -j $jobs missed files" >&2; status=1; }
    first=$(ls out/jn | head -n 1)
    "${im[@]}" "out/jn/$first" -depth 8 rgba:jn.raw
    "${im[@]}" "out/loop/$first" -depth 8 rgba:loop.raw
    cmp -s jn.raw loop.raw || { echo "  $first: the batch and the loop disagree" >&2; status=1; }
    unset times m
  done
done
rm -rf out jn.raw loop.raw
echo "(median of $runs runs, the five in turn; target: faster mogrify / sgitool -j $jobs >= 2)"
exit $status
