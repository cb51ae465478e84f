"""Mirror symmetry planes: the mirror raster beyond a low wall and the symmetry= option."""

from __future__ import annotations

import numpy as np
import pytest

from tessaline import examples
from tessaline.engine.symmetry import Symmetry, component_parity, parse_symmetry, reduced_grid, unfold
from tessaline.grids.grid import COMPONENTS, Grid
from tessaline.solver.mode_solver import ModeSolver, solve
from tessaline.structure.geometry import Circle, Polygon, Rectangle, Structure
from tessaline.structure.materials import Material
from tessaline.structure.raster import rasterize

SILICA, SILICON = Material(1.444, name="SiO2"), Material(3.48, name="Si")


@pytest.fixture(scope="module")
def strip_modes():
    """TE0 and TM0 of the strip on the whole closed 3 um window, 40 x 40 cells."""
    return solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=2, pml=0)


@pytest.fixture(scope="module")
def strip_full(strip_modes) -> dict[str, complex]:
    return {m.label: m.neff for m in strip_modes}


@pytest.mark.parametrize("symmetry, label", [
    (("even", None), "TE0"), ((None, "even"), "TE0"), ({"x": "even", "y": "even"}, "TE0"),
    (("odd", None), "TM0"), ((None, "odd"), "TM0"), (("odd", "odd"), "TM0"),
])
def test_half_and_quarter_windows_give_the_full_window_modes(strip_full: dict[str, complex], symmetry: object,
                                                           label: str) -> None:
    # Ex even about x = 0 is an electric wall there, about y = 0 a magnetic one:
    # a wrong wall would give the other family, whose top mode is not this one.
    modes = solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=1, pml=0, symmetry=symmetry)
    assert modes[0].label == label
    assert modes[0].neff == pytest.approx(strip_full[label], abs=1e-9)
    assert modes[0].symmetry == parse_symmetry(symmetry).label  # type: ignore[union-attr]
    assert modes[0].grid.x_edges[0] == 0.0 or modes[0].grid.y_edges[0] == 0.0


@pytest.mark.parametrize("symmetry, label", [
    (("even", "even"), "TE0"), (("odd", "odd"), "TM0"), (("even", None), "TE0"), ((None, "odd"), "TM0"),
])
def test_unfolded_fields_are_the_full_window_fields(strip_modes, symmetry: object, label: str) -> None:
    # Every component's parity and the staggered positions on and off the plane.
    reduced = solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=1, pml=0, symmetry=symmetry)[0]
    whole, full = unfold(reduced), strip_modes.by_label(label)
    assert np.allclose(whole.grid.x_edges, full.grid.x_edges) and np.allclose(whole.grid.y_edges, full.grid.y_edges)
    phase = np.vdot(whole.ex, full.ex) + np.vdot(whole.ey, full.ey)
    phase /= abs(phase)
    for name in COMPONENTS:
        assert np.abs(phase * whole.field(name) - full.field(name)).max() < 1e-9 * np.abs(full.field(name)).max()
    assert whole.symmetry is None and unfold(full) is full


@pytest.mark.parametrize("axis, parity, even", [
    # Ex even about x = 0: tangential E (Ey, Ez) odd, an electric wall; Hx odd, Hy and Hz even.
    (0, "even", {"ex", "hy", "hz"}), (0, "odd", {"ey", "ez", "hx"}),
    # Ex even about y = 0: Ex, Ez and Hy even; Ey, Hx and Hz odd, a magnetic wall.
    (1, "even", {"ex", "ez", "hy"}), (1, "odd", {"ey", "hx", "hz"}),
])
def test_component_parities(axis: int, parity: str, even: set[str]) -> None:
    assert {c for c in COMPONENTS if component_parity(c, axis, parity) > 0} == even


def test_with_a_pml_the_half_window_keeps_the_full_window_mode() -> None:
    full = solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=1, pml=6)
    half = solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=1, pml=6, symmetry=("even", None))
    assert half[0].label == "TE0" and half[0].kind == "guided"
    assert half[0].neff.real == pytest.approx(full[0].neff.real, abs=1e-7)
    assert half[0].grid.shape == (20, 40)


def test_full_window_fields_have_the_parities_the_walls_stand_for() -> None:
    """TE0 has Ex even under both mirrors, TM0 Ex odd (Ey even): the families solved above."""
    modes = solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=2, pml=0)
    for mode, sign in ((modes.by_label("TE0"), 1.0), (modes.by_label("TM0"), -1.0)):
        ex = mode.ex  # on x centres (mirror: column i <-> nx-1-i) and y edges (row j <-> ny-j)
        assert np.allclose(ex[::-1, 1:], sign * ex[:, 1:], atol=1e-8 * np.abs(ex).max())
        assert np.allclose(ex[:, 1:][:, ::-1], sign * ex[:, 1:], atol=1e-8 * np.abs(ex).max())


@pytest.mark.parametrize("shape, tolerance", [
    (Rectangle((0.0, 0.0), (0.5, 0.3), SILICON), 1e-12),
    (Polygon([(-0.4, -0.3), (0.4, -0.3), (0.3, 0.3), (-0.3, 0.3)], SILICON), 1e-12),
    # Curved boundaries: the wall pixel's tangent-line cut of its inner half
    # against that of the whole pixel.
    (Circle((0.0, 0.0), 0.43, SILICON), 1e-4),
])
def test_mirror_raster_of_the_half_is_the_full_raster_cut_at_the_plane(shape: object, tolerance: float) -> None:
    grid = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(24, 24))
    structure = Structure(SILICA, [shape])  # type: ignore[list-item]
    full = rasterize(structure, grid)
    half = reduced_grid(grid, Symmetry("even", None))
    mirrored = rasterize(structure, half, mirror=(True, False))
    assert np.abs(mirrored.eps - full.eps[:, :, 12:, :]).max() < tolerance


def _box(x: tuple[float, float], y: tuple[float, float]) -> Structure:
    return Structure(SILICA, [Rectangle((0.5 * (x[0] + x[1]), 0.5 * (y[0] + y[1])), (x[1] - x[0], y[1] - y[0]),
                                        SILICON)])


@pytest.mark.parametrize("mirror", [(True, False), (False, True), (True, True)])
def test_a_shape_drawn_up_to_the_plane_rasterises_as_one_drawn_across_it(mirror: tuple[bool, bool]) -> None:
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(10, 10))
    up = _box((0.0 if mirror[0] else 0.2, 0.55), (0.0 if mirror[1] else 0.2, 0.45))
    across = _box((-0.55 if mirror[0] else 0.2, 0.55), (-0.45 if mirror[1] else 0.2, 0.45))
    mirrored_up = rasterize(up, grid, mirror=mirror)
    assert np.abs(mirrored_up.eps - rasterize(across, grid, mirror=mirror).eps).max() < 1e-12
    # Without the mirror the background beyond the edge dilutes the wall line.
    assert np.abs(rasterize(up, grid).eps - mirrored_up.eps).max() > 1.0


def _hadley(across: bool) -> Structure:
    # eps 1 in x in [0.5, 1], y in [0, 0.5]; 2.25 elsewhere, in the box [0, 1]^2.
    core = Rectangle((0.75, 0.0), (0.5, 1.0), 1.0) if across else Rectangle((0.75, 0.25), (0.5, 0.5), 1.0)
    return Structure(Material(1.5), [core])


HADLEY_NEFF = 1.387926425  # published reference of the box's fundamental mode


def _hadley_neff(structure: Structure, cells: int) -> float:
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(cells, cells))
    modes = solve(structure, grid, 1.5, num_modes=1, pml=0, walls=("magnetic", "magnetic"), pml_low=(False, False))
    return float(modes[0].neff.real)


def test_hadley_box_drawn_up_to_the_walls_is_the_box_drawn_across_them() -> None:
    assert _hadley_neff(_hadley(False), 16) == pytest.approx(_hadley_neff(_hadley(True), 16), abs=1e-12)


def test_hadley_box_drawn_up_to_the_walls_converges_beyond_first_order() -> None:
    errors = [abs(_hadley_neff(_hadley(False), n) - HADLEY_NEFF) for n in (20, 40, 80)]
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    # The re-entrant dielectric corner at (0.5, 0.5) holds the order at about
    # 1.7 on uniform grids; a diluted wall line gave 1.3.
    assert np.all(orders > 1.6), orders
    assert errors[-1] < 1.5e-5


@pytest.mark.parametrize("symmetry, message", [
    ("even", "symmetry must be None"),
    ({"z": "even"}, "keys are 'x' and 'y'"),
    (("even", "both"), "must be 'even', 'odd' or None"),
])
def test_bad_symmetry_values_are_refused(symmetry: object, message: str) -> None:
    with pytest.raises((TypeError, ValueError), match=message):
        ModeSolver(examples.silicon_strip(), examples.strip_grid(20), symmetry=symmetry)  # type: ignore[arg-type]


def test_none_and_no_planes_mean_the_whole_window() -> None:
    assert parse_symmetry(None) is None and parse_symmetry((None, None)) is None
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(20), symmetry={"x": None})
    assert solver.grid == examples.strip_grid(20) and solver.symmetry is None


def test_grids_not_symmetric_about_the_plane_are_refused() -> None:
    shifted = Grid.uniform((-1.0, 2.0), (-1.5, 1.5), cells=(30, 30))
    with pytest.raises(ValueError, match="grid symmetric about it"):
        ModeSolver(examples.silicon_strip(), shifted, symmetry=("even", None))
    odd = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(31, 30))
    with pytest.raises(ValueError, match="cell edge on it"):
        ModeSolver(examples.silicon_strip(), odd, symmetry=("even", None))


def test_structures_not_symmetric_about_the_plane_are_refused() -> None:
    offset = Structure(SILICA, [Rectangle((0.1, 0.0), (0.5, 0.22), SILICON)])
    with pytest.raises(ValueError, match="not symmetric about x = 0"):
        ModeSolver(offset, examples.strip_grid(30), symmetry=("even", None))
    ModeSolver(offset, examples.strip_grid(30), symmetry=(None, "even"))  # symmetric about y = 0
    tilted = Material(eps=np.array([[4.0, 0.0, 0.3], [0.0, 4.0, 0.0], [0.3, 0.0, 4.5]]), name="tilted")
    crystal = Structure(SILICA, [Rectangle((0.0, 0.0), (0.5, 0.22), tilted)])
    with pytest.raises(ValueError, match="couples x to the other axes"):
        ModeSolver(crystal, examples.strip_grid(30), symmetry=("even", None))
    ModeSolver(crystal, examples.strip_grid(30), symmetry=(None, "odd"))  # eps_xz is even under y -> -y


def test_a_symmetric_pair_keeps_working_when_one_member_lies_beyond_the_plane() -> None:
    pair = Structure(SILICA, [Rectangle((-0.4, 0.0), (0.3, 0.22), SILICON), Rectangle((0.4, 0.0), (0.3, 0.22), SILICON)])
    full = solve(pair, examples.strip_grid(40), 1.55, num_modes=1, pml=0)
    half = solve(pair, examples.strip_grid(40), 1.55, num_modes=1, pml=0, symmetry=("even", "even"))
    assert half[0].neff == pytest.approx(full[0].neff, abs=1e-9)


def test_a_raster_cannot_be_reduced() -> None:
    raster = rasterize(examples.silicon_strip(), examples.strip_grid(20))
    with pytest.raises(ValueError, match="needs the Structure"):
        ModeSolver(raster, symmetry=("even", None))


def test_effective_area_of_a_reduced_window_counts_the_mirror_images():
    strip = examples.silicon_strip()
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(40, 40))
    full = solve(strip, grid, 1.55, num_modes=1)[0]
    quarter = solve(strip, grid, 1.55, num_modes=1, symmetry=("even", "even"))[0]
    assert quarter.effective_area == pytest.approx(full.effective_area, rel=1e-3)


def test_a_dispersive_structure_solves_on_a_quarter_window_like_the_whole_one():
    from tessaline.structure import material_library

    strip = Structure(material_library.SIO2, [Rectangle((0, 0), (0.5, 0.22), material_library.SI)])
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(40, 40))
    full = solve(strip, grid, 1.55, num_modes=1)[0]
    quarter = solve(strip, grid, 1.55, num_modes=1, symmetry=("even", "even"))[0]
    assert quarter.neff == pytest.approx(full.neff, abs=1e-7)
    assert quarter.group_index == pytest.approx(full.group_index, abs=1e-5)
