#!/bin/sh
# Compiles a C file and a C++ file that include the public headers, with every
# compiler a host of the module may use here, warnings as errors.
#
#   check_public_headers.sh SOURCE_DIR VERSION HEADER...
#
# SOURCE_DIR holds use_headers.c, use_headers.cpp and broken_layout.c. The
# headers are copied into a folder of their own, so that they must stand
# alone. Every compiler must exist: a missing one fails the check. Each
# language also compiles broken_layout.c, which must fail (the layout macro
# is not a no-op). Prints one line per compile; exits 0 only when all passed.
set -u

if [ $# -lt 3 ]; then
  echo "usage: $0 SOURCE_DIR VERSION HEADER..." >&2
  exit 2
fi
sources=$1
version=$2
shift 2
include=$(mktemp -d)
trap 'rm -rf "$include"' EXIT
cp "$@" "$include/"

major=${version%%.*}
rest=${version#*.}
minor=${rest%%.*}
patch=${rest#*.}
strict="-Wall -Wextra -pedantic -Werror"
version_defines="-DEXPECT_MAJOR=$major -DEXPECT_MINOR=$minor -DEXPECT_PATCH=$patch"
msvc="--target=x86_64-pc-windows-msvc -ffreestanding -fsyntax-only"

# compiler | language flags | extra flags
checks="gcc|-x c -std=c11|
g++|-x c++ -std=c++17|
g++|-x c++ -std=c++20|
x86_64-w64-mingw32-gcc-win32|-x c -std=c11|
x86_64-w64-mingw32-g++-win32|-x c++ -std=c++17|
x86_64-w64-mingw32-gcc-posix|-x c -std=c11|
x86_64-w64-mingw32-g++-posix|-x c++ -std=c++20|
clang|-x c -std=c11|$msvc
clang|-x c++ -std=c++17|$msvc
clang|-x c++ -std=c++17|$msvc -DKOR_BUILDING_MODULE"

faults=0
out=$include/out.o
IFS='
'
for check in $checks; do
  compiler=${check%%|*}
  rest=${check#*|}
  language=${rest%%|*}
  extra=${rest#*|}
  case $language in *c++*) file=$sources/use_headers.cpp ;; *) file=$sources/use_headers.c ;; esac
  if ! command -v "$compiler" >/dev/null 2>&1; then
    echo "FAIL: $compiler is not installed"
    faults=1
    continue
  fi
  IFS=' '
  # shellcheck disable=SC2086
  if "$compiler" $language $strict $extra $version_defines -I"$sources" -I"$include" -c "$file" -o "$out"; then
    echo "ok:   $compiler $language $extra"
  else
    echo "FAIL: $compiler $language $extra"
    faults=1
  fi
  case $extra in
    *KOR_BUILDING_MODULE*) ;;
    *)
      # shellcheck disable=SC2086
      if "$compiler" $language $strict $extra -I"$include" -c "$sources/broken_layout.c" -o "$out" 2>/dev/null; then
        echo "FAIL: $compiler $language $extra accepts a wrong layout"
        faults=1
      fi ;;
  esac
  IFS='
'
done
exit $faults
