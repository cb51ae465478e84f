"""Optical materials: relative permittivity and permeability tensors.

A material is a pair of complex 3x3 tensors (``eps``, ``mu``), relative and
dimensionless, with component ``[i, j]`` multiplying field component ``j`` in
the constitutive relation for component ``i`` (``D_i = eps0 sum_j eps_ij
E_j``). Loss is a positive imaginary part (fields vary as
``exp(i (beta z - omega t))``), so a lossy index is ``n + i kappa`` with
``kappa > 0``.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

ComplexArray = NDArray[np.complex128]
TensorLike = Union[complex, float, Sequence[complex], Sequence[Sequence[complex]], ArrayLike]


def _as_tensor(value: object, name: str) -> ComplexArray:
    """Scalar -> isotropic, 3 values -> diagonal, 3x3 -> full tensor."""
    if isinstance(value, bool) or value is None:
        raise TypeError(f"{name} must be a number, three diagonal values or a 3x3 tensor, got {value!r}")
    try:
        array = np.asarray(value, dtype=complex)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number, three diagonal values or a 3x3 tensor, got {value!r}") from None
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite")
    if array.shape == ():
        tensor = np.diag(np.full(3, complex(array)))
    elif array.shape == (3,):
        tensor = np.diag(array)
    elif array.shape == (3, 3):
        tensor = array.copy()
    else:
        raise ValueError(f"{name} must be a number, three diagonal values or a 3x3 tensor; got shape {array.shape}")
    if not np.all(np.isfinite(tensor)):
        raise ValueError(f"{name} must be finite")
    if np.any(np.diag(tensor) == 0):
        raise ValueError(f"{name} has a zero diagonal component; the mode equations divide by it")
    tensor.setflags(write=False)
    return tensor


class Material:
    """A homogeneous, possibly anisotropic, optical material.

    Parameters
    ----------
    n : complex, optional
        Isotropic refractive index (imaginary part positive for loss).
    eps : complex, sequence of 3 complex, or 3x3 array, optional
        Relative permittivity: isotropic, diagonal ``(xx, yy, zz)`` or a full
        tensor. Give exactly one of `n` and `eps`.
    mu : same forms as `eps`, optional
        Relative permeability, 1 by default.
    name : str, optional
        Label used in tables and plots.

    Examples
    --------
    >>> silicon = Material(3.48, name="Si")
    >>> lithium_niobate = Material(eps=(2.21**2, 2.21**2, 2.14**2))
    """

    __slots__ = ("eps", "mu", "name")

    eps: ComplexArray
    mu: ComplexArray
    name: str

    def __init__(
        self,
        n: complex | None = None,
        *,
        eps: TensorLike | None = None,
        mu: TensorLike = 1.0,
        name: str | None = None,
    ) -> None:
        if n is None and eps is None:
            raise TypeError("Material needs a refractive index (Material(1.45)) or a permittivity (Material(eps=2.1))")
        if n is not None and eps is not None:
            raise TypeError("give a Material either a refractive index n or a permittivity eps, not both")
        if n is not None:
            if isinstance(n, bool) or not isinstance(n, (int, float, complex, np.number)):
                raise TypeError(f"refractive index must be a real or complex number, got {n!r}")
            index = complex(n)
            if not np.isfinite(index) or index.real <= 0:
                raise ValueError(f"refractive index must be finite with a positive real part, got {n!r}")
            eps = index * index
        self.eps = _as_tensor(eps, "eps")
        self.mu = _as_tensor(mu, "mu")
        if name is not None and not isinstance(name, str):
            raise TypeError(f"material name must be a str, got {name!r}")
        self.name = name if name is not None else _default_name(self.eps)

    # Classification -------------------------------------------------------

    @property
    def is_isotropic(self) -> bool:
        """True when both tensors are multiples of the identity."""
        return _is_isotropic(self.eps) and _is_isotropic(self.mu)

    @property
    def is_diagonal(self) -> bool:
        """True when both tensors have no off-diagonal component."""
        return _is_diagonal(self.eps) and _is_diagonal(self.mu)

    @property
    def index(self) -> complex:
        """Refractive index of an isotropic material, ``sqrt(eps mu)``."""
        if not self.is_isotropic:
            raise ValueError(f"material {self.name!r} is anisotropic; use max_index or the tensors")
        return complex(np.sqrt(self.eps[0, 0] * self.mu[0, 0]))

    @property
    def max_index(self) -> float:
        """Largest real index a wave can see in this material.

        The largest real part of ``sqrt(eps_i mu_j)`` over the eigenvalues of
        the permittivity and the permeability (``Re n`` for an isotropic
        material, also a lossy one).
        """
        return float(self._principal_indices().real.max())

    def _principal_indices(self) -> ComplexArray:
        products = np.linalg.eigvals(self.eps)[:, None] * np.linalg.eigvals(self.mu)[None, :]
        indices: ComplexArray = np.sqrt(products.astype(complex))
        return indices

    @property
    def max_loss_index(self) -> float:
        """Largest imaginary part of the index over the principal axes."""
        return float(np.abs(self._principal_indices().imag).max())

    def rotated(self, rotation: ArrayLike) -> Material:
        """The material turned by a 3x3 rotation matrix: ``R eps R^T``, ``R mu R^T``.

        See :func:`rotation_matrix` for rotations about the coordinate axes.
        """
        r = np.asarray(rotation, dtype=float)
        if r.shape != (3, 3) or not np.allclose(r @ r.T, np.eye(3), atol=1e-12):
            raise ValueError("rotation must be an orthogonal 3x3 matrix; build one with rotation_matrix()")
        return Material(eps=r @ self.eps @ r.T, mu=r @ self.mu @ r.T, name=self.name)

    def __repr__(self) -> str:
        if self.is_isotropic and np.allclose(self.mu, np.eye(3)):
            return f"Material({_fmt(self.index)}, name={self.name!r})"
        return f"Material(eps={self.eps.tolist()!r}, mu={self.mu.tolist()!r}, name={self.name!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Material):
            return NotImplemented
        return bool(np.array_equal(self.eps, other.eps) and np.array_equal(self.mu, other.mu))

    def __hash__(self) -> int:
        return hash((self.eps.tobytes(), self.mu.tobytes()))


def rotation_matrix(angle_deg: float, axis: str = "z") -> NDArray[np.float64]:
    """Rotation by `angle_deg` degrees about the x, y or z axis (right-handed).

    Parameters
    ----------
    angle_deg : float
        Angle in degrees.
    axis : {"x", "y", "z"}

    Returns
    -------
    ndarray, shape (3, 3)
    """
    if axis not in ("x", "y", "z"):
        raise ValueError(f"rotation axis must be 'x', 'y' or 'z', got {axis!r}")
    a = np.deg2rad(float(angle_deg))
    c, s = np.cos(a), np.sin(a)
    i, j = {"x": (1, 2), "y": (2, 0), "z": (0, 1)}[axis]
    r = np.eye(3)
    r[i, i], r[i, j], r[j, i], r[j, j] = c, -s, s, c
    return r


def as_material(value: object, what: str = "material") -> Material:
    """Accept a :class:`Material` or a bare refractive index."""
    if isinstance(value, Material):
        return value
    if value is None:
        raise TypeError(f"{what} is missing: pass a Material or a refractive index")
    if isinstance(value, (int, float, complex, np.number)) and not isinstance(value, bool):
        return Material(complex(value))
    raise TypeError(f"{what} must be a Material or a refractive index, got {value!r}")


def _is_diagonal(t: ComplexArray) -> bool:
    return bool(np.all(t[~np.eye(3, dtype=bool)] == 0))


def _is_isotropic(t: ComplexArray) -> bool:
    return bool(_is_diagonal(t) and t[0, 0] == t[1, 1] == t[2, 2])


def _fmt(z: complex) -> str:
    return f"{z.real:g}" if z.imag == 0 else f"{z.real:g}{z.imag:+g}j"


def _default_name(eps: ComplexArray) -> str:
    if _is_isotropic(eps):
        return f"n={_fmt(complex(np.sqrt(eps[0, 0])))}"
    if _is_diagonal(eps):
        return "eps=diag(" + ", ".join(_fmt(complex(v)) for v in np.diag(eps)) + ")"
    return "anisotropic"


SILICON = Material(3.48, name="Si")
SILICA = Material(1.444, name="SiO2")
AIR = Material(1.0, name="air")
