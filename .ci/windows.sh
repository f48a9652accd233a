#!/usr/bin/env bash
# CI, Windows part: cross-builds the module DLL and the test suite with
# MinGW-w64 and runs the suite under Wine (the `windows` workflow preset).
# Installs the cross compilers (both thread models), Wine and the GoogleTest
# sources first when the machine lacks them. The Wine prefix is made in a
# fresh temporary folder and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 wine64 googletest

wine_home=$(mktemp -d "${TMPDIR:-/tmp}/kor_nvapi-ci-wine.XXXXXX")
export KOR_WINEPREFIX="$wine_home/prefix"
cleanup() {
  for server in /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    if [ -x "$server" ]; then
      WINEPREFIX="$KOR_WINEPREFIX" "$server" -k 2>/dev/null || true
      break
    fi
  done
  rm -rf "$wine_home"
}
trap cleanup EXIT

cmake --workflow --preset windows
