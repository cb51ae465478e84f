"""Hostile arguments to the coupling and structure layers: a result, or a TypeError or ValueError.

For each public entry point (the coupling functions, Material, Profile, the shapes and
Structure) a derandomised hypothesis run builds arguments of the wrong type, shape or
size, non-finite, zero, subnormal and huge values, fields without power, on other grids
or at other wavelengths, and functions that fail or return garbage. A call must either
raise TypeError or ValueError with a message, or return a finite, well-formed result:
never another exception, never a floating-point warning (each call turns warnings into
errors). Where a result comes out, the physics it must obey is checked too: a field
couples all its power into itself, and a propagating one overlaps itself with 1, whatever
its scale.
"""

from __future__ import annotations

import dataclasses
import math
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from conftest import python_fuzz_derandomized, python_fuzz_examples
from hypothesis import HealthCheck, given, note, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from tessaline import Circle, Ellipse, Grid, Material, Polygon, Profile, Rectangle, Structure, rasterize, solve
from tessaline.coupling import (
    FunctionField,
    GaussianBeam,
    confinement,
    coupling_efficiency,
    coupling_length,
    gaussian_beam,
    overlap,
    region_fraction,
    supermode_pair,
    user_field,
)
from tessaline.fields.interpolation import FieldSet
from tessaline.grids.grid import COMPONENTS
from tessaline.grids.units import ETA0

pytestmark = pytest.mark.reliability

ORDINARY_ERRORS = (TypeError, ValueError)
# Each run is cheap (tiny grids, no solve): a few hundred examples per entry point,
# always the same ones, so that a failure reproduces (fresh ones under --long-fuzz).
FUZZ = settings(max_examples=python_fuzz_examples(300), derandomize=python_fuzz_derandomized(), deadline=None,
                database=None, print_blob=True,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much])
# Rounding allowed in a normalised self-overlap: a few hundred products summed.
SELF_OVERLAP_TOLERANCE = 1e-9

WAVELENGTH = 1.55
GRID = Grid.uniform((-2.0, 2.0), (-2.0, 2.0), cells=(8, 8))
OTHER_GRID = Grid([-1.5, -0.7, 0.0, 0.4, 1.1, 2.5], np.linspace(-2.0, 1.0, 5))
FAR_GRID = Grid.uniform((10.0, 12.0), (10.0, 12.0), cells=(3, 3))  # meets neither window above
GRIDS = [GRID, OTHER_GRID, FAR_GRID]


class Stranger:
    """An object of a class no function here has heard of."""


JUNK = [None, "x", "", "1.5", b"\x01", True, np.bool_(False), [], (), {}, {1.0}, Stranger(), Decimal("1.5"),
        Decimal("sNaN"), Fraction(1, 3), 10**400, -10**400, 1j, np.array([]), np.zeros((2, 2)), ["1", "2", "3"],
        [[1.0], [1.0, 2.0]], range(3), len]
EDGE_REALS = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1e-300, 1e-160, 1e160, 1e300, -1e300,
              1.7976931348623157e308, 1.55, 2.0]

reals = st.one_of(st.sampled_from(EDGE_REALS), st.floats(allow_nan=True, allow_infinity=True),
                  st.integers(-10**6, 10**6))
numbers = st.one_of(reals, st.complex_numbers(allow_nan=True, allow_infinity=True))
hostile = st.one_of(numbers, st.sampled_from(JUNK))
positive = st.floats(min_value=0.05, max_value=20.0)
pairs = st.one_of(st.tuples(hostile, hostile), st.lists(reals, max_size=3), st.tuples(positive, positive))


def outcome(call):
    """The call's result, or the ordinary error it raised (which must have a message).

    Any other exception, and any warning, fails the example."""
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        try:
            return call()
        except ORDINARY_ERRORS as error:
            assert str(error), f"{type(error).__name__} without a message"
            note(f"refused: {type(error).__name__}: {error}")
            return error


def is_finite(value):
    return bool(np.all(np.isfinite(np.asarray(value))))


# Fields -------------------------------------------------------------------------------


def beam_samples(grid, centre, width, scale, with_ey):
    """A paraxial beam's six components on a grid, H from E by the plane-wave relation in index 1.45,
    times `scale`."""
    def envelope(name):
        x, y = np.meshgrid(*grid.positions(name), indexing="ij")
        return np.exp(-((x - centre[0]) ** 2 + (y - centre[1]) ** 2) / width**2 + 0.7j * x)

    ex, ey = envelope("ex"), (0.3j if with_ey else 0.0) * envelope("ey")
    zero = np.zeros(grid.shape, dtype=complex)
    fields = {"ex": ex, "ey": ey, "ez": zero, "hx": -1.45 / ETA0 * ey, "hy": 1.45 / ETA0 * ex, "hz": zero}
    with np.errstate(all="ignore"):  # building a huge or a NaN field is the point here
        return {name: scale * v for name, v in fields.items()}


SCALES = [0.0, 5e-324, 1e-310, 1e-200, 1e-30, 1.0, -1j, 1e30, 1e200, 1e300, math.nan, math.inf]


@st.composite
def field_sets(draw):
    grid = draw(st.sampled_from(GRIDS))
    centre = draw(st.tuples(st.floats(-2.5, 2.5), st.floats(-2.5, 2.5)))
    values = beam_samples(grid, centre, draw(st.floats(0.2, 3.0)), draw(st.sampled_from(SCALES)), draw(st.booleans()))
    if draw(st.integers(0, 3)) == 0:  # one component spoilt
        name = draw(st.sampled_from(COMPONENTS))
        values[name] = draw(st.one_of(
            st.sampled_from(JUNK),
            hnp.arrays(np.complex128, st.sampled_from([grid.shape, (3, 3), (0, 0), (grid.shape[0],)]),
                       elements=st.complex_numbers(allow_nan=True, allow_infinity=True, width=128))))
    wavelength = draw(st.one_of(st.just(WAVELENGTH), st.just(1.3), hostile))
    target = draw(st.sampled_from([grid, grid, "grid", None]))
    return FieldSet(grid=target, wavelength=wavelength, label="fuzz", **values)


@st.composite
def formulas(draw):
    if draw(st.booleans()):
        waist = draw(st.one_of(positive, st.sampled_from([1e-300, 1e-6, 1e6, 1e300])))
        centre = draw(st.tuples(st.floats(-3.0, 3.0), st.floats(-3.0, 3.0)))
        index = draw(st.one_of(st.just(1.444), st.sampled_from([1e-300, 1e300])))
        return outcome(lambda: gaussian_beam(waist, centre, draw(st.sampled_from(["x", "y"])), wavelength=WAVELENGTH,
                                             n=index))
    returned = draw(st.one_of(hostile, st.sampled_from(["ex", "scaled", "raises", "no H", "both"])))
    scale = draw(st.sampled_from(SCALES))

    def function(x, y):
        envelope = np.exp(-(x**2 + y**2))
        with np.errstate(all="ignore"):
            if returned == "raises":
                raise ZeroDivisionError("the user's own mistake")
            if returned == "ex":
                return {"ex": envelope}
            if returned == "scaled":
                return {"ex": scale * envelope, "hy": scale * envelope / ETA0}
            if returned == "no H":
                return {"ey": envelope}
            if returned == "both":
                return {"ex": envelope, "EX": envelope}
            return returned

    index = draw(st.sampled_from([1.0, None]))
    return outcome(lambda: user_field(function, wavelength=WAVELENGTH, n=index))


operands = st.one_of(field_sets(), formulas(), st.sampled_from(JUNK))


def check_self_overlap(field, propagating=False):
    """A field with E and H couples all its power into itself; its power overlap with itself is
    ``Re P / |P|`` of its flux P, real and at most 1 in magnitude, and 1 for a propagating field."""
    efficiency = outcome(lambda: coupling_efficiency(field, field))
    assert isinstance(efficiency, Exception) or abs(efficiency - 1.0) < SELF_OVERLAP_TOLERANCE, efficiency
    power = outcome(lambda: overlap(field, field, "power"))
    if isinstance(power, Exception):
        return
    assert power.imag == 0 and abs(power.real) <= 1.0 + SELF_OVERLAP_TOLERANCE, power
    assert not propagating or abs(power - 1.0) < SELF_OVERLAP_TOLERANCE, power


@FUZZ
@given(a=operands, b=operands, kind=st.one_of(st.sampled_from(["lorentz", "power"]), hostile),
       normalized=st.one_of(st.booleans(), hostile))
def test_overlap_and_coupling_efficiency_return_finite_values_or_refuse(a, b, kind, normalized):
    result = outcome(lambda: overlap(a, b, kind, normalized))
    assert isinstance(result, Exception) or (isinstance(result, complex) and is_finite(result)), result
    efficiency = outcome(lambda: coupling_efficiency(a, b))
    assert isinstance(efficiency, Exception) or 0.0 <= efficiency <= 1.0, efficiency
    for field in (a, b):
        if isinstance(field, FieldSet):
            check_self_overlap(field)


regions = st.one_of(
    st.tuples(st.tuples(reals, reals), st.tuples(reals, reals)),
    st.sampled_from([np.ones(GRID.shape, dtype=bool), np.zeros(GRID.shape, dtype=bool), np.ones((3, 3), dtype=bool),
                     np.ones(GRID.shape), Circle((0.0, 0.0), 1.0, 1.5), Rectangle((0.5, 0.5), (1.0, 2.0), 1.5)]),
    st.sampled_from(JUNK))


@FUZZ
@given(field=operands, region=regions, grid=st.one_of(st.sampled_from(GRIDS), st.sampled_from(JUNK)))
def test_confinement_and_region_fraction_return_shares_or_refuse(field, region, grid):
    share = outcome(lambda: confinement(field, region))
    assert isinstance(share, Exception) or is_finite(share), share
    fraction = outcome(lambda: region_fraction(grid, region))
    if not isinstance(fraction, Exception):
        assert fraction.shape == grid.shape and np.all((fraction >= 0) & (fraction <= 1))


@FUZZ
@given(waist=st.one_of(hostile, pairs, positive), center=st.one_of(hostile, pairs),
       polarisation=st.one_of(st.sampled_from(["x", "y", "z", "X"]), hostile),
       wavelength=st.one_of(st.just(WAVELENGTH), hostile), n=st.one_of(st.just(1.444), hostile))
def test_a_gaussian_beam_is_a_unit_power_beam_or_refused(waist, center, polarisation, wavelength, n):
    beam = outcome(lambda: gaussian_beam(waist, center, polarisation, wavelength=wavelength, n=n))
    direct = outcome(lambda: GaussianBeam(waist, center, polarisation, wavelength, n))
    assert type(beam) is type(direct)  # the class checks what the function checks
    if isinstance(beam, Exception):
        return
    sampled = outcome(lambda: beam.on_grid(GRID))
    assert all(is_finite(sampled.field(c)) for c in COMPONENTS)
    # The beam into its own samples: 1, narrow, wide or far off axis, or a clear refusal.
    efficiency = outcome(lambda: coupling_efficiency(beam, sampled))
    assert isinstance(efficiency, Exception) or abs(efficiency - 1.0) < SELF_OVERLAP_TOLERANCE, efficiency
    check_self_overlap(sampled, propagating=True)


CENTRED_PATTERN = np.exp(-(GRID.x_centres[:, None] ** 2 + GRID.y_centres[None, :] ** 2))


def mostly(valid, bad):
    """`valid` three times in four, else a value of `bad`: hostile arguments one or two at a time."""
    return st.one_of(st.just(valid), st.just(valid), st.just(valid), bad)


component_values = st.one_of(
    hostile,
    hnp.arrays(np.complex128, st.sampled_from([GRID.shape, (3, 3), (0,), (1,)]),
               elements=st.complex_numbers(allow_nan=True, allow_infinity=True, width=128)))
sources = st.one_of(
    st.builds(lambda scale, extra: {"ex": scale * CENTRED_PATTERN, **extra}, st.sampled_from(SCALES),
              st.fixed_dictionaries({}, optional={"hy": component_values, "Ey": component_values})),
    st.dictionaries(st.sampled_from(["ex", "ey", "hx", "hy", "EX", "ez", "e", "", 1, None, 1.5, b"ex", (1,)]),
                    component_values, max_size=4),
    st.builds(lambda value: (lambda x, y: value), hostile),
    st.sampled_from(JUNK))


@FUZZ
@given(source=sources, wavelength=mostly(WAVELENGTH, hostile), grid=mostly(GRID, st.sampled_from(JUNK)),
       n=st.one_of(st.sampled_from([None, 1.0]), mostly(1.0, hostile)),
       located=st.one_of(st.just("staggered"), mostly("centres", hostile)), label=mostly("user", hostile))
def test_user_fields_are_finite_fields_or_refused(source, wavelength, grid, n, located, label):
    field = outcome(lambda: user_field(source, wavelength=wavelength, grid=grid, n=n, located=located, label=label))
    if isinstance(field, FunctionField):
        field = outcome(lambda: field.on_grid(GRID))
    if isinstance(field, FieldSet):
        assert all(field.field(c).shape == GRID.shape and is_finite(field.field(c)) for c in COMPONENTS)
        check_self_overlap(field)


# Couplers -----------------------------------------------------------------------------


# Attributes of a mode replaced by wrong values, one at a time.
SPOILT_ATTRIBUTES = [("neff", v) for v in (math.nan, math.inf, "2.8", None, True, 1e300)] + \
    [("wavelength", v) for v in (0.0, -1.55, math.nan, "1.55", 1.3, 10**400)] + \
    [("grid", v) for v in ("grid", None)] + [("label", 3)]


@pytest.fixture(scope="module")
def supermodes():
    """The four supermodes of two silicon slabs (a 1-D solve, one cell along x), and copies of them
    with a wrong attribute, scaled fields or as bare fields."""
    slabs = Structure(Material(1.444), [Rectangle((0.0, s * 0.26), (10.0, 0.22), Material(3.48)) for s in (-1, 1)])
    modes = list(solve(slabs, Grid([-0.5, 0.5], np.linspace(-2.0, 2.0, 201)), WAVELENGTH, 4,
                       walls=("electric", "electric"), pml_low=(False, False), pml=0))
    variants = [dataclasses.replace(modes[0], **{name: value}) for name, value in SPOILT_ATTRIBUTES]
    with np.errstate(all="ignore"):
        variants += [dataclasses.replace(m, **{c: scale * m.field(c) for c in COMPONENTS})
                     for m in modes[:2] for scale in SCALES]
    variants += [m.on_grid(m.grid) for m in modes]
    return modes, variants


@FUZZ
@given(data=st.data())
def test_supermode_pairs_and_coupling_lengths_are_found_or_refused(supermodes, data):
    modes, variants = supermodes
    choices = st.one_of(st.sampled_from(modes), st.sampled_from(variants), st.sampled_from(JUNK))
    chosen = data.draw(st.one_of(st.lists(choices, max_size=5), st.sampled_from(JUNK)), label="modes")
    polarization = data.draw(st.one_of(st.sampled_from([None, "TE", "TM"]), hostile), label="polarization")
    pair = outcome(lambda: supermode_pair(chosen, polarization))
    if not isinstance(pair, Exception):
        assert 0 < coupling_length(*pair) < math.inf
    even, odd = data.draw(choices, label="even"), data.draw(choices, label="odd")
    length = outcome(lambda: coupling_length(even, odd))
    assert isinstance(length, Exception) or 0 < length < math.inf, length


# Structure ----------------------------------------------------------------------------


def is_divisible_tensor(tensor):
    return tensor.shape == (3, 3) and is_finite(tensor) and np.all(np.abs(np.diag(tensor)) > 0)


tensors = st.one_of(hostile, st.lists(numbers, min_size=3, max_size=3),
                    hnp.arrays(np.complex128, st.sampled_from([(3,), (3, 3), (2,), (3, 3, 1)]),
                               elements=st.complex_numbers(allow_nan=True, allow_infinity=True, width=128)))
wavelength_functions = st.builds(lambda value: (lambda wavelength: value), hostile)


@FUZZ
@given(n=st.one_of(st.none(), tensors, wavelength_functions), eps=st.one_of(st.none(), tensors, wavelength_functions),
       mu=st.one_of(st.just(1.0), tensors), name=st.one_of(st.none(), st.just("m"), hostile))
def test_materials_hold_finite_tensors_or_are_refused(n, eps, mu, name):
    material = outcome(lambda: Material(n, eps=eps, mu=mu, name=name))
    if isinstance(material, Exception):
        return
    assert is_divisible_tensor(material.mu)
    if material.is_dispersive:
        material = outcome(lambda: material.at(WAVELENGTH, allow_extrapolation=True))
        if isinstance(material, Exception):
            return
    assert is_divisible_tensor(material.eps)
    assert math.isfinite(material.max_index)
    background = outcome(lambda: Structure(material))
    if isinstance(background, Structure):
        # A background carries waves: every principal permittivity has a positive real part.
        assert np.all(np.linalg.eigvals(material.eps).real > 0)


PROFILE_OUTPUTS = ["scalar", "per point", "tensor", "tensor per point", "transposed", "raises", "grows"]


def profile_function(kind, value):
    """A profile function of one of the output kinds above, made of `value` where it returns numbers."""
    def function(x, y):
        with np.errstate(all="ignore"):
            if kind == "raises":
                raise KeyError("the user's own mistake")
            if kind == "per point":
                return np.full(x.shape, value) if isinstance(value, (int, float, complex)) else value
            if kind == "tensor":
                return value * np.eye(3) if isinstance(value, (int, float, complex)) else value
            if kind == "tensor per point":
                return np.multiply.outer(np.eye(3), np.full(x.shape, value)) if isinstance(value, (int, float)) \
                    else value
            if kind == "transposed":
                return np.ones((x.size, 3, 3))
            if kind == "grows":
                return 2.0 + np.exp(value * x) if isinstance(value, float) else value
            return value
    return function


@FUZZ
@given(output=st.sampled_from(PROFILE_OUTPUTS), value=st.one_of(st.sampled_from(EDGE_REALS), numbers,
                                                                  st.sampled_from(JUNK)),
       region=st.one_of(st.none(), st.sampled_from([Rectangle((0.0, 0.0), (1.0, 1.0), 1.0),
                                                     Circle((1e300, 0.0), 1e299, 1.0)]), st.sampled_from(JUNK)),
       kind=st.one_of(st.sampled_from(["index", "permittivity"]), hostile),
       name=st.one_of(st.none(), hostile), background=st.sampled_from([1.444, None]))
def test_profiles_sample_finite_permittivities_or_are_refused(output, value, region, kind, name, background):
    profile = outcome(lambda: Profile(profile_function(output, value), region=region, kind=kind, name=name))
    if isinstance(profile, Exception):
        return
    if background is None and profile.region is None:
        structure = outcome(lambda: Structure(profile))
    else:
        structure = outcome(lambda: Structure(background or 1.444, [profile]))
    if isinstance(structure, Exception):
        return
    raster = outcome(lambda: rasterize(structure, Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(4, 3))))
    if isinstance(raster, Exception):
        return
    assert is_finite(raster.eps) and np.all(np.abs(raster.eps[[0, 1, 2], [0, 1, 2]]) > 0)
    if background is None and profile.region is None:
        # The profile is the cladding: waves propagate where it meets the window's edge.
        edge = np.concatenate((raster.material_ids[[0, -1], :].ravel(), raster.material_ids[:, [0, -1]].ravel()))
        assert all(np.all(np.linalg.eigvals(raster.materials[k].eps).real > 0) for k in edge)


SHAPES = {
    "rectangle": lambda a, b, material, vertices: Rectangle(a, b, material),
    "rectangle from bounds": lambda a, b, material, vertices: Rectangle.from_bounds(a, b, material),
    "ellipse": lambda a, b, material, vertices: Ellipse(a, b, material),
    "circle": lambda a, b, material, vertices: Circle(a, b, material),
    "polygon": lambda a, b, material, vertices: Polygon(vertices, material),
}
# Coordinates up to 1e100 um: beyond about 1e154 the squares and products in the shapes' areas and bounds overflow.
coordinates = st.one_of(st.floats(-1e100, 1e100), st.sampled_from([math.nan, math.inf, -math.inf, 0.0, -1.0]))
points = st.one_of(st.tuples(coordinates, coordinates), st.sampled_from(JUNK), st.lists(coordinates, max_size=3))
materials = st.one_of(st.sampled_from([Material(1.5), Material(eps=-2.0 + 0.1j), 1.5, 3.48 + 0.01j]), hostile)


@FUZZ
@given(shape=st.sampled_from(sorted(SHAPES)), a=points, b=st.one_of(points, coordinates), material=materials,
       vertices=st.one_of(st.lists(points, max_size=5), st.sampled_from(JUNK)), background=materials)
def test_shapes_and_structures_are_built_with_finite_bounds_or_refused(shape, a, b, material, vertices, background):
    built = outcome(lambda: SHAPES[shape](a, b, material, vertices))
    if isinstance(built, Exception):
        return
    assert is_finite(built.bounds())
    structure = outcome(lambda: Structure(background, [built]))
    if isinstance(structure, Structure):
        assert np.all(np.linalg.eigvals(structure.background.eps).real > 0)


def test_a_window_edge_wholly_in_lossless_metal_solves_without_warnings():
    # A strip in a silica-filled metal box that reaches every edge of the window:
    # the default PML is sized as for vacuum (the boundary has no real index), and
    # the wall-line count has no real index to compare there either.
    import warnings

    from tessaline import SILICA, SILICON, Grid, Material, Rectangle, Structure, solve

    guide = Structure(SILICA, [Rectangle((0.0, 0.0), (20.0, 20.0), Material(eps=-20.0)),
                               Rectangle((0.0, 0.0), (1.6, 1.6), SILICA),
                               Rectangle((0.0, 0.0), (0.5, 0.22), SILICON)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        modes = solve(guide, Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(40, 40)), 1.55)
    assert len(modes) >= 1 and 1.444 < modes[0].neff.real < 3.48
