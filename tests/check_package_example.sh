#!/bin/sh
# Builds the example host from an unpacked package, as an integrator would,
# and runs it against the package's DLL.
#
#   check_package_example.sh CC FOLDER OUT_DIR [RUNNER...]
#
# CC (a MinGW-w64 C compiler) compiles FOLDER/examples/minimal_host.c with
# FOLDER/include alone, as C11 with warnings as errors and -municode (its
# wmain), into OUT_DIR/minimal_host.exe (an absolute path); RUNNER (Wine's,
# here) runs it in FOLDER as README.txt does, "minimal_host.exe
# kor_nvapi.dll", and check_example.sh checks what it prints.
set -eu

if [ $# -lt 3 ]; then
  echo "usage: $0 CC FOLDER OUT_DIR [RUNNER...]" >&2
  exit 2
fi
cc=$1
folder=$2
out=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
"$cc" -std=c11 -Wall -Wextra -pedantic -Werror -municode -I"$folder/include" \
  "$folder/examples/minimal_host.c" -o "$out/minimal_host.exe"
cd "$folder"
exec sh "$here/check_example.sh" "$@" "$out/minimal_host.exe" kor_nvapi.dll
