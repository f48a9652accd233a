#!/usr/bin/env bash
# Builds the benchmarks (the bench workflow: Release, build/bench) and runs
# them: the module's request, event and trace paths beside their floors, and a
# bound GET over 1 to nproc threads. Then counts the instructions of one call
# of each path and its floor with valgrind's callgrind, for the Release
# module and for the module as the default preset builds it
# (RelWithDebInfo). Prints the machine, every run, and at the end the tables
# of ratios, which are also left in build/bench/bench_table.md.
# Arguments go to the benchmark, e.g. --benchmark_filter=module/get or
# --benchmark_repetitions=9.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ libbenchmark-dev valgrind

cmake --workflow --preset bench
# The module alone with the default preset's compiler and build type.
cmake -S . -B build/bench-default -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOR_BUILD_TESTS=OFF -DKOR_BUILD_TOOLS=OFF >/dev/null
cmake --build build/bench-default --target kor_nvapi

bench=build/bench/bench/kor_bench
table=build/bench/bench_table.md
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/bench/CMakeCache.txt)
echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "Compiler: $("$compiler" --version | head -n 1)"
echo "Started: $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
"$bench" --kor_table="$table" "$@"

# Instructions of one call: callgrind counts only inside the functions
# kor_count_* of the benchmark, each of which makes the same number of calls.
count() {
  local module=$1 out calls
  out=$(mktemp)
  calls=$(KOR_MODULE_PATH="$module" valgrind --tool=callgrind --collect-atstart=no \
    --toggle-collect='kor_count_*' --callgrind-out-file="$out" "$bench" --kor_count 2>/dev/null)
  calls=${calls#calls: }
  callgrind_annotate --inclusive=yes --threshold=100 "$out" 2>/dev/null |
    awk -v calls="$calls" '/kor_count_/ {
      n = $1; gsub(",", "", n); name = $0; sub(/.*kor_count_/, "", name); sub(/ .*/, "", name)
      printf "%s %.1f\n", name, n / calls }'
  rm -f "$out"
}

# Each operation, its floor, what it is, and its budget: at most that many
# instructions ("floor": fewer than its floor's; 0: none).
pairs='get_NTMP execute_get_uint32 GET "NTMP" 126
get_GEC1 execute_get_binary16 GET "GEC1" 0
get_unknown empty_get GET unknown code 0
set_NPLH execute_set SET "NPLH" (AC) 100
event_44 empty_event event 44 48
trace_line snprintf_line one trace line (Error) floor'

instructions_table() {
  local label=$1 counts=$2
  echo
  echo "Instructions per call, trace level 1, $label module (callgrind):"
  echo
  echo "| Operation | module | floor | ratio | budget |"
  echo "|---|---:|---:|---:|---|"
  while read -r module floor rest; do
    local what=${rest% *} budget=${rest##* } m f
    m=$(awk -v k="module_$module" '$1 == k {print $2}' <<<"$counts")
    f=$(awk -v k="floor_$floor" '$1 == k {print $2}' <<<"$counts")
    awk -v what="$what" -v m="$m" -v f="$f" -v budget="$budget" 'BEGIN {
      ratio = m / f; verdict = ""
      if (budget == "floor") verdict = sprintf("< %s: %s", f, m < f ? "met" : "missed")
      else if (budget > 0) verdict = sprintf("<= %s: %s", budget, m <= budget + 0 ? "met" : "missed")
      printf "| %s | %s | %s | %.2fx | %s |\n", what, m, f, ratio, verdict }'
  done <<<"$pairs"
  local reference floor direction
  for direction in get:execute_get_uint32:GET set:execute_set:SET; do
    IFS=: read -r reference floor what <<<"$direction"
    reference=$(awk -v k="reference_forwarding_$reference" '$1 == k {print $2}' <<<"$counts")
    floor=$(awk -v k="floor_$floor" '$1 == k {print $2}' <<<"$counts")
    echo "| reference: a $what that only forwards | $reference | $floor | $(awk -v a="$reference" -v b="$floor" 'BEGIN {printf "%.2f", a / b}')x | |"
  done
}

{
  instructions_table "Release" "$(count build/bench/Sources/libkor_nvapi.so)"
  instructions_table "RelWithDebInfo (default preset)" \
    "$(count build/bench-default/Sources/libkor_nvapi.so)"
} | tee -a "$table"
