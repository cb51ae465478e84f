"""Problem.refine: a mode followed onto a new operator with another problem's factors.

The strip's operator at 1.56 um, never factorised, against SciPy's own
shift-invert eigen solve of it; the factors of the 1.55 um operator as the
preconditioner, factorised once and reused. Wrong arguments give ordinary
errors and leave both problems usable; two threads refining crosswise (each
problem the other's preconditioner) do not deadlock.
"""

from __future__ import annotations

import math
import sys
import threading

import numpy as np
import pytest
import scipy.sparse.linalg as spla
from test_engine_inputs import check_failure, graded_tensor, unit_tensor

from tessaline import Grid, _engine, examples, rasterize
from tessaline.engine.problem import Problem

CELLS = 40
GRID = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(CELLS, CELLS))
NAN, INF = float("nan"), float("inf")


def strip_problem(wavelength: float) -> Problem:
    k0 = 2 * math.pi / wavelength
    raster = rasterize(examples.silicon_strip(), GRID)
    return Problem(GRID, raster.eps, raster.mu, tensorial=False, pmc=(False, False), npml=(6, 6),
                   pml_low=(True, True), derivative_scale=1 / k0, omega=2 * math.pi * 299792458.0 / (wavelength * 1e-6))


@pytest.fixture(scope="module")
def strip():
    """The strip at 1.55 and 1.56 um, and its TE0 at 1.55 um (from an ordinary solve)."""
    before, after = strip_problem(1.55), strip_problem(1.56)
    te0 = before.solve(1, 2.5)
    x = te0.solution.fields
    mode = np.concatenate([np.asarray(x["ex"][0]).ravel(), np.asarray(x["ey"][0]).ravel()])
    return before, after, mode, complex(te0.solution.neffs[0])


def test_followed_mode_is_the_new_operators_eigenpair(strip):
    before, after, start, neff = strip
    result = after.refine(start[None, :], neff.real, before, neff.real * 0.995)
    assert result.solution.neffs.size == 1 and result.statistics.converged == 1
    assert result.solution.backend == "umfpack_davidson"
    assert not after.has_factors and result.statistics.applications <= 12
    # SciPy's shift-invert of the new operator, assembled independently of our LU.
    a = after.operator()
    values = spla.eigs(a.tocsc(), k=1, sigma=-(neff.real ** 2), tol=1e-13, return_eigenvectors=False)
    reference = np.sqrt(-values[0])
    found = complex(result.solution.neffs[0])
    assert abs(found - reference) < 1e-10
    assert found.real < neff.real  # TE0's index falls with the wavelength
    # The mode's own transverse field is an eigenvector of the new operator.
    x = np.concatenate([np.asarray(result.solution.fields[c][0]).ravel() for c in ("ex", "ey")])
    residual = np.linalg.norm(a @ x + found ** 2 * x) / np.linalg.norm(x)
    assert residual < 1e-10 * abs(found) ** 2
    # The preconditioner's factors at that shift are kept and reused.
    again = after.refine(start[None, :], neff.real, before, neff.real * 0.995)
    assert not again.statistics.factorised and again.solution.neffs[0] == result.solution.neffs[0]


def test_a_problem_can_precondition_itself_and_earlier_modes_help(strip):
    before, after, start, neff = strip
    own = after.refine(start[None, :], neff.real, after, neff.real * 0.995)
    assert own.statistics.factorised and after.has_factors
    after.release()
    # The 1.55 and 1.54 um modes together (whose span holds the extrapolation) take fewer solves.
    earlier_problem = strip_problem(1.54)
    earlier = earlier_problem.solve(1, 2.5).solution.fields
    older = np.concatenate([np.asarray(earlier["ex"][0]).ravel(), np.asarray(earlier["ey"][0]).ravel()])
    one = after.refine(start[None, :], neff.real, before, neff.real * 0.995)
    two = after.refine(np.stack([start, older]), neff.real - 0.0104, before, neff.real * 0.995)
    assert two.solution.neffs[0] == pytest.approx(one.solution.neffs[0], abs=1e-12)
    assert two.statistics.applications < one.statistics.applications


def test_too_few_solves_give_no_mode_and_what_was_spent(strip):
    before, after, start, neff = strip
    result = after.refine(start[None, :], neff.real, before, neff.real * 0.995, max_applications=1)
    assert result.solution.neffs.size == 0 and result.statistics.converged == 0
    assert result.statistics.applications == 1 and result.ritz_estimates.size == 1


SMALL = (6, 5)


def small_problem(formulation="diagonal"):
    nx, ny = SMALL
    return _engine.build_problem(formulation, nx, ny, np.full(nx, 0.1), np.full(ny, 0.12), np.full(nx, 0.1),
                                 np.full(ny, 0.12), False, False, graded_tensor(nx, ny), unit_tensor(nx, ny))


UNKNOWNS = 2 * SMALL[0] * SMALL[1]
START = np.sin(0.37 * np.arange(1, UNKNOWNS + 1)) + 1j * np.cos(0.53 * np.arange(1, UNKNOWNS + 1))


def _with(index, value):
    x = START.copy()
    x[index] = value
    return x


REFINE_REJECTS = [
    ("preconditioner not a Problem", (START, 1.6, "problem", 1.6), {}, TypeError),
    ("preconditioner None", (START, 1.6, None, 1.6), {}, TypeError),
    ("preconditioner of another formulation", (START, 1.6, "tensorial", 1.6), {}, ValueError),
    ("preconditioner of another order", (START, 1.6, "larger", 1.6), {}, ValueError),
    ("start one short", (START[:-1], 1.6, "self", 1.6), {}, ValueError),
    ("start empty", (START[:0], 1.6, "self", 1.6), {}, ValueError),
    ("nine starts", (np.tile(START, 9), 1.6, "self", 1.6), {}, ValueError),
    ("start zero", (np.zeros(UNKNOWNS, complex), 1.6, "self", 1.6), {}, ValueError),
    ("start NaN", (_with(3, NAN), 1.6, "self", 1.6), {}, ValueError),
    ("start infinite", (_with(0, INF), 1.6, "self", 1.6), {}, ValueError),
    ("start float64", (START.real.copy(), 1.6, "self", 1.6), {}, TypeError),
    ("start a list", (list(START), 1.6, "self", 1.6), {}, TypeError),
    ("neff_guess NaN", (START, NAN, "self", 1.6), {}, ValueError),
    ("neff_guess a str", (START, "1.6", "self", 1.6), {}, TypeError),
    ("preconditioner_neff infinite", (START, 1.6, "self", INF), {}, ValueError),
    ("direction unknown", (START, 1.6, "self", 1.6, "x"), {}, ValueError),
    ("tolerance zero", (START, 1.6, "self", 1.6), {"tolerance": 0.0}, ValueError),
    ("tolerance negative", (START, 1.6, "self", 1.6), {"tolerance": -1e-12}, ValueError),
    ("tolerance NaN", (START, 1.6, "self", 1.6), {"tolerance": NAN}, ValueError),
    ("max_applications zero", (START, 1.6, "self", 1.6), {"max_applications": 0}, ValueError),
    ("max_applications 201", (START, 1.6, "self", 1.6), {"max_applications": 201}, ValueError),
    ("max_applications negative", (START, 1.6, "self", 1.6), {"max_applications": -1}, ValueError),
    ("max_applications a bool", (START, 1.6, "self", 1.6), {"max_applications": True}, TypeError),
    ("max_applications 10**30", (START, 1.6, "self", 1.6), {"max_applications": 10**30}, ValueError),
    ("missing preconditioner_neff", (START, 1.6, "self"), {}, TypeError),
    ("unknown keyword", (START, 1.6, "self", 1.6), {"shift": 1.0}, TypeError),
]


@pytest.mark.parametrize("args, kwargs, expected", [(a, k, e) for _, a, k, e in REFINE_REJECTS],
                         ids=[name for name, _, _, _ in REFINE_REJECTS])
def test_refine_refuses(args, kwargs, expected, capfd, fatal_error_class):
    problem = small_problem()
    others = {"self": problem, "tensorial": small_problem("tensorial"), "larger": None}
    nx, ny = SMALL
    others["larger"] = _engine.build_problem("diagonal", nx + 1, ny, np.full(nx + 1, 0.1), np.full(ny, 0.12),
                                             np.full(nx + 1, 0.1), np.full(ny, 0.12), False, False,
                                             graded_tensor(nx + 1, ny), unit_tensor(nx + 1, ny))
    args = tuple(others.get(a, a) if isinstance(a, str) and a in others and i == 2 else a for i, a in enumerate(args))
    check_failure(lambda: problem.refine(*args, **kwargs), expected, capfd, fatal_error_class)
    raw = problem.refine(START, 1.6, problem, 1.6, max_applications=60)
    assert np.frombuffer(raw["neffs"], dtype=np.complex128).size == 1


def test_refine_keeps_reference_counts():
    problem, other = small_problem(), small_problem()
    before = (sys.getrefcount(problem), sys.getrefcount(other), sys.getrefcount(START))
    for _ in range(50):
        problem.refine(START, 1.6, other, 1.6, max_applications=60)
        with pytest.raises(ValueError):
            problem.refine(START[:-1], 1.6, other, 1.6)
    assert (sys.getrefcount(problem), sys.getrefcount(other), sys.getrefcount(START)) == before


def test_crosswise_refines_on_two_threads_do_not_deadlock():
    first, second = small_problem(), small_problem()
    reference = np.frombuffer(first.refine(START, 1.6, second, 1.6, max_applications=60)["neffs"], np.complex128)
    failures: list[str] = []

    def run(problem, preconditioner):
        for _ in range(200):
            raw = problem.refine(START, 1.6, preconditioner, 1.6, max_applications=60)
            if not np.array_equal(np.frombuffer(raw["neffs"], np.complex128), reference):
                failures.append("different result")

    threads = [threading.Thread(target=run, args=pair, daemon=True) for pair in ((first, second), (second, first))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlocked"
    assert not failures
