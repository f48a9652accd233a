#!/bin/sh
# Runs scripts/check-pe.py on a binary with a planted fault: it must exit 1
# and report the rule RULE as failed.
#
#   check_pe_fails.sh PYTHON CHECK_PE BINARY RULE
set -u
if [ $# -ne 4 ]; then
  echo "usage: $0 PYTHON CHECK_PE BINARY RULE" >&2
  exit 2
fi
output=$("$1" "$2" "$3")
status=$?
printf '%s\n' "$output"
if [ "$status" -ne 1 ]; then
  echo "FAIL: check-pe.py exited $status on $3, expected 1" >&2
  exit 1
fi
if ! printf '%s\n' "$output" | grep -q "^  FAIL $4 "; then
  echo "FAIL: check-pe.py did not fail rule $4 on $3" >&2
  exit 1
fi
