#!/bin/sh
# Checks the export and import tables of the built module DLL.
#
#   check_dll_tables.sh OBJDUMP kor_nvapi.dll
#
# The host finds the module through one export, GetActionInterface, by name;
# anything else in the export table is a leak from the linker (auto-export,
# dllexport in a static library). The DLL must load on a bare Windows, so it
# may import only KERNEL32.dll and the C runtime: libgcc, libstdc++ and
# winpthread are linked in. Prints both tables and every violation; the exit
# status is 0 only when there is none.
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 OBJDUMP DLL" >&2
  exit 2
fi
objdump=$1
dll=$2

headers=$(mktemp)
trap 'rm -f "$headers"' EXIT
"$objdump" -p "$dll" >"$headers"

# Entries of the export address table (named or not) and of the name table.
addresses=$(awk '/^Export Address Table -- /{on=1; next} on && /^[[:space:]]*$/{on=0} on && /\[ *[0-9]+\]/{n++} END{print n+0}' "$headers")
names=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[[:space:]]*$/{on=0} on && /\[ *[0-9]+\]/{sub(/^[^]]*\] */, ""); print}' "$headers")
imports=$(awk '/^[[:space:]]*DLL Name: /{print $3}' "$headers")

echo "exports ($addresses in the address table):"
printf '  %s\n' $names
echo "imports:"
printf '  %s\n' $imports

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
exit $faults
