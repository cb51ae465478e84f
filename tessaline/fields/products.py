"""Products of two transverse field sets on one grid.

Each field set maps component names to ``(nx, ny)`` arrays on the grid's
staggered positions (see :meth:`tessaline.grids.grid.Grid.positions`). Ex and
Hy share their positions (cell centre in x, edge in y), as do Ey and Hx (edge,
centre), so ``E x H . z = Ex Hy - Ey Hx`` pairs co-located samples without
interpolation; each product is weighted by the cell areas ``dx_i dy_j``
(micrometres squared), which are the dual areas on a uniform grid and differ
from them at second order on a graded one.

- :func:`cross_power`: ``sum A (E_a x H_b*) . z``, conjugated; twice the power
  flux for ``a = b``.
- :func:`lorentz`: the unconjugated reciprocity product
  ``(1/2) sum A (E_a x H_b + E_b x H_a) . z``, under which distinct modes of a
  lossy or non-Hermitian problem are orthogonal.
- :func:`power_overlap`: the normalised symmetric power overlap of two field
  sets, 1 for equal fields and 0 for power-orthogonal ones, whatever their
  normalisation: the measure by which modes are matched.

A flux or norm at or below :data:`ZERO_POWER` is zero. The normalised
products then return 0 (a field without power matches nothing), and
:func:`require_power` is the check of the public functions that cannot
normalise such a field.
"""

from __future__ import annotations

import math
from collections.abc import Mapping

import numpy as np
from numpy.typing import NDArray

Fields = Mapping[str, NDArray[np.complex128]]

# Power fluxes and norms at or below this are zero: only an all-zero (or
# underflowing) field gets there, while any physical field, however weak, can
# still be normalised (the ratios do not depend on the field's scale).
ZERO_POWER = 1e-300


def require_power(power: float, message: str) -> float:
    """`power` (a flux or a norm), or ValueError(`message`) when it is zero or not a number.

    `message` names the field without power and what cannot be done with it.
    """
    if not power > ZERO_POWER:
        raise ValueError(message)
    return power


def cross_power(a: Fields, b: Fields, areas: NDArray[np.float64]) -> complex:
    """``sum A (E_a x H_b*) . z`` over the cells."""
    return complex(np.sum(areas * (a["ex"] * np.conj(b["hy"]) - a["ey"] * np.conj(b["hx"]))))


def flux(fields: Fields, areas: NDArray[np.float64]) -> float:
    """``|sum A (E x H*) . z|``: twice the magnitude of the power the fields carry."""
    return abs(cross_power(fields, fields, areas))


def lorentz(a: Fields, b: Fields, areas: NDArray[np.float64]) -> complex:
    """Unconjugated reciprocity product ``(1/2) sum A (E_a x H_b + E_b x H_a) . z``."""
    return complex(0.5 * np.sum(areas * (a["ex"] * b["hy"] - a["ey"] * b["hx"] + b["ex"] * a["hy"]
                                         - b["ey"] * a["hx"])))


def power_overlap(a: Fields, b: Fields, areas: NDArray[np.float64], a_flux: float | None = None,
                  b_flux: float | None = None) -> float:
    """``|P_ab + conj(P_ba)| / (2 sqrt(|P_aa| |P_bb|))`` with ``P_ab = sum A (E_a x H_b*) . z``.

    The fluxes may be passed when they are known (a matrix of overlaps reuses them).
    """
    fa = flux(a, areas) if a_flux is None else a_flux
    fb = flux(b, areas) if b_flux is None else b_flux
    if not (fa > ZERO_POWER and fb > ZERO_POWER):
        return 0.0
    return float(abs(cross_power(a, b, areas) + np.conj(cross_power(b, a, areas))) / (2.0 * math.sqrt(fa * fb)))


def normalised_lorentz(a: Fields, b: Fields, areas: NDArray[np.float64]) -> float:
    """``|L_ab| / sqrt(|L_aa| |L_bb|)``: 0 for reciprocity-orthogonal modes, and for a mode without norm."""
    la, lb = abs(lorentz(a, a, areas)), abs(lorentz(b, b, areas))
    if not (la > ZERO_POWER and lb > ZERO_POWER):
        return 0.0
    return abs(lorentz(a, b, areas)) / math.sqrt(la * lb)
