"""The engine gives the modes of the core module, and gives them reproducibly.

tessaline._engine assembles the same operators as tessaline._core and runs the
same shift-invert iteration, but keeps the operator and its LU factors between
requests. From the same start vector both must find the same effective indices
(to the eigen tolerance) and the same fields (up to the phase of each mode,
since both normalise every mode to unit power), on every kind of structure:
either formulation, closed windows and PML, electric and magnetic low walls,
lossy and off-diagonal materials, uniform and graded grids.

Reusing the factors must not change a single bit of a result: a second solve
at the same guess, a solve after a refactorisation at another guess, and one
after release() all give exactly what a fresh problem gives.
"""

from __future__ import annotations

import hashlib
import math
import subprocess
import sys
import textwrap
from dataclasses import dataclass

import numpy as np
import pytest

from tessaline import SILICA, Grid, Material, Rectangle, Structure, _core, examples, rasterize, rotation_matrix
from tessaline.engine.problem import EngineSettings, Problem
from tessaline.grids.grid import COMPONENTS

WAVELENGTH = 1.55
K0 = 2.0 * math.pi / WAVELENGTH
OMEGA = 2.0 * math.pi * 299792458.0 / (WAVELENGTH * 1e-6)
CORE_SOLVERS = {False: _core.solve_diagonal_sparse_py, True: _core.solve_tensorial_sparse_py}

# The eigen tolerance is 1e-10 on the Ritz values of the inverse; the same start
# vector makes both iterations take the same steps, so they agree far closer.
NEFF_RTOL = 1e-9
FIELD_RTOL = 1e-7


def strip(core_material=None, size=(0.5, 0.22)):
    if core_material is None:
        return examples.silicon_strip()
    return Structure(SILICA, [Rectangle((0.0, 0.0), size, core_material)])


LOSSY_SILICON = Material(3.48 + 0.004j)
UNIAXIAL = Material(eps=(2.21**2, 2.30**2, 2.14**2))
WINDOW = Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(30, 24))
QUARTER = Grid.uniform((0.0, 1.0), (0.0, 0.8), cells=(22, 20))
GRADED = Grid.refined((-1.0, 1.0), (-0.8, 0.8), coarse=0.1, fine=0.04, x_intervals=[(-0.25, 0.25)],
                      y_intervals=[(-0.11, 0.11)])


@dataclass(frozen=True)
class Case:
    structure: Structure
    grid: Grid
    tensorial: bool
    pmc: tuple[bool, bool] = (False, False)
    npml: tuple[int, int] = (0, 0)
    pml_low: tuple[bool, bool] = (True, True)
    num_modes: int = 2
    guess: float = 2.6
    direction: str = "+"


CASES = {
    "diagonal, closed": Case(strip(), WINDOW, False, num_modes=3),
    "diagonal, PML": Case(strip(), WINDOW, False, npml=(5, 5)),
    "diagonal, PML, backward": Case(strip(), WINDOW, False, npml=(5, 5), direction="-"),
    "diagonal, magnetic walls, PML on the high sides": Case(
        strip(), QUARTER, False, pmc=(True, True), npml=(5, 5), pml_low=(False, False), num_modes=1),
    "diagonal, magnetic x wall, electric y wall": Case(
        strip(), QUARTER, False, pmc=(True, False), npml=(5, 5), pml_low=(False, False), num_modes=1),
    "diagonal, lossy core, PML": Case(strip(LOSSY_SILICON), WINDOW, False, npml=(5, 5)),
    "diagonal, lossy core, closed, magnetic walls": Case(strip(LOSSY_SILICON), QUARTER, False, pmc=(True, True)),
    "diagonal, graded grid, PML": Case(strip(), GRADED, False, npml=(5, 5)),
    "tensorial, closed": Case(strip(), WINDOW, True, num_modes=3),
    "tensorial, PML": Case(strip(), WINDOW, True, npml=(5, 5)),
    "tensorial, magnetic x wall, PML on the high sides": Case(
        strip(), QUARTER, True, pmc=(True, False), npml=(5, 5), pml_low=(False, False), num_modes=1),
    "tensorial, lossy core, PML": Case(strip(LOSSY_SILICON), WINDOW, True, npml=(5, 5)),
    "tensorial, xy-coupled core, closed": Case(
        strip(UNIAXIAL.rotated(rotation_matrix(35, "z")), (1.0, 0.6)), WINDOW, True, guess=2.3),
    "tensorial, xz-coupled core, PML": Case(
        strip(UNIAXIAL.rotated(rotation_matrix(35, "y")), (1.0, 0.6)), WINDOW, True, npml=(5, 5), guess=2.3),
    "tensorial, yz-coupled core, magnetic y wall, closed": Case(
        strip(UNIAXIAL.rotated(rotation_matrix(35, "x")), (1.0, 0.6)), WINDOW, True, pmc=(False, True),
        guess=2.3),
    "tensorial, lossy coupled core, PML, backward": Case(
        strip(Material(eps=np.diag([4.9 + 0.02j, 5.3 + 0.01j, 4.6 + 0.0j])).rotated(rotation_matrix(20, "z")),
              (1.0, 0.6)), WINDOW, True, npml=(5, 5), guess=2.3, direction="-"),
}

def raster_of(case: Case):
    return rasterize(case.structure, case.grid)


def engine_problem(case: Case) -> Problem:
    raster = raster_of(case)
    return Problem(case.grid, raster.eps, raster.mu, tensorial=case.tensorial, pmc=case.pmc, npml=case.npml,
                   pml_low=case.pml_low, derivative_scale=1.0 / K0, omega=OMEGA if any(case.npml) else None)


def pairs(values) -> list[tuple[float, float]]:
    values = np.asarray(values, dtype=np.complex128).ravel()
    return list(zip(values.real.tolist(), values.imag.tolist()))


def core_tensor(tensor):
    return [pairs(tensor[i, j]) for i in range(3) for j in range(3)]


def core_solve(case: Case, num_modes: int, start: np.ndarray):
    """The core's answer: neffs, fields shaped (6, modes, cells), power
    magnitudes and self overlaps."""
    raster = raster_of(case)
    nx, ny = case.grid.shape
    dlf_x, dlf_y, dlb_x, dlb_y = (list(map(float, s)) for s in case.grid.steps())
    result = CORE_SOLVERS[case.tensorial](
        nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, case.pmc[0], case.pmc[1], core_tensor(raster.eps),
        core_tensor(raster.mu), num_modes, case.guess, case.direction, derivative_scale=1.0 / K0,
        npml_x=case.npml[0], npml_y=case.npml[1], dmin_pml_x=case.pml_low[0], dmin_pml_y=case.pml_low[1],
        omega=OMEGA if any(case.npml) else None, initial_vector=pairs(start))
    neffs = np.array([complex(*p) for p in result[0]])
    fields = np.array(result[1], dtype=np.float64)  # (6, modes, cells, 2)
    return neffs, fields[..., 0] + 1j * fields[..., 1], np.array(result[3]), np.array([complex(*p) for p in result[4]])


def stacked_fields(solution) -> np.ndarray:
    """Engine fields shaped (6, modes, cells), cells in the core's order k = iy + ny*ix."""
    return np.stack([solution.fields[name].reshape(solution.count, -1) for name in COMPONENTS])


def start_vector(n: int) -> np.ndarray:
    rng = np.random.default_rng(20240611)
    return rng.standard_normal(n) + 1j * rng.standard_normal(n)


def assert_same_mode_up_to_phase(expected: np.ndarray, actual: np.ndarray, tolerance: float) -> None:
    """`actual` equals `expected` times a unit complex number, to `tolerance`
    relative to the largest entry."""
    overlap = np.vdot(actual, expected)
    assert abs(overlap) > 0
    phase = overlap / abs(overlap)
    scale = np.abs(expected).max()
    assert np.abs(expected - actual * phase).max() <= tolerance * scale


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_engine_and_core_give_the_same_modes(case):
    with engine_problem(case) as problem:
        start = start_vector(problem.unknowns)
        result = problem.solve(case.num_modes, case.guess, case.direction, initial_vector=start)
    solution = result.solution
    assert result.statistics.converged >= case.num_modes
    assert solution.count == case.num_modes
    core_neffs, core_fields, core_powers, core_self_overlaps = core_solve(case, case.num_modes, start)
    np.testing.assert_allclose(solution.neffs, core_neffs, rtol=NEFF_RTOL, atol=0)
    fields = stacked_fields(solution)
    assert fields.shape == core_fields.shape
    for mode in range(solution.count):
        assert_same_mode_up_to_phase(core_fields[:, mode], fields[:, mode], FIELD_RTOL)
    np.testing.assert_allclose(solution.power_magnitudes, core_powers, rtol=1e-7)
    np.testing.assert_allclose(solution.self_overlaps, core_self_overlaps, rtol=0, atol=1e-7)
    assert solution.operator_rows == problem.unknowns == (4 if case.tensorial else 2) * case.grid.size


def test_guided_indices_are_physical():
    """The strip's two guided modes lie between the cladding and core indices,
    TE0 above TM0, with the power flowing in the requested direction."""
    case = CASES["diagonal, PML"]
    with engine_problem(case) as problem:
        forward = problem.solve(2, 2.6).solution
        backward = problem.solve(2, 2.6, "-").solution
    assert np.all((forward.neffs.real > 1.444) & (forward.neffs.real < 3.48))
    assert forward.neffs.real[0] > forward.neffs.real[1]
    np.testing.assert_allclose(backward.neffs, forward.neffs, rtol=1e-9)


# ---------------------------------------------------------------------------
# Factor reuse, release and determinism

REUSE_CASES = {name: CASES[name] for name in ("diagonal, PML", "tensorial, xy-coupled core, closed")}


def fingerprint(result):
    """Everything a solve returns that is a number of the modes (timings aside)."""
    s = result.solution
    return (s.neffs.tobytes(), stacked_fields(s).tobytes(), s.residuals.tobytes(), s.power_magnitudes.tobytes(),
            s.self_overlaps.tobytes(), s.max_cross_overlap)


def fresh(case, guess, **keywords):
    with engine_problem(case) as problem:
        return problem.solve(case.num_modes, guess, case.direction, **keywords)


@pytest.mark.parametrize("case", REUSE_CASES.values(), ids=REUSE_CASES.keys())
def test_reused_and_released_factors_give_bit_identical_modes(case):
    other_guess = case.guess - 0.3
    reference = fingerprint(fresh(case, case.guess))
    other_reference = fingerprint(fresh(case, other_guess))
    assert other_reference != reference

    problem = engine_problem(case)
    assert not problem.has_factors
    steps = [
        (case.guess, True, reference),        # first solve factorises
        (case.guess, False, reference),       # same guess: factors reused
        (other_guess, True, other_reference),  # another guess refactorises
        (other_guess, False, other_reference),
        (case.guess, True, reference),        # and back
    ]
    for guess, factorises, expected in steps:
        result = problem.solve(case.num_modes, guess, case.direction)
        assert result.statistics.factorised is factorises
        assert (result.statistics.factor_seconds > 0) is factorises
        assert fingerprint(result) == expected
        assert problem.has_factors
    problem.release()
    assert not problem.has_factors
    problem.release()  # releasing twice is harmless
    result = problem.solve(case.num_modes, case.guess, case.direction)
    assert result.statistics.factorised is True
    assert fingerprint(result) == reference
    with problem:
        assert problem.has_factors
    assert not problem.has_factors


def test_reused_factors_serve_other_requests_like_fresh_ones():
    """More modes, another start vector and another direction at the same guess
    reuse the factors and still equal a fresh problem's answer bit for bit."""
    case = CASES["diagonal, PML"]
    problem = engine_problem(case)
    problem.solve(1, case.guess)
    start = start_vector(problem.unknowns)
    requests = [
        dict(num_modes=3, neff_guess=case.guess),
        dict(num_modes=2, neff_guess=case.guess, initial_vector=start),
        dict(num_modes=2, neff_guess=case.guess, direction="-"),
        dict(num_modes=2, neff_guess=case.guess, settings=EngineSettings(krylov_dim=12)),
    ]
    for request in requests:
        reused = problem.solve(**request)
        assert reused.statistics.factorised is False
        with engine_problem(case) as other:
            assert fingerprint(reused) == fingerprint(other.solve(**request))


def test_same_call_on_fresh_problems_is_bit_identical():
    case = CASES["tensorial, lossy coupled core, PML, backward"]
    assert fingerprint(fresh(case, case.guess)) == fingerprint(fresh(case, case.guess))


def test_default_start_vector_is_the_documented_one():
    from tessaline.engine.problem import default_start_vector

    case = CASES["diagonal, closed"]
    with engine_problem(case) as problem:
        implicit = problem.solve(3, case.guess)
        explicit = problem.solve(3, case.guess, initial_vector=default_start_vector(problem.unknowns))
    assert fingerprint(implicit) == fingerprint(explicit)


CHILD = textwrap.dedent("""
    import hashlib, math, sys
    import numpy as np
    from tessaline import Grid, examples, rasterize
    from tessaline.engine.problem import Problem
    from tessaline.grids.grid import COMPONENTS
    grid = Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(30, 24))
    raster = rasterize(examples.silicon_strip(), grid)
    k0 = 2 * math.pi / 1.55
    omega = 2 * math.pi * 299792458.0 / 1.55e-6
    for tensorial in (False, True):
        with Problem(grid, raster.eps, raster.mu, tensorial=tensorial, pmc=(False, False), npml=(5, 5),
                     pml_low=(True, True), derivative_scale=1 / k0, omega=omega) as problem:
            s = problem.solve(2, 2.6).solution
        digest = hashlib.sha256(s.neffs.tobytes())
        for name in COMPONENTS:
            digest.update(np.ascontiguousarray(s.fields[name]).tobytes())
        print(digest.hexdigest())
""")


def test_modes_are_bit_identical_across_processes(tmp_path):
    child = subprocess.run([sys.executable, "-c", CHILD], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    expected = []
    for tensorial in (False, True):
        case = Case(strip(), WINDOW, tensorial, npml=(5, 5))
        s = fresh(case, 2.6).solution
        digest = hashlib.sha256(s.neffs.tobytes())
        for name in COMPONENTS:
            digest.update(np.ascontiguousarray(s.fields[name]).tobytes())
        expected.append(digest.hexdigest())
    assert child.stdout.split() == expected


# ---------------------------------------------------------------------------
# Iterative refinement


@pytest.mark.parametrize("name", ["diagonal, PML", "tensorial, lossy core, PML", "tensorial, xz-coupled core, PML"])
def test_iterative_refinement_changes_no_effective_index(name):
    case = CASES[name]
    with engine_problem(case) as problem:
        plain = problem.solve(case.num_modes, case.guess, case.direction)
        refined = problem.solve(case.num_modes, case.guess, case.direction,
                                settings=EngineSettings(refinement_steps=2))
    assert refined.solution.count == plain.solution.count == case.num_modes
    np.testing.assert_allclose(refined.solution.neffs, plain.solution.neffs, rtol=1e-12, atol=0)


# ---------------------------------------------------------------------------
# Symmetry walls

FULL = Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(40, 32))
# The upper right quarter of FULL, cell for cell.
UPPER_RIGHT = Grid.uniform((0.0, 1.0), (0.0, 0.8), cells=(20, 16))
# Which of the full window's modes each pair of low walls keeps: TE0 (Ex even
# about both axes) needs an electric x wall and a magnetic y wall, TM0 the
# opposite, and the third mode (even Ey, odd Ex) magnetic walls on both.
SYMMETRY_CLASSES = [(0, (False, True)), (1, (True, False)), (2, (True, True))]


def closed_solution(grid, pmc, tensorial, num_modes, guess):
    raster = rasterize(examples.silicon_strip(), grid)
    with Problem(grid, raster.eps, raster.mu, tensorial=tensorial, pmc=pmc, npml=(0, 0), pml_low=(False, False),
                 derivative_scale=1.0 / K0, omega=None) as problem:
        return problem.solve(num_modes, guess).solution


@pytest.mark.parametrize("tensorial", [False, True], ids=["diagonal", "tensorial"])
def test_symmetry_walls_reproduce_the_full_window_modes(tensorial):
    """A quarter of a symmetric window bounded by the right electric or magnetic
    walls holds exactly the full window's modes of that symmetry: the same
    effective index, and the full mode's fields on the quarter's cells up to
    one complex factor common to all six components."""
    full = closed_solution(FULL, (False, False), tensorial, 3, 2.6)
    for index, pmc in SYMMETRY_CLASSES:
        neff = full.neffs[index]
        quarter = closed_solution(UPPER_RIGHT, pmc, tensorial, 1, neff.real + 1e-3)
        assert abs(quarter.neffs[0] - neff) <= 1e-10 * abs(neff), pmc
        restricted = np.concatenate([full.fields[c][index][20:, 16:].ravel() for c in COMPONENTS])
        reduced = np.concatenate([quarter.fields[c][0].ravel() for c in COMPONENTS])
        factor = np.vdot(reduced, restricted) / np.vdot(reduced, reduced)
        assert np.abs(restricted - factor * reduced).max() <= 1e-9 * np.abs(restricted).max(), pmc


# ---------------------------------------------------------------------------
# Backward modes

Z_MIRROR = np.diag([1.0, 1.0, -1.0])
# Signs of the components of a mode reflected in a plane z = const: E is a
# vector (Ez flips), H a pseudo-vector (Hx and Hy flip).
Z_MIRROR_SIGNS = {"ex": 1, "ey": 1, "ez": -1, "hx": -1, "hy": -1, "hz": 1}
UNIAXIAL_TENSOR = np.diag([2.21**2, 2.30**2, 2.14**2])
GYROTROPY = 0.3


def _turned(axis):
    r = rotation_matrix(35, axis)
    return r @ UNIAXIAL_TENSOR @ r.T


def _gyrotropic(i, j):
    tensor = np.diag([4.9, 5.3, 4.6]).astype(complex)
    tensor[i, j], tensor[j, i] = 1j * GYROTROPY, -1j * GYROTROPY
    return tensor


BACKWARD_CORES = {
    "isotropic": np.diag([3.48**2] * 3),
    "xy-coupled": _turned("z"),
    "xz-coupled": _turned("y"),
    "yz-coupled": _turned("x"),
    "gyrotropic in xy (magnetised along z)": _gyrotropic(0, 1),
    "gyrotropic in xz (magnetised along y)": _gyrotropic(0, 2),
}


def strip_modes_with_core(tensor, direction):
    case = Case(strip(Material(eps=tensor), (1.0, 0.6)), WINDOW, True, guess=2.3 if tensor[0, 0].real < 6 else 2.6)
    with engine_problem(case) as problem:
        return problem.solve(2, case.guess, direction).solution


@pytest.mark.parametrize("tensor", BACKWARD_CORES.values(), ids=BACKWARD_CORES.keys())
def test_backward_modes_are_the_mirror_images_of_the_mirrored_structures_forward_modes(tensor):
    """Reflecting a solution of Maxwell's equations in a plane z = const gives a
    solution in the reflected medium (eps -> M eps M, M = diag(1, 1, -1))
    travelling the other way. So the backward modes of a structure are the
    reflections of the forward modes of the reflected structure: the same
    effective indices, Ez, Hx and Hy negated. For a medium without xz and yz
    components the reflected structure is the structure itself; with them it
    is not, and a non-reciprocal one (gyrotropic in xz) even has other indices
    backward than forward."""
    backward = strip_modes_with_core(tensor, "-")
    mirrored_forward = strip_modes_with_core(Z_MIRROR @ tensor @ Z_MIRROR, "+")
    np.testing.assert_allclose(backward.neffs, mirrored_forward.neffs, rtol=1e-9, atol=0)
    for mode in range(backward.count):
        expected = np.concatenate([Z_MIRROR_SIGNS[c] * mirrored_forward.fields[c][mode].ravel() for c in COMPONENTS])
        actual = np.concatenate([backward.fields[c][mode].ravel() for c in COMPONENTS])
        assert_same_mode_up_to_phase(expected, actual, 1e-8)
