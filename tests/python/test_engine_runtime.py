"""The engine as a running process sees it: interruption, threads, memory.

A solve runs without the interpreter lock, so other Python threads keep going
and Ctrl-C (or any signal whose handler raises) ends it between two eigen
iterations; afterwards the problem and the process's single ARPACK iteration
slot are usable again. Problems shared between threads, or used while the core
module solves, give exactly the serial results. Thousands of build, solve and
release cycles leave memory flat, and a problem too large for the machine is
refused with a MemoryError before it is allocated.

Scenarios that would take the interpreter down or hang it if they went wrong
run in a child process with a timeout.
"""

from __future__ import annotations

import gc
import json
import math
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
from conftest import find_fatal_error_classes
from test_leaks import HEAP_IN_USE, resident_bytes

import tessaline
from tessaline import Grid, _core, _engine, examples, rasterize
from tessaline.engine.problem import EngineSettings, Problem

WAVELENGTH = 1.55
K0 = 2.0 * math.pi / WAVELENGTH
OMEGA = 2.0 * math.pi * 299792458.0 / (WAVELENGTH * 1e-6)

# Imports and helpers of the child scripts below.
CHILD_PRELUDE = textwrap.dedent("""
    import json, math, os, signal, sys, threading, time
    import numpy as np
    from tessaline import Grid, examples, rasterize
    from tessaline.engine.problem import EngineSettings, Problem
    K0 = 2 * math.pi / 1.55
    OMEGA = 2 * math.pi * 299792458.0 / 1.55e-6

    def strip_problem(cells, npml=8, omega_factor=1.0, tensorial=False):
        grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(cells, cells))
        raster = rasterize(examples.silicon_strip(), grid)
        return Problem(grid, raster.eps, raster.mu, tensorial=tensorial, pmc=(False, False), npml=(npml, npml),
                       pml_low=(True, True), derivative_scale=1 / K0, omega=OMEGA * omega_factor)
""")


def run_child(script: str, tmp_path, timeout: float):
    """Runs the prelude and `script` in a fresh interpreter (outside the source
    tree, so that the installed package is imported)."""
    return subprocess.run([sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(script)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=timeout)


def strip_problem(cells: int, npml: int = 8, tensorial: bool = False) -> Problem:
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(cells, cells))
    raster = rasterize(examples.silicon_strip(), grid)
    return Problem(grid, raster.eps, raster.mu, tensorial=tensorial, pmc=(False, False), npml=(npml, npml),
                   pml_low=(True, True), derivative_scale=1.0 / K0, omega=OMEGA)


# ---------------------------------------------------------------------------
# Interruption

# 40 modes with a Krylov dimension of 42 in the dense cluster of PML and
# radiation modes at the cladding index of a 200 x 200 strip: the iteration
# restarts about 800 times and takes well over a minute when left alone (85 s
# when measured). The factors are made first, by a one-mode solve at the same
# guess, so that the signal arrives in the eigen iteration.
CTRL_C_CHILD = """
    # A shell that starts the tests in the background leaves SIGINT ignored,
    # and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    problem = strip_problem(200, npml=24, omega_factor=2.0)
    before = problem.solve(1, 1.44).solution
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(1.0, interrupt)
    start = time.monotonic()
    timer.start()
    outcome = {}
    try:
        problem.solve(40, 1.44, settings=EngineSettings(krylov_dim=42))
        outcome["finished"] = time.monotonic() - start
    except KeyboardInterrupt:
        outcome["latency"] = time.monotonic() - sent[0]
    timer.join()
    # The problem keeps its factors and the ARPACK slot is free again.
    outcome["has_factors"] = problem.has_factors
    again = problem.solve(1, 1.44)
    outcome["reused"] = not again.statistics.factorised
    outcome["same"] = again.solution.neffs.tobytes() == before.neffs.tobytes()
    other = strip_problem(24).solve(2, 2.6).solution
    outcome["other"] = other.count
    print(json.dumps(outcome))
"""


def test_ctrl_c_ends_a_long_solve_and_the_engine_stays_usable(tmp_path):
    child = run_child(CTRL_C_CHILD, tmp_path, timeout=120)
    assert child.returncode == 0, child.stderr
    outcome = json.loads(child.stdout)
    print(f"\nCtrl-C latency: {outcome.get('latency', float('nan')) * 1e3:.0f} ms")
    assert "finished" not in outcome, outcome
    assert outcome["latency"] < 20.0
    assert outcome["has_factors"] and outcome["reused"] and outcome["same"], outcome
    assert outcome["other"] == 2


# A request of about a second on the 120 x 120 strip once its factors exist:
# 12 modes of the PML cluster with a Krylov dimension of 14 restart often.
LONG_REQUEST = (12, 1.44)
LONG_SETTINGS = EngineSettings(krylov_dim=14)


class Stop(Exception):
    """Raised by the test's signal handler."""


def test_exception_of_a_signal_handler_ends_the_solve():
    problem = strip_problem(120)
    expected = problem.solve(1, 1.44).solution.neffs.tobytes()  # and the factors for the long request
    solving, calls = [False], []

    def handler(signum, frame):
        calls.append(time.monotonic())
        if solving[0]:
            raise Stop("stop")

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
        timer.start()
        solving[0] = True
        try:
            problem.solve(*LONG_REQUEST, settings=LONG_SETTINGS)
            outcome = "finished"
        except Stop:
            outcome = "stopped"
        solving[0] = False
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert outcome == "stopped"
    assert len(calls) == 1
    assert problem.solve(1, 1.44).solution.neffs.tobytes() == expected


def test_signal_handlers_that_do_not_raise_run_during_the_solve():
    problem = strip_problem(120)
    problem.solve(1, 1.44)
    handled = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(time.monotonic()))
    try:
        timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
        timer.start()
        result = problem.solve(*LONG_REQUEST, settings=LONG_SETTINGS)
        finished = time.monotonic()
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert result.solution.count == LONG_REQUEST[0]
    assert len(handled) == 1 and handled[0] < finished


NESTED_SOLVE_CHILD = """
    sys.path.insert(0, {tests!r})
    from conftest import make_problem
    from tessaline import _core
    outer = strip_problem(120)
    inner = strip_problem(20)
    outer.solve(1, 1.44)
    # 12 modes with a Krylov dimension of 14: about a second of restarts.
    request = dict(num_modes=12, neff_guess=1.44, settings=EngineSettings(krylov_dim=14))
    undisturbed = outer.solve(**request).solution.neffs.tobytes()
    expected = inner.solve(1, 2.6).solution.neffs.tobytes()
    core_expected = _core.solve_diagonal_sparse_py(**make_problem(4, 3))[0]
    seen = {{}}

    def handler(signum, frame):
        try:
            outer.solve(1, 1.44)
        except RuntimeError:
            seen["same problem"] = "refused"
        try:
            seen["other problem"] = inner.solve(1, 2.6).solution.neffs.tobytes() == expected
        except (RuntimeError, ValueError) as error:
            seen["other problem"] = type(error).__name__
        try:
            # With ARPACK busy the core may answer from another backend: the
            # same modes to the solver's accuracy, not bit for bit.
            neffs = _core.solve_diagonal_sparse_py(**make_problem(4, 3))[0]
            seen["core"] = len(neffs) == len(core_expected) and all(
                abs(complex(*a) - complex(*b)) <= 1e-6 * abs(complex(*b)) for a, b in zip(neffs, core_expected))
        except (RuntimeError, ValueError) as error:
            seen["core"] = type(error).__name__
        seen["handled"] = time.monotonic()

    signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    timer.start()
    result = outer.solve(**request).solution
    seen["finished"] = time.monotonic()
    timer.join()
    seen["outer"] = result.neffs.tobytes() == undisturbed
    print(json.dumps(seen))
"""


def test_signal_handler_solving_during_a_solve_neither_hangs_nor_disturbs_it(tmp_path):
    """A handler run in the middle of a solve (with the ARPACK iteration in
    flight on this thread) that solves: the same problem is refused; another
    problem and a core solve must either give their usual modes or be refused
    with an ordinary error, but never wait forever for the iteration slot their
    own thread holds, nor change the interrupted iteration's result."""
    tests = os.path.dirname(os.path.abspath(__file__))
    try:
        child = run_child(NESTED_SOLVE_CHILD.format(tests=tests), tmp_path, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung")
    assert child.returncode == 0, child.stderr
    seen = json.loads(child.stdout)
    assert seen["handled"] < seen["finished"], "the signal came after the solve"
    assert seen["same problem"] == "refused"
    assert seen["other problem"] in (True, "RuntimeError", "ValueError")
    assert seen["core"] in (True, "RuntimeError", "ValueError")
    assert seen["outer"] is True


# ---------------------------------------------------------------------------
# Threads

def test_gil_is_released_during_a_solve():
    """A Python thread ticking every millisecond keeps at least half its rate
    while the main thread builds and solves 120 x 120 strips."""
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(120, 120))
    raster = rasterize(examples.silicon_strip(), grid)
    ticks = [0]
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            time.sleep(0.001)
            ticks[0] += 1

    def rate(work):
        first, start = ticks[0], time.perf_counter()
        work()
        return (ticks[0] - first) / (time.perf_counter() - start)

    def solves():
        start = time.perf_counter()
        while time.perf_counter() - start < 1.0:
            with Problem(grid, raster.eps, raster.mu, tensorial=False, pmc=(False, False), npml=(12, 12),
                         pml_low=(True, True), derivative_scale=1.0 / K0, omega=OMEGA) as problem:
                problem.solve(2, 2.6)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.1)
        baseline = rate(lambda: time.sleep(0.5))
        during = rate(solves)
    finally:
        stop.set()
        ticker.join()
    print(f"\nticks per second: {baseline:.0f} idle, {during:.0f} during solves ({during / baseline:.0%})")
    assert during >= 0.5 * baseline


def fingerprint(result):
    s = result.solution
    return s.neffs.tobytes(), b"".join(np.ascontiguousarray(f).tobytes() for f in s.fields.values())


def test_threads_sharing_a_problem_get_the_serial_results():
    """Solves at two guesses (each refactorising the other's factors away) and
    releases from several threads on one problem: every solve gives exactly
    what a fresh problem gives at its guess."""
    guesses = (2.6, 1.9)
    expected = {}
    for guess in guesses:
        with strip_problem(30) as fresh:
            expected[guess] = fingerprint(fresh.solve(2, guess))
    shared = strip_problem(30)
    seen, errors, flags = [], [], []
    barrier = threading.Barrier(5)

    def solver(offset):
        try:
            barrier.wait()
            for k in range(12):
                guess = guesses[(k + offset) % 2]
                seen.append((guess, fingerprint(shared.solve(2, guess))))
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    def releaser():
        barrier.wait()
        for _ in range(40):
            shared.release()
            flags.append(shared.has_factors)  # read while solves change it
            time.sleep(0.001)

    threads = [threading.Thread(target=solver, args=(k,)) for k in range(4)] + [threading.Thread(target=releaser)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert len(seen) == 48
    assert all(result == expected[guess] for guess, result in seen)
    assert all(type(flag) is bool for flag in flags)


CORE_AND_ENGINE_CHILD = """
    sys.path.insert(0, {tests!r})
    from conftest import make_problem
    from tessaline import _core
    # Each engine request runs its eigen iteration for well over the engine's
    # 50 ms between signal checks, so that it takes the interpreter lock while
    # holding the iteration slot, as a core solve in the other thread waits for it.
    problem = strip_problem(90)
    core_arguments = {{**make_problem(6, 6), "num_modes": 3}}
    start = [(1.0 + 0.01 * k, 0.0) for k in range(72)]

    def core_solve():
        return _core.solve_diagonal_sparse_py(**core_arguments, initial_vector=start)

    def engine_solve():
        return problem.solve(6, 1.44).solution.neffs.tobytes()

    core_expected, engine_expected = core_solve(), engine_solve()
    done = threading.Event()
    core_results = []

    def core_loop():
        while not done.is_set():
            core_results.append(core_solve() == core_expected)

    thread = threading.Thread(target=core_loop)
    thread.start()
    engine_results = [engine_solve() == engine_expected for _ in range(6)]
    done.set()
    thread.join()
    print(json.dumps({{"engine": engine_results, "core": core_results}}))
"""


def test_core_solves_in_another_thread_do_not_disturb_an_engine_solve(tmp_path):
    """tessaline._core holds the interpreter lock while it solves, so it can run
    exactly while an engine solve (without the lock) is in its ARPACK iteration.
    Both drive the one ARPACK library of the process, whose iteration state is
    global: the two must take turns, and every result equal the serial one."""
    tests = os.path.dirname(os.path.abspath(__file__))
    try:
        child = run_child(CORE_AND_ENGINE_CHILD.format(tests=tests), tmp_path, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the child hung (a core solve waiting for the iteration slot while holding the interpreter "
                    "lock the engine's signal check needs?)")
    assert child.returncode == 0, f"the child died with {child.returncode}: {child.stderr[-2000:]}"
    results = json.loads(child.stdout)
    assert results["core"], "no core solve overlapped the engine's"
    assert all(results["engine"]) and all(results["core"])


# ---------------------------------------------------------------------------
# Memory over many solves

CELLS = 10
FIELD_ARRAY_BYTES = 16 * CELLS * CELLS
SOLVES_PER_ROUND = 7  # in rounds_of_calls
WARM_UP_ROUNDS = 15
WINDOW_ROUNDS = 80


def leak_inputs():
    grid = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(CELLS, CELLS))
    raster = rasterize(examples.silicon_strip(1.0, 0.6), grid)
    steps = tuple(np.array(s, dtype=np.float64) for s in grid.steps())
    return {"eps": np.array(raster.eps, dtype=np.complex128), "mu": np.array(raster.mu, dtype=np.complex128),
            "steps": steps}


def build(inputs, formulation="diagonal", **keywords):
    return _engine.build_problem(formulation, CELLS, CELLS, *inputs["steps"], False, False, inputs["eps"],
                                 inputs["mu"], derivative_scale=1.0 / K0, **keywords)


def rounds_of_calls(inputs):
    """(modes expected or error class, call): solves of both formulations, with
    and without PML, factors reused and released, problems dropped without a
    release, and failures at every stage."""
    start = np.linspace(1.0, 2.0, 2 * CELLS * CELLS).astype(np.complex128)

    def cycle(formulation, **keywords):
        def run():
            with build(inputs, formulation, **keywords) as problem:
                problem.solve(2, 2.0)
                return problem.solve(2, 2.0, initial_vector=start if formulation == "diagonal" else None)
        return run

    def dropped():
        return build(inputs).solve(2, 1.9)

    def refused_request():
        problem = build(inputs)
        problem.solve(1, 2.0)
        problem.solve(2 * CELLS * CELLS, 2.0)

    return [
        (2, cycle("diagonal")),
        (2, cycle("tensorial")),
        (2, cycle("diagonal", npml_x=3, npml_y=3, omega=OMEGA)),
        (2, dropped),
        (ValueError, refused_request),
        (ValueError, lambda: build(inputs).solve(1, 2.0, initial_vector=start[:-1])),
        (ValueError, lambda: build(inputs, npml_x=3)),
        (TypeError, lambda: build({**inputs, "eps": inputs["eps"].astype(np.complex64)})),
        (ValueError, lambda: build({**inputs, "mu": inputs["mu"][:, :, :-1].copy()})),
    ]


def run_rounds(calls, rounds):
    for _ in range(rounds):
        for expected, call in calls:
            if isinstance(expected, int):
                assert len(np.frombuffer(call()["neffs"], dtype=np.complex128)) == expected
            else:
                with pytest.raises(expected):
                    call()


def test_inputs_keep_their_reference_counts():
    inputs = leak_inputs()
    calls = rounds_of_calls(inputs)
    watched = [inputs["eps"], inputs["mu"], *inputs["steps"]]
    run_rounds(calls, 2)
    before = [sys.getrefcount(obj) for obj in watched]
    run_rounds(calls, 20)
    assert [sys.getrefcount(obj) for obj in watched] == before
    # No buffer is left exported: an array can only be resized when none is.
    for array in watched:
        array.resize(array.size + 1, refcheck=False)


def test_memory_is_flat_over_repeated_build_solve_release_cycles(sanitized):
    """Memory is read after each of two equal windows of rounds. A leak grows it
    in both; the C allocator now and then keeps a block of its own for good (a
    single step of about 1 MB, seen once in thousands of rounds), which shows in
    one window only, so the smaller of the two growths is held to the bound."""
    if sanitized:
        pytest.skip("AddressSanitizer keeps freed memory in quarantine, so memory figures mean nothing")
    calls = rounds_of_calls(leak_inputs())
    run_rounds(calls, WARM_UP_ROUNDS)

    def reading():
        gc.collect()
        return np.array([resident_bytes(), HEAP_IN_USE() if HEAP_IN_USE else 0, sys.getallocatedblocks()])

    readings = [reading()]
    for _ in range(2):
        run_rounds(calls, WINDOW_ROUNDS)
        readings.append(reading())
    growth = np.minimum(readings[1] - readings[0], readings[2] - readings[1])
    rss_growth, heap_growth, block_growth = (int(g) for g in growth)
    solves = WINDOW_ROUNDS * SOLVES_PER_ROUND
    # A quarter of one leaked field component per solve; a leaked problem
    # (operator, factors) is far larger than that.
    bound = solves * FIELD_ARRAY_BYTES // 4
    print(f"\ntwo windows of {WINDOW_ROUNDS * len(calls)} engine calls ({solves} solves): the smaller growth is "
          f"resident {rss_growth / 1024:+.0f} KiB, C heap {heap_growth / 1024:+.1f} KiB, Python blocks "
          f"{block_growth:+d}; bound {bound / 1024:.0f} KiB")
    assert rss_growth < bound
    assert heap_growth < bound
    assert block_growth < solves // 4


# ---------------------------------------------------------------------------
# Memory refusal

UNITS = {"B": 1, "KiB": 2**10, "MiB": 2**20, "GiB": 2**30, "TiB": 2**40}


def quantities(message: str) -> list[float]:
    """The byte quantities a message states ("78.3 GiB", "52 MiB"), in bytes."""
    return [float(number) * UNITS[unit] for number, unit in re.findall(r"(\d+(?:\.\d+)?) ?(B|KiB|MiB|GiB|TiB)\b",
                                                                        message)]


def test_public_solve_on_a_huge_grid_is_refused_quickly_without_allocating():
    cells = 5000 * 5000
    gc.collect()
    before = resident_bytes()
    start = time.monotonic()
    with pytest.raises(MemoryError) as refused:
        tessaline.solve(examples.silicon_strip(), Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(5000, 5000)), 1.55)
    elapsed = time.monotonic() - start
    gc.collect()
    growth = resident_bytes() - before
    message = str(refused.value)
    print(f"\nrefused in {elapsed:.2f} s, resident {growth / 2**20:+.0f} MiB: {message}")
    assert elapsed < 30.0
    assert growth < 200 * 2**20
    stated = quantities(message)
    assert len(stated) >= 2, message
    needed, available = stated[0], stated[1]
    # At least what assembling the operator alone takes, and more than there is.
    assert needed >= 0.99 * _engine.assembly_memory_estimate(float(cells), False), message
    assert needed > available
    assert available <= 1.1 * _engine.available_memory() + 2**30, message


def test_available_memory_and_assembly_estimate():
    available = _engine.available_memory()
    assert isinstance(available, float) and available > 0 and not math.isnan(available)
    for tensorial in (False, True):
        per_cell = _engine.assembly_memory_estimate(1.0, tensorial)
        assert per_cell > 9 * 16 * 2  # at least the two tensors of a cell
        for cells in (0.0, 1e3, 1e6, 2.5e7):
            assert _engine.assembly_memory_estimate(cells, tensorial) == pytest.approx(per_cell * cells, rel=1e-12)
    assert _engine.assembly_memory_estimate(1e6, True) > _engine.assembly_memory_estimate(1e6, False)


# Under an address-space limit a little above what the interpreter maps already,
# available_memory() sees only that headroom: a small problem still builds and
# solves, a larger one is refused by build_problem, and a request whose Krylov
# basis cannot fit by solve, each before the allocation, and the process goes on.
LIMITED_CHILD = """
    import resource
    from tessaline import _engine

    def mapped():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

    def build(cells):
        steps = np.full(cells, 0.01)
        eps = np.zeros((3, 3, cells, cells), complex)
        mu = np.zeros((3, 3, cells, cells), complex)
        for i in range(3):
            eps[i, i], mu[i, i] = 2.25, 1.0
        return _engine.build_problem("diagonal", cells, cells, steps, steps, steps, steps, True, True, eps, mu)

    resource.setrlimit(resource.RLIMIT_AS, (mapped() + 300 * 2**20, resource.RLIM_INFINITY))
    out = {"available": _engine.available_memory()}
    small = build(60)
    out["small"] = int(np.frombuffer(small.solve(2, 1.45)["neffs"], complex).size)
    for name, call in (("build", lambda: build(400)), ("solve", lambda: small.solve(3000, 1.45, krylov_dim=3002))):
        before = mapped()
        try:
            call()
            out[name] = "accepted"
        except MemoryError as error:
            out[name] = str(error)
        out[name + " mapped growth"] = mapped() - before
    out["after"] = int(np.frombuffer(small.solve(2, 1.45)["neffs"], complex).size)
    out["estimate 400"] = _engine.assembly_memory_estimate(400.0 * 400.0, False)
    print(json.dumps(out))
"""


def test_engine_refuses_what_does_not_fit_under_a_memory_limit(tmp_path, sanitized):
    child = run_child(LIMITED_CHILD, tmp_path, timeout=120)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert 0 < out["available"] <= 300 * 2**20
    assert out["small"] == 2 and out["after"] == 2
    for name in ("build", "solve"):
        message = out[name]
        assert message != "accepted", name
        stated = quantities(message)
        assert len(stated) >= 2 and stated[0] > stated[1], message
        if not sanitized:  # AddressSanitizer's shadow and quarantine make mapped sizes meaningless
            assert out[name + " mapped growth"] < 100 * 2**20, out
    assert quantities(out["build"])[0] == pytest.approx(out["estimate 400"], rel=0.01)


# ---------------------------------------------------------------------------
# The fatal-error class

def test_engine_and_core_share_one_fatal_error_class():
    assert _engine is not None and _core is not None
    classes = find_fatal_error_classes()
    assert len(classes) == 1, classes
    assert issubclass(classes[0], BaseException) and not issubclass(classes[0], Exception)


def test_one_fatal_error_class_in_a_fresh_process(tmp_path):
    tests = os.path.dirname(os.path.abspath(__file__))
    script = (f"import sys; sys.path.insert(0, {tests!r})\nimport tessaline._engine\n"
              "from conftest import find_fatal_error_classes\nprint(len(find_fatal_error_classes()))")
    child = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True,
                           timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["1"]
