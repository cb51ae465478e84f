"""Rasterisation of a :class:`~tessaline.geometry.Structure` onto a :class:`~tessaline.grid.Grid`.

Row ``i`` of the permittivity tensor is sampled where the electric field
component ``E_i`` lives and row ``i`` of the permeability where ``H_i``
lives (see :mod:`tessaline.grid`): ``eps_x*`` at Ex, ``eps_y*`` at Ey,
``eps_z*`` at Ez, ``mu_x*`` at Hx, and so on.

Sub-pixel averaging
-------------------
Each sample point owns a pixel: along an axis on which the point sits on a
cell centre the pixel is that cell, and where it sits on a cell edge the
pixel runs between the two neighbouring centres. The fill fraction of every
material in a pixel is computed exactly for axis-aligned boundaries, by
splitting the pixel along every axis-aligned shape edge, and by
supersampling the sub-pixels that a curved or slanted boundary crosses. A
mixed pixel gets an interface normal ``n``: where only axis-aligned
boundaries cross it, from the lengths of its vertical and horizontal
interfaces weighted by the material contrast (exactly the axis for a flat
interface, also for a thin layer inside one pixel); where a curved boundary
crosses it, from the first moment of the contrast over the pixel. The
diagonal component ``T_ii`` becomes

    (1 - n_i^2) <T_ii> + n_i^2 <T_ii^-1>^-1

the arithmetic mean for a component parallel to the interface and the
harmonic mean for one normal to it; the longitudinal component ``T_zz`` is
always parallel to the interface and gets the arithmetic mean, as do the
off-diagonal components. Without averaging each component takes the
material at its sample point (a staircase).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tessaline.geometry import Structure
from tessaline.grid import Grid, component_on_centres
from tessaline.materials import Material

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]

_E_COMPONENTS = ("ex", "ey", "ez")
_H_COMPONENTS = ("hx", "hy", "hz")


@dataclass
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

    @property
    def is_diagonal(self) -> bool:
        """True when every off-diagonal tensor component is zero in every cell."""
        off = ~np.eye(3, dtype=bool)
        return bool(not np.any(self.eps[off]) and not np.any(self.mu[off]))

    @property
    def max_index(self) -> float:
        """Largest real index among the materials present."""
        present = np.unique(self.material_ids)
        return max(self.materials[i].max_index for i in present)

    def max_index_where(self, mask: NDArray[np.bool_]) -> float:
        """Largest real index among the materials at the cell centres selected by `mask`."""
        present = np.unique(self.material_ids[mask])
        if present.size == 0:
            return 0.0
        return max(self.materials[i].max_index for i in present)

    def index_map(self) -> FloatArray:
        """Real refractive index at the cell centres, shape (nx, ny), for display."""
        values = np.array([m.max_index for m in self.materials])
        return values[self.material_ids]

    def core_tensors(self) -> tuple[list[list[tuple[float, float]]], list[list[tuple[float, float]]]]:
        """``(eps_tensor, mu_tensor)`` in the core's layout.

        Nine row-major components, each a list over the cells in the order
        ``k = iy + ny*ix`` of ``(re, im)`` pairs.
        """
        return _flat_tensor(self.eps), _flat_tensor(self.mu)


def _flat_tensor(tensor: ComplexArray) -> list[list[tuple[float, float]]]:
    size = tensor.shape[2] * tensor.shape[3]
    zero = [(0.0, 0.0)] * size
    flat: list[list[tuple[float, float]]] = []
    for i in range(3):
        for j in range(3):
            values = tensor[i, j].ravel()
            if not np.any(values):
                flat.append(zero)
            else:
                flat.append(list(zip(values.real.tolist(), values.imag.tolist())))
    return flat


def pixel_bounds(edges: FloatArray, on_centres: bool) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Sample positions and pixel limits along one axis.

    Returns ``(positions, lo, hi)``: samples on the cell centres own their
    cell; samples on the cell edges own the span between the neighbouring
    centres, the first reaching to the mirror image of the first centre.
    """
    centres = 0.5 * (edges[:-1] + edges[1:])
    if on_centres:
        return centres, edges[:-1].copy(), edges[1:].copy()
    first = edges[0] - 0.5 * (edges[1] - edges[0])
    return edges[:-1].copy(), np.concatenate(([first], centres[:-1])), centres


def rasterize(structure: Structure, grid: Grid, *, averaging: bool = True, supersample: int = 8) -> MaterialGrid:
    """Sample a structure's tensors on a grid, with or without sub-pixel averaging.

    Parameters
    ----------
    structure : Structure
    grid : Grid
    averaging : bool
        Average the tensors over each pixel (see the module notes); False
        samples the material at each component's position.
    supersample : int
        Samples per axis in a sub-pixel crossed by a curved boundary.

    Returns
    -------
    MaterialGrid
    """
    if not isinstance(structure, Structure):
        raise TypeError(f"rasterize needs a Structure, got {structure!r}")
    if not isinstance(grid, Grid):
        raise TypeError(f"rasterize needs a Grid, got {grid!r}")
    if isinstance(supersample, bool) or not isinstance(supersample, (int, np.integer)) or supersample < 1:
        raise ValueError(f"supersample must be a positive integer, got {supersample!r}")
    structure.check_window(grid.x_span, grid.y_span)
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
    for tensor, per_material, names in ((eps, eps_m, _E_COMPONENTS), (mu, mu_m, _H_COMPONENTS)):
        for i, name in enumerate(names):
            location = component_on_centres(name)
            if location not in cache:
                if averaging:
                    cache[location] = _coverage(structure, grid, location, contrast, int(supersample))
                else:
                    cache[location] = _point_samples(structure, grid, location, len(materials))
            fractions, normals = cache[location]
            if fractions.dtype != complex:
                fractions = fractions.astype(complex)
                cache[location] = (fractions, normals)
            for j in range(3):
                values = per_material[:, i, j]
                if i != j and not np.any(values):
                    continue
                arithmetic = fractions @ values
                if i != j or i == 2:
                    tensor[i, j] = arithmetic.reshape(nx, ny)
                    continue
                harmonic = 1.0 / (fractions @ (1.0 / values))
                weight = normals[:, i] ** 2
                tensor[i, j] = ((1.0 - weight) * arithmetic + weight * harmonic).reshape(nx, ny)
    ids = structure.material_at(grid.x_centres[:, None], grid.y_centres[None, :])
    return MaterialGrid(grid, eps, mu, ids, materials, structure, averaging)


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
              supersample: int) -> tuple[FloatArray, FloatArray]:
    """Fill fractions ``(pixels, materials)`` and unit interface normals ``(pixels, 2)``."""
    _, xlo, xhi = pixel_bounds(grid.x_edges, location[0])
    _, ylo, yhi = pixel_bounds(grid.y_edges, location[1])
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

    crossed = _crossed_by_curves(structure, mx, my, wx, wy)
    curved_pixel = np.zeros(nx * ny, dtype=bool)
    curved_pixel[pixel[crossed]] = True
    if np.any(crossed):
        keep = ~crossed
        sub = np.flatnonzero(crossed)
        t = (np.arange(supersample) + 0.5) / supersample - 0.5
        ix_sub, iy_sub = np.unravel_index(sub, (mx.size, my.size))
        sx = (mx[ix_sub][:, None, None] + wx[ix_sub][:, None, None] * t[None, :, None]) * np.ones((1, 1, supersample))
        sy = (my[iy_sub][:, None, None] + wy[iy_sub][:, None, None] * t[None, None, :]) * np.ones((1, supersample, 1))
        sample_ids = structure.material_at(sx, sy).reshape(sub.size, -1)
        per = supersample * supersample
        cx = 0.5 * (xlo + xhi)[px[ix_sub]]
        cy = 0.5 * (ylo + yhi)[py[iy_sub]]
        pixel = np.concatenate((pixel[keep], np.repeat(pixel[sub], per)))
        area = np.concatenate((area[keep], np.repeat(area[sub] / per, per)))
        ids = np.concatenate((ids[keep], sample_ids.ravel()))
        off_x = np.concatenate((off_x[keep], (sx.reshape(sub.size, -1) - cx[:, None]).ravel()))
        off_y = np.concatenate((off_y[keep], (sy.reshape(sub.size, -1) - cy[:, None]).ravel()))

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
    direction = np.where(curved_pixel[:, None], moments, np.column_stack((tv_x, tv_y)))
    length = np.hypot(direction[:, 0], direction[:, 1])
    mixed = (np.count_nonzero(fractions > 1e-12, axis=1) > 1) & (length > 0)
    normals = np.zeros((pixels, 2))
    normals[mixed] = direction[mixed] / length[mixed, None]
    return fractions, normals


def _crossed_by_curves(structure: Structure, mx: FloatArray, my: FloatArray, wx: FloatArray,
                       wy: FloatArray) -> NDArray[np.bool_]:
    """Sub-pixels that a curved or slanted boundary may cross, flattened like the sub-pixel grid."""
    crossed = np.zeros((mx.size, my.size), dtype=bool)
    half_diagonal = 0.5 * np.hypot(wx[:, None], wy[None, :])
    reach = float(half_diagonal.max()) if half_diagonal.size else 0.0
    for shape in structure.shapes:
        if not shape.curved:
            continue
        x0, x1, y0, y1 = shape.bounds()
        cols = np.flatnonzero((mx >= x0 - reach) & (mx <= x1 + reach))
        rows = np.flatnonzero((my >= y0 - reach) & (my <= y1 + reach))
        if cols.size == 0 or rows.size == 0:
            continue
        d = shape.curve_distance(mx[cols][:, None], my[rows][None, :])
        crossed[np.ix_(cols, rows)] |= d <= 1.05 * half_diagonal[np.ix_(cols, rows)]
    return crossed.ravel()
