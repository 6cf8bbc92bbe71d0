# Helpers that the comparison scripts source: the sgitool to time, a clock
# and a median.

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
