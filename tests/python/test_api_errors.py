"""Every mistake a user can make in the Python layer is reported, with what to change, before any solve."""

import pytest

from tessaline import (
    Grid,
    Material,
    ModeSolver,
    Rectangle,
    Structure,
    _core,
    _engine,
    examples,
    rasterize,
    rotation_matrix,
    solve,
)

STRIP = examples.silicon_strip()
GRID = examples.strip_grid(40)


@pytest.fixture
def no_solve(monkeypatch):
    """Make any call into the engine or the core's solvers fail the test."""

    def forbidden(*args, **kwargs):
        raise AssertionError("the native solver was called before the mistake was reported")

    monkeypatch.setattr(_engine, "build_problem", forbidden)
    monkeypatch.setattr(_core, "solve_diagonal_sparse_py", forbidden)
    monkeypatch.setattr(_core, "solve_tensorial_sparse_py", forbidden)


def _tilted_strip():
    tilted = Material(eps=(12.0, 11.0, 12.0)).rotated(rotation_matrix(30))
    return Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), tilted)])


MISTAKES = [
    # (call, exception, words the message must contain)
    (lambda: solve(STRIP, GRID, 0.0), ValueError, "wavelength must be positive"),
    (lambda: solve(STRIP, GRID, -1.55), ValueError, "wavelength must be positive"),
    (lambda: solve(STRIP, GRID, "1.55"), TypeError, "wavelength must be a real number"),
    (lambda: solve(STRIP, GRID, float("nan")), ValueError, "wavelength"),
    (lambda: solve(STRIP, GRID, 1.55, 0), ValueError, "num_modes must be at least 1"),
    (lambda: solve(STRIP, GRID, 1.55, 1.5), TypeError, "num_modes must be an integer"),
    (lambda: solve(STRIP, GRID, 1.55, 1, -2.0), ValueError, "neff_guess must be positive"),
    (lambda: solve(STRIP, GRID, 1.55, pml_thickness=-0.2), ValueError, "pml_thickness along x must be 0"),
    (lambda: solve(STRIP, GRID, 1.55, pml=-3), ValueError, "pml along x must be 0"),
    (lambda: solve(STRIP, GRID, 1.55, pml=2.5), TypeError, "pml_thickness= for micrometres"),
    (lambda: solve(STRIP, GRID, 1.55, pml=8, pml_thickness=0.3), TypeError, "not both"),
    (lambda: solve(STRIP, GRID, 1.55, pml_thickness=0.1), ValueError, "too coarse for a PML of 0.1 um"),
    (lambda: solve(STRIP, GRID, 1.55, pml=19), ValueError, "too coarse for the requested PML"),
    (lambda: solve(STRIP, GRID, 1.55, pml=2), ValueError, "at least 4 cells"),
    (lambda: solve(STRIP, examples.strip_grid(12), 1.55), ValueError, "too few for the default PML"),
    (lambda: solve(STRIP, Grid([0, 1], [0.0, 0.5, 1.0]), 1.55, pml=(4, 0)), ValueError, "single cell along x"),
    (lambda: solve(STRIP, GRID, 1.55, walls=("metal", "electric")), ValueError, "low-x wall must be"),
    (lambda: solve(STRIP, GRID, 1.55, walls="electric"), TypeError, "walls must be a pair"),
    (lambda: solve(STRIP, GRID, 1.55, pml_low=(1, 1)), TypeError, "pml_low must be a pair of bools"),
    (lambda: solve(STRIP, GRID, 1.55, direction="up"), ValueError, "direction must be"),
    (lambda: solve(STRIP, GRID, 1.55, formulation="vector"), ValueError, "formulation must be"),
    (lambda: solve(_tilted_strip(), GRID, 1.55, formulation="diagonal"), ValueError, "formulation='tensorial'"),
    (lambda: solve(STRIP, GRID, 1.55, krylov_dim=1), ValueError, "krylov_dim must be at least"),
    (lambda: solve(STRIP, GRID, 1.55, progress="yes"), TypeError, "progress must be a callable"),
    (lambda: solve(STRIP, None, 1.55), TypeError, "grid must be a Grid"),
    (lambda: solve("strip", GRID, 1.55), TypeError, "Structure or a MaterialGrid"),
    (lambda: solve(rasterize(STRIP, GRID), examples.strip_grid(41), 1.55), ValueError, "carries its own grid"),
    (lambda: solve(Structure(Material(1.444), [Rectangle((5.0, 0.0), (0.5, 0.22), Material(3.48))]), GRID, 1.55),
     ValueError, "lies outside the grid window"),
    (lambda: solve(Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material())]), GRID, 1.55),
     TypeError, "needs a refractive index"),
    (lambda: solve(Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), None)]), GRID, 1.55),
     TypeError, "rectangle material is missing"),
    (lambda: solve(STRIP, GRID, 1.55, averaging="yes"), TypeError, "averaging must be True, False or .tensor."),
]


@pytest.mark.parametrize("call, error, words", MISTAKES)
def test_mistake_is_reported_before_any_solve(no_solve, call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_a_raster_is_accepted_with_an_equal_grid():
    solver = ModeSolver(rasterize(STRIP, examples.strip_grid(40)), examples.strip_grid(40))
    assert solver.grid == examples.strip_grid(40)
