#!/bin/sh
# Unpacks the release package and checks what it holds.
#
#   check_package.sh CMAKE PACKAGE.zip UNPACK_DIR OBJDUMP OBJCOPY NM kor_iface.h integrators.md
#
# UNPACK_DIR is emptied, then gets the zip's one folder, named as the zip.
# The folder must hold exactly kor_nvapi.dll, kor_nvapi.dll.debug,
# kor_iface.h, integrators.md and SHA256SUMS; SHA256SUMS must list the other
# four and match them; the header and the guide must be the given sources;
# the DLL must carry no debug data and link its debug file through a GNU
# debuglink whose CRC is the debug file's; the debug file must carry the
# debug data; and the DLL's tables must pass check_dll_tables.sh, with the
# callbacks named from the debug file. Prints every violation; the exit
# status is 0 only when there is none.
set -eu

if [ $# -ne 8 ]; then
  echo "usage: $0 CMAKE PACKAGE.zip UNPACK_DIR OBJDUMP OBJCOPY NM kor_iface.h integrators.md" >&2
  exit 2
fi
cmake=$1
package=$2
unpack=$3
objdump=$4
objcopy=$5
nm=$6
header=$7
guide=$8
here=$(dirname "$0")

rm -rf "$unpack"
mkdir -p "$unpack"
(cd "$unpack" && "$cmake" -E tar xf "$package")
name=$(basename "$package" .zip)
folder=$unpack/$name
if [ ! -d "$folder" ]; then
  echo "FAIL: $package holds no folder $name" >&2
  exit 1
fi

faults=0
fail() {
  echo "FAIL: $*" >&2
  faults=1
}

entries=$(cd "$unpack" && find . -mindepth 1 | sort | tr '\n' ' ')
expected="./$name ./$name/SHA256SUMS ./$name/integrators.md ./$name/kor_iface.h ./$name/kor_nvapi.dll ./$name/kor_nvapi.dll.debug "
echo "package: $entries"
[ "$entries" = "$expected" ] || fail "the package must hold exactly $expected"

listed=$(awk '{print $2}' "$folder/SHA256SUMS" | sort | tr '\n' ' ')
[ "$listed" = "integrators.md kor_iface.h kor_nvapi.dll kor_nvapi.dll.debug " ] ||
  fail "SHA256SUMS lists '$listed'"
(cd "$folder" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not match the files"

cmp -s "$folder/kor_iface.h" "$header" || fail "kor_iface.h is not $header"
cmp -s "$folder/integrators.md" "$guide" || fail "integrators.md is not $guide"

dll=$folder/kor_nvapi.dll
debug=$folder/kor_nvapi.dll.debug
sections() { "$objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ {print $2}'; }
if sections "$dll" | grep -q '^\.debug_'; then
  fail "kor_nvapi.dll carries debug sections: $(sections "$dll" | grep '^\.debug_' | tr '\n' ' ')"
fi
sections "$debug" | grep -qx '\.debug_info' || fail "kor_nvapi.dll.debug has no .debug_info"

# .gnu_debuglink: the file name, NUL-padded to a multiple of 4, then the
# CRC-32 of the debug file, little-endian. gzip's trailer carries the CRC-32
# of its input in the same byte order.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
link=$scratch/debuglink
: >"$link"
"$objcopy" --dump-section .gnu_debuglink="$link" "$dll" "$scratch/copy.dll" 2>/dev/null || true
link_size=$(wc -c <"$link")
link_name=$(head -c "$((link_size > 4 ? link_size - 4 : 0))" "$link" | tr -d '\0')
link_crc=$(tail -c 4 "$link" | od -An -tx1 | tr -d ' \n')
crc=$(gzip -c <"$debug" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
echo "debuglink: '$link_name', CRC $link_crc; CRC of kor_nvapi.dll.debug $crc"
[ "$link_name" = kor_nvapi.dll.debug ] || fail "the debuglink names '$link_name'"
[ -n "$crc" ] && [ "$link_crc" = "$crc" ] || fail "the debuglink's CRC $link_crc is not the debug file's $crc"

sh "$here/check_dll_tables.sh" "$objdump" "$nm" "$dll" "$debug" || faults=1
exit $faults
