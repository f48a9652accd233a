#!/usr/bin/env bash
# The memory of a long script: qora-host runs scripts of 10^5, 10^6 and 10^7
# lines of `load 1` (a host command: no call into the module, nothing kept
# per command) between a create and a destroy, from a file and through a
# pipe, and prints each run's peak resident memory (GNU time's maximum
# resident set size) and its time. The memory stays flat in the script's
# length; a pipe keeps its text (at most 64 MiB) for the second pass, so the
# 10^7 lines (70 MB) go as a file only, and through a pipe they are refused
# at once. Builds the default preset first.
#
#   BENCH_SCRIPT_LINES   the lengths (default "100000 1000000 10000000")
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh time
cmake --preset default >/dev/null
cmake --build --preset default --target qora-host
host=build/default/tools/qora-host/qora-host
work=build/default/bench-script
mkdir -p "$work"
status=0
printf '%-10s %-6s %12s %8s  %s\n' lines from "peak (KiB)" "time (s)" verdict
for lines in ${BENCH_SCRIPT_LINES:-100000 1000000 10000000}; do
  script="$work/load-$lines.qs"
  awk -v n="$lines" 'BEGIN { print "create"; for (i = 0; i < n; i++) print "load 1"; print "destroy" }' >"$script"
  for from in file pipe; do
    if [ "$from" = file ]; then
      command=("$host" --quiet run "$script")
    else
      command=(sh -c 'cat "$1" | exec "$0" --quiet run -' "$host" "$script")
    fi
    set +e
    /usr/bin/time -f '%M %e' -o "$work/time" "${command[@]}" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    read -r peak seconds < <(tail -n 1 "$work/time")  # after "Command exited with ..."
    verdict=$(tail -n 1 "$work/out"; tail -n 1 "$work/err")
    printf '%-10s %-6s %12s %8s  %s (exit %d)\n' "$lines" "$from" "$peak" "$seconds" "$verdict" "$rc"
    if [ "$rc" -ne 0 ] && { [ "$from" = file ] || [ "$lines" -lt 1000000 ]; }; then status=1; fi
  done
done
exit "$status"
