#!/usr/bin/env bash
# Builds the fuzz preset and runs one harness for a while.
#
#   fuzz/run.sh load|roundtrip|rle|readers|differential SECONDS [extra libFuzzer arguments]
#
# Seeds: fuzz/corpus/<name>, fuzz/regressions/<name> and, for load, the corpus
# of real files in tests/corpus (differential: those of load).
# New inputs go to /tmp/sgi-fuzz-<name>/corpus, crashes to CRASH_DIR
# (default /tmp/sgi-fuzz-<name>/crashes); copy crashes into
# fuzz/regressions/<name>/ so that the replay tests keep running them.
# Environment: MAX_LEN, RSS_LIMIT_MB (2048), TIMEOUT (seconds an input may
# take before it counts as a failure, 5), JOBS (1), SKIP_BUILD=1,
# SCRATCH (instead of /tmp/sgi-fuzz-<name>), BUILD_DIR (instead of build/fuzz;
# configured from the fuzz preset when it is built here).
set -euo pipefail

name=${1:?usage: fuzz/run.sh load|roundtrip|rle|readers|differential SECONDS [libFuzzer args]}
seconds=${2:?usage: fuzz/run.sh load|roundtrip|rle|readers|differential SECONDS [libFuzzer args]}
shift 2
case $name in
  load) default_len=1048576 ;;
  roundtrip) default_len=4096 ;;
  rle) default_len=70000 ;;
  readers) default_len=8192 ;;
  differential) default_len=65536 ;;
  *) echo "unknown harness: $name" >&2; exit 2 ;;
esac

repo=$(cd "$(dirname "$0")/.." && pwd)
corpus_dir=$repo/tests/corpus
scratch=${SCRATCH:-/tmp/sgi-fuzz-$name}
crash_dir=${CRASH_DIR:-$scratch/crashes}
mkdir -p "$scratch/corpus" "$crash_dir"

build=${BUILD_DIR:-$repo/build/fuzz}
if [[ ${SKIP_BUILD:-0} != 1 ]]; then
  (cd "$repo" && cmake --preset fuzz -B "$build" >/dev/null &&
    cmake --build "$build" --target "fuzz_$name")
fi
binary=$build/bin/fuzz_$name

# The differential harness starts from the load harness's seeds.
seed_name=$name
[[ $name == differential ]] && seed_name=load
seeds=("$repo/fuzz/corpus/$seed_name")
[[ -d $repo/fuzz/regressions/$name ]] && seeds+=("$repo/fuzz/regressions/$name")
if [[ $name == load || $name == differential ]]; then
  for sub in valid hostile; do
    [[ -d $corpus_dir/$sub ]] && seeds+=("$corpus_dir/$sub")
  done
fi

jobs=${JOBS:-1}
cd "$scratch"
rm -f fuzz-*.log
status=0
# The first folder receives the new inputs; the others are only read.
"$binary" "$scratch/corpus" "${seeds[@]}" \
  -max_total_time="$seconds" -rss_limit_mb="${RSS_LIMIT_MB:-2048}" \
  -max_len="${MAX_LEN:-$default_len}" -timeout="${TIMEOUT:-5}" -artifact_prefix="$crash_dir/" \
  -jobs="$jobs" -workers="$jobs" -print_final_stats=1 "$@" || status=$?

last=$(grep -h -E '^#[0-9]+' fuzz-*.log 2>/dev/null | tail -n 1 || true)
echo "final: ${last:-no stats line}"
execs=$(grep -h -E '^stat::number_of_executed_units' fuzz-*.log 2>/dev/null |
        awk '{s += $2} END {print s + 0}')
echo "executions: $execs"
crashes=$(find "$crash_dir" -type f | wc -l)
echo "crash files in $crash_dir: $crashes"
exit $status
