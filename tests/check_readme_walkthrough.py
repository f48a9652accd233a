#!/usr/bin/env python3
"""The package README's walkthrough of the checked build prints what README
shows: every indented line "> qora-host.exe ..." is run, and what it prints
must be the indented lines after it, line for line, with exit status 0.
The walkthrough must keep its two points: a run of the checked build that
prints exactly what the same run of the module prints, and a --host-fault run
with exactly one HOST FINDING line.

  check_readme_walkthrough.py README QORA_HOST CHECKED [-- RUNNER...]

Run from the folder the commands expect (the unpacked package, or the
source tree, whose scenarios/ is the package's). In a command, qora-host.exe
is QORA_HOST and kor_nvapi_checked.dll is CHECKED; without a RUNNER (a
Linux build) backslashes in paths become slashes. RUNNER runs a Windows
program (cmake/wine-run.sh and its prefix). Line ends may be CRLF.
"""
import subprocess
import sys

PROMPT = "    > "
SHOWN = "    "


def walkthrough(text):
    """[(command words, [lines shown after it])] in README order; a blank or
    unindented line ends what a command shows."""
    steps = []
    reading = False
    for line in text.replace("\r\n", "\n").split("\n"):
        if line.startswith(PROMPT + "qora-host.exe "):
            steps.append((line[len(PROMPT):].split(), []))
            reading = True
        elif reading and line.startswith(SHOWN):
            steps[-1][1].append(line[len(SHOWN):])
        else:
            reading = False
    return steps


def main(argv):
    runner = []
    if "--" in argv:
        runner = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    readme, host, checked = argv[1:4]
    with open(readme, encoding="utf-8") as file:
        steps = walkthrough(file.read())
    faults = []
    printed = {}
    for words, shown in steps:
        if any(c in " ".join(words) for c in "\"'%^&|<>"):
            faults.append(f"{' '.join(words)}: quoting or redirection, which this check does not play")
            continue
        command = runner + [host if w == "qora-host.exe" else checked if w == "kor_nvapi_checked.dll"
                            else w if runner else w.replace("\\", "/") for w in words]
        done = subprocess.run(command, capture_output=True, timeout=120)
        out = done.stdout.decode("utf-8").replace("\r\n", "\n").rstrip("\n").split("\n")
        printed[" ".join(words)] = out
        status = "same" if out == shown and done.returncode == 0 else "DIFFERS"
        print(f"{status}: {' '.join(words)}")
        if status != "same":
            faults.append(f"{' '.join(words)} exits {done.returncode} and prints\n  " + "\n  ".join(out) +
                          "\nREADME shows\n  " + "\n  ".join(shown) + "\n" + done.stderr.decode("utf-8", "replace"))
    same_as_module = [c for c, out in printed.items() if "kor_nvapi_checked.dll" in c and "--host-fault" not in c
                      and printed.get(c.replace(" --module kor_nvapi_checked.dll", "")) == out]
    one_finding = [c for c, out in printed.items() if "--host-fault" in c
                   and sum(line.startswith("HOST FINDING: ") for line in out) == 1]
    if not same_as_module:
        faults.append("no run of the checked build beside the same run of the module, printing the same")
    if not one_finding:
        faults.append("no --host-fault run printing exactly one HOST FINDING line")
    for f in faults:
        print("FAIL: " + f, file=sys.stderr)
    print(f"{len(steps)} commands of {readme}: {'as shown' if not faults else 'not as shown'}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
