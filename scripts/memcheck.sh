#!/usr/bin/env bash
# Runs every test executable of a build (default: build/default, as the
# default preset leaves it) under valgrind memcheck and fails on any invalid
# access, use of uninitialised memory or leak, in the test programs, the host
# core or the module they load.
#
# The module tests replace malloc and friends in the executable to count the
# module's allocations (hostcore/include/qora/alloc_hook.h). By default
# valgrind would replace those replacements and the counters would stay at 0;
# with --soname-synonyms=somalloc=nouserintercepts it leaves the executable's
# functions alone and tracks the C library's __libc_malloc family underneath
# them, so the same executables run here unchanged, counters included.
#
# scripts/memcheck.supp silences what GoogleTest itself does (see there).
#
# The overlaps of requests and of events with ActionDestroy are left to the
# sanitizer runs, which they are written for: under valgrind's
# one-thread-at-a-time scheduling their busy threads take from two minutes to
# well over ten, as the wait of ActionDestroy for its binders is scheduled.
#
#   MEMCHECK_JOBS  executables run at once (default 4)
set -euo pipefail
cd "$(dirname "$0")/.."

build="${1:-build/default}"
jobs="${MEMCHECK_JOBS:-4}"
if [ ! -d "$build/tests" ]; then
  echo "memcheck: no tests in $build; build it first (cmake --workflow --preset default)" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "memcheck: valgrind is not installed" >&2; exit 2; }

logs="$build/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
mapfile -t tests < <(find "$build/tests" -maxdepth 1 -type f -executable -name '*_test' | sort)
if [ "${#tests[@]}" -eq 0 ]; then
  echo "memcheck: no test executables in $build/tests" >&2
  exit 2
fi

memcheck() {
  local log="$1"
  shift
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
    --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
    --track-origins=yes --soname-synonyms=somalloc=nouserintercepts \
    --suppressions=scripts/memcheck.supp --log-file="$log" "$@"
}

# One executable with all its tests in one process; tests that fail there
# run again one by one, each in a process of its own as ctest runs them, so
# that a test which depends on running alone is judged as ctest judges it.
run_one() {
  local test="$1" logs="$2"
  local name rc=0
  name=$(basename "$test")
  local start=$SECONDS
  memcheck "$logs/$name.valgrind" "$test" --gtest_brief=1 \
    --gtest_filter=-DestroyOverlapTest.RequestsAlongsideDestroyNeverReachReleasedMemory:DestroyOverlapTest.EventsAlongsideDestroyNeverReachReleasedMemory \
    >"$logs/$name.out" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "ok    $name ($((SECONDS - start)) s)"
    return 0
  fi
  if [ "$rc" -eq 99 ]; then
    echo "FAIL  $name: memcheck errors; see $logs/$name.valgrind"
    grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|Invalid|uninitialised' \
      "$logs/$name.valgrind" | head -n 20 || true
    return 1
  fi
  local failed
  failed=$(sed -n 's/^\[  FAILED  \] \([A-Za-z0-9_/.]*\).*/\1/p' "$logs/$name.out" | sort -u)
  if [ -z "$failed" ]; then
    echo "FAIL  $name: exit $rc without a failed test; see $logs/$name.out"
    return 1
  fi
  local case alone=0
  for case in $failed; do
    local tag="$name.${case//\//_}"
    rc=0
    memcheck "$logs/$tag.valgrind" "$test" --gtest_filter="$case" >"$logs/$tag.out" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
      echo "FAIL  $name: $case (exit $rc); see $logs/$tag.out and $logs/$tag.valgrind"
      return 1
    fi
    alone=$((alone + 1))
  done
  echo "ok    $name ($((SECONDS - start)) s; $alone test(s) pass only in a process of their own:" \
       $failed")"
}
export -f memcheck run_one

echo "== valgrind memcheck over ${#tests[@]} test executables of $build"
start=$SECONDS
if printf '%s\n' "${tests[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs"; then
  echo "== memcheck: all ${#tests[@]} executables clean ($((SECONDS - start)) s)"
else
  echo "== memcheck: failures (logs in $logs)"
  exit 1
fi
