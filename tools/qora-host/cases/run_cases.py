#!/usr/bin/env python3
"""The command-line cases of qora-host: data in the *.toml files beside this
script, one table per case, run one at a time by ctest.

  run_cases.py list FOLDER --platform linux|windows [--have NAME...]
  run_cases.py run FOLDER CASE [--define NAME=VALUE...] [--scratch DIR]
                   [--crlf] [--default-module PATH] -- PROGRAM...

`list` prints the names of the cases that run on the platform with the
definitions named by --have (CMake adds a test for each); `run` runs one and
exits 0 when it passed, else prints what differs and exits 1.

A case (a table of a .toml file; its name is the table's):

  args            the command line after the program, split as a POSIX shell
                  splits words ('' is an empty argument)
  exit            the exit status wanted
  stdout, stderr  the whole stream without its last newline
  stdout_matches, stderr_matches
                  a Python regular expression that must occur in the stream
                  (. matches a newline too)
  input           a file for standard input (a folder too); input_text: its text
  closed          standard streams closed at the start: "stdin", "stdout"
  memory_limit_mb the program's address space is limited to this (POSIX)
  output_file     standard output goes to this file (a device: /dev/full)
  twice           run again: standard output must be the same bytes
  lines_prefix, lines_file
                  the lines of standard output that begin with the prefix are,
                  in order, the lines of the file
  pipe_to         a sh command that reads standard output through a pipe
                  (`head -3`); the stream checks see what it prints
  ignore_sigpipe  the program starts with SIGPIPE ignored (POSIX)
  workdir         the working folder (default: the scratch folder), made if
                  missing
  setup           a sh command run in the working folder first
  then_file, then_file_matches
                  after the run, the file exists and its text matches
  only            "linux" or "windows": the one platform it runs on
  needs           definitions it uses that not every build has

In every text, ${NAME} is a definition: those given with --define, and
scratch (the scratch folder) and case (the case's name, for its own files in
it); ${NAME:windows} is that path as Windows names
it on the drive Z: that holds the Unix root under Wine (Z:\dir\file), and
${NAME:rooted} the same without the drive (\dir\file). In a *_matches
field a definition stands for its text, not for a pattern. A program that a
signal ends has the exit status a shell gives it, 128 + the signal. With --crlf (a Windows build) every line of
both streams must end in CRLF, and the checks see LF; with --default-module
the program gets --module PATH unless the case names one.
"""
import argparse
import os
import re
import resource
import shlex
import signal
import subprocess
import sys
import tomllib

PLATFORMS = ("linux", "windows")
FIELDS = {
    "args", "exit", "stdout", "stderr", "stdout_matches", "stderr_matches", "input", "input_text",
    "output_file", "twice", "lines_prefix", "lines_file", "workdir", "setup", "then_file",
    "then_file_matches", "only", "needs", "pipe_to", "ignore_sigpipe", "closed", "memory_limit_mb",
}
STREAMS = {"stdin": 0, "stdout": 1}
TIMEOUT_S = 120  # nothing qora-host does takes a tenth of it


def load_cases(folder):
    """Every case of the folder by name, checked for its form."""
    cases = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".toml"):
            continue
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            try:
                tables = tomllib.load(f)
            except tomllib.TOMLDecodeError as e:
                sys.exit(f"{path}: {e}")
        for case, fields in tables.items():
            where = f"{path}: [{case}]"
            if case in cases:
                sys.exit(f"{where}: a case of this name is in {cases[case]['file']} already")
            if not isinstance(fields, dict):
                sys.exit(f"{where}: not a table")
            unknown = set(fields) - FIELDS
            if unknown:
                sys.exit(f"{where}: unknown field(s) {', '.join(sorted(unknown))}")
            for required in ("args", "exit"):
                if required not in fields:
                    sys.exit(f"{where}: no '{required}'")
            if fields.get("only", PLATFORMS[0]) not in PLATFORMS:
                sys.exit(f"{where}: 'only' is one of {', '.join(PLATFORMS)}")
            if not set(fields.get("closed", [])) <= set(STREAMS):
                sys.exit(f"{where}: 'closed' lists some of {', '.join(STREAMS)}")
            if "input" in fields and "input_text" in fields:
                sys.exit(f"{where}: 'input' or 'input_text', not both")
            for first, second in (("lines_prefix", "lines_file"), ("then_file", "then_file_matches")):
                if (first in fields) != (second in fields):
                    sys.exit(f"{where}: '{first}' and '{second}' go together")
            cases[case] = dict(fields, file=path)
    return cases


def substitute(text, defines, where, pattern=False):
    def one(match):
        name, form = match.group(1), match.group(2)
        if name not in defines:
            sys.exit(f"{where}: ${{{name}}} is not defined")
        value = defines[name]
        if form is not None:
            value = ("Z:" if form == "windows" else "") + value.replace("/", "\\")
        return re.escape(value) if pattern else value
    return re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)(?::(windows|rooted))?\}", one, text)


def crlf_text(data, stream, problems):
    """The stream's text with LF line ends, after checking they were CRLF."""
    if re.search(rb"(?<!\r)\n|\r(?!\n)", data):
        problems.append(f"{stream} has a line that does not end in CRLF")
    return data.replace(b"\r\n", b"\n")


def run(case, name, defines, program, crlf, default_module):
    where = f"{case['file']}: [{name}]"
    sub = lambda key: substitute(case[key], defines, where)
    args = [substitute(word, defines, where) for word in shlex.split(case["args"])]
    if default_module and "--module" not in args:
        args = ["--module", default_module] + args
    command = program + args
    workdir = sub("workdir") if "workdir" in case else defines["scratch"]
    os.makedirs(workdir, exist_ok=True)
    if "setup" in case:
        setup = subprocess.run(["sh", "-c", sub("setup")], cwd=workdir, timeout=TIMEOUT_S)
        if setup.returncode != 0:
            return [f"the setup ended with status {setup.returncode}"]
    stdin_path = os.devnull
    if "input_text" in case:
        stdin_path = os.path.join(defines["scratch"], f"{name}.stdin")
        with open(stdin_path, "wb") as f:
            f.write(sub("input_text").encode())
    elif "input" in case:
        stdin_path = sub("input")
    problems = []

    def start():
        if case.get("ignore_sigpipe"):
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        if "memory_limit_mb" in case:
            limit = case["memory_limit_mb"] << 20
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        for stream in case.get("closed", []):
            os.close(STREAMS[stream])

    def once():
        out_target = open(sub("output_file"), "wb") if "output_file" in case else subprocess.PIPE
        program = reader = None
        try:
            given = os.open(stdin_path, os.O_RDONLY)
            try:
                program = subprocess.Popen(command, stdin=given, stdout=out_target, stderr=subprocess.PIPE,
                                           cwd=workdir, preexec_fn=start if os.name == "posix" else None)
                if "pipe_to" in case:
                    reader = subprocess.Popen(["sh", "-c", sub("pipe_to")], stdin=program.stdout,
                                              stdout=subprocess.PIPE)
                    program.stdout.close()  # the reader's end alone keeps the pipe open
                    out, _ = reader.communicate(timeout=TIMEOUT_S)
                    _, err = program.communicate(timeout=TIMEOUT_S)
                else:
                    out, err = program.communicate(timeout=TIMEOUT_S)
            finally:
                os.close(given)
            status = program.returncode
            return (128 - status if status < 0 else status), out or b"", err
        except subprocess.TimeoutExpired:
            for process in (program, reader):
                if process is not None:
                    process.kill()
            problems.append(f"no end after {TIMEOUT_S} s")
            return None, b"", b""
        finally:
            if out_target is not subprocess.PIPE:
                out_target.close()

    status, out, err = once()
    if crlf:
        out = crlf_text(out, "stdout", problems)
        err = crlf_text(err, "stderr", problems)
    texts = {"stdout": out.decode("utf-8", "surrogateescape"), "stderr": err.decode("utf-8", "surrogateescape")}
    if status is not None and status != case["exit"]:
        problems.append(f"exit status {status}, expected {case['exit']}")
    for stream, text in texts.items():
        if stream in case:
            wanted = sub(stream)
            got = text[:-1] if text.endswith("\n") else text
            if got != wanted:
                problems.append(f"{stream} is not\n[{wanted}]")
        key = stream + "_matches"
        if key in case:
            pattern = substitute(case[key], defines, where, pattern=True)
            if not re.search(pattern, text, re.DOTALL):
                problems.append(f"{stream} does not match\n[{pattern}]")
    if "lines_prefix" in case:
        with open(sub("lines_file"), encoding="utf-8") as f:
            wanted = f.read().splitlines()
        found = [line for line in texts["stdout"].split("\n") if line.startswith(case["lines_prefix"])]
        if found != wanted:
            problems.append(f"the lines beginning '{case['lines_prefix']}' are not those of "
                            f"{sub('lines_file')}:\n" + "\n".join(found))
    if case.get("twice"):
        _, again, _ = once()
        if crlf:
            again = again.replace(b"\r\n", b"\n")
        if again != out:
            for suffix, data in ((".first", out), (".second", again)):
                with open(os.path.join(defines["scratch"], name + suffix), "wb") as f:
                    f.write(data)
            problems.append(f"the second run printed something else (see {name}.first and {name}.second)")
    if "then_file" in case:
        path = sub("then_file")
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                content = f.read()
            if not re.search(substitute(case["then_file_matches"], defines, where, pattern=True), content, re.DOTALL):
                problems.append(f"{path} does not match [{case['then_file_matches']}]")
        except OSError as e:
            problems.append(f"{path}: {e.strerror}")
    if problems:
        print("\n".join(problems))
        print(f"--- command: {shlex.join(command)}\n--- exit status: {status}")
        print(f"--- stdout:\n{texts['stdout']}\n--- stderr:\n{texts['stderr']}")
        return 1
    return 0


def main():
    argv = sys.argv[1:]
    program = []
    if "--" in argv:
        cut = argv.index("--")
        argv, program = argv[:cut], argv[cut + 1:]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("action", choices=("list", "run"))
    parser.add_argument("folder")
    parser.add_argument("case", nargs="?")
    parser.add_argument("--platform", choices=PLATFORMS)
    parser.add_argument("--have", nargs="*", default=[])
    parser.add_argument("--define", action="append", default=[])
    parser.add_argument("--scratch", default=os.getcwd())
    parser.add_argument("--crlf", action="store_true")
    parser.add_argument("--default-module")
    options = parser.parse_args(argv)
    cases = load_cases(options.folder)
    if options.action == "list":
        if options.platform is None:
            sys.exit("list: --platform is needed")
        for name, case in cases.items():
            if case.get("only", options.platform) != options.platform:
                continue
            if all(need in options.have for need in case.get("needs", [])):
                print(name)
        return 0
    if options.case not in cases:
        sys.exit(f"no case named {options.case} in {options.folder}")
    if not program:
        sys.exit("run: no program after --")
    defines = {"scratch": options.scratch, "case": options.case}
    for definition in options.define:
        key, _, value = definition.partition("=")
        defines[key] = value
    return run(cases[options.case], options.case, defines, program, options.crlf, options.default_module)


if __name__ == "__main__":
    sys.exit(main())
