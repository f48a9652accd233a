#!/usr/bin/env python3
"""The log the Windows DLL wrote under Wine (kept in testdata, CRLF) and the
log the Linux module writes for the same session (kor_log_host) must read
back as the same session: the same calls, statuses, primitives, codes and
response lengths, and no finding in either.

    check_windows_log.py QORA_HOST LOG_HOST MODULE WINDOWS_LOG LINUX_LOG
"""
import json
import subprocess
import sys

FIELDS = ('call', 'op', 'status', 'actionCode', 'event', 'primitives', 'dataLength', 'traceLevel', 'powerSource')


def session(qora_host, log):
    r = subprocess.run([qora_host, '--json', 'explain', log], capture_output=True, text=True)
    objects = [json.loads(t) for t in r.stdout.splitlines()]
    calls = [tuple(str(o.get(f)) for f in FIELDS) for o in objects if o['kind'] == 'result']
    found = [o['where'] + ': ' + o['violation'] for o in objects if o['kind'] == 'violation']
    return r.returncode, calls, found


def main():
    qora_host, log_host, module, windows_log, linux_log = sys.argv[1:6]
    made = subprocess.run([log_host, module, linux_log], capture_output=True, text=True)
    if made.returncode != 0:
        print('kor_log_host failed: ' + made.stderr)
        return 1
    with open(windows_log, 'rb') as f:
        if b'\r\n' not in f.read():
            print(windows_log + ' has no CRLF line ends')
            return 1
    problems = []
    rc_w, windows, found_w = session(qora_host, windows_log)
    rc_l, linux, found_l = session(qora_host, linux_log)
    problems += ['windows: ' + f for f in found_w] + ['linux: ' + f for f in found_l]
    if rc_w != 0 or rc_l != 0:
        problems.append('explain exited %d (windows) and %d (linux)' % (rc_w, rc_l))
    if windows != linux:
        problems.append('the sessions differ:')
        problems += ['  windows %s\n  linux   %s' % (w, l) for w, l in zip(windows, linux) if w != l]
        if len(windows) != len(linux):
            problems.append('  %d calls from the windows log, %d from the linux one' % (len(windows), len(linux)))
    for p in problems:
        print(p)
    print('%d calls from each log: %s' % (len(linux), 'same session' if not problems else 'FAILED'))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
