#!/bin/sh
# Checks the version resource of a built DLL or program.
#
#   check_dll_version.sh OBJCOPY kor_nvapi.dll|qora-host.exe VERSION
#
# VERSION is the project's MAJOR.MINOR.PATCH. Both the numeric file and
# product versions (MAJOR.MINOR.PATCH.0) and the FileVersion and
# ProductVersion texts must carry it; InternalName and OriginalFilename must
# name the file, and FileDescription must not be empty. Prints what it found;
# the exit status is 0 only when everything matches.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 OBJCOPY DLL VERSION" >&2
  exit 2
fi
objcopy=$1
dll=$2
version=$3

rsrc=$(mktemp)
trap 'rm -f "$rsrc"' EXIT
"$objcopy" -O binary --only-section=.rsrc "$dll" "$rsrc"

# The texts are UTF-16 pairs of key and value, each closed by NULs; the bytes
# of the record headers between them decode to stray characters in front of
# the keys, which the key match below ignores.
strings_found=$(iconv -c -f UTF-16LE -t UTF-8 "$rsrc" | tr '\0' '\n' | awk '
  key != "" && $0 != "" { print key "=" $0; key = "" ; next }
  /(FileDescription|FileVersion|InternalName|OriginalFilename|ProductVersion)$/ {
    match($0, /(FileDescription|FileVersion|InternalName|OriginalFilename|ProductVersion)$/)
    key = substr($0, RSTART)
  }')

# VS_FIXEDFILEINFO follows its signature 0xFEEF04BD: structure version, file
# version high and low, product version high and low.
fixed=$(od -An -tx4 -v "$rsrc" | tr -s ' ' '\n' | grep -A5 -m1 '^feef04bd$' | tail -n 4 | tr '\n' ' ')

echo "strings:"
printf '%s\n' "$strings_found" | sed 's/^/  /'
echo "fixed file info (file high, low; product high, low): $fixed"

major=${version%%.*}
rest=${version#*.}
minor=${rest%%.*}
patch=${rest#*.}
high=$(printf '%04x%04x' "$major" "$minor")
low=$(printf '%04x0000' "$patch")
file=$(basename "$dll")
name=${file%.*}

faults=0
expect() {
  if ! printf '%s\n' "$strings_found" | grep -qxF "$1"; then
    echo "FAIL: no $1 in the version resource" >&2
    faults=1
  fi
}
expect "FileVersion=$version"
expect "ProductVersion=$version"
expect "InternalName=$name"
expect "OriginalFilename=$file"
if ! printf '%s\n' "$strings_found" | grep -q '^FileDescription=.'; then
  echo "FAIL: no FileDescription in the version resource" >&2
  faults=1
fi
if [ "$fixed" != "$high $low $high $low " ]; then
  echo "FAIL: fixed file info is '$fixed', expected '$high $low $high $low '" >&2
  faults=1
fi
exit $faults
