"""Runs a snippet of Python in a child process with a watchdog.

The reliability tests reproduce faults that kill or hang a process (an abort at
exit, a deadlock after fork, a crash under a file-size limit): they can only be
observed from outside. `run_child` starts a fresh interpreter on the snippet,
kills it when the watchdog expires, and returns what happened.
"""

import os
import select
import signal
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass

# Long enough for a small solve on a loaded CI machine (the sanitised extension
# runs several times slower), short enough that a hang fails the test quickly.
WATCHDOG_SECONDS = 120.0


@dataclass(frozen=True)
class ChildResult:
    returncode: int  # negative: killed by that signal (-9 when the watchdog fired)
    stdout: str
    stderr: str
    hung: bool

    def describe(self):
        return (f"exit status {self.returncode}{' (watchdog fired)' if self.hung else ''}\n"
                f"--- stdout ---\n{self.stdout}\n--- stderr ---\n{self.stderr}")


def _default_sigint():
    # A shell that starts the tests in the background leaves SIGINT ignored, and
    # Python then installs no Ctrl-C handler: the child gets the default back, so
    # that it starts as an interactive program does.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start_child(code, *, cwd=None, env=None):
    """Starts the snippet in a new interpreter (its own process group); returns the Popen."""
    environment = dict(os.environ if env is None else env)
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                            preexec_fn=_default_sigint)


def finish_child(process, timeout=WATCHDOG_SECONDS):
    """Waits for a started child; kills its whole process group when the watchdog fires."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
        hung = False
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        hung = True
    return ChildResult(process.returncode, stdout, stderr, hung)


def run_child(code, *, timeout=WATCHDOG_SECONDS, cwd=None, env=None):
    """Runs the snippet to its end (or the watchdog's); returns a ChildResult."""
    return finish_child(start_child(code, cwd=cwd, env=env), timeout)


def wait_for_line(process, text, timeout=WATCHDOG_SECONDS):
    """Reads the child's stdout until a line containing `text` (the child prints
    whole lines with flush=True); the lines read, or None on timeout or exit."""
    deadline = time.monotonic() + timeout
    lines = []
    while (remaining := deadline - time.monotonic()) > 0:
        readable, _, _ = select.select([process.stdout], [], [], min(remaining, 0.1))
        if not readable:
            if process.poll() is not None:
                return None
            continue
        line = process.stdout.readline()
        if not line:
            return None  # the child closed its output
        lines.append(line.rstrip("\n"))
        if text in line:
            return lines
    return None
