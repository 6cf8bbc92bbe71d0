# Helpers that the comparison scripts source: the sgitool to time, a clock,
# a median, ImageMagick, and the images they time.

# The sgitool of the build folder given, or of the default preset, configured
# and built first, when none is given.
sgitool_of() {
  local build
  if [[ -n $1 ]]; then
    build=$(cd "$1" && pwd) || return 1
  else
    build=$repo/build/default
    (cd "$repo" && cmake --preset default >/dev/null && cmake --build --preset default >&2) || return 1
  fi
  [[ -x $build/bin/sgitool ]] || { echo "no sgitool in $build/bin" >&2; return 1; }
  echo "$build/bin/sgitool"
}

# Wall time of one run of the command, in seconds, its output discarded. The
# clock is bash's own, so no process is started inside the span but the
# command.
time_command() {
  local start end
  start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "failed: ${*:1:3} ..." >&2; return 1; }
  end=$EPOCHREALTIME
  echo "${end/,/.} - ${start/,/.}" | bc -l
}

# The median of the numbers given.
median() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.4f\n", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# ImageMagick's command, in the array im: magick, else /usr/bin/convert, else
# any convert on PATH that really is ImageMagick (other programs of that name
# exist); its mogrify in the array mogrify (empty where it has none). Fails,
# saying so, without ImageMagick.
find_imagemagick() {
  im=() mogrify=()
  if command -v magick >/dev/null && magick -version 2>/dev/null | grep -q ImageMagick; then
    im=(magick) mogrify=(magick mogrify)
    return 0
  fi
  local c
  for c in /usr/bin/convert $(type -ap convert); do
    if [[ -x $c ]] && "$c" -version 2>/dev/null | grep -q ImageMagick; then
      im=("$c")
      if [[ -x ${c%/*}/mogrify ]]; then mogrify=("${c%/*}/mogrify"); fi
      return 0
    fi
  done
  echo "ImageMagick not found" >&2
  return 1
}

# photo.pam in the current folder, made with "${im[@]}" unless it is there:
# 4096 x 4096 RGBA, smooth colour fields with mild noise and a gradient
# alpha, a photograph's statistics (run-length storage finds short runs only).
make_photo() {
  [[ -s photo.pam ]] && return 0
  "${im[@]}" -seed 7 -size 4096x4096 plasma:steelblue-orange -blur 0x2 \
    -attenuate 0.3 +noise Gaussian \
    \( -size 4096x4096 gradient:white-gray30 \) -alpha off -compose CopyOpacity -composite \
    -depth 8 photo.pam
}

# The inputs of the batch rows, in the current folder unless made there
# before: NAME/pam/ holds COUNT tiles of TILE x TILE cut from SHEETS photo-like
# images of SIDE x SIDE (RGBA where ALPHA is 1, else RGB), NAME/sgi/ the same
# as verbatim SGI written by "$sgitool" (its default, which every program
# reads).
make_batch_set() {
  local name=$1 tile=$2 side=$3 sheets=$4 count=$5 alpha=$6
  [[ -s $name/.done ]] && return 0
  rm -rf "$name" && mkdir -p "$name/pam" "$name/sgi"
  local s
  for ((s = 0; s < sheets; ++s)); do
    local extra=(-alpha off)
    if ((alpha)); then
      extra=(\( -size "${side}x${side}" gradient:white-gray30 \) -alpha off -compose CopyOpacity
        -composite)
    fi
    "${im[@]}" -seed $((11 + s)) -size "${side}x${side}" plasma:steelblue-orange -blur 0x2 \
      -attenuate 0.3 +noise Gaussian "${extra[@]}" -depth 8 \
      -crop "${tile}x${tile}" +repage "$name/pam/s${s}_%03d.pam"
  done
  # Exactly `count` files.
  ls "$name/pam"/*.pam | tail -n +$((count + 1)) | xargs -r rm -f
  "$sgitool" convert -q "$name/pam"/*.pam --to sgi -o "$name/sgi"
  touch "$name/.done"
}
