"""Sweeps under process-level faults: Ctrl-C sent to the sweeping process
alone in the middle of a serial or parallel sweep, and worker pools started
while another thread of the process solves.

Each case runs in a child process with a watchdog: a sweep that waits for its
workers' chunks before it stops, a worker left running, or a worker forked
with a lock held can only be seen from outside.
"""

from __future__ import annotations

import json
import multiprocessing
import os
import re
import select
import signal
import sys
import time

import numpy as np
import pytest
from child_process import WATCHDOG_SECONDS, finish_child, run_child, start_child

pytestmark = [pytest.mark.reliability,
              pytest.mark.skipif(sys.platform == "win32", reason="signals to a pid and select on a pipe are POSIX")]
pytest.importorskip("psutil")  # the child finds the sweep's worker processes with it

# Where the child is told, on the shared monotonic clock, when the signal left.
SENT_FILE = "sent"
# Seconds from the child's second point to the signal: into its third point's solve.
INTO_THE_SOLVE = 0.1
# Ctrl-C must end a sweep within this; the workers' chunks took 1.1-2.0 s (110^2
# cells) and 5.7-7.0 s (200^2) to finish before a sweep that waited for them stopped.
INTERRUPT_SECONDS = 0.5

# The sweep's worker processes, all or those that are the child's own children:
# not the fork server or the resource tracker, whose command line is multiprocessing's.
FIND_WORKERS = """
    import json, os, sys, time
    import psutil

    me = psutil.Process()

    def helper(process):
        line = process.cmdline()
        return process.ppid() == me.pid and bool(line) and line[-1].startswith("from multiprocessing")

    def workers():
        return [p.pid for p in me.children(recursive=True) if not helper(p)]

    def direct_workers():
        return [p.pid for p in me.children() if not helper(p)]
"""

# A 20-point sweep of the strip at 120^2 cells, some 0.15-0.4 s a point; the
# child reports its workers at its second point (the first of the chunk it
# solves itself, its workers' chunks running), and on Ctrl-C what the
# SweepInterrupted kept and how long after the signal it arrived.
INTERRUPTED_SWEEP = FIND_WORKERS + """
    import numpy as np
    from concurrent.futures import ProcessPoolExecutor
    from tessaline import ModeSolver, SweepInterrupted, examples

    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(120))
    wavelengths = np.linspace(1.5, 1.6, 20)
    executor = ProcessPoolExecutor(2) if {caller_executor} else None
    if executor is not None:
        executor.submit(os.getpid).result()  # its workers fork now
    seen, points = [], []

    def progress(line):
        points.extend(line.split()[:3] if line.startswith("sweep: point") else [])
        if len(points) == 3 * 2:
            seen.extend(workers())
            print("second point", json.dumps(seen), flush=True)

    try:
        solver.sweep(wavelengths, progress=progress, progress_bar=False, workers={workers}, executor=executor)
        print("not interrupted")
    except SweepInterrupted as interrupted:
        caught = time.monotonic()
        with open({sent_file!r}) as file:
            elapsed = caught - float(file.read())
        partial = interrupted.partial
        alive = []
        for pid in seen:
            try:
                if psutil.Process(pid).status() != psutil.STATUS_ZOMBIE:
                    alive.append(pid)
            except psutil.NoSuchProcess:
                pass
        answer = executor.submit(os.getpid).result(timeout=100) if executor is not None else None
        print("interrupted", json.dumps({{
            "elapsed": elapsed, "keyboard": isinstance(interrupted, KeyboardInterrupt), "alive": alive,
            "finished": partial.finished.tolist(), "labels": partial.labels,
            "te0": [None if np.isnan(v) else v for v in partial.neff[:, 0].real.tolist()],
            "parameter": partial.parameter.tolist(), "answer": answer}}), flush=True)
"""


def _line_with(process, text, timeout=WATCHDOG_SECONDS):
    """The child's first line of output containing `text`; None when it exits or
    the watchdog expires first. Reads the pipe's bytes as they come, so that a
    line the child printed is seen however its output was split."""
    fd, buffer = process.stdout.fileno(), b""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0 and select.select([fd], [], [], left)[0]:
        data = os.read(fd, 65536)
        if not data:
            return None
        buffer += data
        found = [line for line in buffer.decode().splitlines(keepends=True) if text in line and line.endswith("\n")]
        if found:
            return found[0]
    return None


@pytest.mark.parametrize("workers, caller_executor", [
    (None, False),  # serial: stopped in the middle of a solve
    (2, False),  # a pool the sweep started: its workers are killed in the middle of their chunks
    (None, True),  # the caller's pool: its tasks are cancelled, its workers left alone
], ids=["serial", "own pool", "caller's executor"])
def test_ctrl_c_stops_a_sweep_at_once_with_its_finished_points(tmp_path, workers, caller_executor):
    code = INTERRUPTED_SWEEP.format(workers=workers, caller_executor=caller_executor,
                                    sent_file=str(tmp_path / SENT_FILE))
    child = start_child(code, cwd=tmp_path)
    line = _line_with(child, "second point")
    if line is None:
        result = finish_child(child)
        pytest.fail(f"the sweep never reached its second point\n{result.describe()}")
    seen = json.loads(line.split(" ", 2)[2])
    time.sleep(INTO_THE_SOLVE)
    (tmp_path / SENT_FILE).write_text(repr(time.monotonic()))
    os.kill(child.pid, signal.SIGINT)  # the sweeping process alone, as Jupyter's interrupt sends it
    result = finish_child(child)
    assert not result.hung and result.returncode == 0, result.describe()
    line = next((text for text in result.stdout.splitlines() if text.startswith("interrupted ")), None)
    assert line is not None, result.describe()
    report = json.loads(line.split(" ", 1)[1])
    assert report["keyboard"], "SweepInterrupted must still be a KeyboardInterrupt"
    assert report["elapsed"] < INTERRUPT_SECONDS, report
    # The finished points, at their own wavelengths: the first two at least, and
    # TE0's index falling with the wavelength through them; the others NaN.
    finished = np.array(report["finished"])
    te0 = np.array([np.nan if v is None else v for v in report["te0"]])
    assert report["parameter"] == pytest.approx(np.linspace(1.5, 1.6, 20).tolist())
    assert finished[:2].all() and report["labels"][0] == "TE0", report
    assert np.isfinite(te0[finished]).all() and np.isnan(te0[~finished]).all(), report
    assert np.all(np.diff(te0[finished]) < 0), report
    assert 2.3 < te0[0] < 2.6, report
    if workers:
        assert len(seen) == workers and report["alive"] == [], report
    elif caller_executor:
        assert len(seen) == 2 and sorted(report["alive"]) == sorted(seen), report
        assert report["answer"] in seen, "the caller's pool must still take work"
    else:
        assert seen == [], report


# A sweep of two workers started while another thread runs solve after solve
# (its eigen iterations hold the process-wide lock a forked worker would copy
# held), or after a sweep with a progress bar (tqdm's monitor thread outlives
# its bar); its method, its workers' parents and its modes against a serial sweep.
SWEEP_BESIDE_A_THREAD = FIND_WORKERS + """
    import threading
    import numpy as np
    from tessaline import ModeSolver, examples, solve

    stop = threading.Event()

    def background():
        while not stop.is_set():
            solve(examples.silicon_strip(), examples.strip_grid(60), 1.55, num_modes=2, neff_guess=2.5)

    thread = threading.Thread(target=background)
    if {thread}:
        thread.start()
        time.sleep(1.0)  # into its solves
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(50))
    wavelengths = np.linspace(1.5, 1.6, 8)
    if {bar}:
        solver.sweep(wavelengths[:3], num_modes=1, progress_bar=True)
    lines, found = [], {{}}

    def progress(line):
        lines.append(line)
        if line.startswith("sweep: point") and not found:
            found.update(workers=len(workers()), direct=len(direct_workers()))

    parallel = solver.sweep(wavelengths, num_modes=2, progress=progress, progress_bar=False, workers=2)
    stop.set()
    if {thread}:
        thread.join()
    serial = solver.sweep(wavelengths, num_modes=2, progress_bar=False)
    print("report", json.dumps({{
        "started": [line for line in lines if "worker processes" in line], **found,
        "difference": float(np.nanmax(abs(parallel.neff - serial.neff))),
        "labels": [parallel.labels, serial.labels]}}), flush=True)
"""

# Where there is no fork server the workers are spawned.
NOT_FORKED = "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


@pytest.mark.parametrize("thread, bar, method, direct", [
    (False, True, "fork", 2),  # the only thread: forked, children of the sweeping process
    (True, False, NOT_FORKED, None),  # another thread solving: not forked from this process
], ids=["alone after a progress bar", "beside a solving thread"])
def test_workers_are_forked_only_when_no_other_thread_runs(thread, bar, method, direct):
    result = run_child(SWEEP_BESIDE_A_THREAD.format(thread=thread, bar=bar), timeout=240)
    assert not result.hung and result.returncode == 0, result.describe()
    line = next((text for text in result.stdout.splitlines() if text.startswith("report ")), None)
    assert line is not None, result.describe()
    report = json.loads(line.split(" ", 1)[1])
    assert report["started"] == [f"sweep: 2 worker processes, started by {method}"], report
    assert report["workers"] == 2, report
    if direct is not None:
        assert report["direct"] == direct, report
    elif method == "forkserver":
        assert report["direct"] == 0, report  # the fork server's children
    assert report["labels"][0] == report["labels"][1] == ["TE0", "TM0"], report
    assert report["difference"] < 1e-8, report


# A material whose index is a function defined in the child's __main__ (as in
# a notebook): workers that are not forked cannot import it by name.
MAIN_FUNCTION_SWEEP = """
    import threading
    import numpy as np
    from tessaline import FunctionModel, Material, ModeSolver, Rectangle, Structure, examples

    def glass_index(wavelength):
        return 1.444 + 0 * wavelength

    stop = threading.Event()
    thread = threading.Thread(target=stop.wait, daemon=True)  # gone at exit whatever the sweep raises
    if {thread}:
        thread.start()
    structure = Structure(Material(FunctionModel(glass_index)), [Rectangle((0, 0), (0.5, 0.22), Material(3.48))])
    solver = ModeSolver(structure, examples.strip_grid(40))
    lines = []
    try:
        result = solver.sweep([1.50, 1.52, 1.54, 1.56, 1.58], num_modes=1, workers=2, progress=lines.append,
                              progress_bar=False)
        print("swept", result.labels[0], int(result.finished.sum()))
    except TypeError as error:
        print("refused", len(lines), error)
    stop.set()
"""


@pytest.mark.parametrize("thread, expected", [
    (False, "swept TE0 5"),  # forked workers see __main__ as it is
    (True, r"refused 0 .*glass_index, defined in __main__.*cannot import"),  # refused before any solve
], ids=["forked", "not forked"])
def test_a_function_of_main_reaches_workers_or_is_refused_before_any_solve(thread, expected):
    result = run_child(MAIN_FUNCTION_SWEEP.format(thread=thread))
    assert not result.hung and result.returncode == 0, result.describe()
    assert result.stdout.strip(), result.describe()
    assert re.match(expected, result.stdout.strip().splitlines()[-1]), result.describe()
