"""Custom index profiles: a region of the cross-section, or all of it, filled by a function of position.

A :class:`Profile` is a shape whose material varies with ``(x, y)``: a
graded-index fibre core, a diffused channel, a parabolic slab. It sits among
a :class:`~tessaline.structure.geometry.Structure`'s shapes (painted in order like any
shape, inside its `region`) or stands for the whole background. The
rasteriser paints it first as a placeholder material and then
:func:`sample_profiles` replaces the placeholder by the function's values,
sampled where each field component lives: row ``i`` of the permittivity at
the position of ``E_i`` (see :meth:`tessaline.grids.grid.Grid.positions`). A
profile is non-magnetic (``mu = 1``), so the permeability rows, sampled at
the H positions, need no change.

Pixels covered by profiles alone take the function's value at the sample
point. A pixel the region's boundary crosses keeps the rasteriser's mixture
of the placeholder with the other materials, changed by the difference
between the mixtures (arithmetic mean parallel to the interface, harmonic
mean normal to it, with the placeholder's fill fraction) of the sampled value
and of the placeholder: exact where the profile is constant near its
boundary, whatever averaging the rasteriser applies, and first-order right
where it varies.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any, Literal

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.grid import Grid, component_on_centres
from tessaline.structure.geometry import Shape
from tessaline.structure.materials import (
    MAX_MATERIAL_MAGNITUDE,
    Material,
    as_complex_array,
    cladding_error,
    is_zero_divisor,
    principal_values,
)

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
BoolArray = NDArray[np.bool_]
ProfileKind = Literal["index", "permittivity"]
ProfileFunction = Callable[[FloatArray, FloatArray], Any]

_KINDS = ("index", "permittivity")
# A pixel whose profile fractions sum to 1 within this is all profile: fill
# fractions are area sums divided by the pixel area, exact to rounding.
_PURE_PIXEL = 1e-12
_E_COMPONENTS = ("ex", "ey", "ez")


class _Placeholder(Material):
    """The material a profile paints before its values are sampled.

    Compared by identity: two profiles (or a profile and a real material) with
    equal placeholder values stay distinct materials of a structure, so the
    rasteriser's fill fractions tell them apart.
    """

    __slots__ = ()

    def __eq__(self, other: object) -> bool:
        return self is other

    def __hash__(self) -> int:
        return id(self)


class Profile(Shape):
    """A region filled with a material that is a function of position.

    Parameters
    ----------
    function : callable
        ``function(x, y)`` with `x`, `y` 1-D float arrays of the same length
        (micrometres) returning, per point, the refractive index
        (``kind="index"``) or the relative permittivity (``kind="permittivity"``):
        an array of the points' shape (a scalar is broadcast), complex for a
        lossy material (positive imaginary part is loss). With
        ``kind="permittivity"`` it may instead return a tensor per point, shape
        ``(3, 3, m)`` for ``m`` points (component ``[i, j]`` first, as in
        :attr:`MaterialGrid.eps <tessaline.structure.raster.MaterialGrid.eps>`) or a
        constant ``(3, 3)``. It must accept NumPy arrays (use NumPy functions).
    region : Shape, optional
        Where the profile applies (its boundary is resolved like the shape's);
        None for the whole plane, which makes the profile usable as a
        structure's background.
    kind : {"index", "permittivity"}
    name : str, optional
        Label in tables and error messages; the function's name by default.

    Notes
    -----
    The function is evaluated once when the profile is made, at the centre of
    the region's bounding box (the origin without a region), to check its
    output; that value also becomes the placeholder material, which the
    structure reports in :attr:`~tessaline.structure.geometry.Structure.materials` and
    :attr:`~tessaline.structure.geometry.Structure.is_diagonal`. The default
    ``formulation="auto"`` of a solve decides on the sampled raster, which
    is exact. The profile does not depend on the wavelength.

    Examples
    --------
    >>> import numpy as np
    >>> from tessaline import Structure
    >>> graded = Profile(lambda x, y: np.sqrt(4.0 - 0.16 * y**2))
    >>> structure = Structure(graded)
    """

    is_profile = True

    def __init__(self, function: ProfileFunction, region: Shape | None = None, kind: ProfileKind = "index",
                 name: str | None = None) -> None:
        if not callable(function):
            raise TypeError(f"a Profile needs a function of (x, y) returning an index or a permittivity, "
                            f"got {function!r}")
        if region is not None and (not isinstance(region, Shape) or isinstance(region, Profile)):
            raise TypeError(f"a Profile's region must be a Rectangle, Ellipse, Circle or Polygon (or None for the "
                            f"whole plane), got {region!r}")
        if kind not in _KINDS:
            raise ValueError(f"unknown profile kind {kind!r}; use one of {', '.join(map(repr, _KINDS))}")
        if name is not None and not isinstance(name, str):
            raise TypeError(f"a Profile's name must be a str, got {name!r}")
        self.function = function
        self.region = region
        self.kind: ProfileKind = kind
        self.name = name if name is not None else getattr(function, "__name__", "profile")
        if region is None:
            probe = (0.0, 0.0)
        else:
            x0, x1, y0, y1 = region.bounds()
            probe = (0.5 * x0 + 0.5 * x1, 0.5 * y0 + 0.5 * y1)  # halves first: no overflow for far regions
        eps = self.permittivity(np.array([probe[0]]), np.array([probe[1]]))[..., 0]
        self.tensorial = eps.ndim == 2
        self.material: Material = _Placeholder(eps=eps if self.tensorial else complex(eps), name=f"profile {self.name}")

    # Values -------------------------------------------------------------------

    def permittivity(self, x: FloatArray, y: FloatArray) -> ComplexArray:
        """The relative permittivity at the points ``(x, y)`` (1-D arrays of length m, micrometres).

        Returns
        -------
        ndarray, complex
            Shape ``(m,)`` for a scalar profile, ``(3, 3, m)`` for a tensor one.

        Raises
        ------
        ValueError
            When the function's output has the wrong shape, is not numeric,
            is not finite, or has a zero (or, for an index, non-positive real)
            value, naming the point; when an index squares to a permittivity
            beyond double precision (non-finite, or too small to divide by);
            when `x` and `y` are not finite or differ in length.
        TypeError
            When `x` or `y` is not made of real numbers.
        """
        x, y = _coordinates(x, y)
        m = x.size
        try:
            raw = self.function(x, y)
        except Exception as error:  # the user's function: report where it failed, keep the cause
            raise ValueError(f"profile {self.name!r}: the function raised {type(error).__name__}: {error} when "
                             f"called with x, y arrays of {m} points; it must accept NumPy arrays of "
                             f"coordinates in micrometres") from error
        try:
            values = as_complex_array(raw)
        except (TypeError, ValueError):
            raise ValueError(f"profile {self.name!r}: the function returned {type(raw).__name__} that is not an "
                             f"array of numbers") from None
        if values.shape == ():
            values = np.full(m, complex(values))
        elif values.shape == (3, 3) and self.kind == "permittivity":
            values = np.repeat(values[:, :, None], m, axis=2)
        elif values.shape == (3, 3, m) and self.kind == "permittivity":
            values = values.copy()
        elif values.shape == (m,) or values.shape == (1,):
            values = np.broadcast_to(values, (m,)).copy()
        else:
            tensor = " or (3, 3, m) / (3, 3) for a tensor" if self.kind == "permittivity" else ""
            raise ValueError(f"profile {self.name!r}: the function returned shape {values.shape} for {m} points; "
                             f"expected ({m},) (one {self.kind} per point){tensor}")
        k = _first_point(~np.isfinite(values), m)
        if k is not None:
            raise ValueError(f"profile {self.name!r}: the function gave a non-finite {self.kind} at "
                             f"(x, y) = ({x[k]:g}, {y[k]:g}) um")
        if self.kind == "index":
            k = _first_point(values.real <= 0, m)
            if k is not None:
                raise ValueError(f"profile {self.name!r}: index {values[k]:g} at (x, y) = ({x[k]:g}, {y[k]:g}) um; "
                                 f"a refractive index needs a positive real part")
            with np.errstate(over="ignore", under="ignore", invalid="ignore"):
                squared: ComplexArray = values * values
            k = _first_point(~np.isfinite(squared), m)
            if k is not None:
                raise ValueError(f"profile {self.name!r}: index {values[k]:g} at (x, y) = ({x[k]:g}, {y[k]:g}) um "
                                 f"squares to a permittivity beyond double precision")
            return self._divisible(squared, x, y)
        return self._divisible(values, x, y)

    def _divisible(self, eps: ComplexArray, x: FloatArray, y: FloatArray) -> ComplexArray:
        """`eps`, or ValueError naming the first point whose diagonal the mode equations cannot divide by."""
        m = x.size
        k = _first_point(np.abs(eps) > MAX_MATERIAL_MAGNITUDE, m)
        if k is not None:
            raise ValueError(f"profile {self.name!r}: a permittivity beyond {MAX_MATERIAL_MAGNITUDE:g} in magnitude "
                             f"at (x, y) = ({x[k]:g}, {y[k]:g}) um; no material comes near it")
        diagonal = eps if eps.ndim == 1 else np.stack([eps[i, i] for i in range(3)])
        k = _first_point(is_zero_divisor(diagonal), m)
        if k is not None:
            raise ValueError(f"profile {self.name!r}: zero permittivity (diagonal component) at (x, y) = "
                             f"({x[k]:g}, {y[k]:g}) um; the mode equations divide by it")
        return eps

    # The shape interface, through the region --------------------------------

    def contains(self, x: FloatArray, y: FloatArray) -> BoolArray:
        if self.region is None:
            return np.ones(np.broadcast(x, y).shape, dtype=bool)
        return self.region.contains(x, y)

    def bounds(self) -> tuple[float, float, float, float]:
        if self.region is None:
            return -np.inf, np.inf, -np.inf, np.inf
        return self.region.bounds()

    def axis_edges(self) -> tuple[FloatArray, FloatArray]:
        return (np.empty(0), np.empty(0)) if self.region is None else self.region.axis_edges()

    @property
    def curved(self) -> bool:
        return False if self.region is None else self.region.curved

    def curve_distance(self, x: FloatArray, y: FloatArray) -> FloatArray:
        if self.region is None:
            return np.full(np.broadcast(x, y).shape, np.inf)
        return self.region.curve_distance(x, y)

    def boundary_fraction(self, x: FloatArray, y: FloatArray, w: FloatArray, h: FloatArray) -> FloatArray:
        if self.region is None:
            return np.ones(np.broadcast(x, y, w, h).shape)
        return self.region.boundary_fraction(x, y, w, h)

    def outline(self) -> FloatArray:
        return np.empty((0, 2)) if self.region is None else self.region.outline()

    def __repr__(self) -> str:
        region = "whole plane" if self.region is None else repr(self.region)
        return f"Profile({self.name!r}, kind={self.kind!r}, region={region})"


def _coordinates(x: Any, y: Any) -> tuple[FloatArray, FloatArray]:
    """Sample points as two finite 1-D float arrays of one length."""
    try:
        xa, ya = (as_complex_array(v).ravel() for v in (x, y))
    except TypeError:
        raise TypeError("profile sample points x, y must be arrays of real numbers (micrometres)") from None
    except ValueError:  # an integer beyond double precision
        raise ValueError("profile sample points must be finite coordinates (micrometres)") from None
    if np.any(xa.imag != 0) or np.any(ya.imag != 0):
        raise TypeError("profile sample points x, y must be real numbers (micrometres), not complex ones")
    xa, ya = xa.real.copy(), ya.real.copy()
    if xa.size != ya.size:
        raise ValueError(f"profile sample points need as many x as y coordinates, got {xa.size} and {ya.size}")
    if not (np.all(np.isfinite(xa)) and np.all(np.isfinite(ya))):
        raise ValueError("profile sample points must be finite coordinates (micrometres)")
    return xa, ya


def _first_point(bad: NDArray[np.bool_], m: int) -> int | None:
    """The first of `m` points where `bad` (shape ``(m,)`` or ``(..., m)``) holds, or None."""
    flagged = np.flatnonzero(np.asarray(bad).reshape(-1, m).any(axis=0))
    return int(flagged[0]) if flagged.size else None


def has_profiles(structure: Any) -> bool:
    """Whether a structure has a :class:`Profile` among its shapes."""
    return any(isinstance(s, Profile) for s in getattr(structure, "shapes", ()))


def sample_profiles(raster: Any, fractions_by_location: dict[tuple[bool, bool], tuple[Any, Any]]) -> Any:
    """Replace the profiles' placeholder materials in a raster by their sampled values.

    Parameters
    ----------
    raster : MaterialGrid
        The raster of a structure with profiles, painted with their
        placeholders; modified in place and returned.
    fractions_by_location : dict
        For each sample location ``(on x centres, on y centres)``: the fill
        fractions ``(pixels, materials)`` of every material of the structure
        in each pixel (C order of ``(nx, ny)``) and the unit interface normals
        ``(pixels, 2)``, as the rasteriser computed them.

    Returns
    -------
    MaterialGrid
        With ``eps`` rows at the profile pixels recomputed and, for the cells
        whose centre lies in a profile, constant materials of the profile's
        value there appended to ``materials`` (so ``material_ids`` still
        gives the index at every cell centre).
    """
    structure = raster.structure
    grid: Grid = raster.grid
    nx, ny = grid.shape
    materials = list(raster.materials)
    profile_ids = {materials.index(s.material): s for s in structure.shapes if isinstance(s, Profile)}
    _require_cladding_at_edge(raster.material_ids, profile_ids, grid)
    per_material = np.array([m.eps for m in materials])  # (materials, 3, 3)
    for i, name in enumerate(_E_COMPONENTS):
        location = component_on_centres(name)
        fractions, normals = fractions_by_location[location]
        fractions = np.asarray(fractions, dtype=complex)
        covered = np.zeros(nx * ny, dtype=bool)
        for mid in profile_ids:
            covered |= np.abs(fractions[:, mid]) > 0
        if not np.any(covered):
            continue
        rows = np.flatnonzero(covered)
        xs, ys = grid.positions(name)
        px, py = np.unravel_index(rows, (nx, ny))
        f = fractions[rows]
        # Per-pixel values of every material: the constants, then each profile's
        # own value at this component's sample point where it covers the pixel.
        placeholder = np.broadcast_to(per_material[None, :, i, :], (rows.size, len(materials), 3))
        values = placeholder.copy()
        for mid, profile in profile_ids.items():
            inside = np.abs(f[:, mid]) > 0
            if not np.any(inside):
                continue
            eps = profile.permittivity(xs[px[inside]], ys[py[inside]])
            if eps.ndim == 1:
                row = np.zeros((eps.size, 3), dtype=complex)
                row[:, i] = eps
            else:
                row = eps[i].T
            values[inside, mid, :] = row
        weight = np.asarray(normals)[rows, i] ** 2 if i < 2 else np.zeros(rows.size)
        # A pixel all of profiles takes their values; a mixed pixel keeps the
        # rasteriser's mixture of the placeholder and changes by as much as the
        # mixture of the sampled value differs from it, so the rasteriser's own
        # averaging rule stays in charge at the region's boundary.
        pure = np.abs(np.sum(f[:, list(profile_ids)], axis=1) - 1.0) <= _PURE_PIXEL
        for j in range(3):
            sampled = _mixture(f, values[:, :, j], weight, i == j and i != 2)
            before = _mixture(f, placeholder[:, :, j], weight, i == j and i != 2)
            current = raster.eps[i, j][px, py]
            raster.eps[i, j][px, py] = np.where(pure, sampled, current + (sampled - before))
    raster.material_ids, raster.materials = _centre_materials(raster.material_ids, materials, profile_ids, grid)
    raster._core_cache = None
    return raster


def _require_cladding_at_edge(ids: NDArray[np.intp], profile_ids: dict[int, Profile], grid: Grid) -> None:
    """ValueError where a whole-plane profile, a background, is a metal on the window's outermost cells.

    There it is the cladding, which needs a propagating wave (see
    :func:`tessaline.structure.materials.require_cladding`); inside the
    window it may take any value.
    """
    edge = np.zeros(grid.shape, dtype=bool)
    edge[0, :] = edge[-1, :] = edge[:, 0] = edge[:, -1] = True
    for mid, profile in profile_ids.items():
        cells = np.flatnonzero(edge.ravel() & (ids.ravel() == mid))
        if profile.region is not None or cells.size == 0:
            continue
        cx, cy = np.unravel_index(cells, grid.shape)
        x, y = grid.x_centres[cx], grid.y_centres[cy]
        eps = profile.permittivity(x, y)
        principal = principal_values(eps if eps.ndim == 1 else np.moveaxis(eps, -1, 0))
        bad = np.flatnonzero(np.any(principal.real <= 0, axis=-1))
        if bad.size:
            k = int(bad[0])
            raise cladding_error(f"the background profile {profile.name!r} at (x, y) = ({x[k]:g}, {y[k]:g}) um, "
                                 f"on the window's edge,", "permittivity",
                                 complex(principal[k][np.argmin(principal[k].real)]))


def _mixture(fractions: ComplexArray, values: ComplexArray, weight: FloatArray, normal_mix: bool) -> ComplexArray:
    """The rasteriser's mixture of per-pixel material values ``(pixels, materials)``: the arithmetic
    mean, blended with the harmonic one by the squared normal component for a diagonal transverse entry."""
    arithmetic: ComplexArray = np.sum(fractions * values, axis=1)
    if not normal_mix:
        return arithmetic
    safe = np.where(values != 0, values, 1.0)
    harmonic = 1.0 / np.sum(np.where(fractions != 0, fractions / safe, 0.0), axis=1)
    result: ComplexArray = (1.0 - weight) * arithmetic + weight * harmonic
    return result


def _centre_materials(ids: NDArray[np.intp], materials: list[Material], profile_ids: dict[int, Profile],
                      grid: Grid) -> tuple[NDArray[np.intp], list[Material]]:
    """Material ids at the cell centres with each profile cell given its own constant material.

    Equal values share one material, so a step profile adds two, not one per cell.
    """
    ids = ids.copy()
    for mid, profile in profile_ids.items():
        cells = np.flatnonzero(ids.ravel() == mid)
        if cells.size == 0:
            continue
        cx, cy = np.unravel_index(cells, grid.shape)
        eps = profile.permittivity(grid.x_centres[cx], grid.y_centres[cy])
        keys = eps.reshape(-1, cells.size).T  # (cells, 1 or 9)
        unique, inverse = np.unique(np.concatenate((keys.real, keys.imag), axis=1), axis=0, return_inverse=True)
        start = len(materials)
        half = keys.shape[1]
        for row in unique:
            value = row[:half] + 1j * row[half:]
            materials.append(Material(eps=value.reshape(3, 3) if half == 9 else complex(value[0]),
                                      name=f"{profile.name} sample"))
        flat = ids.ravel()
        flat[cells] = start + inverse.ravel()
        ids = flat.reshape(grid.shape)
    return ids, materials
