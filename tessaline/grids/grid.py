"""Rectilinear, possibly non-uniform grids of the waveguide cross-section.

Lengths are in micrometres. A grid is given by its cell edges
``x_0 < x_1 < ... < x_nx`` and ``y_0 < ... < y_ny``; cell ``(ix, iy)`` spans
``[x_ix, x_ix+1] x [y_iy, y_iy+1]`` and has the flat index ``k = iy + ny*ix``
used by the core (y varies fastest), which is also the C order of an array
shaped ``(nx, ny)``.

Where the field components live
-------------------------------
The core's derivative matrices fix a staggered (Yee-like) arrangement. Its
longitudinal magnetic field is the forward-difference curl
``Hz ~ Dxf Ey - Dyf Ex`` and its longitudinal electric field the
backward-difference divergence ``Ez ~ Dxb (eps_xx Ex) + Dyb (eps_yy Ey)``; a
forward difference of a field on the edges lands on the cell centres and a
backward difference of a field on the centres lands on the edges. Calling
``c_i = (x_i + x_i+1)/2`` the cell centres, the components of cell
``(ix, iy)`` therefore sit at

======================  ===============  ===============
component               x                y
======================  ===============  ===============
Ex, Hy                  centre c_ix      edge   y_iy
Ey, Hx                  edge   x_ix      centre c_iy
Ez                      edge   x_ix      edge   y_iy
Hz                      centre c_ix      centre c_iy
======================  ===============  ===============

so ``Ex`` and ``Hy`` share a position, as do ``Ey`` and ``Hx``, and the
material tensor row of each component is sampled there (see
:mod:`tessaline.structure.geometry`).

Step lists
----------
The forward difference of a field on the edges, ``(f[i+1] - f[i]) /
dlf[i]``, is centred on ``c_i`` when ``dlf[i] = x_i+1 - x_i``, the cell width,
whatever the neighbouring widths are. The backward difference of a field on
the centres, ``(g[i] - g[i-1]) / dlb[i]``, needs ``dlb[i] = c_i - c_i-1 =
(w_i-1 + w_i)/2``; it is centred on ``(c_i-1 + c_i)/2``, which is off the
edge ``x_i`` by ``(w_i - w_i-1)/4``. On a smoothly graded grid that offset is
of second order in the step, so the scheme stays second-order consistent; the
refinement helper below therefore limits the ratio of neighbouring widths. At
the low edge the mirror image of the first centre lies at ``x_0 - w_0/2``, so
``dlb[0] = w_0`` (used only by a magnetic low wall).

Walls: the low edges ``x_0`` and ``y_0`` are the wall lines chosen by the
solver's wall kinds; beyond the last cell the field is zero, which puts an
electric wall on ``x_nx`` and ``y_ny``.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessaline.grids.memory import require_memory_for_grid

FloatArray = NDArray[np.float64]
Component = Literal["ex", "ey", "ez", "hx", "hy", "hz"]
COMPONENTS: tuple[Component, ...] = ("ex", "ey", "ez", "hx", "hy", "hz")

# For each component: is it on the cell centres (True) or on the edges (False)
# along x and along y.
_ON_CENTRES: dict[str, tuple[bool, bool]] = {
    "ex": (True, False),
    "hy": (True, False),
    "ey": (False, True),
    "hx": (False, True),
    "ez": (False, False),
    "hz": (True, True),
}


def component_on_centres(component: str) -> tuple[bool, bool]:
    """Whether ``component`` lives on the cell centres along x and along y.

    Parameters
    ----------
    component : {"ex", "ey", "ez", "hx", "hy", "hz"}
        Field component name, case-insensitive.

    Returns
    -------
    tuple of bool
        ``(on x centres, on y centres)``; False means on the cell edges.
    """
    key = component.lower()
    if key not in _ON_CENTRES:
        raise ValueError(f"unknown field component {component!r}; use one of {', '.join(COMPONENTS)}")
    return _ON_CENTRES[key]


def _edge_array(edges: ArrayLike, axis: str) -> FloatArray:
    try:
        array = np.asarray(edges, dtype=float)
    except (TypeError, ValueError):
        raise TypeError(f"{axis} edges must be a sequence of real numbers (micrometres)") from None
    if array.ndim != 1 or array.size < 2:
        raise ValueError(f"{axis} edges need at least two coordinates (one cell); got {array.size}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{axis} edges must be finite numbers")
    if np.any(np.diff(array) <= 0.0):
        raise ValueError(f"{axis} edges must be strictly increasing; sort them and remove duplicates")
    array = array.copy()
    array.setflags(write=False)
    return array


def _axis_steps(edges: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Forward and backward step lists of one axis (see the module notes)."""
    widths = np.diff(edges)
    backward = np.empty_like(widths)
    backward[0] = widths[0]
    backward[1:] = 0.5 * (widths[:-1] + widths[1:])
    return widths, backward


@dataclass(frozen=True, eq=False)
class Grid:
    """A rectilinear grid given by its cell edges in micrometres.

    A grid is an immutable value: two grids are equal, and hash alike, when
    their x edges and their y edges are the same numbers, however they were
    built (``Grid.uniform(..., cells=4)`` equals ``Grid`` of the same
    ``linspace`` edges). Equality is exact; grids whose edges differ by
    rounding are different grids.

    Parameters
    ----------
    x_edges, y_edges : array_like
        Strictly increasing cell-edge coordinates; ``len(x_edges) - 1``
        cells along x and ``len(y_edges) - 1`` along y.

    Examples
    --------
    >>> g = Grid.uniform((-1.0, 1.0), (-0.5, 0.5), step=0.25)
    >>> g.shape
    (8, 4)
    """

    x_edges: FloatArray
    y_edges: FloatArray

    def __init__(self, x_edges: ArrayLike, y_edges: ArrayLike) -> None:
        object.__setattr__(self, "x_edges", _edge_array(x_edges, "x"))
        object.__setattr__(self, "y_edges", _edge_array(y_edges, "y"))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grid):
            return NotImplemented
        return self is other or bool(np.array_equal(self.x_edges, other.x_edges)
                                     and np.array_equal(self.y_edges, other.y_edges))

    def __hash__(self) -> int:
        # Python floats hash alike when they compare equal (0.0 and -0.0
        # included), so this agrees with __eq__; edges are never NaN.
        return hash((tuple(self.x_edges.tolist()), tuple(self.y_edges.tolist())))

    def __reduce__(self) -> tuple[type[Grid], tuple[FloatArray, FloatArray]]:
        # Copies and pickles go through the constructor, so their edges are
        # read-only too (a deep copy or an unpickled array would be writable).
        return type(self), (self.x_edges, self.y_edges)

    # Constructors -----------------------------------------------------------

    @classmethod
    def uniform(
        cls,
        x_span: tuple[float, float],
        y_span: tuple[float, float],
        *,
        step: float | tuple[float, float] | None = None,
        cells: int | tuple[int, int] | None = None,
    ) -> Grid:
        """Uniform grid over a window.

        Parameters
        ----------
        x_span, y_span : (float, float)
            Window limits in micrometres.
        step : float or (float, float), optional
            Largest cell size; the window is divided into the smallest number
            of equal cells not larger than it.
        cells : int or (int, int), optional
            Number of cells along x and y. Give exactly one of `step` and
            `cells`.

        Returns
        -------
        Grid
        """
        (x0, x1), (y0, y1) = _span(x_span, "x_span"), _span(y_span, "y_span")
        if (step is None) == (cells is None):
            raise TypeError("Grid.uniform needs exactly one of step= (micrometres) or cells= (count)")
        if cells is not None:
            nx, ny = _pair(cells, "cells")
            for n, axis in ((nx, "x"), (ny, "y")):
                if not isinstance(n, (int, np.integer)) or isinstance(n, bool):
                    raise TypeError(f"cells along {axis} must be an integer, got {n!r}")
                if n < 1:
                    raise ValueError(f"cells along {axis} must be at least 1, got {n}")
        else:
            sx, sy = _pair(step, "step")
            for s, axis in ((sx, "x"), (sy, "y")):
                _positive(s, f"step along {axis}")
            nx = _cell_count((x1 - x0) / sx - 1e-9)
            ny = _cell_count((y1 - y0) / sy - 1e-9)
        require_memory_for_grid(int(nx), int(ny))
        return cls(np.linspace(x0, x1, int(nx) + 1), np.linspace(y0, y1, int(ny) + 1))

    @classmethod
    def refined(
        cls,
        x_span: tuple[float, float],
        y_span: tuple[float, float],
        *,
        coarse: float | tuple[float, float],
        fine: float | tuple[float, float],
        x_intervals: Iterable[tuple[float, float]] = (),
        y_intervals: Iterable[tuple[float, float]] = (),
        growth: float = 1.2,
    ) -> Grid:
        """Graded grid, fine inside given intervals and coarse elsewhere.

        Inside each interval the cells are at most `fine`; away from them the
        cell size grows geometrically by at most `growth` per cell up to
        `coarse`. Interval ends and window limits are cell edges.

        Parameters
        ----------
        x_span, y_span : (float, float)
            Window limits in micrometres.
        coarse, fine : float or (float, float)
            Largest cell size away from and inside the intervals (x, y).
        x_intervals, y_intervals : iterable of (float, float)
            Intervals to refine along each axis, for example the extent of a
            waveguide core. An axis without intervals is uniform at `coarse`.
        growth : float
            Largest ratio of neighbouring cell widths, greater than 1.

        Returns
        -------
        Grid

        Raises
        ------
        TypeError
            For a step or an interval that is not a number or pair of numbers.
        ValueError
            For a step that is not positive and finite, a `fine` step larger
            than `coarse` along an axis (naming both), a `growth` not above 1,
            an interval outside the window or with start >= end.
        MemoryError
            For a grid too large for the memory available.
        """
        (x0, x1), (y0, y1) = _span(x_span, "x_span"), _span(y_span, "y_span")
        cx, cy = _pair(coarse, "coarse")
        fx, fy = _pair(fine, "fine")
        for value, name in ((cx, "coarse step along x"), (cy, "coarse step along y"),
                            (fx, "fine step along x"), (fy, "fine step along y")):
            _positive(value, name)
        if fx > cx or fy > cy:
            raise ValueError(f"fine must not be coarser than coarse: fine ({fx:g}, {fy:g}) um, coarse ({cx:g}, "
                             f"{cy:g}) um; fine is the step inside the intervals, coarse the largest away from them")
        if not (isinstance(growth, (int, float)) and np.isfinite(growth) and growth > 1.0):
            raise ValueError(f"growth must be a number greater than 1 (for example 1.2), got {growth!r}")
        x_plan = _graded_plan(x0, x1, cx, fx, list(x_intervals), growth, "x")
        y_plan = _graded_plan(y0, y1, cy, fy, list(y_intervals), growth, "y")
        require_memory_for_grid(x_plan.cells, y_plan.cells)
        return cls(x_plan.edges(), y_plan.edges())

    # Derived quantities -----------------------------------------------------

    @property
    def nx(self) -> int:
        """Number of cells along x."""
        return int(self.x_edges.size - 1)

    @property
    def ny(self) -> int:
        """Number of cells along y."""
        return int(self.y_edges.size - 1)

    @property
    def shape(self) -> tuple[int, int]:
        """``(nx, ny)``, the shape of every per-cell array."""
        return self.nx, self.ny

    @property
    def size(self) -> int:
        """Number of cells, ``nx * ny``."""
        return self.nx * self.ny

    @property
    def x_span(self) -> tuple[float, float]:
        return float(self.x_edges[0]), float(self.x_edges[-1])

    @property
    def y_span(self) -> tuple[float, float]:
        return float(self.y_edges[0]), float(self.y_edges[-1])

    @property
    def dx(self) -> FloatArray:
        """Cell widths along x (micrometres), length nx."""
        return np.diff(self.x_edges)

    @property
    def dy(self) -> FloatArray:
        """Cell widths along y (micrometres), length ny."""
        return np.diff(self.y_edges)

    @property
    def x_centres(self) -> FloatArray:
        """Cell-centre x coordinates, length nx."""
        return 0.5 * (self.x_edges[:-1] + self.x_edges[1:])

    @property
    def y_centres(self) -> FloatArray:
        """Cell-centre y coordinates, length ny."""
        return 0.5 * (self.y_edges[:-1] + self.y_edges[1:])

    def steps(self) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
        """Step lists for the core: ``(dlf_x, dlf_y, dlb_x, dlb_y)`` in micrometres.

        ``dlf`` holds the cell widths and ``dlb`` the distances between
        neighbouring cell centres, with ``dlb[0]`` the first width (the
        distance from the first centre to its mirror image in the low wall).
        """
        dlf_x, dlb_x = _axis_steps(self.x_edges)
        dlf_y, dlb_y = _axis_steps(self.y_edges)
        return dlf_x, dlf_y, dlb_x, dlb_y

    def cell_areas(self) -> FloatArray:
        """Cell areas in square micrometres, shape ``(nx, ny)``."""
        return np.outer(self.dx, self.dy)

    def positions(self, component: str) -> tuple[FloatArray, FloatArray]:
        """Coordinates where a field component is sampled.

        Parameters
        ----------
        component : {"ex", "ey", "ez", "hx", "hy", "hz"}

        Returns
        -------
        x, y : ndarray
            1-D coordinate arrays of lengths nx and ny; value ``[ix, iy]`` of
            the component's array lives at ``(x[ix], y[iy])``.
        """
        on_x, on_y = component_on_centres(component)
        x = self.x_centres if on_x else self.x_edges[:-1]
        y = self.y_centres if on_y else self.y_edges[:-1]
        return x.copy(), y.copy()

    def refine(self, factor: int) -> Grid:
        """The grid with every cell split into `factor` cells per axis.

        On a uniform grid the parts are equal; on a graded one they follow a
        smooth monotone map through the old edges, which all stay edges, so a
        sequence ``refine(1), refine(2), refine(4)`` is a clean convergence
        study.
        """
        if not isinstance(factor, (int, np.integer)) or factor < 1:
            raise ValueError(f"refinement factor must be a positive integer, got {factor!r}")
        return Grid(_subdivide(self.x_edges, int(factor)), _subdivide(self.y_edges, int(factor)))

    def coarsen(self, factor: int) -> Grid:
        """A grid keeping every `factor`-th edge (and the last one) on each axis."""
        if not isinstance(factor, (int, np.integer)) or factor < 1:
            raise ValueError(f"coarsening factor must be a positive integer, got {factor!r}")
        return Grid(_every(self.x_edges, int(factor)), _every(self.y_edges, int(factor)))

    def cells_within(self, thickness: float, axis: Literal["x", "y"], side: Literal["low", "high"]) -> int:
        """Number of whole cells within `thickness` micrometres of one window side."""
        edges = self.x_edges if axis == "x" else self.y_edges
        depth = edges - edges[0] if side == "low" else edges[-1] - edges[::-1]
        return int(np.searchsorted(depth, thickness * (1.0 + 1e-9), side="right") - 1)

    def __repr__(self) -> str:
        (x0, x1), (y0, y1) = self.x_span, self.y_span
        kind = "uniform" if self.is_uniform() else "non-uniform"
        return f"Grid({self.nx}x{self.ny} {kind} cells over x [{x0:g}, {x1:g}] um, y [{y0:g}, {y1:g}] um)"

    def is_uniform(self, rtol: float = 1e-9) -> bool:
        """True when all cells along each axis have the same width."""
        return bool(np.allclose(self.dx, self.dx[0], rtol=rtol) and np.allclose(self.dy, self.dy[0], rtol=rtol))


def graded_edges(
    lo: float,
    hi: float,
    coarse: float,
    fine: float,
    intervals: Sequence[tuple[float, float]],
    growth: float,
    axis: str = "x",
) -> FloatArray:
    """Cell edges on ``[lo, hi]`` graded between `fine` and `coarse` steps.

    The target step is ``h(x) = min(coarse, fine + (growth - 1) * d(x))`` with
    ``d`` the distance to the nearest interval (0 inside one): a geometric
    sequence of ratio `growth` has exactly this step-versus-distance law. The
    edges equidistribute ``1/h`` between breakpoints (window limits and
    interval ends), so every step is at most ``h`` and breakpoints are edges.
    """
    return _graded_plan(lo, hi, coarse, fine, intervals, growth, axis).edges()


@dataclass(frozen=True)
class _GradedPlan:
    """The cell count of a graded axis, known before its edges are made."""

    lo: float
    pieces: tuple[tuple[float, FloatArray, FloatArray, int], ...]  # (end, samples, cumulative 1/h, cells)

    @property
    def cells(self) -> int:
        return sum(piece[3] for piece in self.pieces)

    def edges(self) -> FloatArray:
        edges = [np.array([self.lo])]
        for b, samples, cumulative, count in self.pieces:
            levels = np.linspace(0.0, cumulative[-1], count + 1)[1:]
            inner = np.interp(levels, cumulative, samples)
            inner[-1] = b
            edges.append(inner)
        return np.concatenate(edges)


def _graded_plan(
    lo: float,
    hi: float,
    coarse: float,
    fine: float,
    intervals: Sequence[tuple[float, float]],
    growth: float,
    axis: str,
) -> _GradedPlan:
    fine = min(fine, coarse)
    clean: list[tuple[float, float]] = []
    for interval in intervals:
        try:
            a, b = (float(v) for v in interval)
        except (TypeError, ValueError):
            raise TypeError(f"{axis} intervals must be pairs (start, end) in micrometres, got {interval!r}") from None
        if not (np.isfinite(a) and np.isfinite(b)) or b <= a:
            raise ValueError(f"{axis} interval {interval!r} must have finite ends with start < end")
        if b <= lo or a >= hi:
            raise ValueError(f"{axis} interval ({a:g}, {b:g}) lies outside the window [{lo:g}, {hi:g}]; move it inside")
        clean.append((max(a, lo), min(b, hi)))
    breaks = np.unique(np.array([lo, hi] + [v for ab in clean for v in ab]))

    def target_step(x: FloatArray) -> FloatArray:
        if not clean:
            return np.full_like(x, coarse)
        d = np.full_like(x, np.inf)
        for a, b in clean:
            d = np.minimum(d, np.maximum(0.0, np.maximum(a - x, x - b)))
        return np.minimum(coarse, fine + (growth - 1.0) * d)

    pieces = []
    for a, b in zip(breaks[:-1], breaks[1:]):
        samples = np.linspace(a, b, 2001)
        density = 1.0 / target_step(samples)
        cumulative = np.concatenate(([0.0], np.cumsum(0.5 * (density[1:] + density[:-1]) * np.diff(samples))))
        pieces.append((float(b), samples, cumulative, _cell_count(cumulative[-1] - 1e-9)))
    return _GradedPlan(lo, tuple(pieces))


def _cell_count(fractional: float) -> int:
    """At least one cell, rounding a fractional count up; any size, so that a
    huge count reaches the memory check instead of overflowing."""
    if not math.isfinite(fractional):
        return 2**62
    return max(1, math.ceil(fractional))


def _subdivide(edges: FloatArray, factor: int) -> FloatArray:
    """Edges at fractional indices of a monotone cubic through ``(i, edges[i])``.

    The widths then vary smoothly across the old edges, so a graded grid
    refined this way keeps its second-order consistency (an even split of each
    cell would keep every jump in width, however fine the grid).
    """
    if factor == 1:
        return edges.copy()
    widths = np.diff(edges)
    slopes = np.empty_like(edges)
    slopes[0], slopes[-1] = widths[0], widths[-1]
    slopes[1:-1] = 2.0 / (1.0 / widths[:-1] + 1.0 / widths[1:])  # Fritsch-Butland: monotone
    t = (np.arange(factor) / factor)[None, :]
    h00, h10 = 2 * t**3 - 3 * t**2 + 1, t**3 - 2 * t**2 + t
    h01, h11 = -2 * t**3 + 3 * t**2, t**3 - t**2
    inner = (h00 * edges[:-1, None] + h10 * slopes[:-1, None] + h01 * edges[1:, None] + h11 * slopes[1:, None])
    return np.concatenate((inner.ravel(), edges[-1:]))


def _every(edges: FloatArray, factor: int) -> FloatArray:
    kept = edges[::factor]
    if kept[-1] != edges[-1]:
        kept = np.concatenate((kept, edges[-1:]))
        if kept.size > 2 and (kept[-1] - kept[-2]) < 0.5 * (kept[-2] - kept[-3]):
            kept = np.delete(kept, -2)
    return kept


def _span(span: object, name: str) -> tuple[float, float]:
    try:
        a, b = (float(v) for v in span)  # type: ignore[attr-defined]
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair (start, end) in micrometres, got {span!r}") from None
    if not (np.isfinite(a) and np.isfinite(b)) or b <= a:
        raise ValueError(f"{name} must have finite ends with start < end, got ({a:g}, {b:g})")
    return a, b


def _pair(value: object, name: str) -> tuple[float, float]:
    if isinstance(value, (tuple, list)):
        if len(value) != 2:
            raise ValueError(f"{name} must be one value or a pair (x, y), got {value!r}")
        return value[0], value[1]
    return value, value  # type: ignore[return-value]


def _positive(value: object, name: str) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number in micrometres, got {value!r}")
    if not (np.isfinite(value) and value > 0):
        raise ValueError(f"{name} must be positive and finite, got {value!r}")
