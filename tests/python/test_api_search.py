"""The mode search: claddings, classification, degenerate pairs, refusals and
whole searches on small grids of each kind of structure."""

import math

import numpy as np
import pytest
from scipy.optimize import brentq

from tessaline import Circle, Grid, Material, ModeSolver, Rectangle, Structure, examples, solve
from tessaline.search.cladding import slab_index
from tessaline.search.classify import ClassContext, FieldMeasures, classify, may_be_guided
from tessaline.search.strategy import pending_shift

SI, SIO2, AIR = Material(3.48), Material(1.444), Material(1.0)
WAVELENGTH = 1.55
K0 = 2 * math.pi / WAVELENGTH


# The boundary slab ------------------------------------------------------------------


def exact_te_slab(core: float, below: float, above: float, thickness: float) -> float:
    """Fundamental TE index of an asymmetric slab from its dispersion relation
    tan(kappa d) = kappa (g2 + g3) / (kappa^2 - g2 g3), in the branch kappa d < pi."""
    def mismatch(n):
        kappa = K0 * math.sqrt(core**2 - n**2)
        g2, g3 = K0 * math.sqrt(n**2 - below**2), K0 * math.sqrt(n**2 - above**2)
        return math.atan2(kappa * (g2 + g3), kappa**2 - g2 * g3) - kappa * thickness

    return brentq(mismatch, max(below, above) + 1e-12, core - 1e-12)


@pytest.mark.parametrize("thickness", [0.09, 0.22])
def test_slab_index_of_a_boundary_line_matches_the_dispersion_relation(thickness):
    h = 0.002
    edges = np.arange(-1.0, 1.0 + h / 2, h)
    centres = 0.5 * (edges[1:] + edges[:-1])
    index = np.where(centres < 0, 1.444, np.where(centres < thickness, 3.48, 1.0))
    widths = np.diff(edges)
    gaps = np.concatenate(([widths[0]], np.diff(centres)))
    assert slab_index(index, widths, gaps, K0) == pytest.approx(exact_te_slab(3.48, 1.444, 1.0, thickness), abs=2e-4)


# Classification ------------------------------------------------------------------------

OPEN = ClassContext(cladding=1.444, bulk=1.444, loss_bound=0.0)
SLAB = ClassContext(cladding=2.14, bulk=1.444, loss_bound=0.0)
CLOSED = ClassContext(cladding=None, bulk=None, loss_bound=0.0)


@pytest.mark.parametrize("neff, field, context, kind", [
    (2.45 + 1e-12j, FieldMeasures(1e-6, 0.0), OPEN, "guided"),
    (2.45 + 1e-12j, FieldMeasures(0.2, 0.0), OPEN, "guided"),          # a tail in the PML: guided, with a note
    (2.45 + 1e-12j, FieldMeasures(0.7, 0.0), OPEN, "radiation"),       # mostly in the PML
    (1.84 + 0.77j, FieldMeasures(0.9, 0.0), OPEN, "radiation"),        # a PML mode
    # Above the cladding with a few % in the PML, and a loss or gain the PML's grip
    # on the tail explains: a bound mode near cut-off (the strip's TE1 in its window).
    (1.50 + 2e-4j, FieldMeasures(0.05, 0.0), OPEN, "guided"),
    (1.50 - 3.5e-4j, FieldMeasures(0.012, 0.0), OPEN, "guided"),
    (1.50 + 3e-4j, FieldMeasures(0.15, 0.0), OPEN, "radiation"),       # much of it in the PML
    (1.45 + 1e-3j, FieldMeasures(0.05, 0.0), OPEN, "radiation"),       # loses more than its index excess allows
    (1.45 - 1e-3j, FieldMeasures(0.05, 0.0), OPEN, "radiation"),       # gains more than that
    (1.67 - 5e-7j, FieldMeasures(1.4e-4, 0.0), OPEN, "guided"),        # the PML's small grip on a bound tail
    (1.40 + 1e-9j, FieldMeasures(0.0, 0.0), OPEN, "radiation"),        # below the cladding
    (3.48 + 0.0j, FieldMeasures(0.0, 0.95), OPEN, "wall"),
    (1.80 + 1e-5j, FieldMeasures(0.01, 0.0), SLAB, "leaky"),           # below the slab's index, bound to the core
    (1.80 + 1e-5j, FieldMeasures(0.5, 0.0), SLAB, "radiation"),
    (2.50 + 1e-9j, FieldMeasures(0.0, 0.0), SLAB, "guided"),
    (1.30 + 0.0j, FieldMeasures(0.0, 0.0), CLOSED, "bound"),
])
def test_classification_reads_the_index_and_the_field(neff, field, context, kind):
    assert classify(neff, field, context) == kind


def test_lossy_materials_allow_guided_modes_their_loss():
    lossy = ClassContext(cladding=1.444, bulk=1.444, loss_bound=0.01)
    assert classify(2.4 + 0.005j, FieldMeasures(0.0, 0.0), lossy) == "guided"
    assert classify(2.4 + 0.05j, FieldMeasures(0.0, 0.0), lossy) == "radiation"
    # A metal's large loss index allows only what the mode's own field in it explains.
    metal = ClassContext(cladding=1.444, bulk=1.444, loss_bound=11.5)
    assert classify(1.8 + 0.7j, FieldMeasures(0.3, 0.0, absorption=1e-3), metal) == "radiation"
    assert classify(1.4443 + 1.3e-5j, FieldMeasures(0.01, 0.0, absorption=4e-5), metal) == "guided"


def test_a_lossy_core_gives_its_modes_their_material_loss():
    lossy = Structure(SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), Material(3.48 + 0.001j))])
    modes = solve(lossy, examples.strip_grid(60), WAVELENGTH)
    assert [m.label for m in modes][:2] == ["TE0", "TM0"]  # and TE1 near cut-off
    # First order Im(neff) = share of the electric energy in the core x k x n_core / neff: at most
    # 0.001 x 3.48 / 2.44 = 1.43e-3, and well above half of it for this well-confined TE0.
    assert 5e-4 < modes[0].neff.imag < 1.43e-3


@pytest.mark.parametrize("estimate, context, worth", [
    (1.7683 + 4.6e-8j, OPEN, True),
    (1.84 + 0.77j, OPEN, False),
    (1.40 + 0.0j, OPEN, False),
    (1.90 + 1e-4j, SLAB, True),
    (2.045 - 1.3e-3j, SLAB, False),  # gain: a PML mode near the slab's index
    (1.40 + 0.0j, SLAB, False),
])
def test_only_estimates_where_a_bound_mode_could_be_are_pursued(estimate, context, worth):
    assert may_be_guided(estimate, context) is worth


def eigenvalue_distances(shift: float, estimate: complex, cladding: float, tensorial: bool) -> tuple[float, float]:
    """How far the estimate and the cladding lie from a real shift, in the engine's eigenvalue."""
    def plane(n: complex) -> complex:
        return n if tensorial else n * n
    return abs(plane(shift) - plane(estimate)), abs(plane(shift) - plane(cladding))


@pytest.mark.parametrize("estimate, tensorial", [
    (1.598 + 0.369j, False),  # a silver nanowire's plasmon: 2.5 times as far as the cladding from its index
    (1.598 + 0.369j, True),
    (1.52 + 0.3j, False),
])
def test_a_lossy_estimate_is_asked_for_where_it_is_nearer_than_the_cladding(estimate, tensorial):
    # Shift-invert converges the eigenvalues nearest the shift first; the
    # wall-line modes and the PML cluster lie at and below the cladding.
    shift = pending_shift(estimate, 1.444, tensorial)
    near, clad = eigenvalue_distances(shift, estimate, 1.444, tensorial)
    assert near < clad
    # No real shift puts the estimate relatively nearer.
    ratios = [np.divide(*eigenvalue_distances(s, estimate, 1.444, tensorial)) for s in np.linspace(1.45, 6.0, 4000)]
    assert near / clad <= min(ratios) * (1 + 1e-6)


@pytest.mark.parametrize("estimate, cladding", [
    (1.648 + 0.029j, 1.444),  # a gold stripe's edge plasmon: nearest from its index already
    (2.45 + 1e-6j, 1.444),
    (1.40 + 0.1j, 1.444),     # below the cladding: no real shift makes it the nearest
    (1.598 + 0.369j, None),   # closed window
])
def test_other_estimates_are_asked_for_just_above_their_index(estimate, cladding):
    assert pending_shift(estimate, cladding) == pytest.approx(estimate.real, rel=2e-5)
    assert pending_shift(estimate, cladding) > estimate.real


# Whole searches on small grids ---------------------------------------------------------------


def rails(gap: float) -> Structure:
    return Structure(AIR, [Rectangle((0.0, -1.0), (8.0, 2.0), SIO2),
                           Rectangle((-(gap + 0.18) / 2, 0.11), (0.18, 0.22), SI),
                           Rectangle(((gap + 0.18) / 2, 0.11), (0.18, 0.22), SI)])


def rib() -> Structure:
    return Structure(AIR, [Rectangle((0.0, -1.0), (8.0, 2.0), SIO2), Rectangle((0.0, 0.045), (8.0, 0.09), SI),
                           Rectangle((0.0, 0.11), (0.5, 0.22), SI)])


def test_a_single_mode_wire_takes_one_request_and_one_probe_for_its_tm():
    # In this 2 um window the wire's TM0 reaches the PML: the probe just above
    # the TM estimate finds it with 13 % of its energy there, and the note
    # lists it among the modes left out.
    wire = Structure(AIR, [Rectangle((0.0, 0.0), (0.45, 0.22), SI)])
    modes = solve(wire, Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(60, 60)), WAVELENGTH)
    assert [m.label for m in modes] == ["TE0"]
    assert len(modes.requests) == 2 and modes.requests[1][1] < 1.3
    assert any("left out" in note and "neff 1.17" in note for note in modes.notes)


def test_the_wire_in_airs_tm0_near_cut_off_is_found_without_a_guess():
    # 0.45 x 0.22 um Si in air, 2.5 um window: TM0 (neff 1.164, 0.7 % of its
    # energy in the PML) lies within the PML cluster's reach of the first shift.
    wire = Structure(AIR, [Rectangle((0.0, 0.0), (0.45, 0.22), SI)])
    grid = Grid.uniform((-1.25, 1.25), (-1.25, 1.25), cells=(80, 80))
    modes = solve(wire, grid, WAVELENGTH, pml=8)
    guessed = solve(wire, grid, WAVELENGTH, 1, neff_guess=1.17, pml=8)
    assert [m.label for m in modes] == ["TE0", "TM0"]
    assert modes[1].neff == pytest.approx(guessed[0].neff, abs=1e-9)


def test_a_structure_without_a_guided_mode_says_so_after_one_request():
    modes = solve(rails(0.1), Grid.uniform((-1.5, 1.5), (-1.2, 1.5), cells=(60, 54)), WAVELENGTH)
    assert len(modes) == 0
    assert len(modes.requests) == 1
    assert any(note.startswith("no guided mode") for note in modes.notes)


def test_a_rib_whose_slab_runs_into_the_pml_keeps_its_guided_mode():
    modes = solve(rib(), Grid.uniform((-2.0, 2.0), (-1.4, 1.4), cells=(80, 56)), WAVELENGTH, pml=8)
    guided = [m for m in modes if m.kind == "guided"]
    # TE1 lies just above the slab's index with 2.8 % of its energy in the PML at
    # the slab's ends (in a window twice as wide: |Im neff| 7.5e-6, 0.03 %).
    assert [m.label for m in guided] == ["TE0", "TE1"]
    assert any(note.startswith(f"the window is too small for the mode at neff {guided[1].neff.real:.4f}")
               for note in modes.notes)
    assert guided[0].neff.real > modes.cladding_index > 1.444  # the cladding is the slab mode, not silica
    assert any("a layer runs into the PML" in note for note in modes.notes)


def test_a_guess_finds_the_modes_on_both_sides_of_it():
    grid = examples.strip_grid(50)
    everything = solve(examples.silicon_strip(), grid, WAVELENGTH)
    te0, tm0 = everything.by_label("TE0").neff, everything.by_label("TM0").neff
    below_te0 = solve(examples.silicon_strip(), grid, WAVELENGTH, neff_guess=te0.real - 0.1)
    assert below_te0[0].neff == pytest.approx(te0, abs=1e-9)
    below_tm0 = solve(examples.silicon_strip(), grid, WAVELENGTH, neff_guess=1.7)  # below TM0, far above TE1
    assert below_tm0[0].neff == pytest.approx(tm0, abs=1e-9)


def test_a_bound_mode_the_window_is_too_small_for_is_guided_with_a_note():
    # The 0.5 um strip's TE1 (neff 1.5286 at 1.5 um, guided with |Im neff| 2.5e-8
    # in a 7 um window) has 0.5 % of its energy in the PML of the 3 um window and
    # a loss of 1.4e-4 from it: guided, with the advice to enlarge the window.
    modes = solve(examples.silicon_strip(), examples.strip_grid(100), 1.5)
    assert [m.label for m in modes] == ["TE0", "TM0", "TE1"]
    assert modes[2].neff.imag == pytest.approx(1.4e-4, rel=0.05)
    note = next(n for n in modes.notes if n.startswith("the window is too small"))
    assert note.startswith("the window is too small for the mode at neff 1.5332: 0.5 % of its energy reaches the "
                           "PML, which adds to its loss; enlarge the window by about 0.")
    wide = solve(examples.silicon_strip(), examples.strip_grid(200, 6.0), 1.5)
    te1 = next(m for m in wide if m.label == "TE1")
    assert te1.neff.real == pytest.approx(1.5286, abs=5e-3) and abs(te1.neff.imag) < 1e-6


def test_identical_searches_give_identical_modes():
    first = solve(examples.silicon_strip(), examples.strip_grid(40), WAVELENGTH)
    second = solve(examples.silicon_strip(), examples.strip_grid(40), WAVELENGTH)
    assert [m.neff for m in first] == [m.neff for m in second]
    assert all(np.array_equal(a.ey, b.ey) for a, b in zip(first, second))


def test_the_degenerate_pair_of_a_fibre_is_x_and_y_polarised_on_any_grid():
    fibre = Structure(Material(1.444), [Circle((0.0, 0.0), 0.4, Material(2.0))])
    for cells in (40, 46):
        modes = solve(fibre, Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(cells, cells)), WAVELENGTH, 2)
        assert [m.label for m in modes] == ["TE0", "TM0"]
        assert modes[0].te_fraction > 0.95 and modes[1].te_fraction < 0.05
        assert modes[0].neff == pytest.approx(modes[1].neff, rel=1e-6)


# Refusals ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("call, words", [
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1550.0), "in nanometres"),
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1e-300), "spans"),
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1e300), "in nanometres"),
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, 10**30), "num_modes = 10{30}"),
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, 10**9), "is more than 1000"),
    (lambda: solve(examples.silicon_strip(), Grid.uniform((-1, 1), (-1, 1), cells=(3, 3)), 1.55, 100, pml=0),
     "this grid has 18 unknowns"),
    (lambda: solve(examples.silicon_strip(), Grid.uniform((-1, 1), (-1, 1), cells=(3, 3)), 1.55, pml=0, krylov_dim=40),
     "krylov_dim = 40 is more than the 18 unknowns"),
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, krylov_dim=10**12), "krylov_dim"),
    (lambda: solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, krylov_dim=800), "more than 500"),
])
def test_requests_that_make_no_sense_are_refused_before_any_solve(call, words, monkeypatch):
    from tessaline import _engine

    def forbidden(*args, **kwargs):
        raise AssertionError("the engine was called")

    monkeypatch.setattr(_engine, "build_problem", forbidden)
    with pytest.raises(ValueError, match=words):
        call()


@pytest.mark.parametrize("window, cells", [(1500.0, 40), (700.0, 140)])
def test_geometry_in_nanometres_is_refused(window, cells):
    strip = Structure(Material(1.444), [Rectangle((0.0, 0.0), (500.0, 220.0), Material(3.48))])
    with pytest.raises(ValueError, match="nanometres"):
        ModeSolver(strip, Grid.uniform((-window, window), (-window, window), cells=(cells, cells))).solve(1.55)


def test_returned_fields_cannot_be_changed():
    modes = solve(examples.silicon_strip(), examples.strip_grid(40), WAVELENGTH)
    with pytest.raises(ValueError, match="read-only"):
        modes[0].ey[0, 0] = 1.0
