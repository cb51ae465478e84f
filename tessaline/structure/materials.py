"""Optical materials: relative permittivity and permeability tensors.

A material is a pair of complex 3x3 tensors (``eps``, ``mu``), relative and
dimensionless, with component ``[i, j]`` multiplying field component ``j`` in
the constitutive relation for component ``i`` (``D_i = eps0 sum_j eps_ij
E_j``). Loss is a positive imaginary part (fields vary as
``exp(i (beta z - omega t))``), so a lossy index is ``n + i kappa`` with
``kappa > 0``.

A dispersive material's permittivity is a model of the wavelength (see
:mod:`tessaline.structure.dispersion`; built-in materials in
:mod:`tessaline.structure.material_library`). :meth:`Material.at` gives the constant
material at one wavelength, and
:meth:`tessaline.structure.geometry.Structure.at` a whole cross-section of constant
materials; the permeability stays constant.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessaline.structure.dispersion import Anisotropic, Dispersion, FunctionModel, Model, as_model, format_range

ComplexArray = NDArray[np.complex128]
TensorLike = Union[complex, float, Sequence[complex], Sequence[Sequence[complex]], ArrayLike]

# A diagonal component smaller than this in magnitude counts as zero: the mode
# equations divide by the diagonal, and the reciprocal of anything smaller
# overflows double precision.
SMALLEST_DIVISOR = 1.0 / np.finfo(float).max
# Largest magnitude of a permittivity or permeability component: far beyond any
# material (metals in the far infrared reach |eps| ~ 1e5), and far enough inside
# double precision that eps * mu products, squared indices and averages over any
# grid stay finite.
MAX_MATERIAL_MAGNITUDE = 1e100
# Array kinds that hold numbers (signed and unsigned integers, reals, complex);
# strings, bytes, booleans and dates are refused even where NumPy would convert them.
_NUMERIC_KINDS = "iufc"


def as_complex_array(value: object) -> ComplexArray:
    """`value` as a complex array, or TypeError when it is not made of numbers.

    Strings (``"2.0"``), bytes and booleans are refused although NumPy would
    convert them; a list mixing numbers of several types is accepted.

    Raises
    ------
    TypeError
        Not numbers, or nested sequences of different lengths.
    ValueError
        An integer beyond double precision.
    """
    if isinstance(value, (str, bytes, bool, np.bool_)) or value is None:
        raise TypeError(f"expected numbers, got {value!r}")
    try:
        raw = np.asarray(value)
        numeric = raw.dtype.kind in _NUMERIC_KINDS or (
            raw.dtype.kind == "O" and not any(isinstance(v, (str, bytes, bool, np.bool_)) for v in raw.ravel()))
        if not numeric:
            raise TypeError(f"expected numbers, got {value!r}")
        return np.asarray(raw, dtype=complex)
    except OverflowError:
        raise ValueError(f"{value!r} holds an integer beyond double precision") from None
    except (TypeError, ValueError):  # objects that are not numbers, ragged nesting
        raise TypeError(f"expected numbers, got {value!r}") from None


def is_zero_divisor(values: ArrayLike) -> NDArray[np.bool_]:
    """Where dividing by `values` is impossible: zero, or so small that the reciprocal overflows."""
    return np.asarray(np.abs(values) < SMALLEST_DIVISOR)


def principal_values(tensors: ArrayLike) -> ComplexArray:
    """Principal values (eigenvalues) of 3x3 tensors: shape ``(..., 3)`` for a stack ``(..., 3, 3)``.

    Scalars (an isotropic medium each) are their own principal value, shape ``(..., 1)``.
    """
    array = np.asarray(tensors, dtype=complex)
    if array.ndim < 2 or array.shape[-2:] != (3, 3):
        return array[..., None]
    values: ComplexArray = np.linalg.eigvals(array)
    return values


def cladding_error(what: str, quantity: str, value: complex) -> ValueError:
    """Why a medium whose principal `quantity` has a real part <= 0 cannot surround a waveguide."""
    return ValueError(
        f"{what} has a principal {quantity} {_fmt(complex(value))} whose real part is not positive (a metal, or a "
        f"medium of negative {quantity}): no wave propagates in it, so there is no cladding index above which a "
        f"mode is guided, nor a wave for the PML to absorb; keep the metal in a shape and give the structure a "
        f"dielectric background")


def require_cladding(material: Material, what: str) -> Material:
    """`material`, or ValueError when no wave propagates in it (a principal eps or mu with Re <= 0).

    The classification of modes needs a real cladding index above which they
    are guided, and the PML a wave to absorb. A dispersive material is
    checked at each wavelength, when it is taken there (:meth:`Material.at`
    through :meth:`tessaline.structure.geometry.Structure.at`).
    """
    tensors = [("permeability", material.mu)]
    if not material.is_dispersive:
        tensors.insert(0, ("permittivity", material.eps))
    for quantity, tensor in tensors:
        principal = principal_values(tensor)
        worst = int(np.argmin(principal.real))
        if principal[worst].real <= 0:
            raise cladding_error(what, quantity, complex(principal[worst]))
    return material


def _as_tensor(value: object, name: str) -> ComplexArray:
    """Scalar -> isotropic, 3 values -> diagonal, 3x3 -> full tensor."""
    try:
        array = as_complex_array(value)
    except TypeError:
        raise TypeError(f"{name} must be a number, three diagonal values or a 3x3 tensor, got {value!r}") from None
    except ValueError:
        raise ValueError(f"{name} must be finite") from None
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
    if np.any(np.abs(tensor) > MAX_MATERIAL_MAGNITUDE):
        raise ValueError(f"{name} has a component of magnitude {np.abs(tensor).max():.3g}, beyond "
                         f"{MAX_MATERIAL_MAGNITUDE:g}; no material comes near it")
    if np.any(is_zero_divisor(np.diag(tensor))):
        raise ValueError(f"{name} has a zero diagonal component; the mode equations divide by it")
    tensor.setflags(write=False)
    return tensor


class Material:
    """A homogeneous, possibly anisotropic, possibly dispersive optical material.

    Parameters
    ----------
    n : complex, dispersion model, callable, or three of these, optional
        Refractive index (imaginary part positive for loss): a number; a
        model of :mod:`tessaline.structure.dispersion` (Sellmeier, Cauchy,
        DrudeLorentz, Tabulated, FunctionModel, Anisotropic); a function of
        the vacuum wavelength in micrometres returning the index (any
        wavelength accepted; wrap it in a
        :class:`~tessaline.structure.dispersion.FunctionModel` to give it a range); or
        three of these, one per principal axis x, y, z.
    eps : complex, sequence of 3 complex, 3x3 array, model or callable, optional
        Relative permittivity: isotropic, diagonal ``(xx, yy, zz)`` or a full
        tensor; a model; a function of the wavelength returning the
        permittivity; or three numbers, models or functions (permittivities)
        per principal axis. Give exactly one of `n` and `eps`.
    mu : number, sequence of 3 or 3x3 array, optional
        Relative permeability, 1 by default (constant).
    name : str, optional
        Label used in tables, plots and error messages.

    A material given a model or a function is dispersive
    (:attr:`is_dispersive`): its tensors exist only at a wavelength, through
    :meth:`at`.

    Examples
    --------
    >>> silicon = Material(3.48, name="Si")
    >>> lithium_niobate = Material(eps=(2.21**2, 2.21**2, 2.14**2))
    >>> from tessaline.structure.dispersion import Sellmeier
    >>> silica = Material(Sellmeier((0.6961663, 0.4079426, 0.8974794), (0.0046791, 0.0135121, 97.934)))
    >>> round(silica.at(1.55).index.real, 4)
    1.444
    """

    __slots__ = ("_eps", "_model", "mu", "name")

    _eps: ComplexArray | None
    mu: ComplexArray
    name: str
    _model: Model | None

    def __init__(
        self,
        n: complex | Model | Callable[[Any], Any] | Sequence[Any] | None = None,
        *,
        eps: TensorLike | Model | Callable[[Any], Any] | None = None,
        mu: TensorLike = 1.0,
        name: str | None = None,
    ) -> None:
        if n is None and eps is None:
            raise TypeError("Material needs a refractive index (Material(1.45)) or a permittivity (Material(eps=2.1))")
        if n is not None and eps is not None:
            raise TypeError("give a Material either a refractive index n or a permittivity eps, not both")
        self._model = None
        self._eps = None
        if n is not None:
            self._model = _model_of(n, "n")
            principal = None if self._model is not None else _constant_indices(n)
            if principal is not None:
                eps = tuple(i * i for i in principal)
            elif self._model is None:
                if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, float, complex, np.number)):
                    raise TypeError(f"refractive index must be a real or complex number, a dispersion model or a "
                                    f"function of the wavelength, got {n!r}")
                index = _index_value(n, n)
                eps = index * index
        else:
            self._model = _model_of(eps, "eps")
        if self._model is None:
            self._eps = _as_tensor(eps, "eps")
        self.mu = _as_tensor(mu, "mu")
        if name is not None and not isinstance(name, str):
            raise TypeError(f"material name must be a str, got {name!r}")
        if name is None:
            name = _default_name(self._eps) if self._eps is not None else f"{self._model.label} material"
        self.name = name

    @classmethod
    def _dispersive(cls, model: Model, mu: ComplexArray, name: str) -> Material:
        material = cls.__new__(cls)
        material._model, material._eps, material.mu, material.name = model, None, mu, name
        return material

    # Dispersion -----------------------------------------------------------

    @property
    def is_dispersive(self) -> bool:
        """True when the permittivity depends on the wavelength (a model or a function)."""
        return self._model is not None

    @property
    def model(self) -> Model | None:
        """The dispersion model (None for a constant material)."""
        return self._model

    @property
    def validity(self) -> tuple[float, float]:
        """Wavelength range (micrometres) of the model; any wavelength for a constant material."""
        return (0.0, math.inf) if self._model is None else self._model.validity

    def _check_wavelength(self, wavelength: float, allow_extrapolation: bool) -> float:
        if isinstance(wavelength, bool) or not isinstance(wavelength, (int, float, np.integer, np.floating)):
            raise TypeError(f"wavelength must be a number of micrometres, got {wavelength!r}")
        value = float(wavelength)
        if not math.isfinite(value) or value <= 0:
            raise ValueError(f"wavelength must be positive and finite (micrometres, for example 1.55), "
                             f"got {wavelength!r}")
        if not isinstance(allow_extrapolation, bool):
            raise TypeError(f"allow_extrapolation must be True or False, got {allow_extrapolation!r}")
        model = self._model
        if model is None or model.covers(value):
            return value
        where = f"material {self.name!r} ({model.label}) is defined for {format_range(model.validity)}"
        unit = " (wavelengths are in micrometres: 1550 nm is 1.55)" if value > 100 else ""
        if not model.extrapolates:
            raise ValueError(f"{where}; {value:g} um is outside its data{unit}, and a table is not extrapolated: "
                             f"give data that cover the wavelength")
        if not allow_extrapolation:
            raise ValueError(f"{where}; {value:g} um is outside that range{unit}; pass allow_extrapolation=True "
                             f"to evaluate the model there anyway")
        return value

    def at(self, wavelength: float, allow_extrapolation: bool = False) -> Material:
        """The constant material at a vacuum wavelength in micrometres.

        A constant material returns itself. A dispersive one evaluates its
        model there and keeps its name and permeability.

        Raises
        ------
        ValueError
            For a wavelength outside the model's validity range, unless
            `allow_extrapolation` (a table refuses even then); for a model that
            gives a non-finite or zero permittivity, or an index function a
            non-positive real part, there; for a function of the wavelength
            that raises or returns something other than numbers.
        """
        value = self._check_wavelength(wavelength, allow_extrapolation)
        model = self._model
        if model is None:
            return self
        for axis, sub in _index_models(model):
            index = self._evaluate(sub.index, value)
            if index.size != 1:
                raise ValueError(f"material {self.name!r}{axis}: the index at {value:g} um is {index.tolist()!r}, "
                                 f"not one number")
            n = complex(index.reshape(()))
            if not np.isfinite(n) or n.real <= 0:
                raise ValueError(f"material {self.name!r}{axis}: the index at {value:g} um is {n!r}; a refractive "
                                 f"index needs a positive real part")
        eps = self._evaluate(model.eps, value)
        try:
            tensor = _as_tensor(eps, "eps")
        except ValueError as error:
            raise ValueError(f"material {self.name!r} at {value:g} um: {error} ({eps.tolist()!r})") from None
        return Material(eps=tensor, mu=self.mu, name=self.name)

    def _evaluate(self, function: Callable[[float], Any], wavelength: float) -> ComplexArray:
        """A model's value at one wavelength; ValueError naming the material when it fails or is no number.

        Far outside its range a model may overflow: the value is then not
        finite, which the caller refuses, rather than a floating-point warning.
        """
        try:
            with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
                raw = function(wavelength)
            return as_complex_array(raw)
        except Exception as error:  # a user's function of the wavelength among the models: say whose it was
            raise ValueError(f"material {self.name!r}: its dispersion model failed at {wavelength:g} um "
                             f"({type(error).__name__}: {error})") from error

    def d_eps_d_omega(self, wavelength: float, allow_extrapolation: bool = False) -> ComplexArray:
        """``d eps / d omega`` (3x3, seconds; omega in rad/s) at a wavelength in micrometres.

        Zero for a constant material; ``omega d eps/d omega`` is the
        dimensionless form (``omega = 2 pi c / lambda``).
        """
        value = self._check_wavelength(wavelength, allow_extrapolation)
        model = self._model
        if model is None:
            return np.zeros((3, 3), dtype=complex)
        d = np.asarray(model.d_eps_d_omega(value), dtype=complex)
        return d if d.shape == (3, 3) else np.diag(np.full(3, complex(d)))

    @property
    def eps(self) -> ComplexArray:
        """Relative permittivity tensor (3x3); a dispersive material has one only at a wavelength."""
        if self._eps is None:
            raise ValueError(self._dispersive_advice("its permittivity"))
        return self._eps

    def _dispersive_advice(self, what: str) -> str:
        return (f"material {self.name!r} is dispersive: {what} depends on the wavelength; take material.at(wavelength) "
                f"or structure.at(wavelength) (micrometres) first")

    # Classification -------------------------------------------------------

    @property
    def is_isotropic(self) -> bool:
        """True when both tensors are multiples of the identity (at every wavelength)."""
        model = self._model
        if model is not None:
            uniform = model.is_uniform if isinstance(model, Anisotropic) else True
            return uniform and _is_isotropic(self.mu)
        return _is_isotropic(self.eps) and _is_isotropic(self.mu)

    @property
    def is_diagonal(self) -> bool:
        """True when both tensors have no off-diagonal component (at every wavelength)."""
        model = self._model
        if model is not None:
            diagonal = model.is_diagonal if isinstance(model, Anisotropic) else True
            return diagonal and _is_diagonal(self.mu)
        return _is_diagonal(self.eps) and _is_diagonal(self.mu)

    @property
    def index(self) -> complex:
        """Refractive index of an isotropic material, ``sqrt(eps mu)``."""
        if self._model is not None:
            raise ValueError(self._dispersive_advice("its index"))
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
        A dispersive material stays dispersive: an anisotropic model's
        principal axes turn with it.
        """
        r = np.asarray(rotation, dtype=float)
        if r.shape != (3, 3) or not np.allclose(r @ r.T, np.eye(3), atol=1e-12):
            raise ValueError("rotation must be an orthogonal 3x3 matrix; build one with rotation_matrix()")
        if self._model is not None:
            model = self._model.rotated(r) if isinstance(self._model, Anisotropic) else self._model
            # An isotropic permeability is unchanged (exactly, without rounding into off-diagonal terms).
            mu = self.mu if _is_isotropic(self.mu) else _as_tensor(r @ self.mu @ r.T, "mu")
            return Material._dispersive(model, mu, self.name)
        return Material(eps=r @ self.eps @ r.T, mu=r @ self.mu @ r.T, name=self.name)

    def __repr__(self) -> str:
        if self._model is not None:
            mu = "" if np.array_equal(self.mu, np.eye(3)) else f", mu={self.mu.tolist()!r}"
            return f"Material({self._model!r}{mu}, name={self.name!r})"
        if self.is_isotropic and np.allclose(self.mu, np.eye(3)):
            return f"Material({_fmt(self.index)}, name={self.name!r})"
        return f"Material(eps={self.eps.tolist()!r}, mu={self.mu.tolist()!r}, name={self.name!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Material):
            return NotImplemented
        if self._model is not None or other._model is not None:
            return bool(self._model == other._model and np.array_equal(self.mu, other.mu))
        return bool(np.array_equal(self.eps, other.eps) and np.array_equal(self.mu, other.mu))

    def __hash__(self) -> int:
        if self._model is not None:
            return hash((self._model, self.mu.tobytes()))
        return hash((self.eps.tobytes(), self.mu.tobytes()))


def _model_of(value: object, quantity: str) -> Model | None:
    """The dispersion model `value` describes, or None for a constant.

    A model, a function of the wavelength (read as `quantity`), or a sequence
    of three entries with at least one model or function (one per principal
    axis; numbers among them are constants of that quantity). Three plain
    numbers given as indices are the constant diagonal ``eps = n_i^2``.
    """
    if isinstance(value, (Dispersion, Anisotropic)):
        return value
    if isinstance(value, (str, bytes, bool, np.ndarray)) or value is None:
        return None
    if callable(value):
        if isinstance(value, type):
            raise TypeError(f"expected a dispersion model instance or a function of the wavelength, got the class "
                            f"{value.__name__}; construct it with its coefficients")
        return FunctionModel(value, quantity)
    entries: list[object] = list(value) if isinstance(value, Sequence) else []
    per_axis = len(entries) == 3 and not any(isinstance(v, Sequence) for v in entries)
    if per_axis and any(isinstance(v, (Dispersion, Anisotropic)) or callable(v) for v in entries):
        if any(isinstance(v, Anisotropic) for v in entries):
            raise TypeError("a principal axis takes an isotropic model, not an Anisotropic one")
        x, y, z = (as_model(v, quantity) for v in entries)
        return Anisotropic(x, y, z)
    return None


def _constant_indices(value: object) -> tuple[complex, complex, complex] | None:
    """Three constant principal indices, or None when `value` is not a sequence of three."""
    if isinstance(value, (str, bytes)) or not isinstance(value, (Sequence, np.ndarray)) or len(value) != 3:
        return None
    indices = []
    for v in value:
        if isinstance(v, (bool, np.bool_)) or not isinstance(v, (int, float, complex, np.number)):
            raise TypeError(f"refractive indices must be real or complex numbers, got {value!r}")
        indices.append(_index_value(v, value))
    return indices[0], indices[1], indices[2]


def _index_value(number: int | float | complex | np.number, given: object) -> complex:
    """One constant refractive index (`given` is what the caller passed, for the message)."""
    try:
        index = complex(number)
    except OverflowError:  # a Python integer beyond double precision
        index = complex(math.inf)
    if not np.isfinite(index) or index.real <= 0:
        raise ValueError(f"refractive index must be finite with a positive real part, got {given!r}")
    return index


def _index_models(model: Model) -> list[tuple[str, Dispersion]]:
    """The models among `model`'s axes that give an index directly (to check its real part)."""
    axes = list(zip((" (x axis)", " (y axis)", " (z axis)"), model.axes)) if isinstance(model, Anisotropic) \
        else [("", model)]
    return [(name, m) for name, m in axes if m.quantity == "n"]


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
    """Accept a :class:`Material`, a bare refractive index or a dispersion model."""
    if isinstance(value, Material):
        return value
    if value is None:
        raise TypeError(f"{what} is missing: pass a Material or a refractive index")
    if isinstance(value, (int, float, complex, np.number)) and not isinstance(value, bool):
        try:
            index = complex(value)
        except OverflowError:
            raise ValueError(f"{what}: the index {value!r} is beyond double precision") from None
        return Material(index)
    if isinstance(value, (Dispersion, Anisotropic)):
        return Material(value)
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
