"""Mode solves of the core compared with closed-form waveguide physics."""

from __future__ import annotations

import math

import numpy as np
import pytest
from core_problems import (
    Problem,
    component_position,
    full_tensor,
    k0_of,
    to_complex,
    uniform_problem,
    vacuum_tensor,
)
from scipy.optimize import brentq

from tessaline import _core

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
    neff, result, problem = metal_box_te10(nx)
    ey = np.abs(field_array(result, 1, 0, nx, problem.ny))
    profile = ey / ey.max()
    assert np.allclose(profile, np.sin(np.pi * np.arange(nx) / nx)[:, None], atol=1e-8)
    # The electric wall line y = 0 keeps Ex unknowns coupled to nothing else; along x
    # they form a 1D guide degenerate with TE10, so only the interior must be free of Ex.
    ex = np.abs(field_array(result, 0, 0, nx, problem.ny))
    assert np.allclose(ex[:, 1:], 0.0, atol=1e-8 * ey.max())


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


def homogeneous_slab_window(tensor: np.ndarray, window: float, cells_per_um: int = 8) -> Problem:
    """Homogeneous medium uniform along x (nx = 1), bounded along y by a magnetic low
    wall and an electric high wall, so that no electric wall line carries spurious
    unknowns and the transverse wavevector lies along y only."""
    ny = int(window * cells_per_um)
    problem = Problem(1, ny, 1.0, window / ny, full_tensor(lambda k: tensor.tolist(), ny), vacuum_tensor(ny))
    problem.pmc_y = True
    return problem


def solve_window(tensor, window, guess, modes):
    problem = homogeneous_slab_window(tensor, window)
    result = _core.solve_tensorial_sparse_py(*problem.args(modes, guess), derivative_scale=1.0 / k0_of(1.0))
    return result, problem.ny


def polarisation_fraction(result, mode, ny, angle) -> float:
    """Share of the transverse electric energy along (cos angle, sin angle)."""
    ex = field_array(result, 0, mode, 1, ny)
    ey = field_array(result, 1, mode, 1, ny)
    along = np.abs(math.cos(angle) * ex + math.sin(angle) * ey) ** 2
    return float(along.sum() / (np.abs(ex) ** 2 + np.abs(ey) ** 2).sum())


def test_rotated_transverse_tensor_approaches_principal_indices():
    # Principal axes a (index na) and b (index nb) rotated by 0.5 rad about z.
    na, nb, nc, angle = 1.6, 1.5, 1.55, 0.5
    tensor = rotation("z", angle) @ np.diag([na ** 2, nb ** 2, nc ** 2]) @ rotation("z", angle).T
    assert abs(tensor[0, 1]) > 0.05
    errors_a, errors_b = [], []
    for window in (4.0, 8.0):
        result, ny = solve_window(tensor, window, guess=na, modes=1)
        assert polarisation_fraction(result, 0, ny, angle) > 0.95
        errors_a.append(abs(to_complex(result[0][0]) - na))
        # Near nb the b-polarised fundamental sits among high-order a-polarised modes.
        result, ny = solve_window(tensor, window, guess=nb + 0.001, modes=4)
        b_modes = [to_complex(result[0][m]).real for m in range(len(result[0]))
                   if polarisation_fraction(result, m, ny, angle + math.pi / 2) > 0.5]
        errors_b.append(abs(max(b_modes) - nb))
    for errors in (errors_a, errors_b):
        assert errors[1] < errors[0] / 2.5
        assert errors[1] < 1.5e-3


def test_tilted_tensor_gives_extraordinary_index():
    # Optic axis tilted by 0.6 rad from z towards x; the wavevector tilts only along y.
    n_o, n_e, tilt = 1.5, 1.7, 0.6
    tensor = rotation("y", tilt) @ np.diag([n_o ** 2, n_o ** 2, n_e ** 2]) @ rotation("y", tilt).T
    assert abs(tensor[0, 2]) > 0.05
    extraordinary = 1.0 / math.sqrt(math.cos(tilt) ** 2 / n_o ** 2 + math.sin(tilt) ** 2 / n_e ** 2)
    errors = []
    for window in (4.0, 8.0):
        result, _ = solve_window(tensor, window, guess=extraordinary + 0.01, modes=1)
        errors.append(abs(to_complex(result[0][0]) - extraordinary))
    assert errors[1] < errors[0] / 2.5
    assert errors[1] < 1e-3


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
    # A fixed start vector makes ARPACK's run reproducible, so only the direction differs.
    start = [(1.0, 0.1 * k) for k in range(2 * 96)]
    kwargs = dict(derivative_scale=1 / k0_of(1.55), initial_vector=start)
    forward = _core.solve_diagonal_sparse_py(*problem.args(1, 3.0, direction), **kwargs)
    backward = _core.solve_diagonal_sparse_py(*problem.args(1, 3.0, "-"), **kwargs)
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
    problem.pmc_x = problem.pmc_y = True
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


def test_backward_modes_of_a_z_coupled_medium_are_the_mirrored_mediums_forward_modes():
    """Reversing z maps a mode of eps onto one of M eps M (M = diag(1, 1, -1)):
    the backward indices of a medium with xz coupling are the forward indices of
    its mirror, which differ from its own forward indices."""
    import numpy as np

    from tessaline import Grid, Material, Rectangle, Structure, rasterize

    tilted = Material(eps=[[4.9, 0.0, 0.3j], [0.0, 5.3, 0.0], [-0.3j, 0.0, 4.6]])
    mirrored = Material(eps=[[4.9, 0.0, -0.3j], [0.0, 5.3, 0.0], [0.3j, 0.0, 4.6]])
    grid = Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(20, 16))
    k0 = 2 * np.pi / 1.55

    def neffs(material, direction):
        raster = rasterize(Structure(Material(1.444), [Rectangle((0, 0), (1.0, 0.6), material)]), grid)
        eps, mu = raster.core_tensors()
        nx, ny = grid.shape
        start = [(1.0 + 0.01 * k, 0.1) for k in range(4 * nx * ny)]
        raw = _core.solve_tensorial_sparse_py(nx, ny, *(s.tolist() for s in grid.steps()), False, False, eps, mu, 2,
                                             2.3, direction, derivative_scale=1 / k0, initial_vector=start)
        return np.array([complex(*p) for p in raw[0]])

    backward, mirror_forward, forward = neffs(tilted, "-"), neffs(mirrored, "+"), neffs(tilted, "+")
    np.testing.assert_allclose(backward, mirror_forward, rtol=1e-9)
    assert np.max(np.abs(backward - forward)) > 1e-4
