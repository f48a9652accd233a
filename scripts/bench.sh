#!/usr/bin/env bash
# Builds the benchmarks (the bench workflow: Release, build/bench) and runs
# them: the module's request, event and trace paths beside their floors, and a
# bound GET over 1 to nproc threads. Prints the machine, every run, and at the
# end the table of ratios, which is also left in build/bench/bench_table.md.
# Arguments go to the benchmark, e.g. --benchmark_filter=module/get or
# --benchmark_repetitions=9.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++ libbenchmark-dev

cmake --workflow --preset bench

compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/bench/CMakeCache.txt)
echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
echo "Compiler: $("$compiler" --version | head -n 1)"
echo "Started: $(date -u '+%Y-%m-%d %H:%M UTC'), load average $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo
exec build/bench/bench/kor_bench --kor_table=build/bench/bench_table.md "$@"
