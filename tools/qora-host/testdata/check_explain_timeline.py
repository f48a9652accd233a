#!/usr/bin/env python3
"""The timeline of a log: a scenario's level-4 trace lines written as a host
log, `qora-host explain --timeline` on it. The SVG must parse, hold one mark
per explained call (with its status and where), the power-source and binding
bands, and no GPU curve; rsvg-convert, where installed, must render it.

    check_explain_timeline.py QORA_HOST SCENARIO WORK_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = '{http://www.w3.org/2000/svg}'


def main():
    qora_host, scenario, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    out = subprocess.run([qora_host, '--json', 'run', scenario], capture_output=True, text=True, check=True).stdout
    log = os.path.join(work, 'session.log')
    with open(log, 'w') as f:
        for text in out.splitlines():
            o = json.loads(text)
            if o['kind'] == 'trace':
                f.write('07:00:00 [host] ' + o['text'])
    svg = os.path.join(work, 'session.svg')
    r = subprocess.run([qora_host, '--json', '--timeline', svg, 'explain', log], capture_output=True, text=True)
    problems = []
    if r.returncode != 0:
        problems.append('explain exited %d: %s' % (r.returncode, r.stderr))
    calls = [(o['where'], o.get('status', 'not traced')) for o in map(json.loads, r.stdout.splitlines())
             if o['kind'] == 'result']
    root = ET.parse(svg).getroot()
    marks = [(g.get('data-where'), g.get('data-status')) for g in root.iter(SVG + 'g')
             if (g.get('class') or '').startswith('mark call')]
    if marks != calls:
        problems.append('%d calls explained, %d marks drawn; first difference: %s' % (
            len(calls), len(marks), next((m for m in zip(calls, marks) if m[0] != m[1]), None)))
    texts = ' '.join(t.text or '' for t in root.iter(SVG + 'text'))
    for wanted in ('power source', 'GPU participant', 'No GPU values'):
        if wanted not in texts:
            problems.append('no "%s" in the picture' % wanted)
    if any(True for _ in root.iter(SVG + 'polyline')):
        problems.append('the picture draws curves, but a log holds no GPU values')
    if shutil.which('rsvg-convert'):
        png = os.path.join(work, 'session.png')
        rendered = subprocess.run(['rsvg-convert', '-o', png, svg], capture_output=True, text=True)
        if rendered.returncode != 0 or os.path.getsize(png) == 0:
            problems.append('rsvg-convert cannot render it: ' + rendered.stderr)
    for p in problems:
        print(p)
    print('%d calls, %d marks: %s' % (len(calls), len(marks), 'ok' if not problems else 'FAILED'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
