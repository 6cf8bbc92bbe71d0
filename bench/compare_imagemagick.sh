#!/usr/bin/env bash
# Times `sgitool convert` against ImageMagick's `convert` on a 4096 x 4096
# RGBA photo-like image: reading SGI files (verbatim and run-length, both
# written by ImageMagick) into PAM, and writing the PAM as SGI in each storage.
# A plain copy of the 64 MiB verbatim file gives the I/O floor: no converter
# can finish before the bytes are read and written, so ImageMagick's time over
# the floor's is the largest speed-up any program could show on a row.
#
#   bench/compare_imagemagick.sh [BUILD_DIR [BEFORE_BUILD_DIR]]
#
# Without BUILD_DIR the default preset is configured and built. With
# BEFORE_BUILD_DIR, the sgitool built there takes its turn too, and each row
# adds its time and the ratio of the two builds. Environment: RUNS (runs of
# each program per row, default 7; the row shows their median), WORK
# (scratch folder, default a new temp dir; photo.pam there is reused).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
runs=${RUNS:-7}

sgitool=$(sgitool_of "${1:-}") || exit 1
before=""
if [[ $# -ge 2 ]]; then
  before=$(cd "$2" && pwd)/bin/sgitool
  [[ -x $before ]] || { echo "no sgitool in $2/bin" >&2; exit 1; }
fi

find_imagemagick || exit 1
echo "ImageMagick: ${im[*]} ($("${im[@]}" -version | head -n 1))"
echo "sgitool:     $sgitool"
if [[ -n $before ]]; then echo "before:      $before"; fi

work=${WORK:-$(mktemp -d /tmp/sgi-compare-XXXXXX)}
mkdir -p "$work"
cd "$work"

make_photo
"${im[@]}" photo.pam -compress None verbatim.sgi
"${im[@]}" photo.pam -compress RLE rle.sgi
"$sgitool" info verbatim.sgi rle.sgi

# Wall time of one run of the command, in seconds. With FRESH set to a path,
# that file is removed first, outside the timed span, so that the run writes
# a new file.
run_once() {
  if [[ -n ${FRESH:-} ]]; then rm -f "$FRESH"; fi
  time_command "$@"
}
# Median of $runs runs, after one that warms the page cache.
median_of() {
  local times=() t
  "$@" >/dev/null 2>&1
  for ((i = 0; i < runs; ++i)); do
    t=$(run_once "$@") || return 1
    times+=("$t")
  done
  median "${times[@]}"
}

# The floor: read the source and write a new file of the same size beside it
# (the previous copy removed first, so the filesystem starts it afresh), with
# nothing done in between. Copying over the previous file instead shows what
# replacing an output costs here: ext4 starts writing back a file that
# replaces another at once, whether by truncation or by rename, and both
# programs replace their outputs on every run after the first.
t_floor=$(FRESH=floor.out median_of dd if=verbatim.sgi of=floor.out bs=4M status=none)
t_over=$(median_of dd if=verbatim.sgi of=floor.out bs=4M status=none)
printf '\nfloor: copying %s bytes takes %s s into a new file, %s s over the previous one\n' \
  "$(stat -c %s verbatim.sgi)" "$t_floor" "$t_over"

# Prints one result row: label, our time, ImageMagick's, the floor, and with
# a build to compare, its time.
row() {
  printf '%-22s %12s' "$1" "$2"
  if [[ -n $5 ]]; then printf ' %11s %7.2fx' "$5" "$(echo "$2 / $5" | bc -l)"; fi
  printf ' %15s %9.1fx %9.1fx\n' "$3" "$(echo "$3 / $2" | bc -l)" "$(echo "$3 / $4" | bc -l)"
}
header() {
  printf '\n%-22s %12s' "$1" "sgitool (s)"
  if [[ -n $before ]]; then printf ' %11s %8s' "before (s)" "ratio"; fi
  printf ' %15s %10s %10s\n' "ImageMagick (s)" speed-up bound
}

# compare LABEL FLOOR NEW: one row, each program's median of $runs runs. The
# programs take turns, so that a change in the machine's load falls on all
# alike. With NEW set to 1 each run writes a new file (its previous output
# removed before the clock starts), else over its previous output. The
# commands are the arrays ours, theirs and (with a build to compare) prior,
# writing ours_out, theirs_out and prior_out; the bound, ImageMagick's time
# over the floor's of the same kind, is the best speed-up any program could
# get; the ratio is our time over the compared build's.
compare() {
  local label=$1 floor=$2 new=$3 t ours_new="" theirs_new="" prior_new=""
  local ours_t=() theirs_t=() prior_t=() prior_median=""
  if ((new)); then
    ours_new=$ours_out
    theirs_new=$theirs_out
    prior_new=$prior_out
  fi
  "${ours[@]}" >/dev/null 2>&1  # warm the page cache
  "${theirs[@]}" >/dev/null 2>&1
  if [[ -n $before ]]; then "${prior[@]}" >/dev/null 2>&1; fi
  for ((run = 0; run < runs; ++run)); do
    t=$(FRESH=$ours_new run_once "${ours[@]}") || return 1
    ours_t+=("$t")
    if [[ -n $before ]]; then
      t=$(FRESH=$prior_new run_once "${prior[@]}") || return 1
      prior_t+=("$t")
    fi
    t=$(FRESH=$theirs_new run_once "${theirs[@]}") || return 1
    theirs_t+=("$t")
  done
  if [[ -n $before ]]; then prior_median=$(median "${prior_t[@]}"); fi
  row "$label" "$(median "${ours_t[@]}")" "$(median "${theirs_t[@]}")" "$floor" "$prior_median"
}

status=0

header "read (SGI to PAM)"
for storage in verbatim rle; do
  out=ours-$storage.pam
  imout=im-$storage.pam
  ours=("$sgitool" convert "$storage.sgi" "$out")
  theirs=("${im[@]}" "$storage.sgi" "$imout")
  prior=("$before" convert "$storage.sgi" "before-$storage.pam")
  ours_out=$out
  theirs_out=$imout
  prior_out=before-$storage.pam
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
# Builds from before --rle existed wrote run-length by default.
prior_rle=(--rle)
if [[ -n $before ]] && ! "$before" --help 2>/dev/null | grep -q -- --rle; then prior_rle=(); fi
for storage in verbatim rle; do
  if [[ $storage == rle ]]; then
    options=(--rle)
    prior_options=("${prior_rle[@]}")
    im_compress=RLE
  else
    options=(--verbatim)
    prior_options=(--verbatim)
    im_compress=None
  fi
  out=ours-$storage.sgi
  imout=im-$storage.sgi
  ours=("$sgitool" convert "${options[@]}" photo.pam "$out")
  theirs=("${im[@]}" photo.pam -compress "$im_compress" "$imout")
  prior=("$before" convert "${prior_options[@]}" photo.pam "before-$storage.sgi")
  ours_out=$out
  theirs_out=$imout
  prior_out=before-$storage.sgi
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
echo "(median of $runs runs, the programs in turn; files in $work; target: speed-up >= 8;" \
  "bound: ImageMagick / floor of the same kind${before:+; ratio: sgitool / before})"
exit $status
