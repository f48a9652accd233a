#!/usr/bin/env python3
"""The checked build answers as the module does: for every scenario and the
demo, qora-host's transcript with the checked build is the transcript with
the module's own build once the checked build's reports on the host are
taken out, and those reports are exactly the ones the scenario declares,
each printed as the module wrote it with its HOST FINDING line after it
(each run passes: a report nothing declares fails it, and so does an
`expect host-finding` no report meets).

  check_checked_matches.py QORA_HOST MODULE CHECKED SCENARIO... [-- RUNNER...]

RUNNER runs a Windows program (cmake/wine-run.sh and its prefix). What the
two builds print differently by design is taken out of the checked run:
  - the HOST FINDING lines, the trace lines of the reports beside them, and
    the summary's and the verdict's count of them;
  - the note that names the checked build, and the "loaded" note (the file).
"""
import re
import subprocess
import sys

FINDING = re.compile(r"^HOST FINDING: ")
REPORT_LINE = re.compile(r"^  [A-Z_]+:\[[^]]*\]<\d+ ms>: (Error|Warning): host: ")
TAKEN_OUT = (
    FINDING,
    REPORT_LINE,
    re.compile(r"^  host findings: "),
    re.compile(r"^the checked build: "),
    re.compile(r"^loaded "),
)
VERDICT_COUNT = re.compile(r", \d+ host findings?$")
REPORT = re.compile(r"(Error|Warning): host: .*$")


def reports_beside_findings(text):
    """What is wrong with the checked transcript's host findings: each one
    that came through the trace service must follow the module's own trace
    line of it, as written; each such line must have its finding after it."""
    problems = []
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if REPORT_LINE.match(line):
            after = lines[i + 1] if i + 1 < len(lines) else ""
            if not (after.startswith("HOST FINDING: ") and after.endswith(REPORT.search(line).group(0))):
                problems.append(f"line {i + 1}, the module's report, is not followed by its finding:\n  {line}")
        elif FINDING.match(line) and " (debug output): " not in line:
            before = lines[i - 1] if i > 0 else ""
            if not (REPORT_LINE.match(before) and before.endswith(REPORT.search(line).group(0))):
                problems.append(f"line {i + 1}, a host finding, does not follow the module's trace line of it:\n  {line}")
    return problems


def transcript(command):
    done = subprocess.run(command, capture_output=True, timeout=300)
    text = done.stdout.decode("utf-8").replace("\r\n", "\n")
    return done.returncode, text, done.stderr.decode("utf-8", "replace")


def without_host_findings(text):
    lines = []
    for line in text.split("\n"):
        if any(p.match(line) for p in TAKEN_OUT):
            continue
        lines.append(VERDICT_COUNT.sub("", line) if line.startswith(("PASS: ", "FAIL: ")) else line)
    return lines


def main(argv):
    runner = []
    if "--" in argv:
        runner = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    host, module, checked = argv[1:4]
    jobs = [("demo", ["demo"])] + [(s, ["run", s]) for s in argv[4:]]
    failed = 0
    for name, mode in jobs:
        common = runner + [host, "--color", "never", "--stable-times"]
        plain_status, plain, plain_err = transcript(common + ["--module", module] + mode)
        checked_status, with_checks, checked_err = transcript(common + ["--module", checked] + mode)
        problems = []
        if plain_status != 0:
            problems.append(f"the module's build exits {plain_status}:\n{plain}{plain_err}")
        if checked_status != 0:
            problems.append(f"the checked build exits {checked_status}:\n{with_checks}{checked_err}")
        if "the checked build: " not in with_checks:
            problems.append("qora-host did not take " + checked + " for the checked build")
        a, b = without_host_findings(plain), without_host_findings(with_checks)
        if a != b:
            first = next(i for i in range(min(len(a), len(b)) + 1) if i >= min(len(a), len(b)) or a[i] != b[i])
            problems.append(f"the transcripts differ at line {first + 1}:\n  module:  "
                            f"{a[first] if first < len(a) else '(end)'}\n  checked: "
                            f"{b[first] if first < len(b) else '(end)'}")
        problems += reports_beside_findings(with_checks)
        findings = with_checks.count("\nHOST FINDING: ")
        print(f"{name}: {'differs' if problems else 'same'}, {findings} host findings, all declared"
              if not problems else f"{name}: FAILED")
        for p in problems:
            print("  " + p.replace("\n", "\n  "))
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
