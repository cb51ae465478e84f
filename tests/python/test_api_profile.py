"""Custom index profiles: the parabolic slab against the harmonic-oscillator spectrum, sampling at each
component's position, agreement with the same structure built from shapes, and refusal of bad functions."""

import numpy as np
import pytest

from tessaline import (
    Circle,
    Grid,
    Material,
    Profile,
    Rectangle,
    Structure,
    rasterize,
    solve,
)
from tessaline.grids.grid import component_on_centres
from tessaline.structure.raster import pixel_bounds

WAVELENGTH = 1.55
K0 = 2 * np.pi / WAVELENGTH

# Parabolic slab eps(y) = N0^2 - A^2 y^2 (A in 1/um), invariant along x. For the
# field Ex(y) parallel to the layers the wave equation is exactly the scalar one,
# Ex'' + k0^2 eps(y) Ex = beta^2 Ex: a harmonic oscillator whose eigenvalues
# k0^2 N0^2 - beta^2 = k0 A (2m + 1) give neff_m^2 = N0^2 - (2m + 1) A / k0.
N0, A = 2.0, 0.4
# Half window 0 < y < 4 um: the ground state's width 1/sqrt(k0 A) is 0.79 um, so the
# m = 4 state has decayed to 1e-3 of its peak at the wall; eps stays above 1.4.
HALF_WIDTH, CELL = 4.0, 0.02


def parabolic(x, y):
    return np.sqrt(N0**2 - A**2 * y**2)


def oscillator_neff(m):
    return np.sqrt(N0**2 - (2 * m + 1) * A / K0)


@pytest.mark.parametrize("wall, orders", [("magnetic", (0, 2, 4)), ("electric", (1, 3))])
def test_the_parabolic_slab_has_the_harmonic_oscillator_spectrum(wall, orders):
    # A magnetic wall at y = 0 (Ex tangential and free) keeps the even states,
    # an electric one the odd states.
    grid = Grid([-0.5, 0.5], np.linspace(0.0, HALF_WIDTH, round(HALF_WIDTH / CELL) + 1))
    modes = solve(Structure(Profile(parabolic)), grid, WAVELENGTH, 2 * len(orders) + 2, walls=("electric", wall),
                  pml_low=(False, False), pml=0)
    te = [m for m in modes if m.te_fraction > 0.5][: len(orders)]
    assert len(te) == len(orders)
    found = np.array([m.neff.real for m in te])
    exact = oscillator_neff(np.array(orders))
    # Second-order differences: the error grows with the order as (2m + 1)^2 (h/w)^2.
    tolerance = 3e-6 * (2 * np.array(orders) + 1) ** 2
    assert np.all(np.abs(found - exact) < tolerance), (found - exact, tolerance)


def test_the_profile_converges_at_second_order_to_the_oscillator():
    errors = []
    for cell in (0.04, 0.02):
        grid = Grid([-0.5, 0.5], np.linspace(0.0, HALF_WIDTH, round(HALF_WIDTH / cell) + 1))
        modes = solve(Structure(Profile(parabolic)), grid, WAVELENGTH, 1, walls=("electric", "magnetic"),
                      pml_low=(False, False), pml=0)
        errors.append(abs(modes[0].neff.real - oscillator_neff(0)))
    assert 3.0 < errors[0] / errors[1] < 5.0, errors


@pytest.mark.parametrize("averaging", [True, False])
def test_each_permittivity_row_is_sampled_at_its_own_field_position(averaging):
    def diffused(x, y):
        return 1.5 + 0.3 * np.exp(-(x**2 + (y - 0.2) ** 2))

    grid = Grid.uniform((-1.0, 1.2), (-0.7, 1.1), cells=(11, 9))
    raster = rasterize(Structure(Profile(diffused)), grid, averaging=averaging)
    for i, name in enumerate(("ex", "ey", "ez")):
        x, y = grid.positions(name)
        expected = diffused(x[:, None], y[None, :]) ** 2
        assert np.allclose(raster.eps[i, i], expected, rtol=1e-15, atol=0)
    off = ~np.eye(3, dtype=bool)
    assert not np.any(raster.eps[off]) and raster.is_diagonal
    assert np.array_equal(raster.mu, np.broadcast_to(np.eye(3)[:, :, None, None], raster.mu.shape))
    # The index map at the cell centres is the profile there.
    centres = np.array([raster.materials[k].max_index for k in raster.material_ids.ravel()]).reshape(grid.shape)
    assert np.allclose(centres, diffused(grid.x_centres[:, None], grid.y_centres[None, :]), rtol=1e-15)


def test_a_tensor_profile_fills_every_component_at_its_row_position():
    def tensor(x, y):
        zero = np.zeros_like(x)
        return np.array([[2.0 + x, 0.1 * y, zero], [0.1 * y, 2.5 + zero, zero], [zero, zero, 3.0 + y]])

    grid = Grid.uniform((0.0, 1.0), (0.0, 1.0), cells=(5, 4))
    raster = rasterize(Structure(Profile(tensor, kind="permittivity")), grid)
    for i, name in enumerate(("ex", "ey", "ez")):
        x, y = grid.positions(name)
        xx, yy = np.meshgrid(x, y, indexing="ij")
        expected = tensor(xx.ravel(), yy.ravel())[i].reshape((3,) + grid.shape)
        for j in range(3):
            assert np.allclose(raster.eps[i, j], expected[j], rtol=1e-15, atol=0), (i, j)
    assert not raster.is_diagonal


SLAB_CORE, SLAB_CLAD, HALF_THICKNESS = 3.48, 1.444, 0.11


def step(x, y):
    return np.where(np.abs(y) <= HALF_THICKNESS, SLAB_CORE, SLAB_CLAD)


def test_a_step_given_as_a_function_is_the_slab_built_from_shapes():
    # Edges every 0.025 um: no sample point lies on the interfaces at +-0.11 um.
    grid = Grid([-0.5, 0.5], np.linspace(0.0, 1.5, 61))
    shapes = Structure(Material(SLAB_CLAD), [Rectangle((0.0, 0.0), (10.0, 2 * HALF_THICKNESS), Material(SLAB_CORE))])
    function = Structure(Profile(step))
    first, second = (rasterize(s, grid, averaging=False) for s in (shapes, function))
    assert np.array_equal(first.eps, second.eps) and np.array_equal(first.mu, second.mu)
    options = {"walls": ("electric", "magnetic"), "pml_low": (False, False), "pml": 0, "averaging": False}
    a, b = (solve(s, grid, WAVELENGTH, 1, **options) for s in (shapes, function))
    assert a[0].neff == pytest.approx(b[0].neff, rel=1e-12, abs=0)


@pytest.mark.parametrize("shape", [lambda material: Rectangle((0.05, -0.02), (0.5, 0.22), material),
                                   lambda material: Circle((0.0, 0.1), 0.33, material)])
def test_a_constant_profile_in_a_region_averages_like_the_shape(shape):
    # The pixels the region's boundary crosses mix the profile's value with the
    # cladding exactly as they mix the shape's material.
    grid = Grid.uniform((-0.6, 0.6), (-0.5, 0.6), cells=(13, 12))
    built = rasterize(Structure(Material(1.444), [shape(Material(3.48))]), grid)
    profiled = rasterize(Structure(Material(1.444), [Profile(lambda x, y: 3.48, region=shape(1.0))]), grid)
    assert np.allclose(built.eps, profiled.eps, rtol=1e-13, atol=0)
    assert np.array_equal(built.mu, profiled.mu)


def test_a_graded_layer_mixes_its_sampled_value_at_its_boundary_pixels():
    # A layer 0.13 < y < 0.61 um across the window, eps = 4 + x + y inside, in
    # eps = 2: in a pixel its boundary crosses, with the layer's share f of the
    # pixel, eps_xx (parallel to the interface) is the arithmetic mean
    # f eps(sample) + (1 - f) 2 and eps_yy (normal to it) the harmonic one.
    def linear(x, y):
        return 4.0 + x + y

    low, high, clad = 0.13, 0.61, 2.0
    grid = Grid.uniform((-0.5, 0.5), (-0.3, 0.9), cells=(5, 12))
    layer = Profile(linear, region=Rectangle.from_bounds((-1.0, 1.0), (low, high), 1.0), kind="permittivity")
    raster = rasterize(Structure(Material(eps=clad), [layer]), grid)
    for i, name in ((0, "ex"), (1, "ey")):
        x, y = grid.positions(name)
        _, on_y = component_on_centres(name)
        _, lo, hi = pixel_bounds(grid.y_edges, on_y)
        share = np.clip(np.minimum(hi, high) - np.maximum(lo, low), 0.0, None) / (hi - lo)
        mixed = (share > 0) & (share < 1)
        assert np.count_nonzero(mixed) == 2
        f = share[None, mixed]
        sampled = linear(x[:, None], y[None, mixed])
        expected = f * sampled + (1 - f) * clad if i == 0 else 1 / (f / sampled + (1 - f) / clad)
        assert np.allclose(raster.eps[i, i][:, mixed], expected, rtol=1e-13, atol=0), i
        full = share == 1
        assert np.allclose(raster.eps[i, i][:, full], linear(x[:, None], y[None, full]), rtol=1e-14, atol=0)


def test_a_profile_inside_a_fibre_core_is_painted_over_the_background():
    core = Circle((0.0, 0.0), 0.5, 1.0)
    graded = Profile(lambda x, y: 1.46 - 0.02 * (x**2 + y**2) / 0.25, region=core, name="graded core")
    structure = Structure(Material(1.444), [graded])
    assert structure.materials[1] is graded.material and structure.material_ids() == [0, 1]
    assert graded.material.max_index == pytest.approx(1.46)
    grid = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(20, 20))
    raster = rasterize(structure, grid, averaging=False)
    x, y = grid.positions("ex")
    r2 = x[:, None] ** 2 + y[None, :] ** 2
    inside = r2 <= 0.25
    assert np.allclose(raster.eps[0, 0][inside], (1.46 - 0.02 * r2[inside] / 0.25) ** 2, rtol=1e-15)
    assert np.all(raster.eps[0, 0][~inside] == 1.444**2)
    assert "graded core" in repr(graded)


@pytest.mark.parametrize("function, kind, message", [
    (lambda x, y: np.ones((x.size, 2)), "index", r"returned shape \(\d+, 2\) for \d+ points; expected \(\d+,\)"),
    (lambda x, y: np.ones((3, 3, x.size)), "index", r"expected \(\d+,\) \(one index per point\)$"),
    (lambda x, y: np.ones((2, 2)), "permittivity", r"expected .* or \(3, 3, m\)"),
    (lambda x, y: np.full(x.shape, np.nan), "index", "non-finite index"),
    (lambda x, y: np.full(x.shape, np.inf), "permittivity", "non-finite permittivity"),
    (lambda x, y: ["a"] * x.size, "index", "not an array of numbers"),
    (lambda x, y: -1.5 + 0 * x, "index", "positive real part"),
    (lambda x, y: 0 * x, "permittivity", "zero permittivity"),
    (lambda x, y: 1 / 0, "index", "raised ZeroDivisionError"),
    (lambda x, y: "2.0", "index", "not an array of numbers"),
    (lambda x, y: np.full(x.shape, True), "permittivity", "not an array of numbers"),
    (lambda x, y: 1e200 + 0 * x, "index", r"index 1e\+200\+0j at \(x, y\) = \(0, 0\) um squares to a permittivity "
                                        "beyond double precision"),
    (lambda x, y: 1e-200 + 0 * x, "index", "zero permittivity"),
    (lambda x, y: 1e-320 + 0 * x, "permittivity", "zero permittivity"),
])
def test_a_bad_function_output_is_a_clear_value_error(function, kind, message):
    with pytest.raises(ValueError, match=message):
        Profile(function, kind=kind)


def test_a_function_bad_only_away_from_its_probe_is_refused_when_sampled():
    profile = Profile(lambda x, y: np.sqrt(2.25 - y), name="root")  # complex sqrt of a negative float: NaN
    grid = Grid.uniform((-1.0, 1.0), (0.0, 3.0), cells=(4, 6))
    with pytest.warns(RuntimeWarning), pytest.raises(ValueError, match=r"'root'.*non-finite index at \(x, y\)"):
        rasterize(Structure(profile), grid)


@pytest.mark.parametrize("arguments, error, message", [
    ((1.5,), TypeError, "function of"),
    ((parabolic, "core"), TypeError, "region must be"),
    ((parabolic, Profile(parabolic)), TypeError, "region must be"),
    ((parabolic, None, "tensor"), ValueError, "unknown profile kind 'tensor'; use one of 'index', 'permittivity'"),
])
def test_bad_profile_arguments_are_refused(arguments, error, message):
    with pytest.raises(error, match=message):
        Profile(*arguments)


@pytest.mark.parametrize("x, y, error, message", [
    ([0.0, 1.0], [0.0], ValueError, "as many x as y coordinates, got 2 and 1"),
    ([0.0, np.nan], [0.0, 0.0], ValueError, "finite coordinates"),
    ([0.0, 10**400], [0.0, 0.0], ValueError, "finite coordinates"),
    (["0.0"], [0.0], TypeError, "real numbers"),
    ([1j], [0.0], TypeError, "not complex"),
])
def test_sample_points_that_are_not_finite_coordinates_are_refused(x, y, error, message):
    with pytest.raises(error, match=message):
        Profile(parabolic).permittivity(x, y)


def test_a_region_far_from_the_origin_is_probed_inside_it():
    # The centre of a box near the largest double is probed without overflowing to infinity.
    profile = Profile(lambda x, y: 2.0 + 0 * x, region=Rectangle((1.7e308, 0.0), (1e307, 1.0), 1.0))
    assert profile.material.eps[0, 0] == 4.0


def metal_away_from_the_core(x, y):
    return np.where(x**2 + y**2 < 0.04, 2.25, -2.0)


@pytest.mark.parametrize("structure, message", [
    (lambda: rasterize(Structure(Profile(lambda x, y: -2.0 + 0 * x, kind="permittivity")), METAL_GRID),
     r"the background profile '<lambda>' at \(x, y\) = \(-0\.9, -0\.9\) um, on the window's edge, has a "
     r"principal permittivity -2"),
    (lambda: rasterize(Structure(Profile(metal_away_from_the_core, kind="permittivity")), METAL_GRID),
     r"the background profile 'metal_away_from_the_core' at \(x, y\) = \(-0\.9, -0\.9\) um, on the window's "
     r"edge, has a principal permittivity -2"),
    (lambda: rasterize(Structure(Profile(lambda x, y: np.where(x > 0.85, -1.0 + 0.1j, 2.0), kind="permittivity",
                                         name="metal side")), METAL_GRID),
     r"'metal side' at \(x, y\) = \(0\.9, -0\.9\) um, on the window's edge, has a principal permittivity "
     r"-1\+0\.1j"),
])
def test_a_background_profile_that_is_a_metal_at_the_window_edge_is_refused(structure, message):
    with pytest.raises(ValueError, match=message + ".*no cladding index"):
        structure()


METAL_GRID = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(10, 10))


@pytest.mark.parametrize("structure", [
    # A metal inside the window, the background dielectric at its edge.
    lambda: Structure(Profile(lambda x, y: np.where(x**2 + y**2 < 0.25, -2.0, 2.25), kind="permittivity")),
    # The metal background covered at the edge by a dielectric frame.
    lambda: Structure(Profile(metal_away_from_the_core, kind="permittivity"),
                      [Rectangle.from_bounds(x, y, 1.444) for x, y in (((-2, 2), (0.6, 2)), ((-2, 2), (-2, -0.6)),
                                                                       ((0.6, 2), (-2, 2)), ((-2, -0.6), (-2, 2)))]),
    # A metal profile in a region, like any metal shape.
    lambda: Structure(1.444, [Profile(lambda x, y: -2.0 + 0 * x, region=Circle((0.0, 0.0), 0.3, 1.0),
                                      kind="permittivity")]),
])
def test_a_metal_inside_the_window_is_rasterised(structure):
    eps = rasterize(structure(), METAL_GRID).eps[0, 0]
    assert np.min(eps.real) < 0  # the metal is there
    assert np.all(eps[[0, -1], :].real > 0) and np.all(eps[:, [0, -1]].real > 0)  # and not at the edge


def test_a_region_profile_is_not_a_background():
    profile = Profile(lambda x, y: 2.0, region=Rectangle((0, 0), (1, 1), 1.0))
    with pytest.raises(TypeError, match="background must be a Material"):
        Structure(profile)
