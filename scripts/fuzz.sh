#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz preset, clang) and runs them (session,
# list, log, and script: the script reader and the shell of qora-host):
#  1. each target once over its committed corpus, fuzz/corpus/<target>/
#     (every finding ever made is kept there as an input), with the share of
#     actions the contract model predicted fully (list fuzzer: the lists
#     compared);
#  2. each target for a bounded time from that corpus and the seeds that
#     kor_fuzz_seeds writes from the contract and the input format
#     (`build/fuzz/fuzz/kor_fuzz_seeds fuzz/corpus` rewrites the committed
#     seeds), with its executions, its rate per 30 s and worker, and the share;
#  3. fault-planted copies of the session fuzzer: each a copy of Sources/ with
#     one fault of scripts/mutants.txt's "harness: fuzz" ones (a trace text, a
#     row's primitive, a failure's status, an answer copied short), run for a
#     bounded number of inputs from the committed corpus; each must report a
#     finding. A fault that no longer applies fails the script before step 1.
# Any finding in 1 or 2 (crash, sanitizer report, leak, broken host check, a
# difference from the model, time-out, memory limit) fails the script and
# leaves the input in build/fuzz/findings/; so does a planted fault not found.
#
#   FUZZ_SECONDS        time per target in step 2 (default 60)
#   FUZZ_JOBS           fuzzing processes per target in step 2 (default 1)
#   FUZZ_RSS_MB         memory limit per process (default 2048)
#   FUZZ_BUILD_JOBS     build parallelism (default 8)
#   FUZZ_PLANTED        0 skips step 3 (default 1)
#   FUZZ_PLANTED_RUNS   inputs per planted fault (default 200000)
#
# The long campaign, e.g. 10^8 executions per target on 14 cores:
#   FUZZ_SECONDS=3600 FUZZ_JOBS=14 FUZZ_PLANTED=0 bash scripts/fuzz.sh
# AddressSanitizer keeps two frames of each allocation's stack (the default
# is 30, which costs a third of the rate); set ASAN_OPTIONS to override.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
workers="${FUZZ_JOBS:-1}"
rss_mb="${FUZZ_RSS_MB:-2048}"
build_jobs="${FUZZ_BUILD_JOBS:-8}"
planted="${FUZZ_PLANTED:-1}"
planted_runs="${FUZZ_PLANTED_RUNS:-200000}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-malloc_context_size=2}"

# The planted faults, read (and their anchors checked) before anything runs.
if [ "$planted" != 0 ]; then
  parsed=$(python3 scripts/faults.py entries fuzz) || exit 1
  [ -n "$parsed" ] || { echo "!! scripts/mutants.txt lists no fault for the fuzzer"; exit 1; }
  mapfile -t faults <<<"$parsed"
  names=()
  for fault in "${faults[@]}"; do
    IFS=$'\x1f' read -r _ name file _ <<<"$fault"
    case $file in
      Sources/*) ;;
      *) echo "!! planted fault $name: $file is not under Sources/, which the planted copies are of"; exit 1 ;;
    esac
    names+=("$name")
  done
  python3 scripts/faults.py place "${names[@]}" >/dev/null || exit 1
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$build_jobs"

root=$(pwd)
build=build/fuzz
findings="$build/findings"
mkdir -p "$findings"
status=0
summary=()

# "oracle: ..." lines of the logs given, summed: "<actions> <predicted>" for
# the session fuzzer, "<inputs> <lists>" for the list fuzzer.
oracle_counts() {
  sed -n 's/^oracle: \([0-9]*\) [a-z]*, \([0-9]*\) .*/\1 \2/p' "$@" |
    awk '{ a += $1; b += $2 } END { print a + 0, b + 0 }'
}
share() {  # share() part whole: the percentage, or "-" of nothing
  awk -v p="$1" -v w="$2" 'BEGIN { if (w == 0) print "-"; else printf "%.3f%%\n", 100 * p / w }'
}
describe() {  # describe target counts...
  local target=$1 a=$2 b=$3
  if [ "$target" = session ]; then
    echo "$a actions, $(share "$b" "$a") predicted fully ($((a - b)) held to the invariants only)"
  elif [ "$target" = log ]; then
    echo "the log reader's own checks; faithful logs of the sessions it runs give no violation"
  elif [ "$target" = script ]; then
    echo "the script check and the shell agree on every input, each wrong one ending with one line"
  else
    echo "$a inputs, $b lists compared ($(share "$b" "$((2 * a))") of the lists read)"
  fi
}

echo "== the committed corpus"
for target in session list script; do
  log="$build/$target.corpus.log"
  set +e
  "$build/fuzz/kor_${target}_fuzzer" -runs=0 -rss_limit_mb="$rss_mb" -timeout=10 \
    -artifact_prefix="$findings/$target-" "fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  set -e
  read -r a b < <(oracle_counts "$log")
  if [ "$rc" -ne 0 ]; then
    echo "!! $target: a committed input fails (exit $rc); last lines of $log:"
    tail -n 40 "$log"
    status=1
  fi
  summary+=("$target corpus: $(describe "$target" "$a" "$b"), exit $rc")
done

# The run grows a working copy; the committed corpus stays as it is. The
# seeds are written last, so that they follow the contract where a committed
# one of the same name is older.
rm -rf "$build/corpus"
for target in session list log script; do
  mkdir -p "$build/corpus/$target"
  cp fuzz/corpus/"$target"/* "$build/corpus/$target"/
done
"$build/fuzz/kor_fuzz_seeds" "$build/corpus"
for target in session list log script; do
  binary="$root/$build/fuzz/kor_${target}_fuzzer"
  work="$root/$build/corpus/$target"
  logs="$root/$build/logs/$target"
  rm -rf "$logs"
  mkdir -p "$logs"
  echo "== fuzzing $target for ${seconds} s with $workers process(es)"
  set +e
  (cd "$logs" && "$binary" -max_total_time="$seconds" -rss_limit_mb="$rss_mb" -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$root/$findings/$target-" \
    -jobs="$workers" -workers="$workers" "$work" >main.log 2>&1)
  rc=$?
  set -e
  # With -jobs every process logs to fuzz-<n>.log.
  if [ "$workers" -gt 1 ]; then worker_logs=("$logs"/fuzz-*.log); else worker_logs=("$logs/main.log"); fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${worker_logs[@]}" | awk '{ n += $1 } END { print n + 0 }')
  read -r a b < <(oracle_counts "${worker_logs[@]}")
  per30=$(awk -v n="$runs" -v s="$seconds" -v w="$workers" 'BEGIN { printf "%d", n * 30 / s / w }')
  if [ "$rc" -ne 0 ] || grep -q -e '^==[0-9]*==ERROR' -e 'kor_nvapi fuzz' "${worker_logs[@]}"; then
    echo "!! $target: finding (exit $rc); last lines of its logs:"
    tail -n 40 "${worker_logs[@]}"
    ls -1 "$findings"/"$target"-* 2>/dev/null || true
    status=1
  fi
  summary+=("$target: $runs executions in ${seconds} s ($per30 per 30 s and process), $(describe "$target" "$a" "$b"), exit $rc")
done

if [ "$planted" != 0 ]; then
  copies="$root/build/fuzz-planted/sources"
  rm -rf "$copies"
  for fault in "${faults[@]}"; do
    IFS=$'\x1f' read -r _ name file _ <<<"$fault"
    mkdir -p "$copies/$name"
    cp -r Sources/. "$copies/$name/"
    python3 scripts/faults.py apply "$name" "$copies/$name/${file#Sources/}" >/dev/null || exit 1
  done
  planted_build=build/fuzz-planted/build
  list=$(IFS=';'; echo "${names[*]}")
  cmake --preset fuzz -B "$planted_build" -DKOR_FUZZ_PLANTED="$list" -DKOR_FUZZ_PLANTED_DIR="$copies" >/dev/null
  cmake --build "$planted_build" -j "$build_jobs" --target "${names[@]/#/kor_session_fuzzer_}"
  for name in "${names[@]}"; do
    work="$root/build/fuzz-planted/corpus-$name"
    rm -rf "$work"
    mkdir -p "$work"
    cp fuzz/corpus/session/* "$work"/
    log="$root/build/fuzz-planted/$name.log"
    set +e
    "$planted_build/fuzz/kor_session_fuzzer_$name" -runs="$planted_runs" -seed=1 -rss_limit_mb="$rss_mb" \
      -timeout=10 -artifact_prefix="$root/build/fuzz-planted/$name-" "$work" >"$log" 2>&1
    rc=$?
    set -e
    found=$(grep -m 1 -e '^kor_nvapi fuzz' -e '^==[0-9]*==ERROR' "$log" || true)
    at=$(grep -o '^#[0-9]*' "$log" | tail -n 1 || true)
    if [ "$rc" -eq 0 ] || [ -z "$found" ]; then
      echo "!! planted fault $name: not found in $planted_runs inputs (exit $rc, $log)"
      status=1
      summary+=("planted $name: NOT FOUND")
    else
      where="in the committed corpus"
      [ -z "$at" ] || where="near input ${at#\#}"
      summary+=("planted $name: found $where: $found")
    fi
  done
fi

echo "== fuzzing summary"
printf '%s\n' "${summary[@]}"
exit "$status"
