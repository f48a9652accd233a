"""Runs qora-host with --json --timeline and checks the picture against what
the run printed: the SVG must stay under 3 MB, render with a real SVG
renderer, and draw every call into the module, failed expectation and
violation: each with its own mark at its time (the time of its command),
with its status and a tooltip naming it; in a session of more than 2,000
calls the calls as a density whose counts add up, and the failures past the
first 500 as one as well.

    python3 check_timeline.py EXIT SVG RSVG-CONVERT QORA-HOST ARGS...
    python3 check_timeline.py long SVG RSVG-CONVERT QORA-HOST [ARGS...]

The second form writes and runs a long session of its own (some 100,000
calls, power-source changes, injected failures and failed expectations),
with ARGS before the mode. QORA_HOST_RUNNER, when set, is the command that
runs QORA-HOST (Wine for a Windows build), its words separated by ';'.
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
CALLS = ("create", "destroy", "get", "set", "event")
MOST_BYTES = 3 * 1024 * 1024
MOST_CALL_MARKS = 2000
MOST_FAILURE_MARKS = 500
TRACE_TIME = re.compile(r"^KOR_NVAPI:\[[^\]]*\]<(\d+) ms>: ")


def long_session(folder):
    """A script of many calls; returns its path and the number of calls."""
    lines = ["create"]
    calls = 1
    for i in range(50000):
        lines.append("event power-source " + ("ac" if i % 2 else "dc"))
        lines.append("get NTMP")
        calls += 2
        if i % 7 == 0:
            lines.append("fail GET_TEMPERATURE_SUR " + ("QORA_E_NOT_SUPPORTED" if i % 14 else "off"))
        if i % 40 == 0:
            lines.append("expect value 99")
    lines.append("destroy")
    calls += 1
    path = os.path.join(folder, "long_session.qs")
    with open(path, "w", encoding="utf-8") as script:
        script.write("\n".join(lines) + "\n")
    return path, calls


def main():
    mode, svg_path, renderer, program = sys.argv[1:5]
    args = sys.argv[5:]
    long_calls = None
    if mode == "long":
        script, long_calls = long_session(os.path.dirname(os.path.abspath(svg_path)))
        args = args + ["--quiet", "--trace-level", "0", "run", script]
        expected_exit = 1
    else:
        expected_exit = int(mode)
    runner = [word for word in os.environ.get("QORA_HOST_RUNNER", "").split(";") if word]
    run = subprocess.run(runner + [program, "--json", "--timeline", svg_path] + args,
                         capture_output=True, text=True, check=False)
    problems = []
    if run.returncode != expected_exit:
        problems.append(f"exit status {run.returncode}, expected {expected_exit}: {run.stderr}")

    calls = []     # (where, status, time) of every call into the module
    failures = []  # where of every failed expectation and violation
    current = None
    stable = "--stable-times" in args
    for line in run.stdout.splitlines():
        entry = json.loads(line)
        kind = entry["kind"]
        if kind == "command":
            current = entry if entry["command"].split()[0].lower() in CALLS else None
        elif kind == "trace" and current is not None and stable:
            # One call, one time: its trace lines carry the command's.
            match = TRACE_TIME.match(entry["text"])
            if match and int(match.group(1)) != current["timeMs"]:
                problems.append(f"a trace line of {current['where']} says {match.group(1)} ms, "
                                f"the command {current['timeMs']} ms")
        elif kind == "result" and current is not None:
            calls.append((current["where"], entry["status"], current["timeMs"]))
            current = None
        elif kind == "expect" and not entry["ok"]:
            failures.append(entry["where"])
        elif kind == "violation":
            failures.append(entry["where"])
    if long_calls is None and not calls:
        problems.append("the run made no call into the module")

    size = os.path.getsize(svg_path)
    if size >= MOST_BYTES:
        problems.append(f"the picture has {size} bytes, more than {MOST_BYTES}")
    png = svg_path + ".png"
    render = subprocess.run([renderer, "-o", png, svg_path], capture_output=True, text=True, check=False)
    if render.returncode != 0 or not os.path.getsize(png):
        problems.append(f"{renderer} cannot draw the picture: {render.stderr.strip()}")

    root = ET.parse(svg_path).getroot()
    marks = {"call": [], "failure": []}
    density = {"calls": 0, "failures": 0}
    for group in root.iter(SVG + "g"):
        classes = group.get("class", "").split()
        title = group.find(SVG + "title")
        if "density" in classes:
            density["calls" if "calls" in classes else "failures"] += int(group.get("data-count"))
            continue
        if "mark" not in classes:
            continue
        if title is None or not title.text:
            problems.append(f"the mark for {group.get('data-where')} has no tooltip")
        kind = "call" if "call" in classes else "failure"
        marks[kind].append((group.get("data-where"), group.get("data-status"), int(group.get("data-time-ms")),
                            title.text if title is not None else ""))

    call_count = long_calls if long_calls is not None else len(calls)
    if call_count > MOST_CALL_MARKS:
        if marks["call"] or density["calls"] != call_count:
            problems.append(f"{len(marks['call'])} call marks and a density of {density['calls']} "
                            f"for {call_count} calls, expected the density alone")
    else:
        if len(marks["call"]) != len(calls) or density["calls"]:
            problems.append(f"{len(marks['call'])} call marks for {len(calls)} calls")
        for (where, status, time), (mark_where, mark_status, mark_time, tooltip) in zip(calls, marks["call"]):
            if (where, status, time) != (mark_where, mark_status, mark_time):
                problems.append(f"the call at {where} ({status}, {time} ms) is drawn as {mark_where} "
                                f"({mark_status}, {mark_time} ms)")
            elif where not in tooltip or status not in tooltip:
                problems.append(f"the tooltip of {where} does not name it and its status: {tooltip!r}")
    if [m[0] for m in marks["failure"]] != failures[:MOST_FAILURE_MARKS]:
        problems.append(f"failure marks {[m[0] for m in marks['failure']][:5]}..., "
                        f"expected {failures[:5]}... ({len(failures)})")
    if density["failures"] != max(0, len(failures) - MOST_FAILURE_MARKS):
        problems.append(f"a failure density of {density['failures']} for {len(failures)} failures")
    if long_calls is not None and len(failures) <= MOST_FAILURE_MARKS:
        problems.append(f"the long session failed only {len(failures)} times")

    for problem in problems:
        print(problem)
    if not problems:
        print(f"{call_count} calls and {len(failures)} failures drawn in {size} bytes")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
