#!/usr/bin/env bash
# Times SGI to PNG at the default level for three large images, this build
# against an earlier sgitool (BEFORE) and ffmpeg, on all the processors and
# on one (`taskset -c 0`), the ways taking turns run by run so that the
# machine's ups and downs fall on all alike:
#
#   photo   4096 x 4096 RGBA, smooth colour fields with noise and a gradient
#           alpha (the comparison image of compare_imagemagick.sh)
#   poster  the photo posterised to 6 levels a channel: flat patches
#   gray    8192 x 8192 gray, a gradient with noise (made with python3-numpy)
#
# Each cell is the median of RUNS runs (default 5), each writing a new file.
# Printed: times, sizes, and the ratios the PNG writer is held to (BEFORE's
# time over ours on all processors, ffmpeg's over ours, ours over BEFORE's
# on one processor, our size over BEFORE's).
#
#   BEFORE=/path/to/old/sgitool bench/compare_png.sh [BUILD_DIR]
#
# Then the batch rows of compare_batch.sh (its inputs), BEFORE's sgitool and
# ours at -j 1 and -j N, medians of BATCH_RUNS runs (default 3); BATCH=0
# leaves them out.
#
# Without BUILD_DIR the default preset is configured and built. Environment:
# RUNS, WORK (scratch folder, default a new temp dir; the inputs made there
# are reused), BEFORE (required).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
runs=${RUNS:-5}
sgitool=$(sgitool_of "${1:-}") || exit 1
before=${BEFORE:?set BEFORE to the sgitool to compare with}
[[ -x $before ]] || { echo "BEFORE=$before is not a program" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "ffmpeg not found" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset not found" >&2; exit 1; }
find_imagemagick || exit 1
echo "sgitool: $sgitool ($(nproc) processors)"
echo "before:  $before"
echo "ffmpeg:  $(ffmpeg -version | head -n 1)"

work=${WORK:-$(mktemp -d /tmp/sgi-png-XXXXXX)}
mkdir -p "$work"
cd "$work"
if [[ ! -s photo.sgi ]]; then
  make_photo
  "${im[@]}" photo.pam -compress None photo.sgi
fi
if [[ ! -s poster.sgi ]]; then
  make_photo
  "${im[@]}" photo.pam -posterize 6 -compress None poster.sgi
fi
if [[ ! -s gray.sgi ]]; then
  # A gradient with sensor noise of -3..3 on every sample (numpy: ImageMagick's plasma takes
  # minutes at this size).
  /usr/bin/python3 - <<'PY'
import numpy as np
side = 8192
y, x = np.mgrid[0:side, 0:side].astype(np.int32)
t = ((3 * x + 2 * y) >> 4) & 0x1FF
base = np.where(t < 256, t, 511 - t)
rng = np.random.default_rng(9)
v = np.clip(base + rng.integers(0, 4, base.shape) + rng.integers(0, 4, base.shape) - 3, 0, 255)
head = bytearray(512)
head[0:12] = np.array([474, 0x0001, 2, side, side, 1], ">u2").tobytes()
head[12:20] = np.array([0, 255], ">u4").tobytes()
with open("gray.sgi", "wb") as f:
    f.write(bytes(head))
    f.write(v[::-1].astype(np.uint8).tobytes())  # bottom row first
PY
fi
"$sgitool" info photo.sgi poster.sgi gray.sgi

ways=(before ours ffmpeg before1 ours1)
command_of() {
  local way=$1 in=$2 out=$3
  case $way in
    before) echo "$before convert -q $in $out" ;;
    ours) echo "$sgitool convert -q $in $out" ;;
    ffmpeg) echo "ffmpeg -nostdin -loglevel error -y -i $in $out" ;;
    before1) echo "taskset -c 0 $before convert -q $in $out" ;;
    ours1) echo "taskset -c 0 $sgitool convert -q $in $out" ;;
  esac
}

printf '\n%-7s %9s %9s %9s %9s %9s %12s %12s %8s %8s %8s %8s\n' image "before" ours ffmpeg \
  "before@1" "ours@1" "before B" "ours B" "b/o" "ff/o" "o1/b1" "size"
status=0
for image in photo poster gray; do
  declare -A times=()
  for ((r = 0; r < runs; ++r)); do
    for way in "${ways[@]}"; do
      rm -f "out-$way.png"
      # shellcheck disable=SC2046
      t=$(time_command $(command_of "$way" "$image.sgi" "out-$way.png")) || exit 1
      times[$way]+="$t "
    done
  done
  declare -A med=()
  for way in "${ways[@]}"; do
    # shellcheck disable=SC2086
    med[$way]=$(median ${times[$way]})
  done
  size_before=$(stat -c %s out-before.png)
  size_ours=$(stat -c %s out-ours.png)
  ratio() { echo "scale=3; $1 / $2" | bc -l; }
  speed=$(ratio "${med[before]}" "${med[ours]}")
  versus_ffmpeg=$(ratio "${med[ffmpeg]}" "${med[ours]}")
  one_core=$(ratio "${med[ours1]}" "${med[before1]}")
  size=$(ratio "$size_ours" "$size_before")
  printf '%-7s %9.3f %9.3f %9.3f %9.3f %9.3f %12d %12d %7.2fx %7.2fx %8.3f %8.4f\n' "$image" \
    "${med[before]}" "${med[ours]}" "${med[ffmpeg]}" "${med[before1]}" "${med[ours1]}" \
    "$size_before" "$size_ours" "$speed" "$versus_ffmpeg" "$one_core" "$size"
  # Held to: 6x BEFORE, 3x ffmpeg, at most 5 % slower on one processor, size within 1 %.
  if [[ $(echo "$speed < 6 || $versus_ffmpeg < 3 || $one_core > 1.05 || $size > 1.01 || $size < 0.99" | bc -l) == 1 ]]; then
    status=1
  fi
  unset times med
done
echo
echo "targets: b/o >= 6, ff/o >= 3, o1/b1 <= 1.05, size within 1 % (exit 1 where missed)"

# The batch rows of compare_batch.sh (its inputs, made the same way), sgitool's ways only,
# BEFORE and ours taking turns: the pool shared by files and stripes must not slow them.
if [[ ${BATCH:-1} == 1 ]]; then
  jobs=$(nproc)
  make_batch_set small 256 3840 1 200 0
  make_batch_set large 2048 4096 4 16 1
  batch_runs=${BATCH_RUNS:-3}
  printf '\n%-26s %10s %10s %10s %10s %8s %8s\n' "batch" "before -j1" "ours -j1" "before -jN" \
    "ours -jN" "o/b -j1" "o/b -jN"
  for set in small large; do
    for conversion in "sgi png" "sgi pam" "pam sgi"; do
      read -r from to <<<"$conversion"
      inputs=("$set/$from"/*."$from")
      declare -A times=()
      for ((r = 0; r < batch_runs; ++r)); do
        for way in b1 o1 bn on; do
          case $way in
            b1) tool=$before j=1 ;;
            o1) tool=$sgitool j=1 ;;
            bn) tool=$before j=$jobs ;;
            on) tool=$sgitool j=$jobs ;;
          esac
          rm -rf "out-$way" && mkdir -p "out-$way"
          t=$(time_command "$tool" convert -q "${inputs[@]}" --to "$to" -o "out-$way" -j "$j") || exit 1
          times[$way]+="$t "
        done
      done
      declare -A med=()
      for way in b1 o1 bn on; do
        # shellcheck disable=SC2086
        med[$way]=$(median ${times[$way]})
      done
      printf '%-26s %10.3f %10.3f %10.3f %10.3f %8.3f %8.3f\n' \
        "$(ls "$set/$from" | wc -l) x $set, $from to $to" "${med[b1]}" "${med[o1]}" "${med[bn]}" \
        "${med[on]}" "$(echo "${med[o1]} / ${med[b1]}" | bc -l)" "$(echo "${med[on]} / ${med[bn]}" | bc -l)"
      unset times med
    done
  done
fi
exit $status
