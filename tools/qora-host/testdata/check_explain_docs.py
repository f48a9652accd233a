#!/usr/bin/env python3
"""The example of reading a field log in docs/integrators.md stays true: its
log, fed to `qora-host --color never explain ex2.log`, prints exactly the
output the guide shows, with exit status 0 (the example's finding is the
log's, not the module's).

    check_explain_docs.py QORA_HOST GUIDE WORK_DIR
"""
import os
import subprocess
import sys


def blocks(text):
    """The indented blocks after the section's heading, in order."""
    section = text.split('## Reading a field log with qora-host explain', 1)[1]
    found, current = [], []
    for line in section.split('\n'):
        if line.startswith('    '):
            current.append(line[4:])
        elif current:
            found.append('\n'.join(current) + '\n')
            current = []
    if current:
        found.append('\n'.join(current) + '\n')
    return found


def main():
    qora_host, guide, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    with open(guide, encoding='utf-8') as f:
        log, wanted = blocks(f.read())[:2]
    with open(os.path.join(work, 'ex2.log'), 'w') as f:
        f.write(log)
    r = subprocess.run([qora_host, '--color', 'never', 'explain', 'ex2.log'], cwd=work, capture_output=True,
                       text=True)
    if r.stdout != wanted or r.returncode != 0:
        print('the guide shows (exit 0):\n' + wanted + '\nqora-host prints (exit %d):\n' % r.returncode + r.stdout)
        return 1
    print('the guide\'s example holds')
    return 0


if __name__ == '__main__':
    sys.exit(main())
