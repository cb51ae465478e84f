"""Shapes, painting order and rasterisation: fill fractions, the averaging rule, sample positions, core layout."""

import numpy as np
import pytest

from tessaline.grids.grid import Grid
from tessaline.structure.geometry import Circle, Ellipse, Polygon, Rectangle, Structure, box_fraction_below
from tessaline.structure.materials import Material
from tessaline.structure.raster import pixel_bounds, rasterize

CORE, CLAD = Material(eps=12.0), Material(eps=2.0)
IRREGULAR = Grid(np.array([-1.0, -0.62, -0.4, -0.13, 0.0, 0.21, 0.5, 0.66, 1.0]),
                 np.array([-0.8, -0.5, -0.33, -0.05, 0.17, 0.4, 0.8]))


@pytest.mark.parametrize(
    "shape, inside, outside",
    [
        (Rectangle((0.0, 0.0), (1.0, 0.5), CORE), [(0.49, 0.24), (-0.5, -0.25)], [(0.51, 0.0), (0.0, 0.26)]),
        (Circle((1.0, 1.0), 0.5, CORE), [(1.3, 1.3), (1.5, 1.0)], [(1.36, 1.36), (0.0, 0.0)]),
        (Ellipse((0.0, 0.0), (2.0, 0.5), CORE), [(1.9, 0.0), (0.0, 0.49)], [(1.9, 0.3), (0.0, 0.51)]),
        (Polygon([(0, 0), (2, 0), (0, 1)], CORE), [(0.5, 0.5), (1.9, 0.0)], [(1.2, 0.5), (-0.1, 0.5)]),
    ],
)
def test_shapes_contain_their_points(shape, inside, outside):
    xy = np.array(inside + outside)
    got = shape.contains(xy[:, 0], xy[:, 1])
    assert list(got) == [True] * len(inside) + [False] * len(outside)


def test_later_shapes_paint_over_earlier_ones():
    structure = Structure(CLAD, [Rectangle((0, 0), (2, 2), CORE), Rectangle((0.5, 0), (1, 1), Material(eps=5.0))])
    ids = structure.material_at(np.array([0.5, -0.8, 1.5]), np.array([0.0, 0.0, 0.0]))
    names = [structure.materials[i].eps[0, 0].real for i in ids]
    assert names == [5.0, 12.0, 2.0]


def _excess_area(raster, grid, component, i, background):
    """Sum over the pixels of (T_ii - background) * pixel area for the component's positions."""
    on = {"ex": (True, False), "ey": (False, True), "ez": (False, False)}[component]
    _, xlo, xhi = pixel_bounds(grid.x_edges, on[0])
    _, ylo, yhi = pixel_bounds(grid.y_edges, on[1])
    areas = np.outer(xhi - xlo, yhi - ylo)
    return float(np.sum((raster.eps[i, i].real - background) * areas))


@pytest.mark.parametrize(
    "shape, area, tolerance",
    [
        (Rectangle((0.07, 0.1), (0.93, 0.61), CORE), 0.93 * 0.61, 1e-12),
        (Polygon([(-0.5, -0.3), (0.4, -0.3), (0.4, 0.0), (0.0, 0.0), (0.0, 0.3), (-0.5, 0.3)], CORE),
         0.9 * 0.6 - 0.4 * 0.3, 1e-12),
        (Circle((0.03, 0.02), 0.41, CORE), np.pi * 0.41**2, 2e-5),
        (Ellipse((-0.1, 0.05), (0.55, 0.3), CORE), np.pi * 0.55 * 0.3, 5e-5),
        (Polygon([(-0.7, -0.4), (0.6, -0.2), (-0.1, 0.5)], CORE), 0.5 * abs(1.3 * 0.9 - 0.2 * 0.6), 1e-12),
        (Polygon([(-0.7, -0.4), (-0.1, 0.5), (0.6, -0.2)], CORE), 0.5 * abs(1.3 * 0.9 - 0.2 * 0.6), 1e-12),
    ],
)
def test_fill_fractions_integrate_to_the_shape_area(shape, area, tolerance):
    # The arithmetic mean along z is linear in the fill fractions, so the
    # pixel-weighted excess permittivity must equal (12 - 2) times the area.
    grid = IRREGULAR.refine(4)
    raster = rasterize(Structure(CLAD, [shape]), grid)
    excess = _excess_area(raster, grid, "ez", 2, 2.0)
    assert excess == pytest.approx(10.0 * area, rel=tolerance)


@pytest.mark.parametrize(
    "nx, ny, d, w, h",
    [(0.6, 0.8, 0.0, 1.0, 1.0), (0.6, -0.8, 0.3, 2.0, 0.5), (-0.28, 0.96, -0.2, 0.7, 1.1),
     (1.0, 0.0, 0.1, 1.0, 2.0), (0.0, -1.0, -0.4, 1.5, 1.0), (0.6, 0.8, 5.0, 1.0, 1.0), (0.6, 0.8, -5.0, 1.0, 1.0)],
)
def test_box_share_below_a_line_matches_dense_sampling(nx, ny, d, w, h):
    t = (np.arange(2000) + 0.5) / 2000 - 0.5
    x, y = w * t[:, None], h * t[None, :]
    sampled = np.mean(nx * x + ny * y <= d)
    assert box_fraction_below(np.array(nx), np.array(ny), np.array(d), np.array(w), np.array(h)) == \
        pytest.approx(sampled, abs=1e-3)


@pytest.mark.parametrize("orientation", ["horizontal", "vertical"])
def test_parallel_components_get_the_arithmetic_and_normal_ones_the_harmonic_mean(orientation):
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(5, 5))
    cut = 0.47  # inside cell 2 (0.4 .. 0.6) and inside the edge pixel of edge 2 (0.3 .. 0.5)
    if orientation == "horizontal":
        shape, normal_axis = Rectangle.from_bounds((-1.0, 2.0), (-1.0, cut), CORE), 1
    else:
        shape, normal_axis = Rectangle.from_bounds((-1.0, cut), (-1.0, 2.0), CORE), 0
    raster = rasterize(Structure(CLAD, [shape]), grid)

    def means(fraction):
        return fraction * 12.0 + (1 - fraction) * 2.0, 1.0 / (fraction / 12.0 + (1 - fraction) / 2.0)

    # Fraction of the pixel of each component on the core side, along the normal axis.
    on_centres = {"ex": (True, False), "ey": (False, True), "ez": (False, False)}
    for i, name in enumerate(("ex", "ey", "ez")):
        _, lo, hi = pixel_bounds(grid.x_edges if normal_axis == 0 else grid.y_edges, on_centres[name][normal_axis])
        k = int(np.flatnonzero((lo < cut) & (hi > cut))[0])
        fraction = (cut - lo[k]) / (hi[k] - lo[k])
        arithmetic, harmonic = means(fraction)
        values = raster.eps[i, i].real
        sample = values[k, 3] if normal_axis == 0 else values[3, k]
        expected = harmonic if i == normal_axis else arithmetic
        assert sample == pytest.approx(expected, rel=1e-12), name


def test_a_thin_layer_inside_one_pixel_is_still_seen_as_normal_to_y():
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(4, 4))
    layer = Rectangle.from_bounds((-1.0, 2.0), (0.55, 0.65), CORE)  # inside cell 2, 0.5 .. 0.75
    raster = rasterize(Structure(CLAD, [layer]), grid)
    fraction = 0.1 / 0.25
    ey = raster.eps[1, 1].real[1, 2]  # Ey pixel along y is the cell itself
    assert ey == pytest.approx(1.0 / (fraction / 12.0 + (1 - fraction) / 2.0))


def test_without_averaging_each_component_takes_the_material_at_its_own_position():
    grid = IRREGULAR
    shape = Circle((0.1, 0.05), 0.33, CORE)
    structure = Structure(CLAD, [shape])
    raster = rasterize(structure, grid, averaging=False)
    for tensor, names in ((raster.eps, ("ex", "ey", "ez")), (raster.mu, ("hx", "hy", "hz"))):
        for i, name in enumerate(names):
            x, y = grid.positions(name)
            ids = structure.material_at(x[:, None], y[None, :])
            expected = np.array([m.eps[i, i] if tensor is raster.eps else m.mu[i, i]
                                 for m in structure.materials])[ids]
            assert np.array_equal(tensor[i, i], expected), name
    # The components really are sampled at different places here.
    assert not np.array_equal(raster.eps[0, 0], raster.eps[1, 1])


def test_core_layout_is_row_major_components_over_cells_y_fastest():
    rotated = Material(eps=[[4.0, 0.5, 0.1], [0.5, 5.0, 0.2j], [0.1, -0.2j, 6.0]], mu=(1.0, 2.0, 3.0))
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(3, 2))
    raster = rasterize(Structure(rotated), grid)
    eps, mu = raster.core_tensors()
    assert len(eps) == 9 and all(len(component) == 6 for component in eps)
    for i in range(3):
        for j in range(3):
            for ix in range(3):
                for iy in range(2):
                    value = complex(*eps[3 * i + j][iy + 2 * ix])
                    assert value == pytest.approx(rotated.eps[i, j])
    assert [complex(*mu[k][0]) for k in (0, 4, 8)] == pytest.approx([1.0, 2.0, 3.0])
    assert not raster.is_diagonal


@pytest.mark.parametrize(
    "build, error, words",
    [
        (lambda: rasterize(Structure(CLAD, [Rectangle((5.0, 0.0), (1.0, 1.0), CORE)]), IRREGULAR),
         ValueError, "outside the grid window"),
        (lambda: Structure(CLAD, ["not a shape"]), TypeError, "Rectangle"),
        (lambda: Rectangle((0, 0), (-1.0, 1.0), CORE), ValueError, "positive"),
        (lambda: Rectangle((0, 0), (1.0, 1.0), None), TypeError, "missing"),
        (lambda: Circle((0, 0), "big", CORE), TypeError, "radius"),
        (lambda: Polygon([(0, 0), (1, 1)], CORE), ValueError, "three"),
        (lambda: Polygon([(0, 0), (1, 1), (2, 2)], CORE), ValueError, "no area"),
        (lambda: Structure(None), TypeError, "background"),
    ],
)
def test_geometry_mistakes_are_explained(build, error, words):
    with pytest.raises(error, match=words):
        build()


def test_whole_tensor_averaging_adds_eps_xy_at_slanted_interfaces_only():
    grid = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(20, 20))
    for shape, slanted in ((Circle((0.0, 0.0), 0.63, CORE), True), (Rectangle((0.0, 0.0), (0.8, 0.6), CORE), False)):
        structure = Structure(CLAD, [shape])
        diagonal, whole = rasterize(structure, grid), rasterize(structure, grid, averaging="tensor")
        xy = whole.eps[0, 1]
        np.testing.assert_allclose(xy, whole.eps[1, 0], rtol=1e-12, atol=1e-14)  # a symmetric pair
        x, y = grid.x_centres, grid.y_centres
        if not slanted:
            # The diagonal is the default averaging's; eps_xy only at the corners,
            # which the staggered pixels of Ex and Ey hold.
            for i in range(3):
                np.testing.assert_allclose(whole.eps[i, i], diagonal.eps[i, i], rtol=1e-12, atol=0)
            ix, iy = np.nonzero(xy)
            assert 0 < ix.size <= 16
            assert np.all(np.abs(np.abs(x[ix]) - 0.4) < 0.1) and np.all(np.abs(np.abs(y[iy]) - 0.3) < 0.1)
            continue
        assert not whole.is_diagonal and diagonal.is_diagonal
        # eps_xy = (eps_n - eps_t) n_x n_y, the harmonic mean normal to the interface
        # below the arithmetic one along it: negative where n_x n_y > 0 (first
        # quadrant), positive in the second, zero away from the interface.
        r = np.hypot(x[:, None], y[None, :])
        far = np.abs(r - 0.63) > 0.2
        assert np.all(xy[far] == 0)
        quadrant = (x[:, None] > 0.1) & (y[None, :] > 0.1) & ~far
        assert np.all(xy.real[quadrant] <= 0) and np.min(xy.real[quadrant]) < -0.3
        second = (x[:, None] < -0.1) & (y[None, :] > 0.1) & ~far
        assert np.all(xy.real[second] >= 0) and np.max(xy.real[second]) > 0.3


def test_averaging_choices_are_checked():
    structure = Structure(CLAD, [Circle((0.0, 0.0), 0.3, CORE)])
    for bad in ("Tensor", "full", 1, None):
        with pytest.raises(ValueError, match="averaging must be True, False or 'tensor'"):
            rasterize(structure, IRREGULAR, averaging=bad)
