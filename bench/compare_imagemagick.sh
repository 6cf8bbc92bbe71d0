#!/usr/bin/env bash
# Times `sgitool convert` against ImageMagick's `convert` on a 4096 x 4096
# RGBA photo-like image: reading SGI files (verbatim and run-length, both
# written by ImageMagick) into PAM, and writing the PAM as SGI in each storage.
# A plain copy of the 64 MiB verbatim file gives the I/O floor: no converter
# can finish before the bytes are read and written, so ImageMagick's time over
# the floor's is the largest speed-up any program could show on a row.
#
#   bench/compare_imagemagick.sh [BUILD_DIR]
#
# Without BUILD_DIR the default preset is configured and built. Environment:
# RUNS (best of, default 5), WORK (scratch folder, default a new temp dir).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-5}

if [[ $# -ge 1 ]]; then
  build=$(cd "$1" && pwd)
else
  build=$repo/build/default
  (cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default)
fi
sgitool=$build/bin/sgitool
[[ -x $sgitool ]] || { echo "no sgitool in $build/bin" >&2; exit 1; }

# ImageMagick: magick, else /usr/bin/convert, else any convert on PATH that
# really is ImageMagick (other programs of that name exist).
im=()
if command -v magick >/dev/null && magick -version 2>/dev/null | grep -q ImageMagick; then
  im=(magick)
else
  for c in /usr/bin/convert $(type -ap convert); do
    if [[ -x $c ]] && "$c" -version 2>/dev/null | grep -q ImageMagick; then
      im=("$c")
      break
    fi
  done
fi
[[ ${#im[@]} -gt 0 ]] || { echo "ImageMagick not found" >&2; exit 1; }
echo "ImageMagick: ${im[*]} ($("${im[@]}" -version | head -n 1))"
echo "sgitool:     $sgitool"

work=${WORK:-$(mktemp -d /tmp/sgi-compare-XXXXXX)}
mkdir -p "$work"
cd "$work"

# Smooth colour fields with mild noise and a gradient alpha: a photograph's
# statistics, so run-length storage finds short runs only.
if [[ ! -s photo.pam ]]; then
  "${im[@]}" -seed 7 -size 4096x4096 plasma:steelblue-orange -blur 0x2 \
    -attenuate 0.3 +noise Gaussian \
    \( -size 4096x4096 gradient:white-gray30 \) -alpha off -compose CopyOpacity -composite \
    -depth 8 photo.pam
fi
"${im[@]}" photo.pam -compress None verbatim.sgi
"${im[@]}" photo.pam -compress RLE rle.sgi
"$sgitool" info verbatim.sgi rle.sgi

now() { date +%s.%N; }
# Best wall time of $runs runs of the command, in seconds.
best_of() {
  local best="" start end t
  for ((i = 0; i < runs; ++i)); do
    start=$(now)
    "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
    end=$(now)
    t=$(echo "$end - $start" | bc -l)
    if [[ -z $best ]] || (($(echo "$t < $best" | bc -l))); then best=$t; fi
  done
  printf '%.4f\n' "$best"
}
time_cmd() {
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs "$runs" --export-json hf.json "$*" >/dev/null 2>&1
    python3 -c 'import json; print("%.4f" % min(json.load(open("hf.json"))["results"][0]["times"]))'
  else
    "$@" >/dev/null 2>&1  # warm the page cache
    best_of "$@"
  fi
}

# The floor: read the source and write a new file of the same size beside it
# (the previous copy removed first, so the filesystem starts it afresh), with
# nothing done in between. Copying over the previous file instead shows what
# replacing an output costs here: ext4 starts writing back a file that
# replaces another at once, whether by truncation or by rename, and both
# programs replace their outputs on every run after the first.
t_floor=$(time_cmd bash -c 'rm -f floor.out && exec dd if=verbatim.sgi of=floor.out bs=4M status=none')
t_over=$(time_cmd dd if=verbatim.sgi of=floor.out bs=4M status=none)
printf '\nfloor: copying %s bytes takes %s s into a new file, %s s over the previous one\n' \
  "$(stat -c %s verbatim.sgi)" "$t_floor" "$t_over"
# ImageMagick's time over the floor's: the best speed-up any program could get.
bound() { echo "$1 / $t_floor" | bc -l; }

status=0
printf '\n%-10s %12s %14s %10s %10s\n' storage "sgitool (s)" "ImageMagick (s)" speed-up bound
for storage in verbatim rle; do
  t_ours=$(time_cmd "$sgitool" convert "$storage.sgi" "ours-$storage.pam")
  t_im=$(time_cmd "${im[@]}" "$storage.sgi" "im-$storage.pam")
  speedup=$(echo "$t_im / $t_ours" | bc -l)
  printf '%-10s %12s %14s %9.1fx %9.1fx\n' "$storage" "$t_ours" "$t_im" "$speedup" "$(bound "$t_im")"
  # Both programs must have produced the same pixels.
  "${im[@]}" "ours-$storage.pam" -depth 8 rgba:ours-$storage.raw
  "${im[@]}" "im-$storage.pam" -depth 8 rgba:im-$storage.raw
  if ! cmp -s "ours-$storage.raw" "im-$storage.raw"; then
    echo "  $storage: sgitool and ImageMagick disagree on the pixels" >&2
    status=1
  fi
done

# Writing: PAM to SGI in each storage.
printf '\n%-10s %12s %14s %10s %10s\n' "write" "sgitool (s)" "ImageMagick (s)" speed-up bound
for storage in verbatim rle; do
  if [[ $storage == rle ]]; then ours=(); im_compress=RLE; else ours=(--verbatim); im_compress=None; fi
  t_ours=$(time_cmd "$sgitool" convert "${ours[@]}" photo.pam "ours-$storage.sgi")
  t_im=$(time_cmd "${im[@]}" photo.pam -compress "$im_compress" "im-$storage.sgi")
  speedup=$(echo "$t_im / $t_ours" | bc -l)
  printf '%-10s %12s %14s %9.1fx %9.1fx\n' "$storage" "$t_ours" "$t_im" "$speedup" "$(bound "$t_im")"
  # ImageMagick must read back from our file the pixels it wrote itself.
  "${im[@]}" "ours-$storage.sgi" -depth 8 rgba:ours-written.raw
  "${im[@]}" "im-$storage.sgi" -depth 8 rgba:im-written.raw
  if ! cmp -s ours-written.raw im-written.raw; then
    echo "  $storage: the files sgitool and ImageMagick wrote hold different pixels" >&2
    status=1
  fi
done
rm -f floor.out
echo "(best of $runs runs; files in $work; target: speed-up >= 8; bound: ImageMagick / floor)"
exit $status
