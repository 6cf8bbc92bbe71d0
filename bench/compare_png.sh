#!/usr/bin/env bash
# Times SGI to PNG at the default level for three large images, this build
# against an earlier sgitool (BEFORE), a copy of this build's programs (the
# control: the same binaries elsewhere on disk), ffmpeg and the I/O floor
# (dd writing the PNG's size into a new file), on all the processors and on
# one (`taskset -c 0`), in a new random order each run so that the machine's
# ups and downs fall on all alike:
#
#   photo   4096 x 4096 RGBA, smooth colour fields with noise and a gradient
#           alpha (the comparison image of compare_imagemagick.sh)
#   poster  the photo posterised to 6 levels a channel: flat patches, 214
#           colours (written as a palette)
#   gray    8192 x 8192 gray, a gradient with noise (made with python3-numpy)
#   photo16 the photo at 16 bits a sample, as PAM (and as SGI where this
#           sgitool reads 16-bit SGI as 16 bits), to 16-bit PNG
#
# The 16-bit rows also time ImageMagick (Q16) and OpenImageIO's oiiotool on
# all the processors, each writing 16-bit PNG (oiiotool reads no PAM: the
# SGI row only).
#
# Each cell is the median of RUNS runs (default 5), each writing a new file.
# Printed: times, sizes, and the ratios the PNG writer is held to (BEFORE's
# time over ours on all processors, ffmpeg's over ours, ours over BEFORE's
# on one processor, our size over BEFORE's), the control's time over ours,
# and ours over the floor. A 16-bit row is held to ffmpeg's ratio alone
# (BEFORE wrote 8 bits), and its /floor is shown beside its 8-bit row's.
#
# Then the sizes of the PNG files that ImageMagick, GraphicsMagick, ffmpeg
# and Pillow write of the 8-bit images, beside ours: ours at most the
# smallest on the poster, no larger than BEFORE's on the photo and the gray.
#
# Then PNG to SGI: our PNG of each 8-bit image read by BEFORE, ours, the
# control, GraphicsMagick, ImageMagick, ffmpeg and Pillow, and the floor
# (dd of the SGI file's size), in a new random order each run: ours at
# least twice as fast as BEFORE and faster than every peer.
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
command -v oiiotool >/dev/null || { echo "oiiotool not found" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset not found" >&2; exit 1; }
find_imagemagick || exit 1
echo "sgitool: $sgitool ($(nproc) processors)"
echo "before:  $before"
echo "ffmpeg:  $(ffmpeg -version | head -n 1)"
echo "magick:  $("${im[@]}" -version | head -n 1)"
echo "oiio:    oiiotool $(oiiotool --version)"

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
if [[ ! -s photo16.pam ]]; then
  "${im[@]}" -seed 7 -size 4096x4096 plasma:steelblue-orange -blur 0x2 \
    -attenuate 0.3 +noise Gaussian \
    \( -size 4096x4096 gradient:white-gray30 \) -alpha off -compose CopyOpacity -composite \
    -depth 16 photo16.pam
fi
[[ -s photo16.sgi ]] || "${im[@]}" photo16.pam -depth 16 -compress None photo16.sgi
"$sgitool" info photo.sgi poster.sgi gray.sgi photo16.sgi
# The control: this build's bin folder copied whole, so that its sgitool
# finds its module and libraries beside it.
rm -rf control && cp -a "$(dirname "$sgitool")" control
control=$PWD/control/sgitool

# A PNG's bit depth, from its header.
png_depth() { od -An -tu1 -j24 -N1 "$1" | tr -d ' '; }
# name, input, the 8-bit row it is weighed against ("" for an 8-bit row)
images=("photo|photo.sgi|" "poster|poster.sgi|" "gray|gray.sgi|" "photo16|photo16.pam|photo")
"$sgitool" convert -q photo16.sgi probe.png
if [[ $(png_depth probe.png) == 16 ]]; then images+=("photo16sgi|photo16.sgi|photo"); fi
rm -f probe.png

ways=(before ours control ffmpeg floor before1 ours1)
command_of() {
  local way=$1 in=$2 out=$3
  case $way in
    before) echo "$before convert -q $in $out" ;;
    ours) echo "$sgitool convert -q $in $out" ;;
    control) echo "$control convert -q $in $out" ;;
    ffmpeg) echo "ffmpeg -nostdin -loglevel error -y -i $in $out" ;;
    magick) echo "${im[*]} $in -depth 16 $out" ;;
    oiio) echo "oiiotool $in -d uint16 -o $out" ;;
    floor) echo "dd if=$in of=$out bs=4M count=$png_bytes iflag=count_bytes status=none" ;;
    before1) echo "taskset -c 0 $before convert -q $in $out" ;;
    ours1) echo "taskset -c 0 $sgitool convert -q $in $out" ;;
  esac
}

# WRITE=0 leaves the SGI to PNG times out (the sizes and PNG to SGI follow).
status=0
if [[ ${WRITE:-1} == 1 ]]; then
printf '\n%-10s %8s %8s %8s %8s %8s %8s %11s %11s %7s %7s %7s %7s %7s %7s %7s\n' image "before" \
  ours ffmpeg floor "before@1" "ours@1" "before B" "ours B" "b/o" "ff/o" "o1/b1" "size" "ctl/o" \
  "o/floor" "16/8"
declare -A per_floor=()
for entry in "${images[@]}"; do
  IFS='|' read -r image input eight <<<"$entry"
  "$sgitool" convert -q "$input" size.png
  png_bytes=$(stat -c %s size.png)
  rm -f size.png
  declare -A times=()
  row_ways=("${ways[@]}")
  peers=()
  if [[ -n $eight ]]; then
    peers=(magick)
    [[ $input == *.pam ]] || peers+=(oiio)
  fi
  row_ways+=("${peers[@]}")
  for ((r = 0; r < runs; ++r)); do
    for way in $(printf '%s\n' "${row_ways[@]}" | shuf); do
      rm -f "out-$way.png"
      # shellcheck disable=SC2046
      t=$(time_command $(command_of "$way" "$input" "out-$way.png")) || exit 1
      times[$way]+="$t "
    done
  done
  declare -A med=()
  for way in "${row_ways[@]}"; do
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
  control_ratio=$(ratio "${med[control]}" "${med[ours]}")
  per_floor[$image]=$(ratio "${med[ours]}" "${med[floor]}")
  against="-"
  if [[ -n $eight ]]; then against=$(ratio "${per_floor[$image]}" "${per_floor[$eight]}"); fi
  printf '%-10s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %11d %11d %6.2fx %6.2fx %7.3f %7.4f %7.3f %7.1f %7s\n' \
    "$image" "${med[before]}" "${med[ours]}" "${med[ffmpeg]}" "${med[floor]}" "${med[before1]}" \
    "${med[ours1]}" "$size_before" "$size_ours" "$speed" "$versus_ffmpeg" "$one_core" "$size" \
    "$control_ratio" "${per_floor[$image]}" "$against"
  if [[ -n $eight ]]; then
    line=""
    for way in "${peers[@]}"; do
      [[ $(png_depth "out-$way.png") == 16 ]] || { echo "$way wrote no 16-bit PNG" >&2; status=1; }
      name=ImageMagick-Q16
      [[ $way == oiio ]] && name=oiiotool
      line+=$(printf ' %s %.3f s (%.2fx ours),' "$name" "${med[$way]}" "$(ratio "${med[$way]}" "${med[ours]}")")
    done
    printf '%-10s%s ffmpeg %.3f s (%.2fx ours)\n' "" "$line" "${med[ffmpeg]}" "$versus_ffmpeg"
  fi
  if [[ -z $eight ]]; then
    # Held to: at most 10 % slower than BEFORE on all processors and on one, 3x ffmpeg; the
    # size no larger than BEFORE's (the poster's is held to the peers' below).
    if [[ $(echo "$speed < 0.909 || $versus_ffmpeg < 3 || $one_core > 1.10" | bc -l) == 1 ]]; then
      status=1
    fi
    if [[ $image != poster && $(echo "$size > 1" | bc -l) == 1 ]]; then status=1; fi
  elif [[ $(echo "$versus_ffmpeg < 3" | bc -l) == 1 ]]; then
    status=1
  fi
  unset times med
done
echo
echo "targets: b/o >= 0.909, ff/o >= 3, o1/b1 <= 1.10, size <= 1 but the poster's (16-bit rows:"
echo "ff/o >= 3); exit 1 where missed. ctl/o: the control, the same binaries; 16/8: a 16-bit row's"
echo "o/floor over its 8-bit row's."

fi

# The peers' PNG files of the 8-bit images, at their defaults.
command -v gm >/dev/null || { echo "GraphicsMagick (gm) not found" >&2; exit 1; }
/usr/bin/python3 -c "import PIL" 2>/dev/null || { echo "Pillow not found" >&2; exit 1; }
pillow() { /usr/bin/python3 -c "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])" "$@"; }
printf '\n%-10s %11s %11s %11s %11s %11s %11s %9s\n' image before ours imagemagick graphicsmagick \
  ffmpeg pillow "o/least"
for image in photo poster gray; do
  "$before" convert -q "$image.sgi" size-before.png
  "$sgitool" convert -q "$image.sgi" size-ours.png
  # A peer that fails (ImageMagick's resource policy refuses 8192 x 8192) is shown as 0 and
  # left out of the least.
  "${im[@]}" "$image.sgi" size-im.png 2>/dev/null || rm -f size-im.png
  gm convert "$image.sgi" size-gm.png 2>/dev/null || rm -f size-gm.png
  ffmpeg -nostdin -loglevel error -y -i "$image.sgi" size-ff.png || rm -f size-ff.png
  pillow "$image.sgi" size-pil.png || rm -f size-pil.png
  declare -A bytes=()
  for way in before ours im gm ff pil; do
    bytes[$way]=0
    if [[ -s size-$way.png ]]; then bytes[$way]=$(stat -c %s "size-$way.png"); fi
  done
  least=$(printf '%s\n' "${bytes[im]}" "${bytes[gm]}" "${bytes[ff]}" "${bytes[pil]}" | grep -vx 0 |
    sort -n | head -n 1)
  printf '%-10s %11d %11d %11d %11d %11d %11d %9.4f\n' "$image" "${bytes[before]}" "${bytes[ours]}" \
    "${bytes[im]}" "${bytes[gm]}" "${bytes[ff]}" "${bytes[pil]}" "$(echo "${bytes[ours]} / $least" | bc -l)"
  if [[ $image == poster && ${bytes[ours]} -gt $least ]]; then status=1; fi
  rm -f size-*.png
  unset bytes
done
echo "target: the poster's o/least <= 1 (the smallest peer's file); exit 1 where missed."

# PNG to SGI: each tool reads our PNG of the image and writes SGI (Pillow's command is run
# below, its script one argument).
read_ways=(before ours control gm im ffmpeg pillow floor)
read_command() {
  local way=$1 in=$2 out=$3
  case $way in
    before) echo "$before convert -q $in $out" ;;
    ours) echo "$sgitool convert -q $in $out" ;;
    control) echo "$control convert -q $in $out" ;;
    gm) echo "gm convert $in $out" ;;
    im) echo "${im[*]} $in $out" ;;
    ffmpeg) echo "ffmpeg -nostdin -loglevel error -y -i $in $out" ;;
    floor) echo "dd if=$in of=$out bs=4M count=$sgi_bytes iflag=count_bytes status=none" ;;
  esac
}
printf '\n%-10s %8s %8s %8s %8s %8s %8s %8s %8s %7s %7s %7s %7s\n' "png>sgi" before ours control gm \
  im ffmpeg pillow floor "b/o" "peer/o" "ctl/o" "o/floor"
for image in photo poster gray; do
  "$sgitool" convert -q "$image.sgi" "read-$image.png"
  sgi_bytes=$(stat -c %s "$image.sgi")
  declare -A times=()
  for ((r = 0; r < runs; ++r)); do
    for way in $(printf '%s\n' "${read_ways[@]}" | shuf); do
      rm -f "read-$way.sgi"
      # A peer that fails (ImageMagick's resource policy) is left out of the row.
      if [[ $way == pillow ]]; then
        t=$(time_command /usr/bin/python3 -c \
          "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])" \
          "read-$image.png" "read-$way.sgi" 2>/dev/null) || t=fail
      else
        # shellcheck disable=SC2046
        t=$(time_command $(read_command "$way" "read-$image.png" "read-$way.sgi") 2>/dev/null) ||
          t=fail
      fi
      if [[ $t == fail && ($way == before || $way == ours || $way == control || $way == floor) ]]; then
        echo "$way failed on $image" >&2
        exit 1
      fi
      [[ $t == fail ]] || times[$way]+="$t "
    done
  done
  declare -A med=()
  for way in "${read_ways[@]}"; do
    med[$way]=0
    # shellcheck disable=SC2086
    if [[ -n ${times[$way]:-} ]]; then med[$way]=$(median ${times[$way]}); fi
  done
  fastest_peer=$(printf '%s\n' "${med[gm]}" "${med[im]}" "${med[ffmpeg]}" "${med[pillow]}" |
    grep -vx '0' | sort -g | head -n 1)
  ratio() { echo "scale=3; $1 / $2" | bc -l; }
  speed=$(ratio "${med[before]}" "${med[ours]}")
  versus_peers=$(ratio "$fastest_peer" "${med[ours]}")
  printf '%-10s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %6.2fx %6.2fx %7.3f %7.1f\n' "$image" \
    "${med[before]}" "${med[ours]}" "${med[control]}" "${med[gm]}" "${med[im]}" "${med[ffmpeg]}" \
    "${med[pillow]}" "${med[floor]}" "$speed" "$versus_peers" "$(ratio "${med[control]}" "${med[ours]}")" \
    "$(ratio "${med[ours]}" "${med[floor]}")"
  if [[ $(echo "$speed < 2 || $versus_peers <= 1" | bc -l) == 1 ]]; then status=1; fi
  rm -f "read-$image.png" read-*.sgi
  unset times med
done
echo "targets: b/o >= 2, peer/o > 1 (the fastest peer's time over ours; a peer that failed shows"
echo "0 and is left out); exit 1 where missed."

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
        for way in $(printf '%s\n' b1 o1 bn on | shuf); do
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
