#!/bin/sh
# Runs the package's simulator demo as a Windows user would, from another
# folder, and checks that it loaded the DLL beside it and found no violation.
#
#   check_package_demo.sh FOLDER RUNNER...
#
# FOLDER is the unpacked package's folder; RUNNER (Wine's) runs
# FOLDER/qora-host.exe --color never demo with the folder's parent as the
# working directory. The first line must be "loaded <path>", the path ending
# in the folder's name and kor_nvapi.dll; the exit status must be 0 and the
# last line the verdict "PASS: N expectations met, 0 violations". Line ends
# may be CRLF.
set -u

if [ $# -lt 2 ]; then
  echo "usage: $0 FOLDER RUNNER..." >&2
  exit 2
fi
folder=$1
shift
name=$(basename "$folder")
cd "$folder/.."
output=$("$@" "$name/qora-host.exe" --color never demo 2>&1)
status=$?
output=$(printf '%s\n' "$output" | tr -d '\r')

faults=0
[ "$status" -eq 0 ] || { echo "FAIL: exit status $status" >&2; faults=1; }
first=$(printf '%s\n' "$output" | head -n 1)
case $first in
  "loaded "*[\\/]"$name"[\\/]kor_nvapi.dll) printf '%s\n' "$first" ;;
  *) echo "FAIL: the first line is '$first', not the DLL beside qora-host.exe" >&2; faults=1 ;;
esac
last=$(printf '%s\n' "$output" | tail -n 1)
printf '%s\n' "$last" | grep -Eqx 'PASS: [0-9]+ expectations met, 0 violations' ||
  { echo "FAIL: the last line is '$last'" >&2; faults=1; }
exit $faults
