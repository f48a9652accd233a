"""Drives qora-host on a pseudo-terminal, as a person at a keyboard would:
Ctrl-C at the shell's prompt, Ctrl-D, the history file, and colour under
NO_COLOR and TERM=dumb.

    python3 terminal.py QORA-HOST SCRATCH-FOLDER

Every wait for output has a deadline, so a shell that does not answer fails
the test instead of hanging it.
"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import time

DEADLINE = 20.0
PROMPT = b"qora> "
CTRL_C = b"\x03"
CTRL_D = b"\x04"


class Terminal:
    def __init__(self, argv, env):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(argv[0], argv, env)
        self.seen = b""

    def expect(self, pattern):
        """Reads until `pattern` (bytes, a regex) appears after what was
        already matched; returns the text read up to its end."""
        end = time.monotonic() + DEADLINE
        while True:
            match = re.search(pattern, self.seen)
            if match:
                taken, self.seen = self.seen[:match.end()], self.seen[match.end():]
                return taken
            left = end - time.monotonic()
            if left <= 0 or not self.read(left):
                raise AssertionError(f"no {pattern!r} in {self.seen!r}")

    def read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the other side has closed
            return False
        self.seen += data
        return bool(data)

    def send(self, data):
        os.write(self.fd, data)

    def finish(self):
        """The rest of the output and the exit status."""
        end = time.monotonic() + DEADLINE
        while time.monotonic() < end and self.read(end - time.monotonic()):
            pass
        for _ in range(int(DEADLINE * 10)):
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return self.seen, os.waitstatus_to_exitcode(status)
            time.sleep(0.1)
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("qora-host did not end")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def shell_cases(program, env):
    history = os.path.join(env["HOME"], ".qora_host_history")

    # Ctrl-C cancels the line being typed; Ctrl-C again at the empty prompt
    # ends the session with destroy and the summary.
    t = Terminal([program, "--color", "never", "shell"], env)
    t.expect(PROMPT)
    t.send(b"create\r")
    check(b"CREATE -> QORA_OK(0)" in t.expect(PROMPT), "create ran")
    check(os.path.exists(history) and "create" in open(history, errors="replace").read(),
          "the history holds 'create' while the session still runs")
    t.send(b"get NTMP")
    t.expect(b"get NTMP")
    t.send(CTRL_C)
    cancelled = t.expect(PROMPT)
    check(b"GET NTMP ->" not in cancelled, f"a cancelled line must not run: {cancelled!r}")
    t.send(CTRL_C)
    rest, status = t.finish()
    check(status == 0, f"exit status {status}")
    check(b"DESTROY -> QORA_OK(0)" in rest and b"summary:" in rest, f"destroy and summary: {rest!r}")
    check(rest.index(b"DESTROY") < rest.index(b"summary:"), "destroy before the summary")
    check(b"module calls: 3 (create 1, destroy 1, negotiate 1)" in rest, f"no GET ran: {rest!r}")

    # Ctrl-C at a fresh prompt only says how to leave; Ctrl-D leaves.
    t = Terminal([program, "--color", "never", "shell"], env)
    t.expect(PROMPT)
    t.send(CTRL_C)
    check(b"Ctrl-C again or Ctrl-D ends the session." in t.expect(PROMPT), "the hint")
    t.send(b"create\r")
    t.expect(PROMPT)
    t.send(CTRL_D)
    rest, status = t.finish()
    check(status == 0, f"exit status {status}")
    check(b"DESTROY -> QORA_OK(0)" in rest and b"summary:" in rest, f"destroy and summary: {rest!r}")

    # A wrong line on a terminal is reported and the session goes on.
    t = Terminal([program, "--color", "never", "shell"], env)
    t.expect(PROMPT)
    t.send(b"bogus\r")
    check(b"shell:1: unknown command 'bogus'" in t.expect(PROMPT), "the wrong line is named")
    t.send(b"quit\r")
    rest, status = t.finish()
    check(status == 0 and b"summary:" in rest, f"quit ends the session: {status} {rest!r}")


def colour_cases(program, env):
    cases = [({"TERM": "xterm"}, True), ({"TERM": "xterm", "NO_COLOR": "1"}, False),
             ({"TERM": "dumb"}, False), ({"TERM": "xterm", "NO_COLOR": ""}, True)]
    for extra, coloured in cases:
        t = Terminal([program, "demo"], dict(env, **extra))
        out, status = t.finish()
        check(status == 0, f"demo under {extra}: exit status {status}")
        check((b"\x1b[" in out) == coloured, f"under {extra} the demo must {'' if coloured else 'not '}be coloured")
    # The option overrides the environment.
    t = Terminal([program, "--color", "always", "demo"], dict(env, NO_COLOR="1"))
    out, status = t.finish()
    check(status == 0 and b"\x1b[" in out, "--color always colours despite NO_COLOR")


def main():
    program, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": scratch, "TERM": "xterm"}
    shell_cases(program, env)
    colour_cases(program, env)
    print("terminal cases passed")


if __name__ == "__main__":
    main()
