#!/bin/sh
# The Windows simulator against the Windows DLL tells the same story as the
# Linux simulator against the .so: `--json --stable-times demo` prints the
# same lines on both, but for what the platform gives each its own way:
#   - the line ends (CRLF on Windows, on every line);
#   - the module's path and file name, in the "loaded" note;
#   - the null pointer's text in the module's "CREATED KOR ACTION" trace
#     line ("(nil)" from glibc, sixteen zeros on Windows).
# The trace lines' source line numbers are compared as they are: every build
# numbers a trace call by the line on which it begins.
#
#   check_demo_matches.sh LINUX_QORA_HOST LINUX_MODULE WINDOWS_QORA_HOST WINDOWS_MODULE RUNNER...
#
# RUNNER is the command that runs a Windows program (cmake/wine-run.sh and
# its prefix). The outputs and their difference stay in the current folder.
set -eu

if [ $# -lt 5 ]; then
  echo "usage: $0 LINUX_QORA_HOST LINUX_MODULE WINDOWS_QORA_HOST WINDOWS_MODULE RUNNER..." >&2
  exit 2
fi
linux_host=$1 linux_module=$2 windows_host=$3 windows_module=$4
shift 4

"$linux_host" --module "$linux_module" --json --stable-times demo >demo-linux.jsonl
"$@" "$windows_host" --module "$windows_module" --json --stable-times demo >demo-windows.jsonl

lines=$(wc -l <demo-windows.jsonl)
crlf=$(grep -c "$(printf '\r')\$" demo-windows.jsonl || true)
if [ "$lines" -eq 0 ] || [ "$crlf" -ne "$lines" ]; then
  echo "the Windows demo printed $lines lines, $crlf of them ending in CRLF" >&2
  exit 1
fi

# normalise FILE MODULE: the module's path as given, or its file name alone,
# becomes <module>, and the null pointer of the CREATED line <null>.
normalise() {
  tr -d '\r' <"$1" | awk -v module="$2" -v name="$(basename "$2")" '
    function replace(line, text,    at) {
      while ((at = index(line, text)) > 0)
        line = substr(line, 1, at - 1) "<module>" substr(line, at + length(text))
      return line
    }
    {
      line = replace(replace($0, module), name)
      if (index(line, "CREATED KOR ACTION") > 0) {
        sub(/KOR Ctx: \(nil\)/, "KOR Ctx: <null>", line)
        sub(/KOR Ctx: 0000000000000000/, "KOR Ctx: <null>", line)
      }
      print line
    }'
}
normalise demo-linux.jsonl "$linux_module" >demo-linux.normalised
normalise demo-windows.jsonl "$windows_module" >demo-windows.normalised
if ! diff -u demo-linux.normalised demo-windows.normalised >demo.diff; then
  echo "the Windows demo differs from the Linux one beyond line ends, module path and null pointer:" >&2
  cat demo.diff >&2
  exit 1
fi
echo "the Windows demo matches the Linux one: $lines lines"
