"""Bent guides against the exact cylindrical solutions of a bent slab.

The slab varies along x (the bend's radial axis) and is invariant along y: one
cell along y between electric walls, on which Ey (normal to them) is the
y-invariant field of the TE slab (E along the cylinder axis y), and Ex, kept as
the low-y wall line's own unknown, carries the TM slab (H along y). In the
cylindrical coordinates (r = R + x, theta, y) of a bend of radius R, a field
exp(i nu theta) with nu = k0 neff R solves Bessel's equation of order nu in each
layer: F = Ey (TE) or Hy (TM) with F and p dF/dr continuous at the interfaces,
p = 1 (TE) or 1/n^2 (TM); an electric wall at r makes Ey = 0 (TE) or dHy/dr = 0
(TM) there.
"""

import math

import mpmath
import numpy as np
import pytest
from scipy.optimize import brentq
from scipy.special import jv, jvp, yv, yvp

from tessaline import Grid, Material, ModeSolver, Rectangle, Structure, examples, rotation_matrix, solve

WAVELENGTH = 1.55
K0 = 2 * np.pi / WAVELENGTH
CORE, CLAD, WIDTH = 3.48, 1.444, 0.3
SLAB = Structure(Material(CLAD), [Rectangle((0.0, 0.0), (WIDTH, 10.0), Material(CORE))])


def slab_grid(x0, x1, cells):
    return Grid(np.linspace(x0, x1, cells + 1), [-0.5, 0.5])


def of_polarisation(modes, polarisation):
    """The highest mode with E along y (TE, te_fraction ~ 0 here) or along x (TM)."""
    return next(m for m in modes if (m.te_fraction < 0.5) == (polarisation == "TE"))


# (a) Closed by electric walls: real order, J/Y combinations ----------------------

RADIUS_A, X_IN, X_OUT = 2.0, -0.8, 0.8


def closed_characteristic(nu, polarisation):
    """F (TE) or p dF/dr (TM) at the outer wall, starting from the inner wall's condition."""
    layers = [(RADIUS_A + X_IN, RADIUS_A - WIDTH / 2, CLAD), (RADIUS_A - WIDTH / 2, RADIUS_A + WIDTH / 2, CORE),
              (RADIUS_A + WIDTH / 2, RADIUS_A + X_OUT, CLAD)]

    def basis(n, r):
        k, p = K0 * n, 1.0 if polarisation == "TE" else 1.0 / n**2
        return np.array([[jv(nu, k * r), yv(nu, k * r)], [p * k * jvp(nu, k * r), p * k * yvp(nu, k * r)]])

    state = np.array([0.0, 1.0]) if polarisation == "TE" else np.array([1.0, 0.0])
    for inner, outer, n in layers:
        state = basis(n, outer) @ np.linalg.solve(basis(n, inner), state)
        state /= np.abs(state).max()
    return state[0] if polarisation == "TE" else state[1]


def closed_exact(polarisation):
    """neff = nu / (k0 R) of the highest root nu."""
    nus = np.linspace(K0 * CLAD * RADIUS_A, K0 * CORE * RADIUS_A * 1.2, 2000)
    values = [closed_characteristic(nu, polarisation) for nu in nus]
    brackets = [i for i in range(len(nus) - 1) if np.sign(values[i]) != np.sign(values[i + 1])]
    top = brackets[-1]
    nu = brentq(closed_characteristic, nus[top], nus[top + 1], args=(polarisation,), xtol=1e-14)
    return nu / (K0 * RADIUS_A)


@pytest.mark.parametrize("polarisation", ["TE", "TM"])
def test_closed_bent_slab_converges_at_second_order_to_the_bessel_solution(polarisation):
    exact = closed_exact(polarisation)
    # 64 k cells put both interfaces on cell edges.
    values = []
    for cells in (64, 128, 256):
        modes = solve(SLAB, slab_grid(X_IN, X_OUT, cells), WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A)
        mode = of_polarisation(modes, polarisation)
        assert mode.kind == "bound" and mode.bend_radius == RADIUS_A
        values.append(mode.neff.real)
    errors = np.array(values) - exact
    assert errors[0] / errors[1] == pytest.approx(4.0, rel=0.02)
    assert errors[1] / errors[2] == pytest.approx(4.0, rel=0.02)
    assert abs(errors[2]) < 4e-4
    assert (4 * values[2] - values[1]) / 3 == pytest.approx(exact, abs=1e-6)


def test_tensorial_formulation_of_the_bend_agrees_with_the_diagonal_one():
    grid = slab_grid(X_IN, X_OUT, 64)
    diagonal = solve(SLAB, grid, WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A)
    tensorial = solve(SLAB, grid, WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A, formulation="tensorial")
    assert tensorial.formulation == "tensorial"
    for polarisation in ("TE", "TM"):
        assert of_polarisation(tensorial, polarisation).neff == pytest.approx(
            of_polarisation(diagonal, polarisation).neff, abs=1e-9)


def test_off_diagonal_core_bends_through_the_tensorial_formulation():
    # A core crystal tilted about y, the cylinder's axis: eps couples x and z
    # only, so the field with E along y sees eps_yy = CORE^2 alone and has the
    # isotropic core's Bessel solution.
    tilt = rotation_matrix(30.0, "y")
    crystal = Material(eps=tilt @ np.diag([2.0**2, CORE**2, 2.6**2]) @ tilt.T)
    slab = Structure(Material(CLAD), [Rectangle((0.0, 0.0), (WIDTH, 10.0), crystal)])
    grid = slab_grid(X_IN, X_OUT, 128)
    tilted = solve(slab, grid, WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A)
    assert tilted.formulation == "tensorial"
    isotropic = solve(SLAB, grid, WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A)
    te = of_polarisation(tilted, "TE").neff
    assert te.real == pytest.approx(of_polarisation(isotropic, "TE").neff.real, abs=1e-9)
    assert te.real == pytest.approx(closed_exact("TE"), abs=1e-3)


def test_radial_axis_y_gives_the_same_modes_as_radial_x_on_the_transposed_slab():
    along_x = solve(SLAB, slab_grid(X_IN, X_OUT, 64), WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A)
    transposed = Structure(Material(CLAD), [Rectangle((0.0, 0.0), (10.0, WIDTH), Material(CORE))])
    grid = Grid([-0.5, 0.5], np.linspace(X_IN, X_OUT, 65))
    along_y = solve(transposed, grid, WAVELENGTH, 2, pml=0, bend_radius=RADIUS_A, bend_axis="y")
    assert sorted(m.neff.real for m in along_y) == pytest.approx(sorted(m.neff.real for m in along_x), abs=1e-10)
    assert along_y[0].field_shift == pytest.approx(along_x[0].field_shift, abs=1e-10)


# (b) Radiating: complex order, J inside, Hankel H1 outside ------------------------


def radiating_exact(radius, polarisation, guess):
    """The whispering-gallery root nu of J_nu(k n_clad r) inside the core ring,
    J/Y in it and the outgoing H1_nu(k n_clad r) outside, matched at both interfaces."""
    mpmath.mp.dps = 25
    k0 = 2 * mpmath.pi / WAVELENGTH
    inner, outer = mpmath.mpf(radius) - WIDTH / 2, mpmath.mpf(radius) + WIDTH / 2
    weight = {CLAD: 1 if polarisation == "TE" else 1 / mpmath.mpf(CLAD) ** 2,
              CORE: 1 if polarisation == "TE" else 1 / mpmath.mpf(CORE) ** 2}

    def value(fun, nu, n, r):
        return fun(nu, k0 * n * r)

    def slope(fun, nu, n, r):
        return weight[n] * k0 * n * mpmath.diff(lambda t: fun(nu, t), k0 * n * r)

    def determinant(nu):
        j, y, h = mpmath.besselj, mpmath.bessely, mpmath.hankel1
        rows = mpmath.matrix([
            [value(j, nu, CLAD, inner), -value(j, nu, CORE, inner), -value(y, nu, CORE, inner), 0],
            [slope(j, nu, CLAD, inner), -slope(j, nu, CORE, inner), -slope(y, nu, CORE, inner), 0],
            [0, value(j, nu, CORE, outer), value(y, nu, CORE, outer), -value(h, nu, CLAD, outer)],
            [0, slope(j, nu, CORE, outer), slope(y, nu, CORE, outer), -slope(h, nu, CLAD, outer)]])
        for column in range(4):  # columns of very different size: scale each to 1
            scale = max(abs(rows[i, column]) for i in range(4))
            for i in range(4):
                rows[i, column] /= scale
        return mpmath.det(rows)

    nu = mpmath.findroot(determinant, mpmath.mpc(guess * K0 * radius, 0.01))
    return complex(nu) / (K0 * radius)


@pytest.fixture(scope="module")
def radiating_modes():
    """The bent slab at R = 1 um: inner wall at x = -0.6 um (where the field
    has decayed), outer PML from x = 1.4 um, beyond both caustics (0.83 um TM, 1.14 um TE)."""
    return solve(SLAB, slab_grid(-0.6, 2.4, 600), WAVELENGTH, None, pml_thickness=(1.0, 0.0), bend_radius=1.0)


@pytest.mark.parametrize("polarisation, guess", [("TE", 3.09), ("TM", 2.64)])
def test_radiating_bent_slab_matches_the_complex_order_hankel_solution(radiating_modes, polarisation, guess):
    exact = radiating_exact(1.0, polarisation, guess)
    mode = of_polarisation(radiating_modes, polarisation)
    assert mode.kind == "guided"
    assert mode.neff.real == pytest.approx(exact.real, abs=3e-4)
    assert mode.neff.imag == pytest.approx(exact.imag, rel=5e-3)
    quarter_turn = 10 / math.log(10) * 2 * K0 * exact.imag * (math.pi / 2) * 1.0
    assert mode.loss_db_per_90deg == pytest.approx(quarter_turn, rel=5e-3)
    assert 0.0 < mode.field_shift < WIDTH / 2  # pushed toward the outer wall, still in the core
    assert "dB/90deg" in radiating_modes.table()


def test_outer_pml_inside_the_caustic_gets_a_note_saying_how_far_to_extend():
    # R = 1.5 um: the TE caustic lies at 1.5 (3.0705 / 1.444 - 1) = 1.69 um, the PML starts at 1.4 um.
    modes = solve(SLAB, slab_grid(-0.6, 2.0, 260), WAVELENGTH, None, pml_thickness=(0.6, 0.0), bend_radius=1.5)
    notes = [n for n in modes.notes if "caustic" in n]
    assert len(notes) == 1 and "extend the window's outer side by about 0.29 um" in notes[0]



@pytest.mark.parametrize("thickness, extension", [(0.313, None), (0.32, "0.01 um")])
def test_the_caustic_note_names_only_an_extension_worth_making(thickness, extension):
    # The TE caustic lies at 1.6896 um: a PML from 1.687 um begins 3 nm inside it, which
    # would read "extend ... by about 0.00 um"; from 1.680 um the note names 0.01 um.
    modes = solve(SLAB, slab_grid(-0.6, 2.0, 2600), WAVELENGTH, None, pml_thickness=(thickness, 0.0),
                  bend_radius=1.5)
    notes = [n for n in modes.notes if "caustic" in n]
    assert notes == [] if extension is None else (len(notes) == 1 and notes[0].endswith(f"by about {extension}"))

# (c) Large radii approach the straight guide -----------------------------------------


def test_large_radius_approaches_the_straight_guide_as_one_over_r_squared():
    grid = slab_grid(X_IN, X_OUT, 128)
    straight = solve(SLAB, grid, WAVELENGTH, 2, pml=0)
    assert np.isnan(straight[0].loss_db_per_90deg) and straight[0].bend_radius is None
    gaps = []
    for radius in (50.0, 100.0, 200.0):
        bent = solve(SLAB, grid, WAVELENGTH, 2, pml=0, bend_radius=radius)
        gaps.append([b.neff.real - s.neff.real for b, s in zip(bent, straight)])
    gaps = np.array(gaps)
    # A symmetric guide has no first-order shift of neff referred to R.
    assert np.all(gaps[:-1] / gaps[1:] == pytest.approx(4.0, rel=0.02))
    assert np.all(np.abs(gaps[-1]) < 2e-6)


@pytest.mark.parametrize("radius", [None, 20.0, 50.0])
def test_the_straight_strips_mode_near_cut_off_is_no_bend_mode_in_gentle_bends(radius):
    # Just above the cladding this coarse window holds the strip's TE1 near
    # cut-off, spread over the window (te_fraction 0.7) and gripped by the PML:
    # guided in the straight strip, with a window note (in a window twice as
    # large it is guided at 1.5183 with |Im neff| 1.5e-7). A gentle bend lets
    # it into the outer PML with little loss; it must not pass for a bend mode.
    grid = Grid.uniform((-1.5, 2.5), (-1.5, 1.5), cells=(60, 45))
    modes = solve(examples.silicon_strip(), grid, WAVELENGTH, 1, 1.505, include_unguided=True, bend_radius=radius)
    mode = modes[0]
    assert mode.neff.real == pytest.approx(1.505, abs=0.01) and mode.te_fraction < 0.8
    if radius is None:
        assert mode.kind == "guided"
        assert any(note.startswith("the window is too small for the mode at neff 1.50") for note in modes.notes)
    else:
        assert mode.kind == "radiation"


# (d) A silicon strip: loss falls roughly exponentially with R --------------------------


def test_strip_bend_loss_falls_exponentially_with_the_radius():
    grid = Grid.uniform((-1.2, 2.8), (-1.2, 1.2), cells=(50, 30))
    radii = (1.5, 2.0, 2.5)
    modes = [solve(examples.silicon_strip(), grid, WAVELENGTH, 1, bend_radius=r)[0] for r in radii]
    assert all(m.kind == "guided" and m.polarization == "TE" for m in modes)
    losses = np.array([m.loss_db_per_90deg for m in modes])
    slopes = np.diff(np.log(losses)) / np.diff(radii)
    assert np.all(slopes < -4.0), losses  # down by more than e^2 per half micrometre
    assert slopes[0] == pytest.approx(slopes[1], rel=0.2), losses
    shifts = [m.field_shift for m in modes]
    assert shifts[0] > shifts[1] > shifts[2] > 0.0


# (e) Errors ---------------------------------------------------------------------------


@pytest.mark.parametrize("arguments, error, words", [
    ({"bend_radius": 0.0}, ValueError, "positive"),
    ({"bend_radius": -3.0}, ValueError, "positive"),
    ({"bend_radius": float("inf")}, ValueError, "positive"),
    ({"bend_radius": "5"}, TypeError, "micrometres"),
    ({"bend_radius": True}, TypeError, "micrometres"),
    ({"bend_radius": 0.5}, ValueError, "inside the window"),
    ({"bend_radius": 0.8}, ValueError, "inside the window"),
    ({"bend_radius": 5.0, "bend_axis": "z"}, ValueError, "bend_axis"),
    ({"bend_axis": 1}, ValueError, "bend_axis"),
    ({"bend_radius": 5.0, "bend_axis": "y"}, ValueError, "single cell"),
])
def test_bad_bends_are_refused_with_a_clear_message(arguments, error, words):
    with pytest.raises(error, match=words):
        ModeSolver(SLAB, slab_grid(X_IN, X_OUT, 16), pml=0, **arguments)
