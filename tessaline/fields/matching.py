"""The one mode matcher: which mode of one set continues which mode of another.

Two solves (neighbouring sweep points, nested grids of an accuracy study, two
members of a nearly degenerate pair) return their modes ranked by effective
index, and that rank changes where two curves cross or where a coarse grid
orders nearly equal modes wrongly. A mode is therefore matched by its field:
the power overlap (:func:`tessaline.fields.products.power_overlap`) of the
same mode on two neighbouring problems is close to 1, that of two different
modes close to 0, and the optimal one-to-one assignment
(:func:`scipy.optimize.linear_sum_assignment`) on the overlaps pairs them.
Modes on different grids are compared on the grid of the second set, the first
set's fields sampled there at each component's own staggered positions.

Matching is kind aware: a guided mode is never paired with a radiation or wall
mode (their fields can overlap a guided one strongly when a cladding mode sits
next to it in index), and polarisation follows from the fields themselves.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray
from scipy.optimize import linear_sum_assignment

from tessaline.fields.interpolation import GriddedField, sample_tensor
from tessaline.fields.products import flux, power_overlap
from tessaline.grids.grid import Grid

# Smallest overlap that still makes two modes the same mode: the same mode at
# points a sweep step apart (or on nested grids) overlaps above 0.9, two
# different modes below 0.1, and a mode half-way through an anti-crossing (an
# even mixture of two) near 0.7.
MIN_MATCH_OVERLAP = 0.5

# Kinds that are bound to the guide; the others (radiation, PML, wall modes) are
# matched only among themselves.
_BOUND_KINDS = ("guided", "leaky", "bound")
_TRANSVERSE = ("ex", "ey", "hx", "hy")


def fields_on(mode: GriddedField, grid: Grid) -> dict[str, NDArray[np.complex128]]:
    """The transverse components of `mode` on `grid`, each at its own positions.

    On the mode's own grid the arrays themselves; on another one, bilinear
    between the mode's samples at their staggered positions (zero outside its
    window; see :func:`tessaline.fields.interpolation.sample_tensor`).
    """
    if mode.grid == grid:
        return {c: mode.field(c) for c in _TRANSVERSE}
    return {c: sample_tensor(mode.field(c), mode.grid, c, *grid.positions(c)) for c in _TRANSVERSE}


def overlap_matrix(first: Sequence[GriddedField], second: Sequence[GriddedField]) -> NDArray[np.float64]:
    """Normalised power overlaps, shape ``(len(first), len(second))``, on the grid of `second`."""
    result = np.zeros((len(first), len(second)))
    if not first or not second:
        return result
    grid = second[0].grid
    areas = grid.cell_areas()
    old = [fields_on(m, grid) for m in first]
    new = [fields_on(m, grid) for m in second]
    old_flux = [flux(f, areas) for f in old]
    new_flux = [flux(f, areas) for f in new]
    for i, a in enumerate(old):
        for j, b in enumerate(new):
            result[i, j] = power_overlap(a, b, areas, old_flux[i], new_flux[j])
    return result


def assign(overlaps: NDArray[np.float64], minimum: float = MIN_MATCH_OVERLAP) -> dict[int, int]:
    """Row -> column pairs of the one-to-one assignment with the largest total
    overlap, keeping only pairs whose overlap reaches `minimum`."""
    if overlaps.size == 0:
        return {}
    rows, cols = linear_sum_assignment(overlaps, maximize=True)
    return {int(r): int(c) for r, c in zip(rows, cols) if overlaps[r, c] >= minimum}


def _compatible(a: object, b: object) -> bool:
    """Whether two modes may be the same mode by their kinds (bound with bound,
    unbound with unbound; objects without a kind match anything)."""
    ka, kb = getattr(a, "kind", None), getattr(b, "kind", None)
    if ka is None or kb is None:
        return True
    return (ka in _BOUND_KINDS) == (kb in _BOUND_KINDS)


def match(first: Sequence[GriddedField], second: Sequence[GriddedField],
          minimum: float = MIN_MATCH_OVERLAP) -> dict[int, int]:
    """Index in `first` -> index in `second` of the modes that continue each other.

    The one-to-one assignment of largest total power overlap among kind-compatible
    pairs, each pair at least `minimum`.
    """
    overlaps = overlap_matrix(first, second)
    for i, a in enumerate(first):
        for j, b in enumerate(second):
            if not _compatible(a, b):
                overlaps[i, j] = 0.0
    return assign(overlaps, minimum)


def distinct(modes: Sequence[GriddedField], minimum: float = MIN_MATCH_OVERLAP) -> bool:
    """Whether no two of `modes` are the same mode (two starts that led to one)."""
    overlaps = overlap_matrix(modes, modes)
    return not any(overlaps[i, j] >= minimum for i in range(len(modes)) for j in range(i + 1, len(modes)))
