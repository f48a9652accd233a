#!/bin/sh
# Runs a Windows program under Wine for the cross-built tree.
#
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENT...]
#   wine-run.sh PREFIX --prepare
#
# PREFIX is the tree's own Wine prefix (KOR_WINEPREFIX in the environment
# overrides it). The first caller makes it; callers that start meanwhile, as
# ctest -j does, wait on a lock instead of making it twice. --prepare only
# makes it, so that the build can do so before any test runs. No display is
# needed: Wine's debug output, its desktop integration and the downloads of
# its .NET and HTML engines are switched off. The program's exit status is
# returned unchanged.
set -eu

if [ $# -lt 2 ]; then
  echo "usage: $0 PREFIX PROGRAM.exe [ARGUMENT...] | $0 PREFIX --prepare" >&2
  exit 2
fi
prefix=${KOR_WINEPREFIX:-$1}
shift

# The 64-bit loader lives off PATH on Debian; WINE names another one.
wine=${WINE:-}
if [ -z "$wine" ]; then
  for candidate in /usr/lib/wine/wine64 wine64 wine wine-stable; do
    if command -v "$candidate" >/dev/null 2>&1; then
      wine=$(command -v "$candidate")
      break
    fi
  done
fi
if [ -z "$wine" ]; then
  echo "$0: no Wine loader found (install wine64, or set WINE)" >&2
  exit 127
fi

WINEPREFIX=$prefix
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$prefix/.kor-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/.kor-ready" ]; then
    mkdir -p -m 700 "$prefix"
    # wineboot reports harmless trouble (no 32-bit half, no display); keep it
    # out of the test output but at hand.
    if ! "$wine" wineboot --init >"$prefix.log" 2>&1; then
      cat "$prefix.log" >&2
      echo "$0: making the Wine prefix $prefix failed" >&2
      exit 1
    fi
    : >"$prefix/.kor-ready"
  fi
  flock -u 9
  exec 9>&-
fi
if [ ! -O "$prefix" ]; then
  echo "$0: the Wine prefix $prefix belongs to another user" >&2
  exit 1
fi

if [ "$1" = --prepare ] && [ $# -eq 1 ]; then
  exit 0
fi
exec "$wine" "$@"
