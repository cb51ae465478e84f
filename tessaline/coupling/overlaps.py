"""Overlaps of modes and beams: junction mismatch, beam coupling, coupler length, confinement.

Integrals over the cross-section
--------------------------------
All integrals here involve the transverse fields only. Two fields on the same
grid are integrated exactly as the core normalises its modes: a sum over the
cells of the cell area times products of samples that share a staggered
position (``Ex`` with ``Hy``, ``Ey`` with ``Hx``), so the modes of one solve
have unit norm and zero Lorentz products here too. Two fields on different
grids or windows are integrated over the union of both windows (each field
zero outside its own, see :mod:`tessaline.fields.interpolation`) on the cells cut by
all edges and cell centres of both grids: each such cell lies inside one
bilinear patch of every component's interpolant, so a two-point Gauss rule
per axis integrates every product of interpolants exactly. The overlaps and
the norms of the two fields use the same rule, so the overlap of a field with
itself across two grids differs from 1 only by the square of the
interpolation difference (fourth order in the steps for smooth fields), and
overlaps of different fields converge at second order.

Both fields must describe the same part of the cross-section: a mode solved
on a quarter window (symmetry walls on the low edges) overlaps correctly only
with fields given on the same quarter (ratios of integrals are then those of
the full cross-section).

Units: lengths in micrometres; E in its own units and H in those units per
ohm (a plane wave in a medium of index n has ``|E/H| = eta0/n``), as for
:class:`~tessaline.modes.Mode`.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy import sparse

from tessaline.fields.interpolation import (
    FieldSet,
    GriddedField,
    at_centres,
    axis_weights,
    require_gridded,
    sample_points,
    sample_tensor,
)
from tessaline.fields.products import ZERO_POWER, require_power
from tessaline.grids.checks import positive_float
from tessaline.grids.grid import COMPONENTS, Grid, component_on_centres
from tessaline.grids.units import ETA0
from tessaline.structure.geometry import Rectangle, Shape
from tessaline.structure.materials import as_complex_array

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]
OverlapKind = Literal["lorentz", "power"]

# Two wavelengths closer than this (relative) are the same wavelength: far
# above rounding of a value read from a file, far below any physical detuning.
WAVELENGTH_RTOL = 1e-9
# |parity| above which a mode counts as even or odd about a mirror plane: the
# supermodes of a symmetric coupler reach 1 to discretisation accuracy, a mode
# of no symmetry stays well below.
PARITY_THRESHOLD = 0.9
# Least normalised overlap of |E|^2 envelopes for two modes to be a coupler's
# supermode pair: weakly to moderately coupled supermodes share their envelope
# to > 0.9; a multimode guide's TE0 and TE1 (one lobe against two) reach ~0.7.
ENVELOPE_THRESHOLD = 0.8
# Sub-samples per cell along each axis when the share of a cell inside a
# curved or polygonal region is estimated (error ~1/8 of a cell on the
# boundary cells only, far below the discretisation error of the fields there).
REGION_SUBSAMPLES = 8


# Fields given by formulas ---------------------------------------------------------


@dataclass(frozen=True)
class GaussianBeam:
    """A paraxial Gaussian beam at its waist, normalised to unit power flux.

    ``E = E0 exp(-(x - x0)^2 / wx^2 - (y - y0)^2 / wy^2)`` along the
    polarisation, with the plane-wave magnetic field ``H_t = (n / eta0) z x
    E_t`` and no longitudinal components, scaled so that ``int (E x H*) . z
    dA = 1`` like a mode: ``E0^2 (pi wx wy / 2)(n / eta0) = 1``.

    Attributes
    ----------
    waist : (float, float)
        1/e field radii ``(wx, wy)`` in micrometres.
    center : (float, float)
        Beam axis ``(x0, y0)`` in micrometres.
    polarisation : {"x", "y"}
        Direction of E.
    wavelength : float
        Vacuum wavelength in micrometres.
    n : float
        Refractive index of the medium the beam travels in.
    label : str

    Raises
    ------
    TypeError, ValueError
        As :func:`gaussian_beam`, which checks and converts the same values.
    """

    waist: tuple[float, float]
    center: tuple[float, float]
    polarisation: Literal["x", "y"]
    wavelength: float
    n: float
    label: str = "gaussian"

    def __post_init__(self) -> None:
        object.__setattr__(self, "waist", _positive_pair(self.waist, "waist"))
        object.__setattr__(self, "center", _finite_pair(self.center, "center"))
        if not isinstance(self.polarisation, str) or self.polarisation not in ("x", "y"):
            raise ValueError(f"polarisation must be 'x' or 'y' (direction of E), got {self.polarisation!r}")
        object.__setattr__(self, "wavelength", _wavelength(self.wavelength))
        object.__setattr__(self, "n", positive_float(self.n, "n (refractive index)"))
        _require_label(self.label)
        peak_e = self.amplitude
        peak_h = self.n / ETA0 * peak_e
        if not (0.0 < peak_e < math.inf and 0.0 < peak_h < math.inf):
            raise ValueError(f"a unit-power beam of waist {self.waist} um in index {self.n:g} has peak fields "
                             f"|E| = {peak_e:g}, |H| = {peak_h:g} beyond double precision; give physical sizes "
                             "in micrometres")

    @property
    def amplitude(self) -> float:
        """Peak field ``E0`` of the unit-power beam."""
        wx, wy = self.waist
        # Root by root: the product wx wy n under- or overflows for beams whose amplitude is still a number.
        return math.sqrt(2.0 * ETA0 / math.pi) / math.sqrt(wx) / math.sqrt(wy) / math.sqrt(self.n)

    def values(self, x: ArrayLike, y: ArrayLike) -> dict[str, ComplexArray]:
        """All six components at the points ``(x, y)`` (broadcast arrays, micrometres).

        Raises
        ------
        TypeError, ValueError
            Points that are not real numbers, or not finite.
        """
        xa, ya = _coordinates(x, y)
        (wx, wy), (x0, y0) = self.waist, self.center
        # Far from a narrow beam's axis the exponent overflows to -inf: the field there is exactly zero.
        with np.errstate(over="ignore"):
            envelope = np.exp(-((xa - x0) / wx) ** 2 - ((ya - y0) / wy) ** 2)
        e = (self.amplitude * envelope).astype(complex)
        zero = np.zeros_like(e)
        h = (self.n / ETA0) * e
        if self.polarisation == "x":
            return {"ex": e, "ey": zero, "ez": zero, "hx": zero, "hy": h, "hz": zero}
        return {"ex": zero, "ey": e, "ez": zero, "hx": -h, "hy": zero, "hz": zero}

    def on_grid(self, grid: Grid) -> FieldSet:
        """The beam sampled at the staggered positions of `grid`."""
        return _sample_function(self.values, grid, self.wavelength, self.label)


def gaussian_beam(waist: float | tuple[float, float], center: tuple[float, float] = (0.0, 0.0),
                  polarisation: str = "x", *, wavelength: float, n: float = 1.0) -> GaussianBeam:
    """A Gaussian beam (at its waist) for :func:`overlap` and :func:`coupling_efficiency`.

    Parameters
    ----------
    waist : float or (float, float)
        1/e field radius in micrometres (the 1/e^2 intensity radius), one
        value or ``(wx, wy)``. A fibre's mode-field diameter is ``2 w``.
    center : (float, float)
        Beam axis in micrometres.
    polarisation : {"x", "y"}
        Direction of the electric field.
    wavelength : float
        Vacuum wavelength in micrometres.
    n : float
        Index of the medium (sets ``|H/E| = n / eta0``).

    Returns
    -------
    GaussianBeam
        Unit power flux; overlapped with a mode it is sampled on the mode's
        grid (or call ``.on_grid(grid)``).

    Raises
    ------
    TypeError
        A waist, centre, wavelength or index that is not a number (or a pair of them).
    ValueError
        A waist, wavelength or index that is not positive and finite, a centre
        that is not finite, a polarisation other than "x" or "y", or a beam
        whose peak field double precision cannot hold.
    """
    return GaussianBeam(waist, center, polarisation, wavelength, n)  # type: ignore[arg-type]


@dataclass(frozen=True)
class FunctionField:
    """A field given by a function of ``(x, y)``, sampled on demand.

    Attributes
    ----------
    function : callable
        ``function(x, y)`` with broadcast arrays of micrometres, returning a
        mapping from component names (``"ex"`` ... ``"hz"``, any subset; the
        others are zero) to arrays of the points' shape.
    wavelength : float
        Vacuum wavelength in micrometres.
    n : float or None
        With no H component returned, the plane-wave relation ``H_t = (n /
        eta0) z x E_t`` of a medium of index `n` supplies H.
    label : str

    Raises
    ------
    TypeError, ValueError
        As :func:`user_field`.
    """

    function: Callable[..., Mapping[str, ArrayLike]]
    wavelength: float
    n: float | None = None
    label: str = "user field"

    def __post_init__(self) -> None:
        if not callable(self.function):
            raise TypeError(f"function must be a function of (x, y) returning field components, got {self.function!r}")
        object.__setattr__(self, "wavelength", _wavelength(self.wavelength))
        object.__setattr__(self, "n", None if self.n is None else positive_float(self.n, "n (refractive index)"))
        _require_label(self.label)

    def values(self, x: ArrayLike, y: ArrayLike) -> dict[str, ComplexArray]:
        """All six components at the points ``(x, y)``.

        Raises
        ------
        TypeError, ValueError
            Points that are not finite real numbers; a function that fails or
            returns no dict of finite component arrays of the points' shape.
        """
        xa, ya = _coordinates(x, y)
        try:
            given = self.function(xa, ya)
        except Exception as error:  # the user's code: say whose it was
            raise ValueError(f"the field function failed at the grid points: {error}") from error
        if not isinstance(given, Mapping):
            raise TypeError("a field function must return a dict of components, e.g. {'ex': ..., 'ey': ...}, "
                            f"got {type(given).__name__}")
        return _complete(given, xa.shape, self.n, "the field function")

    def on_grid(self, grid: Grid) -> FieldSet:
        """The field sampled at the staggered positions of `grid`."""
        return _sample_function(self.values, grid, self.wavelength, self.label)


AnalyticField = GaussianBeam | FunctionField
AnyField = GriddedField | AnalyticField


def user_field(source: Callable[..., Mapping[str, ArrayLike]] | Mapping[str, ArrayLike], *, wavelength: float,
               grid: Grid | None = None, n: float | None = None, located: str = "centres",
               label: str = "user field") -> FieldSet | FunctionField:
    """A field of the user's for :func:`overlap` and :func:`coupling_efficiency`.

    Parameters
    ----------
    source : callable or dict of arrays
        Either ``f(x, y) -> {"ex": ..., ...}`` (any subset of the six
        components, the rest zero), or a dict of arrays shaped ``grid.shape``.
    wavelength : float
        Vacuum wavelength in micrometres.
    grid : Grid, optional
        The grid of the arrays (required with arrays, refused with a callable).
    n : float, optional
        Without H components, H comes from E by the plane-wave relation
        ``Hx = -(n/eta0) Ey``, ``Hy = (n/eta0) Ex`` of a medium of index n.
    located : {"centres", "staggered"}
        Arrays given at the cell centres (interpolated to each component's
        staggered position) or already at those positions.
    label : str

    Returns
    -------
    FieldSet or FunctionField

    Raises
    ------
    TypeError
        A source that is neither a function nor a dict, arrays without their
        Grid (or a function with one), a wavelength, index or label of the
        wrong type.
    ValueError
        Unknown, repeated or non-finite components, arrays not shaped like
        the grid, no transverse E, no transverse H without `n`, a wavelength
        or index that is not positive and finite, or an unknown `located`.
    """
    lam = _wavelength(wavelength)
    index = None if n is None else positive_float(n, "n (refractive index)")
    _require_label(label)
    if callable(source):
        if grid is not None:
            raise TypeError("a field function is sampled on the grid of the field it is overlapped with; "
                            "drop grid=, or sample it yourself with .on_grid(grid)")
        return FunctionField(source, lam, index, label)
    if not isinstance(source, Mapping):
        raise TypeError(f"source must be a function of (x, y) or a dict of component arrays, got {type(source).__name__}")
    if not isinstance(grid, Grid):
        raise TypeError("field arrays need the Grid they live on: pass grid=")
    if not isinstance(located, str) or located not in ("centres", "staggered"):
        raise ValueError(f"located must be 'centres' or 'staggered', got {located!r}")
    values = _complete(source, grid.shape, index, "the field arrays")
    if located == "centres":
        # Values at the centres: every component is interpolated like Hz (on
        # the centres along both axes) to its own position.
        values = {name: sample_tensor(v, grid, "hz", *grid.positions(name)) for name, v in values.items()}
    return FieldSet(grid=grid, wavelength=lam, label=label, **values)


def _complete(given: Mapping[str, ArrayLike], shape: tuple[int, ...], n: float | None,
              what: str) -> dict[str, ComplexArray]:
    unknown = [k for k in given if not isinstance(k, str) or k.lower() not in COMPONENTS]
    if unknown:
        raise ValueError(f"{what} gave unknown components {unknown}; use names among {', '.join(COMPONENTS)}")
    values: dict[str, ComplexArray] = {}
    for key, value in given.items():
        if key.lower() in values:
            raise ValueError(f"{what} gave component {key.lower()!r} twice (names ignore case)")
        try:
            array = np.broadcast_to(as_complex_array(value), shape).copy()
        except (TypeError, ValueError):
            raise ValueError(f"{what}: component {key!r} must be numbers of shape {shape}, "
                             f"got {_described(value)}") from None
        if not np.all(np.isfinite(array)):
            raise ValueError(f"{what}: component {key!r} has non-finite values")
        values[key.lower()] = array
    zero = np.zeros(shape, dtype=complex)
    if not any(k in values for k in ("ex", "ey")):
        raise ValueError(f"{what} has no transverse electric field; give 'ex' and/or 'ey'")
    if not any(k in values for k in ("hx", "hy")):
        if n is None:
            raise ValueError(f"{what} has no transverse magnetic field; give 'hx'/'hy', or n= to take H from E "
                             "by the plane-wave relation")
        with np.errstate(over="ignore", invalid="ignore"):
            values["hx"] = -(n / ETA0) * values.get("ey", zero)
            values["hy"] = (n / ETA0) * values.get("ex", zero)
        if not (np.all(np.isfinite(values["hx"])) and np.all(np.isfinite(values["hy"]))):
            raise ValueError(f"{what}: H = (n/eta0) z x E overflows double precision; give smaller fields or H itself")
    return {name: values.get(name, zero) for name in COMPONENTS}


def _described(value: object) -> str:
    """A short description of a value that is not an array of numbers, for a message."""
    try:
        return f"{type(value).__name__} of shape {np.shape(value)}"
    except ValueError:  # nested sequences of different lengths
        return f"a ragged {type(value).__name__}"


def _sample_function(function: Callable[[FloatArray, FloatArray], dict[str, ComplexArray]], grid: Grid,
                     wavelength: float, label: str) -> FieldSet:
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a tessaline Grid, got {type(grid).__name__}")
    sampled = {}
    for name in COMPONENTS:
        px, py = grid.positions(name)
        sampled[name] = function(px[:, None], py[None, :])[name]
    return FieldSet(grid=grid, wavelength=wavelength, label=label, **sampled)


# Integrals ---------------------------------------------------------------------------


_TRANSVERSE = ("ex", "ey", "hx", "hy")
AxisMatrices = dict[tuple[bool, bool], tuple[sparse.csr_matrix, sparse.csr_matrix]]


@dataclass(frozen=True)
class _Pair:
    """Two fields' transverse samples and the quadrature of their products.

    On one grid the quadrature is the core's: ``sum areas * u * v`` over
    samples that share a position. Across grids it is ``int I_a(u) I_b(v)``
    of the bilinear interpolants, evaluated exactly as ``sum v * (Mx u
    My^T)`` with ``Mx = W_b^T diag(w) W_a`` per axis (``W`` the interpolation
    matrices of each grid at the Gauss nodes, ``w`` the Gauss weights), one
    pair of matrices per kind of position (centres or edges along x and y).
    """

    a: dict[str, ComplexArray]
    b: dict[str, ComplexArray]
    areas: FloatArray | None = None
    axes: AxisMatrices | None = None

    def integral(self, ca: str, cb: str, conjugate: bool) -> complex:
        """``int a[ca] b[cb] dA`` (b conjugated or not); ca and cb share their positions."""
        u, v = self.a[ca], self.b[cb]
        if conjugate:
            v = np.conj(v)
        if self.axes is None:
            return complex(np.sum(self.areas * u * v))
        mx, my = self.axes[component_on_centres(ca)]
        return complex(np.sum(v * (my @ (mx @ u).T).T))

    def swapped(self) -> _Pair:
        axes = None if self.axes is None else {k: (mx.T.tocsr(), my.T.tocsr()) for k, (mx, my) in self.axes.items()}
        return _Pair(self.b, self.a, self.areas, axes)


@dataclass(frozen=True)
class _Operand:
    """One field of an integral: its transverse samples, checked, and scaled by ``2**-exponent``.

    The scale brings the largest real or imaginary part into [0.5, 1): a
    power of two scales exactly, so a normalised integral does not change by
    a single rounding, while the products of a very weak or a very strong
    field neither under- nor overflow.
    """

    grid: Grid
    samples: dict[str, ComplexArray]
    exponent: int
    name: str
    sampled: bool = False  # a formula sampled on the other field's grid

    @property
    def no_power_hint(self) -> str:
        """Why a sampled formula may have no power on the grid it was sampled on."""
        return (" (a formula sampled on the other field's grid: is it narrower than the cells there, or outside "
                "the window?)" if self.sampled else "")


def _component_samples(field: GriddedField, component: str, name: str) -> ComplexArray:
    """One component of a gridded field, or TypeError/ValueError naming the field when it is no finite array
    of the grid's shape."""
    try:
        values = as_complex_array(field.field(component))
    except TypeError:
        raise TypeError(f"{name}: component {component!r} must be an array of numbers") from None
    except ValueError:  # an integer beyond double precision
        raise ValueError(f"{name}: component {component!r} has non-finite values") from None
    if values.shape != field.grid.shape:
        raise ValueError(f"{name}: component {component!r} has shape {values.shape}, but its grid has "
                         f"{field.grid.shape} cells")
    if not np.all(np.isfinite(values)):
        raise ValueError(f"{name}: component {component!r} has non-finite values")
    return values


def _unit_peak(samples: dict[str, ComplexArray]) -> tuple[dict[str, ComplexArray], int]:
    """The samples times ``2**-e`` with the largest real or imaginary part in [0.5, 1), and ``e``."""
    peak = max(max(float(np.max(np.abs(v.real))), float(np.max(np.abs(v.imag)))) for v in samples.values())
    if peak == 0.0:
        return samples, 0
    exponent = math.frexp(peak)[1]
    scaled = {}
    for name, values in samples.items():
        out = np.empty_like(values)
        out.real, out.imag = np.ldexp(values.real, -exponent), np.ldexp(values.imag, -exponent)
        scaled[name] = out
    return scaled, exponent


def _operand(field: GriddedField, name: str, sampled: bool = False) -> _Operand:
    """A gridded field's transverse samples, checked and scaled (see :class:`_Operand`)."""
    samples, exponent = _unit_peak({c: _component_samples(field, c, name) for c in _TRANSVERSE})
    return _Operand(field.grid, samples, exponent, name, sampled)


def _unscaled(value: complex, exponent: int, what: str) -> complex:
    """``value * 2**exponent``, or ValueError when that leaves double precision."""
    with np.errstate(over="ignore"):
        result = complex(float(np.ldexp(value.real, exponent)), float(np.ldexp(value.imag, exponent)))
    return _finite(result, what)


def _finite(value: complex, what: str) -> complex:
    """`value`, or ValueError when an integral overflowed (fields or cells too large for double precision)."""
    if not (math.isfinite(value.real) and math.isfinite(value.imag)):
        raise ValueError(f"{what} overflows double precision: the fields' values or their grid's cells are too "
                         "large to integrate")
    return value


def _breakpoints(grid: Grid, lo: float, hi: float, axis: int) -> FloatArray:
    """Edges and centres of one axis of a grid: the kinks of every component's interpolant."""
    edges = grid.x_edges if axis == 0 else grid.y_edges
    points = np.concatenate((edges, 0.5 * (edges[:-1] + edges[1:])))
    return points[(points > lo) & (points < hi)]


def _gauss_axis(ga: Grid, gb: Grid, axis: int) -> tuple[FloatArray, FloatArray]:
    """Two-point Gauss nodes and weights on the cells between all breakpoints of both grids."""
    spans = [g.x_span if axis == 0 else g.y_span for g in (ga, gb)]
    lo, hi = min(s[0] for s in spans), max(s[1] for s in spans)
    cuts = np.unique(np.concatenate(([lo, hi], _breakpoints(ga, lo, hi, axis), _breakpoints(gb, lo, hi, axis))))
    mid, half = 0.5 * (cuts[:-1] + cuts[1:]), 0.5 * np.diff(cuts)
    offset = half / np.sqrt(3.0)
    nodes = np.stack((mid - offset, mid + offset), axis=1).ravel()
    weights = np.repeat(half, 2)
    return nodes, weights


def _interpolation_matrix(edges: FloatArray, on_centres: bool, nodes: FloatArray) -> sparse.csr_matrix:
    """Sparse (nodes x samples) matrix of one axis's linear interpolation."""
    n = edges.size - 1
    low, high, w_low, w_high = axis_weights(edges, on_centres, nodes)
    rows = np.arange(nodes.size)
    matrix = sparse.coo_matrix((np.concatenate((w_low, w_high)), (np.concatenate((rows, rows)),
                                                                   np.concatenate((low, high)))),
                               shape=(nodes.size, n + 1)).tocsr()
    return matrix[:, :n]  # column n is the zero node


def _cross_axes(ga: Grid, gb: Grid, first: Grid, second: Grid) -> AxisMatrices:
    """``Mx, My`` of the products of `first`'s samples with `second`'s, on the Gauss nodes of (ga, gb)."""
    axes: AxisMatrices = {}
    per_axis = []
    for axis in (0, 1):
        nodes, weights = _gauss_axis(ga, gb, axis)
        e1 = first.x_edges if axis == 0 else first.y_edges
        e2 = second.x_edges if axis == 0 else second.y_edges
        per_axis.append({on: (_interpolation_matrix(e2, on, nodes).T
                              @ sparse.diags(weights) @ _interpolation_matrix(e1, on, nodes)).tocsr()
                         for on in (False, True)})
    for on_x in (False, True):
        for on_y in (False, True):
            axes[(on_x, on_y)] = (per_axis[0][on_x], per_axis[1][on_y])
    return axes


def _pair(a: _Operand, b: _Operand) -> tuple[_Pair, _Pair, _Pair]:
    """Quadrature of (a, b), (a, a) and (b, b), consistent with each other."""
    sa, sb = a.samples, b.samples
    if a.grid == b.grid:
        areas = a.grid.cell_areas()
        return _Pair(sa, sb, areas), _Pair(sa, sa, areas), _Pair(sb, sb, areas)
    # Every cell between the breakpoints of both grids lies inside one
    # bilinear patch of each component of each field, so two-point Gauss
    # rules integrate all products of the interpolants exactly.
    ga, gb = a.grid, b.grid
    return (_Pair(sa, sb, axes=_cross_axes(ga, gb, ga, gb)), _Pair(sa, sa, axes=_cross_axes(ga, gb, ga, ga)),
            _Pair(sb, sb, axes=_cross_axes(ga, gb, gb, gb)))


def _cross(p: _Pair, conjugate: bool) -> complex:
    """``int (E_a x H_b^(*)) . z dA`` with H_b conjugated or not."""
    return p.integral("ex", "hy", conjugate) - p.integral("ey", "hx", conjugate)


def _flux(p: _Pair) -> float:
    """``|int (E x H*) . z dA|`` of a self pair: the quantity the core normalises to 1."""
    return abs(_cross(p, conjugate=True))


_FIRST, _SECOND = "the first field (a)", "the second field (b)"


def _operands(a: object, b: object) -> tuple[_Operand, _Operand]:
    """Both fields checked, at one wavelength, on grids (a formula sampled on the other's grid)."""
    analytic = (GaussianBeam, FunctionField)
    if isinstance(a, analytic) and isinstance(b, analytic):
        raise TypeError("both fields are formulas with no grid to integrate on; sample one with .on_grid(grid)")
    for value, name in ((a, "first field"), (b, "second field")):
        if not isinstance(value, analytic):
            require_gridded(value, name)
    la = positive_float(a.wavelength, "the first field's wavelength (micrometres)")  # type: ignore[union-attr]
    lb = positive_float(b.wavelength, "the second field's wavelength (micrometres)")  # type: ignore[union-attr]
    if abs(la - lb) > WAVELENGTH_RTOL * max(la, lb):
        raise ValueError(f"the fields are at different wavelengths ({la:g} and {lb:g} um); overlaps compare "
                         "fields of one frequency: solve both at the same wavelength")
    fa = a.on_grid(b.grid) if isinstance(a, analytic) else a  # type: ignore[union-attr]
    fb = b.on_grid(a.grid) if isinstance(b, analytic) else b  # type: ignore[union-attr]
    return (_operand(fa, _FIRST, isinstance(a, analytic)),  # type: ignore[arg-type]
            _operand(fb, _SECOND, isinstance(b, analytic)))  # type: ignore[arg-type]


def _require_flux(pair: _Pair, operand: _Operand) -> float:
    """The power flux of an operand's self pair, or ValueError naming the operand when it has none."""
    return require_power(_flux(pair), f"{operand.name} carries no power flux: its E x H* integrates to zero"
                                      f"{operand.no_power_hint}; it cannot be normalised")


def overlap(a: AnyField, b: AnyField, kind: OverlapKind = "lorentz", normalized: bool = True) -> complex:
    """Overlap integral of two fields over the cross-section.

    With ``P_f = |int (E_f x H_f*) . z dA|`` the power flux each field is
    normalised by (1 for a mode, whose time-averaged power is ``P/2``):

    * ``kind="lorentz"``: the unconjugated reciprocity product
      ``L = (1/2) int (E_a x H_b + E_b x H_a) . z dA``, returned as
      ``L / sqrt(P_a P_b)``. It is the amplitude of mode b excited by a
      (up to reflection), symmetric in a and b, zero between different modes
      of one waveguide (lossy ones included), and ``+1`` for a lossless mode
      with itself (its phase is that of its fields).
    * ``kind="power"``: the conjugated product
      ``C = (1/4) int (E_a x H_b* + E_b* x H_a) . z dA``, returned as
      ``C / sqrt(S_a S_b)`` with ``S = P/2`` the time-averaged powers
      (i.e. ``(1/2) int (...) / sqrt(P_a P_b)``); Hermitian,
      ``overlap(b, a) = conj(overlap(a, b))``; a field with itself gives
      ``Re(F) / |F|`` of its flux ``F = int (E x H*) . z dA``: 1 for a
      field that carries its power forward (a mode, a beam), less for one
      whose E and H are partly in quadrature (a reactive field).

    Parameters
    ----------
    a, b : Mode, FieldSet, GaussianBeam or FunctionField
        Fields at one wavelength; a formula is sampled on the other field's
        grid. Different grids and windows are integrated on their common
        cells (see the module notes).
    kind : {"lorentz", "power"}
    normalized : bool
        False returns the raw ``L`` or ``C`` in the fields' own scale.

    Returns
    -------
    complex
        0 when the windows do not intersect.

    Raises
    ------
    TypeError
        An operand is not a field (or has components that are not numbers),
        both are formulas without a grid, or `normalized` is not a bool.
    ValueError
        Different wavelengths, an unknown kind, components that are not
        finite or not shaped like their grid, a field of zero power (named),
        or a raw integral beyond double precision.
    """
    if not isinstance(kind, str) or kind not in ("lorentz", "power"):
        raise ValueError(f"kind must be 'lorentz' or 'power', got {kind!r}")
    if not isinstance(normalized, (bool, np.bool_)):
        raise TypeError(f"normalized must be True or False, got {normalized!r}")
    fa, fb = _operands(a, b)
    pair, own_a, own_b = _pair(fa, fb)
    with np.errstate(over="ignore", invalid="ignore"):
        if kind == "lorentz":
            raw = 0.5 * (_cross(pair, False) + _cross(pair.swapped(), False))
            scale = 1.0
        else:
            # E_b* x H_a = conj(E_b x H_a*).
            raw = 0.25 * (_cross(pair, True) + np.conj(_cross(pair.swapped(), True)))
            scale = 0.5
        if not normalized:
            return _unscaled(complex(raw), fa.exponent + fb.exponent, "the raw overlap")
        # Root by root: the product of two fluxes can leave double precision where each root stays in it.
        norm = math.sqrt(_require_flux(own_a, fa)) * math.sqrt(_require_flux(own_b, fb))
        return _finite(complex(raw / (scale * norm)), "the overlap")


def coupling_efficiency(a: AnyField, b: AnyField) -> float:
    """Butt-coupling power efficiency from field a into field b, between 0 and 1.

    ``eta = |<E_a, E_b>| |<H_a, H_b>| / (|E_a| |E_b| |H_a| |H_b|)`` with
    ``<u, v> = int u_t . v_t* dA`` over the transverse components and
    ``|u| = sqrt(<u, u>)``: the product of the normalised overlaps of the
    transverse electric and of the transverse magnetic fields. Each factor is
    at most 1 by the Cauchy-Schwarz inequality, so ``eta <= 1`` whatever the
    fields, and ``eta = 1`` only for fields of one shape. For paraxial fields
    (``H_t`` proportional to ``z x E_t`` with one factor per field: weakly
    guiding modes, beams) both factors are equal and ``eta`` is the usual
    ``|int E_a . E_b* dA|^2 / (int |E_a|^2 dA int |E_b|^2 dA)``.

    The squared power-normalised product ``|C_ab|^2 / (S_a S_b)`` of
    :func:`overlap` (``kind="power"``) is not used: ``E x H*`` is not a
    positive inner product, so nothing bounds it. For paraxial fields of
    different ``|H/E|`` (effective indices ``n_a``, ``n_b``) it exceeds the
    overlap above by ``(n_a + n_b)^2 / (4 n_a n_b)``, and for high-contrast
    modes it can exceed 1 (about 1.005 between 0.5 and 0.4 um silicon
    strips, whose efficiency here is about 0.95).

    Parameters
    ----------
    a, b : Mode, FieldSet, GaussianBeam or FunctionField
        As for :func:`overlap` (symmetric in a and b).

    Returns
    -------
    float

    Raises
    ------
    TypeError, ValueError
        As :func:`overlap`; ValueError also for a field with no transverse
        electric or no transverse magnetic field (named).
    """
    fa, fb = _operands(a, b)
    pair, own_a, own_b = _pair(fa, fb)

    def inner(p: _Pair, names: Sequence[str]) -> complex:
        return sum((p.integral(c, c, conjugate=True) for c in names), 0j)

    result = 1.0
    with np.errstate(over="ignore", invalid="ignore"):
        for names, field in ((("ex", "ey"), "electric"), (("hx", "hy"), "magnetic")):
            norms = [require_power(abs(inner(own, names)), f"{operand.name} has no transverse {field} field"
                                                           f"{operand.no_power_hint}; it cannot couple power")
                     for own, operand in ((own_a, fa), (own_b, fb))]
            result *= abs(inner(pair, names)) / (math.sqrt(norms[0]) * math.sqrt(norms[1]))
    _finite(complex(result), "the coupling efficiency")
    # Cauchy-Schwarz holds for the quadrature sums themselves; the clip only removes rounding above 1.
    return float(min(result, 1.0))


# Couplers ----------------------------------------------------------------------------


def coupling_length(even: Any, odd: Any) -> float:
    """Coupling length ``L_c = lambda / (2 |neff_even - neff_odd|)`` in micrometres.

    The length over which power launched in one guide of a symmetric
    directional coupler crosses fully into the other (the beat half-period
    of its even and odd supermodes).

    Parameters
    ----------
    even, odd : Mode
        The two supermodes, at one wavelength (only their effective indices
        and wavelength are used).

    Raises
    ------
    TypeError
        A supermode without a numeric effective index and wavelength.
    ValueError
        Non-finite effective indices, wavelengths that are not positive or
        differ, or real effective indices too close to beat.
    """
    n_even, lam_even = _index_and_wavelength(even, "the even supermode")
    n_odd, lam_odd = _index_and_wavelength(odd, "the odd supermode")
    if abs(lam_even - lam_odd) > WAVELENGTH_RTOL * max(lam_even, lam_odd):
        raise ValueError(f"the supermodes are at different wavelengths ({lam_even:g} and {lam_odd:g} um)")
    # A split so small that the length overflows is no split either.
    length = lam_even / (2.0 * abs(n_even.real - n_odd.real)) if n_even.real != n_odd.real else math.inf
    if not math.isfinite(length):
        raise ValueError("the two supermodes have the same effective index: no beating, no coupling length")
    return float(length)


def _index_and_wavelength(mode: Any, name: str) -> tuple[complex, float]:
    """A mode's effective index and wavelength, or TypeError/ValueError naming it."""
    neff = getattr(mode, "neff", None)
    if neff is None or not hasattr(mode, "wavelength"):
        raise TypeError(f"{name} must be a Mode (with neff and wavelength), got {type(mode).__name__}")
    if isinstance(neff, (bool, np.bool_)) or not isinstance(neff, (int, float, complex, np.number)):
        raise TypeError(f"{name}'s neff must be a number, got {neff!r}")
    if not np.isfinite(neff):
        raise ValueError(f"{name}'s neff must be finite, got {neff!r}")
    return complex(neff), positive_float(mode.wavelength, f"{name}'s wavelength (micrometres)")


def _dominant(mode: Any) -> str:
    return "ex" if mode.te_fraction >= 0.5 else "ey"


def _centroid(intensity: FloatArray, grid: Grid) -> tuple[float, float]:
    weights = intensity * grid.cell_areas()
    total = float(np.sum(weights))
    return (float(np.sum(weights.sum(axis=1) * grid.x_centres)) / total,
            float(np.sum(weights.sum(axis=0) * grid.y_centres)) / total)


def _parity(mode: Any, axis: int, plane: float) -> float:
    """Normalised correlation of the dominant transverse E with its mirror image about a plane."""
    name = _dominant(mode)
    grid = mode.grid
    px, py = grid.positions(name)
    x, y = np.meshgrid(px, py, indexing="ij")
    if axis == 0:
        x = 2.0 * plane - x
    else:
        y = 2.0 * plane - y
    values = np.asarray(mode.field(name))
    mirrored = sample_points(values, grid, name, x.ravel(), y.ravel()).reshape(values.shape)
    areas = grid.cell_areas()
    norm = float(np.sum(areas * np.abs(values) ** 2))
    if norm <= ZERO_POWER:
        return 0.0
    return float(np.real(np.sum(areas * values * np.conj(mirrored))) / norm)


def supermode_pair(modes: Sequence[Any], polarization: str | None = None) -> tuple[Any, Any]:
    """The even and odd supermodes of a symmetric coupler among `modes`.

    Two modes form a pair when they have the same dominant polarisation,
    their dominant transverse E is even for one and odd for the other about a
    common mirror plane (along x or y, through their intensity centroids),
    and their ``|E|^2`` envelopes overlap to at least `ENVELOPE_THRESHOLD`.
    Of several pairs, the one holding the highest effective index wins (the
    fundamental pair: TE before TM in a silicon coupler).

    Parameters
    ----------
    modes : sequence of Mode
    polarization : {"TE", "TM"}, optional
        Only pairs of this dominant polarisation (``Mode.polarization``).

    Returns
    -------
    (Mode, Mode)
        ``(even, odd)``.

    Raises
    ------
    TypeError
        `modes` is not a sequence of solved modes (with an effective index,
        a TE fraction and a polarisation).
    ValueError
        No pair qualifies; a mode has non-finite fields or effective index,
        or no electric field (named); an unknown polarization.
    """
    if polarization is not None and (not isinstance(polarization, str) or polarization not in ("TE", "TM")):
        raise ValueError(f"polarization must be 'TE', 'TM' or None, got {polarization!r}")
    modes = _mode_list(modes)
    # Envelopes scaled to a unit peak: their overlap does not depend on the scale, and squares stay finite.
    intensity = {id(m): _electric_intensity(m, i) for i, m in enumerate(modes)}
    best: tuple[float, Any, Any] | None = None
    for i, first in enumerate(modes):
        for second in modes[i + 1:]:
            if _dominant(first) != _dominant(second) or first.grid != second.grid:
                continue
            if abs(first.wavelength - second.wavelength) > WAVELENGTH_RTOL * max(first.wavelength, second.wavelength):
                continue
            if polarization is not None and first.polarization != polarization:
                continue
            ia, ib = intensity[id(first)], intensity[id(second)]
            areas = first.grid.cell_areas()
            envelope = float(np.sum(areas * ia * ib) / np.sqrt(np.sum(areas * ia**2) * np.sum(areas * ib**2)))
            if envelope < ENVELOPE_THRESHOLD:
                continue
            ca, cb = _centroid(ia, first.grid), _centroid(ib, first.grid)
            for axis in (0, 1):
                plane = 0.5 * (ca[axis] + cb[axis])
                pa, pb = _parity(first, axis, plane), _parity(second, axis, plane)
                if min(abs(pa), abs(pb)) >= PARITY_THRESHOLD and pa * pb < 0:
                    even, odd = (first, second) if pa > 0 else (second, first)
                    top = max(complex(first.neff).real, complex(second.neff).real)
                    if best is None or top > best[0]:
                        best = (top, even, odd)
                    break
    if best is None:
        labels = [getattr(m, "label", "?") for m in modes]
        wanted = f"{polarization} " if polarization else ""
        raise ValueError(f"no even/odd {wanted}supermode pair among the modes {labels}: a coupler's pair has one "
                         "polarisation, opposite mirror parities and similar envelopes; solve for more modes "
                         "(num_modes=4), or pass the two modes to tessaline.coupling.overlaps.coupling_length(even, odd)")
    return best[1], best[2]


def _mode_list(modes: object) -> list[Any]:
    """`modes` as a list of solved modes, or TypeError/ValueError naming the first that is not one."""
    if isinstance(modes, (str, bytes, Mapping)) or not hasattr(modes, "__iter__"):
        raise TypeError(f"modes must be a sequence of Modes, got {type(modes).__name__}")
    listed = list(modes)  # type: ignore[call-overload]
    for i, mode in enumerate(listed):
        require_gridded(mode, f"mode {i}")
        if not all(hasattr(mode, name) for name in ("te_fraction", "polarization", "electric_intensity")):
            raise TypeError(f"mode {i} must be a solved Mode (with neff, te_fraction and polarization), got "
                            f"{type(mode).__name__}")
        _index_and_wavelength(mode, f"mode {i}")
        for component in ("ex", "ey", "ez"):
            _component_samples(mode, component, f"mode {i}")
    return listed


def _electric_intensity(mode: Any, i: int) -> FloatArray:
    """A mode's ``|E|^2`` at the cell centres divided by its peak, or ValueError when it has no electric field."""
    with np.errstate(over="ignore", invalid="ignore"):
        intensity = np.asarray(mode.electric_intensity(), dtype=float)
    peak = float(np.max(intensity))
    if not math.isfinite(peak):
        raise ValueError(f"mode {i} ({getattr(mode, 'label', '?')}) has an electric field too large to square in "
                         "double precision")
    require_power(peak, f"mode {i} ({getattr(mode, 'label', '?')}) has no electric field; it cannot be a supermode")
    return intensity / peak


# Confinement -------------------------------------------------------------------------

Region = Shape | NDArray[np.bool_] | tuple[tuple[float, float], tuple[float, float]]


def _box_fraction(grid: Grid, box: tuple[float, float, float, float]) -> FloatArray:
    """Exact share of each cell inside an axis-aligned box ``(xmin, xmax, ymin, ymax)``."""
    x0, x1, y0, y1 = box
    fx = np.clip(np.minimum(grid.x_edges[1:], x1) - np.maximum(grid.x_edges[:-1], x0), 0.0, None) / grid.dx
    fy = np.clip(np.minimum(grid.y_edges[1:], y1) - np.maximum(grid.y_edges[:-1], y0), 0.0, None) / grid.dy
    return np.outer(fx, fy)


def _shape_fraction(grid: Grid, shape: Shape) -> FloatArray:
    """Share of each cell inside a shape, from sub-samples of the cells that meet its bounding box."""
    xmin, xmax, ymin, ymax = shape.bounds()
    if isinstance(shape, Rectangle):
        return _box_fraction(grid, (xmin, xmax, ymin, ymax))
    fraction = np.zeros(grid.shape)
    near = _box_fraction(grid, (xmin, xmax, ymin, ymax)) > 0
    ix, iy = np.nonzero(near)
    if ix.size == 0:
        return fraction
    s = REGION_SUBSAMPLES
    offsets = (np.arange(s) + 0.5) / s
    px = grid.x_edges[ix, None, None] + grid.dx[ix, None, None] * offsets[None, :, None]
    py = grid.y_edges[iy, None, None] + grid.dy[iy, None, None] * offsets[None, None, :]
    inside = shape.contains(*np.broadcast_arrays(px, py))
    fraction[ix, iy] = inside.reshape(ix.size, -1).mean(axis=1)
    return fraction


def region_fraction(grid: Grid, region: Region) -> FloatArray:
    """Share of each cell (0 to 1) inside `region`, shape (nx, ny).

    Parameters
    ----------
    region : Shape, bool ndarray or ((x0, x1), (y0, y1))
        A shape of :mod:`tessaline.structure.geometry` (its material is ignored), a
        boolean mask of the cell centres shaped ``grid.shape``, or a box in
        micrometres.

    Raises
    ------
    TypeError
        `grid` is not a Grid, or `region` none of the kinds above.
    ValueError
        A mask of another shape, or a box with non-finite or inverted limits.
    """
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a tessaline Grid, got {type(grid).__name__}")
    if isinstance(region, Shape):
        return _shape_fraction(grid, region)
    if isinstance(region, np.ndarray) and region.dtype == np.bool_:
        if region.shape != grid.shape:
            raise ValueError(f"a region mask must have the grid's shape {grid.shape}, got {region.shape}")
        return region.astype(float)
    if isinstance(region, np.ndarray):
        raise TypeError(f"a region mask must be a boolean array (cell centres inside), got dtype {region.dtype}")
    try:
        (x0, x1), (y0, y1) = ((float(a), float(b)) for a, b in region)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise TypeError("region must be a Shape, a boolean mask of the cell centres, or a box "
                        f"((x0, x1), (y0, y1)) in micrometres; got {region!r}") from None
    if not all(np.isfinite(v) for v in (x0, x1, y0, y1)) or x1 <= x0 or y1 <= y0:
        raise ValueError(f"a region box needs finite limits with x0 < x1 and y0 < y1, got (({x0:g}, {x1:g}), "
                         f"({y0:g}, {y1:g}))")
    return _box_fraction(grid, (x0, x1, y0, y1))


def confinement(mode: GriddedField, region: Region) -> float:
    """Share of the mode's power flux inside a region of the cross-section.

    ``Gamma = int_region Re(E x H*) . z dA / int Re(E x H*) . z dA``, with the
    transverse fields averaged to the cell centres and each cell counted by
    the share of its area inside the region (exact for boxes and rectangles,
    sub-sampled for curved shapes and polygons). The power flux, not the
    electric energy, is used: it is what a detector or an absorbing region
    would see, and it needs no material data.

    Parameters
    ----------
    mode : Mode or FieldSet
    region : Shape, bool ndarray or ((x0, x1), (y0, y1))
        See :func:`region_fraction`.

    Returns
    -------
    float
        Between 0 and 1 for a forward-propagating mode.

    Raises
    ------
    TypeError
        `mode` is not a gridded field, or `region` not a region (see :func:`region_fraction`).
    ValueError
        The region does not meet the window, the mode's components are not
        finite or not shaped like its grid, or the mode carries no power.
    """
    require_gridded(mode, "mode")
    fraction = region_fraction(mode.grid, region)
    if not np.any(fraction > 0):
        (x0, x1), (y0, y1) = mode.grid.x_span, mode.grid.y_span
        raise ValueError(f"the region covers no part of the window x [{x0:g}, {x1:g}], y [{y0:g}, {y1:g}] um")
    samples = _operand(mode, "the mode").samples
    c = {name: at_centres(samples[name], mode.grid, name) for name in _TRANSVERSE}
    with np.errstate(over="ignore", invalid="ignore"):
        density = np.real(c["ex"] * np.conj(c["hy"]) - c["ey"] * np.conj(c["hx"])) * mode.grid.cell_areas()
        total = float(np.sum(density))
        require_power(abs(total), "the mode carries no power flux; its confinement is undefined")
        return float(_finite(complex(np.sum(fraction * density) / total), "the confinement").real)


def _wavelength(value: object) -> float:
    return positive_float(value, "wavelength (micrometres)")


def _real(value: object, name: str) -> float:
    """A real number as a float (inf for an integer beyond double precision), or TypeError."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number, got {value!r}")
    try:
        return float(value)
    except OverflowError:  # a Python integer beyond double precision
        return math.inf if value > 0 else -math.inf


def _positive_pair(value: object, name: str) -> tuple[float, float]:
    if isinstance(value, (tuple, list)):
        if len(value) != 2:
            raise ValueError(f"{name} must be one value or a pair (x, y), got {value!r}")
        return positive_float(value[0], f"{name} along x"), positive_float(value[1], f"{name} along y")
    v = positive_float(value, name)
    return v, v


def _require_label(label: object) -> None:
    if not isinstance(label, str):
        raise TypeError(f"label must be a str, got {label!r}")


def _coordinates(x: ArrayLike, y: ArrayLike) -> tuple[FloatArray, FloatArray]:
    """Points ``(x, y)`` as broadcast float arrays, or TypeError/ValueError when they are not finite reals."""
    try:
        xc, yc = as_complex_array(x), as_complex_array(y)
    except TypeError:
        raise TypeError("x and y must be real numbers or arrays of them (micrometres)") from None
    except ValueError:  # an integer beyond double precision
        raise ValueError("x and y must be finite coordinates (micrometres)") from None
    if np.any(xc.imag != 0) or np.any(yc.imag != 0):
        raise TypeError("x and y must be real numbers (micrometres), not complex ones")
    try:
        xa, ya = np.broadcast_arrays(xc.real, yc.real)
    except ValueError:
        raise ValueError(f"x and y must have broadcastable shapes, got {xc.shape} and {yc.shape}") from None
    if not (np.all(np.isfinite(xa)) and np.all(np.isfinite(ya))):
        raise ValueError("x and y must be finite coordinates (micrometres)")
    return xa, ya


def _finite_pair(value: object, name: str) -> tuple[float, float]:
    try:
        items = list(value) if isinstance(value, (tuple, list, np.ndarray)) else []  # type: ignore[arg-type]
    except TypeError:  # a 0-d array
        items = []
    if len(items) != 2:
        raise TypeError(f"{name} must be a pair (x, y) in micrometres, got {value!r}")
    a, b = (_real(v, name) for v in items)
    if not (math.isfinite(a) and math.isfinite(b)):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return a, b
