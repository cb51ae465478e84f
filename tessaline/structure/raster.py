"""Rasterisation of a :class:`~tessaline.structure.geometry.Structure` onto a :class:`~tessaline.grids.grid.Grid`.

Row ``i`` of the permittivity tensor is sampled where the electric field
component ``E_i`` lives and row ``i`` of the permeability where ``H_i``
lives (see :mod:`tessaline.grids.grid`): ``eps_x*`` at Ex, ``eps_y*`` at Ey,
``eps_z*`` at Ez, ``mu_x*`` at Hx, and so on.

Sub-pixel averaging
-------------------
Each sample point owns a pixel: along an axis on which the point sits on a
cell centre the pixel is that cell, and where it sits on a cell edge the
pixel runs between the two neighbouring centres. The fill fraction of every
material in a pixel is computed exactly for axis-aligned boundaries, by
splitting the pixel along every axis-aligned shape edge, and by
cutting each sub-pixel that a single curved or slanted boundary crosses into
micro-cells, each split by the boundary's tangent line (exact for a polygon
edge, corrected for the curvature of an ellipse); sub-pixels with a polygon
corner or several such boundaries are sampled on a Fibonacci lattice. A
mixed pixel gets an interface normal ``n``: where only axis-aligned
boundaries cross it, from the lengths of its vertical and horizontal
interfaces weighted by the material contrast (exactly the axis for a flat
interface, also for a thin layer inside one pixel); where a curved boundary
crosses it, from the first moment of the contrast over the pixel. The
diagonal component ``T_ii`` becomes

    (1 - n_i^2) <T_ii> + n_i^2 <T_ii^-1>^-1

the arithmetic mean for a component parallel to the interface and the
harmonic mean for one normal to it; the longitudinal component ``T_zz`` is
always parallel to the interface and gets the arithmetic mean. A tensor with
off-diagonal components anywhere, or every tensor with ``averaging="tensor"``,
is averaged whole in the normal's frame instead, and each off-diagonal pair
``(i, j)`` shares one value sampled between ``E_i`` and ``E_j`` (see
:mod:`tessaline.structure.averaging`). For isotropic materials the two
agree except at a slanted or curved interface, where the whole tensor has
``eps_xy = -n_x n_y (<eps> - <eps^-1>^-1)``: dropping it leaves an error of
first order in the cell size (a 2.5/1.5 fibre's index converges as
``a h + b h^2``), keeping it gives second order, at the price of the
tensorial formulation.
Without averaging each component takes the material at its sample point (a
staircase; the off-diagonal pairs still share the mean of their two points).

Symmetry planes: with ``mirror`` the structure beyond a low edge is the mirror
image of the one inside; an edge-centred pixel on that edge then holds its
inner half twice, so only that half is covered and its first moment across
the plane is zero.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.grid import Grid, component_on_centres
from tessaline.grids.memory import require_memory_for_raster
from tessaline.structure.averaging import interface_average, paired_tensor
from tessaline.structure.geometry import Shape, Structure
from tessaline.structure.materials import Material

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]
# The core's layout of a tensor: nine components, each a list of (re, im) per cell.
CoreTensor = list[list[tuple[float, float]]]
# Weighted samples of a pixel: pixel index, area, material index, offsets from the pixel centre.
_Part = tuple[NDArray[Any], NDArray[Any], NDArray[Any], NDArray[Any], NDArray[Any]]

_E_COMPONENTS = ("ex", "ey", "ez")
_H_COMPONENTS = ("hx", "hy", "hz")


@dataclass(eq=False)
class MaterialGrid:
    """Material tensors of every cell, ready for the core.

    Attributes
    ----------
    grid : Grid
    eps, mu : ndarray, complex, shape (3, 3, nx, ny)
        ``eps[i, j]`` is the permittivity component (i, j) sampled at the
        position of ``E_i``; ``mu[i, j]`` likewise at ``H_i``.
    material_ids : ndarray, int, shape (nx, ny)
        Index into `materials` of the material at each cell centre.
    materials : list of Material
    structure : Structure or None
        The geometry this raster came from (for outlines in plots).
    averaged : bool
        Whether sub-pixel averaging was used.
    """

    grid: Grid
    eps: ComplexArray
    mu: ComplexArray
    material_ids: NDArray[np.intp]
    materials: list[Material]
    structure: Structure | None = None
    averaged: bool = True
    _core_cache: tuple[CoreTensor, CoreTensor] | None = field(default=None, init=False, repr=False, compare=False)

    @property
    def is_diagonal(self) -> bool:
        """True when every off-diagonal tensor component is zero in every cell."""
        off = ~np.eye(3, dtype=bool)
        return bool(not np.any(self.eps[off]) and not np.any(self.mu[off]))

    @property
    def max_index(self) -> float:
        """Largest real index among the materials present."""
        present = np.unique(self.material_ids)
        return float(max(self.materials[i].max_index for i in present))

    def max_index_where(self, mask: NDArray[np.bool_]) -> float:
        """Largest real index among the materials at the cell centres selected by `mask`."""
        present = np.unique(self.material_ids[mask])
        if present.size == 0:
            return 0.0
        return float(max(self.materials[i].max_index for i in present))

    def core_tensors(self) -> tuple[CoreTensor, CoreTensor]:
        """``(eps_tensor, mu_tensor)`` in the core's layout.

        Nine row-major components, each a list over the cells in the order
        ``k = iy + ny*ix`` of ``(re, im)`` pairs. Built once per raster.
        """
        if self._core_cache is None:
            self._core_cache = (_flat_tensor(self.eps), _flat_tensor(self.mu))
        return self._core_cache


def _flat_tensor(tensor: ComplexArray) -> CoreTensor:
    size = tensor.shape[2] * tensor.shape[3]
    zero = [(0.0, 0.0)] * size
    flat: CoreTensor = []
    for i in range(3):
        for j in range(3):
            values = tensor[i, j].ravel()
            if not np.any(values):
                flat.append(zero)
            else:
                flat.append(list(zip(values.real.tolist(), values.imag.tolist())))
    return flat


def pixel_bounds(edges: FloatArray, on_centres: bool,
                 mirror_low: bool = False) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Sample positions and pixel limits along one axis.

    Returns ``(positions, lo, hi)``: samples on the cell centres own their
    cell; samples on the cell edges own the span between the neighbouring
    centres, the first reaching to the mirror image of the first centre.
    With `mirror_low` the structure beyond the low edge is the mirror image of
    the one inside, so the first edge pixel is symmetric about the edge and
    its coverage is that of its inner half, which it then spans.
    """
    centres = 0.5 * (edges[:-1] + edges[1:])
    if on_centres:
        return centres, edges[:-1].copy(), edges[1:].copy()
    first = edges[0] if mirror_low else edges[0] - 0.5 * (edges[1] - edges[0])
    return edges[:-1].copy(), np.concatenate(([first], centres[:-1])), centres


def _weighted_sum(fractions: NDArray[np.complex128], values: NDArray[np.complex128]) -> NDArray[np.complex128]:
    """Per cell, the materials' values weighted by their fractions: (cells, materials) x (materials,).

    Written as einsum's own loop, not a matrix product: with a handful of materials the
    product goes to a threaded BLAS whose start-up costs twenty times the arithmetic.
    """
    return np.einsum("km,m->k", fractions, values)


def rasterize(structure: Structure, grid: Grid, *, averaging: bool | str = True, supersample: int = 16,
              mirror: tuple[bool, bool] = (False, False)) -> MaterialGrid:
    """Sample a structure's tensors on a grid, with or without sub-pixel averaging.

    Parameters
    ----------
    structure : Structure
    grid : Grid
    averaging : bool or "tensor"
        Average the tensors over each pixel (see the module notes); False
        samples the material at each component's position; ``"tensor"``
        averages every tensor whole, off-diagonal components at slanted and
        curved interfaces included.
    supersample : int
        A sub-pixel crossed by a curved boundary is sampled at the points of
        a Fibonacci lattice of at least ``supersample**2`` points.
    mirror : (bool, bool)
        Whether the low x edge and the low y edge are symmetry planes: the
        structure beyond them is taken as the mirror image of the one inside
        (whatever the shapes draw there), so a shape drawn up to the plane and
        one drawn across it give the same raster.

    Returns
    -------
    MaterialGrid

    Raises
    ------
    MemoryError
        Before allocating, when the raster of this grid cannot fit in the
        memory available.
    """
    if not isinstance(structure, Structure):
        raise TypeError(f"rasterize needs a Structure, got {structure!r}")
    if not isinstance(grid, Grid):
        raise TypeError(f"rasterize needs a Grid, got {grid!r}")
    whole = isinstance(averaging, str) and averaging == "tensor"
    if not (whole or isinstance(averaging, (bool, np.bool_))):
        raise ValueError(f"averaging must be True, False or 'tensor', got {averaging!r}")
    if isinstance(supersample, bool) or not isinstance(supersample, (int, np.integer)) or supersample < 1:
        raise ValueError(f"supersample must be a positive integer, got {supersample!r}")
    if (not isinstance(mirror, tuple) or len(mirror) != 2
            or not all(isinstance(m, (bool, np.bool_)) for m in mirror)):
        raise TypeError(f"mirror must be a pair of booleans (low x, low y), got {mirror!r}")
    mirror = (bool(mirror[0]), bool(mirror[1]))
    structure.check_window(grid.x_span, grid.y_span)
    require_memory_for_raster(*grid.shape)
    materials = structure.materials
    eps_m = np.array([m.eps for m in materials])
    mu_m = np.array([m.mu for m in materials])
    # Real permittivity plus permeability per material: the contrast whose first
    # moment gives the interface normal.
    contrast = np.real(np.trace(eps_m, axis1=1, axis2=2) + np.trace(mu_m, axis1=1, axis2=2)) / 3.0

    nx, ny = grid.shape
    eps = np.zeros((3, 3, nx, ny), dtype=complex)
    mu = np.zeros((3, 3, nx, ny), dtype=complex)
    cache: dict[tuple[bool, bool], tuple[FloatArray, FloatArray]] = {}
    def coverage(location: tuple[bool, bool]) -> tuple[FloatArray, FloatArray]:
        if location not in cache:
            if averaging:
                cache[location] = _coverage(structure, grid, location, contrast, int(supersample), mirror)
            else:
                cache[location] = _point_samples(structure, grid, location, len(materials))
        return cache[location]

    off_diagonal = ~np.eye(3, dtype=bool)
    for tensor, per_material, names in ((eps, eps_m, _E_COMPONENTS), (mu, mu_m, _H_COMPONENTS)):
        if np.any(per_material[:, off_diagonal]) or whole:
            # Full tensors: interface averaging in the normal's frame and
            # off-diagonal pairs shared by the two positions they link.
            per_location = [interface_average(per_material, *coverage(component_on_centres(name)))
                            for name in names]
            tensor[...] = paired_tensor(per_location, (nx, ny))
            continue
        for i, name in enumerate(names):
            location = component_on_centres(name)
            fractions, normals = coverage(location)
            if fractions.dtype != complex:
                fractions = fractions.astype(complex)
                cache[location] = (fractions, normals)
            for j in range(3):
                values = per_material[:, i, j]
                if i != j and not np.any(values):
                    continue
                arithmetic = _weighted_sum(fractions, values)
                if i != j or i == 2:
                    tensor[i, j] = arithmetic.reshape(nx, ny)
                    continue
                harmonic = 1.0 / _weighted_sum(fractions, 1.0 / values)
                weight = normals[:, i] ** 2
                tensor[i, j] = ((1.0 - weight) * arithmetic + weight * harmonic).reshape(nx, ny)
    ids = structure.material_at(grid.x_centres[:, None], grid.y_centres[None, :])
    raster = MaterialGrid(grid, eps, mu, ids, materials, structure, bool(averaging))
    if any(getattr(s, "is_profile", False) for s in structure.shapes):
        from tessaline.structure.profile import sample_profiles  # profiles: their own values at each sample point

        raster = sample_profiles(raster, cache)
    return raster


def _point_samples(structure: Structure, grid: Grid, location: tuple[bool, bool],
                   count: int) -> tuple[FloatArray, FloatArray]:
    xs, _, _ = pixel_bounds(grid.x_edges, location[0])
    ys, _, _ = pixel_bounds(grid.y_edges, location[1])
    ids = structure.material_at(xs[:, None], ys[None, :]).ravel()
    fractions = np.zeros((ids.size, count))
    fractions[np.arange(ids.size), ids] = 1.0
    return fractions, np.zeros((ids.size, 2))


def _breaks(lo: FloatArray, hi: FloatArray, extra: FloatArray) -> FloatArray:
    inside = extra[(extra > lo[0]) & (extra < hi[-1])]
    return np.unique(np.concatenate((lo, hi[-1:], inside)))


def _coverage(structure: Structure, grid: Grid, location: tuple[bool, bool], contrast: FloatArray,
              supersample: int, mirror: tuple[bool, bool] = (False, False)) -> tuple[FloatArray, FloatArray]:
    """Fill fractions ``(pixels, materials)`` and unit interface normals ``(pixels, 2)``."""
    _, xlo, xhi = pixel_bounds(grid.x_edges, location[0], mirror[0])
    _, ylo, yhi = pixel_bounds(grid.y_edges, location[1], mirror[1])
    nx, ny = xlo.size, ylo.size
    shapes = structure.shapes
    edge_x = np.concatenate([s.axis_edges()[0] for s in shapes] + [np.empty(0)])
    edge_y = np.concatenate([s.axis_edges()[1] for s in shapes] + [np.empty(0)])
    bx, by = _breaks(xlo, xhi, edge_x), _breaks(ylo, yhi, edge_y)
    wx, wy = np.diff(bx), np.diff(by)
    mx, my = 0.5 * (bx[:-1] + bx[1:]), 0.5 * (by[:-1] + by[1:])
    px = np.minimum(np.searchsorted(xhi, mx), nx - 1)
    py = np.minimum(np.searchsorted(yhi, my), ny - 1)
    pixel = (px[:, None] * ny + py[None, :]).ravel()
    off_x = (mx - 0.5 * (xlo + xhi)[px])[:, None] * np.ones((1, my.size))
    off_y = np.ones((mx.size, 1)) * (my - 0.5 * (ylo + yhi)[py])[None, :]
    area = (wx[:, None] * wy[None, :]).ravel()
    ids = structure.material_at(mx[:, None], my[None, :]).ravel()
    off_x, off_y = off_x.ravel(), off_y.ravel()

    # Interface lengths weighted by the contrast jump, per pixel: the total
    # variation along x (vertical interfaces) and along y (horizontal ones).
    # For axis-aligned geometry they give the normal exactly, also for a thin
    # layer or a corner inside one pixel, where the first moment cannot.
    c_grid = contrast[ids].reshape(mx.size, my.size)
    same_x = px[1:] == px[:-1]
    jump_x = np.abs(np.diff(c_grid, axis=0))[same_x] * wy[None, :]
    tv_x = np.bincount((px[:-1][same_x][:, None] * ny + py[None, :]).ravel(), weights=jump_x.ravel(),
                       minlength=nx * ny)
    same_y = py[1:] == py[:-1]
    jump_y = np.abs(np.diff(c_grid, axis=1))[:, same_y] * wx[:, None]
    tv_y = np.bincount((px[:, None] * ny + py[:-1][same_y][None, :]).ravel(), weights=jump_y.ravel(),
                       minlength=nx * ny)

    crossing = _crossing_shapes(structure, mx, my, wx, wy)
    crossed = crossing != _NONE
    curved_pixel = np.zeros(nx * ny, dtype=bool)
    curved_pixel[pixel[crossed]] = True
    parts: list[_Part] = [(pixel[~crossed], area[~crossed], ids[~crossed], off_x[~crossed], off_y[~crossed])]
    centre_x = 0.5 * (xlo + xhi)
    centre_y = 0.5 * (ylo + yhi)
    lattice = crossing == _SEVERAL
    for index, shape in enumerate(shapes):
        chosen = crossing == index
        if not np.any(chosen):
            continue
        part, unresolved = _boundary_parts(structure, index, shape, np.flatnonzero(chosen), mx, my, wx, wy, px, py,
                                           centre_x, centre_y, ny)
        parts += part
        lattice[unresolved] = True
    if np.any(lattice):
        sub = np.flatnonzero(lattice)
        u, v = fibonacci_lattice(supersample * supersample)
        ix_sub, iy_sub = np.unravel_index(sub, (mx.size, my.size))
        sx = mx[ix_sub][:, None] + wx[ix_sub][:, None] * u[None, :]
        sy = my[iy_sub][:, None] + wy[iy_sub][:, None] * v[None, :]
        per = u.size
        parts.append((np.repeat(pixel[sub], per), np.repeat(area[sub] / per, per),
                      structure.material_at(sx, sy).ravel(),
                      (sx - centre_x[px[ix_sub]][:, None]).ravel(), (sy - centre_y[py[iy_sub]][:, None]).ravel()))
    pixel, area, ids, off_x, off_y = (np.concatenate([part[i] for part in parts]) for i in range(5))

    count = len(structure.materials)
    pixels = nx * ny
    fractions = np.zeros((pixels, count))
    for m in range(count):
        chosen = ids == m
        if np.any(chosen):
            fractions[:, m] = np.bincount(pixel[chosen], weights=area[chosen], minlength=pixels)
    pixel_area = (xhi - xlo)[:, None] * (yhi - ylo)[None, :]
    fractions /= pixel_area.ravel()[:, None]
    weight = area * contrast[ids]
    moments = np.column_stack((np.bincount(pixel, weights=weight * off_x, minlength=pixels),
                               np.bincount(pixel, weights=weight * off_y, minlength=pixels)))
    # A pixel centred on a symmetry plane holds the mirror image of its inner
    # half: the first moment across the plane cancels.
    if mirror[0] and not location[0]:
        moments.reshape(nx, ny, 2)[0, :, 0] = 0.0
    if mirror[1] and not location[1]:
        moments.reshape(nx, ny, 2)[:, 0, 1] = 0.0
    direction = np.where(curved_pixel[:, None], moments, np.column_stack((tv_x, tv_y)))
    length = np.hypot(direction[:, 0], direction[:, 1])
    mixed = (np.count_nonzero(fractions > 1e-12, axis=1) > 1) & (length > 0)
    normals = np.zeros((pixels, 2))
    normals[mixed] = direction[mixed] / length[mixed, None]
    return fractions, normals


def fibonacci_lattice(at_least: int) -> tuple[FloatArray, FloatArray]:
    """Offsets in ``[-1/2, 1/2)^2`` of a Fibonacci lattice of at least `at_least` points.

    Point ``i`` of ``F_m`` is ``((i + 1/2) / F_m, frac((i F_m-1 + 1/2) / F_m))``.
    Every x and every y coordinate occurs once, so a boundary along an axis
    (the top of a circle) is resolved to ``1/F_m`` of the sub-pixel, not to
    ``1/sqrt(F_m)`` as on a square lattice, and slanted boundaries fare as well.
    """
    previous, current = 1, 2
    while current < at_least:
        previous, current = current, previous + current
    i = np.arange(current)
    u = (i + 0.5) / current
    v = np.mod((i * previous + 0.5) / current, 1.0)
    return u - 0.5, v - 0.5


_NONE, _SEVERAL = -1, -2
# Micro-cells per axis of a sub-pixel cut by a single curved boundary, each cut
# by the boundary's tangent line.
_MICRO = 4


def _crossing_shapes(structure: Structure, mx: FloatArray, my: FloatArray, wx: FloatArray,
                     wy: FloatArray) -> NDArray[np.intp]:
    """Per sub-pixel (flattened): the index of the one curved shape whose boundary may cross it,
    ``_NONE`` when none does and ``_SEVERAL`` when more than one does."""
    crossing = np.full((mx.size, my.size), _NONE, dtype=np.intp)
    half_diagonal = 0.5 * np.hypot(wx[:, None], wy[None, :])
    reach = float(half_diagonal.max()) if half_diagonal.size else 0.0
    for index, shape in enumerate(structure.shapes):
        if not shape.curved:
            continue
        x0, x1, y0, y1 = shape.bounds()
        cols = np.flatnonzero((mx >= x0 - reach) & (mx <= x1 + reach))
        rows = np.flatnonzero((my >= y0 - reach) & (my <= y1 + reach))
        if cols.size == 0 or rows.size == 0:
            continue
        d = shape.curve_distance(mx[cols][:, None], my[rows][None, :])
        near = d <= 1.05 * half_diagonal[np.ix_(cols, rows)]
        block = crossing[np.ix_(cols, rows)]
        block = np.where(near, np.where(block == _NONE, index, _SEVERAL), block)
        crossing[np.ix_(cols, rows)] = block
    return crossing.ravel()


def _boundary_parts(structure: Structure, index: int, shape: Shape, sub: NDArray[np.intp], mx: FloatArray,
                    my: FloatArray, wx: FloatArray, wy: FloatArray, px: NDArray[np.intp], py: NDArray[np.intp],
                    centre_x: FloatArray, centre_y: FloatArray,
                    ny: int) -> tuple[list[_Part], NDArray[np.intp]]:
    """Coverage of the sub-pixels crossed by one curved shape only, from the shape's own geometry.

    Nothing else changes inside such a sub-pixel (axis-aligned edges split the
    sub-pixels, other curves are away), so it holds two materials: the one
    painted where the shape contains the point and the one where it does not.
    The shape reports its share of each micro-cell; sub-pixels where it cannot
    are returned for sampling.
    """
    ix, iy = np.unravel_index(sub, (mx.size, my.size))
    t = (np.arange(_MICRO) + 0.5) / _MICRO - 0.5
    cx = (mx[ix][:, None, None] + wx[ix][:, None, None] * t[None, :, None]) * np.ones((1, 1, _MICRO))
    cy = (my[iy][:, None, None] + wy[iy][:, None, None] * t[None, None, :]) * np.ones((1, _MICRO, 1))
    cx, cy = cx.reshape(sub.size, -1), cy.reshape(sub.size, -1)
    w = np.repeat(wx[ix] / _MICRO, _MICRO * _MICRO).reshape(sub.size, -1)
    h = np.repeat(wy[iy] / _MICRO, _MICRO * _MICRO).reshape(sub.size, -1)
    inside = shape.boundary_fraction(cx, cy, w, h)
    resolved = ~np.any(np.isnan(inside), axis=1)
    if not np.any(resolved):
        return [], sub
    inside, cx, cy, w, h = inside[resolved], cx[resolved], cy[resolved], w[resolved], h[resolved]
    ix, iy = ix[resolved], iy[resolved]
    id_in = structure.material_at(mx[ix], my[iy], forced=(index, True))
    id_out = structure.material_at(mx[ix], my[iy], forced=(index, False))
    micro_area = w * h
    per = _MICRO * _MICRO
    pixel = np.repeat(px[ix] * ny + py[iy], per)
    ox = (cx - centre_x[px[ix]][:, None]).ravel()
    oy = (cy - centre_y[py[iy]][:, None]).ravel()
    parts: list[_Part] = [
        (pixel, (micro_area * inside).ravel(), np.repeat(id_in, per), ox, oy),
        (pixel, (micro_area * (1.0 - inside)).ravel(), np.repeat(id_out, per), ox, oy),
    ]
    return parts, sub[~resolved]
