#!/usr/bin/env bash
# How fast qora-host explain reads a large log, and in how much memory.
# Builds the default preset, writes a host log of LINES lines (default
# 1,000,000): the trace lines of scenarios/get_codes.qs at trace level 4,
# session after session, each behind a host prefix, with another component's
# line after every third, its milliseconds running on. Then reads it with
# `qora-host explain` (text and JSON output to /dev/null) and prints the
# wall time, the lines per second and the peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."
lines="${LINES:-1000000}"

cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-6}" --target qora-host >/dev/null
qora_host=build/default/tools/qora-host/qora-host
work=build/default/bench-explain
mkdir -p "$work"
log="$work/large.log"

"$qora_host" --json run scenarios/get_codes.qs | python3 -c '
import json, re, sys
lines = int(sys.argv[1])
session = [json.loads(l)["text"] for l in sys.stdin if json.loads(l)["kind"] == "trace"]
first = int(re.search(r"<(\d+) ms>", session[0]).group(1))
out, written, n = sys.stdout, 0, 0
while written < lines:
    base = n * 1000
    for text in session:
        ms = int(re.search(r"<(\d+) ms>", text).group(1)) - first + base
        for part in re.sub(r"<\d+ ms>", "<%d ms>" % ms, text, count=1).rstrip("\n").split("\n"):
            out.write("2026-12-25 07:00:00.000 [7f3a] [KORHOST] " + part + "\n")
            written += 1
            if written % 3 == 0:
                out.write("2026-12-25 07:00:00.000 [7f3b] [Thermal] sensor 3: 41.5 C\n")
                written += 1
    n += 1
' "$lines" > "$log"
echo "log: $(wc -l < "$log") lines, $(du -m "$log" | cut -f1) MB"

measure() {
  local what=$1; shift
  local stats
  stats=$(mktemp)
  set +e
  /usr/bin/time -f '%e %M' -o "$stats" "$qora_host" "$@" "$log" > /dev/null
  local rc=$?
  set -e
  read -r seconds kilobytes < <(tail -n 1 "$stats")
  rm -f "$stats"
  python3 -c '
import sys
what, seconds, kb, lines, rc = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
print("%-6s %6.2f s  %9.0f lines/s  peak RSS %5.1f MB  (exit %s)" % (what, seconds, lines / max(seconds, 1e-3), kb / 1024, rc))
' "$what" "$seconds" "$kilobytes" "$(wc -l < "$log")" "$rc"
}
measure text --color never explain
measure json --json explain
