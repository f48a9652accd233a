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
# needed: Wine's debug output (all but its error messages), its desktop
# integration and the downloads of its .NET and HTML engines are switched
# off. The program's exit status is returned unchanged; a start that fails in
# Wine itself shows its error message.
#
# Wine runs with the kernel's address-space randomization switched off for
# its process (setarch -R). Debian's wine64 has no preloader to reserve the
# addresses Windows needs before anything else is mapped; with the loader
# linked at 0x7d000000, the kernel may put its heap anywhere in the gigabyte
# above, and about one start in five thousand it covers the shared user data
# page at 0x7ffe0000. Wine then ends at once with status 1 and the error
# "failed to map the shared user data", which fails whichever test happened
# to start. Without randomization the heap lies just above the loader. Where
# the process may not change its personality (some container sandboxes refuse
# it), Wine runs as it is and this says so.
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

fixed_layout="setarch $(uname -m) -R"
if ! $fixed_layout true 2>/dev/null; then
  echo "$0: cannot switch off address-space randomization; a Wine start may fail now and then" >&2
  fixed_layout=""
fi

# Wine reads the command line and Unix file names in the locale's character
# set; under a locale that is not UTF-8 (the POSIX one of a bare CI shell) a
# name beyond ASCII would reach the program mangled. The tests' names are
# UTF-8, so Wine gets a UTF-8 locale.
case $(locale charmap 2>/dev/null) in
  UTF-8) ;;
  *) LC_ALL=C.UTF-8
     export LC_ALL ;;
esac

WINEPREFIX=$prefix
WINEDEBUG=-all,err+all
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
    if ! $fixed_layout "$wine" wineboot --init >"$prefix.log" 2>&1; then
      cat "$prefix.log" >&2
      echo "$0: making the Wine prefix $prefix failed" >&2
      exit 1
    fi
    # Every start of a Wine session runs the prefix's RunServices entries;
    # the desktop integration there is switched off above, and its failed
    # start would be reported on the standard error of every program run.
    if ! $fixed_layout "$wine" reg delete 'HKLM\Software\Microsoft\Windows\CurrentVersion\RunServices' \
           /v winemenubuilder /f >>"$prefix.log" 2>&1; then
      cat "$prefix.log" >&2
      echo "$0: switching off the desktop integration in $prefix failed" >&2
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

# The first program of a Wine session starts the prefix's wineserver and its
# services, and they inherit the program's standard streams: a caller that
# reads them to their end, as ctest does, would wait for the session to end
# rather than for the program. So the session starts here, on /dev/null,
# before the program; the server then stays for 60 s after its last program.
# The lock keeps concurrent callers from starting it twice. A wineserver
# started while one runs fails at once, which means there is one.
server=""
for candidate in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver" wineserver; do
  if command -v "$candidate" >/dev/null 2>&1; then
    server=$(command -v "$candidate")
    break
  fi
done
if [ -n "$server" ]; then
  exec 9>"$prefix.lock"
  flock 9
  if "$server" -p60 </dev/null >/dev/null 2>&1; then
    $fixed_layout "$wine" wineboot </dev/null >/dev/null 2>&1 || true
  fi
  flock -u 9
  exec 9>&-
fi
exec $fixed_layout "$wine" "$@"
