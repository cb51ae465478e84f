"""Following modes from one sweep point to the next by their fields.

Two solves at neighbouring wavelengths (or widths) return their modes ranked
by effective index, and that rank changes where two curves cross (TE1 and TM0
of a widening strip). A mode is therefore followed by its field: the power
overlap of two modes normalised to unit flux is close to 1 for the same mode
at neighbouring points and close to 0 for two different ones, and an optimal
one-to-one assignment (:func:`scipy.optimize.linear_sum_assignment`) on the
overlaps pairs them up.

The same fields give the eigen solver its start vector at the next point
(:func:`start_vector`): the engine's unknowns are the transverse E field (Ex
block then Ey block) for the diagonal formulation and Ex, Ey, Hx, Hy for the
tensorial one, each block over the cells in the order ``k = iy + ny*ix`` (C
order of the ``(nx, ny)`` arrays), with H in the operator's own scaling
(without the factor ``-i/eta0`` and the backward sign the mode fields carry).
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tessaline.engine import default_start_vector
from tessaline.grid import Grid
from tessaline.interpolation import sample_tensor
from tessaline.modes import Mode

ETA0 = 376.7303136668535  # impedance of free space in ohms, as the engine scales H by -i/eta0

# Smallest overlap that still makes two modes at neighbouring points the same
# mode: the same mode at points a sweep step apart overlaps above 0.9, two
# different modes below 0.1, and a mode half-way through an anti-crossing
# (an even mixture of two) near 0.7.
MIN_TRACK_OVERLAP = 0.5
# Share of the engine's generic start vector added to a start built from mode
# fields (relative, per entry): it keeps a component along every eigenvector,
# so that the Krylov space never closes on the old modes alone, at no cost to
# the convergence of the modes the fields already point at.
START_GENERIC_SHARE = 1e-3

_TRANSVERSE = ("ex", "ey", "hx", "hy")


def fields_on(mode: Mode, grid: Grid) -> dict[str, NDArray[np.complex128]]:
    """The transverse components of `mode` on `grid`, each at its own positions.

    On the mode's own grid the arrays themselves; on another one, bilinear
    between the mode's samples at their staggered positions (zero outside its
    window; see :func:`tessaline.interpolation.sample_tensor`).
    """
    if mode.grid == grid:
        return {c: mode.field(c) for c in _TRANSVERSE}
    return {c: sample_tensor(mode.field(c), mode.grid, c, *grid.positions(c)) for c in _TRANSVERSE}


def _cross_power(a: dict[str, NDArray[np.complex128]], b: dict[str, NDArray[np.complex128]],
                 areas: NDArray[np.float64]) -> complex:
    """``sum A (E_a x H_b*) . z`` over the cells."""
    return complex(np.sum(areas * (a["ex"] * np.conj(b["hy"]) - a["ey"] * np.conj(b["hx"]))))


def overlap_matrix(previous: Sequence[Mode], current: Sequence[Mode]) -> NDArray[np.float64]:
    """Normalised power overlaps, shape ``(len(previous), len(current))``.

    Entry ``[i, j]`` is ``|P_ij + conj(P_ji)| / (2 sqrt(|P_ii| |P_jj|))`` with
    ``P_ij = sum A (E_i x H_j*) . z``, on the grid of the current modes (the
    previous ones interpolated onto it when the grids differ): 1 for identical
    fields, 0 for orthogonal ones, whatever their normalisation.
    """
    result = np.zeros((len(previous), len(current)))
    if not previous or not current:
        return result
    grid = current[0].grid
    areas = grid.cell_areas()
    old = [fields_on(m, grid) for m in previous]
    new = [fields_on(m, grid) for m in current]
    old_self = [abs(_cross_power(f, f, areas)) for f in old]
    new_self = [abs(_cross_power(f, f, areas)) for f in new]
    for i, a in enumerate(old):
        for j, b in enumerate(new):
            scale = 2.0 * np.sqrt(old_self[i] * new_self[j])
            if scale > 0:
                result[i, j] = abs(_cross_power(a, b, areas) + np.conj(_cross_power(b, a, areas))) / scale
    return result


def assign(overlaps: NDArray[np.float64], minimum: float = MIN_TRACK_OVERLAP) -> dict[int, int]:
    """Row -> column pairs of the one-to-one assignment with the largest total
    overlap, keeping only pairs whose overlap reaches `minimum`."""
    if overlaps.size == 0:
        return {}
    from scipy.optimize import linear_sum_assignment

    rows, cols = linear_sum_assignment(overlaps, maximize=True)
    return {int(r): int(c) for r, c in zip(rows, cols) if overlaps[r, c] >= minimum}


def mode_vector(mode: Mode, grid: Grid, tensorial: bool, direction: str) -> NDArray[np.complex128]:
    """The engine unknowns of `mode` on `grid` (interpolated when its own grid differs)."""
    f = fields_on(mode, grid)
    parts = [f["ex"].ravel(), f["ey"].ravel()]
    if tensorial:
        # The engine's H = mode H / (-i/eta0), with the backward sign undone.
        sign = -1.0 if direction == "-" else 1.0
        parts += [sign * f["hx"].ravel() * (1j * ETA0), sign * f["hy"].ravel() * (1j * ETA0)]
    return np.concatenate(parts).astype(np.complex128)


def start_vector(modes: Sequence[Mode], grid: Grid, tensorial: bool, direction: str) -> NDArray[np.complex128]:
    """An engine start vector on `grid` that holds every one of `modes`.

    The sum of the modes' unknowns (each normalised to unit flux already, so
    none dominates), plus a small share of the engine's generic vector.
    """
    vector = np.sum([mode_vector(mode, grid, tensorial, direction) for mode in modes], axis=0).astype(np.complex128)
    generic = default_start_vector(vector.size)
    scale = np.linalg.norm(vector) / np.linalg.norm(generic)
    if not np.isfinite(scale) or scale == 0:
        return generic
    result: NDArray[np.complex128] = vector + START_GENERIC_SHARE * scale * generic
    return result
