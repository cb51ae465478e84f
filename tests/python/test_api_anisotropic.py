"""Full-tensor sub-pixel averaging: rotated crystals stay lossless and converge at second order."""

from __future__ import annotations

import numpy as np
import pytest
from scipy.optimize import brentq

from tessaline.grids.grid import Grid
from tessaline.solver.mode_solver import solve
from tessaline.structure.averaging import interface_average, paired_tensor
from tessaline.structure.geometry import Circle, Rectangle, Structure
from tessaline.structure.materials import Material, rotation_matrix
from tessaline.structure.raster import rasterize

WAVELENGTH = 1.55
K0 = 2 * np.pi / WAVELENGTH
NO, NE, CLAD = 2.21, 2.14, 1.444  # lithium-niobate-like ordinary and extraordinary indices, silica


def uniaxial(angle: float, axis: str, optic: int) -> np.ndarray:
    """Permittivity of a uniaxial crystal whose optic axis (along `optic` before the
    rotation) is turned by `angle` degrees about `axis`."""
    principal = np.full(3, NO**2)
    principal[optic] = NE**2
    rotation = rotation_matrix(angle, axis)
    return rotation @ np.diag(principal) @ rotation.T


def x_cut_ridge(angle: float) -> Structure:
    """1.2 x 0.6 um crystal strip in silica, c axis along x turned about y: eps has xz components."""
    return Structure(Material(CLAD), [Rectangle((0.0, 0.0), (1.2, 0.6), Material(eps=uniaxial(angle, "y", 0)))])


@pytest.mark.parametrize("angle", [30.0, 60.0])
@pytest.mark.parametrize("cells, pml", [(24, 0), (36, 0), (40, None)])
def test_rotated_lossless_crystal_has_no_loss(angle: float, cells: int, pml: int | None) -> None:
    # Sampling eps_xz at Ex and eps_zx at Ez gave 3e-4 .. 1e-4 in Im(neff) here.
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(cells, cells))
    mode = solve(x_cut_ridge(angle), grid, WAVELENGTH, 1, pml=pml)[0]
    if pml == 0:
        assert abs(mode.neff.imag) < 1e-12
    else:  # with a PML only the truncation floor is left
        assert not mode.loss_resolved and mode.loss_floor_db_per_cm < 1.0


def test_raster_pairs_of_a_lossless_crystal_are_symmetric() -> None:
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(17, 13))  # edges off the interfaces
    for averaging in (True, False):
        eps = rasterize(x_cut_ridge(30.0), grid, averaging=averaging).eps
        assert np.allclose(eps, np.swapaxes(eps, 0, 1), rtol=0.0, atol=1e-14)
        assert np.any(eps[0, 2] != eps[0, 2].flat[0])  # the interfaces are there


def _rotated_slab_exact(eps: np.ndarray, thickness: float, half_window: float) -> float:
    """TM mode (Hx, Ey, Ez) of a slab of a crystal whose optic axis lies in the y-z plane,
    between electric walls at y = -+half_window, by transfer matrices.

    With eta the inverse of the y-z block of eps and fields exp(i k0 (q y - n z)),
    the wave equation is eta_zz q^2 + 2 eta_yz q n + eta_yy n^2 = 1; the two roots
    are q = (-eta_yz n -+ sqrt(Delta)) / eta_zz, Delta = eta_yz^2 n^2 - eta_zz
    (eta_yy n^2 - 1), and Ez / Hx = -+sqrt(Delta) up to a common factor. The common
    phase exp(-i k0 eta_yz n y / eta_zz) of both partial waves drops out of the
    condition Ez = 0 at both walls.
    """
    def layer(eta: np.ndarray, n: float, t: float) -> np.ndarray:
        root = np.sqrt(complex(eta[0, 1] ** 2 * n**2 - eta[1, 1] * (eta[0, 0] * n**2 - 1.0)))
        phase = K0 * root / eta[1, 1] * t
        return np.array([[np.cos(phase), 1j * np.sin(phase) / root], [1j * root * np.sin(phase), np.cos(phase)]])

    core, clad = np.linalg.inv(eps[1:, 1:]), np.eye(2) / CLAD**2
    outer = half_window - thickness / 2

    def wall_field(n: float) -> float:
        transfer = layer(clad, n, outer) @ layer(core, n, thickness) @ layer(clad, n, outer)
        return float((transfer @ np.array([1.0, 0.0]))[1].imag)

    grid = np.linspace(CLAD + 1e-6, NO - 1e-6, 2000)
    values = [wall_field(n) for n in grid]
    roots = [brentq(wall_field, a, b, xtol=1e-14) for a, b, fa, fb in zip(grid, grid[1:], values, values[1:])
             if fa * fb < 0]
    return max(roots)


def test_rotated_uniaxial_slab_converges_at_second_order_to_its_exact_tm_mode() -> None:
    eps = uniaxial(30.0, "x", 2)  # optic axis in the y-z plane, 30 degrees from z
    thickness, half = 0.6, 1.2
    exact = _rotated_slab_exact(eps, thickness, half)
    slab = Structure(Material(CLAD), [Rectangle((0.0, 0.0), (10.0, thickness), Material(eps=eps))])
    errors = []
    for cells in (120, 240, 480):  # interfaces on cell edges; one cell along x
        grid = Grid([-0.5, 0.5], np.linspace(-half, half, cells + 1))
        modes = solve(slab, grid, WAVELENGTH, 2, pml=0)
        tm = min((m for m in modes if m.te_fraction < 0.01), key=lambda m: abs(m.neff - exact))
        assert abs(tm.neff.imag) < 1e-12
        errors.append(tm.neff.real - exact)
    assert errors[0] / errors[1] == pytest.approx(4.0, rel=0.15)
    assert errors[1] / errors[2] == pytest.approx(4.0, rel=0.15)
    assert abs(errors[2]) < 3e-5


def test_rotated_ridge_converges_at_second_order() -> None:
    # eps_xz is even under y -> -y: the y >= 0 half (TE0's family) halves the cost.
    neffs = []
    for cells in (24, 48, 96):
        grid = Grid.uniform((-1.2, 1.2), (-1.2, 1.2), cells=(cells, cells))
        mode = solve(x_cut_ridge(30.0), grid, WAVELENGTH, 1, pml=0, symmetry=(None, "even"))[0]
        assert abs(mode.neff.imag) < 1e-12
        neffs.append(mode.neff.real)
    assert (neffs[1] - neffs[0]) / (neffs[2] - neffs[1]) == pytest.approx(4.0, rel=0.1)


def test_interface_average_of_isotropic_layers_is_harmonic_across_and_arithmetic_along() -> None:
    tensors = np.array([np.eye(3) * 2.0, np.eye(3) * 8.0], dtype=complex)
    fractions = np.array([[0.5, 0.5]] * 3)
    normals = np.array([[1.0, 0.0], [0.0, 1.0], [np.sqrt(0.5), np.sqrt(0.5)]])
    average = interface_average(tensors, fractions, normals)
    harmonic, arithmetic = 1.0 / (0.5 / 2.0 + 0.5 / 8.0), 5.0
    assert np.allclose(average[0], np.diag([harmonic, arithmetic, arithmetic]))
    assert np.allclose(average[1], np.diag([arithmetic, harmonic, arithmetic]))
    n = normals[2]
    expected = arithmetic * np.eye(3)
    expected[:2, :2] += (harmonic - arithmetic) * np.outer(n, n)
    assert np.allclose(average[2], expected)


def test_interface_average_keeps_the_continuous_combinations_of_layered_crystals() -> None:
    """Two crystal layers stacked along x: the average is the exact effective tensor of
    the laminate, in which D_x and E_y, E_z are uniform (checked by solving for them)."""
    a, b = uniaxial(30.0, "y", 0), uniaxial(-50.0, "z", 1)
    average = interface_average(np.array([a, b], dtype=complex), np.array([[0.3, 0.7]]), np.array([[1.0, 0.0]]))[0]
    rng = np.random.default_rng(1)
    for _ in range(3):
        dx, et = rng.normal(), rng.normal(size=2)
        fields = []
        for t in (a, b):  # E_x from D_x = t[0] . E with the tangential E given
            ex = (dx - t[0, 1:] @ et) / t[0, 0]
            fields.append(np.concatenate(([ex], et)))
        mean_e = 0.3 * fields[0] + 0.7 * fields[1]
        mean_d = 0.3 * (a @ fields[0]) + 0.7 * (b @ fields[1])
        assert np.allclose(average @ mean_e, mean_d)


def test_pairs_take_the_mean_of_their_two_positions() -> None:
    per_location = [np.full((4, 3, 3), value, dtype=complex) for value in (1.0, 2.0, 4.0)]
    tensor = paired_tensor(per_location, (2, 2))
    assert np.allclose(np.diagonal(tensor, axis1=0, axis2=1)[0, 0], [1.0, 2.0, 4.0])
    assert np.allclose(tensor[0, 2], 2.5) and np.allclose(tensor[2, 0], 2.5) and np.allclose(tensor[1, 2], 3.0)


def test_isotropic_structures_keep_the_diagonal_raster() -> None:
    raster = rasterize(Structure(Material(CLAD), [Circle((0.0, 0.0), 0.4, Material(3.48))]),
                       Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(16, 16)))
    assert raster.is_diagonal
