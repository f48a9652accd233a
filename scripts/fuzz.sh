#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs each for a
# bounded time, starting from its committed corpus in fuzz/corpus/<target>/
# and the seeds that kor_fuzz_seeds writes from the contract and the input
# format (`build/fuzz/fuzz/kor_fuzz_seeds fuzz/corpus` rewrites the committed
# seeds).
# Prints the executions of every target; any finding (crash, sanitizer
# report, leak, broken host check, time-out, memory limit) fails the script
# and leaves the input in build/fuzz/findings/.
#
#   FUZZ_SECONDS   time per target (default 60)
#   FUZZ_RSS_MB    memory limit per target (default 2048)
#   FUZZ_JOBS      build parallelism (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
rss_mb="${FUZZ_RSS_MB:-2048}"
jobs="${FUZZ_JOBS:-8}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

build=build/fuzz
findings="$build/findings"
mkdir -p "$findings"
status=0
summary=()
# The run grows a working copy; the committed corpus stays as it is. The
# seeds are written last, so that they follow the contract where a committed
# one of the same name is older.
rm -rf "$build/corpus"
for target in session list log; do
  mkdir -p "$build/corpus/$target"
  cp fuzz/corpus/"$target"/* "$build/corpus/$target"/
done
"$build/fuzz/kor_fuzz_seeds" "$build/corpus"
for target in session list log; do
  binary="$build/fuzz/kor_${target}_fuzzer"
  work="$build/corpus/$target"
  log="$build/$target.log"
  echo "== fuzzing $target for ${seconds} s"
  set +e
  "$binary" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" "$work" >"$log" 2>&1
  rc=$?
  set -e
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -Eo 'cov: [0-9]+' "$log" | tail -n 1)
  if [ "$rc" -ne 0 ]; then
    echo "!! $target: finding (exit $rc); last lines of $log:"
    tail -n 40 "$log"
    ls -1 "$findings"/"$target"-* 2>/dev/null || true
    status=1
  fi
  summary+=("$target: ${runs:-?} executions in ${seconds} s, ${coverage:-cov: ?}, exit $rc")
done

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$status"
