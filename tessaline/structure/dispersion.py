"""Dispersion models: a material's refractive index as a function of wavelength.

Every model is a small immutable value with

* ``index(wavelength)``: the complex refractive index ``n + i kappa`` at a
  vacuum wavelength in micrometres, a number for a number and an array for
  an array (any shape);
* ``eps(wavelength)``: the relative permittivity, ``index**2`` unless the
  model is written for the permittivity itself (Sellmeier, Drude-Lorentz);
* ``validity``: ``(lo, hi)`` in micrometres, the range the coefficients or
  data were fitted to or measured over. The models evaluate their formula
  anywhere (tables excepted: they refuse outside their data);
  :meth:`tessaline.structure.materials.Material.at` is where a wavelength outside the
  range is refused;
* ``dn_dlambda(wavelength)`` (per micrometre), ``group_index(wavelength)`` =
  ``n - lambda dn/dlambda`` and ``d_eps_d_omega(wavelength)`` (in seconds,
  the derivative by the angular frequency in rad/s), analytic
  for Sellmeier, Cauchy and Drude-Lorentz models, by a central finite
  difference (see :data:`FD_RELATIVE_STEP`) for tables and plain functions.

Sign convention
---------------
tessaline's fields vary as ``exp(i (beta z - omega t))``, so loss is a
positive imaginary part of the index and of the permittivity: ``n = n' + i
kappa`` with ``kappa > 0`` absorbs. The Drude-Lorentz model is written in
this convention (``eps'' > 0`` for every damped term); a fit published in the
``exp(+i omega t)`` convention (``n - i kappa``) has the same coefficients
and the conjugate permittivity. Indices are the principal square root of the
permittivity, so a lossy permittivity gives ``kappa > 0`` and a metal
(``eps' < 0``) a small positive ``n'`` and a large ``kappa``.

Anisotropic materials take one model per principal axis
(:class:`Anisotropic`, :func:`uniaxial`): a diagonal permittivity tensor in
the principal frame, optionally turned by a rotation ``R eps R^T`` as
:meth:`tessaline.structure.materials.Material.rotated` does.

This module depends only on NumPy.
"""

from __future__ import annotations

import math
from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any, ClassVar

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessaline.grids.units import C0_UM_PER_S

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]
Wavelength = float | ArrayLike
Value = complex | ComplexArray

#: Planck constant times the speed of light, eV micrometres (CODATA 2018, from exact h, c, e).
HC_EV_UM = 1.239_841_984
#: Reduced Planck constant, eV seconds (CODATA 2018): ``omega [rad/s] = E [eV] / HBAR_EV_S``.
HBAR_EV_S = 6.582_119_569e-16
#: Relative step of the central finite differences of tables and functions:
#: ``dn/dlambda ~ (n(lambda + h) - n(lambda - h)) / 2h`` with ``h = FD_RELATIVE_STEP *
#: lambda``. The truncation error is ``h^2 n'''/6`` (about 1e-10 of ``n``), the
#: rounding error about ``1e-16 n / h`` (1e-11): both far below any measurement.
FD_RELATIVE_STEP = 1e-5


# Helpers -------------------------------------------------------------------------


def _wavelengths(wavelength: object) -> tuple[FloatArray, bool]:
    """The wavelengths as a float array and whether a scalar was given."""
    if isinstance(wavelength, bool):
        raise TypeError(f"wavelength must be a number of micrometres, got {wavelength!r}")
    try:
        array = np.asarray(wavelength, dtype=float)
    except (TypeError, ValueError):
        raise TypeError(f"wavelength must be a number (or an array) of micrometres, got {wavelength!r}") from None
    if not np.all(np.isfinite(array)) or np.any(array <= 0):
        raise ValueError(f"wavelengths must be positive and finite (micrometres, for example 1.55), got {wavelength!r}")
    return array, array.ndim == 0


def _out(values: ArrayLike, scalar: bool) -> Value:
    array = np.asarray(values, dtype=complex)
    if scalar:
        return complex(array.reshape(()))
    return array


def _floats(values: object, name: str, allow_empty: bool = False) -> tuple[float, ...]:
    """A tuple of finite real numbers (a single number becomes a 1-tuple)."""
    if isinstance(values, (int, float, np.number)) and not isinstance(values, bool):
        values = (values,)
    try:
        array = np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be real numbers, got {values!r}") from None
    if array.ndim != 1 or (array.size == 0 and not allow_empty):
        raise ValueError(f"{name} must be a non-empty sequence of numbers, got {values!r}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite, got {values!r}")
    return tuple(float(v) for v in array)


def _range(validity: object) -> tuple[float, float]:
    try:
        lo, hi = (float(v) for v in validity)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise TypeError(f"validity must be a pair (lo, hi) of wavelengths in micrometres, got {validity!r}") from None
    if not (lo >= 0 and hi > lo) or math.isnan(lo) or math.isnan(hi):
        raise ValueError(f"validity must be a range 0 <= lo < hi in micrometres, got {validity!r}")
    return lo, hi


def _rotation(value: object) -> tuple[tuple[float, ...], ...]:
    r = np.asarray(value, dtype=float)
    if r.shape != (3, 3) or not np.allclose(r @ r.T, np.eye(3), atol=1e-12):
        raise ValueError("rotation must be an orthogonal 3x3 matrix; build one with rotation_matrix()")
    return tuple(tuple(float(v) for v in row) for row in r)


def format_range(validity: tuple[float, float]) -> str:
    """``'0.21-3.71 um'`` for a validity range."""
    lo, hi = validity
    return f"{lo:g}-{hi:g} um" if math.isfinite(hi) else f"above {lo:g} um"


# The model interface ------------------------------------------------------------------


class Dispersion(ABC):
    """An isotropic dispersion model (see the module notes for the interface).

    Subclasses implement :meth:`index`, and :meth:`dn_dlambda` where they have
    an analytic derivative; the base class gives the permittivity, the group
    index and ``d eps / d omega`` from them, and a finite-difference
    ``dn/dlambda`` otherwise.
    """

    validity: tuple[float, float]
    #: Whether the model can be evaluated outside `validity` at all (tables cannot).
    extrapolates: ClassVar[bool] = True
    #: Whether the model describes the index ("n") or the permittivity ("eps") directly.
    quantity: ClassVar[str] = "n"
    isotropic: ClassVar[bool] = True
    label: ClassVar[str] = "dispersive"

    @abstractmethod
    def index(self, wavelength: Wavelength) -> Value:
        """Complex refractive index at `wavelength` (micrometres)."""

    def eps(self, wavelength: Wavelength) -> Value:
        """Relative permittivity ``index**2`` at `wavelength` (micrometres)."""
        _, scalar = _wavelengths(wavelength)
        n = np.asarray(self.index(wavelength), dtype=complex)
        return _out(n * n, scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        """``dn/dlambda`` in 1/um, by a central finite difference (:data:`FD_RELATIVE_STEP`)."""
        lam, scalar = _wavelengths(wavelength)
        h = FD_RELATIVE_STEP * lam
        up = np.asarray(self.index(lam + h), dtype=complex)
        down = np.asarray(self.index(lam - h), dtype=complex)
        return _out((up - down) / (2.0 * h), scalar)

    def group_index(self, wavelength: Wavelength) -> Value:
        """Group index ``n - lambda dn/dlambda`` (complex for a lossy model)."""
        lam, scalar = _wavelengths(wavelength)
        n = np.asarray(self.index(lam), dtype=complex)
        return _out(n - lam * np.asarray(self.dn_dlambda(lam), dtype=complex), scalar)

    def d_eps_d_omega(self, wavelength: Wavelength) -> Value:
        """``d eps / d omega`` in seconds (omega in rad/s), from ``dn/dlambda``.

        With ``omega = 2 pi c / lambda``: ``d eps/d omega = -(lambda^2 / 2 pi c)
        d eps/d lambda = -(lambda^2 / 2 pi c) 2 n dn/dlambda``.
        ``omega d eps/d omega = -lambda d eps/d lambda`` is its dimensionless form.
        """
        lam, scalar = _wavelengths(wavelength)
        n = np.asarray(self.index(lam), dtype=complex)
        d_eps_d_lam = 2.0 * n * np.asarray(self.dn_dlambda(lam), dtype=complex)
        return _out(-(lam**2) / (2.0 * math.pi * C0_UM_PER_S) * d_eps_d_lam, scalar)

    def covers(self, wavelength: float) -> bool:
        """Whether `wavelength` (micrometres) lies in the validity range, ends included."""
        lo, hi = self.validity
        return bool(lo <= wavelength <= hi)


def _index_from_eps(eps: ComplexArray) -> ComplexArray:
    """Principal square root: ``Im n >= 0`` where ``Im eps >= 0``, ``Re n >= 0``."""
    n: ComplexArray = np.sqrt(eps.astype(complex))
    return n


# Models ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Constant(Dispersion):
    """A wavelength-independent index, for mixing constants into :class:`Anisotropic`."""

    n: complex
    validity: tuple[float, float] = (0.0, math.inf)
    label: ClassVar[str] = "constant"

    def __post_init__(self) -> None:
        if isinstance(self.n, bool) or not isinstance(self.n, (int, float, complex, np.number)):
            raise TypeError(f"a constant index must be a number, got {self.n!r}")
        if not np.isfinite(complex(self.n)):
            raise ValueError(f"a constant index must be finite, got {self.n!r}")
        object.__setattr__(self, "n", complex(self.n))
        object.__setattr__(self, "validity", _range(self.validity))

    @classmethod
    def from_eps(cls, eps: complex) -> Constant:
        """The constant whose square is `eps` (principal root)."""
        return cls(complex(np.sqrt(complex(eps))))

    def index(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(np.full(lam.shape, self.n), scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(np.zeros(lam.shape), scalar)


@dataclass(frozen=True)
class Sellmeier(Dispersion):
    """Sellmeier equation ``n^2 = A + sum_i B_i lambda^2 / (lambda^2 - C_i)``.

    Parameters
    ----------
    b : sequence of float
        Oscillator strengths ``B_i`` (dimensionless).
    c : sequence of float
        ``C_i`` in um^2 (the squares of the resonance wavelengths; see
        :meth:`from_resonances` for coefficients given as wavelengths).
    constant : float
        ``A``: 1 for the usual form ``n^2 - 1 = sum ...``, the high-frequency
        background where a source gives one.
    validity : (float, float)
        Wavelength range of the fit, micrometres.

    The derivative is analytic: ``d(n^2)/dlambda = -sum_i 2 B_i C_i lambda /
    (lambda^2 - C_i)^2``.
    """

    b: tuple[float, ...]
    c: tuple[float, ...]
    constant: float = 1.0
    validity: tuple[float, float] = (0.0, math.inf)
    quantity: ClassVar[str] = "eps"
    label: ClassVar[str] = "Sellmeier"

    def __post_init__(self) -> None:
        b, c = _floats(self.b, "Sellmeier B"), _floats(self.c, "Sellmeier C")
        if len(b) != len(c):
            raise ValueError(f"a Sellmeier model needs as many C as B coefficients, got {len(b)} B and {len(c)} C")
        if any(v < 0 for v in c):
            raise ValueError(f"Sellmeier C coefficients are squared resonance wavelengths (um^2), >= 0; got {c}")
        object.__setattr__(self, "b", b)
        object.__setattr__(self, "c", c)
        object.__setattr__(self, "constant", _floats(self.constant, "Sellmeier constant")[0])
        object.__setattr__(self, "validity", _range(self.validity))

    @classmethod
    def from_resonances(cls, b: Sequence[float], resonances_um: Sequence[float], constant: float = 1.0,
                        validity: tuple[float, float] = (0.0, math.inf)) -> Sellmeier:
        """Coefficients given as resonance wavelengths ``lambda_i`` (um): ``C_i = lambda_i^2``."""
        wavelengths = _floats(resonances_um, "Sellmeier resonance wavelengths")
        return cls(tuple(b), tuple(w * w for w in wavelengths), constant, validity)

    def _terms(self, lam: FloatArray) -> tuple[FloatArray, FloatArray]:
        l2 = lam * lam
        eps = np.full(lam.shape, self.constant)
        slope = np.zeros(lam.shape)
        with np.errstate(divide="ignore", invalid="ignore"):
            for b, c in zip(self.b, self.c):
                eps = eps + b * l2 / (l2 - c)
                slope = slope - 2.0 * b * c * lam / (l2 - c) ** 2
        return eps, slope

    def eps(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(self._terms(lam)[0], scalar)

    def index(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(_index_from_eps(self._terms(lam)[0].astype(complex)), scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        eps, slope = self._terms(lam)
        return _out(slope / (2.0 * _index_from_eps(eps.astype(complex))), scalar)


@dataclass(frozen=True)
class Cauchy(Dispersion):
    """Cauchy's formula ``n = A + B / lambda^2 + C / lambda^4 + ...`` (lambda in um).

    Parameters
    ----------
    coefficients : sequence of complex
        ``(A, B, C, ...)``: ``A`` dimensionless, ``B`` in um^2, ``C`` in um^4, and
        so on. Complex coefficients give an absorbing index (positive
        imaginary part for loss).
    validity : (float, float)
        Wavelength range of the fit, micrometres.

    ``dn/dlambda = -sum_k 2k A_k / lambda^(2k+1)`` exactly.
    """

    coefficients: tuple[complex, ...]
    validity: tuple[float, float] = (0.0, math.inf)
    label: ClassVar[str] = "Cauchy"

    def __post_init__(self) -> None:
        try:
            values = np.atleast_1d(np.asarray(self.coefficients, dtype=complex))
        except (TypeError, ValueError):
            raise TypeError(f"Cauchy coefficients must be numbers, got {self.coefficients!r}") from None
        if values.ndim != 1 or values.size == 0 or not np.all(np.isfinite(values)):
            raise ValueError(f"Cauchy coefficients must be a non-empty sequence of finite numbers, "
                             f"got {self.coefficients!r}")
        object.__setattr__(self, "coefficients", tuple(complex(v) for v in values))
        object.__setattr__(self, "validity", _range(self.validity))

    def index(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        inv2 = 1.0 / (lam * lam)
        n = np.zeros(lam.shape, dtype=complex)
        for k, a in enumerate(self.coefficients):
            n = n + a * inv2**k
        return _out(n, scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        d = np.zeros(lam.shape, dtype=complex)
        for k, a in enumerate(self.coefficients):
            if k:
                d = d - 2.0 * k * a / lam ** (2 * k + 1)
        return _out(d, scalar)


@dataclass(frozen=True)
class Lorentz:
    """One bound-electron (Lorentz) oscillator of a :class:`DrudeLorentz` model.

    Its term is ``f omega_p^2 / (omega_0^2 - omega^2 - i omega gamma)`` with the
    model's plasma energy ``omega_p``.

    Parameters
    ----------
    strength : float
        ``f``, dimensionless (Rakic et al.'s ``f_j``).
    resonance : float
        ``hbar omega_0`` in eV.
    damping : float
        ``hbar gamma`` in eV, >= 0.
    """

    strength: float
    resonance: float
    damping: float

    def __post_init__(self) -> None:
        f, w0, g = (_floats(v, name)[0] for v, name in ((self.strength, "oscillator strength"),
                                                         (self.resonance, "oscillator resonance"),
                                                         (self.damping, "oscillator damping")))
        if w0 <= 0 or g < 0:
            raise ValueError(f"a Lorentz oscillator needs a positive resonance and a non-negative damping (eV), "
                             f"got resonance {w0!r}, damping {g!r}")
        object.__setattr__(self, "strength", f)
        object.__setattr__(self, "resonance", w0)
        object.__setattr__(self, "damping", g)


@dataclass(frozen=True)
class DrudeLorentz(Dispersion):
    """Drude (free-electron) term plus Lorentz oscillators, energies in eV.

    ``eps(omega) = eps_inf - f_0 omega_p^2 / (omega (omega + i Gamma_0))
    + sum_j f_j omega_p^2 / (omega_j^2 - omega^2 - i omega Gamma_j)``

    with every frequency given as a photon energy ``hbar omega`` in **eV**
    (``hbar omega = HC_EV_UM / lambda_um``; multiply by ``1 / HBAR_EV_S`` for
    rad/s). This is the Lorentz-Drude form of Rakic et al., Appl. Opt. 37,
    5271 (1998), with ``eps_inf = 1``, written for ``exp(-i omega t)`` so that
    every damped term adds a positive imaginary part. The undamped Drude
    metal (``Gamma_0 = 0``, no oscillators) has ``eps = 0`` at ``omega =
    omega_p sqrt(f_0 / eps_inf)``.

    Parameters
    ----------
    plasma : float
        ``hbar omega_p`` in eV.
    damping : float
        ``hbar Gamma_0`` of the free electrons in eV (>= 0).
    oscillators : sequence of Lorentz or (f, hbar omega_j, hbar Gamma_j) triples
    drude_strength : float
        ``f_0`` (1 for a plain Drude metal of plasma energy `plasma`).
    eps_inf : float
        Background permittivity.
    validity : (float, float)
        Wavelength range of the fit, micrometres.

    The derivative ``d eps / d omega`` is analytic:
    ``f_0 omega_p^2 (2 omega + i Gamma_0) / (omega^2 + i Gamma_0 omega)^2 +
    sum_j f_j omega_p^2 (2 omega + i Gamma_j) / (omega_j^2 - omega^2 - i omega Gamma_j)^2``.
    """

    plasma: float
    damping: float = 0.0
    oscillators: tuple[Lorentz, ...] = ()
    drude_strength: float = 1.0
    eps_inf: float = 1.0
    validity: tuple[float, float] = (0.0, math.inf)
    quantity: ClassVar[str] = "eps"
    label: ClassVar[str] = "Drude-Lorentz"

    def __post_init__(self) -> None:
        plasma, damping = _floats(self.plasma, "plasma energy")[0], _floats(self.damping, "Drude damping")[0]
        if plasma < 0 or damping < 0:
            raise ValueError(f"the plasma energy and the Drude damping (eV) must be >= 0, got {plasma!r}, {damping!r}")
        oscillators = []
        for oscillator in self.oscillators:
            if not isinstance(oscillator, Lorentz):
                try:
                    oscillator = Lorentz(*oscillator)
                except TypeError:
                    raise TypeError(f"a Lorentz oscillator is a Lorentz or a triple (strength, resonance eV, "
                                    f"damping eV), got {oscillator!r}") from None
            oscillators.append(oscillator)
        object.__setattr__(self, "plasma", plasma)
        object.__setattr__(self, "damping", damping)
        object.__setattr__(self, "oscillators", tuple(oscillators))
        object.__setattr__(self, "drude_strength", _floats(self.drude_strength, "Drude strength")[0])
        object.__setattr__(self, "eps_inf", _floats(self.eps_inf, "eps_inf")[0])
        object.__setattr__(self, "validity", _range(self.validity))

    def eps_at_energy(self, energy_ev: ArrayLike) -> ComplexArray:
        """Permittivity at photon energies ``hbar omega`` in eV (array in, array out)."""
        w = np.asarray(energy_ev, dtype=float).astype(complex)
        wp2 = self.plasma**2
        eps = np.full(w.shape, complex(self.eps_inf))
        with np.errstate(divide="ignore", invalid="ignore"):
            if self.drude_strength:
                eps = eps - self.drude_strength * wp2 / (w * (w + 1j * self.damping))
            for o in self.oscillators:
                eps = eps + o.strength * wp2 / (o.resonance**2 - w * w - 1j * w * o.damping)
        return eps

    def d_eps_d_energy(self, energy_ev: ArrayLike) -> ComplexArray:
        """``d eps / d(hbar omega)`` in 1/eV, analytic."""
        w = np.asarray(energy_ev, dtype=float).astype(complex)
        wp2 = self.plasma**2
        d = np.zeros(w.shape, dtype=complex)
        with np.errstate(divide="ignore", invalid="ignore"):
            if self.drude_strength:
                d = d + self.drude_strength * wp2 * (2.0 * w + 1j * self.damping) / (w * w + 1j * self.damping * w) ** 2
            for o in self.oscillators:
                denominator = o.resonance**2 - w * w - 1j * w * o.damping
                d = d + o.strength * wp2 * (2.0 * w + 1j * o.damping) / denominator**2
        return d

    def eps(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(self.eps_at_energy(HC_EV_UM / lam), scalar)

    def index(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(_index_from_eps(self.eps_at_energy(HC_EV_UM / lam)), scalar)

    def d_eps_d_omega(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        return _out(self.d_eps_d_energy(HC_EV_UM / lam) * HBAR_EV_S, scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        # d eps/d lambda = d eps/dE dE/d lambda with E = hc / lambda; dn = d eps / 2n.
        lam, scalar = _wavelengths(wavelength)
        energy = HC_EV_UM / lam
        d_eps_d_lam = self.d_eps_d_energy(energy) * (-HC_EV_UM / lam**2)
        return _out(d_eps_d_lam / (2.0 * _index_from_eps(self.eps_at_energy(energy))), scalar)


def _pchip_slopes(x: FloatArray, y: FloatArray) -> FloatArray:
    """Node slopes of the monotone piecewise cubic Hermite interpolant.

    Fritsch & Carlson, SIAM J. Numer. Anal. 17, 238 (1980), with the weighted
    harmonic mean of Fritsch & Butland, SIAM J. Sci. Stat. Comput. 5, 300
    (1984), for interior nodes (zero at a local extremum of the data) and the
    shape-preserving three-point formula at the ends.
    """
    h = np.diff(x)
    delta = np.diff(y) / h
    d = np.zeros_like(y)
    if x.size == 2:
        d[:] = delta[0]
        return d
    w1 = 2.0 * h[1:] + h[:-1]
    w2 = h[1:] + 2.0 * h[:-1]
    same = (np.sign(delta[:-1]) * np.sign(delta[1:])) > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        harmonic = (w1 + w2) / (w1 / delta[:-1] + w2 / delta[1:])
    d[1:-1] = np.where(same, harmonic, 0.0)

    def end(h0: float, h1: float, d0: float, d1: float) -> float:
        slope = ((2.0 * h0 + h1) * d0 - h0 * d1) / (h0 + h1)
        if np.sign(slope) != np.sign(d0):
            return 0.0
        if np.sign(d0) != np.sign(d1) and abs(slope) > abs(3.0 * d0):
            return 3.0 * d0
        return float(slope)

    d[0] = end(h[0], h[1], delta[0], delta[1])
    d[-1] = end(h[-1], h[-2], delta[-1], delta[-2])
    return d


INTERPOLATIONS = ("linear", "cubic")


@dataclass(frozen=True, repr=False)
class Tabulated(Dispersion):
    """Measured ``n`` and ``k`` at a list of wavelengths, interpolated in wavelength.

    Parameters
    ----------
    wavelengths : sequence of float
        Vacuum wavelengths in micrometres (any order; sorted on construction;
        no repeats), at least two.
    n, k : sequence of float
        Real and imaginary parts of the index at those wavelengths (``k >= 0``
        is absorption; `k` defaults to zeros).
    interpolation : {"linear", "cubic"}
        ``"linear"``: linear in wavelength between neighbouring samples.
        ``"cubic"``: the monotone piecewise cubic Hermite interpolant
        (Fritsch & Carlson 1980; :func:`_pchip_slopes`), C1 and free of
        overshoot, so ``k`` stays non-negative where the data are. `n` and
        `k` are interpolated separately.

    The validity range is the table's span; the table refuses any wavelength
    outside it (even with extrapolation allowed: there are no data there).
    ``dn/dlambda`` is the central finite difference of the interpolant
    (:data:`FD_RELATIVE_STEP`), one-sided within a step of the table's ends:
    the slope of the segment for linear interpolation (the mean of the two
    slopes exactly at a sample), the interpolant's derivative to ``O(h^2)``
    for cubic.
    """

    wavelengths: tuple[float, ...]
    n: tuple[float, ...]
    k: tuple[float, ...] | None = None
    interpolation: str = "linear"
    validity: tuple[float, float] = field(init=False)
    _slopes: tuple[tuple[float, ...], tuple[float, ...]] | None = field(init=False, compare=False, default=None)
    extrapolates: ClassVar[bool] = False
    label: ClassVar[str] = "tabulated"

    def __post_init__(self) -> None:
        lam = np.asarray(_floats(self.wavelengths, "table wavelengths"))
        n = np.asarray(_floats(self.n, "table n"))
        k = np.zeros_like(n) if self.k is None else np.asarray(_floats(self.k, "table k"))
        if not (lam.size == n.size == k.size):
            raise ValueError(f"a table needs one n (and one k) per wavelength, got {lam.size} wavelengths, "
                             f"{n.size} n and {k.size} k")
        if lam.size < 2:
            raise ValueError("a table needs at least two wavelengths to interpolate between")
        if np.any(lam <= 0):
            raise ValueError("table wavelengths must be positive (micrometres)")
        if np.any(n <= 0):
            raise ValueError("table n must be positive")
        if self.interpolation not in INTERPOLATIONS:
            raise ValueError(f"interpolation must be one of {INTERPOLATIONS}, got {self.interpolation!r}")
        order = np.argsort(lam, kind="stable")
        lam, n, k = lam[order], n[order], k[order]
        if np.any(np.diff(lam) <= 0):
            repeated = lam[1:][np.diff(lam) <= 0]
            raise ValueError(f"table wavelengths must not repeat, got {repeated[0]:g} um more than once")
        object.__setattr__(self, "wavelengths", tuple(lam.tolist()))
        object.__setattr__(self, "n", tuple(n.tolist()))
        object.__setattr__(self, "k", tuple(k.tolist()))
        object.__setattr__(self, "validity", (float(lam[0]), float(lam[-1])))
        if self.interpolation == "cubic":
            object.__setattr__(self, "_slopes", (tuple(_pchip_slopes(lam, n).tolist()),
                                                 tuple(_pchip_slopes(lam, k).tolist())))

    @classmethod
    def from_energies(cls, energies_ev: Sequence[float], n: Sequence[float], k: Sequence[float] | None = None,
                      interpolation: str = "linear") -> Tabulated:
        """A table given at photon energies in eV (``lambda = HC_EV_UM / E``)."""
        energies = np.asarray(_floats(energies_ev, "table energies"))
        if np.any(energies <= 0):
            raise ValueError("table photon energies must be positive (eV)")
        return cls(tuple((HC_EV_UM / energies).tolist()), tuple(n), None if k is None else tuple(k), interpolation)

    def _check(self, lam: FloatArray) -> None:
        lo, hi = self.validity
        outside = (lam < lo) | (lam > hi)
        if np.any(outside):
            bad = float(lam[outside].ravel()[0])
            raise ValueError(f"{bad:g} um is outside the table ({format_range(self.validity)}); a table is not "
                             f"extrapolated: give data that cover the wavelength")

    def _interpolate(self, lam: FloatArray) -> ComplexArray:
        x = np.asarray(self.wavelengths)
        n, k = np.asarray(self.n), np.asarray(self.k)
        if self.interpolation == "linear":
            return np.interp(lam, x, n) + 1j * np.interp(lam, x, k)
        assert self._slopes is not None
        i = np.clip(np.searchsorted(x, lam, side="right") - 1, 0, x.size - 2)
        h = x[i + 1] - x[i]
        t = (lam - x[i]) / h
        h00, h10, h01, h11 = 2 * t**3 - 3 * t**2 + 1, t**3 - 2 * t**2 + t, -2 * t**3 + 3 * t**2, t**3 - t**2
        parts = []
        for y, d in ((n, np.asarray(self._slopes[0])), (k, np.asarray(self._slopes[1]))):
            parts.append(h00 * y[i] + h10 * h * d[i] + h01 * y[i + 1] + h11 * h * d[i + 1])
        return parts[0] + 1j * parts[1]

    def index(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        self._check(lam)
        return _out(self._interpolate(lam), scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        self._check(lam)
        lo, hi = self.validity
        h = FD_RELATIVE_STEP * lam
        up = np.minimum(lam + h, hi)
        down = np.maximum(lam - h, lo)
        return _out((self._interpolate(up) - self._interpolate(down)) / (up - down), scalar)

    def __repr__(self) -> str:
        return (f"Tabulated({len(self.wavelengths)} wavelengths, {format_range(self.validity)}, "
                f"interpolation={self.interpolation!r})")


@dataclass(frozen=True)
class FunctionModel(Dispersion):
    """A plain function of the wavelength (micrometres) giving the index or the permittivity.

    Parameters
    ----------
    function : callable
        ``function(wavelength_um)``: the index (``quantity="n"``) or the
        permittivity (``quantity="eps"``), real or complex (positive imaginary
        part for loss). It is called with a NumPy array; a function that
        cannot take one (it returns a different shape or raises
        ``TypeError``) is called once per wavelength instead.
    quantity : {"n", "eps"}
    validity : (float, float)
        Range in micrometres where the function holds; any wavelength by default.
    derivative : callable, optional
        ``d(quantity)/d lambda`` in 1/um, if known; otherwise a central finite
        difference (:data:`FD_RELATIVE_STEP`), which evaluates the function a
        relative ``1e-5`` beyond the wavelength asked for.

    A function model pickles only when its function does (a module-level
    function, not a lambda).
    """

    function: Callable[[Any], Any]
    quantity: str = "n"  # type: ignore[misc]
    validity: tuple[float, float] = (0.0, math.inf)
    derivative: Callable[[Any], Any] | None = None
    label: ClassVar[str] = "function"

    def __post_init__(self) -> None:
        if not callable(self.function) or isinstance(self.function, type):
            raise TypeError(f"a function model needs a function of the wavelength, got {self.function!r}")
        if self.quantity not in ("n", "eps"):
            raise ValueError(f"quantity must be 'n' or 'eps', got {self.quantity!r}")
        if self.derivative is not None and not callable(self.derivative):
            raise TypeError(f"derivative must be a function of the wavelength, got {self.derivative!r}")
        object.__setattr__(self, "validity", _range(self.validity))

    @staticmethod
    def _call(function: Callable[[Any], Any], lam: FloatArray) -> ComplexArray:
        try:
            values = np.asarray(function(lam), dtype=complex)
            if values.shape == lam.shape:
                return values
        except TypeError:
            pass
        flat = [complex(function(float(v))) for v in lam.ravel()]
        return np.asarray(flat, dtype=complex).reshape(lam.shape)

    def _values(self, lam: FloatArray) -> ComplexArray:
        values = self._call(self.function, lam)
        if not np.all(np.isfinite(values)):
            raise ValueError(f"the {self.quantity} function returned a non-finite value at "
                             f"{float(lam[~np.isfinite(values)].ravel()[0]):g} um")
        return values

    def index(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        values = self._values(lam)
        return _out(values if self.quantity == "n" else _index_from_eps(values), scalar)

    def eps(self, wavelength: Wavelength) -> Value:
        lam, scalar = _wavelengths(wavelength)
        values = self._values(lam)
        return _out(values * values if self.quantity == "n" else values, scalar)

    def dn_dlambda(self, wavelength: Wavelength) -> Value:
        if self.derivative is None:
            return super().dn_dlambda(wavelength)
        lam, scalar = _wavelengths(wavelength)
        d = self._call(self.derivative, lam)
        if self.quantity == "eps":
            d = d / (2.0 * _index_from_eps(self._values(lam)))
        return _out(d, scalar)


# Anisotropic materials -------------------------------------------------------------------


def as_model(value: object, quantity: str = "n") -> Dispersion:
    """A dispersion model from a model, a function of the wavelength or a constant.

    A function or a constant is read as the index (``quantity="n"``) or as the
    permittivity (``quantity="eps"``).
    """
    if isinstance(value, Dispersion):
        return value
    if isinstance(value, (int, float, complex, np.number)) and not isinstance(value, bool):
        return Constant(complex(value)) if quantity == "n" else Constant.from_eps(complex(value))
    if callable(value) and not isinstance(value, type):
        return FunctionModel(value, quantity)
    raise TypeError(f"expected a dispersion model, a function of the wavelength or a number, got {value!r}")


@dataclass(frozen=True)
class Anisotropic:
    """One isotropic model per principal axis: ``eps = R diag(n_x^2, n_y^2, n_z^2) R^T``.

    Parameters
    ----------
    x, y, z : Dispersion, callable or number
        The index along each principal axis (a callable or a number is read
        as an index; see :func:`as_model`).
    rotation : 3x3 orthogonal matrix, optional
        Turns the principal axes, as :meth:`tessaline.structure.materials.Material.rotated`
        (see :func:`tessaline.structure.materials.rotation_matrix`); none by default.

    ``index`` and ``dn_dlambda`` return the three principal values along the
    last axis (shape ``(..., 3)``); ``eps`` and ``d_eps_d_omega`` the rotated
    tensor (shape ``(..., 3, 3)``). The validity range is the overlap of
    the three axes' ranges.
    """

    x: Dispersion
    y: Dispersion
    z: Dispersion
    rotation: tuple[tuple[float, ...], ...] | None = None
    validity: tuple[float, float] = field(init=False)
    isotropic: ClassVar[bool] = False
    quantity: ClassVar[str] = "eps"
    label: ClassVar[str] = "anisotropic"

    def __post_init__(self) -> None:
        for name in ("x", "y", "z"):
            object.__setattr__(self, name, as_model(getattr(self, name)))
        if self.rotation is not None:
            rotation = _rotation(self.rotation)
            object.__setattr__(self, "rotation", None if np.array_equal(rotation, np.eye(3)) else rotation)
        lo = max(m.validity[0] for m in self.axes)
        hi = min(m.validity[1] for m in self.axes)
        if not lo < hi:
            raise ValueError(f"the axes' validity ranges do not overlap: "
                             f"{', '.join(format_range(m.validity) for m in self.axes)}")
        object.__setattr__(self, "validity", (lo, hi))

    @property
    def axes(self) -> tuple[Dispersion, Dispersion, Dispersion]:
        return self.x, self.y, self.z

    @property
    def extrapolates(self) -> bool:  # type: ignore[override]
        return all(m.extrapolates for m in self.axes)

    @property
    def rotation_matrix(self) -> FloatArray:
        return np.eye(3) if self.rotation is None else np.asarray(self.rotation)

    @property
    def is_uniform(self) -> bool:
        """True when the three axes have the same model (the tensor is isotropic)."""
        return self.x == self.y == self.z

    @property
    def is_diagonal(self) -> bool:
        """True when the tensor is diagonal at every wavelength.

        Off-diagonal ``(i, j)`` is ``sum_k R_ik R_jk eps_k``; it vanishes for
        all wavelengths when, for each group of axes with the same model, the
        sum over the group's ``k`` vanishes.
        """
        r = self.rotation_matrix
        groups: list[list[int]] = []
        for k, model in enumerate(self.axes):
            for group in groups:
                if self.axes[group[0]] == model:
                    group.append(k)
                    break
            else:
                groups.append([k])
        off = ~np.eye(3, dtype=bool)
        return all(np.allclose(sum(np.outer(r[:, k], r[:, k]) for k in g)[off], 0.0, atol=1e-12) for g in groups)

    def covers(self, wavelength: float) -> bool:
        lo, hi = self.validity
        return bool(lo <= wavelength <= hi)

    def rotated(self, rotation: ArrayLike) -> Anisotropic:
        """The same axes turned further by `rotation`: ``R_new = rotation @ R``."""
        r = np.asarray(_rotation(rotation))
        return Anisotropic(self.x, self.y, self.z, tuple(map(tuple, r @ self.rotation_matrix)))

    def _stack(self, method: str, wavelength: Wavelength) -> tuple[ComplexArray, bool]:
        lam, scalar = _wavelengths(wavelength)
        values = np.stack([np.asarray(getattr(m, method)(lam), dtype=complex) for m in self.axes], axis=-1)
        return values, scalar

    def _tensor(self, diagonal: ComplexArray) -> ComplexArray:
        r = self.rotation_matrix
        tensor: ComplexArray = np.einsum("ik,...k,jk->...ij", r, diagonal, r)
        return tensor

    def index(self, wavelength: Wavelength) -> ComplexArray:
        """Principal indices, shape ``(..., 3)``."""
        values, _ = self._stack("index", wavelength)
        return values

    def dn_dlambda(self, wavelength: Wavelength) -> ComplexArray:
        """Principal ``dn/dlambda`` (1/um), shape ``(..., 3)``."""
        values, _ = self._stack("dn_dlambda", wavelength)
        return values

    def group_index(self, wavelength: Wavelength) -> ComplexArray:
        """Principal group indices, shape ``(..., 3)``."""
        values, _ = self._stack("group_index", wavelength)
        return values

    def eps(self, wavelength: Wavelength) -> ComplexArray:
        """Permittivity tensor, shape ``(..., 3, 3)``."""
        values, _ = self._stack("eps", wavelength)
        return self._tensor(values)

    def d_eps_d_omega(self, wavelength: Wavelength) -> ComplexArray:
        """``d eps / d omega`` tensor in seconds, shape ``(..., 3, 3)``."""
        values, _ = self._stack("d_eps_d_omega", wavelength)
        return self._tensor(values)


def uniaxial(ordinary: Dispersion | Callable[[Any], Any] | complex,
             extraordinary: Dispersion | Callable[[Any], Any] | complex, axis: str = "z") -> Anisotropic:
    """A uniaxial crystal with its optic (c) axis along ``"x"``, ``"y"`` or ``"z"``."""
    if axis not in ("x", "y", "z"):
        raise ValueError(f"the optic axis must be 'x', 'y' or 'z', got {axis!r}")
    models = [extraordinary if a == axis else ordinary for a in "xyz"]
    return Anisotropic(*models)  # type: ignore[arg-type]


Model = Dispersion | Anisotropic
