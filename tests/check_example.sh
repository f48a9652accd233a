#!/bin/sh
# Runs the example host and checks what it prints.
#
#   check_example.sh PROGRAM [ARGUMENT...]
#
# PROGRAM (with a runner in front, such as Wine's, if need be) must exit 0
# and report every step as QORA_OK, the GET "NTMP" answer of 52 C in 4
# bytes, the two announcements, and the module's trace lines from creation
# on. Line ends may be CRLF. Prints the output; exits 0 only when all holds.
set -u

if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGUMENT...]" >&2
  exit 2
fi
output=$("$@" 2>&1)
status=$?
output=$(printf '%s\n' "$output" | tr -d '\r')
printf '%s\n' "$output"

faults=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status" >&2; faults=1; }
for line in \
  'GetActionInterface: 0, "KOR_NVAPI" version 4, action type 82' \
  'ActionCreate: 0' \
  'ActionGet NTMP: 0, temperature 52 C (4 bytes)' \
  'ActionDestroy: 0'; do
  printf '%s\n' "$output" | grep -qxF "$line" || { echo "FAIL: no line '$line'" >&2; faults=1; }
done
announced=$(printf '%s\n' "$output" | grep -cxF '  host: event 18 with 626 bytes')
[ "$announced" -eq 2 ] || { echo "FAIL: $announced announcements, expected 2" >&2; faults=1; }
for pattern in \
  '^  trace 3: KOR_NVAPI:\[ActionCreate@kor_iface\.cpp#[0-9]+\]<[0-9]+ ms>: Info: Exit status = QORA_OK\(0\)$' \
  '^  trace 3: KOR_NVAPI:\[ActionDestroy@kor_iface\.cpp#[0-9]+\]<[0-9]+ ms>: Info: Exit status = QORA_OK\(0\)$'; do
  printf '%s\n' "$output" | grep -qE "$pattern" || { echo "FAIL: no line matching $pattern" >&2; faults=1; }
done
exit $faults
