#!/usr/bin/env bash
# Builds kor_nvapi every way it ships and is checked, and runs every test:
# the demo as README.md gives it in a fresh Debian 12 root, the Linux suite
# (GCC), the mutation run (every check of the module pinned by a test), the
# suite under ThreadSanitizer and under AddressSanitizer+UBSan (clang), once
# under valgrind memcheck, the fuzz targets for a bounded time, the Windows
# DLL with the same suite under Wine, and the Windows release package in
# dist/. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test presets run as many tests at once as the machine has cores
# (CMake's presets take only a fixed number, so the count comes from here).
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
bash scripts/deps.sh

step() { printf '\n==== %s\n' "$*"; }

step "The demo in a fresh Debian 12 root"
if [ -n "${KOR_CLEAN_ROOM-}" ]; then
  echo "skipped: this run is itself in the fresh root of scripts/clean-room.sh, which cannot hold another"
else
  bash scripts/clean-room.sh
fi

step "Linux, GCC"
cmake --workflow --preset default

step "Mutation run"
bash scripts/mutants.sh

step "ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" cmake --workflow --preset tsan

step "AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
  cmake --workflow --preset asan

step "valgrind memcheck"
bash scripts/memcheck.sh build/default

step "Fuzzing"
bash scripts/fuzz.sh

step "Windows x64 DLL under Wine"
bash .ci/windows.sh

step "Windows release package"
bash scripts/package.sh

step "All green"
