"""Physics of whole solves: fibre, slab and strip against closed forms, grids against each other, wall modes.

Symmetric guides are solved on a quarter (or half) window whose low edges are
the symmetry planes: an electric wall where the dominant field is normal to
the plane, a magnetic wall where it is tangential, and no PML there.
"""

import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import jv, jvp, kv, kvp

from tessaline import Circle, Grid, Material, Rectangle, Structure, examples, rotation_matrix, solve
from tessaline.grids.grid import graded_edges

WAVELENGTH = 1.55
K0 = 2 * np.pi / WAVELENGTH


# Step-index fibre -----------------------------------------------------------------

FIBRE_RADIUS, FIBRE_CORE, FIBRE_CLAD = 2.0, 1.45, 1.44


def he11_exact():
    """HE11 from the vector eigenvalue equation of the step-index fibre (nu = 1)."""
    a, n1, n2 = FIBRE_RADIUS, FIBRE_CORE, FIBRE_CLAD

    def equation(n):
        u, w = a * K0 * np.sqrt(n1**2 - n**2), a * K0 * np.sqrt(n**2 - n2**2)
        j, k = jvp(1, u) / (u * jv(1, u)), kvp(1, w) / (w * kv(1, w))
        return (j + k) * (j + (n2 / n1) ** 2 * k) - (n / n1) ** 2 * (1 / u**2 + 1 / w**2) ** 2

    # V = 1.38 < 2.405: HE11 is the only root between the two indices.
    return brentq(equation, n2 + 1e-12, n1 - 1e-12, xtol=1e-15)


def test_fibre_he11_converges_to_the_bessel_solution_and_faster_with_averaging():
    fibre = Structure(Material(FIBRE_CLAD), [Circle((0.0, 0.0), FIBRE_RADIUS, Material(FIBRE_CORE))])
    # Quarter window; the x-polarised HE11 has Ex normal to x = 0 and tangential to y = 0.
    base = Grid.refined((0.0, 18.0), (0.0, 18.0), coarse=0.75, fine=0.25, x_intervals=[(0.0, 2.4)],
                        y_intervals=[(0.0, 2.4)], growth=1.15)
    exact = he11_exact()
    errors = {True: [], False: []}
    for averaging in (True, False):
        for factor in (1, 2, 3):
            modes = solve(fibre, base.refine(factor), WAVELENGTH, 1, walls=("electric", "magnetic"),
                          pml_low=(False, False), pml_thickness=3.0, averaging=averaging)
            assert modes[0].te_fraction > 0.99
            errors[averaging].append(abs(modes[0].neff.real - exact))
    smooth, staircase = np.array(errors[True]), np.array(errors[False])
    assert np.all(np.diff(smooth) < 0), smooth
    assert np.log(smooth[0] / smooth[2]) / np.log(3.0) > 1.5, smooth  # about second order
    assert smooth[2] < 3e-7
    assert np.all(smooth * 5 < staircase), (smooth, staircase)


# Slab waveguide ------------------------------------------------------------------

SLAB_CORE, SLAB_CLAD, SLAB_THICKNESS = 3.48, 1.444, 0.22
SLAB = Structure(Material(SLAB_CLAD), [Rectangle((0.0, 0.0), (10.0, SLAB_THICKNESS), Material(SLAB_CORE))])
# Even TE (Ex tangential to the plane y = 0) and TM (Ey normal to it) modes.
SLAB_WALLS = {"TE": ("electric", "magnetic"), "TM": ("electric", "electric")}


def slab_exact(polarisation):
    n1, n2, half = SLAB_CORE, SLAB_CLAD, SLAB_THICKNESS / 2
    ratio = 1.0 if polarisation == "TE" else (n1 / n2) ** 2

    def equation(n):
        kappa, gamma = np.sqrt(n1**2 - n**2), np.sqrt(n**2 - n2**2)
        return np.tan(K0 * kappa * half) - ratio * gamma / kappa

    return brentq(equation, n2 + 1e-9, n2 + 0.999 * (n1 - n2), xtol=1e-14)


def slab_solve(y_edges, polarisation):
    # One cell along x: the x-invariant slab; a closed window, the mode has decayed at y = 2 um.
    return solve(SLAB, Grid([-0.5, 0.5], y_edges), WAVELENGTH, 1, walls=SLAB_WALLS[polarisation],
                 pml_low=(False, False), pml=0)


@pytest.mark.parametrize("polarisation", ["TE", "TM"])
def test_slab_on_graded_grids_converges_at_second_order_to_the_fine_uniform_answer(polarisation):
    exact = slab_exact(polarisation)
    base = graded_edges(0.0, 2.0, 0.04, 0.01, [(0.0, SLAB_THICKNESS / 2)], 1.2)
    graded = [slab_solve(Grid([0, 1], base).refine(k).y_edges, polarisation)[0].neff.real for k in (1, 2, 4)]
    errors = np.array(graded) - exact
    assert errors[0] / errors[1] == pytest.approx(4.0, rel=0.1)
    assert errors[1] / errors[2] == pytest.approx(4.0, rel=0.1)
    richardson = (4 * graded[2] - graded[1]) / 3
    assert richardson == pytest.approx(exact, abs=2e-6)
    # 800 uniform cells of the finest graded step: the same answer as 248 graded cells.
    uniform = slab_solve(np.linspace(0.0, 2.0, 801), polarisation)[0].neff.real
    assert abs(uniform - exact) < 2e-4
    assert graded[2] == pytest.approx(uniform, abs=2e-4)


def test_wall_mode_on_an_electric_wall_through_the_core_is_left_out():
    # The TM symmetry plane is an electric wall through the silicon: the wall
    # line's own unknown gives a mode at exactly the core index, nearest the
    # shift; it must be recognised and the physical TM0 returned instead.
    modes = slab_solve(np.linspace(0.0, 2.0, 201), "TM")
    assert len(modes) == 1 and modes[0].kind == "bound"
    assert modes[0].neff.real == pytest.approx(slab_exact("TM"), abs=3e-3)
    walls = [m for m in modes.omitted if m.kind == "wall"]
    assert len(walls) == 1 and walls[0].neff == pytest.approx(SLAB_CORE, abs=1e-12)
    assert any("wall mode" in note for note in modes.notes)
    assert modes.requests[0][0] == 2  # the first request made room for the wall mode up front


# Silicon strip ----------------------------------------------------------------------

STRIP = examples.silicon_strip()
QUARTER = {"TE": ("electric", "magnetic"), "TM": ("magnetic", "electric")}


def strip_pair(grid, pml_thickness=0.4):
    """TE0 and TM0 of the strip on a quarter window [0, 1.5]^2 um."""
    return [solve(STRIP, grid, WAVELENGTH, 1, walls=QUARTER[p], pml_low=(False, False),
                  pml_thickness=pml_thickness)[0] for p in ("TE", "TM")]


def test_strip_te0_and_tm0_converge_and_uniform_and_refined_grids_agree():
    # Core edges (0.25, 0.11) on cell edges, refined smoothly: second-order convergence.
    base = Grid.refined((0.0, 1.5), (0.0, 1.5), coarse=0.1, fine=0.04, x_intervals=[(0.0, 0.25)],
                        y_intervals=[(0.0, 0.11)])
    series = np.array([[m.neff.real for m in strip_pair(base.refine(k))] for k in (1, 2, 3)])
    first, second = series[0] - series[1], series[1] - series[2]
    # n(h) = n + C h^2 with h ~ 1/k: (n1 - n2) / (n2 - n3) = (1 - 1/4) / (1/4 - 1/9) = 5.4.
    assert first / second == pytest.approx([5.4, 5.4], rel=0.15)
    limit = (9 * series[2] - 4 * series[1]) / 5
    assert limit == pytest.approx([2.4497, 1.7736], abs=1e-3)

    # A uniform 0.02 um grid and one that is 0.02 um only around the core agree.
    uniform = strip_pair(Grid.uniform((0.0, 1.5), (0.0, 1.5), step=0.02))
    refined_grid = Grid.refined((0.0, 1.5), (0.0, 1.5), coarse=0.1, fine=0.02, x_intervals=[(0.0, 0.36)],
                                y_intervals=[(0.0, 0.22)])
    refined = strip_pair(refined_grid)
    assert refined_grid.size * 4 < 75 * 75
    for u, r in zip(uniform, refined):
        assert r.neff.real == pytest.approx(u.neff.real, abs=6e-4)
    # The TE fraction tells the two polarisations apart.
    te, tm = refined
    assert te.te_fraction > 0.95 and tm.te_fraction < 0.06
    assert (te.label, tm.label) == ("TE0", "TM0")


def test_strip_modes_do_not_depend_on_the_pml_thickness():
    grid = Grid.refined((0.0, 1.5), (0.0, 1.5), coarse=0.05, fine=0.04, x_intervals=[(0.0, 0.25)],
                        y_intervals=[(0.0, 0.11)])
    thin, thick = strip_pair(grid, 0.25), strip_pair(grid, 0.5)
    for a, b in zip(thin, thick):
        assert a.neff == pytest.approx(b.neff, abs=2e-5)
        assert abs(a.loss_db_per_cm) < 1.0


def test_default_call_on_the_full_strip_returns_exactly_its_three_guided_modes():
    # TE0, TM0 and TE1 near cut-off, whose tail the 3 um window lets into the
    # PML (1.2 % of its energy there): guided all the same, with a window note.
    modes = solve(STRIP, examples.strip_grid(50), WAVELENGTH)
    assert [m.label for m in modes] == ["TE0", "TM0", "TE1"]
    assert all(m.kind == "guided" and m.residual < 1e-8 for m in modes)
    assert modes[0].te_fraction > 0.95 and modes[1].te_fraction < 0.06 and modes[2].te_fraction > 0.6
    assert [n.startswith("the window is too small for the mode at neff 1.5087") for n in modes.notes].count(True) == 1
    assert modes.cladding_index == pytest.approx(1.444)
    assert modes.max_cross_overlap < 1e-8
    assert modes.backend in ("umfpack_arpack", "arpack", "native_shift_invert")
    assert modes.grid is not None and modes[0].ex.shape == (50, 50)
    # The modes carry unit power flux and are Lorentz-orthogonal as the core left them.
    assert [m.power for m in modes] == pytest.approx([1.0, 1.0, 1.0])


def test_asking_for_more_modes_than_are_guided_returns_the_guided_ones_cheaply():
    grid = examples.strip_grid(60)
    modes = solve(STRIP, grid, WAVELENGTH, 5)
    assert [m.label for m in modes] == ["TE0", "TM0", "TE1"]
    # One capped request: the two modes beyond the guided ones sit in the PML
    # cluster, which the search does not wait for.
    assert len(modes.requests) == 1
    assert any("3 of the 5 modes asked for exist above the cladding index" in note for note in modes.notes)
    everything = solve(STRIP, grid, WAVELENGTH, 3, include_unguided=True)
    assert [m.kind for m in everything] == ["guided", "guided", "guided"]
    assert [m.neff for m in everything] == pytest.approx([m.neff for m in modes], abs=1e-9)


# Formulations, materials, direction ---------------------------------------------


def test_tensorial_and_diagonal_formulations_agree_on_diagonal_materials():
    core = Material(eps=(3.4**2, 3.3**2, 3.45**2))  # diagonal anisotropy: both formulations apply
    structure = Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), core)])
    grid = Grid.refined((0.0, 1.5), (0.0, 1.5), coarse=0.1, fine=0.04, x_intervals=[(0.0, 0.25)],
                        y_intervals=[(0.0, 0.11)])
    common = dict(walls=QUARTER["TE"], pml_low=(False, False), pml_thickness=0.4)
    diagonal = solve(structure, grid, WAVELENGTH, 1, formulation="diagonal", **common)
    tensorial = solve(structure, grid, WAVELENGTH, 1, formulation="tensorial", **common)
    assert (diagonal.formulation, tensorial.formulation) == ("diagonal", "tensorial")
    assert tensorial[0].neff == pytest.approx(diagonal[0].neff, abs=1e-9)
    # A quarter turn about z exchanges the x and y axes of the tensor; its rounding
    # leaves off-diagonal terms of 1e-16, so the automatic choice is tensorial.
    turned = Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), core.rotated(rotation_matrix(90)))])
    swapped = Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), Material(eps=(3.3**2, 3.4**2,
                                                                                             3.45**2)))])
    automatic = solve(turned, grid, WAVELENGTH, 1, **common)
    assert automatic.formulation == "tensorial"
    assert automatic[0].neff == pytest.approx(solve(swapped, grid, WAVELENGTH, 1, **common)[0].neff, abs=1e-9)


def test_loss_of_a_uniformly_filled_closed_guide_is_the_imaginary_permittivity():
    # Uniform filling: the operator is -eps I plus a part that does not depend on
    # eps, so neff^2 = eps - g and Im(neff^2) = Im(eps) exactly.
    grid = Grid.uniform((0.0, 2.0), (0.0, 1.2), cells=(14, 9))
    lossless = solve(Structure(Material(2.0)), grid, WAVELENGTH, 1, pml=0)
    lossy = solve(Structure(Material(2.0 + 0.01j)), grid, WAVELENGTH, 1, pml=0)
    shift = lossy[0].neff ** 2 - lossless[0].neff ** 2
    assert shift == pytest.approx((2.0 + 0.01j) ** 2 - 4.0, abs=1e-9)
    assert lossy[0].kind == "bound" and lossy[0].neff.imag > 0
    assert lossy[0].loss_db_per_cm == pytest.approx(10 * np.log10(np.e) * 2 * K0 * lossy[0].neff.imag * 1e4)


def test_backward_modes_carry_power_towards_minus_z():
    grid = Grid.uniform((0.0, 2.0), (0.0, 1.2), cells=(14, 9))
    flux = []
    for direction in ("+", "-"):
        mode = solve(Structure(Material(1.5)), grid, WAVELENGTH, 1, pml=0, direction=direction)[0]
        areas = grid.cell_areas()
        flux.append(np.sum(areas * (mode.ex * np.conj(mode.hy) - mode.ey * np.conj(mode.hx))).real)
    assert flux[0] > 0 > flux[1]


@pytest.mark.parametrize("options, eigenvalue", [
    ({}, lambda neff: -neff**2),  # diagonal formulation: unknowns Ex, Ey
    ({"formulation": "tensorial"}, lambda neff: neff),  # Ex, Ey, Hx, Hy
    ({"symmetry": ("even", None)}, lambda neff: -neff**2),  # half the window
])
def test_the_problem_a_solve_builds_gives_its_modes_to_another_eigen_solver(options, eigenvalue):
    # SciPy's shift-invert ARPACK on the public operator finds the solve's TE0 there.
    from scipy.sparse.linalg import eigs

    from tessaline import ModeSolver

    strip = examples.silicon_strip()
    solver = ModeSolver(strip, Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(40, 40)), **options)
    te0 = solver.solve(1.55).by_label("TE0")
    with solver.problem(1.55) as problem:
        operator = problem.operator()
        assert operator.shape == (problem.unknowns, problem.unknowns)
        assert problem.grid.shape == (20, 40) if "symmetry" in options else problem.grid.shape == (40, 40)
        values = eigs(operator, k=1, sigma=eigenvalue(te0.neff), return_eigenvectors=False)
    assert values[0] == pytest.approx(eigenvalue(te0.neff), abs=1e-9)
