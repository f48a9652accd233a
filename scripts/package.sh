#!/usr/bin/env bash
# Builds the Windows release package and leaves it in dist/:
# kor_nvapi-<version>-win64.zip, the version being the project's.
#
#   bash scripts/package.sh [--skip-rebuild-check]
#
# 1. The package workflow (build/package) builds the DLL in Release with the
#    win32 thread model and the simulator qora-host.exe (clang and lld), packs
#    them with their PDBs, the notices, the bill of materials, the headers,
#    the example, the scenarios and the guides (cmake/package.cmake),
#    then tests the package as unpacked: its contents and checksums, the DLL
#    loaded, the demo and the scenarios run, the example built and run, all
#    under Wine, and a throwaway signature made and checked (the tests
#    labelled package).
# 2. The rebuild check: the last commit, exported into a fresh folder
#    elsewhere, is packaged again there in an environment made to differ from
#    this one (below), and the two packages must be the same
#    byte for byte (a signed package: the same but for the signatures, which
#    scripts/check-signed.sh checks). It needs a working tree without
#    uncommitted changes; --skip-rebuild-check leaves it out, and says so.
#
# Every zip entry carries the time of the last commit (SOURCE_DATE_EPOCH, if
# not set already). With KOR_SIGN_CERT and KOR_SIGN_KEY (PEM files) in the
# environment the DLL and qora-host.exe are signed (docs/integrators.md,
# "Signing"). Prints the package's files and sizes, both builds' SHA-256 and
# the time taken. Exits non-zero at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
# The test presets run as many tests at once as the machine has cores
# (CMake's presets take only a fixed number, so the count comes from here).
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"
started=$(date +%s)

rebuild_check=1
case "${1:-}" in
  "") ;;
  --skip-rebuild-check) rebuild_check=0 ;;
  *) echo "package: unknown argument '$1' (usage: bash scripts/package.sh [--skip-rebuild-check])" >&2
     exit 2 ;;
esac
[ $# -le 1 ] || { echo "package: too many arguments" >&2; exit 2; }

bash scripts/deps.sh cmake ninja-build g++-mingw-w64-x86-64-win32 g++-mingw-w64-x86-64-posix \
  binutils-mingw-w64-x86-64 clang-19 lld-19 llvm-19 python3-pefile \
  python3-jsonschema npm wine64 googletest python3 openssl osslsigncode libcli11-dev \
  nlohmann-json3-dev libxml2-utils librsvg2-bin diffoscope-minimal libz-mingw-w64-dev git

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

dirty=$(git status --porcelain)
if [ "$rebuild_check" = 1 ] && [ -n "$dirty" ]; then
  echo "package: the working tree has uncommitted changes, so the rebuild check (which builds" >&2
  echo "         the last commit) cannot compare; commit them, or pass --skip-rebuild-check" >&2
  exit 1
fi

# A Wine prefix of its own for the tests, removed afterwards.
source scripts/wine-prefix.sh

built=build/package/dist
rm -rf "$built"
cmake --workflow --preset package --fresh

zips=("$built"/*.zip)
if [ "${#zips[@]}" -ne 1 ] || [ ! -f "${zips[0]}" ]; then
  echo "package: the build left no single package in $built" >&2
  exit 1
fi
package=${zips[0]}
name=$(basename "$package")
rm -rf dist
mkdir dist
cp "$package" "dist/$name"

sum() { sha256sum "$1" | cut -d' ' -f1; }
first=$(sum "dist/$name")
if [ "$rebuild_check" = 1 ]; then
  echo
  echo "==== Rebuild check: the last commit, packaged again elsewhere in another environment"
  # What differs from this build: a deeper folder whose name has a space; an
  # environment scrubbed but for these, with a PATH of its own; another time
  # zone and locale; umask 077; and the variables the compilers' drivers and
  # the linker read set to folders that do not exist.
  again="$wine_home/again/second build"
  mkdir -p "$again/kor_nvapi" "$again/bin"
  git archive --format=tar HEAD | tar -x -C "$again/kor_nvapi"
  if [ "${LANG:-}" = C ]; then other_lang=C.UTF-8; else other_lang=C; fi
  missing=$again/missing
  (
    cd "$again/kor_nvapi"
    umask 077
    env -i PATH="$again/bin:/bin:/usr/bin" HOME="$again" TZ='<+14>-14' LANG=$other_lang \
      SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-}" \
      LIBRARY_PATH="$missing/lib" CPATH="$missing/include" C_INCLUDE_PATH="$missing/c" \
      CPLUS_INCLUDE_PATH="$missing/c++" OBJC_INCLUDE_PATH="$missing/objc" COMPILER_PATH="$missing/bin" \
      GCC_EXEC_PREFIX="$missing/gcc/" LIB="$missing/lib" LINK="-libpath:$missing/link" \
      _LINK_="-libpath:$missing/link2" PYTHONPATH="$missing/python" \
      sh -c 'cmake --preset package -DKOR_BUILD_TESTS=OFF >/dev/null &&
             cmake --build --preset package --target kor_package >/dev/null'
  )
  second_zip=$again/kor_nvapi/$built/$name
  second=$(sum "$second_zip")
  if [ -n "${KOR_SIGN_CERT:-}" ]; then
    # Signed here, unsigned there: every file the same, but for the two
    # signed programs (the same but for their signatures) and the checksums.
    python3 - "dist/$name" "$second_zip" "$wine_home/unpacked" <<'PY'
import os, sys, zipfile
signed, unsigned, where = sys.argv[1:4]
for label, path in (("signed", signed), ("unsigned", unsigned)):
    zipfile.ZipFile(path).extractall(os.path.join(where, label))
PY
    top=$(basename "$name" .zip)
    a=$wine_home/unpacked/signed/$top
    b=$wine_home/unpacked/unsigned/$top
    diff -rq -x kor_nvapi.dll -x kor_nvapi_checked.dll -x qora-host.exe -x SHA256SUMS "$a" "$b"
    for program in kor_nvapi.dll kor_nvapi_checked.dll qora-host.exe; do
      [ -f "$b/$program" ] || continue
      bash scripts/check-signed.sh "$a/$program" "$b/$program"
    done
    echo "rebuild check: the same files; the signed programs are the unsigned ones plus their signatures"
  elif cmp -s "dist/$name" "$second_zip"; then
    echo "rebuild check: the two packages are the same byte for byte"
  else
    # diffoscope names the files that differ, and how.
    diffoscope --text "$wine_home/rebuild.diff" --exclude-directory-metadata=yes "dist/$name" "$second_zip" \
      >/dev/null || true
    echo "package: the package built in $again/kor_nvapi differs from this one:" >&2
    grep -E '^├── ' "$wine_home/rebuild.diff" | grep -v -E '^├── zip(info|note) ' | sed 's/^├── /  /' >&2
    cp "$wine_home/rebuild.diff" dist/rebuild.diff
    echo "         (diffoscope's report: dist/rebuild.diff)" >&2
    exit 1
  fi
else
  echo
  echo "package: rebuild check skipped (--skip-rebuild-check): the package is not known to be reproducible"
fi

echo
echo "dist/$name:"
python3 - "dist/$name" <<'PY'
import sys, zipfile
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    print(f"{info.file_size:>10}  {info.filename}")
PY
echo "SHA-256 $first  this build$( [ -n "$dirty" ] && echo ' (with uncommitted changes)')"
[ "$rebuild_check" = 1 ] && echo "SHA-256 $second  the rebuild from the last commit in another folder and environment"
echo "package.sh took $(( $(date +%s) - started )) s"
