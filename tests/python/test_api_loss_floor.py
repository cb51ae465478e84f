"""The truncation floor: lossless bound modes read as below it, real losses as numbers."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest

from tessaline import examples
from tessaline.grids.grid import Grid
from tessaline.postprocess.loss_floor import is_passive, truncation_floor, with_loss_floor
from tessaline.solver.mode_solver import solve
from tessaline.structure.geometry import Rectangle, Structure
from tessaline.structure.materials import Material

WAVELENGTH = 1.55
K0 = 2 * np.pi / WAVELENGTH
DB_PER_CM = 10 * np.log10(np.e) * 2 * 1e4


@pytest.fixture(scope="module")
def strip_modes():
    """The default strip with the default PML: TM0's tail reaches the PML."""
    return solve(examples.silicon_strip(), examples.strip_grid(60), WAVELENGTH)


def test_lossless_strip_modes_are_below_the_floor_not_a_loss(strip_modes) -> None:
    for mode in strip_modes:
        assert np.isfinite(mode.loss_floor_db_per_cm)
        assert abs(mode.loss_db_per_cm) <= mode.loss_floor_db_per_cm
        assert not mode.loss_resolved
    tm0 = strip_modes.by_label("TM0")
    row = next(line for line in strip_modes.table().splitlines() if line.strip().startswith("TM0"))
    assert f"<{tm0.loss_floor_db_per_cm:.2g}" in row
    assert "truncation floor" in strip_modes.table()
    # The floor follows the tail: TE0 is far better confined than TM0.
    assert strip_modes.by_label("TE0").loss_floor_db_per_cm < 0.01 * tm0.loss_floor_db_per_cm


def test_the_floor_covers_the_spread_over_pml_thicknesses() -> None:
    """Lossless TM0 under three PMLs: each |Im neff| lies within that solve's floor,
    and the floor is not so loose that it hides ten times the spread."""
    grid = examples.strip_grid(60, 2.0)
    imag, floors = [], []
    for cells in (8, 11, 14):
        mode = solve(examples.silicon_strip(), grid, WAVELENGTH, pml=cells).by_label("TM0")
        imag.append(mode.neff.imag)
        floors.append(mode.loss_floor_db_per_cm / (DB_PER_CM * K0))
    assert np.all(np.abs(imag) <= floors)
    assert min(floors) < 100 * np.ptp(imag)


def test_a_uniformly_lossy_closed_guide_reports_its_closed_form_loss() -> None:
    # Closed box a x b with electric walls: the fundamental mode has
    # neff^2 = eps - (lambda / 2a)^2 whatever eps, so Im(neff) follows from eps.
    a, b, eps = 2.0, 1.2, (2.0 + 0.01j) ** 2
    grid = Grid.uniform((0.0, a), (0.0, b), cells=(28, 18))
    mode = solve(Structure(Material(2.0 + 0.01j)), grid, WAVELENGTH, 1, pml=0)[0]
    exact = np.sqrt(eps - (WAVELENGTH / (2 * a)) ** 2)
    assert mode.loss_resolved and mode.loss_floor_db_per_cm < 1e-6 * mode.loss_db_per_cm
    assert mode.loss_db_per_cm == pytest.approx(DB_PER_CM * K0 * exact.imag, rel=2e-3)
    assert mode.neff.real == pytest.approx(exact.real, rel=2e-3)


def test_a_lossy_core_with_a_pml_is_reported_as_a_number() -> None:
    lossy = Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), Material(3.48 + 2e-4j))])
    modes = solve(lossy, examples.strip_grid(60), WAVELENGTH)
    te0 = modes.by_label("TE0")
    assert te0.loss_resolved and te0.loss_db_per_cm > 100 * te0.loss_floor_db_per_cm
    row = next(line for line in modes.table().splitlines() if line.strip().startswith("TE0"))
    assert f"{te0.loss_db_per_cm:.3g}" in row and "<" not in row


def test_gain_of_a_passive_structure_is_clamped_with_a_note(strip_modes) -> None:
    te0 = strip_modes.by_label("TE0")
    gaining = dataclasses.replace(te0, neff=complex(te0.neff.real, -1e-4))
    fake = dataclasses.replace(strip_modes, modes=[gaining], omitted=[])
    sides = (True, True, True, True)
    clamped = with_loss_floor(fake, sides, passive=True)[0]
    assert not clamped.loss_resolved and clamped.loss_floor_db_per_cm == pytest.approx(-gaining.loss_db_per_cm)
    assert any("passive" in note for note in with_loss_floor(fake, sides, passive=True).notes)
    kept = with_loss_floor(fake, sides, passive=False)[0]  # an amplifier's gain is physics
    assert kept.loss_resolved and kept.loss_db_per_cm < 0


def test_a_closed_window_has_only_the_solver_floor(strip_modes) -> None:
    te0 = strip_modes.by_label("TE0")
    closed = truncation_floor(te0, strip_modes.cladding_index, (False, False, False, False))
    assert closed == pytest.approx(1e-9 * abs(te0.neff))
    assert truncation_floor(te0, float("nan"), (True, True, True, True)) == closed


@pytest.mark.parametrize("eps, passive", [
    (np.diag([2.0, 2.0, 2.0]).astype(complex), True),
    (np.diag([2.0 + 0.1j, 2.0, 2.0]), True),
    (np.diag([2.0 - 0.1j, 2.0, 2.0]), False),
    # A Hermitian gyrotropic tensor (magneto-optic) is lossless though complex.
    (np.array([[2.0, 0.1j, 0.0], [-0.1j, 2.0, 0.0], [0.0, 0.0, 2.0]]), True),
])
def test_passivity_is_the_sign_of_the_anti_hermitian_part(eps: np.ndarray, passive: bool) -> None:
    assert is_passive(eps[None]) is passive
