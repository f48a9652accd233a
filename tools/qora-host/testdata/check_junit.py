"""Runs qora-host with --json and --junit and checks the report: it must be
valid against the JUnit structure CI systems read (junit.xsd, checked by
xmllint), hold one testsuite per script and, in order, one testcase per
expectation and per call into the module that had a violation, and name in
each failure its message and FILE:LINE; the counts must add up.

    python3 check_junit.py EXIT XML XMLLINT XSD QORA-HOST ARGS...

QORA_HOST_RUNNER, when set, is the command that runs QORA-HOST (Wine for a
Windows build), its words separated by ';'.
"""
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET


def main():
    expected_exit, xml_path, xmllint, xsd, program = int(sys.argv[1]), *sys.argv[2:6]
    runner = [word for word in os.environ.get("QORA_HOST_RUNNER", "").split(";") if word]
    run = subprocess.run(runner + [program, "--json", "--junit", xml_path] + sys.argv[6:],
                         capture_output=True, text=True, check=False)
    problems = []
    if run.returncode != expected_exit:
        problems.append(f"exit status {run.returncode}, expected {expected_exit}: {run.stderr}")
    valid = subprocess.run([xmllint, "--noout", "--schema", xsd, xml_path], capture_output=True, text=True)
    if valid.returncode != 0:
        problems.append(f"not valid JUnit XML: {valid.stderr.strip()}")

    # What the run printed: per script, its expectations and the calls whose
    # violations followed their result line.
    suites = []
    last_call = None
    for line in run.stdout.splitlines():
        entry = json.loads(line)
        kind = entry["kind"]
        if kind == "note" and "module" in entry:
            suites.append([])
            last_call = None
        elif kind == "command":
            last_call = entry
        elif kind == "expect":
            suites[-1].append((entry["where"], not entry["ok"], entry["got"]))
        elif kind == "violation":
            where = last_call["where"] if last_call else "GetActionInterface"
            if not suites[-1] or suites[-1][-1][0] != where or suites[-1][-1][2] != "violation":
                suites[-1].append((where, True, "violation"))

    root = ET.parse(xml_path).getroot()
    reported = root.findall("testsuite")
    if len(reported) != len(suites):
        problems.append(f"{len(reported)} testsuites for {len(suites)} scripts")
    total = failed = 0
    for suite, printed in zip(reported, suites):
        cases = suite.findall("testcase")
        total += len(cases)
        failures = [c for c in cases if c.find("failure") is not None]
        failed += len(failures)
        if int(suite.get("tests")) != len(cases) or int(suite.get("failures")) != len(failures):
            problems.append(f"the counts of {suite.get('name')} do not add up")
        if len(cases) != len(printed):
            problems.append(f"{suite.get('name')}: {len(cases)} testcases for {len(printed)} expectations "
                            f"and calls with violations")
        for case, (where, is_failure, got) in zip(cases, printed):
            failure = case.find("failure")
            place = f"{case.get('file')}:{case.get('line')}"
            if where != "GetActionInterface" and place != where:
                problems.append(f"the testcase {case.get('name')} names {place}, the run {where}")
            if (failure is not None) != is_failure:
                problems.append(f"the testcase at {where} is {'' if failure is not None else 'not '}a failure")
            elif failure is not None:
                if not failure.get("message") or where not in (failure.text or ""):
                    problems.append(f"the failure at {where} lacks its message or place: {failure.text!r}")
                if got != "violation" and got not in failure.get("message"):
                    problems.append(f"the failure at {where} does not say what was found ({got})")
    if int(root.get("tests")) != total or int(root.get("failures")) != failed:
        problems.append("the totals of testsuites do not add up")
    if failed == 0:
        problems.append("the run reported no failure to check")

    for problem in problems:
        print(problem)
    if not problems:
        print(f"{len(suites)} testsuites, {total} testcases, {failed} failures")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
