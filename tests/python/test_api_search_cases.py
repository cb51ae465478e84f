"""Whole default searches (no count, no guess) on small grids of five kinds of
guide, each checked against SciPy's shift-invert eigen solver on the exported
operator of the same problem (same raster, PML and scaling), and against
closed-form slab indices where a layer runs into the PML."""

import math

import numpy as np
import pytest
import scipy.sparse as sp
import scipy.sparse.linalg as sla
from scipy.optimize import brentq

from tessaline import Circle, Grid, Material, ModeSolver, Rectangle, Structure, rotation_matrix, solve
from tessaline.engine.problem import Problem
from tessaline.search.cladding import guided_mode_estimate
from tessaline.search.classify import ClassContext, FieldMeasures, classify
from tessaline.structure.raster import rasterize

WAVELENGTH = 1.55
K0 = 2 * math.pi / WAVELENGTH
C0 = 299792458.0
PML = 8  # cells; a layer this thin gets the physical omega (the solver raises it only beyond 12 cells)
SI, SIO2, AIR = Material(3.48), Material(1.444), Material(1.0)
GOLD = Material(0.55 + 11.5j)
SILVER = Material(0.145 + 11.4j)
# A mode of the reference is clearly guided with at most this share of its transverse energy in the PML.
CLEAR_PML_SHARE = 5e-3
# Both sides diagonalise the same operator: their eigenvalues agree to the eigen solvers' tolerance.
SAME = 1e-7


def reference(structure, grid, shift, count):
    """The `count` eigenpairs of the problem's operator nearest the effective
    index `shift`, from SciPy's ARPACK in shift-invert mode with SciPy's LU:
    (neff, share of |Ex|^2 + |Ey|^2 in the PML cells, TE fraction, Ex on the grid)."""
    raster = ModeSolver(structure, grid, pml=PML).raster
    tensorial = not raster.is_diagonal
    problem = Problem(grid, raster.eps, raster.mu, tensorial=tensorial, pmc=(False, False), npml=(PML, PML),
                      pml_low=(True, True), derivative_scale=1 / K0, omega=2 * math.pi * C0 / (WAVELENGTH * 1e-6))
    operator = sp.csc_matrix(problem.operator())
    sigma = shift if tensorial else -shift**2  # eigenvalues are neff (tensorial) or -neff^2
    lu = sla.splu(sp.csc_matrix(operator - sigma * sp.identity(operator.shape[0], format="csc")))
    inverse = sla.LinearOperator(operator.shape, matvec=lu.solve, dtype=complex)
    values, vectors = sla.eigs(operator, k=count, sigma=sigma, OPinv=inverse, which="LM", tol=1e-11,
                               ncv=max(2 * count + 1, 30), v0=np.ones(operator.shape[0], dtype=complex))
    nx, ny = grid.shape
    inside = np.ones((nx, ny), dtype=bool)
    inside[PML:nx - PML, PML:ny - PML] = False
    areas = grid.cell_areas()
    out = []
    for value, vector in zip(values, vectors.T):
        neff = complex(value) if tensorial else complex(np.sqrt(-complex(value)))
        neff = neff if neff.real > 0 else -neff
        ex, ey = vector[:nx * ny].reshape(nx, ny), vector[nx * ny:2 * nx * ny].reshape(nx, ny)
        density = areas * (np.abs(ex) ** 2 + np.abs(ey) ** 2)
        out.append((neff, float(density[inside].sum() / density.sum()),
                    float(np.sum(areas * np.abs(ex) ** 2) / density.sum()), ex))
    return sorted(out, key=lambda m: -m[0].real)


def clearly_guided(modes, cladding):
    return [m for m in modes if m[0].real > cladding and m[1] < CLEAR_PML_SHARE]


def assert_every_returned_mode_is_an_eigenvalue(found, ref):
    for mode in found:
        assert min(abs(mode.neff - r[0]) for r in ref) < SAME, f"{mode} is no eigenvalue of the operator"


def slab_te0(core, below, above, thickness):
    """Fundamental TE index of a three-layer slab from its dispersion relation
    kappa d = atan(g_b / kappa) + atan(g_a / kappa)."""
    def mismatch(n):
        kappa = K0 * math.sqrt(core**2 - n**2)
        gb, ga = K0 * math.sqrt(n**2 - below**2), K0 * math.sqrt(n**2 - above**2)
        return kappa * thickness - math.atan(gb / kappa) - math.atan(ga / kappa)

    return brentq(mismatch, max(below, above) + 1e-12, core - 1e-12)


def parity(field, x):
    """<f, mirrored f> / <f, f> for a field sampled at the x coordinates `x` (rows): +1 even, -1 odd in x."""
    mirror = np.array([int(np.argmin(np.abs(x + xi))) for xi in x])
    paired = np.abs(x[mirror] + x) < 1e-9
    f = field[paired]
    return float(np.real(np.sum(f * np.conj(field[mirror[paired]]))) / np.sum(np.abs(f) ** 2))


# The cases -------------------------------------------------------------------------------------


def coupler():
    return Structure(SIO2, [Rectangle((-0.3, 0.0), (0.4, 0.3), SI), Rectangle((0.3, 0.0), (0.4, 0.3), SI)])


def coupler_grid():
    return Grid.uniform((-1.6, 1.6), (-1.2, 1.2), cells=(64, 48))


def test_a_directional_coupler_gives_both_supermodes_of_each_polarisation():
    modes = solve(coupler(), coupler_grid(), WAVELENGTH, pml=PML)
    # The four supermodes, and the hybrid third TE and TM modes near cut-off
    # (1.2 % and 3 % of their energy in the PML; guided with |Im neff| below
    # 4e-6 in a window twice as large).
    ref = reference(coupler(), coupler_grid(), 2.6, 5) + reference(coupler(), coupler_grid(), 1.53, 4)
    expected = clearly_guided(ref, 1.444)
    assert len(expected) == 4
    assert_every_returned_mode_is_an_eigenvalue(modes, ref)
    for neff, *_ in expected:
        assert min(abs(m.neff - neff) for m in modes) < SAME
    assert all(m.kind == "guided" for m in modes)
    assert sorted(m.label for m in modes) == ["TE0", "TE1", "TE2", "TM0", "TM1", "TM2"]
    # Supermodes of two identical guides are even and odd about the mirror plane; for
    # the TE pair (Ex dominant) the even one lies higher.
    x = coupler_grid().positions("ex")[0]
    te0, te1 = modes.by_label("TE0"), modes.by_label("TE1")
    assert parity(te0.ex, x) == pytest.approx(1.0, abs=1e-3)
    assert parity(te1.ex, x) == pytest.approx(-1.0, abs=1e-3)


def test_a_tilted_anisotropic_strip_is_solved_with_the_tensorial_operator():
    crystal = Material(eps=(2.138**2, 2.211**2, 2.211**2)).rotated(rotation_matrix(30.0, "y"))
    strip = Structure(SIO2, [Rectangle((0.0, 0.0), (1.2, 0.6), crystal)])
    grid = Grid.uniform((-1.5, 1.5), (-1.2, 1.2), cells=(50, 40))
    modes = solve(strip, grid, WAVELENGTH, pml=PML)
    assert modes.formulation == "tensorial"
    ref = reference(strip, grid, 1.95, 4)
    assert_every_returned_mode_is_an_eigenvalue(modes, ref)
    expected = clearly_guided(ref, 1.444)
    assert [round(r[2]) for r in expected] == [1, 0]  # an Ex-polarised and an Ey-polarised mode
    for neff, *_ in expected:
        assert min(abs(m.neff - neff) for m in modes) < SAME
    assert [m.label for m in modes[:2]] == ["TE0", "TM0"]
    # Both lie between the cladding and the crystal's ordinary index.
    assert all(1.444 < m.neff.real < 2.211 for m in modes)


def test_a_gold_capped_strip_keeps_its_lossy_plasmonic_modes_as_guided():
    capped = Structure(SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), SI), Rectangle((0.0, 0.135), (0.5, 0.05), GOLD)])
    grid = Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.06, fine=0.01, x_intervals=[(-0.25, 0.25)],
                        y_intervals=[(0.1, 0.17)])
    modes = solve(capped, grid, WAVELENGTH, pml=PML)
    ref = reference(capped, grid, 3.4, 5)
    assert_every_returned_mode_is_an_eigenvalue(modes, ref)
    expected = clearly_guided(ref, 1.444)
    assert len(expected) >= 3
    for neff, *_ in expected:
        match = min(modes, key=lambda m: abs(m.neff - neff))
        assert abs(match.neff - neff) < SAME
        assert match.kind == "guided"
    # The metal gives every mode a loss, most to the one bound to the gold (TM-like, highest):
    # far above what the PML could, below the loss index of gold itself.
    assert all(1e-3 < m.neff.imag < 11.5 for m in modes)
    assert modes[0].polarization == "TM" and modes[0].neff.imag > 1e-2
    assert not any("radiation" == m.kind for m in modes)
    # Its first request's Krylov space holds a loose copy of TM0 above it, which is not chased.
    assert len(modes.requests) <= 2


def test_the_plasmon_of_a_silver_nanowire_is_guided():
    # 50 nm radius in silica: the field crowds into the metal's skin, and the
    # plasmon's loss (Im neff 0.37) is 17 times the first-order estimate from
    # its field in the silver, although only 7e-5 of its energy is in the PML.
    wire = Structure(SIO2, [Circle((0.0, 0.0), 0.05, SILVER)])
    grid = Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.06, fine=0.005, x_intervals=[(-0.06, 0.06)],
                        y_intervals=[(-0.06, 0.06)])
    modes = solve(wire, grid, WAVELENGTH, pml=PML)
    ref = reference(wire, grid, 2.0, 8)  # from 1.6 the PML cluster is nearer in eigenvalue
    plasmon = [r for r in clearly_guided(ref, 1.444) if r[0].imag > 0.1]
    assert len(plasmon) == 1 and len(modes) == 1
    assert abs(modes[0].neff - plasmon[0][0]) < SAME and modes[0].kind == "guided"
    # From a shift at its index, the cladding's wall modes are nearer in
    # eigenvalue and fill the request: the plasmon is asked for where it is
    # nearest, once, and no estimate is left unresolved.
    assert len(modes.requests) == 2
    assert not any("did not converge" in note for note in modes.notes)


def test_a_hybrid_plasmonic_guide_is_solved_without_repeating_a_request():
    # Si over a 50 nm silica gap on a silver film: the gap mode (TM0) and
    # three modes within 0.01 of each other near 1.49, which fill every slot
    # of a request placed among them. The search once repeated that request
    # until its budget was spent.
    hybrid = Structure(SIO2, [Rectangle((0.0, 0.15), (0.3, 0.2), SI), Rectangle((0.0, -0.05), (2.0, 0.1), SILVER)])
    grid = Grid.refined((-2.0, 2.0), (-2.0, 2.0), coarse=0.12, fine=0.02, x_intervals=[(-1.0, 1.0)],
                        y_intervals=[(-0.1, 0.25)])
    modes = solve(hybrid, grid, WAVELENGTH, pml=PML)
    ref = reference(hybrid, grid, 2.0, 8)
    assert_every_returned_mode_is_an_eigenvalue(modes, ref)
    for neff, *_ in clearly_guided(ref, 1.444):
        assert min(abs(m.neff - neff) for m in modes) < SAME
    assert modes[0].label == "TM0" and 1.85 < modes[0].neff.real < 1.9
    assert len(modes.requests) <= 3  # the budget is 8


@pytest.mark.parametrize("width, half, coarse", [
    (2.0, 20.0, 1.0),  # only the edge plasmons, far above the cladding
    (4.0, 30.0, 1.5),  # edge plasmons, the stripe's short-range plasmon and the long-range one
])
def test_every_plasmon_of_a_thin_gold_stripe_is_found_in_three_requests(width, half, coarse):
    # 20 nm of gold in silica: the edge plasmons (1.648 + 0.029j) lie far above
    # the first shift, just above the cladding, and the long-range plasmon
    # (1.4443 + 1.3e-5j, 4 um stripe) next to it.
    stripe = Structure(SIO2, [Rectangle((0.0, 0.0), (width, 0.02), GOLD)])
    grid = Grid.refined((-half, half), (-half, half), coarse=coarse, fine=(0.1, 0.004),
                        x_intervals=[(-width / 2, width / 2)], y_intervals=[(-0.01, 0.01)], growth=1.3)
    modes = solve(stripe, grid, WAVELENGTH, pml=PML)
    ref = reference(stripe, grid, 1.65, 8)
    assert_every_returned_mode_is_an_eigenvalue(modes, ref)
    expected = clearly_guided(ref, 1.444)
    assert len(expected) >= 2 and expected[0][0].real > 1.64
    for neff, *_ in expected:
        assert min(abs(m.neff - neff) for m in modes) < SAME
    assert all(m.kind == "guided" and m.polarization == "TM" for m in modes)
    assert len(modes.requests) <= 3


def shallow_rib():
    # A 1.0 um rib of 0.22 um silicon with a 0.15 um slab, in silica: the slab runs into the PML.
    return Structure(SIO2, [Rectangle((0.0, 0.075), (8.0, 0.15), SI), Rectangle((0.0, 0.11), (1.0, 0.22), SI)])


def rib_grid():
    return Grid.refined((-2.0, 2.0), (-1.2, 1.6), coarse=0.05, fine=(0.05, 0.0125), y_intervals=[(0.0, 0.22)])


def test_a_shallow_rib_reports_its_tm_modes_as_leaky_into_the_slab():
    modes = solve(shallow_rib(), rib_grid(), WAVELENGTH, pml=PML)
    slab = slab_te0(3.48, 1.444, 1.444, 0.15)
    # The cladding is the slab's TE0 index (twelve cells across the slab).
    assert modes.cladding_index == pytest.approx(slab, abs=4e-3)
    guided = [m for m in modes if m.kind == "guided"]
    leaky = [m for m in modes if m.kind == "leaky"]
    assert guided[0].label == "TE0"
    assert all(m.neff.real > slab for m in guided)
    assert leaky and leaky[0].label == "LTM0"
    # TM modes below the slab's TE0 index couple to it at the rib's edges and lose power sideways.
    assert all(1.444 < m.neff.real < slab and m.neff.imag > 1e-5 and m.polarization == "TM" for m in leaky)
    assert leaky[0].loss_db_per_cm > 10.0
    upper = reference(shallow_rib(), rib_grid(), 2.9, 3)
    assert [round(r[0].real, 6) for r in clearly_guided(upper, slab)] == [round(m.neff.real, 6) for m in guided]
    assert_every_returned_mode_is_an_eigenvalue(guided, upper)
    assert_every_returned_mode_is_an_eigenvalue(leaky[:1], reference(shallow_rib(), rib_grid(),
                                                                     leaky[0].neff.real + 0.01, 2))
    assert any("a layer runs into the PML" in note for note in modes.notes)


def test_rails_on_a_substrate_have_no_guided_mode_and_the_note_says_why():
    rails = Structure(AIR, [Rectangle((0.0, -1.0), (8.0, 2.0), SIO2), Rectangle((-0.14, 0.11), (0.18, 0.22), SI),
                            Rectangle((0.14, 0.11), (0.18, 0.22), SI)])
    grid = Grid.uniform((-1.5, 1.5), (-1.2, 1.5), cells=(60, 54))
    modes = solve(rails, grid, WAVELENGTH, pml=PML)
    assert len(modes) == 0
    # The reference's disc around the shift reaches below the cladding index: nothing
    # above it is left out, and what lies above it there fills the PML.
    shift = 1.9
    ref = reference(rails, grid, shift, 10)
    assert max(abs(r[0] ** 2 - shift**2) for r in ref) > shift**2 - 1.444**2
    assert not clearly_guided(ref, 1.444)
    assert [m.kind for m in modes.omitted if m.neff.real > 1.444 + 1e-6] in ([], ["radiation"])
    assert any(note.startswith("no guided mode: no mode lies above the cladding index 1.4440") for note in modes.notes)


# The pieces the whole searches rely on ---------------------------------------------------------


@pytest.mark.parametrize("neff, field, context, kind", [
    # Loses far more than its PML share could give it: leaky through the structure itself
    # (a tilted anisotropic strip's TE1, window-independent).
    (1.5828 + 5.2e-4j, FieldMeasures(2.2e-4, 0.0), ClassContext(1.444, 1.444, 0.0), "leaky"),
    # With 5 % in the PML the same loss is what the PML's grip on a bound tail gives.
    (1.5828 + 5.2e-4j, FieldMeasures(0.05, 0.0), ClassContext(1.444, 1.444, 0.0), "guided"),
    (1.5828 + 5.2e-4j, FieldMeasures(0.2, 0.0), ClassContext(1.444, 1.444, 0.0), "radiation"),  # a PML mode
    # A bound mode near a slab's index with 0.1 % in the PML, whose tail the PML grips into a gain.
    (2.6155 - 9.4e-6j, FieldMeasures(1e-3, 0.0), ClassContext(2.5404, 1.444, 0.0), "guided"),
    (2.6155 - 9.4e-6j, FieldMeasures(0.02, 0.0), ClassContext(2.5404, 1.444, 0.0), "guided"),
    (2.6155 - 9.4e-6j, FieldMeasures(0.2, 0.0), ClassContext(2.5404, 1.444, 0.0), "radiation"),
])
def test_loss_and_gain_are_judged_against_what_the_pml_share_explains(neff, field, context, kind):
    assert classify(neff, field, context) == kind


@pytest.mark.parametrize("width", [0.3, 0.6, 1.4])
def test_the_slab_estimate_counts_the_modes_of_a_symmetric_slab(width):
    # A silicon slab in silica, its layers vertical: from the closed form it has floor(2 V / pi) + 1
    # TE and as many TM modes, V = k0 (w / 2) sqrt(n1^2 - n2^2) (2 V / pi is 1.2, 2.5 and 5.7 here).
    slab = Structure(SIO2, [Rectangle((0.0, 0.0), (width, 10.0), SI)])
    grid = Grid.refined((-2.0, 2.0), (-0.5, 0.5), coarse=0.05, fine=(0.005, 0.05),
                        x_intervals=[(-width / 2, width / 2)])
    raster = rasterize(slab, grid)
    index_map = np.array([m.max_index for m in raster.materials])[raster.material_ids]
    estimate = guided_mode_estimate(index_map, grid, WAVELENGTH, 1.444)
    v = K0 * width / 2 * math.sqrt(3.48**2 - 1.444**2)
    assert estimate.count == 2 * (math.floor(2 * v / math.pi) + 1)
    # The highest is the slab's TE0 (E along the layers: Ey), and the Ex-polarised estimate its TM0.
    assert estimate.index == pytest.approx(slab_te0(3.48, 1.444, 1.444, width), abs=2e-3)
    polarisations = {name: (low, high) for name, low, high, _ in estimate.polarisations}
    assert polarisations["TM"][0] == pytest.approx(estimate.index, abs=1e-12)
    assert polarisations["TE"][1] < estimate.index
