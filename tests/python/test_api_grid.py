"""Grids: step lists of the staggered scheme, component positions, constructors, value semantics and errors."""

import copy
import pickle
import resource

import numpy as np
import pytest

from tessaline.grids.grid import Grid, component_on_centres

# An irregular grid: every width differs from its neighbours.
IRREGULAR_X = np.array([-1.0, -0.7, -0.55, -0.2, 0.05, 0.5, 0.6, 1.3])
IRREGULAR_Y = np.array([0.0, 0.1, 0.35, 0.4, 0.9])


@pytest.fixture
def irregular():
    return Grid(IRREGULAR_X, IRREGULAR_Y)


def test_forward_difference_is_centred_on_the_cells(irregular):
    # A forward difference of a field on the edges is the exact derivative of a
    # quadratic at the cell centres (the midpoint rule), whatever the widths.
    dlf_x, _, _, _ = irregular.steps()
    f = lambda x: 3.0 * x**2 - 2.0 * x + 0.5  # noqa: E731
    edges = irregular.x_edges
    forward = (f(edges[1:]) - f(edges[:-1])) / dlf_x
    assert forward == pytest.approx(6.0 * irregular.x_centres - 2.0, rel=1e-13, abs=1e-13)


def test_backward_difference_spans_neighbouring_centres(irregular):
    # dlb[i] is the distance between the centres i-1 and i, so the backward
    # difference of a linear field on the centres is its slope; dlb[0] is the
    # distance from the first centre to its mirror image in the low wall.
    _, _, dlb_x, _ = irregular.steps()
    c = irregular.x_centres
    slope = (4.0 * c[1:] - 4.0 * c[:-1]) / dlb_x[1:]
    assert slope == pytest.approx(np.full(c.size - 1, 4.0), rel=1e-13)
    mirror = irregular.x_edges[0] - (c[0] - irregular.x_edges[0])
    assert dlb_x[0] == pytest.approx(c[0] - mirror)


def test_second_derivative_is_second_order_on_a_graded_grid():
    # D_b D_f of sin(kx) on a smoothly graded grid (every cell split in two for
    # the finer one): the truncation error at the edges falls as h^2.
    errors = []
    base = Grid.refined((0.0, 4.0), (0.0, 1.0), coarse=0.2, fine=0.05, x_intervals=[(1.5, 2.0)], growth=1.15)
    for factor in (1, 2, 4):
        grid = base.refine(factor)
        dlf, _, dlb, _ = grid.steps()
        e = grid.x_edges
        f = np.sin(1.3 * e)
        d_forward = (f[1:] - f[:-1]) / dlf  # on the centres
        second = (d_forward[1:] - d_forward[:-1]) / dlb[1:]  # on the inner edges
        errors.append(np.max(np.abs(second + 1.69 * np.sin(1.3 * e[1:-1]))))
    orders = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(orders > 1.6), (errors, orders)


@pytest.mark.parametrize(
    "component, on_x, on_y",
    [("ex", True, False), ("hy", True, False), ("ey", False, True), ("hx", False, True),
     ("ez", False, False), ("hz", True, True)],
)
def test_component_positions(irregular, component, on_x, on_y):
    assert component_on_centres(component) == (on_x, on_y)
    x, y = irregular.positions(component)
    assert x == pytest.approx(irregular.x_centres if on_x else IRREGULAR_X[:-1])
    assert y == pytest.approx(irregular.y_centres if on_y else IRREGULAR_Y[:-1])


def test_uniform_grid_by_step_and_by_cells():
    by_step = Grid.uniform((-1.0, 1.0), (0.0, 0.5), step=0.3)
    assert by_step.shape == (7, 2)  # the smallest counts whose steps do not exceed 0.3
    assert np.all(by_step.dx <= 0.3) and np.all(by_step.dy <= 0.3)
    by_cells = Grid.uniform((-1.0, 1.0), (0.0, 0.5), cells=(4, 5))
    assert by_cells.dx == pytest.approx(np.full(4, 0.5)) and by_cells.dy == pytest.approx(np.full(5, 0.1))
    assert by_cells.is_uniform() and not Grid(IRREGULAR_X, IRREGULAR_Y).is_uniform()


def test_refined_grid_respects_steps_growth_and_interval_ends():
    grid = Grid.refined((-2.0, 2.0), (-1.0, 1.0), coarse=0.2, fine=0.02,
                        x_intervals=[(-0.25, 0.25)], y_intervals=[(-0.11, 0.11)], growth=1.2)
    for edges, (a, b), coarse in ((grid.x_edges, (-0.25, 0.25), 0.2), (grid.y_edges, (-0.11, 0.11), 0.2)):
        widths = np.diff(edges)
        assert edges[0] == -edges[-1]
        assert np.any(np.isclose(edges, a, atol=1e-12)) and np.any(np.isclose(edges, b, atol=1e-12))
        inside = (edges[:-1] >= a - 1e-12) & (edges[1:] <= b + 1e-12)
        assert np.all(widths[inside] <= 0.02 * (1 + 1e-9))
        assert np.all(widths <= coarse * (1 + 1e-9))
        ratios = widths[1:] / widths[:-1]
        assert np.all(ratios <= 1.2 * 1.02) and np.all(ratios >= 1 / (1.2 * 1.02))
    assert grid.nx < 4.0 / 0.02 / 2  # far fewer cells than a uniform fine grid


def test_refine_and_coarsen():
    grid = Grid(IRREGULAR_X, IRREGULAR_Y)
    fine = grid.refine(3)
    assert fine.shape == (3 * grid.nx, 3 * grid.ny)
    assert fine.x_edges[::3] == pytest.approx(IRREGULAR_X)
    back = fine.coarsen(3)
    assert back.x_edges == pytest.approx(IRREGULAR_X) and back.y_edges == pytest.approx(IRREGULAR_Y)
    uneven = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=10).coarsen(4)
    assert uneven.x_edges[0] == 0.0 and uneven.x_edges[-1] == 1.0


def test_cell_areas_and_cells_within(irregular):
    assert irregular.cell_areas() == pytest.approx(np.outer(np.diff(IRREGULAR_X), np.diff(IRREGULAR_Y)))
    assert irregular.cell_areas().sum() == pytest.approx(2.3 * 0.9)
    assert irregular.cells_within(0.8, "x", "high") == 2  # widths 0.7 then 0.1 from the high end
    assert irregular.cells_within(0.45, "x", "low") == 2


@pytest.mark.parametrize(
    "first, second",
    [
        (lambda: Grid.uniform((-1.0, 1.0), (0.0, 0.5), cells=(4, 5)),
         lambda: Grid(np.linspace(-1.0, 1.0, 5), np.linspace(0.0, 0.5, 6))),
        (lambda: Grid.uniform((-1.0, 1.0), (0.0, 0.5), step=0.5),
         lambda: Grid.uniform((-1.0, 1.0), (0.0, 0.5), cells=(4, 1))),
        (lambda: Grid(IRREGULAR_X, IRREGULAR_Y), lambda: Grid(IRREGULAR_X.tolist(), tuple(IRREGULAR_Y))),
        # Refining keeps the old edges exactly, so coarsening back gives the same grid.
        (lambda: Grid(IRREGULAR_X, IRREGULAR_Y), lambda: Grid(IRREGULAR_X, IRREGULAR_Y).refine(3).coarsen(3)),
        # -0.0 == 0.0, so the hashes must agree as well.
        (lambda: Grid([-0.0, 1.0], [0.0, 2.0]), lambda: Grid([0.0, 1.0], [-0.0, 2.0])),
    ],
)
def test_grids_with_the_same_edges_are_equal_and_hash_alike(first, second):
    a, b = first(), second()
    assert a is not b
    assert a == b and not a != b
    assert hash(a) == hash(b)
    assert len({a, b}) == 1 and {a: "solved"}[b] == "solved"


@pytest.mark.parametrize(
    "other",
    [
        lambda: Grid(IRREGULAR_X, IRREGULAR_Y[:-1]),
        lambda: Grid(IRREGULAR_X[1:], IRREGULAR_Y),
        lambda: Grid(np.concatenate((IRREGULAR_X[:-1], [np.nextafter(IRREGULAR_X[-1], 2.0)])), IRREGULAR_Y),
        lambda: Grid(IRREGULAR_X, IRREGULAR_Y + 1e-3),
        lambda: Grid(IRREGULAR_X, IRREGULAR_Y).refine(2),
        lambda: Grid(IRREGULAR_Y, IRREGULAR_X),
    ],
    ids=["fewer y cells", "fewer x cells", "last x edge one ulp off", "y shifted", "refined", "axes swapped"],
)
def test_grids_with_different_edges_differ(irregular, other):
    grid = other()
    assert grid != irregular and not grid == irregular
    assert len({grid, irregular}) == 2


@pytest.mark.parametrize("other", [None, "grid", (IRREGULAR_X, IRREGULAR_Y), 0])
def test_a_grid_is_not_equal_to_other_kinds_of_objects(irregular, other):
    assert irregular != other and not irregular == other


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, lambda g: pickle.loads(pickle.dumps(g))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_are_equal_and_stay_frozen(irregular, duplicate):
    twin = duplicate(irregular)
    assert twin == irregular and hash(twin) == hash(irregular)
    for edges in (twin.x_edges, twin.y_edges):
        with pytest.raises(ValueError, match="read-only"):
            edges[0] = -5.0
    with pytest.raises(AttributeError):
        twin.x_edges = IRREGULAR_Y


@pytest.mark.parametrize(
    "build, error, words",
    [
        (lambda: Grid([0.0, 1.0, 1.0, 2.0], [0.0, 1.0]), ValueError, "strictly increasing"),
        (lambda: Grid([0.0], [0.0, 1.0]), ValueError, "at least two"),
        (lambda: Grid([0.0, np.nan], [0.0, 1.0]), ValueError, "finite"),
        (lambda: Grid("abc", [0.0, 1.0]), TypeError, "real numbers"),
        (lambda: Grid.uniform((1.0, -1.0), (0.0, 1.0), step=0.1), ValueError, "start < end"),
        (lambda: Grid.uniform((0.0, 1.0), (0.0, 1.0)), TypeError, "exactly one"),
        (lambda: Grid.uniform((0.0, 1.0), (0.0, 1.0), step=-0.1), ValueError, "positive"),
        (lambda: Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=0), ValueError, "at least 1"),
        (lambda: Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=2.5), TypeError, "integer"),
        (lambda: Grid.refined((0.0, 1.0), (0.0, 1.0), coarse=0.1, fine=0.01, x_intervals=[(2.0, 3.0)]),
         ValueError, "outside the window"),
        (lambda: Grid.refined((0.0, 1.0), (0.0, 1.0), coarse=0.1, fine=0.01, growth=0.9), ValueError, "greater than 1"),
    ],
)
def test_grid_mistakes_are_explained(build, error, words):
    with pytest.raises(error, match=words):
        build()


@pytest.mark.parametrize("build", [
    lambda: Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.1, fine=1e-10, x_intervals=[(-0.25, 0.25)]),
    lambda: Grid.uniform((-1.5, 1.5), (-1.5, 1.5), step=1e-9),
    lambda: Grid.uniform((-1.5, 1.5), (-1.5, 1.5), step=(1e-300, 0.1)),
])
def test_a_grid_too_large_for_memory_is_refused_before_its_edges_exist(build):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(MemoryError, match=r"cells needs about .* but only .* of memory are available; check the step sizes"):
        build()
    # ru_maxrss is in KiB: the refusal allocated nothing of the grid's size.
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 100 * 1024
