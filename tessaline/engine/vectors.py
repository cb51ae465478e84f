"""Mode fields as engine unknowns: start vectors for warm-started eigen requests.

The engine's unknowns are the transverse E field (Ex block then Ey block) for
the diagonal formulation and Ex, Ey, Hx, Hy for the tensorial one, each block
over the cells in the order ``k = iy + ny*ix`` (C order of the ``(nx, ny)``
arrays), with H in the operator's own scaling (without the factor ``-i/eta0``
and the backward sign the mode fields carry).
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
from numpy.typing import NDArray

from tessaline.engine.problem import default_start_vector
from tessaline.fields.interpolation import GriddedField
from tessaline.fields.matching import fields_on
from tessaline.grids.grid import Grid
from tessaline.grids.units import ETA0

# Share of the engine's generic start vector added to a start built from mode
# fields (relative, per entry): it keeps a component along every eigenvector,
# so that the Krylov space never closes on the old modes alone, at no cost to
# the convergence of the modes the fields already point at.
START_GENERIC_SHARE = 1e-3


def mode_vector(mode: GriddedField, grid: Grid, tensorial: bool, direction: str) -> NDArray[np.complex128]:
    """The engine unknowns of `mode` on `grid` (interpolated when its own grid differs)."""
    f = fields_on(mode, grid)
    parts = [f["ex"].ravel(), f["ey"].ravel()]
    if tensorial:
        # The engine's H = mode H / (-i/eta0), with the backward sign undone.
        sign = -1.0 if direction == "-" else 1.0
        parts += [sign * f["hx"].ravel() * (1j * ETA0), sign * f["hy"].ravel() * (1j * ETA0)]
    return np.concatenate(parts).astype(np.complex128)


def start_vector(modes: Sequence[GriddedField], grid: Grid, tensorial: bool, direction: str) -> NDArray[np.complex128]:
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
