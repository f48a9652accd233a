#!/usr/bin/env python3
"""Planted faults: a clean level-4 log of a scenario, changed in one place
each, must give exactly the one named violation (and exit 1). A truncated
last line, a binary blob and a line that starts like the module's but does
not parse describe the log, not the module: each gives its own clear log
finding, no violation and exit 0, and every call is still read. Two threads'
calls interleaved are read apart by the thread id in the prefix, found
without --thread; with no thread id they are marked overlapping.

    explain_faults.py QORA_HOST SCENARIO WORK_DIR
"""
import json
import os
import random
import re
import subprocess
import sys

PREFIX = '2026-12-25 07:00:00.000 [KORHOST] '


def clean_log(qora_host, scenario):
    # The simulated clock in the lines: each call's lines share its time, so
    # that a change within a call moves no time but the one planted.
    out = subprocess.run([qora_host, '--json', '--stable-times', '--trace-level', '4', 'run', scenario],
                         capture_output=True, text=True, check=True).stdout
    lines = []
    for text in out.splitlines():
        o = json.loads(text)
        if o['kind'] == 'trace':
            lines += [PREFIX + part + '\n' for part in o['text'].rstrip('\n').split('\n')]
        elif o['kind'] == 'host':
            lines.append('2026-12-25 07:00:00.000 [Thermal] host answered ' + o['text'] + '\n')
    return lines


def explain(qora_host, path):
    r = subprocess.run([qora_host, '--json', 'explain', path], capture_output=True, text=True, check=False)
    calls = sum(1 for t in r.stdout.splitlines() if json.loads(t)['kind'] == 'result')
    objects = [json.loads(t) for t in r.stdout.splitlines()]
    found = [o['where'] + ': ' + o['violation'] for o in objects if o['kind'] == 'violation']
    logged = [o['where'] + ': ' + o['finding'] for o in objects if o['kind'] == 'log-finding']
    return r.returncode, calls, found, logged


def index_of(lines, text, nth=0):
    hits = [i for i, l in enumerate(lines) if text in l]
    return hits[nth]


def remove_line(lines):
    del lines[index_of(lines, 'Debug: Response length: 4', 3)]


def change_status(lines):
    i = index_of(lines, '[ActionGet@', 20)
    while 'Exit status = QORA_OK(0)' not in lines[i]:
        i += 1
    lines[i] = lines[i].replace('QORA_OK(0)', 'QORA_E_NOT_SUPPORTED(1002)')


def swap_lines(lines):
    i = index_of(lines, 'Warning: GET_TGP_MIN failed for NVAPI KOR')
    j = index_of(lines, 'Debug: Response length', sum(1 for l in lines[:i] if 'Response length' in l))
    lines[i], lines[j] = lines[j], lines[i]


def time_backwards(lines):
    i = index_of(lines, 'Debug: Response length', 10)
    lines[i] = re.sub(r'<(\d+) ms>', lambda m: '<%d ms>' % (int(m.group(1)) - 50), lines[i])


def truncate_last(lines):
    lines[-1] = lines[-1][:len(lines[-1]) // 2]


def binary_blob(lines):
    rng = random.Random(7)
    blob = bytes(rng.randrange(256) for _ in range(4096)).decode('latin-1')
    lines.insert(index_of(lines, 'Debug: Executing KOR GET Action', 5), blob + '\n')


def broken_line(lines):
    lines.insert(index_of(lines, 'Debug: Executing KOR GET Action', 5), PREFIX + 'KOR_NVAPI:[ActionGet@kor_iface.cpp#\n')


# (name, change, the findings' beginnings: exactly these, in this order)
EXACT = [
    ('line removed', remove_line, ['trace line missing: "Debug: Response length: %d"']),
    ('status changed', change_status, ['status: the call returned QORA_E_NOT_SUPPORTED(1002), its lines give QORA_OK(0)']),
    ('lines swapped', swap_lines, ['trace line out of order: "Warning: GET_TGP_MIN failed for NVAPI KOR"']),
    ('time backwards', time_backwards, ['time runs backwards: ']),
]
# (name, change, a log finding that must be among them, calls that may be lost)
CLEAR = [
    ('broken line', broken_line, 'not a trace line of the module: KOR_NVAPI:[ActionGet@kor_iface.cpp#', 0),
    ('truncated last line', truncate_last, 'the last line ends without a line end (cut off?)', 1),
    ('binary blob', binary_blob, 'binary data (NUL or control bytes)', 0),
]


def interleave(lines, tids=True):
    """Two GET calls of two host threads, their lines taken in turn."""
    starts = [i for i, l in enumerate(lines) if 'Executing KOR GET Action' in l]
    first = [l for l in lines[starts[3]:starts[4]] if 'KOR_NVAPI' in l]
    # The second thread's clock a millisecond ahead, so that the merged
    # lines' times step back and forth, as two threads' lines do.
    second = [re.sub(r'<(\d+) ms>', lambda m: '<%d ms>' % (int(m.group(1)) + 1), l)
              for l in lines[starts[4]:starts[5]] if 'KOR_NVAPI' in l]
    mixed = []
    for i in range(max(len(first), len(second))):
        mixed += [l.replace('[KORHOST]', '[KORHOST] [tid %d]' % tid if tids else '[KORHOST]')
                  for tid, part in ((11, first), (12, second))
                  for l in part[i:i + 1]]
    lines[starts[3]:starts[5]] = mixed


def main():
    qora_host, scenario, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    lines = clean_log(qora_host, scenario)
    path = os.path.join(work, 'clean.log')
    with open(path, 'w', encoding='latin-1', newline='') as f:
        f.writelines(lines)
    rc, clean_calls, found, logged = explain(qora_host, path)
    failed = rc != 0 or found or logged
    print('%-20s exit %d, %d calls, %d findings' % ('clean', rc, clean_calls, len(found)))

    def explain_changed(name, change):
        """Writes the clean log with `change` applied and explains it."""
        changed = list(lines)
        change(changed)
        path = os.path.join(work, name.replace(' ', '_') + '.log')
        with open(path, 'w', encoding='latin-1', newline='') as f:
            f.writelines(changed)
        return explain(qora_host, path)

    for name, change, wanted in EXACT:
        rc, calls, found, _ = explain_changed(name, change)
        ok = rc == 1 and len(found) == len(wanted) and all(
            f.split(': ', 1)[1].startswith(w) for f, w in zip(found, wanted))
        print('%-20s exit %d, %d calls, %s' % (name, rc, calls, 'ok' if ok else 'FAILED'))
        for f in found:
            print('    ' + f)
        failed = failed or not ok
    for name, change, wanted, lost in CLEAR:
        rc, calls, found, logged = explain_changed(name, change)
        ok = (rc == 0 and not found and any(f.split(': ', 1)[1].startswith(wanted) for f in logged) and
              calls >= clean_calls - lost)
        print('%-20s exit %d, %d calls, %s' % (name, rc, calls, 'ok' if ok else 'FAILED'))
        for f in found:
            print('    violation: ' + f)
        for f in logged:
            print('    log: ' + f)
        failed = failed or not ok
    # Calls of two threads interleaved: with a thread id in the prefix each
    # thread's calls in order, found or named; without one overlapping calls,
    # not violations.
    for tids, extra in ((False, []), (True, []), (True, ['--thread', r'\[tid (\d+)\]'])):
        changed = list(lines)
        interleave(changed, tids)
        path = os.path.join(work, 'interleaved%s.log' % ('_tid' if tids else ''))
        with open(path, 'w', encoding='latin-1', newline='') as f:
            f.writelines(changed)
        r = subprocess.run([qora_host, '--json', 'explain'] + extra + [path], capture_output=True, text=True)
        objects = [json.loads(t) for t in r.stdout.splitlines()]
        calls = [o for o in objects if o['kind'] == 'result']
        overlapping = sum(1 for o in calls if o.get('overlapping'))
        threads = sorted({o['thread'] for o in calls if 'thread' in o})
        found = [o for o in objects if o['kind'] in ('violation', 'log-finding')]
        ok = (r.returncode == 0 and not found and len(calls) == clean_calls and
              (overlapping == 0 and threads == ['11', '12'] if tids else overlapping == 2 and not threads))
        print('%-20s exit %d, %d calls, %d overlapping, threads %s: %s' % (
            'interleaved' + (' tid' if tids else '') + (' --thread' if extra else ''), r.returncode, len(calls),
            overlapping, threads, 'ok' if ok else 'FAILED'))
        failed = failed or not ok
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
