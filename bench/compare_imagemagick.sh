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

# Wall time of one run of the command, in seconds. With FRESH set to a path,
# that file is removed first, outside the timed span, so that the run writes
# a new file. The clock is bash's own, so no process is started inside the
# span but the command.
run_once() {
  local start end
  if [[ -n ${FRESH:-} ]]; then rm -f "$FRESH"; fi
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$EPOCHREALTIME
  echo "${end/,/.} - ${start/,/.}" | bc -l
}
smaller() { if [[ -z $1 ]] || (($(echo "$2 < $1" | bc -l))); then echo "$2"; else echo "$1"; fi; }
# Best of $runs runs, after one that warms the page cache.
best_of() {
  local best="" t
  "$@" >/dev/null 2>&1
  for ((i = 0; i < runs; ++i)); do
    t=$(run_once "$@") || return 1
    best=$(smaller "$best" "$t")
  done
  printf '%.4f\n' "$best"
}

# The floor: read the source and write a new file of the same size beside it
# (the previous copy removed first, so the filesystem starts it afresh), with
# nothing done in between. Copying over the previous file instead shows what
# replacing an output costs here: ext4 starts writing back a file that
# replaces another at once, whether by truncation or by rename, and both
# programs replace their outputs on every run after the first.
t_floor=$(FRESH=floor.out best_of dd if=verbatim.sgi of=floor.out bs=4M status=none)
t_over=$(best_of dd if=verbatim.sgi of=floor.out bs=4M status=none)
printf '\nfloor: copying %s bytes takes %s s into a new file, %s s over the previous one\n' \
  "$(stat -c %s verbatim.sgi)" "$t_floor" "$t_over"

# Prints one result row: label, our time, ImageMagick's, the floor.
row() {
  printf '%-22s %12s %14s %9.1fx %9.1fx\n' "$1" "$2" "$3" "$(echo "$3 / $2" | bc -l)" \
    "$(echo "$3 / $4" | bc -l)"
}
header() { printf '\n%-22s %12s %14s %10s %10s\n' "$1" "sgitool (s)" "ImageMagick (s)" speed-up bound; }

# compare LABEL FLOOR NEW: one row, each program's best of $runs runs. The two
# take turns, so that a change in the machine's load falls on both alike.
# With NEW set to 1 each run writes a new file (its previous output removed
# before the clock starts), else over its previous output. The commands are
# the arrays ours and theirs, writing ours_out and theirs_out; the bound,
# ImageMagick's time over the floor's of the same kind, is the best speed-up
# any program could get.
compare() {
  local label=$1 floor=$2 new=$3 best_ours="" best_theirs="" t ours_new="" theirs_new=""
  if ((new)); then
    ours_new=$ours_out
    theirs_new=$theirs_out
  fi
  "${ours[@]}" >/dev/null 2>&1  # warm the page cache
  "${theirs[@]}" >/dev/null 2>&1
  for ((run = 0; run < runs; ++run)); do
    t=$(FRESH=$ours_new run_once "${ours[@]}") || return 1
    best_ours=$(smaller "$best_ours" "$t")
    t=$(FRESH=$theirs_new run_once "${theirs[@]}") || return 1
    best_theirs=$(smaller "$best_theirs" "$t")
  done
  row "$label" "$(printf '%.4f' "$best_ours")" "$(printf '%.4f' "$best_theirs")" "$floor"
}

status=0

header "read (SGI to PAM)"
for storage in verbatim rle; do
  out=ours-$storage.pam
  imout=im-$storage.pam
  ours=("$sgitool" convert "$storage.sgi" "$out")
  theirs=("${im[@]}" "$storage.sgi" "$imout")
  ours_out=$out
  theirs_out=$imout
  compare "$storage, new file" "$t_floor" 1
  compare "$storage, over previous" "$t_over" 0
  # Both programs must have produced the same pixels.
  "${im[@]}" "$out" -depth 8 rgba:ours-$storage.raw
  "${im[@]}" "$imout" -depth 8 rgba:im-$storage.raw
  if ! cmp -s "ours-$storage.raw" "im-$storage.raw"; then
    echo "  $storage: sgitool and ImageMagick disagree on the pixels" >&2
    status=1
  fi
done

header "write (PAM to SGI)"
for storage in verbatim rle; do
  if [[ $storage == rle ]]; then options=(--rle); im_compress=RLE; else options=(--verbatim); im_compress=None; fi
  out=ours-$storage.sgi
  imout=im-$storage.sgi
  ours=("$sgitool" convert "${options[@]}" photo.pam "$out")
  theirs=("${im[@]}" photo.pam -compress "$im_compress" "$imout")
  ours_out=$out
  theirs_out=$imout
  compare "$storage, new file" "$t_floor" 1
  compare "$storage, over previous" "$t_over" 0
  # ImageMagick must read back from our file the pixels it wrote itself.
  "${im[@]}" "$out" -depth 8 rgba:ours-written.raw
  "${im[@]}" "$imout" -depth 8 rgba:im-written.raw
  if ! cmp -s ours-written.raw im-written.raw; then
    echo "  $storage: the files sgitool and ImageMagick wrote hold different pixels" >&2
    status=1
  fi
done
rm -f floor.out
echo "(best of $runs runs, the two programs in turn; files in $work; target: speed-up >= 8; bound: ImageMagick / floor of the same kind)"
exit $status
