"""Dispersive materials: the models against closed forms, the library against published indices,
derivatives against finite differences, validity ranges, anisotropic tensors, tables and functions."""

import math
import pickle

import numpy as np
import pytest

from tessaline import Grid, Material, Rectangle, Structure, rasterize, rotation_matrix
from tessaline.structure import material_library as lib
from tessaline.structure.dispersion import (
    C0_UM_PER_S,
    HC_EV_UM,
    Anisotropic,
    Cauchy,
    Constant,
    DrudeLorentz,
    FunctionModel,
    Lorentz,
    Sellmeier,
    Tabulated,
    uniaxial,
)
from tessaline.structure.materials import as_material

# The library against published values ----------------------------------------------------------

# (material, wavelength in um, published index, tolerance, source)
PUBLISHED_INDICES = [
    # Malitson, JOSA 55, 1205 (1965): fused silica at 20 degC.
    (lib.SIO2, 1.55, 1.44402, 2e-5, "Malitson 1965"),
    (lib.SIO2, 0.6328, 1.4570, 1e-4, "Malitson 1965 (HeNe line)"),
    (lib.SIO2, 0.5893, 1.4584, 1e-4, "Malitson 1965 (sodium D line)"),
    # Silicon: 3.4757 at 1.55 um is Li's evaluation (J. Phys. Chem. Ref. Data 9, 561, 1980);
    # Salzberg & Villa's prism data, which the library's Sellmeier fits, lie 2e-3 above it there.
    (lib.SI, 1.55, 3.4757, 2.5e-3, "Li 1980"),
    # Room-temperature silicon in the mid infrared, where the data sets agree to a few 1e-4.
    (lib.SI, 4.0, 3.4255, 5e-4, "infrared handbook value"),
    (lib.SI, 5.0, 3.4223, 5e-4, "infrared handbook value"),
    (lib.SI, 10.0, 3.4176, 5e-4, "infrared handbook value"),
    # Luke et al., Opt. Lett. 40, 4823 (2015): LPCVD Si3N4.
    (lib.SI3N4, 1.55, 1.996, 1e-3, "Luke 2015"),
    # Zelmon, Small & Jundt, JOSA B 14, 3319 (1997): congruent LiNbO3.
    (lib.LINBO3_ORDINARY, 1.55, 2.2111, 1e-4, "Zelmon 1997"),
    (lib.LINBO3_EXTRAORDINARY, 1.55, 2.1376, 1e-4, "Zelmon 1997"),
    (lib.LINBO3_ORDINARY, 1.064, 2.2321, 1e-3, "Zelmon 1997 (Nd:YAG line)"),
    (lib.LINBO3_EXTRAORDINARY, 1.064, 2.1560, 1e-3, "Zelmon 1997 (Nd:YAG line)"),
    (lib.LINBO3_ORDINARY, 0.6328, 2.2865, 1e-3, "congruent LiNbO3 at the HeNe line"),
    (lib.LINBO3_EXTRAORDINARY, 0.6328, 2.2022, 1e-3, "congruent LiNbO3 at the HeNe line"),
    # InP: Pettit & Turner, J. Appl. Phys. 36, 2081 (1965); measurements at 1.55 um span 3.164-3.17.
    (lib.INP, 1.55, 3.167, 5e-3, "Pettit & Turner 1965 and later measurements"),
    (lib.INP, 1.30, 3.205, 5e-3, "Pettit & Turner 1965 and later measurements"),
]


@pytest.mark.parametrize("material, wavelength, published, tolerance, source", PUBLISHED_INDICES,
                         ids=[f"{m.name}@{w}" for m, w, *_ in PUBLISHED_INDICES])
def test_library_indices_match_published_values(material, wavelength, published, tolerance, source):
    constant = material.at(wavelength)
    assert not constant.is_dispersive
    assert constant.index.real == pytest.approx(published, abs=tolerance), source
    assert constant.index.imag == 0.0  # transparent dielectrics in their ranges
    assert constant.name == material.name


# Johnson & Christy, Phys. Rev. B 6, 4370 (1972), Table 1: (photon energy eV, n, k).
JC_GOLD = [(0.64, 0.92, 13.78), (0.89, 0.43, 9.519), (1.26, 0.22, 6.350), (1.64, 0.14, 4.542),
           (2.01, 0.21, 3.272), (2.38, 0.62, 2.081)]
JC_SILVER = [(0.64, 0.24, 14.08), (0.89, 0.13, 10.10), (1.26, 0.04, 6.992), (1.64, 0.03, 5.242),
             (2.01, 0.06, 4.152), (2.38, 0.05, 3.324)]
METAL_CASES = [(metal, energy, n, k) for metal, table in ((lib.AU, JC_GOLD), (lib.AG, JC_SILVER),
                                                         (lib.AU_JC, JC_GOLD), (lib.AG_JC, JC_SILVER))
               for energy, n, k in table]


@pytest.mark.parametrize("metal, energy, n, k", METAL_CASES, ids=[f"{m.name}@{e}eV" for m, e, _, _ in METAL_CASES])
def test_metals_against_johnson_and_christy(metal, energy, n, k):
    # Rakic et al.'s Lorentz-Drude fits (AU, AG) were made to other films' data and lie up to
    # about 25 % from J&C in Re eps; the J&C tables must give J&C's values at J&C's energies.
    wavelength = HC_EV_UM / energy
    eps = metal.at(wavelength).eps[0, 0]
    published = (n + 1j * k) ** 2
    if metal in (lib.AU_JC, lib.AG_JC):
        assert np.sqrt(eps) == pytest.approx(n + 1j * k, abs=1e-9)
    else:
        assert eps.real == pytest.approx(published.real, rel=0.25)
    # A good conductor below its plasma frequency, absorbing (positive imaginary part).
    assert eps.real < 0 < eps.imag
    index = metal.at(wavelength).index
    assert index.real > 0 and index.imag > 0


@pytest.mark.parametrize("metal, published", [(lib.AU_JC, 0.52 + 10.74j), (lib.AG_JC, 0.145 + 11.36j)])
def test_johnson_and_christy_tables_interpolate_to_the_values_quoted_at_1550nm(metal, published):
    # J&C interpolated to 1.55 um, as widely quoted for telecom plasmonics (Au 0.52 + 10.7i, Ag 0.145 + 11.36i).
    assert metal.at(1.55).index == pytest.approx(published, abs=0.03)


def test_silica_has_its_zero_dispersion_wavelength_at_1_27_um():
    # The material dispersion d^2 n / d lambda^2 of fused silica vanishes at 1.27 um; there the
    # group index ng = n - lambda dn/dlambda has its minimum (dng/dlambda = -lambda n'').
    wavelengths = np.linspace(1.2, 1.35, 3001)
    ng = lib.SIO2_MODEL.group_index(wavelengths).real
    assert wavelengths[np.argmin(ng)] == pytest.approx(1.273, abs=0.005)
    # And fused silica's group index at 1.55 um is 1.4626.
    assert lib.SIO2_MODEL.group_index(1.55).real == pytest.approx(1.4626, abs=2e-4)


# Models against closed forms ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "model, wavelength, eps",
    [
        # A resonance at zero wavelength: a constant n^2 = A + B.
        (Sellmeier(b=(1.25,), c=(0.0,)), 0.8, 2.25),
        (Sellmeier(b=(1.25,), c=(0.0,)), 3.0, 2.25),
        # At lambda^2 = 2 C the term is exactly 2 B.
        (Sellmeier(b=(0.5,), c=(0.25,)), math.sqrt(0.5), 2.0),
        (Sellmeier(b=(0.5,), c=(0.25,), constant=3.0), math.sqrt(0.5), 4.0),
        # Far beyond a short-wavelength resonance: A + B; far below a long one: A (the term goes as lambda^2/C).
        (Sellmeier(b=(2.0,), c=(1e-6,)), 100.0, 3.0),
        (Sellmeier(b=(2.0,), c=(1e6,), constant=2.0), 1e-3, 2.0),
        # Two terms add.
        (Sellmeier(b=(0.5, 1.0), c=(0.25, 0.0)), math.sqrt(0.5), 3.0),
        # From resonance wavelengths: C = lambda_0^2.
        (Sellmeier.from_resonances(b=(0.5,), resonances_um=(0.5,)), math.sqrt(0.5), 2.0),
    ],
)
def test_sellmeier_closed_forms(model, wavelength, eps):
    assert model.eps(wavelength) == pytest.approx(eps, rel=1e-9)
    assert model.index(wavelength) == pytest.approx(math.sqrt(eps), rel=1e-9)


@pytest.mark.parametrize(
    "coefficients, wavelength, n",
    [
        ((1.5,), 0.3, 1.5),
        ((1.5, 0.01), 1.0, 1.51),
        ((1.5, 0.01), 0.5, 1.54),
        ((1.5, 0.01, 0.001), 0.5, 1.5 + 0.04 + 0.016),
        ((1.5 + 0.001j, 0.01), 1.0, 1.51 + 0.001j),
    ],
)
def test_cauchy_closed_forms(coefficients, wavelength, n):
    model = Cauchy(coefficients)
    assert model.index(wavelength) == pytest.approx(n, rel=1e-12)
    assert model.eps(wavelength) == pytest.approx(n * n, rel=1e-12)


def _energy_to_wavelength(energy_ev):
    return HC_EV_UM / energy_ev


@pytest.mark.parametrize(
    "model, energy, eps",
    [
        # An undamped free-electron metal is transparent-to-opaque at its plasma frequency: eps = 0.
        (DrudeLorentz(plasma=9.0), 9.0, 0.0),
        # With a background eps_inf the zero moves to omega_p / sqrt(eps_inf).
        (DrudeLorentz(plasma=9.0, eps_inf=4.0), 4.5, 0.0),
        (DrudeLorentz(plasma=9.0, drude_strength=0.25), 4.5, 0.0),
        # Damped, at omega_p: 1 - omega_p / (omega_p + i Gamma) = i Gamma / (omega_p + i Gamma).
        (DrudeLorentz(plasma=9.0, damping=0.1), 9.0, 0.1j / (9.0 + 0.1j)),
        # Below omega_p, undamped: 1 - (omega_p / omega)^2.
        (DrudeLorentz(plasma=9.0), 3.0, 1.0 - 9.0),
        # A Lorentz oscillator at its resonance is purely absorptive: eps_inf + i f omega_p^2 / (omega_0 gamma).
        (DrudeLorentz(plasma=2.0, drude_strength=0.0, oscillators=[(0.5, 1.5, 0.2)], eps_inf=2.0), 1.5,
         2.0 + 1j * 0.5 * 4.0 / (1.5 * 0.2)),
        # Far above every resonance all the electrons respond freely:
        # eps -> eps_inf - (f_0 + sum f_j) omega_p^2 / omega^2.
        (DrudeLorentz(plasma=2.0, drude_strength=0.5, oscillators=[Lorentz(0.5, 1.0, 0.01)]), 2000.0,
         1.0 - 4.0 / 2000.0**2),
    ],
)
def test_drude_lorentz_closed_forms(model, energy, eps):
    assert model.eps(_energy_to_wavelength(energy)) == pytest.approx(eps, abs=1e-9 * max(1.0, abs(eps)))
    assert model.eps_at_energy(energy) == pytest.approx(eps, abs=1e-9 * max(1.0, abs(eps)))


@pytest.mark.parametrize("model", [lib.AU_MODEL, lib.AG_MODEL, DrudeLorentz(plasma=9.0, damping=0.07),
                                   DrudeLorentz(plasma=3.0, oscillators=[(0.8, 2.0, 0.5)], eps_inf=2.5)])
def test_damped_terms_absorb_in_tessalines_sign_convention(model):
    # exp(-i omega t): every damped term adds a positive imaginary part; the index is n + i kappa, kappa > 0.
    wavelengths = np.linspace(0.3, 5.0, 50)
    assert np.all(model.eps(wavelengths).imag > 0)
    index = model.index(wavelengths)
    assert np.all(index.imag > 0) and np.all(index.real > 0)


# Derivatives against finite differences --------------------------------------------------------------

DERIVATIVE_CASES = [
    (lib.SIO2_MODEL, 1.55), (lib.SIO2_MODEL, 0.4), (lib.SI_MODEL, 1.55), (lib.SI_MODEL, 8.0),
    (lib.SI3N4_MODEL, 1.0), (lib.LINBO3_ORDINARY_MODEL, 1.55), (lib.LINBO3_EXTRAORDINARY_MODEL, 0.8),
    (lib.INP_MODEL, 1.55), (Cauchy((1.45, 0.0036, 1e-4)), 0.6), (Cauchy((1.5 + 0.01j, 0.02j)), 1.2),
    (lib.AU_MODEL, 1.55), (lib.AU_MODEL, 0.5), (lib.AG_MODEL, 0.7),
    (DrudeLorentz(plasma=5.0, damping=0.2, oscillators=[(1.0, 3.0, 0.4)], eps_inf=3.0), 0.45),
]


def _richardson_derivative(function, x, h):
    d1 = (function(x + h) - function(x - h)) / (2 * h)
    d2 = (function(x + h / 2) - function(x - h / 2)) / h
    return (4 * d2 - d1) / 3


@pytest.mark.parametrize("model, wavelength", DERIVATIVE_CASES,
                         ids=[f"{type(m).__name__}@{w}" for m, w in DERIVATIVE_CASES])
def test_analytic_derivatives_match_finite_differences(model, wavelength):
    numeric = _richardson_derivative(lambda lam: complex(model.index(lam)), wavelength, 1e-3 * wavelength)
    assert complex(model.dn_dlambda(wavelength)) == pytest.approx(numeric, rel=1e-7, abs=1e-10)
    # d eps / d omega with omega = 2 pi c / lambda, against a difference in omega itself.
    omega = 2 * math.pi * C0_UM_PER_S / wavelength
    numeric_omega = _richardson_derivative(lambda w: complex(model.eps(2 * math.pi * C0_UM_PER_S / w)),
                                           omega, 1e-3 * omega)
    assert complex(model.d_eps_d_omega(wavelength)) == pytest.approx(numeric_omega, rel=1e-7)
    # Group index: n - lambda dn/dlambda, the same as n + omega dn/domega.
    n = complex(model.index(wavelength))
    dn_domega = complex(model.d_eps_d_omega(wavelength)) / (2 * n)
    assert complex(model.group_index(wavelength)) == pytest.approx(n + omega * dn_domega, abs=1e-9 * abs(n))


def _cauchy_n(lam):
    return 1.6 + 0.02 / lam**2


def _cauchy_dn(lam):
    return -0.04 / lam**3


@pytest.mark.parametrize(
    "model, wavelength, exact",
    [
        # Finite differences of a plain function.
        (FunctionModel(_cauchy_n), 0.7, _cauchy_dn(0.7)),
        (FunctionModel(lambda lam: _cauchy_n(lam) ** 2, quantity="eps"), 0.7, _cauchy_dn(0.7)),
        # A given derivative is used as it is.
        (FunctionModel(_cauchy_n, derivative=_cauchy_dn), 0.7, _cauchy_dn(0.7)),
        (FunctionModel(lambda lam: _cauchy_n(lam) ** 2, quantity="eps",
                       derivative=lambda lam: 2 * _cauchy_n(lam) * _cauchy_dn(lam)), 0.7, _cauchy_dn(0.7)),
        # A linear table has the segment's slope between samples.
        (Tabulated((1.0, 1.5, 2.0), (1.50, 1.45, 1.44)), 1.2, -0.1),
        (Tabulated((1.0, 1.5, 2.0), (1.50, 1.45, 1.44)), 1.7, -0.02),
        # A dense cubic table of silica follows Malitson's analytic slope.
        (Tabulated(np.linspace(0.5, 2.5, 201), lib.SIO2_MODEL.index(np.linspace(0.5, 2.5, 201)).real,
                   interpolation="cubic"), 1.55, complex(lib.SIO2_MODEL.dn_dlambda(1.55))),
    ],
)
def test_finite_difference_derivatives_of_tables_and_functions(model, wavelength, exact):
    assert complex(model.dn_dlambda(wavelength)) == pytest.approx(exact, rel=2e-5)


def test_table_derivative_is_one_sided_at_the_table_ends():
    table = Tabulated((1.0, 2.0, 3.0), (2.0, 1.9, 1.7))
    assert table.dn_dlambda(1.0) == pytest.approx(-0.1)
    assert table.dn_dlambda(3.0) == pytest.approx(-0.2)
    # A sample between two segments: the mean of their slopes.
    assert table.dn_dlambda(2.0) == pytest.approx(-0.15)


@pytest.mark.parametrize("model", [lib.SIO2_MODEL, lib.AU_MODEL, lib.AG_JC_MODEL, Cauchy((1.5, 0.01)),
                                   FunctionModel(_cauchy_n)])
def test_models_are_vectorised_over_arrays(model):
    wavelengths = np.array([[0.6, 0.8], [1.0, 1.55]])
    for method in ("index", "eps", "dn_dlambda", "group_index", "d_eps_d_omega"):
        values = getattr(model, method)(wavelengths)
        assert values.shape == wavelengths.shape
        assert values == pytest.approx(np.array([[getattr(model, method)(float(w)) for w in row]
                                                 for row in wavelengths]), rel=1e-12)
    assert isinstance(model.index(1.0), complex)


# Materials made of models ---------------------------------------------------------------------------------


def test_a_dispersive_material_is_constant_at_each_wavelength():
    silica = lib.SIO2
    assert silica.is_dispersive and silica.is_isotropic and silica.is_diagonal
    assert silica.validity == (0.21, 3.71)
    at = silica.at(1.55)
    assert at == Material(eps=complex(lib.SIO2_MODEL.eps(1.55)))
    assert at.at(1.31) is at  # a constant material is the same at every wavelength
    assert silica.at(1.0).index.real > silica.at(1.55).index.real  # normal dispersion
    constant = Material(1.444, name="SiO2")
    assert not constant.is_dispersive
    assert constant.at(1.55) is constant
    assert constant.d_eps_d_omega(1.55) == pytest.approx(np.zeros((3, 3)))


@pytest.mark.parametrize("attribute", ["eps", "index", "max_index", "max_loss_index"])
def test_a_dispersive_material_has_no_tensor_without_a_wavelength(attribute):
    with pytest.raises(ValueError, match=r"'SiO2' is dispersive.*at\(wavelength\)"):
        getattr(lib.SIO2, attribute)


def test_a_dispersive_structure_is_rasterised_after_choosing_the_wavelength():
    strip = Structure(lib.SIO2, [Rectangle((0, 0), (0.5, 0.22), lib.SI), Rectangle((0.6, 0), (0.2, 0.22), lib.SI)])
    grid = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(20, 20))
    with pytest.raises(ValueError, match="dispersive"):
        rasterize(strip, grid)
    at = strip.at(1.55)
    assert [m.is_dispersive for m in at.materials] == [False, False]
    assert at.materials == [lib.SIO2.at(1.55), lib.SI.at(1.55)]  # both silicon shapes share one material
    assert [s.bounds() for s in at.shapes] == [s.bounds() for s in strip.shapes]
    assert strip.materials[0].is_dispersive  # the original is unchanged
    raster = rasterize(at, grid)
    assert raster.max_index == pytest.approx(lib.SI.at(1.55).index.real)
    # A constant structure comes back with its own materials.
    plain = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48))])
    assert plain.at(1.55).materials == plain.materials


def test_structure_at_names_the_material_outside_its_range():
    strip = Structure(lib.SIO2, [Rectangle((0, 0), (0.5, 0.22), lib.SI)])
    with pytest.raises(ValueError, match=r"'Si'.*1\.36-11 um.*allow_extrapolation=True"):
        strip.at(1.31)
    assert strip.at(1.31, allow_extrapolation=True).materials[1].index.real == pytest.approx(
        complex(lib.SI_MODEL.index(1.31)).real)


def test_dispersive_materials_compare_and_hash_by_model_and_pickle():
    twin = Material(Sellmeier.from_resonances((0.6961663, 0.4079426, 0.8974794), (0.0684043, 0.1162414, 9.896161),
                                              validity=(0.21, 3.71)), name="silica")
    assert twin == lib.SIO2 and hash(twin) == hash(lib.SIO2)
    assert lib.SIO2 != lib.SI and lib.SIO2 != lib.SIO2.at(1.55)
    assert len({lib.SIO2, twin, lib.SI}) == 2
    for material in (lib.SIO2, lib.LINBO3, lib.AU, lib.AU_JC):
        copy = pickle.loads(pickle.dumps(material))
        assert copy == material and copy.name == material.name
        assert copy.at(1.0) == material.at(1.0)


def test_models_and_functions_become_materials():
    assert as_material(lib.SIO2_MODEL).at(1.55) == lib.SIO2.at(1.55)
    assert Rectangle((0, 0), (1, 1), lib.SI3N4_MODEL).material.is_dispersive
    assert Material(eps=lib.SIO2_MODEL) == Material(lib.SIO2_MODEL)
    by_index = Material(_cauchy_n, name="polymer")
    assert by_index.is_dispersive and by_index.validity == (0.0, math.inf)
    assert by_index.at(0.5).index == pytest.approx(1.68)
    by_eps = Material(eps=lambda lam: -20.0 + 1.5j + 0.0 * lam, name="metal-like")
    assert by_eps.at(1.0).eps[0, 0] == pytest.approx(-20.0 + 1.5j)
    # A function that only takes numbers is called once per wavelength.
    scalar_only = FunctionModel(lambda lam: math.sqrt(2.0 + 0.01 / lam))
    assert scalar_only.index(np.array([0.5, 1.0])) == pytest.approx([math.sqrt(2.02), math.sqrt(2.01)])
    # Three constant indices are a constant diagonal material.
    crystal = Material((2.2, 2.2, 2.1))
    assert not crystal.is_dispersive
    assert np.diag(crystal.eps) == pytest.approx([2.2**2, 2.2**2, 2.1**2])


def test_material_derivative_tensor():
    assert lib.SIO2.d_eps_d_omega(1.55) == pytest.approx(np.eye(3) * complex(lib.SIO2_MODEL.d_eps_d_omega(1.55)))
    tensor = lib.LINBO3.d_eps_d_omega(1.55)
    assert np.diag(tensor) == pytest.approx([complex(lib.LINBO3_EXTRAORDINARY_MODEL.d_eps_d_omega(1.55)),
                                             complex(lib.LINBO3_ORDINARY_MODEL.d_eps_d_omega(1.55)),
                                             complex(lib.LINBO3_ORDINARY_MODEL.d_eps_d_omega(1.55))])
    # Normal dispersion: eps rises with frequency.
    assert np.all(np.diag(tensor).real > 0)
    with pytest.raises(ValueError, match="allow_extrapolation"):
        lib.LINBO3.d_eps_d_omega(6.0)


# Validity ranges -------------------------------------------------------------------------------------------

RANGES = [(lib.SI, 1.36, 11.0), (lib.SIO2, 0.21, 3.71), (lib.SI3N4, 0.31, 5.504), (lib.LINBO3, 0.4, 5.0),
          (lib.LINBO3_ORDINARY, 0.4, 5.0), (lib.INP, 0.95, 10.0), (lib.AU, 0.4, 2.0), (lib.AG, 0.4, 2.0)]


@pytest.mark.parametrize("material, lo, hi", RANGES, ids=[m.name for m, _, _ in RANGES])
def test_wavelengths_outside_the_range_are_refused_unless_allowed(material, lo, hi):
    assert material.validity == (lo, hi)
    material.at(lo)
    material.at(hi)  # the ends belong to the range
    for outside in (lo * 0.99, hi * 1.01):
        with pytest.raises(ValueError) as error:
            material.at(outside)
        message = str(error.value)
        assert repr(material.name) in message and f"{lo:g}-{hi:g} um" in message
        assert "allow_extrapolation=True" in message
        extrapolated = material.at(outside, allow_extrapolation=True).eps
        model_eps = material.model.eps(outside)
        assert extrapolated == pytest.approx(model_eps * np.eye(3) if material.is_isotropic else model_eps)


def test_a_wavelength_in_nanometres_is_explained():
    with pytest.raises(ValueError, match="1550 nm is 1.55"):
        lib.SIO2.at(1550)


@pytest.mark.parametrize("bad, error", [(0.0, ValueError), (-1.55, ValueError), (math.nan, ValueError),
                                        ("1.55", TypeError), (True, TypeError)])
def test_material_at_refuses_impossible_wavelengths(bad, error):
    with pytest.raises(error, match="wavelength"):
        lib.SIO2.at(bad)
    with pytest.raises(error, match="wavelength"):
        Material(1.5).at(bad)


# Anisotropic materials ---------------------------------------------------------------------------------------


def _no_ne(wavelength):
    no = complex(lib.LINBO3_ORDINARY_MODEL.index(wavelength))
    return no, complex(lib.LINBO3_EXTRAORDINARY_MODEL.index(wavelength))


@pytest.mark.parametrize("c_axis, diagonal", [("x", "eoo"), ("y", "oeo"), ("z", "ooe")])
def test_lithium_niobate_tensor_has_ne_along_its_c_axis(c_axis, diagonal):
    no, ne = _no_ne(1.55)
    material = lib.lithium_niobate(c_axis)
    assert material.is_dispersive and material.is_diagonal and not material.is_isotropic
    eps = material.at(1.55).eps
    assert np.diag(eps) == pytest.approx([ne**2 if d == "e" else no**2 for d in diagonal])
    assert material.at(1.55).max_index == pytest.approx(no.real)
    assert material.model.index(1.55) == pytest.approx([ne if d == "e" else no for d in diagonal])


def test_library_lithium_niobate_is_x_cut_and_its_indices_are_zelmons():
    assert lib.LINBO3 == lib.lithium_niobate("x")
    assert np.sqrt(np.diag(lib.LINBO3.at(1.55).eps)).real == pytest.approx([2.1376, 2.2111, 2.2111], abs=1e-4)


@pytest.mark.parametrize("angle, axis", [(30.0, "z"), (45.0, "y"), (-60.0, "x"), (90.0, "z")])
def test_a_rotated_anisotropic_model_gives_the_rotated_tensor(angle, axis):
    r = rotation_matrix(angle, axis)
    turned = lib.LINBO3.rotated(r)
    assert turned.is_dispersive
    # Turning the model and then choosing the wavelength is turning the constant material.
    assert turned.at(1.3).eps == pytest.approx(lib.LINBO3.at(1.3).rotated(r).eps)
    # Uniaxial: the x axis (c) is mixed with the axis the rotation turns it into.
    assert turned.is_diagonal is bool(np.allclose(np.abs(r), np.round(np.abs(r))) or axis == "x")


def test_rotated_lithium_niobate_closed_form():
    # c axis along x turned by theta about z: xx = ne^2 cos^2 + no^2 sin^2, xy = (ne^2 - no^2) sin cos.
    no, ne = _no_ne(1.55)
    t = np.deg2rad(30.0)
    eps = lib.LINBO3.rotated(rotation_matrix(30.0, "z")).at(1.55).eps
    expected = np.array([[ne**2 * np.cos(t) ** 2 + no**2 * np.sin(t) ** 2, (ne**2 - no**2) * np.sin(t) * np.cos(t), 0],
                         [(ne**2 - no**2) * np.sin(t) * np.cos(t), ne**2 * np.sin(t) ** 2 + no**2 * np.cos(t) ** 2, 0],
                         [0, 0, no**2]])
    assert eps == pytest.approx(expected)
    assert lib.LINBO3.rotated(rotation_matrix(30.0, "z")).is_diagonal is False
    # Rotating about the c axis changes nothing: the ordinary axes are equal.
    assert lib.LINBO3.rotated(rotation_matrix(37.0, "x")).is_diagonal is True


def test_per_axis_materials_and_their_validity_overlap():
    mixed = Material((lib.SIO2_MODEL, lib.LINBO3_ORDINARY_MODEL, 1.5), name="stack")
    assert mixed.is_dispersive and mixed.validity == (0.4, 3.71)
    assert np.diag(mixed.at(1.0).eps) == pytest.approx([complex(lib.SIO2_MODEL.eps(1.0)),
                                                        complex(lib.LINBO3_ORDINARY_MODEL.eps(1.0)), 2.25])
    with pytest.raises(ValueError, match=r"'stack'.*0\.4-3\.71 um"):
        mixed.at(0.3)
    by_eps = Material(eps=(2.25, lambda lam: 4.0 + 0.0 * lam, 2.25))
    assert np.diag(by_eps.at(1.0).eps) == pytest.approx([2.25, 4.0, 2.25])
    assert uniaxial(1.5, 2.0, axis="y").eps(1.0) == pytest.approx(np.diag([2.25, 4.0, 2.25]))
    same = Anisotropic(lib.SIO2_MODEL, lib.SIO2_MODEL, lib.SIO2_MODEL, rotation_matrix(20, "y"))
    assert Material(same).is_isotropic and Material(same).is_diagonal
    assert Material(same).at(1.0).eps == pytest.approx(lib.SIO2.at(1.0).eps)


# Tables ---------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("interpolation", ["linear", "cubic"])
def test_tables_are_exact_for_linear_data_and_pass_through_their_samples(interpolation):
    wavelengths = np.array([0.5, 0.8, 1.0, 1.6, 2.0])
    table = Tabulated(wavelengths, 1.8 - 0.1 * wavelengths, 0.02 * wavelengths, interpolation=interpolation)
    assert table.validity == (0.5, 2.0)
    query = np.linspace(0.5, 2.0, 31)
    assert table.index(query) == pytest.approx(1.8 - 0.1 * query + 0.02j * query, abs=1e-14)
    assert table.dn_dlambda(1.3) == pytest.approx(-0.1 + 0.02j, rel=1e-6)
    assert table.index(0.8) == pytest.approx(1.72 + 0.016j)


def test_linear_table_between_samples():
    table = Tabulated((1.0, 2.0), (1.5, 1.4), (0.0, 0.1))
    assert table.index(1.25) == pytest.approx(1.475 + 0.025j)


def test_cubic_table_is_the_monotone_hermite_interpolant():
    scipy_interpolate = pytest.importorskip("scipy.interpolate")
    x = np.array([0.5, 0.7, 0.8, 1.1, 1.5, 1.6, 2.0])
    n = np.array([1.0, 1.3, 1.2, 1.2, 2.0, 1.9, 0.5])
    k = np.array([0.0, 0.0, 0.5, 0.0, 0.0, 0.1, 0.0])
    table = Tabulated(x, n, k, interpolation="cubic")
    query = np.linspace(0.5, 2.0, 1001)
    values = table.index(query)
    assert values.real == pytest.approx(scipy_interpolate.PchipInterpolator(x, n)(query), abs=1e-12)
    assert values.imag == pytest.approx(scipy_interpolate.PchipInterpolator(x, k)(query), abs=1e-12)
    # No overshoot: the absorption stays within the data's bounds, never negative.
    assert values.imag.min() >= 0.0 and values.imag.max() <= 0.5


def test_tables_sort_their_samples_and_refuse_outside_their_data():
    table = Tabulated((2.0, 1.0, 1.5), (1.4, 1.5, 1.45))
    assert table.wavelengths == (1.0, 1.5, 2.0) and table.n == (1.5, 1.45, 1.4)
    with pytest.raises(ValueError, match=r"outside the table \(1-2 um\)"):
        table.index(2.1)
    with pytest.raises(ValueError, match="outside the table"):
        table.index(np.array([1.2, 0.9]))
    material = Material(table, name="film")
    with pytest.raises(ValueError, match=r"'film'.*1-2 um.*not extrapolated"):
        material.at(2.5, allow_extrapolation=True)
    with pytest.raises(ValueError, match="not extrapolated"):
        lib.AU_JC.at(1.55 * 2)


# Mistakes ----------------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "build, error, words",
    [
        (lambda: Sellmeier(b=(1.0, 2.0), c=(0.1,)), ValueError, "as many C as B"),
        (lambda: Sellmeier(b=(1.0,), c=(-0.1,)), ValueError, "squared resonance"),
        (lambda: Sellmeier(b=(), c=()), ValueError, "non-empty"),
        (lambda: Sellmeier(b=("x",), c=(0.1,)), TypeError, "real numbers"),
        (lambda: Sellmeier(b=(1.0,), c=(0.1,), validity=(2.0, 1.0)), ValueError, "lo < hi"),
        (lambda: Cauchy(()), ValueError, "non-empty"),
        (lambda: DrudeLorentz(plasma=-1.0), ValueError, ">= 0"),
        (lambda: DrudeLorentz(plasma=9.0, oscillators=[(1.0, 2.0)]), TypeError, "triple"),
        (lambda: Lorentz(1.0, 2.0, -0.1), ValueError, "non-negative damping"),
        (lambda: Tabulated((1.0,), (1.5,)), ValueError, "at least two"),
        (lambda: Tabulated((1.0, 1.0, 2.0), (1.5, 1.5, 1.4)), ValueError, "repeat"),
        (lambda: Tabulated((1.0, 2.0), (1.5,)), ValueError, "one n"),
        (lambda: Tabulated((1.0, 2.0), (1.5, -1.4)), ValueError, "positive"),
        (lambda: Tabulated((1.0, 2.0), (1.5, 1.4), interpolation="spline"), ValueError, "interpolation"),
        (lambda: FunctionModel(3.0), TypeError, "function"),
        (lambda: FunctionModel(_cauchy_n, quantity="k"), ValueError, "'n' or 'eps'"),
        (lambda: FunctionModel(lambda lam: math.nan).index(1.0), ValueError, "non-finite"),
        (lambda: Anisotropic(Tabulated((1.0, 2.0), (1.5, 1.4)), Tabulated((3.0, 4.0), (1.5, 1.4)), 1.5),
         ValueError, "do not overlap"),
        (lambda: Anisotropic(1.5, 1.5, 1.6, rotation=np.ones((3, 3))), ValueError, "orthogonal"),
        (lambda: uniaxial(1.5, 1.6, axis="c"), ValueError, "optic axis"),
        (lambda: Constant("1.5"), TypeError, "number"),
        (lambda: lib.SIO2_MODEL.index(-1.0), ValueError, "positive"),
        (lambda: Material(Sellmeier), TypeError, "class Sellmeier"),
        (lambda: Material((1.5, "x", 1.5)), TypeError, "numbers"),
        (lambda: Material((1.5, -1.5, 1.5)), ValueError, "positive real part"),
        (lambda: Material(lambda lam: -1.5).at(1.0), ValueError, "positive real part"),
        (lambda: Material(eps=lambda lam: 0.0 * lam).at(1.0), ValueError, "zero diagonal"),
        (lambda: lib.SIO2.at(1.0, allow_extrapolation="yes"), TypeError, "True or False"),
        (lambda: lib.get("unobtainium"), ValueError, "no material"),
    ],
)
def test_dispersion_mistakes_are_explained(build, error, words):
    with pytest.raises(error, match=words):
        build()


def test_library_lookup_by_name():
    assert lib.get("sio2") is lib.SIO2 and lib.get("Au (J&C)") is lib.AU_JC
    assert all(material.is_dispersive for material in lib.MATERIALS.values())


def test_a_dispersive_structure_solves_as_its_materials_at_the_wavelength():
    from tessaline import Rectangle, Structure, examples, solve
    from tessaline.structure import material_library as library

    strip = Structure(library.SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), library.SI)])
    grid = examples.strip_grid(40)
    for wavelength in (1.50, 1.60):
        dispersive = solve(strip, grid, wavelength)
        constant = solve(strip.at(wavelength), grid, wavelength)
        assert [m.neff for m in dispersive] == [m.neff for m in constant]
    with pytest.raises(ValueError, match="allow_extrapolation"):
        solve(strip, grid, 0.3)
