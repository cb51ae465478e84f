"""Overlaps, coupling efficiency, coupling length, confinement and interpolation against closed forms.

Slabs are solved with one cell along the invariant x axis (a 1-D problem, cheap);
strips on coarse graded grids whose edges follow the core.
"""

import dataclasses

import numpy as np
import pytest
from scipy.optimize import brentq

from tessaline import (
    Circle,
    Grid,
    Material,
    Rectangle,
    Structure,
    coupling_efficiency,
    examples,
    gaussian_beam,
    overlap,
    solve,
)
from tessaline.coupling.overlaps import (
    FunctionField,
    GaussianBeam,
    confinement,
    coupling_length,
    region_fraction,
    supermode_pair,
    user_field,
)
from tessaline.fields.interpolation import FieldSet, to_centres
from tessaline.grids.grid import COMPONENTS, graded_edges
from tessaline.grids.units import ETA0

WAVELENGTH = 1.55
K0 = 2 * np.pi / WAVELENGTH
N_CORE, N_CLAD, THICKNESS = 3.48, 1.444, 0.22


# Interpolation ------------------------------------------------------------------------


def smooth(x, y):
    return np.exp(-0.5 * (x - 0.1) ** 2 - 0.3 * y**2) * np.cos(1.3 * x + 0.4 * y) + 0.2j * x * y


def field_set(grid, function=smooth):
    values = {c: function(*np.meshgrid(*grid.positions(c), indexing="ij")) for c in COMPONENTS}
    return FieldSet(grid=grid, wavelength=WAVELENGTH, **values)


@pytest.mark.parametrize("component", ["ex", "ey", "ez", "hz"])
def test_interpolation_of_staggered_samples_is_second_order_and_exact_on_the_samples(component):
    rng = np.random.default_rng(1)
    x, y = rng.uniform(-1.5, 1.5, 200), rng.uniform(-1.5, 1.5, 200)
    errors = []
    # Graded along y: the stencil must follow non-uniform positions too.
    base = Grid(np.linspace(-2.0, 2.0, 21), graded_edges(-2.0, 2.0, 0.4, 0.1, [(-0.3, 0.3)], 1.2))
    for factor in (1, 2, 4):
        grid = base.refine(factor)
        fields = field_set(grid)
        errors.append(np.max(np.abs(fields.interpolate(x, y, component) - smooth(x, y))))
        px, py = grid.positions(component)
        gx, gy = np.meshgrid(px, py, indexing="ij")
        assert np.allclose(fields.interpolate(gx, gy, component), fields.field(component), atol=1e-13)
    order = np.log2(np.array(errors[:-1]) / np.array(errors[1:]))
    assert np.all(order > 1.8), (errors, order)


def test_interpolation_at_the_window_ends_and_outside():
    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(4, 4))
    ones = FieldSet(grid=grid, wavelength=WAVELENGTH, **{c: np.ones(grid.shape, complex) for c in COMPONENTS})
    # On the edges along x: linear to the zero of the high electric wall; on
    # the centres: constant over the outer half cells; zero outside.
    values = ones.interpolate([1.0, 0.875, 0.0, 1.0, 1.2], [0.5] * 5)
    assert np.allclose(values["ey"], [0.0, 0.5, 1.0, 0.0, 0.0])
    assert np.allclose(values["hz"], [1.0, 1.0, 1.0, 1.0, 0.0])
    assert ones.interpolate(0.5, 0.5, "EX").shape == ()
    # Centre values agree with the modes' own centring, high-side zero included.
    rng = np.random.default_rng(2)
    noisy = FieldSet(grid=grid, wavelength=WAVELENGTH, **{c: rng.normal(size=grid.shape) + 0j for c in COMPONENTS})
    for c in COMPONENTS:
        assert np.allclose(noisy.at_centres(c), to_centres(noisy.field(c), c), atol=1e-14)
    with pytest.raises(ValueError, match="outside the window"):
        ones.interpolate([0.5, 1.5], 0.5, "ex", outside="error")
    with pytest.raises(ValueError, match="unknown field component"):
        ones.interpolate(0.5, 0.5, "e")


def test_on_grid_samples_each_component_at_its_own_positions():
    coarse = field_set(Grid.uniform((-2.0, 2.0), (-2.0, 2.0), cells=(80, 80)))
    target = Grid.uniform((-1.0, 1.3), (-1.2, 1.0), cells=(23, 17))
    moved = coarse.on_grid(target)
    assert moved.grid == target and moved.wavelength == WAVELENGTH
    for c in COMPONENTS:
        assert np.allclose(moved.field(c), field_set(target).field(c), atol=2e-3)


# Slab modes ---------------------------------------------------------------------------

SLAB = Structure(Material(N_CLAD), [Rectangle((0.0, 0.0), (10.0, THICKNESS), Material(N_CORE))])


def slab_te_exact():
    """neff, kappa and gamma of the even TE0 mode of the symmetric slab."""
    half = THICKNESS / 2

    def equation(n):
        kappa, gamma = np.sqrt(N_CORE**2 - n**2), np.sqrt(n**2 - N_CLAD**2)
        return np.tan(K0 * kappa * half) - gamma / kappa

    n = brentq(equation, N_CLAD + 1e-9, N_CLAD + 0.999 * (N_CORE - N_CLAD), xtol=1e-14)
    return n, K0 * np.sqrt(N_CORE**2 - n**2), K0 * np.sqrt(n**2 - N_CLAD**2)


def slab_te(y_edges):
    # Half window above the symmetry plane y = 0 (magnetic wall: Ex even), closed, one cell along x.
    return solve(SLAB, Grid([-0.5, 0.5], y_edges), WAVELENGTH, 1, walls=("electric", "magnetic"),
                 pml_low=(False, False), pml=0)[0]


@pytest.fixture(scope="module")
def slab_modes():
    uniform = slab_te(np.linspace(0.0, 2.0, 401))
    graded = slab_te(graded_edges(0.0, 2.2, 0.02, 0.004, [(0.0, THICKNESS / 2)], 1.2))
    return uniform, graded


def test_a_slab_mode_with_itself_is_one_on_two_grids(slab_modes):
    uniform, graded = slab_modes
    assert uniform.grid != graded.grid
    assert overlap(uniform, uniform) == pytest.approx(1.0, abs=1e-9)
    for kind in ("lorentz", "power"):
        assert overlap(uniform, graded, kind) == pytest.approx(1.0, abs=5e-6)
    assert overlap(uniform, graded, "power") == pytest.approx(np.conj(overlap(graded, uniform, "power")))
    assert coupling_efficiency(uniform, graded) == pytest.approx(1.0, abs=5e-6)
    assert coupling_efficiency(uniform, uniform.on_grid(graded.grid)) == pytest.approx(1.0, abs=5e-6)


def test_confinement_of_a_slab_mode_matches_the_closed_form(slab_modes):
    n, kappa, gamma = slab_te_exact()
    a = THICKNESS / 2
    inside = a / 2 + np.sin(2 * kappa * a) / (4 * kappa)
    outside = np.cos(kappa * a) ** 2 / (2 * gamma)
    exact = inside / (inside + outside)  # TE: power density proportional to |Ex|^2
    uniform, graded = slab_modes
    assert uniform.neff.real == pytest.approx(n, abs=2e-3)
    core = ((-1.0, 1.0), (-1.0, a))
    for mode in (uniform, graded):
        assert mode.confinement(core) == pytest.approx(exact, abs=1e-4)
    mask = np.broadcast_to(uniform.grid.y_centres < a, uniform.grid.shape)
    assert uniform.confinement(mask) == pytest.approx(exact, abs=2e-4)
    assert uniform.confinement(Rectangle((0.0, 0.0), (2.0, 2 * a), N_CORE)) == pytest.approx(exact, abs=2e-4)
    # A circle of radius a about the origin covers the core's full width (one cell of 1 um) only in part.
    assert 0 < uniform.confinement(Circle((0.0, 0.0), a, N_CORE)) < exact
    assert uniform.confinement(((-1.0, 1.0), (-1.0, 5.0))) == pytest.approx(1.0, abs=1e-12)


# Strips -------------------------------------------------------------------------------


def strip_grid(width, fine, full=False):
    lo = -1.5 if full else 0.0
    return Grid.refined((lo, 1.5), (lo, 1.5), coarse=0.1, fine=fine,
                        x_intervals=[(-width / 2 if full else 0.0, width / 2)],
                        y_intervals=[(-THICKNESS / 2 if full else 0.0, THICKNESS / 2)])


def strip_te(width, fine):
    # Quarter window: Ex is normal to x = 0 (electric wall) and tangential to y = 0 (magnetic wall).
    return solve(examples.silicon_strip(width), strip_grid(width, fine), WAVELENGTH, 1,
                 walls=("electric", "magnetic"), pml_low=(False, False), pml_thickness=0.4)[0]


@pytest.fixture(scope="module")
def strips():
    return {(w, f): strip_te(w, f) for w in (0.5, 0.4) for f in (0.02, 0.0125)}


def test_strip_mode_with_itself_on_two_grids_is_one_to_discretisation_accuracy(strips):
    coarse, fine = strips[0.5, 0.02], strips[0.5, 0.0125]
    assert coarse.grid != fine.grid
    assert overlap(coarse, fine) == pytest.approx(1.0, abs=1e-4)
    assert coupling_efficiency(coarse, fine) == pytest.approx(1.0, abs=1e-3)


def test_junction_of_half_and_0p4_um_strips_stays_below_one_and_converges(strips):
    coarse, fine = coupling_efficiency(strips[0.5, 0.02], strips[0.4, 0.02]), \
        coupling_efficiency(strips[0.5, 0.0125], strips[0.4, 0.0125])
    assert 0.9 < coarse <= 1.0 and 0.9 < fine <= 1.0
    assert coarse == pytest.approx(fine, abs=5e-3)
    assert coupling_efficiency(strips[0.4, 0.0125], strips[0.5, 0.02]) == pytest.approx(fine, abs=5e-3)
    # The squared power-normalised product, the usual hand-written formula, is
    # no transmission: E x H* is not a positive inner product, and here it exceeds 1.
    assert abs(overlap(strips[0.5, 0.0125], strips[0.4, 0.0125], "power")) ** 2 > 1.0


def test_te0_and_tm0_do_not_overlap_across_grids():
    modes = {}
    for fine in (0.06, 0.045):
        solved = solve(examples.silicon_strip(), strip_grid(0.5, fine, full=True), WAVELENGTH, 2, pml_thickness=0.4)
        modes[fine] = (solved.by_label("TE0"), solved.by_label("TM0"))
    (te_a, tm_a), (te_b, tm_b) = modes[0.06], modes[0.045]
    for a, b in ((te_a, tm_b), (tm_a, te_b), (te_a, tm_a)):
        assert abs(overlap(a, b)) < 1e-3
        assert abs(overlap(a, b, "power")) < 1e-3
        assert coupling_efficiency(a, b) < 1e-4
    assert overlap(te_a, te_b) == pytest.approx(1.0, abs=2e-2)


# Gaussian beams -----------------------------------------------------------------------


def gaussian_efficiency(w1, w2, offset):
    """Closed form: per axis 2 w1 w2 / (w1^2 + w2^2) exp(-2 d^2 / (w1^2 + w2^2))."""
    result = 1.0
    for a, b, d in zip(w1, w2, offset):
        result *= 2 * a * b / (a**2 + b**2) * np.exp(-2 * d**2 / (a**2 + b**2))
    return result


@pytest.mark.parametrize("w1, w2, offset", [
    ((1.0, 1.0), (1.0, 1.0), (0.0, 0.0)),
    ((1.0, 1.0), (1.6, 1.6), (0.0, 0.0)),
    ((0.8, 1.4), (1.2, 0.9), (0.0, 0.0)),
    ((1.0, 1.0), (1.3, 1.3), (0.4, -0.3)),
])
def test_junction_of_two_gaussian_fields_matches_the_closed_form(w1, w2, offset):
    # Two different grids (uniform; graded along x), each refined once: the
    # interpolants converge at second order, so Richardson's extrapolation of
    # the pair meets the closed form far closer than either.
    first_grid = Grid.uniform((-7.0, 7.0), (-6.0, 6.0), cells=(70, 60))
    second_grid = Grid(graded_edges(-6.5, 7.5, 0.3, 0.1, [(-1.0, 1.0)], 1.2), np.linspace(-7.0, 7.0, 91))
    exact = gaussian_efficiency(w1, w2, offset)
    efficiencies, products = [], []
    for factor in (1, 2):
        first = gaussian_beam(w1, wavelength=WAVELENGTH, n=1.444).on_grid(first_grid.refine(factor))
        second = gaussian_beam(w2, offset, "x", wavelength=WAVELENGTH, n=1.444).on_grid(second_grid.refine(factor))
        efficiencies.append(coupling_efficiency(first, second))
        # Fields of one index: the power product is the same transmission.
        products.append(abs(overlap(first, second, "power")) ** 2)
    assert efficiencies[1] == pytest.approx(exact, abs=1e-3)
    assert (4 * efficiencies[1] - efficiencies[0]) / 3 == pytest.approx(exact, abs=3e-5)
    assert products == pytest.approx(efficiencies, abs=1e-12)
    assert overlap(first, first) == pytest.approx(1.0, abs=1e-3)  # unit power flux by construction


def test_crossed_polarisations_and_user_fields():
    grid = Grid.uniform((-4.0, 4.0), (-4.0, 4.0), cells=(60, 60))
    x_beam = gaussian_beam(1.0, wavelength=WAVELENGTH, n=1.0).on_grid(grid)
    assert coupling_efficiency(x_beam, gaussian_beam(1.0, polarisation="y", wavelength=WAVELENGTH)) < 1e-20
    # The same beam as a function and as arrays at the cell centres, H from E.
    amplitude = gaussian_beam(1.0, wavelength=WAVELENGTH).amplitude
    function = user_field(lambda x, y: {"ex": amplitude * np.exp(-x**2 - y**2)}, wavelength=WAVELENGTH, n=1.0)
    xc, yc = np.meshgrid(grid.x_centres, grid.y_centres, indexing="ij")
    arrays = user_field({"ex": np.exp(-xc**2 - yc**2)}, wavelength=WAVELENGTH, grid=grid, n=1.0)
    assert coupling_efficiency(x_beam, function) == pytest.approx(1.0, abs=1e-12)
    assert coupling_efficiency(x_beam, arrays) == pytest.approx(1.0, abs=2e-3)
    assert np.allclose(function.on_grid(grid).hy, x_beam.hy)
    assert np.max(np.abs(x_beam.ex / ETA0 - x_beam.hy)) < 1e-12


# Couplers -----------------------------------------------------------------------------

GAP = 0.3
COUPLER = Structure(Material(N_CLAD), [Rectangle((0.0, s * (GAP + THICKNESS) / 2), (10.0, THICKNESS), Material(N_CORE))
                                       for s in (-1, 1)])


def coupled_slab_exact(polarisation, parity):
    """Supermode index of two identical slabs from the transverse-resonance condition.

    The field along x (E for TE, H for TM) is cosh or sinh in the gap,
    harmonic in each core and decaying outside; it is continuous, and so is
    its derivative divided by 1 (TE) or by n^2 (TM).
    """
    ratio = 1.0 if polarisation == "TE" else (N_CORE / N_CLAD) ** 2

    def mismatch(n):
        kappa, gamma = K0 * np.sqrt(N_CORE**2 - n**2), K0 * np.sqrt(n**2 - N_CLAD**2)
        g = GAP / 2
        f, df = ((np.cosh(gamma * g), gamma * np.sinh(gamma * g)) if parity == "even"
                 else (np.sinh(gamma * g), gamma * np.cosh(gamma * g)))
        df *= ratio  # into the core
        c, s = np.cos(kappa * THICKNESS), np.sin(kappa * THICKNESS)
        f_out, df_out = f * c + df / kappa * s, -f * kappa * s + df * c
        return df_out / ratio + gamma * f_out  # decaying outside: f' = -gamma f

    ns = np.linspace(N_CLAD + 1e-6, N_CORE - 1e-6, 4000)
    values = [mismatch(n) for n in ns]
    roots = [brentq(mismatch, a, b, xtol=1e-14) for a, b, fa, fb in zip(ns, ns[1:], values, values[1:])
             if fa * fb < 0 and abs(mismatch(0.5 * (a + b))) < 1e3]  # sign changes, not poles
    return max(roots)  # the fundamental of each parity


@pytest.fixture(scope="module")
def coupler_modes():
    # Closed window, one cell along x; the TE and TM supermode pairs are the four highest modes.
    return solve(COUPLER, Grid([-0.5, 0.5], np.linspace(-2.5, 2.5, 1001)), WAVELENGTH, 4,
                 walls=("electric", "electric"), pml_low=(False, False), pml=0)


@pytest.mark.parametrize("polarisation", ["TE", "TM"])
def test_coupling_length_of_two_slabs_matches_the_supermode_closed_form(coupler_modes, polarisation):
    even, odd = coupled_slab_exact(polarisation, "even"), coupled_slab_exact(polarisation, "odd")
    exact = WAVELENGTH / (2 * (even - odd))
    assert coupler_modes.coupling_length(polarisation) == pytest.approx(exact, rel=3e-3)
    pair = supermode_pair(coupler_modes, polarisation)
    assert [m.neff.real for m in pair] == pytest.approx([even, odd], abs=1e-3)
    assert coupling_length(*pair) == pytest.approx(coupler_modes.coupling_length(polarisation))


def test_coupling_length_picks_the_fundamental_pair_and_refuses_a_single_guide(coupler_modes):
    assert coupler_modes.coupling_length() == coupler_modes.coupling_length("TE")
    single = solve(SLAB, Grid([-0.5, 0.5], np.linspace(-2.0, 2.0, 401)), WAVELENGTH, 2,
                   walls=("electric", "electric"), pml_low=(False, False), pml=0)
    with pytest.raises(ValueError, match="no even/odd supermode pair"):
        single.coupling_length()
    with pytest.raises(ValueError, match="no even/odd TM supermode pair"):
        type(coupler_modes)(**{**vars(coupler_modes), "modes": coupler_modes.modes[:2]}).coupling_length("TM")


# Errors -------------------------------------------------------------------------------


def test_bad_inputs_are_refused_with_clear_messages(slab_modes):
    mode = slab_modes[0]
    other = solve(SLAB, mode.grid, 1.3, 1, walls=("electric", "magnetic"), pml_low=(False, False), pml=0)[0]
    with pytest.raises(ValueError, match="different wavelengths"):
        overlap(mode, other)
    with pytest.raises(ValueError, match="different wavelengths"):
        coupling_length(mode, other)
    with pytest.raises(TypeError, match="must be a Mode or a FieldSet"):
        overlap(mode, np.ones((2, 2)))
    with pytest.raises(TypeError, match="must be a Mode or a FieldSet"):
        coupling_efficiency("TE0", mode)
    with pytest.raises(ValueError, match="kind must be"):
        overlap(mode, mode, kind="energy")
    beam = gaussian_beam(1.0, wavelength=WAVELENGTH)
    with pytest.raises(TypeError, match="no grid"):
        overlap(beam, beam)
    with pytest.raises(ValueError, match="covers no part of the window"):
        mode.confinement(((3.0, 4.0), (0.0, 1.0)))
    with pytest.raises(ValueError, match="covers no part of the window"):
        mode.confinement(Circle((0.0, 10.0), 1.0, N_CORE))
    with pytest.raises(ValueError, match="grid's shape"):
        mode.confinement(np.ones((3, 3), dtype=bool))
    with pytest.raises(TypeError, match="boolean"):
        mode.confinement(np.ones(mode.grid.shape))
    with pytest.raises(TypeError, match="region must be"):
        mode.confinement("core")
    with pytest.raises(ValueError, match="waist"):
        gaussian_beam(-1.0, wavelength=WAVELENGTH)
    with pytest.raises(ValueError, match="polarisation"):
        gaussian_beam(1.0, polarisation="z", wavelength=WAVELENGTH)
    with pytest.raises(ValueError, match="no transverse magnetic field"):
        user_field({"ex": np.ones(mode.grid.shape)}, wavelength=WAVELENGTH, grid=mode.grid)
    with pytest.raises(ValueError, match="shape"):
        user_field({"ex": np.ones(3)}, wavelength=WAVELENGTH, grid=mode.grid, n=1.0)


# Scale, power and hostile operands ------------------------------------------------------


def scaled(field, factor):
    """The field's six components times `factor`, on its own grid."""
    return FieldSet(grid=field.grid, wavelength=field.wavelength,
                    **{c: factor * np.asarray(field.field(c)) for c in COMPONENTS})


@pytest.mark.parametrize("factor", [2.0**-500, 2.0**500, 2.0**1000, 2.0**-1000, 1e-300, 1e-150, 1e150, 1e300, -1j])
def test_overlaps_do_not_depend_on_the_scale_of_the_fields(slab_modes, factor):
    # Normalised results are ratios: a weak or a strong field must neither
    # underflow to "no power" nor overflow, on one grid or across two. A power
    # of two that keeps every sample a normal number changes nothing, not even
    # by a rounding (2**-1000 makes the mode's tail subnormal).
    uniform, graded = slab_modes
    exact = factor in (2.0**-500, 2.0**500, 2.0**1000)
    for a, b in ((uniform, uniform), (uniform, graded)):
        big = scaled(a, factor)
        for kind in ("lorentz", "power"):
            expected = overlap(a, b, kind) * (factor / abs(factor))  # the factor's phase stays
            if exact:
                assert overlap(big, b, kind) == expected
            else:
                assert overlap(big, b, kind) == pytest.approx(expected, rel=1e-13)
        assert coupling_efficiency(big, b) == pytest.approx(coupling_efficiency(a, b), rel=1e-13)
    region = ((-1.0, 1.0), (-1.0, THICKNESS / 2))
    assert confinement(scaled(uniform, factor), region) == pytest.approx(uniform.confinement(region), rel=1e-13)
    # The raw integral keeps the fields' scale, as long as double precision holds it.
    raw = overlap(uniform, graded, normalized=False)
    assert overlap(scaled(uniform, factor), graded, normalized=False) == pytest.approx(factor * raw, rel=1e-12)


@pytest.mark.parametrize("mode", ["uniform slab", "graded slab", "TE even", "TE odd", "TM even", "TM odd"])
def test_a_mode_overlaps_itself_with_one(slab_modes, coupler_modes, mode):
    te, tm = supermode_pair(coupler_modes, "TE"), supermode_pair(coupler_modes, "TM")
    field = {"uniform slab": slab_modes[0], "graded slab": slab_modes[1], "TE even": te[0], "TE odd": te[1],
             "TM even": tm[0], "TM odd": tm[1]}[mode]
    for kind in ("lorentz", "power"):
        assert overlap(field, field, kind) == pytest.approx(1.0, abs=1e-9)
    assert coupling_efficiency(field, field) == pytest.approx(1.0, abs=1e-12)
    assert coupling_efficiency(field, field.on_grid(field.grid)) == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("waist, center, polarisation, n", [
    (1.0, (0.0, 0.0), "x", 1.0),
    ((0.6, 1.7), (0.5, -0.8), "y", 1.444),
    (0.02, (0.0, 0.0), "x", 3.48),  # narrower than the cells
    (1e6, (0.0, 0.0), "y", 1.0),  # wider than the window by far
])
def test_a_gaussian_beam_couples_all_its_power_into_itself(waist, center, polarisation, n):
    grid = Grid.uniform((-3.0, 3.0), (-3.0, 3.0), cells=(40, 40))
    beam = gaussian_beam(waist, center, polarisation, wavelength=WAVELENGTH, n=n)
    sampled = beam.on_grid(grid)
    assert coupling_efficiency(beam, sampled) == pytest.approx(1.0, abs=1e-12)
    assert overlap(sampled, beam, "power") == pytest.approx(1.0, abs=1e-12)
    assert overlap(sampled, beam) == pytest.approx(1.0, abs=1e-12)  # real fields: Lorentz and power agree


def test_a_beam_on_two_grids_overlaps_itself_to_discretisation_accuracy():
    beam = gaussian_beam((0.9, 1.2), (0.2, -0.1), wavelength=WAVELENGTH, n=1.444)
    first = beam.on_grid(Grid.uniform((-4.0, 4.0), (-4.0, 4.0), cells=(60, 60)))
    second = beam.on_grid(Grid(graded_edges(-4.5, 3.5, 0.2, 0.05, [(-0.5, 0.5)], 1.2), np.linspace(-4.0, 4.5, 71)))
    assert coupling_efficiency(first, second) == pytest.approx(1.0, abs=1e-4)
    assert overlap(first, second, "power") == pytest.approx(1.0, abs=1e-4)


def only_e(field):
    """The field with its magnetic components zeroed."""
    return FieldSet(grid=field.grid, wavelength=field.wavelength,
                    **{c: (np.asarray(field.field(c)) if c.startswith("e") else np.zeros(field.grid.shape))
                       for c in COMPONENTS})


@pytest.mark.parametrize("call, words", [
    (lambda m: overlap(scaled(m, 0.0), m), r"the first field \(a\) carries no power flux"),
    (lambda m: overlap(m, scaled(m, 0.0), "power"), r"the second field \(b\) carries no power flux"),
    (lambda m: overlap(m, only_e(m)), r"the second field \(b\) carries no power flux"),
    (lambda m: coupling_efficiency(only_e(m), m), r"the first field \(a\) has no transverse magnetic field"),
    (lambda m: coupling_efficiency(m, scaled(m, 0.0)), r"the second field \(b\) has no transverse electric field"),
    (lambda m: overlap(gaussian_beam(0.1, (50.0, 0.0), wavelength=WAVELENGTH), m),
     r"the first field \(a\) carries no power flux.*sampled on the other field's grid"),
    (lambda m: coupling_efficiency(m, gaussian_beam(1e-300, (0.0123, 0.0456), wavelength=WAVELENGTH)),
     r"the second field \(b\) has no transverse electric field.*narrower than the cells"),
    (lambda m: overlap(m, user_field(lambda x, y: {"ex": 0 * x}, wavelength=WAVELENGTH, n=1.0)),
     r"the second field \(b\) carries no power flux"),
    (lambda m: confinement(scaled(m, 0.0), ((-1.0, 1.0), (0.0, 1.0))), "the mode carries no power flux"),
])
def test_fields_without_power_are_refused_naming_the_argument(slab_modes, call, words):
    with pytest.raises(ValueError, match=words):
        call(slab_modes[0])


def replaced(field, **components):
    values = {c: np.asarray(field.field(c)) for c in COMPONENTS}
    return FieldSet(grid=field.grid, wavelength=field.wavelength, **{**values, **components})


@pytest.mark.parametrize("call, error, words", [
    (lambda m: overlap(replaced(m, ex=np.full(m.grid.shape, np.nan)), m), ValueError,
     r"first field \(a\): component 'ex' has non-finite values"),
    (lambda m: coupling_efficiency(m, replaced(m, hy=np.full(m.grid.shape, np.inf))), ValueError,
     r"second field \(b\): component 'hy' has non-finite values"),
    (lambda m: overlap(replaced(m, ey=np.ones((3, 3))), m), ValueError, r"'ey' has shape \(3, 3\), but its grid"),
    (lambda m: overlap(m, replaced(m, hx=np.ones((0, 0)))), ValueError, r"'hx' has shape \(0, 0\)"),
    (lambda m: overlap(replaced(m, ex="1.0"), m), TypeError, "'ex' must be an array of numbers"),
    (lambda m: overlap(replaced(m, hy=None), m), TypeError, "'hy' must be an array of numbers"),
    (lambda m: overlap(FieldSet(grid=m.grid, wavelength="1.55", **{c: m.field(c) for c in COMPONENTS}), m),
     TypeError, "first field's wavelength"),
    (lambda m: overlap(m, FieldSet(grid=m.grid, wavelength=np.nan, **{c: m.field(c) for c in COMPONENTS})),
     ValueError, "second field's wavelength .* positive and finite"),
    (lambda m: overlap(m, m, normalized="yes"), TypeError, "normalized must be True or False"),
    (lambda m: overlap(m, m, kind=None), ValueError, "kind must be"),
    (lambda m: region_fraction("grid", ((0.0, 1.0), (0.0, 1.0))), TypeError, "grid must be a tessaline Grid"),
    (lambda m: confinement(m, ((0.0, np.nan), (0.0, 1.0))), ValueError, "finite limits"),
    (lambda m: coupling_length(dataclasses.replace(m, neff="2.8"), m), TypeError,
     "even supermode's neff must be a number"),
    (lambda m: coupling_length(replaced(m), replaced(m)), TypeError, "even supermode must be a Mode"),
    (lambda m: coupling_length(dataclasses.replace(m, neff=complex("nan")), m), ValueError, "neff must be finite"),
    (lambda m: coupling_length(m, dataclasses.replace(m, wavelength=0.0)), ValueError, "odd supermode's wavelength"),
    (lambda m: coupling_length(m, dataclasses.replace(m, neff=m.neff + 1e-300)), ValueError, "same effective index"),
    (lambda m: supermode_pair("TE0"), TypeError, "sequence of Modes"),
    (lambda m: supermode_pair([m, m.on_grid(m.grid)]), TypeError, "mode 1 must be a solved Mode"),
    (lambda m: supermode_pair([m, scaled_mode(m, 0.0)]), ValueError, r"mode 1 \(TE0\) has no electric field"),
    (lambda m: supermode_pair([m, scaled_mode(m, np.nan)]), ValueError, "mode 1: component 'ex' has non-finite"),
    (lambda m: supermode_pair([m], polarization=1), ValueError, "polarization must be"),
    (lambda m: gaussian_beam(1e-300, wavelength=WAVELENGTH, n=1e-300), ValueError, "beyond double precision"),
    (lambda m: gaussian_beam(1.0, "12", wavelength=WAVELENGTH), TypeError, "center must be a pair"),
    (lambda m: gaussian_beam(1.0, (0.0, 10**400), wavelength=WAVELENGTH), ValueError, "center must be finite"),
    (lambda m: gaussian_beam(10**400, wavelength=WAVELENGTH), ValueError, "waist must be positive and finite"),
    (lambda m: GaussianBeam((1.0, 0.0), (0.0, 0.0), "x", WAVELENGTH, 1.0), ValueError, "waist along y"),
    (lambda m: GaussianBeam((1.0, 1.0), (0.0, 0.0), "x", WAVELENGTH, 1.0).values("0", 0.0), TypeError,
     "real numbers"),
    (lambda m: FunctionField("ex", WAVELENGTH), TypeError, "function must be a function"),
    (lambda m: user_field({"ex": np.ones(m.grid.shape)}, wavelength=WAVELENGTH, grid=m.grid, n=1.0, label=3),
     TypeError, "label must be a str"),
    (lambda m: user_field({"ex": np.ones(m.grid.shape), "EX": np.ones(m.grid.shape)}, wavelength=WAVELENGTH,
                          grid=m.grid, n=1.0), ValueError, "component 'ex' twice"),
    (lambda m: user_field({"ex": np.full(m.grid.shape, "1.0")}, wavelength=WAVELENGTH, grid=m.grid, n=1.0),
     ValueError, "'ex' must be numbers"),
    (lambda m: user_field({"ex": np.full(m.grid.shape, 1e307)}, wavelength=WAVELENGTH, grid=m.grid, n=1e4),
     ValueError, "overflows double precision"),
])
def test_hostile_operands_are_refused_naming_the_argument(slab_modes, call, error, words):
    with pytest.raises(error, match=words):
        call(slab_modes[0])


def scaled_mode(mode, factor):
    with np.errstate(invalid="ignore"):
        return dataclasses.replace(mode, **{c: factor * mode.field(c) for c in COMPONENTS})
