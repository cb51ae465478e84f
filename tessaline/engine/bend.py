"""Bent waveguides by the exact coordinate transformation.

A guide bent with radius ``R`` about an axis parallel to the other transverse
axis is, in the bend's local coordinates, a straight guide with transformed
materials. For ``bend_axis="x"`` the radial coordinate is x (measured from the
bend's centre line x = 0 of the structure's coordinates; the centre of
curvature is at x = -R), y is the other transverse axis and z = R theta the arc
length along the centre line. These cylindrical coordinates have the scale
factors ``(h_x, h_y, h_z) = (1, 1, h)`` with ``h = 1 + x/R``, and Maxwell's
equations in them are those of Cartesian coordinates with

    eps'_ij = eps_ij * h_x h_y h_z / (h_i h_j),   mu' likewise,

that is ``eps diag(h, h, 1/h)`` for diagonal materials. The transformation is
exact: no conformal (``n h``) approximation. The eigenvalue is the propagation
constant per unit arc length at radius R, so ``neff = nu / (k0 R)`` for a
field ``exp(i nu theta)``. ``bend_axis="y"`` swaps the roles of x and y.

Staggering: the raster samples row ``i`` of eps at the position of ``E_i`` and
row ``i`` of mu at ``H_i`` (:meth:`tessaline.grids.grid.Grid.positions`); each row is
scaled with h at that same position, which keeps the scheme second-order (h at
the cell centres for every row drops it to first order).

Outer PML (high side of the radial axis): the radiated wave must be absorbed
in the same coordinates, so the layer is the analytic continuation of the
transformation into complex radial coordinates ``x~ = x + i A L u^(m+1)/(m+1)``
(``u`` the depth into the layer over its thickness L), with stretch factor
``s = dx~/dx = 1 + i A u^m`` and ``h~ = 1 + x~/R``; the scale factors become
``(s, 1, h~)``, so the tensors are ``eps diag(h~/s, s h~, s/h~)``. The engine's
own PML would see h at the real x and gets the loss 0.3-2 % wrong, so it is
switched off on the radial axis; the other axis keeps it. The grading is
quadratic (``m = 2``) and ``A`` is chosen so that a plane wave in the boundary
material, crossing the layer twice at normal incidence, is damped by
``exp(-PML_ROUND_TRIP)``.

Inner side (low side of the radial axis, toward the centre of curvature): the
fields decay there faster than in a straight guide (the local index
``neff R / r`` of the mode exceeds the cladding's), so the window closes with
the low wall and carries no PML (measured on the bent slab at R = 1 um: a wall
0.3 um inside the cladding changes neither index nor loss beyond the grid's
error, 1e-4 and 1e-3 relative). The transformation needs ``h > 0`` in the
whole window, so R must exceed the distance from the centre line to the
window's inner edge.

Accuracy (bent silicon slab, exact Bessel/Hankel solutions): the index
converges at second order (closed window: 6e-3, 1.5e-3, 3.8e-4 on 64, 128 and
256 cells over 1.6 um, Richardson 2e-8); the radiation loss too (relative
error 5e-3, 1.3e-3, 2e-4 at 100, 200, 400 cells/um).
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tessaline.fields.interpolation import to_centres
from tessaline.grids.grid import Grid

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]

BEND_AXES = ("x", "y")
# Polynomial order of the outer PML's stretch profile: quadratic grading; on
# the bent slab's whispering-gallery modes (R = 1 um, 200 cells/um) orders 1, 2
# and 3 give the same loss within 1e-5 (relative), the grid's error is 1e-3.
PML_ORDER = 2
# Round-trip damping exponent of a normally incident plane wave in the outer
# PML (exp(-12) ~ 6e-6 in amplitude). Measured on the bent slab at R = 1 um:
# the loss is 7 % off at 4, 0.2-0.3 % at 8, and at 12 within 1.3e-4 of what 20
# and 40 give (below the grid's 1e-3); stronger layers push their own modes'
# estimates toward the guided ones' and cost the strip's search requests.
PML_ROUND_TRIP = 12.0
# Smallest gap between the centre of curvature and the window's inner edge,
# relative to R: h must stay positive (and not tiny) in the whole window.
MIN_INNER_H = 1e-3
_COMPONENT_ROW = {"ex": 0, "ey": 1, "ez": 2, "hx": 0, "hy": 1, "hz": 2}


@dataclass(frozen=True)
class Bend:
    """A bend of radius `radius` (micrometres) whose radial coordinate is `axis`."""

    radius: float
    axis: str

    @property
    def index(self) -> int:
        """0 for a radial x, 1 for a radial y."""
        return 0 if self.axis == "x" else 1


@dataclass(frozen=True)
class BendLayer:
    """The bend of one solve with its own outer PML (cells on the radial axis's
    high side, 0 for none) and its strength ``A`` (peak ``Im s``)."""

    bend: Bend
    pml_cells: int
    pml_strength: float
    pml_start: float  # radial coordinate where the outer PML begins (the window's edge without one), um


def check_bend(radius: object, axis: object, grid: Grid) -> Bend | None:
    """The bend of the arguments, checked against the window (None for a straight guide).

    Raises
    ------
    TypeError, ValueError
        For a radius that is not a positive number, an axis other than
        ``"x"`` or ``"y"``, a radial axis of one cell, or a centre of curvature
        inside (or at) the window.
    """
    if not isinstance(axis, str) or axis not in BEND_AXES:
        raise ValueError(f"bend_axis must be 'x' or 'y' (the radial coordinate of the bend), got {axis!r}")
    if radius is None:
        return None
    if isinstance(radius, bool) or not isinstance(radius, (int, float, np.integer, np.floating)):
        raise TypeError(f"bend_radius must be a radius in micrometres (for example 5.0) or None, got {radius!r}")
    value = float(radius)
    if not math.isfinite(value) or value <= 0.0:
        raise ValueError(f"bend_radius must be positive and finite (micrometres, measured from the centre of "
                         f"curvature to the bend's centre line at {axis} = 0), got "
                         f"{radius!r}; for a bend the other way, mirror the structure")
    bend = Bend(value, axis)
    edges = grid.x_edges if bend.index == 0 else grid.y_edges
    if edges.size - 1 < 2:
        raise ValueError(f"the grid has a single cell along {axis}, the bend's radial axis; the bent guide varies "
                         f"along it: use more cells or the other bend_axis")
    inner = float(edges[0])
    if 1.0 + inner / value <= MIN_INNER_H:
        smallest = -inner / (1.0 - MIN_INNER_H)
        raise ValueError(f"bend_radius {value:g} um puts the centre of curvature ({axis} = {-value:g} um) inside the "
                         f"window, whose inner edge is at {axis} = {inner:g} um; use a radius above {smallest:.4g} um "
                         f"or move the window's inner edge toward the guide")
    return bend


def bend_layer(bend: Bend, grid: Grid, cells: int, boundary_index: float, wavelength: float) -> BendLayer:
    """The bend with its outer PML of `cells` cells at the high radial side,
    graded so that the round trip through it damps by exp(-PML_ROUND_TRIP) in
    a material of index `boundary_index`."""
    edges = grid.x_edges if bend.index == 0 else grid.y_edges
    n = edges.size - 1
    cells = min(max(cells, 0), n - 1)
    start = float(edges[n - cells]) if cells else float(edges[-1])
    thickness = float(edges[-1]) - start
    strength = 0.0
    if cells:
        k0 = 2.0 * math.pi / wavelength
        strength = PML_ROUND_TRIP * (PML_ORDER + 1) / (2.0 * k0 * boundary_index * thickness)
    return BendLayer(bend, cells, strength, start)


def stretched(plan: BendLayer, grid: Grid, r: FloatArray) -> tuple[ComplexArray, ComplexArray]:
    """Stretch factor ``s`` and complex coordinate ``x~`` at radial coordinates `r` (um)."""
    s = np.ones(r.shape, dtype=complex)
    coordinate = r.astype(complex)
    if plan.pml_cells:
        edges = grid.x_edges if plan.bend.index == 0 else grid.y_edges
        thickness = float(edges[-1]) - plan.pml_start
        u = np.clip((r - plan.pml_start) / thickness, 0.0, None)
        s = 1.0 + 1j * plan.pml_strength * u**PML_ORDER
        coordinate = r + 1j * plan.pml_strength * thickness * u ** (PML_ORDER + 1) / (PML_ORDER + 1)
    return s, coordinate


def scale_factors(plan: BendLayer, grid: Grid, component: str) -> FloatArray | ComplexArray:
    """``h_x h_y h_z / (h_i h_j)`` for the tensor row of `component`, at its
    own position: shape (3, nr) over the row's columns j and the radial cells."""
    radial = grid.positions(component)[plan.bend.index]
    s, coordinate = stretched(plan, grid, radial)
    h = 1.0 + coordinate / plan.bend.radius
    scales = [np.ones_like(s), np.ones_like(s), h]
    scales[plan.bend.index] = s
    volume = scales[0] * scales[1] * scales[2]
    i = _COMPONENT_ROW[component]
    return np.array([volume / (scales[i] * scales[j]) for j in range(3)])


def transformed_tensors(plan: BendLayer, grid: Grid, eps: ComplexArray,
                        mu: ComplexArray) -> tuple[ComplexArray, ComplexArray]:
    """The bend's eps' and mu', shape (3, 3, nx, ny), each row scaled at the
    position of its own field component (E_i for eps, H_i for mu)."""
    out = []
    for tensor, names in ((eps, ("ex", "ey", "ez")), (mu, ("hx", "hy", "hz"))):
        result = np.array(tensor, dtype=complex, copy=True)
        for i, name in enumerate(names):
            factors = scale_factors(plan, grid, name)  # (3, nr)
            shape = (3, -1, 1) if plan.bend.index == 0 else (3, 1, -1)
            result[i] = result[i] * factors.reshape(shape)
        out.append(result)
    return out[0], out[1]


def conformal_bound_map(index_map: FloatArray, plan: BendLayer, grid: Grid) -> FloatArray:
    """The index map times h at the cell centres (the conformal picture), h
    held at its value where the outer PML begins: the local index the bend's
    modes referred to R see, whose slab bound starts the search."""
    centres = grid.x_centres if plan.bend.index == 0 else grid.y_centres
    h = np.minimum(1.0 + centres / plan.bend.radius, 1.0 + plan.pml_start / plan.bend.radius)
    shape = (-1, 1) if plan.bend.index == 0 else (1, -1)
    result: FloatArray = index_map * h.reshape(shape)
    return result


def pml_mask(plan: BendLayer, shape: tuple[int, int]) -> NDArray[np.bool_]:
    """The cells of the outer PML."""
    mask = np.zeros(shape, dtype=bool)
    if plan.pml_cells:
        if plan.bend.index == 0:
            mask[shape[0] - plan.pml_cells:, :] = True
        else:
            mask[:, shape[1] - plan.pml_cells:] = True
    return mask


def pml_reach(plan: BendLayer, grid: Grid, k0: float) -> float:
    """``2 k0 L`` of the outer PML (L its thickness in um; 0 without one): a
    radiating mode keeps a share of about this times Im(neff) of its energy there."""
    edges = grid.x_edges if plan.bend.index == 0 else grid.y_edges
    return 2.0 * k0 * (float(edges[-1]) - plan.pml_start) if plan.pml_cells else 0.0


def outer_pml_share(intensity: FloatArray, areas: FloatArray, plan: BendLayer) -> float:
    """Share of the electric energy (at the cell centres) in the outer PML."""
    energy = areas * intensity
    total = float(np.sum(energy))
    return float(np.sum(energy[pml_mask(plan, energy.shape)])) / total if total > 0 else 0.0


def caustic(neff: complex, cladding: float, radius: float) -> float:
    """Radial coordinate beyond which the mode's field radiates: where the
    local index ``neff R / r`` of the mode falls to the cladding's,
    ``x_c = R (neff / n_clad - 1)`` (um, from the centre line)."""
    return float(radius * (neff.real / cladding - 1.0))


def outside_caustic_share(intensity: FloatArray, areas: FloatArray, grid: Grid, plan: BendLayer, neff: complex,
                          cladding: float) -> float:
    """Share of the electric energy beyond the radiation caustic (PML included):
    a bend mode keeps most of its energy inside it; a radiation mode lives beyond."""
    energy = areas * intensity
    total = float(np.sum(energy))
    if total <= 0:
        return 0.0
    centres = grid.x_centres if plan.bend.index == 0 else grid.y_centres
    beyond = centres > caustic(neff, cladding, plan.bend.radius)
    outside = energy[beyond, :] if plan.bend.index == 0 else energy[:, beyond]
    return float(np.sum(outside)) / total


def field_shift(ex: ComplexArray, ey: ComplexArray, hx: ComplexArray, hy: ComplexArray, grid: Grid,
                axis: str) -> float:
    """Power-weighted centroid along the radial axis (um from the centre line
    of the structure's coordinates): ``sum A Sz r / sum A Sz`` with ``Sz =
    Re(Ex Hy* - Ey Hx*)`` at the cell centres. Fields are those at their own
    positions; they are interpolated to the centres here."""

    sz = np.real(to_centres(ex, "ex") * np.conj(to_centres(hy, "hy"))
                 - to_centres(ey, "ey") * np.conj(to_centres(hx, "hx")))
    weights = grid.cell_areas() * sz
    total = float(np.sum(weights))
    if total == 0.0:
        return float("nan")
    centres = grid.x_centres if axis == "x" else grid.y_centres
    along = weights.sum(axis=1) if axis == "x" else weights.sum(axis=0)
    return float(np.sum(along * centres)) / total


# Micrometres by which the PML must begin inside the caustic for the note: the
# note names the extension with two decimals, and a smaller one would read
# "0.00 um", asking for nothing the PML's grip on the tail could show.
MIN_CAUSTIC_SHORTFALL = 0.005


def caustic_notes(plan: BendLayer, neff: complex, cladding: float) -> list[str]:
    """A note when the outer PML begins inside the mode's radiation caustic,
    where it grips the mode's evanescent tail instead of its radiated wave."""
    if not plan.pml_cells:
        return []
    x_c = caustic(neff, cladding, plan.bend.radius)
    if x_c - plan.pml_start < MIN_CAUSTIC_SHORTFALL:
        return []
    axis = plan.bend.axis
    note = (f"the outer PML of the bend mode at neff {neff.real:.4f} begins at {axis} = {plan.pml_start:.3g} um, "
            f"inside its radiation caustic {axis} = {x_c:.3g} um (R (neff/n_clad - 1)), so its loss carries the "
            f"PML's grip on the evanescent field; extend the window's outer side by about "
            f"{x_c - plan.pml_start:.2f} um")
    return [note]
