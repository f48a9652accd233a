#!/usr/bin/env python3
"""Round trips: every scenario run by the simulator at trace levels 4 and 3,
its trace lines written to a host log (a time and a component name before
each line, other components' lines between), and `qora-host explain` on that
log must give the run's own calls, statuses and primitives, as far as the
level shows them. At levels 2 and 1 it must find no fault in what is left.
Prints a table of what each level shows.

    explain_roundtrip.py QORA_HOST SCENARIO_DIR WORK_DIR [--crlf]
"""
import json
import os
import subprocess
import sys

# The calls that write no line, by scenario and level: GetActionInterface
# always; calls before a trace service is stored; calls that the level
# silences. Each entry: (op, actionCode or event, status).
NEGOTIATE = ('negotiate', None, 'QORA_OK')
PS = 'QORA_EVENT_OS_POWER_SOURCE_CHANGED'
SILENT_BY_DEFAULT = [NEGOTIATE]
SILENT = {
    # Before any ActionCreate no trace service is stored; at level 2 a GET
    # that succeeds writes nothing.
    ('events_rebinding', 4): [NEGOTIATE, ('event', PS, 'QORA_E_NOT_INITIALIZED'), ('get', 'NTMP', 'QORA_OK')],
    # ... and event 34 to level 2 is not traced below Debug.
    ('events_rebinding', 3): [NEGOTIATE, ('event', PS, 'QORA_E_NOT_INITIALIZED'),
                              ('event', 'QORA_EVENT_LOG_VERBOSITY_CHANGED', 'QORA_OK'), ('get', 'NTMP', 'QORA_OK')],
    # Below Debug a power-source event while bound writes nothing.
    ('get_codes', 3): [NEGOTIATE, ('event', PS, 'QORA_OK'), ('event', PS, 'QORA_OK')],
    ('set_clear_ac_dc', 3): [NEGOTIATE] + [('event', PS, 'QORA_OK')] * 3,
    # After ActionDestroy the trace service is cleared.
    ('startup_binding', 4): [NEGOTIATE, ('get', 'NTMP', 'QORA_E_UNSPECIFIED')],
    ('startup_binding', 3): [NEGOTIATE, ('get', 'NTMP', 'QORA_E_UNSPECIFIED')],
}

# The run's calls whose lines explain joins to a neighbour's, since the
# level does not show where one call ends and the next begins.
JOINED = {
    # A bound GET that succeeds writes only its binding line at Info level;
    # the silent level change after it lets the next GET's warnings follow
    # on from it.
    ('events_rebinding', 3): [('get', 'NPLH', 'QORA_OK')],
}

# What a call shows at each level: the fields explain must give for it.
SHOWS = {
    4: {'get': {'op', 'code', 'status', 'primitives'}, 'set': {'op', 'code', 'status', 'primitives'},
        'event': {'op', 'event', 'status'}, 'create': {'op', 'status', 'primitives'},
        'destroy': {'op', 'status'}},
    3: {'get': set(), 'set': set(), 'event': set(), 'create': {'op'}, 'destroy': {'op', 'status'}},
}


def run_calls(qora_host, scenario, level):
    """The run's calls in order, each with its trace lines and primitives."""
    out = subprocess.run([qora_host, '--json', '--trace-level', str(level), 'run', scenario],
                         capture_output=True, text=True, check=False).stdout
    calls, lines, prims, log, level = [], 0, [], [], 0
    for text in out.splitlines():
        o = json.loads(text)
        if o['kind'] == 'trace':
            lines += 1
            level = max(level, o['level'])
            log.append(o['text'])
        elif o['kind'] == 'host' and o.get('service') == 'execute-primitive':
            prims.append(o['primitive'])
        elif o['kind'] == 'note' and o['text'].startswith('negotiated:'):
            calls.append({'op': 'negotiate', 'code': None, 'status': 'QORA_OK', 'primitives': [], 'lines': 0,
                          'level': 0})
        elif o['kind'] == 'result':
            call = o.get('call', '')
            op = o.get('op') or ('create' if call == 'CREATE' else 'destroy' if call == 'DESTROY' else 'negotiate')
            calls.append({'op': op, 'code': o.get('actionCode') or o.get('event'), 'status': o['status'],
                          'primitives': prims, 'lines': lines, 'level': level})
            lines, prims, level = 0, [], 0
    return calls, log


def write_log(path, lines, crlf):
    end = '\r\n' if crlf else '\n'
    with open(path, 'w', encoding='latin-1', newline='') as f:
        f.write('2026-12-25 06:00:00.000 [PowerMgr] service started, caf\xe9 mode' + end)
        for n, text in enumerate(lines, 1):
            if n % 4 == 0:  # Latin-1 text
                f.write('2026-12-25 06:00:%02d.%03d [Thermal] sensor 3 read 41.5 \xb0C' % (n % 60, n % 1000) + end)
            if n % 7 == 0:  # UTF-8 text: "Lüfter 1 – 2400 U/min"
                f.write('2026-12-25 06:00:%02d [Fan] L\xc3\xbcfter 1 \xe2\x80\x93 2400 U/min' % (n % 60) + end)
            f.write(('2026-12-25 06:00:%02d.%03d [KORHOST] ' % (n % 60, n % 1000) + text).replace('\n', end))


def explain_calls(qora_host, path):
    r = subprocess.run([qora_host, '--json', 'explain', path], capture_output=True, text=True, check=False)
    calls, violations = [], []
    for text in r.stdout.splitlines():
        o = json.loads(text)
        if o['kind'] == 'result':
            calls.append(o)
        elif o['kind'] == 'violation':
            violations.append(o['where'] + ': ' + o['violation'])
    return calls, violations, r.returncode


# What explain gave, by the highest level of a call's lines and its kind:
# calls, kind told, code or event told, status traced, primitives told.
TALLY = {}


def fits(want, have):
    """Whether what explain says of a call holds for the run's call."""
    if have['op'] not in (want['op'], 'get or set') or (have['op'] == 'get or set' and want['op'] not in ('get', 'set')):
        return False
    code = have.get('actionCode') or have.get('event')
    if code is not None and code != want['code']:
        return False
    if 'status' in have and have['status'] != want['status']:
        return False
    return not have['primitives'] or have['primitives'] == want['primitives']


def compare(run, got):
    """Aligns explain's calls with the run's traced ones, in order. Returns
    the problems and the run's calls that explain could not tell apart from
    a neighbour (their lines joined another call's)."""
    problems, joined, i = [], [], 0
    for n, have in enumerate(got):
        start = i
        while i < len(run) and not fits(run[i], have):
            i += 1
        if i == len(run):
            problems.append('explained call %d (%s) matches no call of the run' % (n, have['text']))
            i = start
            continue
        joined += run[start:i]
        want = run[i]
        tally = TALLY.setdefault((want['level'], want['op']), [0, 0, 0, 0, 0])
        tally[0] += 1
        tally[1] += have['op'] == want['op']
        tally[2] += (have.get('actionCode') or have.get('event')) is not None
        tally[3] += 'status' in have and have.get('statusTraced', True)
        tally[4] += bool(have['primitives'])
        # A call whose lines show Debug gives everything; one at Info its kind.
        shows = SHOWS[4 if want['level'] >= 4 else 3][want['op']]
        if 'op' in shows and have['op'] != want['op']:
            problems.append('call %d: a %s, explained as %s' % (n, want['op'], have['op']))
        if ('code' in shows or 'event' in shows) and (have.get('actionCode') or have.get('event')) is None:
            problems.append('call %d: %s %s, explained without it' % (n, want['op'], want['code']))
        if 'status' in shows and 'status' not in have:
            problems.append('call %d: %s status %s, explained without it' % (n, want['op'], want['status']))
        if 'primitives' in shows and have['primitives'] != want['primitives']:
            problems.append('call %d: primitives %s, explained %s' % (n, want['primitives'], have['primitives']))
        i += 1
    joined += run[i:]
    return problems, joined


def main():
    qora_host, scenarios, work = sys.argv[1:4]
    crlf = '--crlf' in sys.argv
    os.makedirs(work, exist_ok=True)
    failed = False
    print('%-22s %5s %6s %6s %6s %9s %6s  %s' % ('scenario', 'level', 'calls', 'traced', 'silent', 'explained',
                                                'joined', 'result'))
    for name in sorted(f[:-3] for f in os.listdir(scenarios) if f.endswith('.qs')):
        for level in (4, 3):
            calls, log = run_calls(qora_host, os.path.join(scenarios, name + '.qs'), level)
            traced = [c for c in calls if c['lines'] > 0]
            silent = [(c['op'], c['code'], c['status']) for c in calls if c['lines'] == 0]
            path = os.path.join(work, '%s.%d.log' % (name, level))
            write_log(path, log, crlf)
            got, violations, rc = explain_calls(qora_host, path)
            problems, joined = compare(traced, got)
            joined = [(c['op'], c['code'], c['status']) for c in joined]
            if joined != JOINED.get((name, level), []):
                problems.append('calls joined to another %s, expected %s' % (joined, JOINED.get((name, level), [])))
            if silent != SILENT.get((name, level), SILENT_BY_DEFAULT):
                problems.append('silent calls %s, expected %s' % (silent, SILENT.get((name, level), SILENT_BY_DEFAULT)))
            problems += ['violation: ' + v for v in violations]
            if rc != 0:
                problems.append('explain exited %d' % rc)
            print('%-22s %5d %6d %6d %6d %9d %6d  %s' % (name, level, len(calls), len(traced), len(silent), len(got),
                                                        len(joined), 'ok' if not problems else 'FAILED'))
            for p in problems:
                print('    ' + p)
            failed = failed or bool(problems)
    # At Warning and Error level most calls write nothing: explain must find
    # no fault in what is left, and every call it gives must be the run's.
    for name in sorted(f[:-3] for f in os.listdir(scenarios) if f.endswith('.qs')):
        for level in (2, 1):
            calls, log = run_calls(qora_host, os.path.join(scenarios, name + '.qs'), level)
            path = os.path.join(work, '%s.%d.log' % (name, level))
            write_log(path, log, crlf)
            got, violations, rc = explain_calls(qora_host, path)
            problems, _ = compare([c for c in calls if c['lines'] > 0], got)
            # A log with no call of the module left checks nothing: exit status 4.
            expected_rc = 0 if got else 4
            problems += ['violation: ' + v for v in violations]
            if rc != expected_rc:
                problems.append('explain exited %d, expected %d' % (rc, expected_rc))
            print('%-22s %5d %6d %6d %6d %9d %6s  %s' % (name, level, len(calls), sum(c['lines'] > 0 for c in calls),
                                                        sum(c['lines'] == 0 for c in calls), len(got), '-',
                                                        'ok' if not problems else 'FAILED'))
            for p in problems:
                print('    ' + p)
            failed = failed or bool(problems)
    print()
    print('What each level shows (calls explained: kind, code or event, status traced, primitives):')
    print('%-6s %-8s %6s %6s %6s %7s %11s' % ('level', 'call', 'calls', 'kind', 'code', 'status', 'primitives'))
    names = {1: 'Error', 2: 'Warning', 3: 'Info', 4: 'Debug'}
    for (level, op), t in sorted(TALLY.items(), key=lambda kv: (-kv[0][0], kv[0][1])):
        print('%-6s %-8s %6d %6d %6d %7d %11d' % (names.get(level, level), op, *t))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
