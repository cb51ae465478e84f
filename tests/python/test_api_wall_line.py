"""The wall-line operator the mode search counts artefacts with is the core operator's own wall line."""

import math

import numpy as np
import pytest

from tessaline import Grid, examples, rasterize
from tessaline.engine.problem import Problem
from tessaline.search.wall_line import wall_line_operator

K0 = 2 * math.pi / 1.55


@pytest.mark.parametrize("wall", ["low-x", "low-y"])
@pytest.mark.parametrize("magnetic_end", [False, True])
def test_wall_line_operator_is_the_operator_restricted_to_the_line(wall, magnetic_end):
    # A window whose low edges cut through the silicon, so the line is not uniform.
    grid = Grid([-0.2, -0.1, 0.0, 0.08, 0.2, 0.35, 0.5, 0.7], [-0.05, 0.0, 0.04, 0.1, 0.2, 0.3, 0.45])
    raster = rasterize(examples.silicon_strip(), grid)
    nx, ny = grid.shape
    cells = nx * ny
    dlf_x, dlf_y, dlb_x, dlb_y = grid.steps()
    if wall == "low-x":  # Ey on column ix = 0, along y; the line's end is the low-y wall
        pmc = (False, magnetic_end)
        line = cells + np.arange(ny)
        expected = wall_line_operator(raster.eps[1, 1][0, :], raster.mu[0, 0][0, :], raster.eps[2, 2][0, :],
                                      dlf_y, dlb_y, magnetic_end, K0)
    else:  # Ex on row iy = 0, along x; the line's end is the low-x wall
        pmc = (magnetic_end, False)
        line = np.arange(nx) * ny
        expected = wall_line_operator(raster.eps[0, 0][:, 0], raster.mu[1, 1][:, 0], raster.eps[2, 2][:, 0],
                                      dlf_x, dlb_x, magnetic_end, K0)
    problem = Problem(grid, raster.eps, raster.mu, tensorial=False, pmc=pmc, npml=(0, 0), pml_low=(True, True),
                      derivative_scale=1.0 / K0, omega=None)
    operator = problem.operator().toarray()
    rest = np.setdiff1d(np.arange(2 * cells), line)
    np.testing.assert_allclose(operator[np.ix_(line, line)], expected, rtol=0, atol=1e-12 * np.abs(expected).max())
    # The wall decouples the line from everything else exactly.
    assert not operator[np.ix_(line, rest)].any() and not operator[np.ix_(rest, line)].any()
