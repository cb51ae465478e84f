"""Grids made for a structure: interfaces on cell edges, graded steps, a window sized by the mode's decay.

Lengths are in micrometres. Sub-pixel averaging makes the finite-difference
scheme second order on flat interfaces, but only when the error behaves the
same way on every grid of a convergence study: on uniform grids an interface
sits at a different fraction of a cell on each grid and the error jumps about.
The grids built here put every axis-aligned shape edge (rectangle and polygon
edges, the bounding boxes of curved shapes) exactly on a cell edge, so that
:meth:`Grid.refine` keeps them there on every level of a nested refinement.

Along each axis the target step is the smallest of

* ``fine + (growth - 1) * d`` with ``d`` the distance to the nearest interface
  (a geometric sequence of ratio `growth` has exactly this law);
* ``fine + (growth - 1) * d_core`` with ``d_core`` the distance to the span
  of the higher-index shapes (the field curves most inside them);
* ``cladding_step`` elsewhere, :data:`CLADDING_CELLS_PER_WAVELENGTH` per
  wavelength in the background or :data:`CLADDING_CELLS_PER_DECAY` per decay
  length of the field there, whichever step is larger;
* near a corner coordinate, with power-law grading of exponent ``q``, the
  step ``fine * (d / R)^(1 - 1/q)`` within ``R = corner_radius * fine``
  (:data:`CORNER_RADIUS_STEPS` fine steps by default),
  the local law of the mapping ``x = R s^q`` that concentrates cells where a
  field singularity of a dielectric corner lives.

The edges equidistribute ``1/h`` between breakpoints (window limits, the PML's
inner boundary, symmetry planes, interfaces), so that every breakpoint is an
edge and neighbouring widths differ by a bounded ratio.

Window: when the caller does not give one, each open side lies
``DECAY_E_FOLDS / gamma`` beyond the shapes, with ``gamma = k0 sqrt(n_est^2 -
n_clad^2)`` the decay rate of the field in the cladding and ``n_est`` a
deliberately low estimate of the fundamental index (effective-index method
on the bounding box of the highest-index shapes, the lower of the two
polarisations), so that the field reaching the PML is negligible (a caller
who knows the index, as :mod:`tessaline.accuracy.study` does after a coarse pilot
solve, passes ``neff_estimate`` and fewer ``decay_e_folds``); the PML of
:data:`tessaline.grids.checks.DEFAULT_PML_WAVELENGTHS` wavelengths in the boundary
material is added outside, as the solver's default PML expects.
"""

from __future__ import annotations

import itertools
import math
from collections.abc import Sequence
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from tessaline.grids import checks
from tessaline.grids.grid import Grid
from tessaline.grids.memory import require_memory_for_grid
from tessaline.structure.geometry import Structure

FloatArray = NDArray[np.float64]

# Cells per wavelength (in the highest-index material) at the interfaces: about
# 20 puts the strip's and a fibre's base grid in the second-order regime, so
# two nested refinements extrapolate cleanly.
DEFAULT_RESOLUTION = 20.0
# Cells per wavelength in the cladding far from the shapes, where only the
# field's exponential tail lives...
CLADDING_CELLS_PER_WAVELENGTH = 8.0
# ... or cells per decay length of that tail, whichever step is larger: a
# weakly guided mode's tail is many wavelengths long and smooth on that scale.
CLADDING_CELLS_PER_DECAY = 2.0
# Largest ratio of neighbouring widths: 1.2 keeps the graded scheme's first-order
# offset of the backward differences well below the second-order error.
DEFAULT_GROWTH = 1.2
# e-folds of field amplitude between the shapes and the PML: exp(-10) leaves an
# intensity of 2e-9 at the absorber, below what a 1e-8 index target can notice.
DECAY_E_FOLDS = 10.0
# Reach of power-law grading around a corner coordinate, in fine steps: the
# corner singularity's error lives within a few steps of the corner.
CORNER_RADIUS_STEPS = 6.0
# Steepest corner grading: beyond 3 the first cells shrink like factor^-q and
# the gain in order is lost to the bad conditioning of tiny cells.
MAX_CORNER_GRADING = 3.0
# Smallest step of a corner grading, in fine steps: the first cell of a steep
# grading on a fine level would otherwise reach rounding (and the solver's
# smallest-step check); a hundredth keeps q = 2 and 3 intact on five levels.
CORNER_MIN_STEP = 1e-2
# Samples of the step law per piece between breakpoints (clustered at the ends);
# enough that the equidistributed edges follow the law to a fraction of a per cent.
_SAMPLES_PER_PIECE = 4001
# Grid coordinates closer than this (relative to the window) are one breakpoint.
_MERGE_TOLERANCE = 1e-9


@dataclass(frozen=True)
class GridLayout:
    """A built grid and what it was built from.

    Attributes
    ----------
    grid : Grid
    pml_thickness : (float, float)
        PML thickness in micrometres per side along x and y (0 where the
        window is closed); pass it as ``pml_thickness=`` to keep the same
        physical PML on refined grids.
    x_interfaces, y_interfaces : ndarray
        Interface coordinates that are cell edges (micrometres).
    neff_estimate : float
        Low estimate of the fundamental effective index used for the margins.
    decay_length : float
        ``1 / gamma`` in the cladding, micrometres.
    """

    grid: Grid
    pml_thickness: tuple[float, float]
    x_interfaces: FloatArray
    y_interfaces: FloatArray
    neff_estimate: float
    decay_length: float
    x_map: AxisMap = field(repr=False)
    y_map: AxisMap = field(repr=False)

    def refined(self, factor: int, refine_pml: bool = True) -> Grid:
        """The grid with every cell split into `factor` along the builder's own
        step law (nested: every edge of this grid stays an edge).

        Unlike :meth:`Grid.refine`, which interpolates the edges, this keeps a
        power-law grading toward corners at every level. An axis of one cell
        (an invariant direction) stays one cell. With ``refine_pml=False``
        the PML keeps its cells: where the field has decayed by many e-folds
        before the PML, its discretisation changes the index by about as
        little as its absorption does (``|Im neff|``), the same on every
        level, and its cells are a large share of a fine level.
        """
        if isinstance(factor, bool) or not isinstance(factor, (int, np.integer)) or factor < 1:
            raise ValueError(f"refinement factor must be a positive integer, got {factor!r}")
        fx = 1 if self.x_map.cells == 1 else int(factor)
        fy = 1 if self.y_map.cells == 1 else int(factor)
        x_edges, y_edges = self.x_map.edges(fx, refine_pml), self.y_map.edges(fy, refine_pml)
        require_memory_for_grid(x_edges.size - 1, y_edges.size - 1)
        return Grid(x_edges, y_edges)


def build_grid(
    structure: Structure,
    wavelength: float,
    *,
    resolution: float = DEFAULT_RESOLUTION,
    window: tuple[tuple[float, float], tuple[float, float]] | None = None,
    symmetry: tuple[float | None, float | None] = (None, None),
    pml_thickness: float | tuple[float, float] | None = None,
    growth: float = DEFAULT_GROWTH,
    corner_grading: float | None = None,
    neff_estimate: float | None = None,
    decay_e_folds: float = DECAY_E_FOLDS,
    corner_radius: float = CORNER_RADIUS_STEPS,
) -> Grid:
    """A non-uniform grid for `structure` with every interface on a cell edge.

    See :func:`grid_layout` for the parameters; this returns only the grid.
    The solver's default PML (``pml_thickness=None``) matches the PML the
    grid was built for.
    """
    return grid_layout(structure, wavelength, resolution=resolution, window=window, symmetry=symmetry,
                       pml_thickness=pml_thickness, growth=growth, corner_grading=corner_grading,
                       neff_estimate=neff_estimate, decay_e_folds=decay_e_folds,
                       corner_radius=corner_radius).grid


def grid_layout(
    structure: Structure,
    wavelength: float,
    *,
    resolution: float = DEFAULT_RESOLUTION,
    window: tuple[tuple[float, float], tuple[float, float]] | None = None,
    symmetry: tuple[float | None, float | None] = (None, None),
    pml_thickness: float | tuple[float, float] | None = None,
    growth: float = DEFAULT_GROWTH,
    corner_grading: float | None = None,
    neff_estimate: float | None = None,
    decay_e_folds: float = DECAY_E_FOLDS,
    corner_radius: float = CORNER_RADIUS_STEPS,
) -> GridLayout:
    """Build a structure-aware grid and report its PML and interfaces.

    Parameters
    ----------
    structure : Structure
        The cross-section; dispersive materials are taken at `wavelength`.
    wavelength : float
        Vacuum wavelength in micrometres.
    resolution : float
        Cells per wavelength in the highest-index material at the interfaces
        (the fine step is ``wavelength / (n_max * resolution)``).
    window : ((x0, x1), (y0, y1)), optional
        The computational window in micrometres, PML included. By default the
        shapes' extent plus ``DECAY_E_FOLDS`` decay lengths and the PML on
        every side that is not a symmetry plane.
    symmetry : (float or None, float or None)
        x and y coordinates of symmetry planes that become the low window
        edges (the solver's low walls, with ``pml_low=False``); None for an
        open side. Ignored along an axis when `window` is given.
    pml_thickness : float or (float, float), optional
        PML thickness in micrometres per side; 0 for a closed window. By
        default :data:`tessaline.grids.checks.DEFAULT_PML_WAVELENGTHS` wavelengths
        in the background material. The PML's inner boundary is a cell edge
        and the layer holds at least :data:`tessaline.grids.checks.DEFAULT_PML_MIN_CELLS`
        cells.
    growth : float
        Largest ratio of neighbouring cell widths, greater than 1.
    corner_grading : float, optional
        Exponent ``q >= 1`` of power-law grading toward every coordinate
        where two interfaces of one shape meet (its corners); None or 1 for
        none. Around a dielectric corner whose field is singular, ``q = 2``
        to ``3`` restores second-order convergence.
    neff_estimate : float, optional
        Effective index from which the cladding decay is computed, instead of
        the built-in low estimate.
    decay_e_folds : float
        e-folds of the field's amplitude between the shapes and the PML (the
        margin is ``decay_e_folds`` decay lengths); the default suits the
        built-in low estimate, and a caller who knows the real index (from a
        coarse solve) can use fewer.
    corner_radius : float
        Reach of the corner grading in fine steps (used with `corner_grading`).

    Returns
    -------
    GridLayout

    Raises
    ------
    TypeError, ValueError
        For arguments of the wrong type or out of range, a structure without
        shapes (nothing to size the window on) when no window is given, or an
        estimate at or below the cladding index.
    MemoryError
        When the grid would not fit in memory.
    """
    if not isinstance(structure, Structure):
        raise TypeError(f"structure must be a Structure, got {structure!r}")
    wavelength = checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
    resolution = checks.positive_float(resolution, "resolution", "cells per wavelength at interfaces, e.g. 20")
    if not (isinstance(growth, (int, float)) and not isinstance(growth, bool) and math.isfinite(growth)
            and growth > 1.0):
        raise ValueError(f"growth must be a number greater than 1 (for example 1.2), got {growth!r}")
    if corner_grading is not None:
        corner_grading = checks.positive_float(corner_grading, "corner_grading", "a grading exponent such as 2")
        if not 1.0 <= corner_grading <= MAX_CORNER_GRADING:
            raise ValueError(f"corner_grading must be between 1 (no grading) and {MAX_CORNER_GRADING:g}, "
                             f"got {corner_grading!r}")
    sym = _symmetry(symmetry)
    decay_e_folds = checks.positive_float(decay_e_folds, "decay_e_folds", "e-folds of the field before the PML, e.g. 10")
    corner_radius = checks.positive_float(corner_radius, "corner_radius", "fine steps of corner grading, e.g. 6")
    if structure.is_dispersive:
        structure = structure.at(wavelength)
    k0 = 2.0 * math.pi / wavelength
    n_max = structure.max_index
    n_clad = structure.background.max_index
    fine = wavelength / (n_max * resolution)
    # The field curves most inside the high-index material: the fine step holds across it.
    core_step = fine
    cladding_step = max(core_step, wavelength / (n_clad * CLADDING_CELLS_PER_WAVELENGTH))

    if neff_estimate is None:
        n_est = _neff_estimate(structure, k0)
    else:
        n_est = checks.positive_float(neff_estimate, "neff_estimate", "an effective index such as 2.4")
    if n_est <= n_clad and window is None:
        raise ValueError(f"the effective index estimate {n_est:.6g} is not above the background index "
                         f"{n_clad:.6g}: no guided mode to size the window on; pass window= explicitly")
    decay = 1.0 / (k0 * math.sqrt(n_est**2 - n_clad**2)) if n_est > n_clad else math.inf
    if math.isfinite(decay):
        cladding_step = max(cladding_step, decay / CLADDING_CELLS_PER_DECAY)

    if window is None:
        if not structure.shapes:
            raise ValueError("the structure has no shapes to size the window on; pass window=((x0, x1), (y0, y1))")
        xmin, xmax, ymin, ymax = _extent(structure)
        pml = _pml_pair(pml_thickness, wavelength, n_clad)
        margin = decay_e_folds * decay
        spans = []
        for lo, hi, plane, thick in ((xmin, xmax, sym[0], pml[0]), (ymin, ymax, sym[1], pml[1])):
            low = plane if plane is not None else lo - margin - thick
            if plane is not None and plane >= hi:
                raise ValueError(f"the symmetry plane at {plane:g} um lies beyond the shapes (up to {hi:g} um)")
            spans.append((low, hi + margin + thick))
        (x0, x1), (y0, y1) = spans
        low_open = (sym[0] is None, sym[1] is None)
    else:
        try:
            (x0, x1), (y0, y1) = ((float(a), float(b)) for a, b in window)
        except (TypeError, ValueError):
            raise TypeError(f"window must be ((x0, x1), (y0, y1)) in micrometres, got {window!r}") from None
        if not all(math.isfinite(v) for v in (x0, x1, y0, y1)) or x1 <= x0 or y1 <= y0:
            raise ValueError(f"window must have finite limits with start < end, got {window!r}")
        boundary = _boundary_index(structure, (x0, x1), (y0, y1))
        pml = _pml_pair(pml_thickness, wavelength, boundary)
        low_open = (True, True)
        structure.check_window((x0, x1), (y0, y1))

    x_lines, y_lines, x_corners, y_corners = _interfaces(structure, corner_grading is not None and corner_grading > 1)
    x_shape, y_shape = _shape_spans(structure)
    q = corner_grading if corner_grading is not None else 1.0
    x_map = _axis_map(x0, x1, pml[0], low_open[0], x_lines, x_corners, x_shape, fine, core_step, cladding_step,
                          growth, q, corner_radius)
    y_map = _axis_map(y0, y1, pml[1], low_open[1], y_lines, y_corners, y_shape, fine, core_step, cladding_step,
                          growth, q, corner_radius)
    require_memory_for_grid(x_map.cells, y_map.cells)
    return GridLayout(Grid(x_map.edges(), y_map.edges()), pml, _inside(x_lines, x0, x1), _inside(y_lines, y0, y1),
                      n_est, decay, x_map, y_map)


def _inside(lines: Sequence[float], lo: float, hi: float) -> FloatArray:
    return np.array(sorted(v for v in lines if lo < v < hi))


# The structure's geometry -----------------------------------------------------------


def _symmetry(value: object) -> tuple[float | None, float | None]:
    if not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"symmetry must be a pair (x plane or None, y plane or None), got {value!r}")
    out: list[float | None] = []
    for v in value:
        if v is None:
            out.append(None)
        elif isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)) or not math.isfinite(v):
            raise TypeError(f"a symmetry plane is a finite coordinate in micrometres or None, got {v!r}")
        else:
            out.append(float(v))
    return out[0], out[1]


def _extent(structure: Structure) -> tuple[float, float, float, float]:
    boxes = np.array([s.bounds() for s in structure.shapes])
    return float(boxes[:, 0].min()), float(boxes[:, 1].max()), float(boxes[:, 2].min()), float(boxes[:, 3].max())


def _shape_spans(structure: Structure) -> tuple[tuple[float, float] | None, tuple[float, float] | None]:
    """Spans along x and y of the shapes with a higher index than the background."""
    n_clad = structure.background.max_index
    boxes = [s.bounds() for s in structure.shapes if s.material.max_index > n_clad]
    if not boxes:
        return None, None
    b = np.array(boxes)
    return (float(b[:, 0].min()), float(b[:, 1].max())), (float(b[:, 2].min()), float(b[:, 3].max()))


def _interfaces(structure: Structure, corners: bool) -> tuple[list[float], list[float], list[float], list[float]]:
    """Axis-aligned interface coordinates (and corner coordinates) along x and y."""
    xs: list[float] = []
    ys: list[float] = []
    cx: list[float] = []
    cy: list[float] = []
    for shape in structure.shapes:
        ex, ey = shape.axis_edges()
        if shape.curved:
            # A curved boundary has no line to put on an edge; its bounding box
            # at least keeps the shape's extremes at the same place on every level.
            x0, x1, y0, y1 = shape.bounds()
            ex, ey = np.concatenate((ex, [x0, x1])), np.concatenate((ey, [y0, y1]))
        xs.extend(float(v) for v in ex)
        ys.extend(float(v) for v in ey)
        if corners and not shape.curved:
            cx.extend(float(v) for v in ex)
            cy.extend(float(v) for v in ey)
    return xs, ys, cx, cy


def _boundary_index(structure: Structure, x_span: tuple[float, float], y_span: tuple[float, float]) -> float:
    """Highest index on the window's outline, where the PML begins."""
    t = np.linspace(0.0, 1.0, 401)
    xs = np.concatenate((x_span[0] + t * (x_span[1] - x_span[0]),) * 2 + (np.full(t.size, x_span[0]),
                                                                          np.full(t.size, x_span[1])))
    ys = np.concatenate((np.full(t.size, y_span[0]), np.full(t.size, y_span[1]),
                         (y_span[0] + t * (y_span[1] - y_span[0]),) * 2), axis=None)
    ids = structure.material_at(xs, ys)
    materials = structure.materials
    return float(max(materials[i].max_index for i in np.unique(ids)))


def _pml_pair(thickness: object, wavelength: float, boundary_index: float) -> tuple[float, float]:
    if thickness is None:
        value = checks.DEFAULT_PML_WAVELENGTHS * wavelength / boundary_index
        return value, value
    pair = thickness if isinstance(thickness, (tuple, list)) else (thickness, thickness)
    if len(pair) != 2:
        raise ValueError(f"pml_thickness must be one value or a pair (x, y), got {thickness!r}")
    out = []
    for v in pair:
        if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)):
            raise TypeError(f"pml_thickness must be a number of micrometres, got {v!r}")
        if not math.isfinite(v) or v < 0:
            raise ValueError(f"pml_thickness must be 0 (no PML) or a positive thickness in micrometres, got {v!r}")
        out.append(float(v))
    return out[0], out[1]


def _slab_neff(n1: float, n2: float, thickness: float, k0: float, tm: bool) -> float:
    """Fundamental mode of a symmetric slab, by bisection on its dispersion relation."""
    if n1 <= n2:
        return n2
    ratio = (n1 / n2) ** 2 if tm else 1.0
    half = 0.5 * thickness

    def f(n: float) -> float:
        kappa, gamma = math.sqrt(max(n1**2 - n**2, 0.0)), math.sqrt(max(n**2 - n2**2, 0.0))
        return kappa * math.tan(min(k0 * kappa * half, 0.5 * math.pi - 1e-12)) - ratio * gamma

    lo = max(n2, math.sqrt(max(n1**2 - (0.5 * math.pi / (k0 * half)) ** 2, n2**2)))
    hi = n1
    for _ in range(100):  # f falls from positive at the branch's low end to negative at n1
        mid = 0.5 * (lo + hi)
        if f(mid) > 0:
            lo = mid
        else:
            hi = mid
    return 0.5 * (lo + hi)


def _neff_estimate(structure: Structure, k0: float) -> float:
    """Low estimate of the fundamental index: effective-index method on the
    bounding box of the highest-index shapes, the lower polarisation.

    The method overestimates the index of a rectangular core, so the box is
    first shrunk to the equal-area square of curved shapes, and the lower of
    the two polarisations (TM across the thinner side, which decays slowest)
    is taken.
    """
    n_clad = structure.background.max_index
    n_top = structure.max_index
    top = [s for s in structure.shapes if s.material.max_index >= n_top - 1e-12]
    if not top or n_top <= n_clad:
        return n_clad
    x0, x1, y0, y1 = _extent(Structure(structure.background, top))
    width, height = x1 - x0, y1 - y0
    if any(s.curved for s in top):
        side = math.sqrt(math.pi / 4.0) * math.sqrt(width * height)  # a disc's equal-area square
        width = height = side
    thin, wide = sorted((width, height))
    estimates = []
    for tm in (False, True):
        n_slab = _slab_neff(n_top, n_clad, thin, k0, tm)
        estimates.append(_slab_neff(n_slab, n_clad, wide, k0, not tm))
    # Half-way down towards the cladding: the effective-index method overestimates
    # the index of a finite core, and the lower the estimate the wider the window.
    low = min(estimates)
    return float(n_clad + 0.5 * (low - n_clad))


# One axis --------------------------------------------------------------------------


def _axis_map(lo: float, hi: float, pml: float, pml_low: bool, lines: Sequence[float], corners: Sequence[float],
                shape_span: tuple[float, float] | None, fine: float, core_step: float, cladding_step: float,
                growth: float, q: float, corner_radius: float = CORNER_RADIUS_STEPS) -> AxisMap:
    span = hi - lo
    tol = _MERGE_TOLERANCE * span
    inner_hi = hi - pml
    inner_lo = lo + pml if pml_low else lo
    if pml > 0 and inner_hi - inner_lo <= 0:
        raise ValueError(f"the window [{lo:g}, {hi:g}] um is too small for a PML of {pml:g} um on each side")
    lines_in = [v for v in lines if lo + tol < v < hi - tol]
    breaks = [lo, hi] + lines_in + ([inner_hi] if pml > 0 else []) + ([inner_lo] if pml > 0 and pml_low else [])
    breaks_arr = np.unique(np.array(sorted(breaks)))
    keep = np.concatenate(([True], np.diff(breaks_arr) > tol))
    breaks_arr = breaks_arr[keep]
    breaks_arr[-1] = hi
    lines_arr = np.array(lines_in) if lines_in else np.empty(0)
    corners_arr = np.array([v for v in corners if lo - tol <= v <= hi + tol]) if q > 1 else np.empty(0)
    radius = corner_radius * fine
    # The PML holds DEFAULT_PML_MIN_CELLS cells whatever the step law gives
    # there, and the steps grade down to it like toward an interface.
    pml_step = pml / checks.DEFAULT_PML_MIN_CELLS if pml > 0 else np.inf

    def step(x: FloatArray) -> FloatArray:
        h = np.full_like(x, cladding_step)
        if pml > 0:
            d_pml = np.maximum(0.0, inner_hi - x)
            if pml_low:
                d_pml = np.minimum(d_pml, np.maximum(0.0, x - inner_lo))
            h = np.minimum(h, pml_step + (growth - 1.0) * d_pml)
        if shape_span is not None:
            d_core = np.maximum(0.0, np.maximum(shape_span[0] - x, x - shape_span[1]))
            h = np.minimum(h, core_step + (growth - 1.0) * d_core)
        for v in lines_arr:
            h = np.minimum(h, fine + (growth - 1.0) * np.abs(x - v))
        for v in corners_arr:
            d = np.abs(x - v)
            law = fine * np.maximum(d / radius, CORNER_MIN_STEP ** (q / (q - 1.0))) ** (1.0 - 1.0 / q)
            h = np.where(d < radius, np.minimum(h, law), h)
        return h

    pieces = []
    in_pml = []
    for a, b in itertools.pairwise(breaks_arr):
        in_pml.append(pml > 0 and (a >= inner_hi - tol or (pml_low and b <= inner_lo + tol)))
        u = np.linspace(0.0, 1.0, _SAMPLES_PER_PIECE)
        samples = a + (b - a) * 0.5 * (1.0 - np.cos(np.pi * u))  # clustered at both ends
        samples[-1] = b
        mid = 0.5 * (samples[1:] + samples[:-1])  # midpoints: a corner law's 1/h is infinite at the corner
        h = step(mid)
        cumulative = np.concatenate(([0.0], np.cumsum(np.diff(samples) / h)))
        count = max(1, math.ceil(cumulative[-1] - 1e-9))
        pieces.append((samples, cumulative, count))
    return AxisMap(float(breaks_arr[0]), tuple(pieces), tuple(in_pml))


@dataclass(frozen=True, eq=False)
class AxisMap:
    """The monotone map from a cell count to the edges of one axis.

    Between two breakpoints the edges equidistribute ``1/h``; edge ``j`` of
    ``count * factor`` cells is where the cumulative ``int 1/h`` reaches
    ``j / factor`` of one cell's share, so the edges of a factor are edges of
    every multiple of it (nested refinement) and a power-law grading toward
    a corner shrinks its first cell like ``factor^-q``, as a graded mesh of
    that many cells should.
    """

    lo: float
    pieces: tuple[tuple[FloatArray, FloatArray, int], ...]  # (samples, cumulative 1/h, cells)
    in_pml: tuple[bool, ...] = ()  # per piece: it is a PML layer

    @property
    def cells(self) -> int:
        return sum(piece[2] for piece in self.pieces)

    def edges(self, factor: int = 1, refine_pml: bool = True) -> FloatArray:
        out = [np.array([self.lo])]
        for index, (samples, cumulative, count) in enumerate(self.pieces):
            pml = index < len(self.in_pml) and self.in_pml[index]
            n = count if pml and not refine_pml else count * factor
            levels = cumulative[-1] * (np.arange(1, n + 1) / n)
            inner = np.interp(levels, cumulative, samples)
            inner[-1] = samples[-1]
            out.append(inner)
        return np.concatenate(out)
