"""Every mistake a user can make in the Python layer is reported, with what to change, before any solve."""

import pytest

from tessaline import (
    Circle,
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


# Unit slips: lengths or a wavelength in nanometres against a window in micrometres ---------------------------

SI, SIO2 = Material(3.48), Material(1.444)
WINDOW = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(30, 30))


def _strip_on(substrate):
    return Structure(SIO2, [substrate, Rectangle((0.0, 0.11), (0.5, 0.22), SI)])


UNIT_SLIPS = [
    # (structure, grid, wavelength, words of the refusal, or None for a structure that must be accepted)
    (Structure(SIO2, [Rectangle((0.0, 0.0), (500.0, 220.0), SI)]), WINDOW, 1.55,
     r"shape 0 .* covers all of it.*looks like nanometres; tessaline's lengths are micrometres \(500 nm is 0.5\)"),
    (Structure(SIO2, [Circle((0.0, 0.0), 250.0, SI)]), WINDOW, 1.55, r"shape 0 .*\(500 nm is 0.5\)"),
    (Structure(SIO2, [Rectangle((0.0, 0.0), (1000.0, 1000.0), SIO2), Rectangle((0.0, 0.0), (450.0, 220.0), SI)]),
     Grid.uniform((-3.0, 3.0), (-3.0, 3.0), cells=(30, 30)), 1.55, r"shape 1 .* 75 times the grid window"),
    (_strip_on(Rectangle((0.0, -1610.0), (6000.0, 3000.0), SIO2)), WINDOW, 1.55,
     r"shape 0 .*lies outside the grid window.*looks like nanometres"),
    (examples.silicon_strip(), examples.strip_grid(30), 1550.0, r"wavelength in nanometres \(1550 nm is 1.55\)"),
    (examples.silicon_strip(), Grid.uniform((-20.0, 20.0), (-20.0, 20.0), cells=(40, 40)), 1550.0,
     "wavelength in nanometres"),
    # A substrate drawn far past the window, a slab through the PML, a core on a
    # cladding box a thousand times the window: interfaces inside, all accepted.
    (_strip_on(Rectangle((0.0, -50.0), (1000.0, 100.0), SIO2)), WINDOW, 1.55, None),
    (_strip_on(Rectangle((0.0, -5.0), (100.0, 10.0), SIO2)), WINDOW, 1.55, None),
    (Structure(SIO2, [Rectangle((0.0, 0.0), (100.0, 0.22), SI)]), WINDOW, 1.55, None),
    (Structure(SIO2, [Rectangle((0.0, 0.0), (3000.0, 3000.0), SIO2), Rectangle((0.0, 0.0), (0.5, 0.22), SI)]),
     WINDOW, 1.55, None),
    # A guide at 300 um (terahertz) in a window of twice that is no slip.
    (Structure(SIO2, [Rectangle((0.0, 0.0), (150.0, 60.0), SI)]),
     Grid.uniform((-300.0, 300.0), (-300.0, 300.0), cells=(40, 40)), 300.0, None),
]


UNIT_SLIP_IDS = ["strip-in-nm", "circle-in-nm", "core-in-nm-on-a-box", "substrate-in-nm-outside", "wavelength-in-nm",
                 "wavelength-in-nm-40-um-window", "substrate-1000-um", "substrate-100-um", "slab-through-pml",
                 "box-under-a-core", "terahertz"]


@pytest.mark.parametrize("structure, grid, wavelength, words", UNIT_SLIPS, ids=UNIT_SLIP_IDS)
def test_unit_slips_are_named_before_any_solve_and_legitimate_scales_solve(request, structure, grid, wavelength,
                                                                           words):
    if words is not None:
        request.getfixturevalue("no_solve")
        with pytest.raises(ValueError, match=words):
            solve(structure, grid, wavelength)
        with pytest.raises(ValueError, match=words):  # the solver object refuses it as well, not only solve()
            ModeSolver(structure, grid).solve(wavelength)
        return
    modes = solve(structure, grid, wavelength)
    if len(structure.shapes) == 2:  # a strip over its substrate or cladding guides its TE0
        assert modes[0].label == "TE0" and 2.0 < modes[0].neff.real < 3.0


def test_a_refined_grid_refuses_a_fine_step_coarser_than_the_coarse_one():
    with pytest.raises(ValueError, match=r"fine must not be coarser than coarse: fine \(0.02, 0.2\) um, "
                                         r"coarse \(0.1, 0.1\) um"):
        Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.1, fine=(0.02, 0.2), x_intervals=[(-0.25, 0.25)])
    # A fine step equal to the coarse one is a uniform axis, as the pinned cases use.
    uniform_y = Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.1, fine=(0.02, 0.1), x_intervals=[(-0.25, 0.25)])
    assert uniform_y.dy == pytest.approx([0.1] * 30)


@pytest.mark.parametrize("options, warns", [
    ({"pml": 6}, True),               # 6 cells of 14 nm: 0.086 um, 0.08 of a wavelength in silica
    ({"pml": (20, 6)}, True),         # the thin side is named, wherever it is
    ({"pml": 30}, False),             # 0.43 um
    ({"pml_thickness": 0.086}, False),  # micrometres chosen on purpose are the caller's to judge
])
def test_a_pml_given_in_cells_that_is_thin_for_the_wavelength_warns_with_its_thickness(options, warns):
    import warnings

    from tessaline import ModeSolver
    from tessaline.grids.checks import PmlWarning

    solver = ModeSolver(examples.silicon_strip(), Grid.uniform((-1.5, 1.5), (-1, 1), cells=(140, 140)), **options)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        solver.solve(1.55, num_modes=1, neff_guess=2.5)
    thin = [w for w in caught if issubclass(w.category, PmlWarning)]
    assert len(thin) == (1 if warns else 0), [str(w.message) for w in caught]
    if warns:
        assert "0.0857 um thick on the" in str(thin[0].message) and thin[0].filename == __file__
