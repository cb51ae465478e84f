"""Cross-section geometry: shapes painted in order on a background material.

Coordinates are in micrometres. Each shape answers the questions that the
rasteriser (:mod:`tessaline.structure.raster`) asks: which points it contains, which
axis-aligned edge coordinates it has (lines along which a pixel can be split
exactly), how far a point is from its non-axis-aligned boundary (where a
pixel has to be cut or supersampled), and what share of a small box near that
boundary it covers (:func:`box_fraction_below` gives the share of a box on one
side of a line). This module does not depend on the rasteriser.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterable, Sequence

import numpy as np
from numpy.typing import ArrayLike, NDArray

from tessaline.structure.materials import Material, as_material, require_cladding

FloatArray = NDArray[np.float64]
BoolArray = NDArray[np.bool_]


class Shape(ABC):
    """A region of the cross-section filled with one material."""

    material: Material

    @abstractmethod
    def contains(self, x: FloatArray, y: FloatArray) -> BoolArray:
        """Whether the points ``(x, y)`` (broadcast arrays) lie in the shape, boundary included."""

    @abstractmethod
    def bounds(self) -> tuple[float, float, float, float]:
        """Bounding box ``(xmin, xmax, ymin, ymax)``."""

    def axis_edges(self) -> tuple[FloatArray, FloatArray]:
        """x coordinates of vertical edges and y coordinates of horizontal edges."""
        return np.empty(0), np.empty(0)

    @property
    def curved(self) -> bool:
        """True when part of the boundary is not along an axis."""
        return True

    def curve_distance(self, x: FloatArray, y: FloatArray) -> FloatArray:
        """Distance (or a lower estimate within a few per cent) to the non-axis-aligned boundary."""
        return np.full(np.broadcast(x, y).shape, np.inf)

    def boundary_fraction(self, x: FloatArray, y: FloatArray, w: FloatArray, h: FloatArray) -> FloatArray:
        """Share of each ``w x h`` box centred on ``(x, y)`` that lies inside the shape.

        Only for small boxes that no other boundary crosses; NaN where the
        shape cannot tell (the rasteriser then samples the box instead).
        """
        return np.full(np.broadcast(x, y, w, h).shape, np.nan)

    @abstractmethod
    def outline(self) -> FloatArray:
        """Closed boundary as an ``(m, 2)`` array of points, for plotting."""


def _point(value: object, name: str) -> tuple[float, float]:
    try:
        a, b = (float(v) for v in value)  # type: ignore[attr-defined]
    except OverflowError:  # a Python integer beyond double precision
        raise ValueError(f"{name} must be finite, got {value!r}") from None
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a pair (x, y) in micrometres, got {value!r}") from None
    if not (np.isfinite(a) and np.isfinite(b)):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return a, b


def _positive_pair(value: object, name: str) -> tuple[float, float]:
    if isinstance(value, (int, float, np.number)) and not isinstance(value, bool):
        value = (value, value)
    a, b = _point(value, name)
    if a <= 0 or b <= 0:
        raise ValueError(f"{name} must be positive, got ({a:g}, {b:g}); sizes and radii are lengths in micrometres")
    return a, b


class Rectangle(Shape):
    """Axis-aligned rectangle.

    Parameters
    ----------
    center : (float, float)
        Centre in micrometres.
    size : (float, float)
        Width along x and height along y in micrometres.
    material : Material or complex
        Filling material, or a bare refractive index.
    """

    def __init__(self, center: tuple[float, float], size: tuple[float, float], material: Material | complex) -> None:
        self.center = _point(center, "rectangle center")
        self.size = _positive_pair(size, "rectangle size")
        self.material = as_material(material, "rectangle material")

    @classmethod
    def from_bounds(cls, x_span: tuple[float, float], y_span: tuple[float, float],
                    material: Material | complex) -> Rectangle:
        """Rectangle covering ``x_span`` x ``y_span`` (micrometres)."""
        (x0, x1), (y0, y1) = _point(x_span, "x_span"), _point(y_span, "y_span")
        if x1 <= x0 or y1 <= y0:
            raise ValueError(f"rectangle spans need start < end, got x ({x0:g}, {x1:g}), y ({y0:g}, {y1:g})")
        return cls(((x0 + x1) / 2, (y0 + y1) / 2), (x1 - x0, y1 - y0), material)

    def bounds(self) -> tuple[float, float, float, float]:
        (cx, cy), (w, h) = self.center, self.size
        return cx - w / 2, cx + w / 2, cy - h / 2, cy + h / 2

    def contains(self, x: FloatArray, y: FloatArray) -> BoolArray:
        x0, x1, y0, y1 = self.bounds()
        return (x >= x0) & (x <= x1) & (y >= y0) & (y <= y1)

    def axis_edges(self) -> tuple[FloatArray, FloatArray]:
        x0, x1, y0, y1 = self.bounds()
        return np.array([x0, x1]), np.array([y0, y1])

    @property
    def curved(self) -> bool:
        return False

    def outline(self) -> FloatArray:
        x0, x1, y0, y1 = self.bounds()
        return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1], [x0, y0]])

    def __repr__(self) -> str:
        return f"Rectangle(center={self.center}, size={self.size}, material={self.material.name!r})"


class Ellipse(Shape):
    """Axis-aligned ellipse.

    Parameters
    ----------
    center : (float, float)
        Centre in micrometres.
    radii : float or (float, float)
        Semi-axes along x and y in micrometres; one value gives a circle.
    material : Material or complex
    """

    def __init__(self, center: tuple[float, float], radii: float | tuple[float, float],
                 material: Material | complex) -> None:
        self.center = _point(center, "ellipse center")
        self.radii = _positive_pair(radii, "ellipse radii")
        self.material = as_material(material, "ellipse material")

    def bounds(self) -> tuple[float, float, float, float]:
        (cx, cy), (a, b) = self.center, self.radii
        return cx - a, cx + a, cy - b, cy + b

    def contains(self, x: FloatArray, y: FloatArray) -> BoolArray:
        (cx, cy), (a, b) = self.center, self.radii
        return ((x - cx) / a) ** 2 + ((y - cy) / b) ** 2 <= 1.0

    def curve_distance(self, x: FloatArray, y: FloatArray) -> FloatArray:
        # |F| / |grad F| for F = sqrt((x/a)^2 + (y/b)^2) - 1: exact for a circle,
        # within the ratio of the semi-axes for an ellipse, so it is divided by it.
        (cx, cy), (a, b) = self.center, self.radii
        u, v = (x - cx) / a, (y - cy) / b
        rho = np.hypot(u, v)
        grad = np.hypot(u / a, v / b) / np.maximum(rho, 1e-300)
        with np.errstate(divide="ignore", invalid="ignore"):
            d = np.abs(rho - 1.0) / grad
        d = np.where(rho < 1e-12, min(a, b), d)
        return d / (max(a, b) / min(a, b))

    def boundary_fraction(self, x: FloatArray, y: FloatArray, w: FloatArray, h: FloatArray) -> FloatArray:
        """Share of each ``w x h`` box centred on ``(x, y)`` inside the ellipse.

        The boundary is linearised at the box centre through ``g = sqrt((x/a)^2
        + (y/b)^2) - 1``: inside is ``g0 + grad g . r <= 0``, less the circular
        segment that the ellipse's curvature cuts off the chord.
        """
        (cx, cy), (a, b) = self.center, self.radii
        u, v = (x - cx) / a, (y - cy) / b
        rho = np.maximum(np.hypot(u, v), 1e-300)
        gx, gy = u / (a * rho), v / (b * rho)
        norm = np.hypot(gx, gy)
        # Curvature of the level curve of F = (x/a)^2 + (y/b)^2 through the point.
        fx, fy = 2.0 * u / a, 2.0 * v / b
        curvature = (fy**2 * 2.0 / a**2 + fx**2 * 2.0 / b**2) / np.maximum(np.hypot(fx, fy), 1e-300) ** 3
        return box_fraction_below(gx / norm, gy / norm, -(rho - 1.0) / norm, w, h, curvature)

    def outline(self) -> FloatArray:
        t = np.linspace(0.0, 2.0 * np.pi, 181)
        (cx, cy), (a, b) = self.center, self.radii
        return np.column_stack((cx + a * np.cos(t), cy + b * np.sin(t)))

    def __repr__(self) -> str:
        return f"Ellipse(center={self.center}, radii={self.radii}, material={self.material.name!r})"


class Circle(Ellipse):
    """Circle of a given radius in micrometres."""

    def __init__(self, center: tuple[float, float], radius: float, material: Material | complex) -> None:
        if isinstance(radius, bool) or not isinstance(radius, (int, float, np.number)):
            raise TypeError(f"circle radius must be a number in micrometres, got {radius!r}")
        super().__init__(center, (radius, radius), material)

    def __repr__(self) -> str:
        return f"Circle(center={self.center}, radius={self.radii[0]}, material={self.material.name!r})"


class Polygon(Shape):
    """Simple polygon given by its vertices (either orientation).

    Parameters
    ----------
    vertices : sequence of (float, float)
        At least three corner points in micrometres; the polygon is closed
        automatically.
    material : Material or complex
    """

    def __init__(self, vertices: Sequence[tuple[float, float]] | ArrayLike, material: Material | complex) -> None:
        try:
            points = np.asarray(vertices, dtype=float)
        except OverflowError:  # a Python integer beyond double precision
            raise ValueError("polygon vertices must be finite") from None
        except (TypeError, ValueError):
            raise TypeError("polygon vertices must be a sequence of (x, y) pairs in micrometres") from None
        if points.ndim != 2 or points.shape[1] != 2 or points.shape[0] < 3:
            raise ValueError(f"a polygon needs at least three (x, y) vertices, got array of shape {points.shape}")
        if not np.all(np.isfinite(points)):
            raise ValueError("polygon vertices must be finite")
        if np.allclose(points[0], points[-1]):
            points = points[:-1]
        area = 0.5 * np.sum(points[:, 0] * np.roll(points[:, 1], -1) - np.roll(points[:, 0], -1) * points[:, 1])
        if abs(area) <= 1e-15:
            raise ValueError("polygon vertices enclose no area; check their order and coordinates")
        self.vertices = points
        self.material = as_material(material, "polygon material")

    def _edges(self) -> tuple[FloatArray, FloatArray]:
        a = self.vertices
        return a, np.roll(a, -1, axis=0)

    def bounds(self) -> tuple[float, float, float, float]:
        v = self.vertices
        return float(v[:, 0].min()), float(v[:, 0].max()), float(v[:, 1].min()), float(v[:, 1].max())

    def contains(self, x: FloatArray, y: FloatArray) -> BoolArray:
        x, y = np.broadcast_arrays(np.asarray(x, dtype=float), np.asarray(y, dtype=float))
        inside = np.zeros(x.shape, dtype=bool)
        on_edge = np.zeros(x.shape, dtype=bool)
        start, end = self._edges()
        for (x1, y1), (x2, y2) in zip(start, end):
            crosses = (y1 > y) != (y2 > y)
            with np.errstate(divide="ignore", invalid="ignore"):
                x_cross = x1 + (y - y1) * (x2 - x1) / (y2 - y1)
            inside ^= crosses & (x < x_cross)
            on_edge |= _segment_distance(x, y, x1, y1, x2, y2) <= 1e-12 * (1.0 + abs(x1) + abs(y1))
        return inside | on_edge

    def axis_edges(self) -> tuple[FloatArray, FloatArray]:
        start, end = self._edges()
        vertical = start[:, 0] == end[:, 0]
        horizontal = start[:, 1] == end[:, 1]
        return np.unique(start[vertical, 0]), np.unique(start[horizontal, 1])

    @property
    def curved(self) -> bool:
        start, end = self._edges()
        return bool(np.any((start[:, 0] != end[:, 0]) & (start[:, 1] != end[:, 1])))

    def curve_distance(self, x: FloatArray, y: FloatArray) -> FloatArray:
        start, end = self._edges()
        d = np.full(np.broadcast(x, y).shape, np.inf)
        for (x1, y1), (x2, y2) in zip(start, end):
            if x1 != x2 and y1 != y2:
                d = np.minimum(d, _segment_distance(x, y, x1, y1, x2, y2))
        return d

    def boundary_fraction(self, x: FloatArray, y: FloatArray, w: FloatArray, h: FloatArray) -> FloatArray:
        """Exact share of each box inside the polygon where at most one slanted edge crosses it.

        Axis-aligned edges only ever run along box sides here (the rasteriser
        splits its pixels along them). A box near a vertex or near two slanted
        edges is clipped against the polygon instead.
        """
        x, y, w, h = np.broadcast_arrays(*(np.asarray(a, dtype=float) for a in (x, y, w, h)))
        reach = 0.5 * np.hypot(w, h) * (1.0 + 1e-9)
        start, end = self._edges()
        orientation = 1.0 if self._signed_area() > 0 else -1.0
        near_vertex = np.zeros(x.shape, dtype=bool)
        for vx, vy in self.vertices:
            near_vertex |= np.hypot(x - vx, y - vy) <= reach
        count = np.zeros(x.shape, dtype=np.intp)
        fraction = np.where(self.contains(x, y), 1.0, 0.0)
        for (x1, y1), (x2, y2) in zip(start, end):
            if x1 == x2 or y1 == y2:
                continue
            near = _segment_distance(x, y, x1, y1, x2, y2) <= reach
            if not np.any(near):
                continue
            count += near
            length = np.hypot(x2 - x1, y2 - y1)
            # Outward normal: the interior is on the left of a counter-clockwise edge.
            nx, ny = orientation * (y2 - y1) / length, -orientation * (x2 - x1) / length
            d = nx * (x1 - x) + ny * (y1 - y)
            fraction = np.where(near, box_fraction_below(np.full(x.shape, nx), np.full(x.shape, ny), d, w, h),
                                fraction)
        hard = near_vertex | (count > 1)
        for k in zip(*np.nonzero(hard)):
            x0, y0, half_w, half_h = x[k], y[k], 0.5 * w[k], 0.5 * h[k]
            box = [(x0 - half_w, y0 - half_h), (x0 + half_w, y0 - half_h), (x0 + half_w, y0 + half_h),
                   (x0 - half_w, y0 + half_h)]
            fraction[k] = abs(_shoelace(_clip_polygon(list(map(tuple, self.vertices)), box))) / (w[k] * h[k])
        return fraction

    def _signed_area(self) -> float:
        v = self.vertices
        return float(0.5 * np.sum(v[:, 0] * np.roll(v[:, 1], -1) - np.roll(v[:, 0], -1) * v[:, 1]))

    def outline(self) -> FloatArray:
        return np.vstack((self.vertices, self.vertices[:1]))

    def __repr__(self) -> str:
        return f"Polygon({len(self.vertices)} vertices, material={self.material.name!r})"


def box_fraction_below(nx: FloatArray, ny: FloatArray, d: FloatArray, w: FloatArray, h: FloatArray,
                       curvature: FloatArray | float = 0.0) -> FloatArray:
    """Share of the box ``|x| <= w/2, |y| <= h/2`` where ``nx x + ny y <= d`` (unit normal).

    With ``p = |nx| w`` and ``q = |ny| h`` the projections of the box on the
    normal and ``t = d + (p + q)/2`` the distance from its lowest corner, the
    area is ``(R(t) - R(t-p) - R(t-q) + R(t-p-q)) / (2 p q)``, ``R(s) = max(s,
    0)^2``, and the chord length inside the box is its derivative in ``t``.
    The line is the tangent of a boundary that curves towards the inside with
    `curvature` kappa near the middle of that chord; the boundary then leaves
    out ``kappa l^3 / 24`` of the area (twice ``int_0^(l/2) kappa s^2 / 2 ds``).
    """
    p, q = np.abs(nx) * w, np.abs(ny) * h
    t = d + 0.5 * (p + q)
    total = p + q
    flat_p = p <= 1e-9 * total
    flat_q = q <= 1e-9 * total
    safe_p, safe_q = np.where(flat_p, 1.0, p), np.where(flat_q, 1.0, q)

    def r(s: FloatArray) -> FloatArray:
        return np.maximum(s, 0.0) ** 2

    def ramp(s: FloatArray) -> FloatArray:
        return np.maximum(s, 0.0)

    general = (r(t) - r(t - p) - r(t - q) + r(t - p - q)) / (2.0 * safe_p * safe_q)
    along_q = np.clip(t / safe_q, 0.0, 1.0)
    along_p = np.clip(t / safe_p, 0.0, 1.0)
    fraction = np.where(flat_p, along_q, np.where(flat_q, along_p, general))
    # Chord length: d(area)/dt, in the box's own units.
    chord = w * h * (ramp(t) - ramp(t - p) - ramp(t - q) + ramp(t - p - q)) / (safe_p * safe_q)
    chord = np.where(flat_p, np.where((t > 0) & (t < q), w, 0.0),
                     np.where(flat_q, np.where((t > 0) & (t < p), h, 0.0), chord))
    fraction = fraction - curvature * chord**3 / (24.0 * w * h)
    clipped: FloatArray = np.clip(fraction, 0.0, 1.0)
    return clipped


def _shoelace(points: list[tuple[float, float]]) -> float:
    if len(points) < 3:
        return 0.0
    a = np.asarray(points)
    return float(0.5 * np.sum(a[:, 0] * np.roll(a[:, 1], -1) - np.roll(a[:, 0], -1) * a[:, 1]))


def _clip_polygon(subject: list[tuple[float, float]], box: list[tuple[float, float]]) -> list[tuple[float, float]]:
    """Sutherland-Hodgman: the part of a simple polygon inside a counter-clockwise convex box."""
    output = subject
    for (ax, ay), (bx, by) in zip(box, box[1:] + box[:1]):
        if not output:
            break
        points, output = output, []

        def inside(p: tuple[float, float]) -> bool:
            return (bx - ax) * (p[1] - ay) - (by - ay) * (p[0] - ax) >= 0.0

        def cut(p: tuple[float, float], q: tuple[float, float]) -> tuple[float, float]:
            d1 = (bx - ax) * (p[1] - ay) - (by - ay) * (p[0] - ax)
            d2 = (bx - ax) * (q[1] - ay) - (by - ay) * (q[0] - ax)
            t = d1 / (d1 - d2)
            return p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])

        for i, current in enumerate(points):
            previous = points[i - 1]
            if inside(current):
                if not inside(previous):
                    output.append(cut(previous, current))
                output.append(current)
            elif inside(previous):
                output.append(cut(previous, current))
    return output


def _segment_distance(x: FloatArray, y: FloatArray, x1: float, y1: float, x2: float, y2: float) -> FloatArray:
    dx, dy = x2 - x1, y2 - y1
    length2 = dx * dx + dy * dy
    t = np.clip(((x - x1) * dx + (y - y1) * dy) / length2, 0.0, 1.0)
    return np.hypot(x - (x1 + t * dx), y - (y1 + t * dy))


# A shape in nanometres against a window in micrometres is a thousand times too
# large: a 500 nm core becomes 500 um, over a hundred times a window of a few
# micrometres, and even a 300 nm core in a 6 um window is 50 times it. A
# substrate or cladding drawn past the window is refused only when it also
# covers all of it with nothing painted over it, a uniform window that guides
# nothing, so the factor need not stay above their usual tens.
UNIT_SLIP_FACTOR = 50.0
# Points per axis at which a shape must contain the window to cover it: the
# corners and the middle, and enough between for a curved or notched outline.
_COVER_SAMPLES = 9


def window_problem(shapes: Sequence[Shape], x_span: tuple[float, float],
                   y_span: tuple[float, float]) -> tuple[int, str] | None:
    """The first shape a window cannot hold and why, as ``(index, problem)``; None when it holds them all.

    A shape that lies entirely outside the window is refused (said to look
    like nanometres when it is also :data:`UNIT_SLIP_FACTOR` times the
    window's size). So is the topmost shape when it covers the whole window
    and is that many times its size: a shape in nanometres against a window
    in micrometres, which would leave a uniform window without any interface
    and without a mode. A large substrate overhanging the window, or a slab
    running through the PML, leaves interfaces inside and is accepted.
    """
    (wx0, wx1), (wy0, wy1) = x_span, y_span
    for number, shape in enumerate(shapes):
        x0, x1, y0, y1 = shape.bounds()
        if x1 <= wx0 or x0 >= wx1 or y1 <= wy0 or y0 >= wy1:
            problem = (f"spans x [{x0:g}, {x1:g}], y [{y0:g}, {y1:g}] um and lies outside the grid window "
                       f"x [{wx0:g}, {wx1:g}], y [{wy0:g}, {wy1:g}] um; move the shape or enlarge the grid "
                       f"(coordinates are in micrometres)")
            if _oversize(shape, x_span, y_span) >= UNIT_SLIP_FACTOR:
                problem += f"; its size {_nanometre_hint(shape)}"
            return number, problem
    if shapes and not getattr(shapes[-1], "is_profile", False):
        top = shapes[-1]
        ratio = _oversize(top, x_span, y_span)
        if ratio >= UNIT_SLIP_FACTOR and _covers(top, x_span, y_span):
            x0, x1, y0, y1 = top.bounds()
            return len(shapes) - 1, (
                f"is {x1 - x0:g} x {y1 - y0:g} um, {ratio:.0f} times the grid window ({wx1 - wx0:g} x "
                f"{wy1 - wy0:g} um), and covers all of it (a uniform window guides nothing): its size "
                f"{_nanometre_hint(top)}")
    return None


def _oversize(shape: Shape, x_span: tuple[float, float], y_span: tuple[float, float]) -> float:
    """The shape's longer side over the window's longer extent (0 for an unbounded shape)."""
    x0, x1, y0, y1 = shape.bounds()
    side = max(x1 - x0, y1 - y0)
    if not np.isfinite(side):
        return 0.0
    return side / max(x_span[1] - x_span[0], y_span[1] - y_span[0])


def _covers(shape: Shape, x_span: tuple[float, float], y_span: tuple[float, float]) -> bool:
    """Whether the shape contains the whole window (checked at a lattice of points over it)."""
    x0, x1, y0, y1 = shape.bounds()
    if x0 > x_span[0] or x1 < x_span[1] or y0 > y_span[0] or y1 < y_span[1]:
        return False
    x, y = np.meshgrid(np.linspace(*x_span, _COVER_SAMPLES), np.linspace(*y_span, _COVER_SAMPLES))
    return bool(np.all(shape.contains(x, y)))


def _nanometre_hint(shape: Shape) -> str:
    x0, x1, y0, y1 = shape.bounds()
    side = max(x1 - x0, y1 - y0)
    return f"looks like nanometres; tessaline's lengths are micrometres ({side:g} nm is {side / 1000:g})"


class Structure:
    """A waveguide cross-section: a background with shapes painted over it in order.

    Parameters
    ----------
    background : Material, complex or Profile
        Material wherever no shape is; a :class:`~tessaline.structure.profile.Profile`
        without a region makes a background that varies with position. Waves
        must propagate in it (every principal eps and mu with a positive real
        part): it is the cladding that guided modes lie above.
    shapes : iterable of Shape
        Painted in order; a later shape covers earlier ones where they overlap.
    name : str, optional

    Raises
    ------
    ValueError
        A metal background (a principal permittivity or permeability with
        ``Re <= 0``, lossy or not): it carries no propagating wave, so it has
        no cladding index to classify modes by and gives the PML nothing to
        absorb. A dispersive background is checked at each wavelength
        (:meth:`at`); a profile where it meets the window's edge, when it
        is rasterised (:func:`tessaline.structure.raster.rasterize`).
    TypeError
        A background that is not a material, an index or a whole-plane profile.

    Examples
    --------
    >>> from tessaline.structure.materials import SILICON, SILICA
    >>> strip = Structure(SILICA, [Rectangle((0, 0), (0.5, 0.22), SILICON)])
    """

    def __init__(self, background: Material | complex | Shape, shapes: Iterable[Shape] = (),
                 name: str = "structure") -> None:
        shapes = list(shapes)
        if getattr(background, "is_profile", False) and background.bounds() == (-np.inf, np.inf, -np.inf, np.inf):
            # A profile over the whole plane as the background: painted first, under every shape. Its
            # value where it was probed need not be the cladding's: it is checked where it meets the
            # window's edge, when it is rasterised.
            shapes.insert(0, background)
            self.background = background.material
        else:
            material = as_material(background, "background")
            self.background = require_cladding(material, f"the background ({material.name})")
        self.shapes: list[Shape] = []
        self.name = name
        self.add(*shapes)

    def add(self, *shapes: Shape) -> Structure:
        """Paint further shapes on top; returns the structure for chaining."""
        for shape in shapes:
            if not isinstance(shape, Shape):
                raise TypeError(f"Structure shapes must be Rectangle, Ellipse, Circle, Polygon or Profile objects, "
                                f"got {shape!r}")
            self.shapes.append(shape)
        return self

    @property
    def materials(self) -> list[Material]:
        """Distinct materials, the background first, in painting order."""
        found: list[Material] = [self.background]
        for shape in self.shapes:
            if shape.material not in found:
                found.append(shape.material)
        return found

    def material_ids(self) -> list[int]:
        """Index into :attr:`materials` of the background (0) and of each shape."""
        materials = self.materials
        return [0] + [materials.index(s.material) for s in self.shapes]

    @property
    def max_index(self) -> float:
        """Largest real index of any material in the structure."""
        return max(m.max_index for m in self.materials)

    @property
    def is_dispersive(self) -> bool:
        """True when a material's index depends on the wavelength (see :meth:`at`)."""
        return any(m.is_dispersive for m in self.materials)

    @property
    def is_diagonal(self) -> bool:
        """True when no material has off-diagonal tensor components."""
        return all(m.is_diagonal for m in self.materials)

    def material_at(self, x: ArrayLike, y: ArrayLike, forced: tuple[int, bool] | None = None) -> NDArray[np.intp]:
        """Index into :attr:`materials` at the points ``(x, y)`` (painter's rule).

        `forced` = ``(shape index, contains)`` overrides one shape's answer.
        """
        xa, ya = np.broadcast_arrays(np.asarray(x, dtype=float), np.asarray(y, dtype=float))
        ids = np.zeros(xa.shape, dtype=np.intp)
        for index, (shape, mid) in enumerate(zip(self.shapes, self.material_ids()[1:])):
            if forced is not None and forced[0] == index:
                if forced[1]:
                    ids[...] = mid
                continue
            x0, x1, y0, y1 = shape.bounds()
            near = (xa >= x0) & (xa <= x1) & (ya >= y0) & (ya <= y1)
            if np.any(near):
                ids[near] = np.where(shape.contains(xa[near], ya[near]), mid, ids[near])
        return ids

    def at(self, wavelength: float, allow_extrapolation: bool = False) -> Structure:
        """The same cross-section with every material taken at `wavelength` (micrometres).

        Each dispersive material becomes the constant :meth:`Material.at
        <tessaline.structure.materials.Material.at>` gives (evaluated once however many
        shapes share it); constant materials and the shapes' geometry are
        unchanged. A new structure is returned; this one is not modified.

        Raises
        ------
        ValueError
            When the wavelength lies outside a material's validity range
            (naming the material and the range), unless `allow_extrapolation`.
        """
        import copy

        constant: dict[int, Material] = {}

        def at(material: Material) -> Material:
            if id(material) not in constant:
                constant[id(material)] = material.at(wavelength, allow_extrapolation=allow_extrapolation)
            return constant[id(material)]

        shapes: list[Shape] = []
        for shape in self.shapes:
            material = at(shape.material)
            if material is not shape.material:
                shape = copy.copy(shape)
                shape.material = material
            shapes.append(shape)
        return Structure(at(self.background), shapes, name=self.name)

    def check_window(self, x_span: tuple[float, float], y_span: tuple[float, float]) -> None:
        """Refuse shapes the window cannot hold.

        Raises
        ------
        ValueError
            For a shape that lies entirely outside the window, and for the
            signature of lengths in nanometres (see :func:`window_problem`).
        """
        found = window_problem(self.shapes, x_span, y_span)
        if found is not None:
            number, problem = found
            raise ValueError(f"shape {number} ({self.shapes[number]!r}) {problem}")

    def __repr__(self) -> str:
        return f"Structure({self.name!r}, background={self.background.name!r}, {len(self.shapes)} shapes)"
