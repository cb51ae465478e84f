"""Mode objects: decoding the core's tuple, interpolation to the cell centres, figures of merit, the table."""

import dataclasses

import numpy as np
import pytest

from tessaline.fields.interpolation import to_centres
from tessaline.grids.grid import COMPONENTS, Grid
from tessaline.modes.mode_set import Mode, ModeSet, decode_result


def _pairs(values):
    return [(complex(v).real, complex(v).imag) for v in values]


def test_decode_result_reshapes_cells_y_fastest():
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(3, 2))
    # Mode m, component c, cell k holds 100 m + 10 c + k (+ i k for an imaginary part).
    fields = [[_pairs([100 * m + 10 * c + k + 1j * k for k in range(6)]) for m in range(2)] for c in range(6)]
    raw = (_pairs([2.4, 1.8 + 1e-4j]), fields, [1e-12, 2e-12], [1.0, 1.0], _pairs([0.9, 1.1j]), 3e-15,
           "umfpack_arpack", 12, 80)
    solution = decode_result(raw, grid)
    assert solution.neffs == pytest.approx([2.4, 1.8 + 1e-4j])
    assert solution.fields["ey"].shape == (2, 3, 2)
    for c, name in enumerate(COMPONENTS):
        for ix in range(3):
            for iy in range(2):
                k = iy + 2 * ix
                assert solution.fields[name][1, ix, iy] == 100 + 10 * c + k + 1j * k
    assert solution.self_overlaps[1] == 1.1j
    assert (solution.backend, solution.operator_rows, solution.operator_nnz) == ("umfpack_arpack", 12, 80)
    empty = decode_result(([], [[] for _ in range(6)], [], [], [], 0.0, "sparse_shift_invert", 12, 80), grid)
    assert empty.count == 0 and empty.fields["hz"].shape == (0, 3, 2)


@pytest.mark.parametrize("component", COMPONENTS)
def test_interpolation_to_centres_is_exact_for_linear_fields(component):
    grid = Grid(np.array([0.0, 0.1, 0.35, 0.5, 0.9, 1.0]), np.array([-1.0, -0.7, -0.2, 0.0, 0.6]))
    x, y = grid.positions(component)
    field = 1.0 + 2.0 * x[:, None] - 3.0 * y[None, :] + 0j
    centred = to_centres(field, component)
    expected = 1.0 + 2.0 * grid.x_centres[:, None] - 3.0 * grid.y_centres[None, :]
    # The last column/row of an edge-sited component borrows the zero of the high wall.
    inner = (slice(None, -1), slice(None, -1))
    assert centred[inner] == pytest.approx(expected[inner], abs=1e-12)


def _mode(grid, ex, ey, ez=None, neff=2.0 + 0j, wavelength=1.55):
    zero = np.zeros(grid.shape, dtype=complex)
    return Mode(neff=neff, ex=ex, ey=ey, ez=zero if ez is None else ez, hx=zero, hy=zero, hz=zero,
                residual=1e-12, power=1.0, self_overlap=1.0 + 0j, wavelength=wavelength, grid=grid)


def test_effective_area_of_a_gaussian_is_pi_w_squared():
    # |E| = exp(-r^2/w^2): (int |E|^2)^2 / int |E|^4 = (pi w^2 / 2)^2 / (pi w^2 / 4) = pi w^2.
    w = 0.6
    grid = Grid.uniform((-4.0, 4.0), (-4.0, 4.0), cells=(161, 161))
    x, y = grid.positions("ex")
    ex = np.exp(-(x[:, None] ** 2 + y[None, :] ** 2) / w**2).astype(complex)
    mode = _mode(grid, ex, np.zeros(grid.shape, complex))
    assert mode.effective_area == pytest.approx(np.pi * w**2, rel=2e-3)
    # Twice as wide in x only: pi w_x w_y.
    wide = _mode(grid, np.exp(-(x[:, None] ** 2 / 4 + y[None, :] ** 2) / w**2).astype(complex), 0 * ex)
    assert wide.effective_area == pytest.approx(2 * np.pi * w**2, rel=2e-3)


@pytest.mark.parametrize("share_x, expected", [(1.0, 1.0), (0.0, 0.0), (0.25, 0.25)])
def test_te_fraction_is_the_x_share_of_the_transverse_energy(share_x, expected):
    grid = Grid(np.array([0.0, 0.2, 0.5, 1.0]), np.array([0.0, 0.3, 1.0]))
    rng = np.random.default_rng(3)
    shape = rng.normal(size=grid.shape) + 1j * rng.normal(size=grid.shape)
    areas = grid.cell_areas()
    unit = shape / np.sqrt(np.sum(areas * np.abs(shape) ** 2))
    mode = _mode(grid, np.sqrt(share_x) * unit, np.sqrt(1 - share_x) * 1j * unit)
    assert mode.te_fraction == pytest.approx(expected)
    assert mode.polarization == ("TE" if expected >= 0.5 else "TM")


@pytest.mark.parametrize("wavelength, imag, db_per_cm", [(1.55, 1e-6, 0.35209), (1.0, 2.5e-5, 13.6438)])
def test_loss_in_db_per_cm(wavelength, imag, db_per_cm):
    # Power ~ exp(-2 k0 Im(neff) z); 10 log10 of the ratio over 1 cm = 1e4 um.
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=2)
    zero = np.zeros(grid.shape, complex)
    mode = _mode(grid, zero, zero, neff=2.0 + 1j * imag, wavelength=wavelength)
    expected = 10 * np.log10(np.exp(2 * 2 * np.pi / wavelength * imag * 1e4))
    assert mode.loss_db_per_cm == pytest.approx(expected, rel=1e-12)
    assert mode.loss_db_per_cm == pytest.approx(db_per_cm, rel=1e-4)
    assert mode.beta == pytest.approx(2 * np.pi / wavelength * (2.0 + 1j * imag))


def test_mode_set_table_lists_every_mode_and_what_was_left_out():
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=4)
    ones = np.ones(grid.shape, complex)
    te, tm = _mode(grid, ones, 0 * ones, neff=2.45 + 0j), _mode(grid, 0 * ones, ones, neff=1.77 + 1e-8j)
    te, tm = dataclasses.replace(te, label="TE0"), dataclasses.replace(tm, label="TM0")
    modes = ModeSet([te, tm], grid, 1.55, "umfpack_arpack", "diagonal", 1e-16, 1.444,
                    notes=["left out 1 wall mode"])
    text = str(modes)
    lines = text.splitlines()
    assert lines[0].split()[:2] == ["mode", "neff"]
    assert lines[2].split()[:2] == ["TE0", "2.450000"] and lines[3].split()[:2] == ["TM0", "1.770000"]
    assert "umfpack_arpack" in text and "left out 1 wall mode" in text
    assert len(modes) == 2 and modes.by_label("TM0") is tm and list(modes.neffs) == [2.45, 1.77 + 1e-8j]
    with pytest.raises(KeyError, match="TE1"):
        modes.by_label("TE1")


def test_a_mode_cannot_be_changed_once_built():
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=4)
    ones = np.ones(grid.shape, complex)
    mode = _mode(grid, ones, 0 * ones, neff=2.45 + 0j)
    with pytest.raises(dataclasses.FrozenInstanceError):
        mode.label = "TE0"  # type: ignore[misc]
