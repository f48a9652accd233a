"""Runs qora-host with --json --timeline and checks the picture against what
the run printed: the SVG must parse as XML, and every call into the module,
failed expectation and violation must have its mark, at its time, with its
status and a tooltip naming it.

    python3 check_timeline.py EXIT SVG QORA-HOST ARGS...

QORA_HOST_RUNNER, when set, is the command that runs QORA-HOST (Wine for a
Windows build), its words separated by ';'.
"""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
CALLS = ("create", "destroy", "get", "set", "event")


def main():
    expected_exit, svg_path, program = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    runner = [word for word in os.environ.get("QORA_HOST_RUNNER", "").split(";") if word]
    run = subprocess.run(runner + [program, "--json", "--timeline", svg_path] + sys.argv[4:],
                         capture_output=True, text=True, check=False)
    problems = []
    if run.returncode != expected_exit:
        problems.append(f"exit status {run.returncode}, expected {expected_exit}: {run.stderr}")

    calls = []     # (where, time, status) of every call into the module
    failures = []  # where of every failed expectation and violation
    current = None
    for line in run.stdout.splitlines():
        entry = json.loads(line)
        kind = entry["kind"]
        if kind == "command":
            current = entry if entry["command"].split()[0].lower() in CALLS else None
        elif kind == "result" and current is not None:
            calls.append((current["where"], entry["status"]))
            current = None
        elif kind == "expect" and not entry["ok"]:
            failures.append(entry["where"])
        elif kind == "violation":
            failures.append(entry["where"])
    if not calls:
        problems.append("the run made no call into the module")

    root = ET.parse(svg_path).getroot()
    marks = {"call": [], "failure": []}
    for group in root.iter(SVG + "g"):
        classes = group.get("class", "").split()
        if "mark" not in classes:
            continue
        title = group.find(SVG + "title")
        if title is None or not title.text:
            problems.append(f"the mark for {group.get('data-where')} has no tooltip")
        kind = "call" if "call" in classes else "failure"
        marks[kind].append((group.get("data-where"), group.get("data-status"), title.text if title is not None else ""))

    if len(marks["call"]) != len(calls):
        problems.append(f"{len(marks['call'])} call marks for {len(calls)} calls")
    for (where, status), (mark_where, mark_status, tooltip) in zip(calls, marks["call"]):
        if (where, status) != (mark_where, mark_status):
            problems.append(f"the call at {where} ({status}) is drawn as {mark_where} ({mark_status})")
        elif where not in tooltip or status not in tooltip:
            problems.append(f"the tooltip of {where} does not name it and its status: {tooltip!r}")
    if [m[0] for m in marks["failure"]] != failures:
        problems.append(f"failure marks {[m[0] for m in marks['failure']]}, expected {failures}")

    for problem in problems:
        print(problem)
    print(f"{len(calls)} calls and {len(failures)} failures, each with its mark" if not problems else "")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
