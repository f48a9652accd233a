#!/usr/bin/env python3
"""qora-host explain on the log a host writes from the module's own lines
(the Windows DLL's, written under Wine), changed as field logs are: written
in UTF-16 as a Windows service may (with and without a byte-order mark),
lines duplicated by a log shipper, another component's line holding the
module's marker, two sessions with a restart between them (the clock lower),
a session that ends without ActionDestroy, and the log cut off inside
ActionDestroy. Each must read with no violation, exit 0, and give exactly
the log findings named, counted apart in the JUnit report (a skipped case
of each kind, no failure); under --strict the findings fail it.

    check_explain_field_logs.py WORK_DIR LOG QORA_HOST [RUNNER...]
"""
import json
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

TIME = re.compile(r'<(\d+) ms>')


def shifted(lines, delta):
    return [TIME.sub(lambda m: '<%d ms>' % (int(m.group(1)) + delta), l, count=1) for l in lines]


def without_destroy(lines):
    entry = max(i for i, l in enumerate(lines) if '[ActionDestroy@' in l and l.rstrip().endswith('Info: Entry'))
    return lines[:entry]


def duplicated(lines):
    out = []
    for i, l in enumerate(lines):
        out.append(l)
        if i % 5 == 3 and 'KOR_NVAPI:[' in l:
            out.append(l)
    return out


def foreign(lines):
    return lines[:10] + ['2026-12-25 07:00:00.010 [Watchdog] KOR_NVAPI:[ActionGet is slow\r\n'] + lines[10:]


def cut(lines):
    text = ''.join(lines)
    return [text[:text.rindex('KOR_NVAPI:[ActionDestroy@') + 30]]


# (name, lines -> lines, encoding, the log findings' kinds, sorted)
ROWS = [
    ('utf16le_bom', lambda l: l, 'utf-16-le-bom', []),
    ('utf16be_bom', lambda l: l, 'utf-16-be-bom', []),
    ('utf16le_nul_pattern', lambda l: l, 'utf-16-le', []),
    ('duplicated', duplicated, 'utf-16-le-bom', None),
    ('foreign', foreign, 'bytes', ['foreign line']),
    ('restart', lambda l: shifted(l, 1000000) + l, 'bytes', []),
    # The session ends at trace level 3, where an event may lower the level
    # writing nothing: the log cannot tell that its ActionDestroy is missing.
    ('restart_without_destroy', lambda l: without_destroy(shifted(l, 1000000)) + l, 'bytes', []),
    ('cut_inside_destroy', cut, 'utf-16-le-bom', ['cut off', 'cut off']),
]


def encoded(text, encoding):
    if encoding == 'bytes':
        return text.encode('latin-1')
    if encoding == 'utf-16-le-bom':
        return b'\xff\xfe' + text.encode('utf-16-le')
    if encoding == 'utf-16-be-bom':
        return b'\xfe\xff' + text.encode('utf-16-be')
    return text.encode('utf-16-le')


def main():
    work, log, qora_host = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    with open(log, encoding='latin-1', newline='') as f:
        lines = f.readlines()
    failed = False
    for name, change, encoding, kinds in ROWS:
        path = os.path.join(work, name + '.log')
        with open(path, 'wb') as f:
            f.write(encoded(''.join(change(lines)), encoding))
        r = subprocess.run(qora_host + ['--json', 'explain', path], capture_output=True, text=True)
        objects = [json.loads(t) for t in r.stdout.splitlines()]
        violations = [o['where'] + ': ' + o['violation'] for o in objects if o['kind'] == 'violation']
        found = sorted(o['findingKind'] for o in objects if o['kind'] == 'log-finding')
        summary = next((o for o in objects if o['kind'] == 'summary' and 'moduleLines' in o), {})
        problems = ['exit %d: %s' % (r.returncode, r.stderr.strip())] if r.returncode != 0 else []
        problems += ['violation: ' + v for v in violations]
        if kinds is None:
            if not found or set(found) != {'duplicated line'}:
                problems.append('log findings %s, expected duplicated lines' % found)
        elif found != kinds:
            problems.append('log findings %s, expected %s' % (found, kinds))
        if encoding.startswith('utf-16'):
            wanted = 'UTF-16%s (%s)' % ('BE' if '-be' in encoding else 'LE',
                                        'byte-order mark' if encoding.endswith('bom') else
                                        'no byte-order mark: by its NUL bytes')
            if summary.get('encoding') != wanted:
                problems.append('encoding %s, expected %s' % (summary.get('encoding'), wanted))
        report = os.path.join(work, name + '.xml')
        subprocess.run(qora_host + ['--junit', report, 'explain', path], capture_output=True, text=True)
        suite = ET.parse(report).getroot().find('testsuite')
        if suite.get('failures') != '0' or suite.get('skipped') != str(len(set(found))):
            problems.append('JUnit: %s failures, %s skipped, expected 0 and %d' % (
                suite.get('failures'), suite.get('skipped'), len(set(found))))
        if found:
            strict = subprocess.run(qora_host + ['--json', '--strict', 'explain', path], capture_output=True, text=True)
            if strict.returncode != 1:
                problems.append('--strict exited %d, expected 1' % strict.returncode)
        print('%-24s exit %d, %d calls, %d sessions, log findings %s: %s' % (
            name, r.returncode, summary.get('calls', 0), summary.get('sessions', 0), found,
            'ok' if not problems else 'FAILED'))
        for p in problems:
            print('    ' + p)
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
