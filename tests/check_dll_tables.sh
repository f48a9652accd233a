#!/bin/sh
# Checks the export, import and TLS tables of the built module DLL.
#
#   check_dll_tables.sh OBJDUMP DWARFDUMP kor_nvapi.dll [SYMBOLS]
#
# The host finds the module through one export, GetActionInterface, by name;
# anything else in the export table is a leak from the linker (auto-export,
# dllexport in a static library). The DLL must load on a bare Windows, so it
# may import only KERNEL32.dll and the C runtime: libgcc and libstdc++ are
# linked in. And it must leave the host's process alone: it may not install a
# process-wide exception handler (AddVectoredExceptionHandler, as the posix
# thread runtime does), and the only callbacks in its TLS directory, which the
# loader runs for every thread the host starts and ends, may be the C
# runtime's own (__dyn_tls_init and __dyn_tls_dtor of MinGW-w64's tlssup).
# The callbacks are named by llvm-dwarfdump (DWARFDUMP) from the DWARF of the
# runtime objects in SYMBOLS: the DLL as linked (default: the DLL itself; for
# the package's DLL, stripped of it, the build's). The module's own code has
# CodeView in its PDB, but the C runtime's objects bring DWARF alone, and
# their static functions are in no PDB. Prints the tables and every
# violation; the exit status is 0 only when there is none.
set -eu

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
  echo "usage: $0 OBJDUMP DWARFDUMP DLL [SYMBOLS]" >&2
  exit 2
fi
objdump=$1
dwarfdump=$2
dll=$3
symbols=${4:-$3}

headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
"$objdump" -p "$dll" >"$headers"

# Entries of the export address table (named or not) and of the name table.
addresses=$(awk '/^Export Address Table -- /{on=1; next} on && /^[[:space:]]*$/{on=0} on && /\[ *[0-9]+\]/{n++} END{print n+0}' "$headers")
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[[:space:]]*$/{on=0} on && /\[ *[0-9]+\]/{sub(/^[^]]*\] */, ""); print}' "$headers")
imports=$(awk '/^[[:space:]]*DLL Name: /{print $3}' "$headers")
# Imported functions: the lines "<vma> <hint> <name>" under each DLL Name.
functions=$(awk '/^[[:space:]]*DLL Name: /{on=1; next} on && /^[[:space:]]*$/{on=0} on && NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ {print $3}' "$headers")

# The TLS directory (data directory entry 9): IMAGE_TLS_DIRECTORY64, whose
# fourth 64-bit field is the address of the callbacks, a null-ended array of
# addresses.
image_base=$(awk '$1 == "ImageBase" {print $2}' "$headers")
tls=$(awk '$1 == "Entry" && $2 == "9" {print $3, $4}' "$headers")
# Little-endian 64-bit values of the COUNT words at ADDRESS, one per line.
words() {
  "$objdump" -s --start-address="$(($1))" --stop-address="$(($1 + 8 * $2))" "$dll" |
    awk '/^ [0-9a-f]+ / {sub(/^ [0-9a-f]+ /, ""); line = substr($0, 1, 35); gsub(/ /, "", line); hex = hex line}
         END {for (i = 1; i + 15 <= length(hex); i += 16) {
                word = ""; for (j = 14; j >= 0; j -= 2) word = word substr(hex, i + j, 2); print word}}'
}
callbacks=""
if [ -n "$tls" ] && [ "${tls#* }" != 00000000 ]; then
  directory=$((0x$image_base + 0x${tls%% *}))
  table=$(words "$directory" 4 | sed -n 4p)
  if [ -z "$table" ]; then
    echo "FAIL: cannot read the TLS directory at $(printf '0x%x' "$directory")" >&2
    exit 1
  fi
  if [ "$((0x$table))" -ne 0 ]; then
    for callback in $(words "0x$table" 16); do
      [ "$((0x$callback))" -eq 0 ] && break
      callbacks="$callbacks $callback"
    done
  fi
fi
callback_names=""
for callback in $callbacks; do
  # The name of the subprogram that holds the address, or of its origin.
  name=$("$dwarfdump" --lookup="0x$callback" "$symbols" 2>/dev/null |
         awk '/DW_TAG_subprogram/ {on = 1} on && /DW_AT_(name|abstract_origin)/ {
                if (match($0, /"[^"]*"/)) {print substr($0, RSTART + 1, RLENGTH - 2); exit}}')
  callback_names="$callback_names ${name:-?$callback}"
done

echo "exports ($addresses in the address table):"
printf '  %s\n' $names
echo "imports:"
printf '  %s\n' $imports
echo "TLS callbacks:"
printf '  %s\n' $callback_names

faults=0
if [ "$names" != "GetActionInterface" ]; then
  echo "FAIL: the exports by name must be exactly GetActionInterface" >&2
  faults=1
fi
if [ "$addresses" -ne 1 ]; then
  echo "FAIL: $addresses entries in the export address table, expected 1" >&2
  faults=1
fi
for import in $imports; do
  case $(printf '%s' "$import" | tr '[:upper:]' '[:lower:]') in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | api-ms-win-crt-*.dll) ;;
    *)
      echo "FAIL: imports $import" >&2
      faults=1
      ;;
  esac
done
if ! printf '%s\n' $imports | grep -qix kernel32.dll; then
  echo "FAIL: no import table naming KERNEL32.dll; is $dll a module DLL?" >&2
  faults=1
fi
if printf '%s\n' $functions | grep -qx AddVectoredExceptionHandler; then
  echo "FAIL: imports AddVectoredExceptionHandler: it would install a process-wide exception handler" >&2
  faults=1
fi
for name in $callback_names; do
  case $name in
    __dyn_tls_init | __dyn_tls_dtor) ;;
    \?*)
      echo "FAIL: TLS callback at 0x${name#?} has no name in $symbols" >&2
      faults=1
      ;;
    *)
      echo "FAIL: TLS callback $name is not the C runtime's" >&2
      faults=1
      ;;
  esac
done
exit $faults
