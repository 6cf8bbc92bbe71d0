#!/usr/bin/env bash
# Times whole sgitool conversions of a 4096 x 4096 image, PAM (RGBA) and PGM
# (gray) to SGI verbatim and run-length, the photo and its posterised copy
# (flat patches: long runs) to SGI, named (--name; builds before the tool
# wrote every SGI file through the library chose its writer so), those SGI
# files back to PAM and PGM, run-length SGI to verbatim (through an image in
# memory), netpbm to netpbm, and the same at 16 bits a sample, with the
# sgitool of each build folder given and a copy of the first build's programs
# (the control: the same binaries, elsewhere on disk). Every round runs every
# build and the I/O floor (dd writing the output's size into a new file) once
# on every row, in a new random order, each into a new file. Prints each row's
# median time, its ratio to the floor, each build's ratio to the first build,
# and for a 16-bit row its ratio to the floor over that of its 8-bit row (held
# to at most 1.10). The library's writes are held to at most 1.2 times the
# floor verbatim and 2 times run-length.
#
#   bench/compare_conversions.sh BUILD_DIR [BUILD_DIR...]
#
# Environment: ROUNDS (default 7), WORK (scratch folder holding photo.pam,
# poster.pam, photo16.pam and gray.pgm, made with ImageMagick when missing;
# default a new temp dir), ONLY (an extended regular expression: only the rows
# whose label it matches).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
rounds=${ROUNDS:-7}
[[ $# -gt 0 ]] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
# The control: the first build's bin folder copied whole, so that its
# sgitool finds its module and libraries beside it.
rm -rf "$work/control" && mkdir -p "$work/control"
cp -a "$(cd "$1" && pwd)/bin" "$work/control/bin"
tools=()
rle=()    # each tool's option for run-length output: older ones wrote it by default
deep=()   # whether the tool writes 16-bit samples (--depth)
for b in "$@" "$work/control"; do
  tools+=("$(cd "$b" && pwd)/bin/sgitool")
  [[ -x ${tools[-1]} ]] || { echo "no sgitool in $b/bin" >&2; exit 1; }
  help=$("${tools[-1]}" help convert 2>/dev/null || true)
  if grep -q -- '--rle' <<<"$help"; then rle+=(--rle); else rle+=(""); fi
  if grep -q -- '--depth' <<<"$help"; then deep+=(1); else deep+=(0); fi
done
cd "$work"
find_imagemagick || exit 1
make_photo
[[ -s poster.pam ]] || "${im[@]}" photo.pam -posterize 6 poster.pam
[[ -s gray.pgm ]] || "${im[@]}" photo.pam -colorspace Gray -depth 8 gray.pgm
# The photo at 16 bits, its samples' low bytes made by the same noise.
if [[ ! -s photo16.pam ]]; then
  "${im[@]}" -seed 7 -size 4096x4096 plasma:steelblue-orange -blur 0x2 \
    -attenuate 0.3 +noise Gaussian \
    \( -size 4096x4096 gradient:white-gray30 \) -alpha off -compose CopyOpacity -composite \
    -depth 16 photo16.pam
fi
[[ -s gray16.pgm ]] || "${im[@]}" photo16.pam -colorspace Gray -depth 16 gray16.pgm
t0=${tools[0]}
# shellcheck disable=SC2086
"$t0" convert --verbatim photo.pam rgba-verbatim.sgi
"$t0" convert ${rle[0]} photo.pam rgba-rle.sgi
"$t0" convert --verbatim gray.pgm gray-verbatim.sgi
"$t0" convert ${rle[0]} gray.pgm gray-rle.sgi
[[ -s photo.ppm ]] || "$t0" convert -q photo.pam photo.ppm
# 16-bit SGI inputs, written where the first build writes 16 bits.
if [[ ${deep[0]} == 1 ]]; then
  "$t0" convert -q --verbatim photo16.pam rgba16-verbatim.sgi
  "$t0" convert -q --rle photo16.pam rgba16-rle.sgi
  "$t0" convert -q --verbatim gray16.pgm gray16-verbatim.sgi
  "$t0" convert -q --rle gray16.pgm gray16-rle.sgi
fi

# label, input, output extension, options, for a 16-bit row the label of its
# 8-bit row, and the most times the floor a row is held to. A 16-bit row is timed only with the builds that write 16 bits;
# an older build that reads 16-bit SGI as 8 bits writes 8 there.
rows=(
  "PAM to SGI verbatim, RGBA|photo.pam|sgi|--verbatim|"
  "PAM to SGI run-length, RGBA|photo.pam|sgi|@rle|"
  "PAM to SGI verbatim, RGBA, library|photo.pam|sgi|--verbatim --name photo||1.2"
  "PAM to SGI run-length, RGBA, library|photo.pam|sgi|@rle --name photo||2"
  "poster to SGI verbatim, library|poster.pam|sgi|--verbatim --name photo||1.2"
  "poster to SGI run-length, library|poster.pam|sgi|@rle --name photo||2"
  "PGM to SGI verbatim, gray|gray.pgm|sgi|--verbatim|"
  "PGM to SGI run-length, gray|gray.pgm|sgi|@rle|"
  "SGI verbatim to PAM, RGBA|rgba-verbatim.sgi|pam||"
  "SGI run-length to PAM, RGBA|rgba-rle.sgi|pam||"
  "SGI verbatim to PGM, gray|gray-verbatim.sgi|pgm||"
  "SGI run-length to PGM, gray|gray-rle.sgi|pgm||"
  "SGI run-length to verbatim, RGBA|rgba-rle.sgi|sgi|--verbatim|"
  "SGI verbatim to PNG, RGBA|rgba-verbatim.sgi|png||"
  "SGI run-length to PNG, RGBA|rgba-rle.sgi|png||"
  "SGI verbatim to PPM, RGBA|rgba-verbatim.sgi|ppm||"
  "SGI run-length to PPM, RGBA|rgba-rle.sgi|ppm||"
  "PPM to SGI verbatim, RGB|photo.ppm|sgi|--verbatim|"
  "PPM to SGI run-length, RGB|photo.ppm|sgi|@rle|"
  "PAM to PPM, RGBA|photo.pam|ppm||"
  "PAM to PGM, RGBA|photo.pam|pgm||"
  "PGM to PAM, gray|gray.pgm|pam||"
  "PAM to SGI verbatim, RGBA 16|photo16.pam|sgi|--verbatim|PAM to SGI verbatim, RGBA"
  "PAM to SGI run-length, RGBA 16|photo16.pam|sgi|@rle|PAM to SGI run-length, RGBA"
  "PGM to SGI verbatim, gray 16|gray16.pgm|sgi|--verbatim|PGM to SGI verbatim, gray"
  "PAM to PPM, RGBA 16|photo16.pam|ppm||PAM to PPM, RGBA"
  "PAM to PGM, RGBA 16|photo16.pam|pgm||PAM to PGM, RGBA"
  "PGM to PAM, gray 16|gray16.pgm|pam||PGM to PAM, gray"
  "SGI verbatim to PAM, RGBA 16|rgba16-verbatim.sgi|pam||SGI verbatim to PAM, RGBA"
  "SGI run-length to PAM, RGBA 16|rgba16-rle.sgi|pam||SGI run-length to PAM, RGBA"
  "SGI verbatim to PGM, gray 16|gray16-verbatim.sgi|pgm||SGI verbatim to PGM, gray"
  "SGI run-length to PGM, gray 16|gray16-rle.sgi|pgm||SGI run-length to PGM, gray"
  "SGI run-length to verbatim, RGBA 16|rgba16-rle.sgi|sgi|--verbatim|SGI run-length to verbatim, RGBA"
)
printf '%-34s %8s %7s' "conversion" "time s" "/floor"
for ((i = 1; i < ${#tools[@]}; ++i)); do printf ' %9s' "b$i/b0"; done
printf ' %9s\n' "16/8, max"
declare -A per_floor=()
status=0
for row in "${rows[@]}"; do
  IFS='|' read -r label input ext options eight most <<<"$row"
  [[ -z ${ONLY:-} || $label =~ $ONLY ]] || continue
  ways=()
  for ((i = 0; i < ${#tools[@]}; ++i)); do
    if [[ -z $eight || ${deep[$i]} == 1 ]]; then ways+=("$i"); fi
  done
  [[ ${#ways[@]} -gt 0 && ${ways[0]} == 0 ]] || continue
  declare -A times=()
  floor=()
  "$t0" convert -q ${options/@rle/${rle[0]}} "$input" "size.$ext"
  size=$(stat -c %s "size.$ext")
  rm -f "size.$ext"
  for ((r = 0; r < rounds; ++r)); do
    # A new order each round, the floor among the builds.
    for way in $(printf '%s\n' "${ways[@]}" floor | shuf); do
      rm -f "out.$ext" floor.out
      if [[ $way == floor ]]; then
        floor+=("$(time_command dd if="$input" of=floor.out bs=4M count="$size" iflag=count_bytes status=none)")
      else
        # shellcheck disable=SC2086
        times[$way]+=" $(time_command "${tools[$way]}" convert -q ${options/@rle/${rle[$way]}} "$input" "out.$ext")"
      fi
    done
  done
  rm -f "out.$ext" floor.out
  # shellcheck disable=SC2086
  m0=$(median ${times[0]})
  f=$(median "${floor[@]}")
  per_floor[$label]=$(echo "$m0 / $f" | bc -l)
  printf '%-34s %8.3f %7.2f' "$label" "$m0" "${per_floor[$label]}"
  for ((i = 1; i < ${#tools[@]}; ++i)); do
    if [[ -n ${times[$i]:-} ]]; then
      # shellcheck disable=SC2086
      printf ' %9.3f' "$(echo "$(median ${times[$i]}) / $m0" | bc -l)"
    else
      printf ' %9s' "-"
    fi
  done
  if [[ -n $most ]]; then
    printf ' %9s' "<= $most"
    if [[ $(echo "${per_floor[$label]} > $most" | bc -l) == 1 ]]; then status=1; fi
  fi
  if [[ -n $eight && -n ${per_floor[$eight]:-} ]]; then
    against=$(echo "${per_floor[$label]} / ${per_floor[$eight]}" | bc -l)
    printf ' %9.3f' "$against"
    if [[ $(echo "$against > 1.10" | bc -l) == 1 ]]; then status=1; fi
  fi
  echo
  unset times
done
for ((i = 0; i < ${#tools[@]}; ++i)); do echo "b$i: ${tools[$i]}"; done
echo "(b$((${#tools[@]} - 1)) is the control, a copy of b0; medians of $rounds rounds, in a new"
echo " random order each round; 16/8: a 16-bit row's /floor over its 8-bit row's, at most 1.10;"
echo " <= N: the row's /floor held to at most N)"
exit $status
