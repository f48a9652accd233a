#!/usr/bin/env python3
"""The timeline of a log: a scenario's level-4 trace lines written as a host
log, `qora-host explain --timeline` on it. The SVG must parse, stay under
3 MB, render with a real SVG renderer, draw the power-source and binding
bands and no GPU curve, and draw every explained call: each with its own
mark (with its status and where), or, in a log of more than 2,000 calls, as
a density whose counts add up; the first 500 findings with their own marks
and the rest as a density of their own.

    check_explain_timeline.py QORA_HOST RSVG-CONVERT SCENARIO WORK_DIR [long]

`long` repeats the scenario's session some 24,000 calls long, its times
going on from copy to copy, with a status name the vocabulary lacks in
every copy (a finding each).
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = '{http://www.w3.org/2000/svg}'
MOST_BYTES = 3 * 1024 * 1024
MOST_CALL_MARKS = 2000
MOST_FAILURE_MARKS = 500
COPIES = 1200
TRACE_TIME = re.compile(r'<(\d+) ms>: ')


def write_log(qora_host, scenario, path, long):
    out = subprocess.run([qora_host, '--json', 'run', scenario], capture_output=True, text=True, check=True).stdout
    traces = [o['text'] for o in map(json.loads, out.splitlines()) if o['kind'] == 'trace']
    times = [int(m.group(1)) for m in map(TRACE_TIME.search, traces) if m]
    span = max(times) - min(times) + 100
    with open(path, 'w') as f:
        for copy in range(COPIES if long else 1):
            planted = not long
            for text in traces:
                text = TRACE_TIME.sub(lambda m: '<%d ms>: ' % (int(m.group(1)) + copy * span), text, count=1)
                if not planted and 'Exit status = QORA_OK(0)' in text:
                    text = text.replace('QORA_OK(0)', 'QORA_FINE(0)')
                    planted = True
                f.write('07:00:00 [host] ' + text)


def main():
    qora_host, renderer, scenario, work = sys.argv[1:5]
    long = sys.argv[5:] == ['long']
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, 'session.log')
    write_log(qora_host, scenario, log, long)
    svg = os.path.join(work, 'session.svg')
    r = subprocess.run([qora_host, '--json', '--timeline', svg, 'explain', log], capture_output=True, text=True)
    problems = []
    if r.returncode != (1 if long else 0):
        problems.append('explain exited %d: %s' % (r.returncode, r.stderr))
    objects = [json.loads(t) for t in r.stdout.splitlines()]
    calls = [(o['where'], o.get('status', 'not traced')) for o in objects if o['kind'] == 'result']
    findings = [o['where'] for o in objects if o['kind'] == 'violation']
    if long and len(findings) <= MOST_FAILURE_MARKS:
        problems.append('the long log gave only %d findings' % len(findings))

    size = os.path.getsize(svg)
    if size >= MOST_BYTES:
        problems.append('the picture has %d bytes, more than %d' % (size, MOST_BYTES))
    png = os.path.join(work, 'session.png')
    rendered = subprocess.run([renderer, '-o', png, svg], capture_output=True, text=True)
    if rendered.returncode != 0 or os.path.getsize(png) == 0:
        problems.append('%s cannot render it: %s' % (renderer, rendered.stderr.strip()))

    root = ET.parse(svg).getroot()
    marks = {'call': [], 'failure': []}
    density = {'calls': 0, 'failures': 0}
    for g in root.iter(SVG + 'g'):
        classes = (g.get('class') or '').split()
        if 'density' in classes:
            density['calls' if 'calls' in classes else 'failures'] += int(g.get('data-count'))
        elif 'mark' in classes:
            marks['call' if 'call' in classes else 'failure'].append((g.get('data-where'), g.get('data-status')))
    if len(calls) > MOST_CALL_MARKS:
        if marks['call'] or density['calls'] != len(calls):
            problems.append('%d call marks and a density of %d for %d calls, expected the density alone' % (
                len(marks['call']), density['calls'], len(calls)))
    elif marks['call'] != calls or density['calls']:
        problems.append('%d calls explained, %d marks drawn; first difference: %s' % (
            len(calls), len(marks['call']), next((m for m in zip(calls, marks['call']) if m[0] != m[1]), None)))
    if [m[0] for m in marks['failure']] != findings[:MOST_FAILURE_MARKS]:
        problems.append('finding marks %s..., expected %s... (%d)' % (
            [m[0] for m in marks['failure']][:3], findings[:3], len(findings)))
    if density['failures'] != max(0, len(findings) - MOST_FAILURE_MARKS):
        problems.append('a finding density of %d for %d findings' % (density['failures'], len(findings)))

    texts = ' '.join(t.text or '' for t in root.iter(SVG + 'text'))
    for wanted in ('power source', 'GPU participant', 'No GPU values'):
        if wanted not in texts:
            problems.append('no "%s" in the picture' % wanted)
    if any(True for _ in root.iter(SVG + 'polyline')):
        problems.append('the picture draws curves, but a log holds no GPU values')
    for p in problems:
        print(p)
    print('%d calls, %d findings, %d bytes: %s' % (len(calls), len(findings), size,
                                                 'ok' if not problems else 'FAILED'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
