# Timing helpers that the comparison scripts source.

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
