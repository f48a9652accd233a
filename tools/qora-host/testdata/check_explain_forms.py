#!/usr/bin/env python3
"""qora-host explain on genuine sessions of the module written as logging
pipelines write them. The trace lines of real qora-host sessions (the
scenarios, through --json) are written as a host's log, then transformed: JSON
records under the common message fields (Go's \\u003c escapes too), logfmt,
colour codes, rsyslog's #012, CR CR LF and CR-only line ends, thread ids in
more forms, one thread id on every line, polling calls with 1-second
timestamps, a look-alike of another component, lines cut by the logger, an
export written newest first. Each must explain the same calls as the plain
log, with no violation and exactly the log findings named; the planted faults
(a changed status; a removed exit line where a thread id tells the calls
apart) must still be found under each. qora-host's own outputs
(the text transcript and --json, of the module and of the checked build with
host faults) read back with the calls and host findings of a host log.
Compressed logs (gzip, xz, zstd; on Windows gzip, the others refused by
name), rotation sets and names outside ASCII are read; a log that cannot be
read gets one line and exit status 2.

    check_explain_forms.py QORA_HOST SCENARIOS MODULE CHECKED WORK_DIR [-- RUNNER...]
"""
import json
import os
import re
import subprocess
import sys

MARK = 'KOR_NVAPI:['


def run(command, stdin=None):
    done = subprocess.run(command, capture_output=True, timeout=120, input=stdin)
    return done.returncode, done.stdout.decode('utf-8', 'replace').replace('\r\n', '\n')


def records(runner, host, module, script, options):
    """The module's trace lines (each a message as the host receives it) of a session."""
    status, out = run(runner + [host, '--json', '--module', module, *options, 'run', script])
    found = [e['text'] for e in map(json.loads, out.splitlines()) if e['kind'] == 'trace']
    if not found:
        sys.exit('no trace line from %s (exit %d)' % (script, status))
    return found


def stamp(i, coarse=False):
    return '2026-12-25 07:%02d:%02d%s' % (i // 3600 % 60, (i // 60 if coarse else i) % 60,
                                         '' if coarse else '.%03d' % (i % 1000))


def host_log(recs, prefix, end='\n'):
    """Each message behind the host's prefix; its inner lines as the module wrote them."""
    out = []
    for i, r in enumerate(recs):
        out.append(prefix(i) + r.rstrip('\n').replace('\n', end) + end)
    return ''.join(out)


def go_json(value):
    return json.dumps(value).replace('<', '\\u003c').replace('>', '\\u003e').replace('&', '\\u0026')


def logfmt_quote(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n') + '"'


def plain(i):
    return stamp(i) + ' [KORHOST] '


def tid(i):
    return stamp(i) + ' [KORHOST] [tid 4242] '


# (name, records -> text). Every form holds the same calls as the plain log.
FORMS = [
    ('plain', lambda r: host_log(r, plain)),
    ('crcrlf', lambda r: host_log(r, plain, '\r\r\n')),
    ('cr_only', lambda r: host_log(r, plain, '\r')),
    ('json_message', lambda r: ''.join(json.dumps({'time': stamp(i), 'level': 'info', 'message': t}) + '\n'
                                       for i, t in enumerate(r))),
    ('json_msg_go_escapes', lambda r: ''.join(go_json({'ts': stamp(i), 'msg': t.rstrip('\n'), 'caller': 'host.go:12'})
                                              + '\n' for i, t in enumerate(r))),
    ('json_MESSAGE_journald', lambda r: ''.join(json.dumps({'__REALTIME_TIMESTAMP': str(1766646000000000 + i),
                                                            '_PID': '1234', 'PRIORITY': '6',
                                                            'MESSAGE': t.rstrip('\n')}, ensure_ascii=True) + '\n'
                                                for i, t in enumerate(r))),
    ('json_other_field', lambda r: ''.join(json.dumps({'line': t, 'host': 'pc-17', 'n': i}) + '\n'
                                           for i, t in enumerate(r))),
    ('logfmt', lambda r: ''.join('time=%s level=info tid=7 msg=%s component=korhost\n' % (stamp(i), logfmt_quote(t))
                                 for i, t in enumerate(r))),
    ('colour', lambda r: ''.join('\x1b[32m' + l + '\x1b[0m\n' for l in host_log(r, plain).splitlines())),
    ('colour_module_part', lambda r: ''.join(plain(i) + '\x1b[1;36m' + t.rstrip('\n') + '\x1b[0m\n'
                                             for i, t in enumerate(r))),
    ('rsyslog_012', lambda r: ''.join('Dec 25 07:00:%02d pc-17 korhost[1234]: %s\n' % (i % 60, t.rstrip('\n').replace('\n', '#012'))
                                      for i, t in enumerate(r))),
    ('rfc5424_tid', lambda r: ''.join('<14>1 2026-12-25T07:00:%02d.%03dZ pc-17 korhost 1234 - [meta tid="4242"] %s\n'
                                      % (i % 60, i % 1000, t.rstrip('\n').replace('\n', '\n'))
                                      for i, t in enumerate(r))),
    ('tab_column', lambda r: host_log(r, lambda i: stamp(i) + '\t4242\tINFO\t')),
    ('bare_number_column', lambda r: host_log(r, lambda i: stamp(i) + ' 4242 korhost: ')),
    ('one_tid', lambda r: host_log(r, tid)),
    ('one_tid_crcrlf', lambda r: host_log(r, tid, '\r\r\n')),
    ('coarse_timestamps', lambda r: host_log(r, lambda i: stamp(i, True) + ' [KORHOST] ')),
    # What worked before stays working: byte-order marks, UTF-16, another
    # component's Windows-1252 bytes, mixed line ends.
    ('utf8_bom', lambda r: '\ufeff' + host_log(r, plain)),
    ('utf16le_bom_crcrlf', lambda r: b'\xff\xfe' + host_log(r, plain, '\r\r\n').encode('utf-16-le')),
    ('utf16be_no_bom', lambda r: host_log(r, plain, '\r\n').encode('utf-16-be')),
    ('windows1252_other_lines', lambda r: b''.join(l + b'07:00:00 [Fan] L\xfcfter \x80 5 \x93ok\x94\r\n'
                                                   for l in host_log(r, plain).encode().splitlines(keepends=True))),
    ('mixed_crlf_lf', lambda r: ''.join(l + ('\r\n' if i % 2 else '\n')
                                        for i, l in enumerate(host_log(r, plain).splitlines()))),
    # An event viewer's export: the records newest first, each as it was written.
    ('newest_first', lambda r: ''.join(reversed([plain(i) + t.rstrip('\n') + '\n' for i, t in enumerate(r)]))),
    ('look_alike', lambda r: host_log(r[:6], plain) + plain(6) + 'XKOR_NVAPI:[ActionGet@ext_iface.cpp#12]<5 ms>: '
     'Debug: Executing KOR GET Action: 0x504D544E\n' + host_log(r[6:], plain)),
]

def cut_by_logger(text, limit):
    """Each line longer than the logger's buffer cut there, the rest on a line of its own."""
    out = []
    for line in text.splitlines():
        while len(line.encode()) > limit:
            out.append(line[:limit])
            line = line[limit:]
        out.append(line)
    return ''.join(l + '\n' for l in out)


def long_prefix(limit):
    """A prefix that leaves 140 bytes of the logger's buffer: the longest lines of the module are cut."""
    return lambda i: tid(i) + '[ctx ' + 'x' * (limit - 140 - len(tid(i)) - 7) + '] '


FORMS += [
    ('cut_at_1024', lambda r: cut_by_logger(host_log(r, long_prefix(1024)), 1024)),
    ('cut_at_4096', lambda r: cut_by_logger(host_log(r, long_prefix(4096)), 4096)),
]

# The forms where the logger cut lines: each cut line is a log finding, and
# what the call lost with it is none of the module's.
CUT = {'cut_at_1024', 'cut_at_4096'}


def explain(runner, host, path, *options):
    status, out = run(runner + [host, '--json', *options, 'explain', path])
    entries = [json.loads(l) for l in out.splitlines() if l.startswith('{')]
    verdict = entries[-1] if entries and entries[-1]['kind'] == 'verdict' else {}
    kinds = {}
    for e in entries:
        if e['kind'] == 'log-finding':
            kinds[e['findingKind']] = kinds.get(e['findingKind'], 0) + 1
    calls = [(e.get('op'), e.get('status')) for e in entries if e['kind'] == 'result']
    hosts = [e['message'] for e in entries if e['kind'] == 'host-finding']
    return status, calls, verdict.get('violations', -1), kinds, hosts


# The forms whose prefix carries a thread id: there a line missing inside a
# call is the module's fault, not what interleaving (or a cut line) may
# explain.
# The forms whose thread id a single-thread session's log shows: a removed
# exit line is then a violation. (A number column that holds one value on
# every line may be the process or the day: it is no thread id by itself.)
THREADED = {'logfmt', 'rfc5424_tid', 'one_tid', 'one_tid_crcrlf'}


def first_get_exit(recs):
    """The first GET's exit line (at Info level, which has none, ActionDestroy's)."""
    for function in ('[ActionGet@', '[ActionDestroy@'):
        for i, t in enumerate(recs):
            if function in t and 'Exit status = QORA_OK(0)' in t:
                return i
    raise SystemExit('no exit line to plant a fault in')


def without_an_exit_line(recs):
    """The exit line of the first GET removed (ActionDestroy's at Info level)."""
    i = first_get_exit(recs)
    return recs[:i] + recs[i + 1:]


def status_changed(recs):
    """The first GET's exit line (ActionDestroy's at Info level) names QORA_OK but carries 7."""
    i = first_get_exit(recs)
    return recs[:i] + [recs[i].replace('QORA_OK(0)', 'QORA_OK(7)')] + recs[i + 1:]


def compressed(tool, data):
    return subprocess.run([tool, '-c'], input=data, capture_output=True, check=True).stdout


def files(runner, host, module, scenarios, work):
    """Compressed logs, rotation sets, a name outside ASCII, logs that cannot be read."""
    problems = []
    windows = bool(runner)
    recs = records(runner, host, module, os.path.join(scenarios, 'get_codes.qs'), ['--trace-level', '4'])
    text = host_log(recs, tid).encode()
    folder = os.path.join(work, 'files')
    os.makedirs(folder, exist_ok=True)

    def write(name, data):
        path = os.path.join(folder, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def expect(what, path_or_paths, status, calls=None, stdout=None):
        paths = path_or_paths if isinstance(path_or_paths, list) else [path_or_paths]
        done = subprocess.run(runner + [host, '--color', 'never', '--quiet', 'explain', *paths], capture_output=True,
                              timeout=120)
        out = done.stdout.decode('utf-8', 'replace').replace('\r\n', '\n')
        err = done.stderr.decode('utf-8', 'replace').replace('\r\n', '\n')
        verdict = out.strip().splitlines()[-1] if out.strip() else ''
        ok = done.returncode == status
        if calls is not None:
            ok = ok and verdict == 'PASS: %d calls explained, 0 violations' % calls
        if stdout is not None:
            ok = ok and re.fullmatch(stdout, err.strip()) is not None and len(err.strip().splitlines()) == 1
        if not ok:
            problems.append('%s: exit %d, %r, stderr %r' % (what, done.returncode, verdict, err.strip()))

    plain_path = write('plain.log', text)
    done = explain(runner, host, plain_path)
    calls = len(done[1])
    expect('gzip', write('host.log.gz', compressed('gzip', text)), 0, calls)
    expect('gzip, two members', write('two.gz', compressed('gzip', text[:5000]) + compressed('gzip', text[5000:])), 0,
           calls)
    for tool, suffix in (('xz', 'xz'), ('zstd', 'zst')):
        path = write('host.log.' + suffix, compressed(tool, text))
        if windows:
            expect(tool + ' on Windows', path, 2,
                   stdout=r'qora-host: cannot read .*: a log compressed with %s: this build reads gzip only; '
                          r'decompress it first' % tool)
        else:
            expect(tool, path, 0, calls)
            expect(tool + ' cut short', write('cut.' + suffix, compressed(tool, text)[:2000]), 2,
                   stdout=r'qora-host: cannot read .*: the %s data ends early \(a cut file\?\)' % tool)
    expect('gzip cut short', write('cut.gz', compressed('gzip', text)[:2000]), 2,
           stdout=r'qora-host: cannot read .*: the gzip data ends early \(a cut file\?\)')
    expect('gzip corrupt', write('bad.gz', b'\x1f\x8b' + b'\xff' * 64), 2,
           stdout=r'qora-host: cannot read .*: the gzip data is corrupt \(.*\)')
    # A rotation set, cut inside calls, read oldest first as one stream: the
    # calls are the whole log's.
    lines = text.splitlines(keepends=True)
    third = len(lines) // 3
    rotated = os.path.join(folder, 'rotated')
    os.makedirs(rotated, exist_ok=True)
    parts = [('host.log.2', b''.join(lines[:third])), ('host.log.1.gz', compressed('gzip', b''.join(lines[third:2 * third]))),
             ('host.log', b''.join(lines[2 * third:]))]
    for name, data in parts:
        with open(os.path.join(rotated, name), 'wb') as f:
            f.write(data)
    expect('a rotation set in a folder', rotated, 0, calls)
    expect('a rotation set on the command line, newest first',
           [os.path.join(rotated, n) for n in ('host.log', 'host.log.1.gz', 'host.log.2')], 0, calls)
    expect('a name outside ASCII', write('démo ü.log', text), 0, calls)
    os.makedirs(os.path.join(folder, 'été'), exist_ok=True)
    expect('a folder outside ASCII', os.path.dirname(write(os.path.join('été', 'a.log'), text)), 0, calls)
    return problems


def main(argv):
    runner = []
    if '--' in argv:
        runner = argv[argv.index('--') + 1:]
        argv = argv[:argv.index('--')]
    if len(argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    host, scenarios, module, checked, work = argv[1:6]
    os.makedirs(work, exist_ok=True)
    problems = []
    # At Info level consecutive GETs write the same line: with coarse
    # timestamps polling calls are byte for byte the same, and no duplicate.
    for scenario, level in (('get_codes', '4'), ('events_rebinding', '4'), ('get_codes', '3')):
        recs = records(runner, host, module, os.path.join(scenarios, scenario + '.qs'), ['--trace-level', level])
        scenario += '.' + level
        base = None
        for name, form in FORMS:
            planted_faults = [('', recs), ('.status_changed', status_changed(recs))]
            if name in THREADED and level == '4':
                planted_faults.append(('.no_exit', without_an_exit_line(recs)))
            for planted, lines in planted_faults:
                path = os.path.join(work, '%s.%s%s.log' % (scenario, name, planted))
                data = form(lines)
                with open(path, 'wb') as f:
                    f.write(data if isinstance(data, bytes) else data.encode())
                status, calls, violations, kinds, _ = explain(runner, host, path)
                where = '%s %s%s' % (scenario, name, planted)
                if planted:
                    # Under every form the fault is still found.
                    if violations < 1 or status != 1:
                        problems.append('%s: the planted fault is not found (%d violations, exit %d)'
                                        % (where, violations, status))
                    continue
                if base is None:
                    base = calls
                if name in CUT:
                    if violations != 0 or set(kinds) != {'cut off'} or status != 0:
                        problems.append('%s: %d violations, log findings %s, exit %d' % (where, violations, kinds, status))
                    continue
                if calls != base or violations != 0 or kinds or status != 0:
                    problems.append('%s: %d calls (the plain log %d), %d violations, log findings %s, exit %d'
                                    % (where, len(calls), len(base), violations, kinds, status))
        print('%s: %d forms read' % (scenario, len(FORMS)))

    problems += files(runner, host, module, scenarios, work)

    # qora-host's own outputs: the text transcript and --json read back give
    # the calls and the host findings of the host's log of the same session.
    for label, lib, faults in (('module', module, []), ('checked', checked, ['--host-fault=event=44:7'])):
        status, out = run(runner + [host, '--json', '--module', lib, *faults, 'demo'])
        # The host's log holds what the trace service was handed, the
        # checked build's reports among the module's other lines.
        lines = [e['text'] for e in map(json.loads, out.splitlines()) if e['kind'] == 'trace']
        log = os.path.join(work, 'demo.%s.log' % label)
        with open(log, 'w', encoding='utf-8', newline='') as f:
            f.write(''.join(l if l.endswith('\n') else l + '\n' for l in lines))
        expected = explain(runner, host, log)
        for form, options in (('json', ['--json']), ('text', ['--color', 'never']), ('colour', ['--color', 'always'])):
            _, out = run(runner + [host, *options, '--module', lib, *faults, 'demo'])
            path = os.path.join(work, 'demo.%s.%s' % (label, form))
            with open(path, 'w', encoding='utf-8', newline='') as f:
                f.write(out)
            got = explain(runner, host, path)
            if got[1:] != expected[1:] or got[0] != expected[0]:
                problems.append('qora-host %s output of the %s build: exit %d, %d calls, %d violations, %s, host '
                                'findings %s; its log: exit %d, %d calls, %d violations, %s, host findings %s'
                                % (form, label, got[0], len(got[1]), got[2], got[3], got[4], expected[0],
                                   len(expected[1]), expected[2], expected[3], expected[4]))
        if label == 'checked' and len(expected[4]) != 1:
            problems.append('the checked build\'s log gives host findings %s' % expected[4])
    for p in problems:
        print('FAIL: ' + p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
