"""Runs every scenario and the demo at trace level 4 with each module given
and checks that each trace line points at the call that wrote it: the
FILE#LINE of its prefix must name a source file of the module, and the line
must be the one on which a trace call of that file begins (a KOR_TRACE call
of the line's level or a KOR_HOST_CHECK call, the checked build's reports)
and, where the call names its function as a literal, of the line's function.
Only the first line of a call counts, whatever compiler built the module.

    python3 check_trace_sources.py SOURCES QORA-HOST MODULE... -- SCENARIO...

QORA_HOST_RUNNER, when set, is the command that runs QORA-HOST (Wine for a
Windows build), its words separated by ';'. A run may fail its expectations
(exit status 1: the checked build reports the host's breaches that some
scenarios commit on purpose) but must write trace lines.
"""
import os
import re
import subprocess
import sys

PREFIX = re.compile(r"KOR_NVAPI:\[([^@\]]*)@([^#\]]*)#(\d+)\]<[^>]*>: (\w+):")
TRACE_CALL = re.compile(r"\b(KOR_TRACE|KOR_HOST_CHECK)\s*\(")


def parse_head(text, start):
    """The arguments of the macro call whose '(' is at start, as text, and
    the offset just past its ')'. String and character literals are
    skipped."""
    depth = 0
    arguments = []
    argument_start = start + 1
    i = start
    while i < len(text):
        c = text[i]
        if c in "\"'":
            i += 1
            while text[i] != c:
                i += 2 if text[i] == "\\" else 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                arguments.append(text[argument_start:i].strip())
                return arguments, i + 1
        elif c == "," and depth == 1:
            arguments.append(text[argument_start:i].strip())
            argument_start = i + 1
        i += 1
    raise ValueError("unterminated trace call at offset %d" % start)


LEVELS = {"kError": "Error", "kWarning": "Warning", "kInfo": "Info", "kDebug": "Debug"}


def trace_calls(path):
    """Every trace call in the file: the line it begins on, its level word
    (None for a host check, which reports at Error or Warning) and its
    function name (None where not literal). A call whose macro arguments do
    not close on the line where it begins is refused: compilers number such
    a call by different lines."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    calls = []
    for match in TRACE_CALL.finditer(text):
        line_start = text.rfind("\n", 0, match.start()) + 1
        before = text[line_start:match.start()].lstrip()
        if before.startswith("#define") or before.startswith("//"):
            continue
        arguments, end = parse_head(text, match.end() - 1)
        first = text.count("\n", 0, match.start()) + 1
        if text.count("\n", match.start(), end) != 0:
            sys.exit("%s:%d: the %s call's own arguments span several lines"
                     % (path, first, match.group(1)))
        if match.group(1) == "KOR_TRACE":
            level = LEVELS.get(arguments[0].split("::")[-1])
        else:
            level = None
        function = arguments[1][1:-1] if re.fullmatch(r'"\w+"', arguments[1]) else None
        calls.append((first, level, function))
    return calls


def module_sources(root):
    files = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".cpp"):
                if name in files:
                    sys.exit("two module sources are named %s" % name)
                files[name] = os.path.join(folder, name)
    return files


def main():
    if "--" not in sys.argv[3:]:
        sys.exit("usage: check_trace_sources.py SOURCES QORA-HOST MODULE... -- SCENARIO...")
    split = sys.argv.index("--")
    sources, program = sys.argv[1], sys.argv[2]
    modules, scenarios = sys.argv[3:split], sys.argv[split + 1:]
    if not modules or not scenarios:
        sys.exit("usage: check_trace_sources.py SOURCES QORA-HOST MODULE... -- SCENARIO...")
    runner = [word for word in os.environ.get("QORA_HOST_RUNNER", "").split(";") if word]
    files = module_sources(sources)
    calls = {name: trace_calls(path) for name, path in files.items()}
    runs = [["run", scenario] for scenario in scenarios] + [["demo"]]
    faults = []
    checked = 0
    reached = set()
    for module in modules:
        for args in runs:
            command = runner + [program, "--module", module, "--color", "never",
                                "--trace-level", "4"] + args
            run = subprocess.run(command, capture_output=True, text=True, check=False)
            name = "%s %s" % (os.path.basename(module), " ".join(args))
            if run.returncode not in (0, 1):
                sys.exit("%s exited %d: %s" % (name, run.returncode, run.stderr.strip()))
            lines = 0
            for match in PREFIX.finditer(run.stdout):
                function, unit, line = match.group(1), match.group(2), int(match.group(3))
                level = match.group(4)
                lines += 1
                where = "%s: %s %s@%s#%d" % (name, level, function, unit, line)
                if unit not in calls:
                    faults.append(where + ": no module source of that name")
                elif not any(first == line and written in (None, level) and
                             named in (None, function)
                             for first, written, named in calls[unit]):
                    faults.append(where + ": no trace call of its level and function begins "
                                  "on that line of " + files[unit])
                else:
                    reached.add((unit, line))
            if lines == 0:
                sys.exit("%s wrote no trace line" % name)
            checked += lines
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        sys.exit("%d of %d trace lines point at no trace call's first line"
                 % (len(faults), checked))
    total = sum(len(found) for found in calls.values())
    print("%d trace lines of %d runs, each at the first line of its call (%d of %d calls reached)"
          % (checked, len(runs) * len(modules), len(reached), total))


if __name__ == "__main__":
    main()
