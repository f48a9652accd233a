#!/usr/bin/env python3
"""qora-host explain on a log from a host running the checked build: the
simulated host commits breaches (--host-fault) and writes every trace line
it receives, in order, as a host's log does; explain must read the checked
build's lines back as host findings, not as violations or log findings: each
one printed, counted in the summary, the JSON, the JUnit report (one failed
case of class "host") and the table across logs, failing the run unless
--report-only. The same session with the module's own build reads clean.

    check_explain_host_findings.py WORK_DIR QORA_HOST MODULE CHECKED [-- RUNNER...]
"""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

def run(command):
    done = subprocess.run(command, capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode("utf-8").replace("\r\n", "\n")


def host_log(runner, host, module, faults, path):
    """The trace lines the host received, in order, written as its log."""
    command = runner + [host, "--json", "--stable-times", "--module", module] + [f"--host-fault={f}" for f in faults] + ["demo"]
    status, out = run(command)
    lines, findings = [], []
    for entry in map(json.loads, out.splitlines()):
        if entry["kind"] == "trace":
            lines.append(entry["text"])
        elif entry["kind"] == "host-finding" and entry["channel"] == "trace":
            findings.append(entry["message"])
    with open(path, "w", encoding="utf-8", newline="") as file:
        file.write("".join(l if l.endswith("\n") else l + "\n" for l in lines))
    return status, findings


def main(argv):
    runner = []
    if "--" in argv:
        runner = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    work, host, module, checked = argv[1:5]
    os.makedirs(work, exist_ok=True)
    faults = []

    def check(ok, what):
        if not ok:
            faults.append(what)
            print("FAIL: " + what, file=sys.stderr)

    checked_log, plain_log = os.path.join(work, "checked.log"), os.path.join(work, "module.log")
    status, findings = host_log(runner, host, checked, ["event=44:7", "overrun=290:8"], checked_log)
    check(status == 0 and len(findings) == 2, f"the checked session exits {status} with findings {findings}")
    status, none = host_log(runner, host, module, ["event=44:7"], plain_log)
    check(status == 0 and not none, f"the module's session exits {status} with findings {none}")

    junit = os.path.join(work, "explain.xml")
    status, out = run(runner + [host, "--json", "--junit", junit, "explain", checked_log])
    entries = [json.loads(l) for l in out.splitlines()]
    read_back = [e["message"] for e in entries if e["kind"] == "host-finding"]
    check(status == 1, f"explain of the checked log exits {status}, expected 1")
    check(read_back == findings, f"explain reads back {read_back}, the host received {findings}")
    check(all(e["function"] and e["line"] > 0 and e["source"] for e in entries if e["kind"] == "host-finding"),
          "a host finding lacks its function, source or line")
    summary = [e for e in entries if e["kind"] == "summary"][-1]
    verdict = entries[-1]
    check(summary["hostFindings"] == 2 and summary["violations"] == 0 and summary["logFindings"] == 0,
          f"the summary counts {summary['hostFindings']} host findings, {summary['violations']} violations, "
          f"{summary['logFindings']} log findings")
    check(verdict["kind"] == "verdict" and verdict["hostFindings"] == 2 and "host findings" in verdict["text"],
          f"the verdict: {verdict}")
    cases = [c for c in ET.parse(junit).iter("testcase") if c.get("classname", "").endswith("host")]
    check(len(cases) == 1 and cases[0].find("failure") is not None and
          all(f in cases[0].find("failure").text for f in findings),
          "the JUnit report has no failed host case listing the findings")

    status, out = run(runner + [host, "--report-only", "explain", checked_log])
    check(status == 0 and "host findings: 2" in out, f"--report-only: exit {status}")
    status, out = run(runner + [host, "explain", plain_log])
    check(status == 0 and "HOST FINDING" not in out, f"the module's own log: exit {status}")

    status, out = run(runner + [host, "--color", "never", "explain", checked_log, plain_log])
    rows = [l.split() for l in out.splitlines() if l.strip().startswith((checked_log + " ", plain_log + " "))]
    check(status == 1 and "  host findings: 2" in out and
          [r[-2] for r in rows] == ["2", "0"] and [r[-1] for r in rows] == ["FAIL", "PASS"],
          f"the table across the two logs: exit {status}, rows {rows}")
    print(f"explain read {len(read_back)} host findings back: {read_back}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
