"""Solves from several Python threads give exactly the results of serial runs.

A solve holds the interpreter lock while it computes, but the lock changes hands
between calls and inside argument conversion, whenever a value's __float__ or
__index__ is Python code. Here threads interleave solves of different problems
(every eigen backend, PML, full tensors, failing calls), some of whose arguments
hand the lock to other threads in the middle of being converted, and other
threads allocate and free memory as fast as they can while a solve runs. Every
outcome must equal that of a serial run bit for bit: a start vector is passed
wherever ARPACK would otherwise draw a random one.
"""

import gc
import random
import sys
import threading
import time

import numpy as np
import pytest
from conftest import graded_tensor, make_problem

from tessaline import _core

THREADS = 6
ROUNDS = 12


class YieldingNumber:
    """A number whose conversion gives the interpreter lock to other threads."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return float(self.value)

    def __index__(self):
        time.sleep(0)
        return int(self.value)


def start_vector(rows):
    return [(1.0 + 0.05 * k, 0.02 * (k % 7) - 0.05) for k in range(rows)]


def full_tensor(cells):
    """Graded diagonal with small off-diagonal couplings in every cell."""
    tensor = graded_tensor(cells)
    for index in (1, 3):
        tensor[index] = [(0.05 + 0.01 * k, 0.0) for k in range(cells)]
    return tensor


def jobs():
    """(label, solver, arguments) of calls along every path a solve can take."""
    diagonal, tensorial = _core.solve_diagonal_sparse_py, _core.solve_tensorial_sparse_py
    small = make_problem(4, 3)
    square = make_problem(6, 6)
    tiny = make_problem(1, 1)
    anisotropic = {**make_problem(3, 3), "eps_tensor": full_tensor(9), "num_modes": 2}
    yielding = {**small, "nx": YieldingNumber(4), "neff_guess": YieldingNumber(1.5),
                "dlf_x": [YieldingNumber(s) for s in small["dlf_x"]],
                "dlb_y": [YieldingNumber(s) for s in small["dlb_y"]]}
    return [
        ("diagonal", diagonal, {**small, "num_modes": 2, "initial_vector": start_vector(24)}),
        ("diagonal, yielding conversions", diagonal, {**yielding, "num_modes": 2, "initial_vector": start_vector(24)}),
        ("tensorial", tensorial, {**small, "initial_vector": start_vector(48)}),
        ("tensorial, yielding conversions", tensorial, {**yielding, "initial_vector": start_vector(48)}),
        ("tensorial, full tensor", tensorial, {**anisotropic, "initial_vector": start_vector(36)}),
        ("diagonal with PML", diagonal,
         {**square, "npml_x": 2, "npml_y": 2, "omega": 1.2e15, "initial_vector": start_vector(72)}),
        ("native backend", diagonal, {**tiny, "num_modes": 3}),
        ("no mode requested", diagonal, {**small, "num_modes": 0}),
        ("start vector too short", tensorial, {**small, "initial_vector": start_vector(47)}),
        ("int for a bool", diagonal, {**yielding, "pmc_y": 1}),
    ]


def outcome(solver, arguments):
    try:
        return ("result", solver(**arguments))
    except (TypeError, ValueError) as error:
        return (type(error), str(error))


@pytest.fixture
def frequent_switching():
    """Makes the interpreter offer its lock to other threads as often as it can."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture(scope="module")
def serial():
    """Each job's outcome from a plain serial run, checked to be repeatable."""
    outcomes = {label: outcome(solver, arguments) for label, solver, arguments in jobs()}
    assert outcomes == {label: outcome(solver, arguments) for label, solver, arguments in jobs()}
    assert outcomes["diagonal, yielding conversions"] == outcomes["diagonal"]
    assert outcomes["tensorial, yielding conversions"] == outcomes["tensorial"]
    assert {outcomes[label][1][6] for label in ("diagonal", "tensorial", "native backend")} == {
        "umfpack_arpack", "native_shift_invert"}
    return outcomes


def run_threads(targets):
    """Starts every target at once; returns what each raised, if anything."""
    barrier = threading.Barrier(len(targets))
    errors = []

    def run(target):
        try:
            barrier.wait()
            target()
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)

    threads = [threading.Thread(target=run, args=(target,)) for target in targets]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


def test_threads_solving_at_once_agree_with_serial_runs(serial, frequent_switching):
    seen = []

    def solve_in_shuffled_order(seed):
        order = jobs() * ROUNDS
        random.Random(seed).shuffle(order)
        for label, solver, arguments in order:
            seen.append((label, outcome(solver, arguments)))

    errors = run_threads([lambda seed=seed: solve_in_shuffled_order(seed) for seed in range(THREADS)])
    assert not errors
    assert len(seen) == THREADS * ROUNDS * len(serial)
    differing = sorted({label for label, result in seen if result != serial[label]})
    assert not differing


def test_solving_while_other_threads_allocate(serial, frequent_switching):
    done = threading.Event()
    seen = []

    def solve_repeatedly():
        try:
            for _ in range(ROUNDS):
                for label, solver, arguments in jobs():
                    seen.append((label, outcome(solver, arguments)))
        finally:
            done.set()

    def allocate(seed):
        generator = np.random.default_rng(seed)
        while not done.is_set():
            size = int(generator.integers(1, 4000))
            held = [
                [(float(k), -float(k)) for k in range(size)],
                generator.standard_normal(size * 8),
                bytearray(size * 64),
                {k: str(k) for k in range(size // 8)},
            ]
            if size % 17 == 0:
                gc.collect()
            del held

    errors = run_threads([solve_repeatedly] + [lambda seed=seed: allocate(seed) for seed in range(3)])
    assert not errors
    assert len(seen) == ROUNDS * len(serial)
    differing = sorted({label for label, result in seen if result != serial[label]})
    assert not differing
