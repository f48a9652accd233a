#!/usr/bin/env bash
# Builds the benchmarks (the bench workflow: Release, build/bench) and runs
# them: the module's request, event and trace paths beside their floors, and a
# bound GET over 1 to nproc threads. Then counts the instructions of one call
# of each path and its floor with valgrind's callgrind, for the Release
# module, for the module as the default preset builds it (RelWithDebInfo)
# and for the Release checked build (kor_nvapi_checked) on the same calls,
# a host that keeps the contract; and the sizes of both builds. Prints the machine, every run, and at the end the tables
# of ratios, which are also left in build/bench/bench_table.md.
# Arguments go to the benchmark, e.g. --benchmark_filter=module/get or
# --benchmark_repetitions=9.
#
# --before=REVISION (first argument) also builds the Release module of that
# git revision (build/bench-before) and sets the two side by side in the same
# run: their instructions, and their times at trace level 1 from interleaved
# rounds, one module after the other with one build of the benchmark, pinned
# to one core, each round's fastest repetition and the median of the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
before=""
if [[ "${1:-}" == --before=* ]]; then
  before=${1#--before=}
  shift
  git rev-parse --verify --quiet "$before^{commit}" >/dev/null ||
    { echo "bench: --before: no such revision: $before" >&2; exit 2; }
fi
bash scripts/deps.sh cmake ninja-build g++ libbenchmark-dev valgrind

cmake --workflow --preset bench
if [ -n "$before" ]; then
  rm -rf build/bench-before/src
  mkdir -p build/bench-before/src
  git archive "$before" | tar -x -C build/bench-before/src
  cmake -S build/bench-before/src -B build/bench-before/build -G Ninja -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_BUILD_TYPE=Release -DKOR_BUILD_TESTS=OFF -DKOR_BUILD_TOOLS=OFF >/dev/null
  cmake --build build/bench-before/build --target kor_nvapi
fi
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
pairs='get_NTMP execute_get_uint32 GET "NTMP" 200
get_GEC1 execute_get_binary16 GET "GEC1" 0
get_unknown empty_get GET unknown code 0
set_NPLH execute_set SET "NPLH" (AC) 180
event_44 empty_event event 44 60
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
  instructions_table "Release checked build (kor_nvapi_checked)" \
    "$(count build/bench/Sources/libkor_nvapi_checked.so)"
  echo
  echo "Sizes of the Release builds (bytes; text, data and bss as size(1) counts them):"
  echo
  echo "| Build | file | text | data | bss |"
  echo "|---|---:|---:|---:|---:|"
  for built in libkor_nvapi.so libkor_nvapi_checked.so; do
    read -r text data bss _ < <(size "build/bench/Sources/$built" | tail -n 1)
    echo "| $built | $(stat -c %s "build/bench/Sources/$built") | $text | $data | $bss |"
  done
} | tee -a "$table"
[ -n "$before" ] || exit 0

# Before and after in the same run.
before_module=build/bench-before/build/Sources/libkor_nvapi.so
now_module=build/bench/Sources/libkor_nvapi.so
before_counts=$(count "$before_module")
now_counts=$(count "$now_module")
{
  echo
  echo "Instructions per call, trace level 1, Release, $before and this tree (callgrind):"
  echo
  echo "| Operation | $before | now | floor | budget (now) |"
  echo "|---|---:|---:|---:|---|"
  while read -r module floor rest; do
    what=${rest% *} budget=${rest##* }
    b=$(awk -v k="module_$module" '$1 == k {print $2}' <<<"$before_counts")
    m=$(awk -v k="module_$module" '$1 == k {print $2}' <<<"$now_counts")
    f=$(awk -v k="floor_$floor" '$1 == k {print $2}' <<<"$now_counts")
    awk -v what="$what" -v b="$b" -v m="$m" -v f="$f" -v budget="$budget" 'BEGIN {
      verdict = ""
      if (budget == "floor") verdict = sprintf("< %s: %s", f, m < f ? "met" : "missed")
      else if (budget > 0) verdict = sprintf("<= %s: %s", budget, m <= budget + 0 ? "met" : "missed")
      printf "| %s | %s | %s | %s | %s |\n", what, b, m, f, verdict }'
  done <<<"$pairs"
} | tee -a "$table"

rounds=3
core=$(( $(nproc) - 1 ))
runs=$(mktemp -d)
for ((round = 1; round <= rounds; ++round)); do
  for side in before now; do
    module=$now_module
    [ "$side" = before ] && module=$before_module
    KOR_MODULE_PATH="$module" taskset -c "$core" "$bench" --benchmark_repetitions=7 \
      '--benchmark_filter=^(module/.*/level:1|module/trace_line|floor/.*|reference/.*)$' \
      --kor_table="$runs/$side-$round.md" >/dev/null 2>"$runs/stderr" ||
      { cat "$runs/stderr" >&2; echo "bench: the $side module's round $round failed" >&2; exit 1; }
  done
done
# The rows of the level-1 table: measurement, module ns, floor ns.
rows() { awk -F' [|] ' '/trace level 1|trace line \(Error/ { gsub(/^[|] /, "", $1); print $1 "\t" $2 "\t" $3 }' "$1"; }
{
  echo
  echo "Times at trace level 1, ns: $before and this tree, loaded in turn by one build of the"
  echo "benchmark, $rounds interleaved rounds of 7 repetitions pinned to core $core; the median of"
  echo "the rounds' fastest (started $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d ' ' -f 1-3 /proc/loadavg)):"
  echo
  echo "| Measurement | $before | now | floor | now ratio |"
  echo "|---|---:|---:|---:|---:|"
  for ((round = 1; round <= rounds; ++round)); do
    rows "$runs/before-$round.md" | sed 's/^/before\t/'
    rows "$runs/now-$round.md" | sed 's/^/now\t/'
  done | awk -F'\t' '
    function median(list,   n, v, i, j, t) {
      n = split(list, v, " ")
      for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
      return v[int((n + 1) / 2)]
    }
    { if (!($2 in seen)) { seen[$2] = 1; order[++count] = $2 }
      module[$1, $2] = module[$1, $2] " " $3; if ($1 == "now") floor[$2] = floor[$2] " " $4 }
    END { for (i = 1; i <= count; ++i) { w = order[i]
            b = median(module["before", w]); m = median(module["now", w]); f = median(floor[w])
            printf "| %s | %s | %s | %s | %.2fx |\n", w, b, m, f, m / f } }'
} | tee -a "$table"
rm -rf "$runs"
