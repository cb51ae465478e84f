"""Materials: the forms a permittivity can be given in, rotations, derived indices, and the mistakes."""

import numpy as np
import pytest

from tessaline.structure.materials import Material, as_material, rotation_matrix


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
    ],
)
def test_material_mistakes_are_explained(build, error, words):
    with pytest.raises(error, match=words):
        build()
