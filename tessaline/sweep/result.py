"""The result of a sweep: tracked modes as arrays, and the dispersion of their curves.

Array layout: every per-mode quantity is an array of shape ``(points,
tracks)``, NaN where a track has no mode (before it appears, after it is
lost). Wavelengths are in micrometres; the dispersion follows from the
tracked ``neff(lambda)`` curve by finite differences on the sweep's points.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.units import C0

if TYPE_CHECKING:
    from tessaline.modes.mode_set import Mode

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]


class SweepError(RuntimeError):
    """A sweep that failed part-way; :attr:`partial` holds every finished point
    (the unfinished ones NaN, :attr:`SweepResult.finished` False)."""

    def __init__(self, message: str, partial: SweepResult) -> None:
        super().__init__(message)
        self.partial = partial

    def __reduce__(self) -> tuple[type, tuple[str, SweepResult]]:
        # Rebuilt with its partial result when it crosses processes (a sweep run as a Dask task).
        return type(self), (str(self), self.partial)


class SweepInterrupted(KeyboardInterrupt):
    """A sweep stopped by Ctrl-C (KeyboardInterrupt, which it is, so that code
    catching that still does); :attr:`partial` holds every finished point, as
    :attr:`SweepError.partial` does.

    A parallel sweep raises it at once: the worker processes it started are
    killed in the middle of their chunks, and the tasks of a given executor
    not finished are cancelled (one already running there runs on, and its
    result is dropped).
    """

    def __init__(self, message: str, partial: SweepResult) -> None:
        super().__init__(message)
        self.partial = partial

    def __reduce__(self) -> tuple[type, tuple[str, SweepResult]]:
        return type(self), (str(self), self.partial)


@dataclass(frozen=True, eq=False)
class SweepResult:
    """Modes tracked through a sweep.

    Attributes
    ----------
    parameter_name : str
        What was swept (``"wavelength"`` for wavelength sweeps).
    parameter : ndarray, float, shape (points,)
        The swept values in the caller's order (micrometres for wavelengths).
    wavelength : ndarray, float, shape (points,)
        Vacuum wavelength of each point in micrometres.
    neff : ndarray, complex, shape (points, tracks)
        Effective index of each track's mode; NaN where the track has none.
    group_index : ndarray, float, shape (points, tracks)
        The modes' own group index (:attr:`Mode.group_index` where the solver
        computes it, else NaN); see :attr:`group_index_fd` for the one from
        the tracked curve.
    loss_db_per_cm, te_fraction : ndarray, float, shape (points, tracks)
        Power loss in dB/cm and ``sum |Ex|^2 / sum (|Ex|^2 + |Ey|^2)``.
    labels : tuple of str
        Each track's label where it first appears (``TE0``, ``TM0`` ...).
    point_labels : tuple of tuple of str
        ``[point][track]`` label of each mode, ``""`` where there is none.
    requests : ndarray, int, shape (points,)
        Engine requests each point took.
    cold : ndarray, bool, shape (points,)
        Whether a point ran the full mode search (the first point of each
        chunk, and fallbacks) instead of a warm request only.
    finished : ndarray, bool, shape (points,)
        Whether the point was solved (False only in :attr:`SweepError.partial`).
    modes : tuple of tuple of (Mode or None), optional
        ``[point][track]`` modes with their fields, when asked for with
        ``keep_fields=True``; else None.
    notes : tuple of str
        Tracks lost or found on the way, in words.
    """

    parameter_name: str
    parameter: FloatArray
    wavelength: FloatArray
    neff: ComplexArray
    group_index: FloatArray
    loss_db_per_cm: FloatArray
    te_fraction: FloatArray
    labels: tuple[str, ...]
    point_labels: tuple[tuple[str, ...], ...]
    requests: NDArray[np.int64]
    cold: NDArray[np.bool_]
    finished: NDArray[np.bool_]
    modes: tuple[tuple[Mode | None, ...], ...] | None = field(default=None, repr=False)
    notes: tuple[str, ...] = ()

    @property
    def points(self) -> int:
        return int(self.parameter.size)

    @property
    def tracks(self) -> int:
        return len(self.labels)

    def track(self, label: str) -> int:
        """Index of the track whose first label is `label`."""
        if label not in self.labels:
            raise ValueError(f"no track labelled {label!r}; the tracks are {', '.join(self.labels) or 'none'}")
        return self.labels.index(label)

    def _require_wavelength_sweep(self, what: str) -> None:
        if self.parameter_name != "wavelength":
            raise ValueError(f"{what} needs a wavelength sweep; this sweep varies {self.parameter_name!r}")

    @property
    def group_index_fd(self) -> FloatArray:
        """``ng = neff - lambda dneff/dlambda`` from the tracked curves (real
        part), shape (points, tracks); NaN where a track has fewer than two points."""
        self._require_wavelength_sweep("the group index from the curve")
        return group_index_from_curve(self.wavelength, self.neff.real)

    @property
    def dispersion_ps_nm_km(self) -> FloatArray:
        """Dispersion parameter ``D = -(lambda/c) d^2 neff/dlambda^2`` in
        ps/(nm km), shape (points, tracks); NaN with fewer than three points."""
        self._require_wavelength_sweep("the dispersion")
        return dispersion_from_curve(self.wavelength, self.neff.real)

    @property
    def beta2_ps2_per_km(self) -> FloatArray:
        """Group-velocity dispersion ``beta2 = -lambda^2 D / (2 pi c)`` in ps^2/km."""
        return beta2_from_dispersion(self.wavelength, self.dispersion_ps_nm_km)

    def table(self) -> str:
        """The effective index of every track at every point, as text."""
        unit = " (um)" if self.parameter_name == "wavelength" else ""
        head = f"{self.parameter_name + unit:>16}" + "".join(f"{label or '?':>12}" for label in self.labels)
        rows = [head]
        for p in range(self.points):
            cells = "".join(f"{'-':>12}" if np.isnan(v.real) else f"{v.real:>12.6f}" for v in self.neff[p])
            rows.append(f"{self.parameter[p]:>16.6g}{cells}")
        if self.parameter_name == "wavelength" and self.points >= 2:
            ng = self.group_index_fd
            rows.append("group index from the curve:")
            for p in range(self.points):
                cells = "".join(f"{'-':>12}" if np.isnan(v) else f"{v:>12.4f}" for v in ng[p])
                rows.append(f"{self.parameter[p]:>16.6g}{cells}")
        return "\n".join(rows)

    def plot(self, path: str | os.PathLike[str] | None = None, **options: Any) -> Any:
        """A figure of neff and ng against the swept parameter; see
        :func:`tessaline.plot.sweep.plot_sweep`."""
        from tessaline.plot.sweep import plot_sweep

        return plot_sweep(self, path, **options)

    def __str__(self) -> str:
        return self.table()


# The dispersion of a tracked curve ----------------------------------------------


def curve_derivatives(x: FloatArray, y: FloatArray) -> tuple[FloatArray, FloatArray]:
    """First and second derivatives of each column of `y` against `x`.

    Each point uses the quadratic through itself and its two neighbours (the
    two nearest on one side at either end of a run of finite values), which
    handles uneven steps: the first derivative is accurate to second order
    in the step, the second derivative to second order inside on even steps
    and to first order at the ends. A column's runs of fewer than three finite
    points give a first derivative from the slope of two points and a NaN
    second derivative.

    Parameters
    ----------
    x : ndarray, shape (points,)
        Strictly monotonic abscissae.
    y : ndarray, shape (points,) or (points, columns)
    """
    x = np.asarray(x, dtype=np.float64)
    values = np.asarray(y, dtype=np.float64)
    flat = values.ndim == 1
    columns = values.reshape(values.shape[0], -1)
    d1 = np.full(columns.shape, np.nan)
    d2 = np.full(columns.shape, np.nan)
    for c in range(columns.shape[1]):
        finite = np.isfinite(columns[:, c])
        for run in _runs(finite):
            xs, ys = x[run], columns[run, c]
            if len(run) == 2:
                d1[run, c] = (ys[1] - ys[0]) / (xs[1] - xs[0])
                continue
            for k, point in enumerate(run):
                lo = min(max(k - 1, 0), len(run) - 3)
                x0, x1, x2 = xs[lo:lo + 3]
                y0, y1, y2 = ys[lo:lo + 3]
                t = xs[k]
                # Derivatives of the Lagrange quadratic through the three points.
                w0, w1, w2 = 1 / ((x0 - x1) * (x0 - x2)), 1 / ((x1 - x0) * (x1 - x2)), 1 / ((x2 - x0) * (x2 - x1))
                d1[point, c] = (y0 * w0 * ((t - x1) + (t - x2)) + y1 * w1 * ((t - x0) + (t - x2))
                                + y2 * w2 * ((t - x0) + (t - x1)))
                d2[point, c] = 2 * (y0 * w0 + y1 * w1 + y2 * w2)
    shape = values.shape
    return (d1.reshape(shape), d2.reshape(shape)) if not flat else (d1[:, 0], d2[:, 0])


def _runs(mask: NDArray[np.bool_]) -> list[list[int]]:
    """Index lists of the runs of True in `mask` with at least two entries."""
    runs: list[list[int]] = []
    current: list[int] = []
    for i, value in enumerate(mask):
        if value:
            current.append(i)
        else:
            if len(current) >= 2:
                runs.append(current)
            current = []
    if len(current) >= 2:
        runs.append(current)
    return runs


def _columns(wavelength: FloatArray, values: FloatArray) -> FloatArray:
    lam = np.asarray(wavelength, dtype=np.float64)
    return lam if np.ndim(values) == 1 else lam[:, None]


def group_index_from_curve(wavelength: FloatArray, neff: FloatArray) -> FloatArray:
    """``ng = neff - lambda dneff/dlambda`` (wavelengths in micrometres)."""
    d1, _ = curve_derivatives(wavelength, neff)
    result: FloatArray = np.asarray(neff, dtype=np.float64) - _columns(wavelength, neff) * d1
    return result


# ps/(nm km) per s/m^2, and the step from d^2n/dlambda^2 in 1/um^2 and lambda in
# um to s/m^2: D = -(lambda[m]/c) d2[1/m^2] = -(lambda 1e-6 / c) (d2 1e12).
_PS_PER_NM_KM = 1e6
# ps^2/km per s^2/m.
_PS2_PER_KM = 1e27


def dispersion_from_curve(wavelength: FloatArray, neff: FloatArray) -> FloatArray:
    """``D = -(lambda/c) d^2 neff/dlambda^2`` in ps/(nm km), wavelengths in micrometres."""
    _, d2 = curve_derivatives(wavelength, neff)
    lam = _columns(wavelength, neff)
    d_si = -(lam * 1e-6 / C0) * (d2 * 1e12)
    result: FloatArray = d_si * _PS_PER_NM_KM
    return result


def beta2_from_dispersion(wavelength: FloatArray, dispersion_ps_nm_km: FloatArray) -> FloatArray:
    """``beta2 = -lambda^2 D / (2 pi c)`` in ps^2/km from D in ps/(nm km), wavelengths in micrometres."""
    lam = _columns(wavelength, dispersion_ps_nm_km) * 1e-6
    d_si = np.asarray(dispersion_ps_nm_km, dtype=np.float64) / _PS_PER_NM_KM
    result: FloatArray = -(lam**2) * d_si / (2 * math.pi * C0) * _PS2_PER_KM
    return result


def mode_group_index(mode: Mode) -> float:
    """The mode's own group index where the solver computed one, else NaN."""
    return float(getattr(mode, "group_index", float("nan")))
