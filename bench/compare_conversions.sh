#!/usr/bin/env bash
# Times whole sgitool conversions of a 4096 x 4096 image, PAM (RGBA) and PGM
# (gray) to SGI verbatim and run-length, those SGI files back to PAM and PGM,
# and run-length SGI to verbatim (through an image in memory), with
# the sgitool of each build folder given, in turns: every round runs every
# build once on every row, each into a new file. The I/O floor of a row is
# dd writing its output's size into a new file. Prints each row's median
# time, its ratio to the floor, and each build's ratio to the first build.
#
#   bench/compare_conversions.sh BUILD_DIR [BUILD_DIR...]
#
# Environment: ROUNDS (default 7), WORK (scratch folder holding photo.pam
# and gray.pgm, made with ImageMagick when missing; default a new temp dir).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
rounds=${ROUNDS:-7}
tools=()
rle=()  # each tool's option for run-length output: older ones wrote it by default
for b in "$@"; do
  tools+=("$(cd "$b" && pwd)/bin/sgitool")
  [[ -x ${tools[-1]} ]] || { echo "no sgitool in $b/bin" >&2; exit 1; }
  if "${tools[-1]}" help convert 2>/dev/null | grep -q -- '--rle'; then rle+=(--rle); else rle+=(""); fi
done
[[ ${#tools[@]} -gt 0 ]] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
work=${WORK:-$(mktemp -d)}
cd "$work"
find_imagemagick || exit 1
make_photo
[[ -s gray.pgm ]] || convert photo.pam -colorspace Gray -depth 8 gray.pgm
# shellcheck disable=SC2086
"${tools[0]}" convert --verbatim photo.pam rgba-verbatim.sgi
"${tools[0]}" convert ${rle[0]} photo.pam rgba-rle.sgi
"${tools[0]}" convert --verbatim gray.pgm gray-verbatim.sgi
"${tools[0]}" convert ${rle[0]} gray.pgm gray-rle.sgi

# label, input, output extension, options
rows=(
  "PAM to SGI verbatim, RGBA|photo.pam|sgi|--verbatim"
  "PAM to SGI run-length, RGBA|photo.pam|sgi|@rle"
  "PGM to SGI verbatim, gray|gray.pgm|sgi|--verbatim"
  "PGM to SGI run-length, gray|gray.pgm|sgi|@rle"
  "SGI verbatim to PAM, RGBA|rgba-verbatim.sgi|pam|"
  "SGI run-length to PAM, RGBA|rgba-rle.sgi|pam|"
  "SGI verbatim to PGM, gray|gray-verbatim.sgi|pgm|"
  "SGI run-length to PGM, gray|gray-rle.sgi|pgm|"
  "SGI run-length to verbatim, RGBA|rgba-rle.sgi|sgi|--verbatim"
)
printf '%-30s %8s %7s' "conversion" "time s" "/floor"
for ((i = 1; i < ${#tools[@]}; ++i)); do printf ' %9s' "b$i/b0"; done
echo
for row in "${rows[@]}"; do
  IFS='|' read -r label input ext options <<<"$row"
  declare -A times=()
  floor=()
  "${tools[0]}" convert ${options/@rle/${rle[0]}} "$input" "size.$ext"
  size=$(stat -c %s "size.$ext")
  rm -f "size.$ext"
  for ((r = 0; r < rounds; ++r)); do
    # Each round starts with the next build: the first run after the floor's
    # copy would otherwise always be the same build's.
    for ((j = 0; j < ${#tools[@]}; ++j)); do
      i=$(((r + j) % ${#tools[@]}))
      rm -f "out.$ext"
      # shellcheck disable=SC2086
      times[$i]+=" $(time_command "${tools[$i]}" convert ${options/@rle/${rle[$i]}} "$input" "out.$ext")"
    done
    rm -f floor.out
    floor+=("$(time_command dd if="$input" of=floor.out bs=4M count="$size" iflag=count_bytes status=none)")
  done
  rm -f "out.$ext" floor.out
  # shellcheck disable=SC2086
  t0=$(median ${times[0]})
  f=$(median "${floor[@]}")
  printf '%-30s %8.3f %7.2f' "$label" "$t0" "$(echo "$t0 / $f" | bc -l)"
  for ((i = 1; i < ${#tools[@]}; ++i)); do
    # shellcheck disable=SC2086
    printf ' %9.3f' "$(echo "$(median ${times[$i]}) / $t0" | bc -l)"
  done
  echo
  unset times
done
for ((i = 0; i < ${#tools[@]}; ++i)); do echo "b$i: ${tools[$i]}"; done
echo "(medians of $rounds rounds, builds in turns within each round)"
