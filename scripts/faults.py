#!/usr/bin/env python3
"""The one reader of scripts/mutants.txt, the list of planted faults (its
head describes the format). Each fault names the harness that must catch it:

  suite    a change of the module's sources that a test program of the
           module must notice (scripts/mutants.sh)
  fuzz     a change of the module's sources that the session fuzzer must
           find (scripts/fuzz.sh)
  explain  an edit of a clean log that `qora-host explain` must report with
           the finding named (tools/qora-host/testdata/explain_faults.py)

explain_faults.py imports this module; the scripts run it:

  faults.py entries HARNESS    one line per fault of HARNESS, in the list's
                               order, its fields separated by \\x1f: number
                               (counted within the harness), id, file, after,
                               line, from, to, kind, build (module unless
                               the fault says checked), why
  faults.py place ID...        the line each source fault named changes, as
                               "id<TAB>file:line"; fails naming each fault
                               whose anchor no longer finds its line
  faults.py apply ID OUTPUT    writes the fault's file, changed, into OUTPUT
                               and prints the number of the changed line
  faults.py check              reads the whole list and checks that every
                               source fault, of any harness, finds its line
                               (the suite runs it, ahead of the harnesses)

A list that breaks the format, and a fault that no longer applies, fail with
one line each and exit status 2.
"""
import os
import random
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIST = os.path.join(ROOT, 'scripts', 'mutants.txt')

HARNESSES = ('suite', 'fuzz', 'explain')
SOURCE_KINDS = (
    # checks of the host's input and trace lines, made to let everything through
    'size-pass', 'size-bound', 'size-strict', 'status-pass', 'null-pass', 'check-pass', 'level-never',
    # the checked build's reports of the host's breaches, made never written
    'report-never',
    # results the module computes, made wrong
    'text-change', 'row-change', 'status-change', 'copy-short')
# The fields of an edit of a log beyond line, occurrence, expect and lost.
EDITS = {
    'remove': (),
    'replace': ('from', 'to'),
    'swap': ('with',),
    'insert': ('text', 'bytes'),
    'truncate': (),
    'shift-time': ('by',),
}
REQUIRED = {
    'source': ('id', 'harness', 'file', 'from', 'to', 'kind', 'why'),
    'explain': ('id', 'harness', 'edit', 'line', 'expect', 'why'),
}
OPTIONAL = {
    'source': ('after', 'line', 'build'),
    'explain': ('occurrence', 'lost'),
}
KEYS = {k for group in (REQUIRED, OPTIONAL) for keys in group.values() for k in keys} | {
    k for keys in EDITS.values() for k in keys}
# Fields whose value may be empty: what replaces the text.
MAY_BE_EMPTY = ('to',)
SOURCE_FIELDS = ('number', 'id', 'file', 'after', 'line', 'from', 'to', 'kind', 'build', 'why')
# The module a suite fault is built into: the module's own build, or the
# checked build (the host checks compiled in).
BUILDS = ('module', 'checked')


class FaultError(Exception):
    """A list that breaks the format or a fault that does not apply."""


def family(harness):
    return 'explain' if harness == 'explain' else 'source'


def read(path=LIST):
    """Every fault of the list, in its order, as dicts of its fields plus
    'number' (its place among its harness's faults)."""
    try:
        with open(path, encoding='utf-8') as f:
            text = f.read()
    except OSError as e:
        raise FaultError('%s: %s' % (path, e.strerror))
    faults, counts, seen = [], {}, set()
    stanza, start = {}, 0

    shown = os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path

    def fail(line, message):
        raise FaultError('%s:%d: %s' % (shown, line, message))

    def flush():
        if not stanza:
            return
        name = stanza.get('id', '?')
        harness = stanza.get('harness')
        if harness is None:
            fail(start, 'fault "%s" lacks "harness:"' % name)
        if harness not in HARNESSES:
            fail(start, 'fault "%s" names the unknown harness "%s" (known: %s)' % (name, harness, ', '.join(HARNESSES)))
        kind = family(harness)
        allowed = set(REQUIRED[kind]) | set(OPTIONAL[kind])
        if kind == 'explain':
            edit = stanza.get('edit')
            if edit is not None and edit not in EDITS:
                fail(start, 'fault "%s" has the unknown edit "%s" (known: %s)' % (name, edit, ', '.join(EDITS)))
            allowed |= set(EDITS.get(edit, ()))
        for key in stanza:
            if key not in allowed:
                fail(start, 'fault "%s": "%s:" is not a field of a fault of harness %s' % (name, key, harness))
        for key in REQUIRED[kind]:
            if key not in stanza:
                fail(start, 'fault "%s" lacks "%s:"' % (name, key))
        if not re.fullmatch(r'[a-z0-9][a-z0-9-]*', name):
            fail(start, 'fault name "%s" is not of lower-case letters, digits and "-" (it names files and targets)' % name)
        if name in seen:
            fail(start, 'fault name "%s" is used twice' % name)
        seen.add(name)
        if kind == 'source':
            if stanza['from'] == stanza['to']:
                fail(start, 'fault "%s" changes nothing' % name)
            if stanza['kind'] not in SOURCE_KINDS:
                fail(start, 'fault "%s" has unknown kind "%s"' % (name, stanza['kind']))
            if 'build' in stanza and harness != 'suite':
                fail(start, 'fault "%s": "build:" goes only with harness suite' % name)
            if stanza.get('build', 'module') not in BUILDS:
                fail(start, 'fault "%s" has unknown build "%s" (known: %s)' % (name, stanza['build'], ', '.join(BUILDS)))
        else:
            check_log_fault(stanza, lambda message: fail(start, 'fault "%s": %s' % (name, message)))
        counts[harness] = counts.get(harness, 0) + 1
        faults.append(dict(stanza, number=counts[harness]))
        stanza.clear()

    for number, line in enumerate(text.split('\n'), 1):
        if line.startswith('#'):
            continue
        if line.strip(' \t\r') == '':
            flush()
            continue
        key, colon, value = line.partition(':')
        if not colon or key not in KEYS:
            fail(number, 'not a "key: value" line of a fault: ' + line)
        value = value.lstrip(' ').rstrip(' \t')
        if '\t' in value or '\x1f' in value:
            fail(number, 'tab in a value')
        if key in stanza:
            fail(number, '"%s:" twice in one fault' % key)
        if value == '' and key not in MAY_BE_EMPTY:
            fail(number, '"%s:" is empty' % key)
        if not stanza:
            start = number
        stanza[key] = value
    flush()
    if not faults:
        raise FaultError('%s lists no fault' % shown)
    return faults


def check_log_fault(fault, fail):
    occurrence = fault.get('occurrence', '1')
    if occurrence != 'last' and not re.fullmatch(r'[1-9][0-9]*', occurrence):
        fail('"occurrence:" is a number from 1 or "last", not "%s"' % occurrence)
    if not re.fullmatch(r'[0-9]+', fault.get('lost', '0')):
        fail('"lost:" is a number of calls, not "%s"' % fault['lost'])
    edit = fault['edit']
    for key in EDITS[edit]:
        if key not in fault and edit != 'insert':
            fail('a %s lacks "%s:"' % (edit, key))
    if edit == 'insert' and ('text' in fault) == ('bytes' in fault):
        fail('an insert gives either "text:" (a line) or "bytes:" (a random blob)')
    if 'bytes' in fault and not re.fullmatch(r'[1-9][0-9]*', fault['bytes']):
        fail('"bytes:" is a positive number, not "%s"' % fault['bytes'])
    if 'by' in fault and not re.fullmatch(r'[+-]?[1-9][0-9]*', fault['by']):
        fail('"by:" is a number of milliseconds, not "%s"' % fault['by'])
    if edit == 'replace' and fault['from'] == fault['to']:
        fail('the replace changes nothing')
    kind, colon, wanted = fault['expect'].partition(': ')
    if not colon or kind not in ('violation', 'log') or not wanted:
        fail('"expect:" is "violation: TEXT" or "log: TEXT", not "%s"' % fault['expect'])
    if 'lost' in fault and kind != 'log':
        fail('"lost:" goes only with "expect: log: ...", where the calls read are counted')


def of(harness, path=LIST):
    """The faults of one harness."""
    if harness not in HARNESSES:
        raise FaultError('unknown harness "%s" (known: %s)' % (harness, ', '.join(HARNESSES)))
    return [f for f in read(path) if f['harness'] == harness]


def find(faults, name):
    for f in faults:
        if f['id'] == name:
            return f
    raise FaultError('no fault named "%s"' % name)


# ---------------------------------------------------------------------------
# Source faults: "line" (or "from") is the anchor, on exactly one line of the
# file, or with "after" the first line after the one line that holds "after";
# "from" occurs exactly once on that line.

def apply_source(fault, text):
    """The file's text with the fault, and the number of the line changed."""
    lines = text.split('\n')
    anchor = fault.get('line') or fault['from']
    after = fault.get('after')
    if after:
        hits = [i for i, l in enumerate(lines) if after in l]
        if len(hits) != 1:
            raise FaultError('"after" text is on %d lines, not one: %s' % (len(hits), after))
        target = next((i for i in range(hits[0] + 1, len(lines)) if anchor in lines[i]), None)
        if target is None:
            raise FaultError('anchor is on no line after the "after" text: ' + anchor)
    else:
        hits = [i for i, l in enumerate(lines) if anchor in l]
        if len(hits) != 1:
            raise FaultError('anchor is on %d lines, not one: %s' % (len(hits), anchor))
        target = hits[0]
    count = lines[target].count(fault['from'])
    if count != 1:
        raise FaultError('"from" text occurs %d times on line %d, not once: %s' % (count, target + 1, fault['from']))
    lines[target] = lines[target].replace(fault['from'], fault['to'])
    return '\n'.join(lines), target + 1


def read_source(fault):
    # latin-1 keeps every byte as it is, whatever the file's encoding.
    path = os.path.join(ROOT, fault['file'])
    if not os.path.isfile(path):
        raise FaultError('no file ' + fault['file'])
    with open(path, encoding='latin-1', newline='') as f:
        return f.read()


# ---------------------------------------------------------------------------
# Log faults: the line edited is the one holding "line" (its "occurrence":
# the n-th such line, or the last; without it the text must be on exactly
# one line).

def apply_log(fault, lines):
    """The log's lines (each with its line end) with the fault's edit."""
    lines = list(lines)
    i = log_line(lines, fault['line'], fault.get('occurrence'))
    edit = fault['edit']
    if edit == 'remove':
        del lines[i]
    elif edit == 'replace':
        count = lines[i].count(fault['from'])
        if count != 1:
            raise FaultError('"from" text occurs %d times on log line %d, not once: %s' % (count, i + 1, fault['from']))
        lines[i] = lines[i].replace(fault['from'], fault['to'])
    elif edit == 'swap':
        j = next((j for j in range(i + 1, len(lines)) if fault['with'] in lines[j]), None)
        if j is None:
            raise FaultError('"with" text is on no log line after line %d: %s' % (i + 1, fault['with']))
        lines[i], lines[j] = lines[j], lines[i]
    elif edit == 'insert':
        if 'text' in fault:
            inserted = fault['text'] + '\n'
        else:
            rng = random.Random(7)
            inserted = bytes(rng.randrange(256) for _ in range(int(fault['bytes']))).decode('latin-1') + '\n'
        lines.insert(i, inserted)
    elif edit == 'truncate':
        lines[i:] = [lines[i][:len(lines[i]) // 2]]
    elif edit == 'shift-time':
        shifted, count = re.subn(r'<(\d+) ms>', lambda m: '<%d ms>' % (int(m.group(1)) + int(fault['by'])), lines[i])
        if count != 1:
            raise FaultError('log line %d carries %d times "<N ms>", not one' % (i + 1, count))
        lines[i] = shifted
    return lines


def log_line(lines, text, occurrence):
    hits = [i for i, l in enumerate(lines) if text in l]
    if occurrence is None:
        if len(hits) != 1:
            raise FaultError('"line" text is on %d log lines, not one: %s' % (len(hits), text))
        return hits[0]
    if occurrence == 'last':
        if not hits:
            raise FaultError('"line" text is on no log line: ' + text)
        return hits[-1]
    if len(hits) < int(occurrence):
        raise FaultError('"line" text is on %d log lines, fewer than %s: %s' % (len(hits), occurrence, text))
    return hits[int(occurrence) - 1]


def place(faults):
    """(id, file:line) of each source fault; fails naming every one that
    does not apply."""
    placed, bad = [], []
    for f in faults:
        try:
            _, at = apply_source(f, read_source(f))
            placed.append((f['id'], '%s:%d' % (f['file'], at)))
        except FaultError as e:
            bad.append('%s %s %s (%s): %s' % (f['harness'], f['number'], f['id'], f['file'], e))
    if bad:
        raise FaultError('\n'.join(bad))
    return placed


# ---------------------------------------------------------------------------

def main(argv):
    usage = 'usage: faults.py entries HARNESS | place ID... | apply ID OUTPUT | check'
    if not argv:
        raise FaultError(usage)
    command, args = argv[0], argv[1:]
    if command == 'entries' and len(args) == 1:
        for f in of(args[0]):
            if family(f['harness']) != 'source':
                raise FaultError('entries lists source faults; %s faults are read by importing faults.py' % args[0])
            print('\x1f'.join(str(f.get(k, 'module' if k == 'build' else '')) for k in SOURCE_FIELDS))
    elif command == 'place' and args:
        faults = [f for f in read() if family(f['harness']) == 'source']
        for name, at in place([find(faults, name) for name in args]):
            print('%s\t%s' % (name, at))
    elif command == 'check' and not args:
        faults = read()
        place([f for f in faults if family(f['harness']) == 'source'])
        print('faults: %s; every source fault finds its line' % ', '.join(
            '%d %s' % (sum(f['harness'] == h for f in faults), h) for h in HARNESSES))
    elif command == 'apply' and len(args) == 2:
        f = find([f for f in read() if family(f['harness']) == 'source'], args[0])
        text, at = apply_source(f, read_source(f))
        with open(args[1], 'w', encoding='latin-1', newline='') as out:
            out.write(text)
        print(at)
    else:
        raise FaultError(usage)


if __name__ == '__main__':
    try:
        main(sys.argv[1:])
    except FaultError as e:
        for line in str(e).split('\n'):
            print('faults: ' + line, file=sys.stderr)
        sys.exit(2)
