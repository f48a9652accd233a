#!/usr/bin/env python3
"""The reader of the planted-fault list refuses what no harness could run:
a broken stanza, an unknown harness or field, and a fault whose anchor no
longer finds its line, in a source or in a log.

    fault_list_test.py SCRIPTS_DIR WORK_DIR
"""
import os
import sys

sys.path.insert(0, sys.argv[1])
import faults  # noqa: E402

SUITE = 'id: a\nharness: suite\nfile: f.cpp\nfrom: x < n\nto: false\nkind: size-pass\nwhy: w\n'
LOG = 'id: b\nharness: explain\nedit: remove\nline: Exit\nexpect: violation: v\nwhy: w\n'

# (list, what the error must say)
BROKEN = [
    (SUITE.replace('harness: suite\n', ''), 'lacks "harness:"'),
    (SUITE.replace('harness: suite', 'harness: suit'), 'unknown harness "suit"'),
    (SUITE + 'with: y\n', '"with:" is not a field of a fault of harness suite'),
    (SUITE + 'colour: y\n', 'not a "key: value" line of a fault: colour: y'),
    (SUITE.replace('kind: size-pass', 'kind: size'), 'unknown kind "size"'),
    (SUITE.replace('to: false', 'to: x < n'), 'changes nothing'),
    (SUITE.replace('why: w\n', ''), 'lacks "why:"'),
    (SUITE + '\n' + SUITE, 'fault name "a" is used twice'),
    (SUITE.replace('id: a', 'id: A b'), 'fault name "A b"'),
    (SUITE + 'file: g.cpp\n', '"file:" twice in one fault'),
    (LOG.replace('edit: remove', 'edit: delete'), 'unknown edit "delete"'),
    (LOG.replace('edit: remove', 'edit: swap'), 'a swap lacks "with:"'),
    (LOG + 'from: x\n', '"from:" is not a field of a fault of harness explain'),
    (LOG + 'occurrence: 0\n', '"occurrence:" is a number from 1 or "last"'),
    (LOG.replace('expect: violation: v', 'expect: v'), '"expect:" is "violation: TEXT" or "log: TEXT"'),
    (LOG + 'lost: 1\n', '"lost:" goes only with "expect: log: ..."'),
    (LOG.replace('edit: remove', 'edit: insert'), 'either "text:" (a line) or "bytes:"'),
    ('# only a comment\n', 'lists no fault'),
]

SOURCE = 'int f(int n) {\n  if (x < n) return 1;\n  if (x < n) return 2;\n}\n'
# (fields, what the error must say)
STALE_SOURCES = [
    ({'from': 'x < n'}, 'anchor is on 2 lines, not one: x < n'),
    ({'line': 'return 3', 'from': 'x < n'}, 'anchor is on 0 lines, not one: return 3'),
    ({'after': 'return 1', 'line': 'return 1', 'from': 'x < n'}, 'anchor is on no line after the "after" text'),
    ({'line': 'return 1', 'from': 'n'}, '"from" text occurs 2 times on line 2, not once: n'),
]
LOG_LINES = ['a <5 ms>: Exit\n', 'b <6 ms>: Entry\n', 'c <7 ms>: Exit\n']
STALE_LOGS = [
    ({'edit': 'remove', 'line': 'Exit'}, '"line" text is on 2 log lines, not one: Exit'),
    ({'edit': 'remove', 'line': 'Exit', 'occurrence': '3'}, '"line" text is on 2 log lines, fewer than 3'),
    ({'edit': 'swap', 'line': 'Exit', 'occurrence': 'last', 'with': 'Entry'}, '"with" text is on no log line after'),
    ({'edit': 'replace', 'line': 'Entry', 'from': 'x', 'to': 'y'}, '"from" text occurs 0 times on log line 2'),
]


def refusal(action):
    try:
        action()
    except faults.FaultError as e:
        return str(e)
    return None


def main():
    work = sys.argv[2]
    os.makedirs(work, exist_ok=True)
    failed = False

    def expect(what, error, wanted):
        nonlocal failed
        ok = error is not None and wanted in error
        failed = failed or not ok
        print('%s: %s' % ('ok' if ok else 'FAILED', what))
        if not ok:
            print('    wanted an error with: %s\n    got: %s' % (wanted, error))

    for number, (text, wanted) in enumerate(BROKEN, 1):
        path = os.path.join(work, 'broken-%d.txt' % number)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)
        expect('list %d refused' % number, refusal(lambda: faults.read(path)), wanted)
    for fields, wanted in STALE_SOURCES:
        fault = dict({'to': 'false'}, **fields)
        expect('source fault %s refused' % fields, refusal(lambda: faults.apply_source(fault, SOURCE)), wanted)
    for fields, wanted in STALE_LOGS:
        expect('log fault %s refused' % fields, refusal(lambda: faults.apply_log(fields, LOG_LINES)), wanted)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
