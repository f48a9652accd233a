#!/usr/bin/env python3
"""Planted faults: a clean level-4 log of a scenario, changed in one place
by each "harness: explain" fault of the fault list, must give the finding
the fault expects. "expect: violation: TEXT" wants exactly that one
violation and exit 1. "expect: log: TEXT" (a cut line, a binary blob, a line
that starts like the module's but does not parse: the log's faults, not the
module's) wants that log finding among them, no violation, exit 0, and every
call still read but the "lost:" ones. Two threads' calls interleaved are
read apart by the thread id in the prefix, found without --thread; with no
thread id they are marked overlapping.

    explain_faults.py QORA_HOST SCENARIO WORK_DIR FAULT_LIST

The list is read by the tree's scripts/faults.py; a list it refuses, and a
fault whose line the clean log no longer has, fail the test (exit 2).
"""
import json
import os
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
    qora_host, scenario, work, fault_list = sys.argv[1:5]
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'scripts'))
    import faults
    try:
        planted = faults.of('explain', fault_list)
    except faults.FaultError as e:
        print('explain_faults: %s' % e, file=sys.stderr)
        return 2
    os.makedirs(work, exist_ok=True)
    lines = clean_log(qora_host, scenario)
    path = os.path.join(work, 'clean.log')
    with open(path, 'w', encoding='latin-1', newline='') as f:
        f.writelines(lines)
    rc, clean_calls, found, logged = explain(qora_host, path)
    failed = rc != 0 or found or logged
    print('%-20s exit %d, %d calls, %d findings' % ('clean', rc, clean_calls, len(found)))

    for fault in planted:
        try:
            changed = faults.apply_log(fault, lines)
        except faults.FaultError as e:
            print('explain_faults: fault "%s" no longer fits the clean log: %s' % (fault['id'], e), file=sys.stderr)
            return 2
        path = os.path.join(work, fault['id'] + '.log')
        with open(path, 'w', encoding='latin-1', newline='') as f:
            f.writelines(changed)
        rc, calls, found, logged = explain(qora_host, path)
        kind, _, wanted = fault['expect'].partition(': ')
        if kind == 'violation':
            ok = rc == 1 and len(found) == 1 and found[0].split(': ', 1)[1].startswith(wanted)
        else:
            ok = (rc == 0 and not found and any(f.split(': ', 1)[1].startswith(wanted) for f in logged) and
                  calls >= clean_calls - int(fault.get('lost', '0')))
        print('%-20s exit %d, %d calls, %s' % (fault['id'], rc, calls, 'ok' if ok else 'FAILED'))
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
