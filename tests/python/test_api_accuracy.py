"""solve(accuracy=) against exact solutions, the grid builder's promises, and the extrapolation's estimate.

Every case checks the two things the feature promises: the extrapolated
index is within its own error estimate of the exact one, and that estimate is
below the target. The exact values come from the closed forms and dispersion
relations written here with SciPy.
"""

import json
import math

import numpy as np
import pytest
from child_process import run_child
from scipy.optimize import brentq
from scipy.special import jv, jvp, kv, kvp

from tessaline import Circle, Grid, Material, Rectangle, Structure, examples, rasterize, solve
from tessaline.accuracy.study import (
    MIN_ORDER,
    TIME_EXPONENT,
    Extrapolation,
    LevelRecord,
    extrapolate,
    predicted_seconds,
    project_target,
    refine_level,
)
from tessaline.grids.grid import graded_edges
from tessaline.structure.grid_builder import build_grid, grid_layout


def assert_bounded(mode, exact, target):
    error = abs(mode.neff.real - exact)
    assert math.isfinite(mode.neff_error)
    assert error <= mode.neff_error, (mode.neff, exact, error, mode.neff_error)
    assert mode.neff_error <= target, (mode.neff_error, target)
    assert abs(mode.neff_finest - mode.neff) > 0  # the returned index is the extrapolated one


# Slab: one cell along the invariant x axis --------------------------------------------

SLAB_CORE, SLAB_CLAD, SLAB_THICKNESS, WAVELENGTH = 3.48, 1.444, 0.22, 1.55
SLAB = Structure(Material(SLAB_CLAD), [Rectangle((0.0, 0.0), (10.0, SLAB_THICKNESS), Material(SLAB_CORE))])
# Even TE (Ex tangential to the plane y = 0) and TM (Ey normal to it) modes.
SLAB_WALLS = {"TE": ("electric", "magnetic"), "TM": ("electric", "electric")}


def slab_exact(polarisation):
    k0, half = 2 * np.pi / WAVELENGTH, SLAB_THICKNESS / 2
    ratio = 1.0 if polarisation == "TE" else (SLAB_CORE / SLAB_CLAD) ** 2

    def equation(n):
        kappa, gamma = np.sqrt(SLAB_CORE**2 - n**2), np.sqrt(n**2 - SLAB_CLAD**2)
        return np.tan(k0 * kappa * half) - ratio * gamma / kappa

    return brentq(equation, SLAB_CLAD + 1e-9, SLAB_CLAD + 0.999 * (SLAB_CORE - SLAB_CLAD), xtol=1e-15)


@pytest.mark.parametrize("polarisation", ["TE", "TM"])
def test_slab_index_is_extrapolated_within_its_estimate(polarisation):
    base = Grid([-0.5, 0.5], graded_edges(0.0, 2.0, 0.08, 0.02, [(0.0, SLAB_THICKNESS / 2)], 1.2))
    modes = solve(SLAB, base, WAVELENGTH, 1, walls=SLAB_WALLS[polarisation], pml_low=(False, False), pml=0,
                  accuracy=1e-6)
    assert modes.grid.nx == 1  # the invariant axis stays one cell on every level
    assert_bounded(modes[0], slab_exact(polarisation), 1e-6)


# Hollow metal guide: TE10 in closed form ------------------------------------------------

def test_metal_guide_te10_matches_the_closed_form():
    a, b, n = 2.0, 1.0, 1.5
    exact = math.sqrt(n**2 - (WAVELENGTH / (2 * a)) ** 2)
    modes = solve(Structure(Material(n)), Grid.uniform((0.0, a), (0.0, b), cells=(8, 4)), WAVELENGTH, 1, pml=0,
                  accuracy=1e-7)
    assert modes[0].te_fraction < 0.01  # E along y, varying along x
    assert_bounded(modes[0], exact, 1e-7)


# Step-index fibre: HE11 from the vector eigenvalue equation ------------------------------

def he11_exact(radius, n1, n2, wavelength):
    k0 = 2 * np.pi / wavelength

    def equation(n):
        u, w = radius * k0 * np.sqrt(n1**2 - n**2), radius * k0 * np.sqrt(n**2 - n2**2)
        j, k = jvp(1, u) / (u * jv(1, u)), kvp(1, w) / (w * kv(1, w))
        return (j + k) * (j + (n2 / n1) ** 2 * k) - (n / n1) ** 2 * (1 / u**2 + 1 / w**2) ** 2

    return brentq(equation, n2 + 1e-12, n1 - 1e-12, xtol=1e-15)


def test_fibre_he11_on_a_built_quarter_window():
    # V = 2.3: single-mode, strongly guided, so the window stays small.
    radius, n1, n2 = 0.5, 2.0, 1.44
    fibre = Structure(Material(n2), [Circle((0.0, 0.0), radius, Material(n1))])
    # grid=None: the builder makes the base grid, with the symmetry planes x = 0 and y = 0 as low edges.
    modes = solve(fibre, None, WAVELENGTH, 1, walls=("electric", "magnetic"), pml_low=(False, False),
                  accuracy=1e-4)
    assert modes.grid.x_span[0] == 0.0 and modes.grid.y_span[0] == 0.0
    assert modes[0].te_fraction > 0.99
    assert_bounded(modes[0], he11_exact(radius, n1, n2, WAVELENGTH), 1e-4)


def test_strong_fibre_reaches_1e_6_with_whole_interface_tensors():
    # 2.5/1.5, a = 0.3 um at 1 um: the diagonal averaging's first-order error at
    # the curved interface would stop the extrapolation near 2e-6.
    radius, n1, n2, wavelength = 0.3, 2.5, 1.5, 1.0
    fibre = Structure(Material(n2), [Circle((0.0, 0.0), radius, Material(n1))])
    modes = solve(fibre, None, wavelength, 1, walls=("electric", "magnetic"), pml_low=(False, False),
                  accuracy=1e-6)
    assert modes.formulation == "tensorial"
    assert any("averaged whole" in note for note in modes.notes)
    assert_bounded(modes[0], he11_exact(radius, n1, n2, wavelength), 1e-6)


@pytest.mark.parametrize("structure, options, expected", [
    (Structure(Material(1.5), [Circle((0, 0), 0.3, Material(2.5))]), {}, True),
    (Structure(Material(1.44), [Circle((0, 0), 4.0, Material(1.45))]), {}, False),  # low contrast
    (examples.silicon_strip(), {}, False),  # no curved interface
    (Structure(Material(1.5), [Circle((0, 0), 0.3, Material(2.5))]), {"averaging": False}, False),
    (Structure(Material(1.5), [Circle((0, 0), 0.3, Material(2.5))]), {"formulation": "diagonal"}, False),
    # Every material of the structure counts as the curve's neighbour (on the safe side): a
    # weak circle in a strip's cladding counts the silicon it does not touch.
    (Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48)),
                                  Circle((1.0, 0.0), 0.2, Material(1.45))]), {}, True),
])
def test_whole_tensor_averaging_is_chosen_for_high_contrast_curves(structure, options, expected):
    from tessaline.accuracy.study import wants_tensor_averaging

    assert wants_tensor_averaging(structure, 1.55, options) is expected


# Hadley's corner-core box -----------------------------------------------------------------

HADLEY_NEFF = 1.387926425  # Hadley (2002), closed 1 x 1 box, lambda = 1.5


def test_hadley_corner_box_with_corner_grading():
    # eps = 2.25 everywhere but the quadrant x in [0.5, 1], y in [0, 0.5]; that
    # quadrant is drawn across the walls, so no shape ends on a wall line.
    box = Structure(Material(1.5), [Rectangle.from_bounds((0.5, 1.5), (-0.5, 0.5), Material(1.0))])
    layout = grid_layout(box, 1.5, resolution=6, window=((0.0, 1.0), (0.0, 1.0)), pml_thickness=0,
                         corner_grading=2)
    modes = solve(box, layout, 1.5, 1, walls=("magnetic", "magnetic"), pml=0, accuracy=1e-6)
    assert_bounded(modes[0], HADLEY_NEFF, 1e-6)
    assert any("nested levels" in note for note in modes.notes)
    assert "neff error" in modes.table()


def test_a_target_out_of_reach_is_said_and_the_estimate_stays_honest():
    from tessaline.solver.convergence import convergence_study

    a, n = 2.0, 1.5
    exact = math.sqrt(n**2 - (WAVELENGTH / (2 * a)) ** 2)
    study = convergence_study(Structure(Material(n)), Grid.uniform((0.0, a), (0.0, 1.0), cells=(8, 4)), WAVELENGTH,
                              1e-15, 1, pml=0, max_levels=3)
    mode = study.modes[0]
    assert len(study.cells) == 3 and mode.neff_error > 1e-15
    assert abs(mode.neff.real - exact) <= mode.neff_error
    assert any("not reached within 3 levels" in note for note in study.modes.notes)


# The grid builder ---------------------------------------------------------------------------

@pytest.mark.parametrize("corner_grading", [None, 2.0])
def test_built_grid_keeps_interfaces_and_pml_on_edges_at_every_level(corner_grading):
    strip = examples.silicon_strip()
    layout = grid_layout(strip, 1.55, resolution=8, corner_grading=corner_grading)
    interfaces = (np.array([-0.25, 0.25]), np.array([-0.11, 0.11]))
    for level in range(3):
        grid = refine_level(layout.grid, level, layout)
        for edges, lines, thickness in zip((grid.x_edges, grid.y_edges), interfaces, layout.pml_thickness):
            assert np.all(np.min(np.abs(edges[:, None] - lines[None, :]), axis=0) < 1e-12)
            assert np.any(np.abs(edges - (edges[-1] - thickness)) < 1e-12)  # the PML's inner boundary
            widths = np.diff(edges)
            # A power law x ~ s^q starts with widths in the ratio 2^q - 1.
            bound = 1.5 if corner_grading is None else 2**corner_grading - 0.5
            assert np.max(np.maximum(widths[1:] / widths[:-1], widths[:-1] / widths[1:])) < bound
        if level:
            previous = refine_level(layout.grid, level - 1, layout)
            assert np.allclose(grid.x_edges[:: 2], previous.x_edges, atol=1e-12)  # nested
    # The window leaves the estimated decay length ten times over before the PML.
    assert layout.grid.x_span[1] - layout.pml_thickness[0] - 0.25 >= 10 * layout.decay_length - 1e-9
    if corner_grading is None:
        assert build_grid(strip, 1.55, resolution=8) == layout.grid


def test_default_pml_of_a_built_grid_is_the_one_it_was_built_for():
    strip = examples.silicon_strip()
    layout = grid_layout(strip, 1.55, resolution=8)
    from tessaline import ModeSolver

    npml = ModeSolver(strip, layout.grid).pml_cells(1.55)
    assert layout.grid.x_edges[-1] - layout.grid.x_edges[-1 - npml[0]] == pytest.approx(layout.pml_thickness[0])


# The estimate itself, on sequences with known limits ------------------------------------------

@pytest.mark.parametrize("c2, c3, p", [(1.0, 0.0, 2.0), (1.0, 3.0, 2.0), (-2.0, 5.0, 2.0), (1.0, 0.0, 1.5),
                                       (1.0, 0.0, 1.0), (1.0, -0.5, 2.5)])
def test_extrapolation_estimate_bounds_the_error_of_power_laws(c2, c3, p):
    limit = 1.7
    h = 0.2 / 2.0 ** np.arange(4)
    values = limit + c2 * h**p + c3 * h**3
    for count in (2, 3, 4) if p == 2.0 else (3, 4):  # two levels assume second order
        result = extrapolate(list(values[:count]))
        assert abs(result.value - limit) <= result.error
    if p == 2.0:
        assert result.error < abs(values[-1] - limit)  # better than the finest level


def test_oscillating_sequence_keeps_a_conservative_estimate():
    result = extrapolate([1.0 + 1e-3, 1.0 - 5e-4, 1.0 + 2e-4])
    assert abs(result.value - 1.0) <= result.error and math.isnan(result.observed)


# Bad input ------------------------------------------------------------------------------------

def test_bad_accuracy_arguments_are_refused_clearly():
    strip = examples.silicon_strip()
    grid = examples.strip_grid(20)
    with pytest.raises(ValueError, match="accuracy"):
        solve(strip, grid, 1.55, accuracy=-1e-5)
    with pytest.raises(TypeError, match="accuracy"):
        solve(strip, grid, 1.55, accuracy="1e-5")
    with pytest.raises(TypeError, match="MaterialGrid"):
        solve(rasterize(strip, grid), None, 1.55, accuracy=1e-5)
    with pytest.raises(TypeError, match="pml_thickness"):
        solve(strip, None, 1.55, pml=8, accuracy=1e-5)
    with pytest.raises(ValueError, match="corner_grading"):
        grid_layout(strip, 1.55, corner_grading=5.0)
    with pytest.raises(ValueError, match="window"):
        grid_layout(Structure(Material(1.444)), 1.55)


# Convergence study ----------------------------------------------------------------------------

def test_convergence_study_keeps_every_level_and_plots():
    import matplotlib

    matplotlib.use("Agg")
    from tessaline.accuracy.convergence import plot_convergence
    from tessaline.solver.convergence import convergence_study

    a, n = 2.0, 1.5
    exact = math.sqrt(n**2 - (WAVELENGTH / (2 * a)) ** 2)
    study = convergence_study(Structure(Material(n)), Grid.uniform((0.0, a), (0.0, 1.0), cells=(8, 4)), WAVELENGTH,
                              1e-7, 1, pml=0)
    assert list(study.cells[:3]) == [32, 128, 512]
    raw = np.abs(study.neffs[:, 0].real - exact)
    assert np.all(np.diff(raw) < 0) and raw[0] / raw[1] == pytest.approx(4.0, rel=0.05)  # second order
    assert study.extrapolated[-1, 0] == study.modes[0].neff
    assert abs(study.extrapolated[-1, 0].real - exact) <= study.errors[-1, 0]
    assert "extrapolated" in study.table().splitlines()[0]
    ax = plot_convergence(study, {study.modes[0].label: exact})
    assert len(ax.get_lines()) == 3


def test_three_irregular_levels_whose_extrapolations_agree_by_chance_keep_the_finest_step():
    # 1 + h^2 + a level-dependent jitter tuned so that R_1 == R_2 while both are 2e-5 off.
    values = [1.0 + 4e-4, 1.0 + 1e-4 + 1e-5, 1.0]
    values[2] = values[1] + 3.0 * ((values[1] + (values[1] - values[0]) / 3.0) - values[1]) / 4.0
    result = extrapolate(values, irregular=True)
    assert result.error >= abs(values[2] - values[1])


@pytest.mark.parametrize("e_folds", [-1.0, 0.0, "5"])
def test_bad_decay_e_folds_are_refused(e_folds):
    with pytest.raises((TypeError, ValueError), match="decay_e_folds"):
        grid_layout(examples.silicon_strip(), 1.55, decay_e_folds=e_folds)


def test_fewer_e_folds_of_the_measured_decay_shrink_the_window():
    strip = examples.silicon_strip()
    wide = grid_layout(strip, 1.55, resolution=6)
    narrow = grid_layout(strip, 1.55, resolution=6, neff_estimate=1.77, decay_e_folds=5.0)
    assert narrow.grid.x_span[1] - narrow.pml_thickness[0] - 0.25 == pytest.approx(5.0 * narrow.decay_length)
    assert narrow.grid.size < wide.grid.size


# Levels refined by 1, 2, 3, ... (the built grid's study) ------------------------------------

@pytest.mark.parametrize("c2, c3, p", [(1.0, 0.0, 2.0), (1.0, 3.0, 2.0), (-2.0, 5.0, 2.0), (1.0, 0.0, 1.5),
                                       (1.0, 0.0, 1.0), (1.0, -0.5, 2.5)])
def test_extrapolation_with_unequal_ratios_bounds_the_error_of_power_laws(c2, c3, p):
    limit, factors = 1.7, [1, 2, 3, 4]
    values = [limit + c2 * (0.2 / f) ** p + c3 * (0.2 / f) ** 3 for f in factors]
    for count in (3, 4):
        result = extrapolate(values[:count], factors=factors[:count])
        assert abs(result.value - limit) <= result.error
    if c3 == 0.0 and p != 1.0:
        assert result.observed == pytest.approx(p, rel=1e-6)  # the three-level relation of unequal ratios


def test_extrapolation_refuses_factors_that_do_not_fit_the_values():
    with pytest.raises(ValueError, match="factors"):
        extrapolate([1.0, 1.1, 1.2], factors=[1, 2])
    with pytest.raises(ValueError, match="factors"):
        extrapolate([1.0, 1.1], factors=[2, 1])


def test_layout_refined_without_its_pml_keeps_the_pml_cells_and_nests_inside():
    layout = grid_layout(examples.silicon_strip(), 1.55, resolution=6)
    base, fine = layout.grid, layout.refined(3, refine_pml=False)
    for coarse_edges, fine_edges, thickness in zip((base.x_edges, base.y_edges), (fine.x_edges, fine.y_edges),
                                                   layout.pml_thickness):
        inner = coarse_edges[-1] - thickness
        pml_coarse = coarse_edges[coarse_edges >= inner - 1e-12]
        pml_fine = fine_edges[fine_edges >= inner - 1e-12]
        np.testing.assert_allclose(pml_fine, pml_coarse, atol=1e-12)  # the PML's own cells
        # Every base edge is still an edge, and the inside has three times the cells.
        assert np.all(np.min(np.abs(fine_edges[:, None] - coarse_edges[None, :]), axis=0) < 1e-12)
        inside = lambda e: np.count_nonzero((e > coarse_edges[0] + thickness + 1e-12) & (e < inner - 1e-12))
        assert inside(fine_edges) + 1 == 3 * (inside(coarse_edges) + 1)


def test_bad_level_factors_are_refused():
    from tessaline.solver.convergence import convergence_study

    with pytest.raises(ValueError, match="level_factors"):
        convergence_study(Structure(Material(1.5)), Grid.uniform((0.0, 2.0), (0.0, 1.0), cells=(8, 4)), WAVELENGTH,
                          1e-6, 1, pml=0, level_factors=(2, 3))


def test_study_by_one_two_three_asks_once_per_level_above_the_highest_mode():
    # Two guided modes far apart (the silicon strip's TE0 and TM0): a refined
    # level asks for both at once, with room for two more, just above the
    # highest predicted index, and matches what it finds to them by field.
    strip = examples.silicon_strip()
    from tessaline.accuracy.study import LEVEL_MARGIN
    from tessaline.solver.convergence import convergence_study

    layout = grid_layout(strip, 1.55, resolution=5, neff_estimate=1.75, decay_e_folds=4.0)
    study = convergence_study(strip, layout, 1.55, 1e-2, 2, level_factors=(1, 2, 3), max_levels=3)
    assert list(study.cells) == [layout.grid.size * f * f for f in (1, 2, 3)]
    [(count, shift)] = study.modes.requests  # the finest level's one request
    assert count == 2 + LEVEL_MARGIN
    highest = max(m.neff_finest.real for m in study.modes)
    assert highest < shift < highest + 2e-2  # predicted from the two coarser levels
    assert [m.label for m in study.modes] == ["TE0", "TM0"]
    assert np.all(np.isfinite(study.errors[1:]))


# Targets out of reach: the best answer so far, its honest estimate and a note ---------------

# Longest an out-of-reach study may take before only a runaway explains it: the
# strip at 1e-12 returns in about 70 s (its first refined level alone takes 65 s,
# past what the base level predicts, and the next is predicted past the default
# budget), where it used to run on for many minutes.
RUNAWAY_SECONDS = 600.0

UNREACHABLE_CHILD = """
    import json
    from tessaline import Grid, Material, ModeSolver, Rectangle, Structure, examples, solve
    from tessaline.grids.grid import graded_edges

    slab = Structure(Material({clad}), [Rectangle((0.0, 0.0), (10.0, {thickness}), Material({core}))])
    slab_grid = Grid([-0.5, 0.5], graded_edges(0.0, 2.0, 0.08, 0.02, [(0.0, {half})], 1.2))
    slab_te = dict(walls=("electric", "magnetic"), pml_low=(False, False), pml=0)
    modes = {call}
    print(json.dumps({{"neff": modes[0].neff.real, "error": modes[0].neff_error, "cells": modes.grid.size,
                      "notes": modes.notes}}))
"""
SLAB_BASE_CELLS = 33  # the slab grid above, along y


@pytest.fixture(scope="module")
def strip_reference():
    """The strip's TE0 with a reachable target on a built grid, and its estimate."""
    mode = solve(examples.silicon_strip(), None, WAVELENGTH, 1, accuracy=1e-5)[0]
    assert mode.neff_error <= 1e-5
    return mode.neff.real, mode.neff_error


@pytest.mark.reliability
@pytest.mark.parametrize("call, reference, expected, max_cells", [
    # Below what the eigen solver resolves: raised to the floor (3.48 * 1e-10), which no level reaches.
    ("solve(examples.silicon_strip(), None, 1.55, accuracy=1e-12)", "strip",
     ["below what the eigen solver resolves (3.5e-10", "accuracy 3.5e-10 not reached"], 500_000),
    ("solve(slab, slab_grid, 1.55, 1, accuracy=1e-13, **slab_te)", "slab",
     ["the study aims at 3.5e-10", "not reached within 6 levels", "largest estimated error"], 1056),
    ("solve(slab, slab_grid, 1.55, 1, accuracy=1e-9, max_cells=1000, **slab_te)", "slab",
     ["not reached: the next level would have 1056 cells, more than max_cells=1000", "raise max_cells= (now 1000)"],
     1000),
    # Spent once the base level is solved, so the study stops before the first refined level.
    ("ModeSolver(slab, slab_grid, **slab_te).solve(1.55, 1, accuracy=1e-9, time_budget=1e-6)", "slab",
     ["time_budget=1e-06 s", "no error estimate from 1 level", "raise time_budget="], SLAB_BASE_CELLS),
], ids=["strip-1e-12", "slab-below-floor", "tiny-max-cells", "tiny-time-budget"])
def test_an_unreachable_target_returns_the_best_answer_with_an_honest_estimate_and_a_note(
        request, call, reference, expected, max_cells):
    code = UNREACHABLE_CHILD.format(clad=SLAB_CLAD, core=SLAB_CORE, thickness=SLAB_THICKNESS,
                                    half=SLAB_THICKNESS / 2, call=call)
    child = run_child(code, timeout=RUNAWAY_SECONDS)
    assert child.returncode == 0 and not child.hung, child.describe()
    result = json.loads(child.stdout.strip().splitlines()[-1])
    if reference == "strip":
        exact, tolerance = request.getfixturevalue("strip_reference")
    else:
        exact, tolerance = slab_exact("TE"), 0.0
    assert abs(result["neff"] - exact) <= result["error"] + tolerance, (result, exact, tolerance)
    assert result["cells"] <= max_cells
    text = "\n".join(result["notes"])
    for fragment in expected:
        assert fragment in text, text


INTERRUPTED_CHILD = """
    import json, os, signal, threading
    from tessaline import examples, solve

    # A shell that starts the tests in the background leaves SIGINT ignored,
    # and Python then installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    timers = []

    def progress(text):
        # Ctrl-C shortly into the first refined level (80x80 cells): the study is well under way.
        if "80x80" in text and not timers:
            timers.append(threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)))
            timers[0].start()

    try:
        modes = solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, accuracy=1e-9, time_budget=None,
                      progress=progress)
        outcome = {"finished": True, "notes": modes.notes}
    except KeyboardInterrupt:
        outcome = {"interrupted": True}
    print(json.dumps(outcome))
"""


@pytest.mark.reliability
def test_ctrl_c_stops_a_study_without_a_budget():
    child = run_child(INTERRUPTED_CHILD)
    assert child.returncode == 0 and not child.hung, child.describe()
    assert json.loads(child.stdout.strip().splitlines()[-1]) == {"interrupted": True}, child.describe()


def test_a_reachable_target_gives_the_same_answer_with_or_without_the_limits():
    base = Grid([-0.5, 0.5], graded_edges(0.0, 2.0, 0.08, 0.02, [(0.0, SLAB_THICKNESS / 2)], 1.2))
    runs = [solve(SLAB, base, WAVELENGTH, 1, walls=SLAB_WALLS["TE"], pml_low=(False, False), pml=0, accuracy=1e-6,
                  **limits) for limits in ({}, {"time_budget": None, "max_cells": 10**7})]
    for mode in runs:
        assert_bounded(mode[0], slab_exact("TE"), 1e-6)
    assert runs[0][0].neff == runs[1][0].neff and runs[0][0].neff_error == runs[1][0].neff_error
    assert runs[0].notes == runs[1].notes
    assert not any("not reached" in note for note in runs[0].notes)


@pytest.mark.parametrize("limits, kind", [
    ({"time_budget": 0.0}, ValueError),
    ({"time_budget": -60.0}, ValueError),
    ({"time_budget": math.inf}, ValueError),
    ({"time_budget": "60"}, TypeError),
    ({"max_cells": 0}, ValueError),
    ({"max_cells": 1e5}, TypeError),
])
def test_bad_study_limits_are_refused_before_any_solve(limits, kind):
    name = next(iter(limits))
    with pytest.raises(kind, match=name):
        solve(examples.silicon_strip(), None, 1.55, accuracy=1e-5, **limits)


def power_law_levels(factors, cells_growth, rate, time_exponent):
    """Levels whose worst estimate falls as factor^-rate, whose cells grow as
    factor^cells_growth and whose refined levels take cells^time_exponent."""
    records, worst = [], []
    for level, factor in enumerate(factors):
        cells = round(1000 * factor**cells_growth)
        seconds = 7.0 if level == 0 else 1e-5 * cells**time_exponent  # the base level's search costs more
        records.append(LevelRecord(level, cells, np.zeros(1, dtype=complex), seconds, factor))
        worst.append(Extrapolation(1.0, 1e-3 * factor**-rate if level else math.inf, 2.0, math.nan))
    return records, worst


@pytest.mark.parametrize("time_exponent, refined, expected", [
    (1.3, 3, 1.3),
    (1.3, 1, TIME_EXPONENT),  # one refined level: no slope yet
    (3.0, 3, 2.0),  # bounded
    (0.5, 3, 1.0),
])
def test_a_level_time_follows_the_power_law_of_the_refined_levels(time_exponent, refined, expected):
    records, _ = power_law_levels([1, 2, 3, 4][: refined + 1], 2.0, 3.0, time_exponent)
    last = records[-1]
    assert predicted_seconds(records, 8 * last.cells) == pytest.approx(last.seconds * 8.0**expected, rel=1e-9)


@pytest.mark.parametrize("factors, cells_growth, rate, expected_rate", [
    ([1, 2, 3, 4], 2.0, 3.0, 3.0),  # measured between the last two levels
    ([1, 2, 4, 8, 16], 1.0, 4.0, 4.0),  # a slab: cells grow with the factor alone
    ([1, 2, 3, 4], 2.0, 0.5, MIN_ORDER),  # bounded
    ([1, 2, 3], 2.0, 3.0, 2.0),  # three levels give one estimate: the extrapolation's order
])
def test_the_projection_of_a_target_follows_the_levels_power_laws(factors, cells_growth, rate, expected_rate):
    records, worst = power_law_levels(factors, cells_growth, rate, 1.4)
    target = worst[-1].error / 1e4
    projection = project_target(records, worst, target)
    factor = factors[-1] * 1e4 ** (1.0 / expected_rate)
    assert projection.rate == pytest.approx(expected_rate, rel=1e-9)
    assert projection.factor == pytest.approx(factor, rel=1e-9)
    assert projection.cells == pytest.approx(records[-1].cells * (factor / factors[-1]) ** cells_growth, rel=1e-3)
    assert projection.seconds == pytest.approx(predicted_seconds(records, projection.cells), rel=1e-12)
    assert project_target(records[:1], worst[:1], target) is None  # one level: no estimate to project
