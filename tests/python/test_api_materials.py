"""Materials: the forms a permittivity can be given in, rotations, derived indices, the mistakes, and the
backgrounds a structure refuses."""

import numpy as np
import pytest

from tessaline.structure import material_library
from tessaline.structure.dispersion import Sellmeier
from tessaline.structure.geometry import Rectangle, Structure
from tessaline.structure.materials import Material, as_material, rotation_matrix

SILICA_SELLMEIER = Material(Sellmeier((0.6961663, 0.4079426, 0.8974794), (0.0046791, 0.0135121, 97.934)))


@pytest.mark.parametrize(
    "material, eps_diagonal, isotropic, diagonal",
    [
        (Material(1.5), (2.25, 2.25, 2.25), True, True),
        (Material(2.0 + 0.1j), ((2.0 + 0.1j) ** 2,) * 3, True, True),
        (Material(eps=4.0), (4.0, 4.0, 4.0), True, True),
        (Material(eps=(4.0, 5.0, 6.0)), (4.0, 5.0, 6.0), False, True),
        (Material(eps=[[4.0, 0.5, 0], [0.5, 5.0, 0], [0, 0, 6.0]]), (4.0, 5.0, 6.0), False, False),
    ],
)
def test_permittivity_forms(material, eps_diagonal, isotropic, diagonal):
    assert np.diag(material.eps) == pytest.approx(np.array(eps_diagonal))
    assert material.mu == pytest.approx(np.eye(3))
    assert material.is_isotropic is isotropic
    assert material.is_diagonal is diagonal


def test_indices_of_isotropic_lossy_and_anisotropic_materials():
    lossy = Material(3.5 + 0.01j)
    assert lossy.index == pytest.approx(3.5 + 0.01j)
    assert lossy.max_index == pytest.approx(3.5)
    assert lossy.max_loss_index == pytest.approx(0.01, rel=1e-6)
    uniaxial = Material(eps=(2.0, 2.0, 5.0))
    assert uniaxial.max_index == pytest.approx(np.sqrt(5.0))
    magnetic = Material(eps=2.0, mu=(1.0, 1.0, 3.0))
    assert magnetic.max_index == pytest.approx(np.sqrt(6.0))
    with pytest.raises(ValueError, match="anisotropic"):
        _ = uniaxial.index


def test_rotation_turns_the_principal_axes():
    # diag(a, b, c) turned by theta about z: xx = a cos^2 + b sin^2, xy = (a - b) sin cos.
    a, b, c, theta = 4.0, 2.0, 3.0, 30.0
    turned = Material(eps=(a, b, c)).rotated(rotation_matrix(theta, "z"))
    t = np.deg2rad(theta)
    expected = np.array([[a * np.cos(t) ** 2 + b * np.sin(t) ** 2, (a - b) * np.sin(t) * np.cos(t), 0],
                         [(a - b) * np.sin(t) * np.cos(t), a * np.sin(t) ** 2 + b * np.cos(t) ** 2, 0],
                         [0, 0, c]])
    assert turned.eps == pytest.approx(expected)
    # Eigenvalues, and with them the largest index, do not depend on the orientation.
    assert np.sort(np.linalg.eigvals(turned.eps).real) == pytest.approx([2.0, 3.0, 4.0])
    # A quarter turn about x exchanges y and z.
    assert np.diag(Material(eps=(a, b, c)).rotated(rotation_matrix(90, "x")).eps) == pytest.approx([a, c, b])


@pytest.mark.parametrize(
    "build, error, words",
    [
        (lambda: Material(), TypeError, "refractive index"),
        (lambda: Material(1.5, eps=2.0), TypeError, "not both"),
        (lambda: Material("glass"), TypeError, "number"),
        (lambda: Material(-1.5), ValueError, "positive real part"),
        (lambda: Material(eps=(1.0, 2.0)), ValueError, "3x3"),
        (lambda: Material(eps=(1.0, 0.0, 2.0)), ValueError, "zero diagonal"),
        (lambda: Material(eps=np.inf), ValueError, "finite"),
        (lambda: Material(True), TypeError, "number"),
        (lambda: Material(1.5).rotated(np.ones((3, 3))), ValueError, "orthogonal"),
        (lambda: rotation_matrix(10, "w"), ValueError, "axis"),
        (lambda: as_material(None), TypeError, "missing"),
        # Numbers NumPy would read from strings or booleans are refused; so are values
        # whose reciprocal, which the mode equations take, overflows.
        (lambda: Material(eps="2.0"), TypeError, "eps must be a number"),
        (lambda: Material(eps=["2", "2", "2"]), TypeError, "eps must be a number"),
        (lambda: Material(eps=1e-320), ValueError, "eps has a zero diagonal"),
        (lambda: Material(eps=10**400), ValueError, "eps must be finite"),
        (lambda: Material(10**400), ValueError, "positive real part"),
        (lambda: Material((1.5, 10**400, 1.5)), ValueError, "positive real part"),
        (lambda: Material(1e200), ValueError, "eps must be finite"),
        # The permeability is checked as the permittivity is.
        (lambda: Material(1.5, mu="2"), TypeError, "mu must be a number"),
        (lambda: Material(1.5, mu=[True, True, True]), TypeError, "mu must be a number"),
        (lambda: Material(1.5, mu=None), TypeError, "mu must be a number"),
        (lambda: Material(1.5, mu=lambda wavelength: 1.0), TypeError, "mu must be a number"),
        (lambda: Material(1.5, mu=(1.0, np.nan, 1.0)), ValueError, "mu must be finite"),
        (lambda: Material(1.5, mu=np.zeros((3, 3))), ValueError, "mu has a zero diagonal"),
        (lambda: Material(1.5, mu=(1.0, 1e-320, 1.0)), ValueError, "mu has a zero diagonal"),
        (lambda: Material(1.5, mu=np.ones((2, 3))), ValueError, "mu must be .* 3x3 tensor"),
        (lambda: Material(eps=2.0, mu=[[0, 1, 0], [1, 0, 0], [0, 0, 1]]), ValueError, "mu has a zero diagonal"),
        # A function of the wavelength that fails is named with the material.
        (lambda: Material(lambda wavelength: 1 / 0, name="bad").at(1.55), ValueError,
         "material 'bad': its dispersion model failed at 1.55 um .*ZeroDivisionError"),
        (lambda: Material(eps=lambda wavelength: "glass").at(1.55), ValueError, "dispersion model failed"),
        (lambda: Material(lambda wavelength: [1.5, 1.6]).at(1.55), ValueError, "dispersion model failed"),
        (lambda: Material(lambda wavelength: 1e200).at(1.55), ValueError, "at 1.55 um: eps must be finite"),
        (lambda: SILICA_SELLMEIER.at(1e300, allow_extrapolation=True), ValueError, "1e[+]300 um"),
    ],
)
def test_material_mistakes_are_explained(build, error, words):
    with pytest.raises(error, match=words):
        build()


@pytest.mark.parametrize("background, words", [
    (Material(eps=-2.0), "principal permittivity -2 whose real part is not positive"),
    (Material(eps=-2.0 + 0.5j), "principal permittivity -2[+]0.5j"),  # a lossy metal is no cladding either
    (Material(0.1 + 3.0j), "principal permittivity -8.99[+]0.6j"),
    (Material(1.5, mu=-1.0), "principal permeability -1"),
    (Material(eps=(2.0, 2.0, -1.0)), "principal permittivity -1"),  # hyperbolic
    (Material(eps=(2.0, 2.0, -1.0)).rotated(rotation_matrix(30, "x")), "principal permittivity -1"),
    (Material(eps=(2.0, 0.0 + 1e-3j, 2.0)), "principal permittivity 0[+]0.001j"),
])
def test_a_background_in_which_no_wave_propagates_is_refused(background, words):
    with pytest.raises(ValueError, match=words + r".*no cladding index above which a mode is guided"):
        Structure(background)


def test_a_metal_may_fill_a_shape_and_a_dispersive_metal_background_is_refused_at_its_wavelength():
    metal = Material(eps=-2.0 + 0.1j)
    assert Structure(1.444, [Rectangle((0.0, 0.0), (0.5, 0.22), metal)]).materials[1] is metal
    assert Structure(Material(1.5 + 0.1j)).background.index == pytest.approx(1.5 + 0.1j)  # lossy dielectric
    gold = Structure(material_library.AU)  # no permittivity until a wavelength is given
    with pytest.raises(ValueError, match=r"the background \(Au\) has a principal permittivity -9"):
        gold.at(1.55)
