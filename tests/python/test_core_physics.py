"""Mode solves of the core compared with closed-form waveguide physics."""

from __future__ import annotations

import math

import numpy as np
import pytest
from scipy.optimize import brentq

from tessaline import _core
from core_problems import (
    Problem, component_position, diagonal_tensor, full_tensor, k0_of, to_complex, uniform_problem, vacuum_tensor,
)

SOLVERS = [_core.solve_diagonal_sparse_py, _core.solve_tensorial_sparse_py]


def neffs(result) -> list[complex]:
    return [to_complex(p) for p in result[0]]


def field_array(result, component: int, mode: int, nx: int, ny: int) -> np.ndarray:
    return np.array([to_complex(p) for p in result[1][component][mode]]).reshape(nx, ny)


# --- hollow metal waveguide -------------------------------------------------

def metal_box_te10(nx: int, wavelength: float = 1.0, width: float = 1.0, solver=_core.solve_diagonal_sparse_py):
    ny = max(nx // 2, 2)
    dx = width / nx
    problem = uniform_problem(nx, ny, dx, dx)  # a = width, b = width/2
    guess = math.sqrt(1.0 - (wavelength / (2 * width)) ** 2)
    result = solver(*problem.args(1, guess), derivative_scale=1.0 / k0_of(wavelength))
    return neffs(result)[0], result, problem


def discrete_te10(nx: int, wavelength: float = 1.0, width: float = 1.0) -> float:
    """TE10 of the second-difference operator: kx^2 = (2/dx)^2 sin^2(pi dx / 2a)."""
    dx = width / nx
    kx2 = (2.0 / dx) ** 2 * math.sin(math.pi * dx / (2 * width)) ** 2
    return math.sqrt(1.0 - kx2 / k0_of(wavelength) ** 2)


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_metal_waveguide_te10_matches_discrete_and_continuum(solver):
    exact = math.sqrt(1.0 - 0.5 ** 2)
    errors = []
    for nx in (8, 16, 32):
        neff, result, _ = metal_box_te10(nx, solver=solver)
        assert neff.imag == pytest.approx(0.0, abs=1e-9)
        assert neff.real == pytest.approx(discrete_te10(nx), abs=1e-9)
        errors.append(abs(neff.real - exact))
    # Second order: halving the step divides the error by four.
    for coarse, fine in zip(errors, errors[1:]):
        assert coarse / fine == pytest.approx(4.0, rel=0.05)


def test_te10_field_is_a_half_sine_across_the_box():
    nx = 16
    _, result, problem = metal_box_te10(nx)
    ey = np.abs(field_array(result, 1, 0, nx, problem.ny))
    x_nodes = np.arange(nx) / nx
    profile = ey[:, 0] / ey[:, 0].max()
    assert np.allclose(profile, np.sin(np.pi * x_nodes), atol=1e-8)
    assert np.allclose(np.abs(field_array(result, 0, 0, nx, problem.ny)), 0.0, atol=1e-8)


# --- symmetric slab ---------------------------------------------------------

N_CORE, N_CLAD, THICKNESS, WAVELENGTH = 2.0, 1.5, 0.4, 1.0


def slab_exact(tm: bool) -> float:
    k0 = k0_of(WAVELENGTH)

    def mismatch(neff):
        kappa = k0 * math.sqrt(N_CORE ** 2 - neff ** 2)
        gamma = k0 * math.sqrt(neff ** 2 - N_CLAD ** 2)
        ratio = (N_CORE / N_CLAD) ** 2 if tm else 1.0
        return math.tan(kappa * THICKNESS / 2) - ratio * gamma / kappa

    # The fundamental even mode has kappa*d/2 in (0, pi/2).
    upper = N_CORE - 1e-12
    lower = math.sqrt(max(N_CORE ** 2 - (math.pi / (k0 * THICKNESS)) ** 2, N_CLAD ** 2)) + 1e-12
    return brentq(mismatch, lower, upper, xtol=1e-14)


def slab_problem(nx: int, window: float = 4.0) -> Problem:
    """Slab normal to x, centred in the window, uniform along y (ny = 1)."""
    dx = window / nx
    centre = window / 2

    def eps(ix, iy, component):
        x, _ = component_position(ix, iy, component, dx, 1.0)
        return N_CORE ** 2 if abs(x - centre) < THICKNESS / 2 else N_CLAD ** 2

    # Interfaces fall midway between an Ex sample and an Ey sample.
    return uniform_problem(nx, 1, dx, 1.0, eps)


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_slab_te0_and_tm0_match_dispersion_relations(solver):
    nx = 640  # dx = 6.25 nm, interfaces a quarter step from the samples
    problem = slab_problem(nx)
    result = solver(*problem.args(2, N_CORE), derivative_scale=1.0 / k0_of(WAVELENGTH))
    found = sorted((n.real for n in neffs(result)), reverse=True)
    te0, tm0 = slab_exact(tm=False), slab_exact(tm=True)
    assert te0 > tm0
    assert found[0] == pytest.approx(te0, abs=2e-4)
    assert found[1] == pytest.approx(tm0, abs=2e-3)


# --- diagonal and tensorial formulations agree ------------------------------

def strip_problem(nx=24, ny=16, d=0.05) -> Problem:
    def eps(ix, iy, component):
        x, y = component_position(ix, iy, component, d, d)
        return 3.48 ** 2 if (0.35 < x < 0.85 and 0.25 < y < 0.55) else 1.444 ** 2

    return uniform_problem(nx, ny, d, d, eps)


def test_diagonal_and_tensorial_solves_agree_on_diagonal_materials():
    problem = strip_problem()
    kwargs = dict(derivative_scale=1.0 / k0_of(1.55))
    diag = _core.solve_diagonal_sparse_py(*problem.args(2, 3.0), **kwargs)
    tens = _core.solve_tensorial_sparse_py(*problem.args(2, 3.0), **kwargs)
    assert np.allclose(neffs(diag), neffs(tens), atol=1e-9)
    assert diag[7] == 2 * problem.nx * problem.ny and tens[7] == 4 * problem.nx * problem.ny
    for mode in range(2):
        for component in range(6):
            a = field_array(diag, component, mode, problem.nx, problem.ny)
            b = field_array(tens, component, mode, problem.nx, problem.ny)
            assert np.allclose(a, b, atol=1e-7 * np.abs(a).max() + 1e-300), component


# --- anisotropic homogeneous media ------------------------------------------

def rotation(axis: str, angle: float) -> np.ndarray:
    c, s = math.cos(angle), math.sin(angle)
    if axis == "z":
        return np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]])  # about y: tilts z towards x


def homogeneous_tensor_problem(tensor: np.ndarray, n: int, window: float) -> Problem:
    cells = n * n
    d = window / n
    return Problem(n, n, d, d, full_tensor(lambda k: tensor.tolist(), cells), vacuum_tensor(cells))


def fundamental_indices(tensor, window, guess, n=12, modes=2):
    problem = homogeneous_tensor_problem(tensor, n, window)
    result = _core.solve_tensorial_sparse_py(*problem.args(modes, guess), derivative_scale=1.0 / k0_of(1.0))
    return sorted((v.real for v in neffs(result)), reverse=True)


def test_rotated_transverse_tensor_approaches_principal_indices():
    na, nb, nc = 1.6, 1.5, 1.55
    tensor = rotation("z", 0.5) @ np.diag([na ** 2, nb ** 2, nc ** 2]) @ rotation("z", 0.5).T
    assert abs(tensor[0, 1]) > 0.05
    errors = []
    for window in (4.0, 8.0):
        found = fundamental_indices(tensor, window, guess=1.65)
        errors.append(max(abs(found[0] - na), abs(found[1] - nb)))
    assert errors[1] < errors[0] / 3
    assert errors[1] < 3e-3


def test_tilted_tensor_gives_extraordinary_index():
    n_o, n_e, tilt = 1.5, 1.7, 0.6
    tensor = rotation("y", tilt) @ np.diag([n_o ** 2, n_o ** 2, n_e ** 2]) @ rotation("y", tilt).T
    assert abs(tensor[0, 2]) > 0.05
    extraordinary = 1.0 / math.sqrt(math.cos(tilt) ** 2 / n_o ** 2 + math.sin(tilt) ** 2 / n_e ** 2)
    errors = []
    for window in (4.0, 8.0):
        found = fundamental_indices(tensor, window, guess=extraordinary + 0.02, modes=1)
        errors.append(abs(found[0] - extraordinary))
    assert errors[1] < errors[0] / 3
    assert errors[1] < 3e-3


# --- behaviour of a solve ---------------------------------------------------

@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_normalisation_and_orthogonality_diagnostics(solver):
    problem = strip_problem()
    result = solver(*problem.args(2, 3.0), derivative_scale=1.0 / k0_of(1.55))
    assert np.allclose(result[3], 1.0, atol=1e-12)
    assert result[5] < 1e-10
    assert all(r < 1e-6 for r in result[2])
    for mode in range(2):
        e = np.concatenate([field_array(result, c, mode, problem.nx, problem.ny).ravel() for c in range(3)])
        largest = e[np.argmax(np.abs(e))]
        assert largest.real > 0 and abs(largest.imag) <= 1e-14 * largest.real


@pytest.mark.parametrize("direction", ["+", "forward", "--", "", "- "])
def test_only_a_minus_sign_reverses_propagation(direction):
    problem = strip_problem(12, 8, 0.1)
    forward = _core.solve_diagonal_sparse_py(*problem.args(1, 3.0, direction), derivative_scale=1 / k0_of(1.55))
    backward = _core.solve_diagonal_sparse_py(*problem.args(1, 3.0, "-"), derivative_scale=1 / k0_of(1.55))
    assert forward[0] == backward[0]
    flipped = {2, 3, 4}  # Ez, Hx, Hy change sign
    for component in range(6):
        f = np.array([to_complex(p) for p in forward[1][component][0]])
        b = np.array([to_complex(p) for p in backward[1][component][0]])
        sign = -1.0 if component in flipped else 1.0
        assert np.allclose(b, sign * f, atol=1e-12 * (np.abs(f).max() + 1)), component


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_material_loss_gives_positive_imaginary_index(solver):
    n = complex(1.5, 1e-3)
    nx = 10
    problem = uniform_problem(nx, nx, 0.2, 0.2, lambda ix, iy, c: n * n)
    result = solver(*problem.args(1, 1.5), derivative_scale=1 / k0_of(1.0))
    neff = neffs(result)[0]
    assert 0 < neff.imag < 2e-3 and 1.3 < neff.real < 1.5


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_zero_start_vector_finds_no_mode(solver):
    problem = strip_problem(6, 4, 0.2)
    size = (2 if solver is _core.solve_diagonal_sparse_py else 4) * 24
    result = solver(*problem.args(1, 3.0), initial_vector=[(0.0, 0.0)] * size)
    assert result[0] == [] and result[2] == [] and result[3] == [] and result[4] == []
    assert result[1] == [[], [], [], [], [], []]
    assert result[5] == 0.0 and result[6] == "sparse_shift_invert" and result[7] == size
