"""Group index from one solve: against three-solve finite differences of neff and the exact slab relation."""

import dataclasses
import pickle

import numpy as np
import pytest
from scipy.optimize import brentq

from tessaline import Grid, Material, Rectangle, Structure, examples, material_library, rotation_matrix
from tessaline.engine.problem import Problem
from tessaline.engine.session import Session
from tessaline.modes.mode_set import Mode, replaced
from tessaline.postprocess.group_index import EngineSetup, group_index, is_weighted_symmetric
from tessaline.solver.mode_solver import ModeSolver

WAVELENGTH = 1.55
# Relative wavelength step of the reference finite difference: its truncation
# error (step^2 times the third derivative, ~1e-8) and rounding (1e-12 / step)
# are far below the tolerances.
FD_STEP = 1e-4
# The identity is exact up to the eigen tolerance and, for a dispersive
# cladding, the PML's conductivity scaling (TM0 of LiNbO3 with 1 % in the PML: 3e-7).
IDENTITY_TOL = 1e-6
# Modes near cut-off with more of their energy in the PML of a dispersive
# cladding carry more of that scaling (the Sellmeier strip's TE1: 4.6e-6; the
# LiNbO3 strip's TE2: 6.4e-6); they are held to the 1e-4 the group index promises.
NEAR_CUT_OFF_SHARE = 0.01
NEAR_CUT_OFF_TOL = 1e-4


def fd_group_index(solver_of, label, num_modes=None):
    """ng = Re(neff) - lambda dRe(neff)/dlambda from three solves (a fresh solver each)."""
    neff = {}
    for sign in (-1, 0, 1):
        modes = solver_of().solve(WAVELENGTH * (1 + sign * FD_STEP), num_modes)
        neff[sign] = modes.by_label(label).neff.real
    return neff[0] - (neff[1] - neff[-1]) / (2 * FD_STEP)


def solver_setup(solver):
    """The engine setup the solver's own call uses (its plan and session)."""
    plan = solver.plan_at(WAVELENGTH)
    session = Session(WAVELENGTH, "+")
    return EngineSetup(plan.tensorial, plan.pmc, plan.npml, plan.pml_low, session.k0, session.omega(plan))


def strip(core, clad, width=0.5, height=0.22):
    return Structure(clad, [Rectangle((0.0, 0.0), (width, height), core)])



def jittered_grid(cells, seed=5):
    """Edges moved at random by up to 27 % of a step: every cell width differs from its
    neighbours, so the areas of the edge positions differ from the cell areas everywhere."""
    rng = np.random.default_rng(seed)
    edges = [np.linspace(-1.5, 1.5, cells + 1) for _ in range(2)]
    for e in edges:
        e[1:-1] += rng.uniform(-0.02, 0.02, cells - 1)
    return Grid(*edges)


CASES = {
    # silicon strip, constant indices (ng about 4.06 on fine grids, 4.11 on 40 cells)
    "constant": (examples.silicon_strip(), examples.strip_grid(40), "TE0", "diagonal"),
    # a 2.4 um window: 0.3 % of the TM0 in the PML, where the stretch and its
    # omega dependence count (left out, ng would be off by 3e-6)
    "small window": (examples.silicon_strip(), examples.strip_grid(30, 2.4), "TE0", "diagonal"),
    # Sellmeier Si in SiO2: material dispersion raises ng to about 4.2
    "dispersive": (strip(material_library.SI, material_library.SIO2), examples.strip_grid(40), "TE0", "diagonal"),
    # a biaxial crystal turned 30 degrees about z: off-diagonal eps_xy pairs
    "rotated crystal": (strip(Material(eps=(3.4**2, 3.2**2, 3.45**2)).rotated(rotation_matrix(30)), Material(1.444)),
                        examples.strip_grid(32), "TE0", "tensorial"),
    # dispersive and tensorial: thin-film lithium niobate turned 30 degrees
    "rotated LiNbO3": (strip(material_library.lithium_niobate("x").rotated(rotation_matrix(30)),
                             material_library.SIO2, 1.2, 0.6), examples.strip_grid(30, 4.0), "TE0", "tensorial"),
    # a crystal tilted 20 degrees about y: eps couples z to x (vectors solved alone)
    "tilted crystal": (strip(Material(eps=(3.4**2, 3.2**2, 3.45**2)).rotated(rotation_matrix(20, "y")),
                             Material(1.444)), examples.strip_grid(32), "TE0", "tensorial"),
    # irregular grid: the flux and energy weights are the areas of each component's own
    # position (cell widths or centre distances per axis), not the cell areas
    "jittered grid": (examples.silicon_strip(), jittered_grid(40), "TE0", "diagonal"),
}


def fd_group_indices(solver_of, labels):
    """Three-solve finite differences of several modes from the same three solves."""
    neff = {}
    for sign in (-1, 0, 1):
        modes = solver_of().solve(WAVELENGTH * (1 + sign * FD_STEP))
        neff[sign] = {label: modes.by_label(label).neff.real for label in labels}
    return {label: neff[0][label] - (neff[1][label] - neff[-1][label]) / (2 * FD_STEP) for label in labels}


@pytest.mark.parametrize("case", list(CASES))
def test_group_index_is_the_derivative_of_the_discrete_effective_index(case):
    # TE0 and TM0: the TM0 comes after the TE0 in the engine's request and has
    # 2e-4 to 1e-2 of its energy in the PML, which both have to be right.
    structure, grid, _, formulation = CASES[case]
    modes = ModeSolver(structure, grid).solve(WAVELENGTH)
    assert modes.formulation == formulation
    labels = [m.label for m in modes]
    assert labels[:2] == ["TE0", "TM0"]
    reference = fd_group_indices(lambda: ModeSolver(structure, grid), labels)
    for label in labels:
        mode = modes.by_label(label)
        tolerance = IDENTITY_TOL if mode.pml_fraction < NEAR_CUT_OFF_SHARE else NEAR_CUT_OFF_TOL
        assert mode.group_index == pytest.approx(reference[label], abs=tolerance), label


@pytest.mark.parametrize("options", [
    {"symmetry": ("even", None)},  # a magnetic wall on x = 0: its edge positions own half a cell
    {"symmetry": (None, "odd")},
    {"bend_radius": 5.0},  # transformed tensors whose outer PML is graded with the wavelength
], ids=["even x", "odd y", "bend"])
def test_group_index_of_reduced_and_bent_solves(options):
    structure, grid = CASES["constant"][:2]
    modes = ModeSolver(structure, grid, **options).solve(WAVELENGTH)
    assert len(modes) >= 1
    for mode in modes:
        reference = fd_group_index(lambda: ModeSolver(structure, grid, **options), mode.label)
        assert mode.group_index == pytest.approx(reference, abs=IDENTITY_TOL), mode.label


def test_rotated_crystal_on_an_irregular_grid_needs_its_own_left_and_right_vectors():
    # Off-diagonal pairs couple Ex and Ey, whose position areas differ on an irregular grid:
    # the weighted operator is not symmetric and the mirrored mode is not the left vector.
    structure, grid = CASES["rotated crystal"][0], jittered_grid(32)
    modes = ModeSolver(structure, grid).solve(WAVELENGTH)
    assert not is_weighted_symmetric(modes.structure)
    for mode in modes:
        reference = fd_group_index(lambda: ModeSolver(structure, grid), mode.label)
        assert mode.group_index == pytest.approx(reference, abs=IDENTITY_TOL), mode.label
        # the mirrored mode as left vector: first order in the asymmetry
        assert abs(group_index(mode, modes.structure) - reference) > 1e-5


def test_z_coupled_medium_without_the_setup_uses_the_energy_velocity_form():
    # A closed window (no PML) and a Hermitian raster: the conjugated mode is the exact left vector.
    structure, grid = CASES["tilted crystal"][0], examples.strip_grid(32)
    solver = ModeSolver(structure, grid, pml=0)
    mode = solver.solve(WAVELENGTH, 1)[0]
    reference = fd_group_index(lambda: ModeSolver(structure, grid, pml=0), mode.label, 1)
    assert mode.group_index == pytest.approx(reference, abs=IDENTITY_TOL)
    assert group_index(mode, solver.raster) == pytest.approx(reference, abs=IDENTITY_TOL)


def test_closed_window_of_an_asymmetric_raster_solves_its_vectors_off_the_exact_eigenvalue():
    # Without PML the modes are lossless: a shift on the eigenvalue would make the matrix singular.
    structure, grid = CASES["rotated crystal"][0], examples.strip_grid(24)
    modes = ModeSolver(structure, grid, pml=0).solve(WAVELENGTH, 2)
    for mode in modes:
        reference = fd_group_index(lambda: ModeSolver(structure, grid, pml=0), mode.label, 2)
        assert mode.group_index == pytest.approx(reference, abs=IDENTITY_TOL), mode.label


def test_dispersion_adds_the_material_term():
    constant, grid = examples.silicon_strip(), examples.strip_grid(40)
    dispersive = CASES["dispersive"][0]
    ng_constant = ModeSolver(constant, grid).solve(WAVELENGTH).by_label("TE0").group_index
    ng_dispersive = ModeSolver(dispersive, grid).solve(WAVELENGTH).by_label("TE0").group_index
    assert 4.0 < ng_constant < 4.15
    assert ng_dispersive - ng_constant == pytest.approx(0.14, abs=0.03)


# Slab against the exact TE dispersion relation ------------------------------------------

SLAB_CORE, SLAB_CLAD, SLAB_THICKNESS = 3.48, 1.444, 0.22
SLAB = Structure(Material(SLAB_CLAD), [Rectangle((0.0, 0.0), (10.0, SLAB_THICKNESS), Material(SLAB_CORE))])


def exact_slab_neff(wavelength):
    """Even TE mode: tan(k0 kappa d/2) = gamma / kappa."""
    k0, half = 2 * np.pi / wavelength, SLAB_THICKNESS / 2

    def equation(n):
        kappa, gamma = np.sqrt(SLAB_CORE**2 - n**2), np.sqrt(n**2 - SLAB_CLAD**2)
        return np.tan(k0 * kappa * half) - gamma / kappa

    return brentq(equation, SLAB_CLAD + 1e-9, SLAB_CLAD + 0.999 * (SLAB_CORE - SLAB_CLAD), xtol=1e-15)


def exact_slab_group_index():
    step = 1e-5
    return exact_slab_neff(WAVELENGTH) - (exact_slab_neff(WAVELENGTH * (1 + step))
                                          - exact_slab_neff(WAVELENGTH * (1 - step))) / (2 * step)


def slab_solver(cells):
    # One cell along x; magnetic wall on the symmetry plane y = 0 (even TE), closed at y = 2 um.
    return ModeSolver(SLAB, Grid([-0.5, 0.5], np.linspace(0.0, 2.0, cells + 1)), walls=("electric", "magnetic"),
                      pml_low=(False, False), pml=0)


def test_slab_group_index_converges_to_the_exact_dispersion_relation_at_second_order():
    exact = exact_slab_group_index()
    assert 3.5 < exact < 4.5
    # 200 and 400 cells put the interface y = 0.11 um on a cell edge
    errors = [slab_solver(cells).solve(WAVELENGTH, 1)[0].group_index - exact for cells in (200, 400)]
    assert abs(errors[1]) < 5e-4
    assert errors[0] / errors[1] == pytest.approx(4.0, rel=0.1)
    # and on the grid it is the derivative of the discrete index, the magnetic wall's half cell included
    reference = fd_group_index(lambda: slab_solver(200), "TE0")
    assert slab_solver(200).solve(WAVELENGTH, 1)[0].group_index == pytest.approx(reference, abs=1e-7)


# Modes beyond the plain forward guided one --------------------------------------------


def test_lossy_core_gives_the_group_index_of_the_real_part():
    structure = strip(Material(3.48 + 0.01j), Material(1.444))
    grid = examples.strip_grid(40)
    mode = ModeSolver(structure, grid).solve(WAVELENGTH).by_label("TE0")
    assert mode.neff.imag > 1e-3
    reference = fd_group_index(lambda: ModeSolver(structure, grid), "TE0")
    assert mode.group_index == pytest.approx(reference, abs=IDENTITY_TOL)


def test_backward_mode_has_the_forward_group_index():
    structure, grid = examples.silicon_strip(), examples.strip_grid(40)
    forward = ModeSolver(structure, grid).solve(WAVELENGTH, 1)[0]
    backward = ModeSolver(structure, grid).solve(WAVELENGTH, 1, direction="-")[0]
    assert backward.group_index == pytest.approx(forward.group_index, abs=1e-9)


def test_degenerate_pair_of_a_square_core_gets_one_group_index_after_its_rotation():
    structure = strip(Material(3.48), Material(1.444), 0.4, 0.4)
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=40)
    modes = ModeSolver(structure, grid).solve(WAVELENGTH, 2)
    te, tm = modes.by_label("TE0"), modes.by_label("TM0")
    assert te.te_fraction > 0.9 and tm.te_fraction < 0.1  # rotated into x and y polarisation
    assert te.group_index == pytest.approx(tm.group_index, abs=1e-6)
    reference = fd_group_index(lambda: ModeSolver(structure, grid), "TE0")
    assert te.group_index == pytest.approx(reference, abs=1e-5)


# Interface -------------------------------------------------------------------------------


def test_table_shows_ng_and_an_unset_mode_has_nan():
    modes = ModeSolver(examples.silicon_strip(), examples.strip_grid(30)).solve(WAVELENGTH, 1)
    assert " ng " in modes.table().splitlines()[0] + " "
    assert f"{modes[0].group_index:.5f}" in modes.table()
    bare = dataclasses.replace(modes[0], group_index=float("nan"))
    assert np.isnan(Mode(**{f.name: getattr(bare, f.name) for f in dataclasses.fields(Mode)
                            if f.name != "group_index"}).group_index)


def test_exact_vectors_are_solved_when_a_group_index_is_first_read(monkeypatch):
    # A tilted crystal needs two engine solves per mode for its group index:
    # the solve itself does not make them, the first read does, once; the
    # solver's own copies keep it pending, a plain replace reads it, and a
    # pickled mode carries the value.
    structure, grid = CASES["tilted crystal"][:2]
    requests: list[int] = []
    solve = Problem.solve
    monkeypatch.setattr(Problem, "solve", lambda self, *a, **k: requests.append(1) or solve(self, *a, **k))
    modes = ModeSolver(structure, grid).solve(WAVELENGTH)
    assert [m.label for m in modes] == ["TE0", "TM0", "TE1"]
    made = len(requests)
    first = modes[0].group_index
    assert len(requests) == made + 2
    assert modes[0].group_index == first and len(requests) == made + 2
    relabelled = dataclasses.replace(modes[1], label="X")
    carried = replaced(modes[2], label="Y")
    assert len(requests) == made + 4
    clone = pickle.loads(pickle.dumps(modes[2]))
    assert len(requests) == made + 6
    assert relabelled.group_index == modes[1].group_index
    assert carried.group_index == clone.group_index == modes[2].group_index and len(requests) == made + 6
    assert first == pytest.approx(fd_group_index(lambda: ModeSolver(structure, grid), "TE0"), abs=1e-5)


def test_group_index_function_refuses_a_foreign_raster():
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(30))
    mode = solver.solve(WAVELENGTH, 1)[0]
    setup = solver_setup(solver)
    # without the solve's setup the PML cells count with plain areas: off by about the PML share
    assert group_index(mode, solver.raster) == pytest.approx(mode.group_index, abs=1e-6)
    assert group_index(mode, solver.raster, setup=setup) == pytest.approx(mode.group_index, abs=1e-12)
    other = ModeSolver(examples.silicon_strip(), examples.strip_grid(32)).raster
    with pytest.raises(ValueError, match="grid"):
        group_index(mode, other)
    with pytest.raises(TypeError, match="MaterialGrid"):
        group_index(mode, examples.silicon_strip())
    with pytest.raises(TypeError, match="Mode"):
        group_index("TE0", solver.raster)
    with pytest.raises(ValueError, match="walls"):
        group_index(mode, solver.raster, walls=("metal", "electric"))
    with pytest.raises(TypeError, match="EngineSetup"):
        group_index(mode, solver.raster, setup={"npml": 8})
