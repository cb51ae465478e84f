"""Field values between the grid samples: interpolation from the staggered positions.

Every component of a mode lives at its own staggered position of each cell
(see :mod:`tessaline.grids.grid`): along an axis it sits either on the cell centres
``c_i`` or on the low cell edges ``x_i``. This module reconstructs each
component as a piecewise-linear function along each axis (bilinear in the
plane) through those samples, with these rules at the ends of the window:

* a component on the edges goes linearly to zero at the high edge ``x_nx``,
  the electric wall beyond the last cell (the same rule as
  :func:`tessaline.modes.to_centres`);
* a component on the centres keeps its first value between the low edge and
  the first centre and its last value between the last centre and the high
  edge. That is exact to second order where the component is even about the
  boundary (a normal E or a tangential H at an electric wall, a PML, a closed
  window where the field has decayed); next to a magnetic low wall, where
  these components are odd, it is first order within that half cell;
* outside the window the field is zero (the window is either closed by walls
  or padded by a PML in which the field has decayed), or, on request, a
  ``ValueError``.

Sampling a field at the staggered positions of another grid gives a
:class:`FieldSet`, the gridded field container used by
:mod:`tessaline.coupling.overlaps` alongside :class:`tessaline.modes.Mode`.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Literal, Protocol

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessaline.grids.grid import COMPONENTS, Grid, component_on_centres

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]
IntArray = NDArray[np.intp]
Outside = Literal["zero", "error"]

# Relative slack (of the window span) within which a point on the window
# boundary counts as inside: coordinates built as edges[0] + k*h land within
# a few ulps of the edge, far below this.
_BOUNDARY_SLACK = 1e-12


class GriddedField(Protocol):
    """What the overlap functions need of a field given on a grid (a Mode or a FieldSet)."""

    grid: Grid
    wavelength: float

    def field(self, component: str) -> ComplexArray: ...


@dataclass(frozen=True, eq=False)
class FieldSet:
    """Six field components on a grid, each at its own staggered position.

    Attributes
    ----------
    ex, ey, ez, hx, hy, hz : ndarray, complex, shape (nx, ny)
        Field components; value ``[ix, iy]`` lives at
        ``grid.positions(component)``. E in its own units, H in the same
        units divided by ohms (a plane wave in vacuum has ``|E/H| = eta0``),
        as for :class:`~tessaline.modes.Mode`.
    grid : Grid
    wavelength : float
        Vacuum wavelength in micrometres.
    neff : complex or None
        Effective index of the mode the fields came from, if any.
    label : str
        Free text naming the field (``"TE0"``, ``"gaussian"``, ...).
    """

    ex: ComplexArray
    ey: ComplexArray
    ez: ComplexArray
    hx: ComplexArray
    hy: ComplexArray
    hz: ComplexArray
    grid: Grid = field(repr=False)
    wavelength: float
    neff: complex | None = None
    label: str = ""

    def field(self, component: str) -> ComplexArray:
        """One field component by name (``"ex"`` ... ``"hz"``)."""
        key = _component_name(component)
        values: ComplexArray = getattr(self, key)
        return values

    def at_centres(self, component: str) -> ComplexArray:
        """A component interpolated to the cell centres, shape (nx, ny)."""
        return at_centres(self.field(component), self.grid, component)

    def interpolate(self, x: ArrayLike, y: ArrayLike, component: str | None = None,
                    outside: Outside = "zero") -> ComplexArray | dict[str, ComplexArray]:
        """Field values at arbitrary points; see :func:`interpolate`."""
        return interpolate(self, x, y, component, outside)

    def on_grid(self, grid: Grid) -> FieldSet:
        """The field sampled at the staggered positions of another grid; see :func:`on_grid`."""
        return on_grid(self, grid)


def _component_name(component: object) -> str:
    if not isinstance(component, str):
        raise TypeError(f"a field component is named by a string ({', '.join(COMPONENTS)}), got {component!r}")
    key = component.lower()
    if key not in COMPONENTS:
        raise ValueError(f"unknown field component {component!r}; use one of {', '.join(COMPONENTS)}")
    return key


def require_gridded(value: object, name: str = "field") -> None:
    """Raise TypeError unless `value` is a gridded field (a Mode or a FieldSet)."""
    if not (isinstance(getattr(value, "grid", None), Grid) and callable(getattr(value, "field", None))
            and hasattr(value, "wavelength")):
        raise TypeError(f"{name} must be a Mode or a FieldSet (fields on a Grid), got {type(value).__name__}")


def axis_weights(edges: FloatArray, on_centres: bool, points: FloatArray,
                 outside: Outside = "zero", axis: str = "x") -> tuple[IntArray, IntArray, FloatArray, FloatArray]:
    """Linear-interpolation stencil of one axis.

    Parameters
    ----------
    edges : ndarray, shape (n + 1,)
        Cell edges of the axis, micrometres.
    on_centres : bool
        Whether the component sits on the cell centres (else on the low edges).
    points : ndarray
        Coordinates to interpolate at, micrometres.
    outside : {"zero", "error"}
        What a point outside ``[edges[0], edges[-1]]`` gets.

    Returns
    -------
    low, high : ndarray of int
        Sample indices of the two neighbours; index ``n`` is a zero sample
        (the high electric wall, or outside the window).
    w_low, w_high : ndarray of float
        Their weights (both zero outside the window).
    """
    n = edges.size - 1
    span = edges[-1] - edges[0]
    slack = _BOUNDARY_SLACK * span
    pts = np.asarray(points, dtype=float)
    inside = (pts >= edges[0] - slack) & (pts <= edges[-1] + slack)
    if outside == "error" and not np.all(inside):
        bad = pts[~inside].ravel()[0]
        raise ValueError(f"point {axis} = {bad:g} um lies outside the window [{edges[0]:g}, {edges[-1]:g}] um; "
                         "move it inside or use outside='zero'")
    clipped = np.clip(pts, edges[0], edges[-1])
    if on_centres:
        # Nodes: low edge, the centres, high edge; the end nodes repeat the
        # end samples (constant over the outer half cells).
        nodes = np.concatenate(([edges[0]], 0.5 * (edges[:-1] + edges[1:]), [edges[-1]]))
        source = np.concatenate(([0], np.arange(n), [n - 1]))
    else:
        # Nodes: the edges; the last one is the zero of the high electric wall.
        nodes = edges
        source = np.arange(n + 1)
    k = np.clip(np.searchsorted(nodes, clipped, side="right") - 1, 0, nodes.size - 2)
    width = nodes[k + 1] - nodes[k]
    t = np.where(width > 0, (clipped - nodes[k]) / np.where(width > 0, width, 1.0), 0.0)
    low, high = source[k], source[k + 1]
    w_low = np.where(inside, 1.0 - t, 0.0)
    w_high = np.where(inside, t, 0.0)
    return low.astype(np.intp), high.astype(np.intp), w_low, w_high


def _padded(values: ComplexArray) -> ComplexArray:
    """The samples with a zero row and column appended (index n: the zero node)."""
    return np.pad(np.asarray(values, dtype=complex), ((0, 1), (0, 1)))


def sample_points(values: ComplexArray, grid: Grid, component: str, x: FloatArray, y: FloatArray,
                  outside: Outside = "zero") -> ComplexArray:
    """Bilinear value of one component's samples at the points ``(x[k], y[k])``."""
    on_x, on_y = component_on_centres(component)
    xl, xh, wxl, wxh = axis_weights(grid.x_edges, on_x, x, outside, "x")
    yl, yh, wyl, wyh = axis_weights(grid.y_edges, on_y, y, outside, "y")
    f = _padded(values)
    result: ComplexArray = (wxl * (wyl * f[xl, yl] + wyh * f[xl, yh])
                            + wxh * (wyl * f[xh, yl] + wyh * f[xh, yh]))
    return result


def sample_tensor(values: ComplexArray, grid: Grid, component: str, x: FloatArray, y: FloatArray,
                  outside: Outside = "zero") -> ComplexArray:
    """Bilinear values of one component on the tensor product of 1-D coordinates, shape (len x, len y)."""
    on_x, on_y = component_on_centres(component)
    xl, xh, wxl, wxh = axis_weights(grid.x_edges, on_x, x, outside, "x")
    yl, yh, wyl, wyh = axis_weights(grid.y_edges, on_y, y, outside, "y")
    f = _padded(values)
    along_x = wxl[:, None] * f[xl, :] + wxh[:, None] * f[xh, :]
    result: ComplexArray = wyl[None, :] * along_x[:, yl] + wyh[None, :] * along_x[:, yh]
    return result


def at_centres(values: ComplexArray, grid: Grid, component: str) -> ComplexArray:
    """One component's samples interpolated to the cell centres, shape (nx, ny).

    The same values as :func:`tessaline.modes.to_centres`: the mean of the two
    neighbouring edges along an axis on which the component sits on the edges.
    """
    return sample_tensor(values, grid, component, grid.x_centres, grid.y_centres)


def to_centres(values: ComplexArray, component: str) -> ComplexArray:
    """Interpolate a component from its own position to the cell centres.

    Along an axis on which the component sits on the cell edges the value at
    a centre is the mean of the two neighbouring edges (exact linear
    interpolation, since a centre is the midpoint of its edges); the edge
    beyond the last cell carries zero field, the high-side electric wall.
    """
    on_x, on_y = component_on_centres(component)
    out = np.asarray(values)
    if not on_x:
        padded = np.concatenate((out, np.zeros_like(out[..., :1, :])), axis=-2)
        out = 0.5 * (padded[..., :-1, :] + padded[..., 1:, :])
    if not on_y:
        padded = np.concatenate((out, np.zeros_like(out[..., :, :1])), axis=-1)
        out = 0.5 * (padded[..., :, :-1] + padded[..., :, 1:])
    return out


def _points(x: ArrayLike, y: ArrayLike) -> tuple[FloatArray, FloatArray, tuple[int, ...]]:
    try:
        xa, ya = np.broadcast_arrays(np.asarray(x, dtype=float), np.asarray(y, dtype=float))
    except (TypeError, ValueError):
        raise TypeError("x and y must be real numbers or arrays of them (micrometres) of broadcastable shapes") from None
    if not (np.all(np.isfinite(xa)) and np.all(np.isfinite(ya))):
        raise ValueError("x and y must be finite coordinates (micrometres)")
    return xa.ravel(), ya.ravel(), xa.shape


def interpolate(fields: GriddedField, x: ArrayLike, y: ArrayLike, component: str | None = None,
                outside: Outside = "zero") -> ComplexArray | dict[str, ComplexArray]:
    """Field values at arbitrary points of the cross-section.

    Each component is interpolated bilinearly from its own staggered
    positions (see the module notes for the rules at the window's ends).

    Parameters
    ----------
    fields : Mode or FieldSet
    x, y : array_like
        Coordinates in micrometres, broadcast against each other.
    component : str, optional
        ``"ex"`` ... ``"hz"``; by default all six.
    outside : {"zero", "error"}
        Points outside the window get zero field (default) or raise
        ``ValueError``.

    Returns
    -------
    ndarray or dict of str to ndarray
        Complex values shaped like the broadcast points: one array for a
        named component, else a dict of all six.
    """
    require_gridded(fields)
    if outside not in ("zero", "error"):
        raise ValueError(f"outside must be 'zero' or 'error', got {outside!r}")
    xs, ys, shape = _points(x, y)
    names = COMPONENTS if component is None else (_component_name(component),)
    values = {name: sample_points(fields.field(name), fields.grid, name, xs, ys, outside).reshape(shape)
              for name in names}
    return values[names[0]] if component is not None else values


def on_grid(fields: GriddedField, grid: Grid) -> FieldSet:
    """The field sampled at the staggered positions of another grid.

    Parameters
    ----------
    fields : Mode or FieldSet
    grid : Grid
        Target grid; parts of it outside the source window get zero field.

    Returns
    -------
    FieldSet
        Same wavelength (and effective index and label, for a Mode).
    """
    require_gridded(fields)
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a tessaline Grid, got {type(grid).__name__}")
    sampled = {}
    for name in COMPONENTS:
        px, py = grid.positions(name)
        sampled[name] = sample_tensor(fields.field(name), fields.grid, name, px, py)
    return FieldSet(grid=grid, wavelength=float(fields.wavelength), neff=getattr(fields, "neff", None),
                    label=str(getattr(fields, "label", "")), **sampled)
