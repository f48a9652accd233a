#!/usr/bin/env bash
# CI, Windows part: cross-builds the module DLL, qora-host.exe and the test
# suite with clang 19 and lld 19 against MinGW-w64 and runs the suite under
# Wine (the `windows` workflow preset); then checks that qora-host.exe with
# the DLL tells the demo as the Linux qora-host (the `default` preset's) does
# with the .so. Installs clang, lld and LLVM's tools, the MinGW-w64 runtime
# and libstdc++ (both thread models; GCC's MinGW compilers also check the
# Windows-only sources and build the package's example), MinGW's zlib (for
# qora-host's gzip logs), Wine, the GoogleTest sources and what the Linux
# qora-host needs first when the machine lacks them. The Wine
# prefix is made in a fresh temporary folder and removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test presets run as many tests at once as the machine has cores
# (CMake's presets take only a fixed number, so the count comes from here).
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 clang-19 lld-19 llvm-19 python3-pefile \
  python3-jsonschema npm wine64 googletest libcli11-dev nlohmann-json3-dev python3 \
  g++ pkg-config libedit-dev libgtest-dev libgmock-dev libxml2-utils librsvg2-bin \
  zlib1g-dev liblzma-dev libzstd-dev libz-mingw-w64-dev xz-utils zstd

source scripts/wine-prefix.sh

cmake --workflow --preset windows

cmake --preset default
cmake --build --preset default --target qora-host
root=$PWD
mkdir -p build/windows/demo-check
cd build/windows/demo-check
sh "$root/tests/check_demo_matches.sh" \
  "$root/build/default/tools/qora-host/qora-host" "$root/build/default/Sources/libkor_nvapi.so" \
  "$root/build/windows/tools/qora-host/qora-host.exe" "$root/build/windows/module/Sources/kor_nvapi.dll" \
  "$root/cmake/wine-run.sh" "$KOR_WINEPREFIX"
