"""The cladding a guided mode must lie above, side by side of the window.

A mode is guided when its effective index lies above the index of every
region through which it could leak into the PML. Where the window's outer
cells are one material, that is the material's index. Where a layer runs
through the boundary into the PML (a rib's slab, an SOI or thin-film
layer), the outer cross-section is itself a slab waveguide, and a mode of the
core leaks into it unless it lies above the slab's own fundamental mode: the
cladding index of that side is the slab mode's effective index, found from
the 1-D eigenproblem of the boundary line. Modes between the bulk cladding
and a slab's effective index can still be bound to the core, but leak slowly
into the slab: they are leaky.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray
from scipy.linalg import eigh_tridiagonal

from tessaline.grids.grid import Grid

FloatArray = NDArray[np.float64]

# Relative spread of the index along a boundary line below which the line is one
# material (rounding of averaged tensors stays far below it).
UNIFORM_LINE_SPREAD = 1e-9


@dataclass(frozen=True)
class SideCladding:
    """One side of the window: its name, the bulk index of its outermost
    materials and the index a mode must exceed not to leak through it."""

    side: str  # "x-low", "x-high", "y-low", "y-high"
    bulk: float
    index: float

    @property
    def is_slab(self) -> bool:
        return self.index > self.bulk


@dataclass(frozen=True)
class Cladding:
    """The claddings of every PML side (empty for a closed window)."""

    sides: tuple[SideCladding, ...]

    @property
    def closed(self) -> bool:
        return not self.sides

    @property
    def index(self) -> float:
        """Guided modes lie above this (the highest side cladding)."""
        return max(s.index for s in self.sides)

    @property
    def bulk(self) -> float:
        """Leaky modes lie above this (the highest bulk index at the PML)."""
        return max(s.bulk for s in self.sides)

    @property
    def slab_sides(self) -> tuple[SideCladding, ...]:
        return tuple(s for s in self.sides if s.is_slab)


def slab_index(index: FloatArray, widths: FloatArray, gaps: FloatArray, k0: float, tm: bool = False,
               free_ends: bool = False) -> float:
    """Effective index of the fundamental mode of a 1-D index profile.

    The profile is sampled at cell centres (`widths` the cell widths, `gaps`
    the distances from each centre to the previous one); the field vanishes
    beyond both ends. TE (E along the layers): the operator ``n^2 + (1/k0^2)
    d^2/ds^2`` on the non-uniform centres, made symmetric by the square roots
    of the widths, whose largest eigenvalue is ``neff^2``. TM (E across the
    layers, `tm`): ``d/ds (1/eps) dH/ds + k0^2 H = beta^2 H / eps`` for the
    magnetic field along the layers, with ``1/eps`` averaged on the faces
    between centres, made symmetric by ``sqrt(eps / width)``. With
    `free_ends` the field's derivative vanishes at both ends instead, which
    can only raise the index: an upper bound for a line that ends on a
    symmetry wall, whatever its kind.
    """
    n = index.size
    if n == 1:
        return float(index[0])
    diagonal, off = _slab_matrix(index, widths, gaps, k0, tm, free_ends)
    top = eigh_tridiagonal(diagonal, off, eigvals_only=True, select="i", select_range=(n - 1, n - 1))
    return float(np.sqrt(max(top[0], 0.0)))


def slab_mode_count(index: FloatArray, widths: FloatArray, gaps: FloatArray, k0: float, floor: float,
                    tm: bool = False, free_ends: bool = False) -> int:
    """Number of modes of the 1-D profile (see :func:`slab_index`) whose index exceeds `floor`."""
    if index.size == 1 or np.ptp(index) <= UNIFORM_LINE_SPREAD * index.max():
        return int(index.max() > floor)
    diagonal, off = _slab_matrix(index, widths, gaps, k0, tm, free_ends)
    values = eigh_tridiagonal(diagonal, off, eigvals_only=True, select="v", select_range=(floor**2, np.inf))
    return int(values.size)


def _slab_matrix(index: FloatArray, widths: FloatArray, gaps: FloatArray, k0: float, tm: bool,
                 free_ends: bool) -> tuple[FloatArray, FloatArray]:
    """Diagonal and off-diagonal of the symmetric slab operator of :func:`slab_index` (eigenvalues neff^2)."""
    eps = index**2
    inner = 1.0 / gaps[1:]  # couplings between neighbouring centres
    low_end, high_end = (0.0, 0.0) if free_ends else (2.0 / widths[0], 2.0 / widths[-1])
    if tm:
        inner = inner * 0.5 * (1.0 / eps[:-1] + 1.0 / eps[1:])
        low_end, high_end = low_end / eps[0], high_end / eps[-1]
    ends = np.concatenate(([low_end], inner)) + np.concatenate((inner, [high_end]))
    if tm:
        scale = np.sqrt(eps / widths)
        return (widths - ends / k0**2) * scale**2, inner / k0**2 * scale[:-1] * scale[1:]
    return eps - ends / (widths * k0**2), inner / (np.sqrt(widths[:-1] * widths[1:]) * k0**2)


def side_claddings(index_map: FloatArray, grid: Grid, npml: tuple[int, int], pml_low: tuple[bool, bool],
                   wavelength: float, tangential: tuple[FloatArray, FloatArray] | None = None) -> Cladding:
    """The cladding of each side that carries a PML.

    Parameters
    ----------
    index_map : ndarray, shape (nx, ny)
        Real index of the material at each cell centre.
    tangential : (ndarray, ndarray), optional
        Re(eps_xx) at the Ex positions and Re(eps_yy) at the Ey positions,
        shape (nx, ny) each, as the operator samples them (averaged at
        interfaces). With them a side's slab is solved on the nodes of the E
        component along its layers (Ex, on the y edges, for the x sides; Ey,
        on the x edges, for the y sides), which is the operator's own slab
        problem: it gives the slab index of the whole 2-D solve on the same
        grid (2.5209 for a 0.15 um silicon slab on 0.05 um cells, where cell
        centres give 2.5814 and the closed form 2.5429). Without them the
        slab is solved on the cell centres.
    """
    k0 = 2.0 * np.pi / wavelength
    centre_lines = {"x": (grid.dx, np.concatenate(([grid.dx[0]], np.diff(grid.x_centres)))),
                    "y": (grid.dy, np.concatenate(([grid.dy[0]], np.diff(grid.y_centres))))}
    # Nodes on the edges: node j stands for the dual cell between the centres around it.
    edge_lines = {axis: (np.concatenate(([w[0]], 0.5 * (w[:-1] + w[1:]))), np.concatenate(([w[0]], w[:-1])))
                  for axis, w in (("x", grid.dx), ("y", grid.dy))}
    lines = []
    if npml[0]:
        lines.append(("x-high", -1, "y"))
        if pml_low[0]:
            lines.append(("x-low", 0, "y"))
    if npml[1]:
        lines.append(("y-high", -1, "x"))
        if pml_low[1]:
            lines.append(("y-low", 0, "x"))
    sides = []
    for name, at, along in lines:
        line = index_map[at, :] if along == "y" else index_map[:, at]
        bulk = float(max(line[0], line[-1]))
        if np.ptp(line) <= UNIFORM_LINE_SPREAD * line.max():
            sides.append(SideCladding(name, float(line.max()), float(line.max())))
            continue
        if tangential is None:
            index = slab_index(line, *centre_lines[along], k0)
        else:
            eps = tangential[0][at, :] if along == "y" else tangential[1][:, at]
            index = slab_index(np.sqrt(np.maximum(eps, 0.0)), *edge_lines[along], k0)
        sides.append(SideCladding(name, bulk, max(bulk, index)))
    return Cladding(tuple(sides))


def guided_index_bound(index_map: FloatArray, grid: Grid, wavelength: float) -> float:
    """An upper bound on the effective index of the scalar guided modes.

    The mode's ``beta^2`` is the largest Rayleigh quotient of
    ``d2/dx2 + d2/dy2 + k0^2 n^2``; dropping ``d2/dx2`` (which only lowers it)
    leaves, line by line, the slab problem along y, so ``neff`` is below the
    highest slab index over the columns, and likewise over the rows. The
    smaller of the two bounds is returned (the vector modes of real guides lie
    below it too; a search starts there instead of at the top index).
    """
    k0 = 2.0 * np.pi / wavelength
    x_widths, y_widths = grid.dx, grid.dy
    x_gaps = np.concatenate(([x_widths[0]], np.diff(grid.x_centres)))
    y_gaps = np.concatenate(([y_widths[0]], np.diff(grid.y_centres)))
    columns = max(_line_index(index_map[i, :], y_widths, y_gaps, k0) for i in _distinct_lines(index_map))
    rows = max(_line_index(index_map[:, j], x_widths, x_gaps, k0) for j in _distinct_lines(index_map.T))
    return float(min(columns, rows))


@dataclass(frozen=True)
class GuideEstimate:
    """Where a dielectric guide's modes are expected, before any solve."""

    index: float  # the highest guided mode lies below this (see guided_mode_estimate)
    count: int    # modes expected above the cladding (about one more than there are)
    # Per polarisation ("TE": Ex dominant, "TM": Ey dominant): the lower and
    # the higher estimate of its highest mode (the two orders) and its
    # expected number of modes.
    polarisations: tuple[tuple[str, float, float, int], ...] = ()


def guided_mode_estimate(index_map: FloatArray, grid: Grid, wavelength: float,
                         cladding: float | None) -> GuideEstimate:
    """The highest guided index of a dielectric guide, from above, and the number of guided modes.

    The effective-index method: each column's slab index along y, then the
    slab modes along x of that profile (and the same with rows first). For
    the scalar problem the highest is an upper bound, tighter than
    :func:`guided_index_bound`: with ``X(x) = ||u(x, .)||`` the Rayleigh
    quotient of any field is at most the x slab's quotient of X, because the
    y part is at most each column's slab index and ``|d||u||/dx| <= ||du/dx||``.
    Vector modes lie lower, most where E crosses interfaces (a slot's mode,
    a thin strip's TM mode): for each polarisation the slab across which E
    points is solved as a TM slab. Each polarisation gets the lower of its
    two orders' estimates (each order bounds the scalar problem; the
    highest vector mode of a strip, rib, slot, wire, coupler, fibre and
    tilted anisotropic strip lies below it, the closest 0.7 % below:
    measured), and the index is the higher of the two polarisations',
    capped by the scalar bound. (A polarisation's lower estimate can miss
    its own highest mode, as for the wire in air's TM0; the higher one is
    kept for it.) The count is, per polarisation, the larger of the two
    orders' counts of slab modes above `cladding` and the profile's ends
    (columns first counts the orders along x, rows first those along y),
    summed over both; the method overestimates indices, so it errs by about
    one mode too many. The lines' ends are free (see :func:`slab_index`),
    so that a window cut at a symmetry plane gets the index of the whole
    guide. Not a bound for metals (negative permittivity), where the caller
    keeps the line-by-line bound.
    """
    k0 = 2.0 * np.pi / wavelength
    x_lines = (grid.dx, np.concatenate(([grid.dx[0]], np.diff(grid.x_centres))))
    y_lines = (grid.dy, np.concatenate(([grid.dy[0]], np.diff(grid.y_centres))))

    def two_step(first_tm: bool, second_tm: bool, columns_first: bool) -> tuple[float, int]:
        rows = index_map if columns_first else index_map.T
        across, along = (y_lines, x_lines) if columns_first else (x_lines, y_lines)
        distinct, which = np.unique(rows, axis=0, return_inverse=True)  # a structure has few distinct lines
        profile = np.array([_line_index(line, *across, k0, first_tm, True) for line in distinct])[which.ravel()]
        # Modes of the profile above its own ends too: a layer that runs to the
        # window's edge is a wide box of modes just above its index otherwise.
        floor = None if cladding is None else max(cladding, float(profile[0]), float(profile[-1]))
        count = 0 if floor is None else slab_mode_count(profile, *along, k0, floor, second_tm, True)
        return _line_index(profile, *along, k0, second_tm, True), count

    scalar = min(two_step(False, False, True)[0], two_step(False, False, False)[0])
    # Ex-polarised: TE along y (E along the horizontal layers), TM along x; Ey-polarised: the reverse.
    ex = (two_step(False, True, True), two_step(True, False, False))
    ey = (two_step(True, False, True), two_step(False, True, False))
    polarisations = tuple((name, float(min(scalar, *(e[0] for e in pair))),
                           float(min(scalar, max(e[0] for e in pair))), max(e[1] for e in pair))
                          for name, pair in (("TE", ex), ("TM", ey)))
    return GuideEstimate(max(p[1] for p in polarisations), sum(p[3] for p in polarisations), polarisations)


def _distinct_lines(index_map: FloatArray) -> list[int]:
    """One line of each distinct profile (a uniform structure has few)."""
    _, first = np.unique(index_map, axis=0, return_index=True)
    return sorted(int(i) for i in first)


def _line_index(line: FloatArray, widths: FloatArray, gaps: FloatArray, k0: float, tm: bool = False,
                free_ends: bool = False) -> float:
    if np.ptp(line) <= UNIFORM_LINE_SPREAD * line.max():
        return float(line.max())
    return slab_index(line, widths, gaps, k0, tm, free_ends)
