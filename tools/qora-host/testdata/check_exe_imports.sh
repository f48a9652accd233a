#!/bin/sh
# qora-host.exe must start on a bare Windows, beside nothing but the module:
# it may import only DLLs that every Windows has. The C++ runtime, libgcc
# and winpthreads are linked in; an import of one of their DLLs, or of any
# other, is a fault. version.dll (the module's version resource, which tells
# the checked build) is a system DLL of every Windows.
#
#   check_exe_imports.sh OBJDUMP qora-host.exe
set -eu

if [ $# -ne 2 ]; then
  echo "usage: $0 OBJDUMP EXE" >&2
  exit 2
fi
imports=$("$1" -p "$2" | awk '/^[[:space:]]*DLL Name: /{print $3}')
if [ -z "$imports" ]; then
  echo "$2 imports no DLL at all: not a Windows program?" >&2
  exit 1
fi
echo "$2 imports:" $imports
status=0
for dll in $imports; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll | msvcrt.dll | shell32.dll | version.dll) ;;
    *)
      echo "$2 imports $dll, which a bare Windows need not have" >&2
      status=1
      ;;
  esac
done
exit $status
