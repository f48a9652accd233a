#!/usr/bin/env bash
# Builds the Windows release package and leaves it in dist/:
# kor_nvapi-<version>-win64.zip, the version being the project's. The package
# workflow builds the DLL in Release with the win32 thread model and packs it
# (cmake/package.cmake), then unpacks the zip, checks what it holds and loads
# the unpacked DLL under Wine (the tests labelled package); only a package
# that passed is copied. Prints the package's files and their sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 wine64 googletest

cmake --workflow --preset package

package=$(sed -n 's/^KOR_PACKAGE_FILE:INTERNAL=//p' build/package/CMakeCache.txt)
if [ ! -f "$package" ]; then
  echo "package: the build left no package (expected ${package:-a KOR_PACKAGE_FILE in build/package})" >&2
  exit 1
fi
rm -rf dist
mkdir dist
cp "$package" dist/
echo
echo "dist/$(basename "$package"):"
cmake -E tar tvf "dist/$(basename "$package")"
