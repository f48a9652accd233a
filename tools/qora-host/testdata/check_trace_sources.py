"""Runs every scenario and the demo at trace level 4 and checks that each
trace line points at the statement that wrote it: the FILE#LINE of its
prefix must name a source file of the module, and the line must lie within
a statement of that file that writes a trace line (a KOR_TRACE or
KOR_TRACE_IN call) of the line's level and, where the statement names its
function as a literal, of the line's function. A call that spans several
lines may be reported on any of them: GCC gives its first line, clang its
last.

    python3 check_trace_sources.py SOURCES QORA-HOST SCENARIO...
"""
import os
import re
import subprocess
import sys

PREFIX = re.compile(r"KOR_NVAPI:\[([^@\]]*)@([^#\]]*)#(\d+)\]<[^>]*>: (\w+):")
TRACE_CALL = re.compile(r"\bKOR_TRACE(?:_IN)?\s*\(")


def parse_call(text, start):
    """The call whose '(' is at start: its top-level arguments as text, and
    the offset just past the ';' that ends it. String and character literals
    and comments are skipped."""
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
        elif text.startswith("//", i):
            i = text.index("\n", i)
        elif text.startswith("/*", i):
            i = text.index("*/", i) + 1
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                arguments.append(text[argument_start:i].strip())
        elif c == "," and depth == 1:
            arguments.append(text[argument_start:i].strip())
            argument_start = i + 1
        elif c == ";" and depth == 0:
            return arguments, i + 1
        i += 1
    raise ValueError("unterminated trace call at offset %d" % start)


LEVELS = {"kError": "Error", "kWarning": "Warning", "kInfo": "Info", "kDebug": "Debug"}


def trace_statements(path):
    """Every trace statement in the file: its first and last line, its level
    word and its function name (None where not literal)."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    spans = []
    for match in TRACE_CALL.finditer(text):
        line_start = text.rfind("\n", 0, match.start()) + 1
        if text[line_start:match.start()].lstrip().startswith("#define"):
            continue
        arguments, end = parse_call(text, match.end() - 1)
        if match.group(0).startswith("KOR_TRACE_IN"):
            arguments = arguments[1:]
        level = LEVELS.get(arguments[0].split("::")[-1])
        function = arguments[1][1:-1] if re.fullmatch(r'"\w+"', arguments[1]) else None
        first = text.count("\n", 0, match.start()) + 1
        last = text.count("\n", 0, end) + 1
        spans.append((first, last, level, function))
    return spans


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
    sources, program, scenarios = sys.argv[1], sys.argv[2], sys.argv[3:]
    files = module_sources(sources)
    spans = {name: trace_statements(path) for name, path in files.items()}
    runs = [["run", scenario] for scenario in scenarios] + [["demo"]]
    faults = []
    checked = 0
    for args in runs:
        run = subprocess.run([program, "--color", "never", "--trace-level", "4"] + args,
                             capture_output=True, text=True, check=False)
        if run.returncode != 0:
            sys.exit("%s exited %d: %s" % (" ".join(args), run.returncode, run.stderr.strip()))
        lines = 0
        for match in PREFIX.finditer(run.stdout):
            function, unit, line = match.group(1), match.group(2), int(match.group(3))
            level = match.group(4)
            lines += 1
            where = "%s: %s %s@%s#%d" % (" ".join(args), level, function, unit, line)
            if unit not in spans:
                faults.append(where + ": no module source of that name")
            elif not any(first <= line <= last and level == written and
                         named in (None, function)
                         for first, last, written, named in spans[unit]):
                faults.append(where + ": the line is in no trace statement of its level and "
                              "function in " + files[unit])
        if lines == 0:
            sys.exit("%s wrote no trace line" % " ".join(args))
        checked += lines
    for fault in sorted(set(faults)):
        print(fault)
    if faults:
        sys.exit("%d of %d trace lines point at no trace statement" % (len(faults), checked))
    print("%d trace lines of %d runs, each at its statement" % (checked, len(runs)))


if __name__ == "__main__":
    main()
