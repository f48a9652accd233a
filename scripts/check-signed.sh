#!/usr/bin/env bash
# Checks that a signed program is an unsigned one plus its Authenticode
# signature, and nothing else.
#
#   bash scripts/check-signed.sh SIGNED.dll UNSIGNED.dll
#
# UNSIGNED is the program of a reproducible build (scripts/package.sh, or the
# package built from the same commit anywhere). The signature is removed from
# SIGNED (osslsigncode remove-signature); what is left must be UNSIGNED byte
# for byte, except for the two things signing changes beside the signature:
# the PE checksum in the optional header, and the zero bytes that pad the
# file to a multiple of 8 before the signature (fewer than 8, at the end).
# The certificate table's directory entry must be empty again. This does not
# check who signed: `osslsigncode verify` does. Prints one line; exits 0 when
# the two match, 1 when they do not, 2 on a wrong argument.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 SIGNED UNSIGNED" >&2
  exit 2
fi
for file in "$1" "$2"; do
  [ -f "$file" ] || { echo "check-signed: no file $file" >&2; exit 2; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! osslsigncode remove-signature -in "$1" -out "$scratch/removed" >"$scratch/log" 2>&1; then
  cat "$scratch/log" >&2
  echo "check-signed: osslsigncode cannot remove a signature from $1 (is it signed?)" >&2
  exit 1
fi

python3 - "$scratch/removed" "$2" "$1" <<'PY'
import struct, sys

removed_path, unsigned_path, signed_path = sys.argv[1:4]
removed = bytearray(open(removed_path, "rb").read())
unsigned = bytearray(open(unsigned_path, "rb").read())

def layout(image, path):
    """Offsets of the PE checksum and of the certificate table's entry."""
    if image[:2] != b"MZ":
        sys.exit(f"check-signed: {path} is not a PE file")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"check-signed: {path} is not a PE file")
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    return optional + 64, directories + 4 * 8

checksum, certificates = layout(unsigned, unsigned_path)
if layout(removed, signed_path) != (checksum, certificates):
    sys.exit(f"check-signed: {signed_path} and {unsigned_path} have different PE headers")
if removed[certificates:certificates + 8] != bytes(8):
    sys.exit(f"check-signed: {signed_path} still names a certificate table after removal")

padding = removed[len(unsigned):]
if len(removed) < len(unsigned) or len(padding) >= 8 or any(padding):
    sys.exit(f"check-signed: {signed_path} without its signature is {len(removed)} bytes, "
             f"{unsigned_path} {len(unsigned)}: more than the padding differs")
for image in (removed, unsigned):
    image[checksum:checksum + 4] = bytes(4)
body = removed[:len(unsigned)]
if body != unsigned:
    differing = [i for i in range(len(unsigned)) if body[i] != unsigned[i]]
    sys.exit(f"check-signed: {signed_path} without its signature differs from {unsigned_path} "
             f"in {len(differing)} bytes, the first at offset {differing[0]:#x}")
print(f"check-signed: {signed_path} is {unsigned_path} plus its signature "
      f"(PE checksum and {len(padding)} bytes of padding aside)")
PY
