"""Degenerate pairs rotated into their x- and y-polarised members.

Two modes with the same effective index (the HE11 pair of a fibre, the
symmetric modes of a square guide) span a plane in which the eigen solver
returns an arbitrary basis, so their polarisation and labels would change
from grid to grid. Within the plane the combination with the largest share
of Ex and the one with the smallest are unique (for a pair that is not
isotropic in it); those are returned instead, each normalised to unit power.
"""

from __future__ import annotations

import numpy as np
import scipy.linalg
from numpy.typing import NDArray

from tessaline.fields.products import flux
from tessaline.grids.grid import COMPONENTS

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]
Fields = dict[str, ComplexArray]

# Relative splitting below which two modes are one degenerate pair: the
# splitting that discretisation leaves on the pair of a symmetric guide is
# orders of magnitude below it on a grid that resolves the mode, and distinct
# modes of real guides lie farther apart.
DEGENERATE_SPLIT = 1e-6


def _product(u: ComplexArray, v: ComplexArray, areas: FloatArray) -> complex:
    return complex(np.sum(areas * np.conj(u) * v))


def _unit_power(fields: Fields, areas: FloatArray) -> Fields:
    """Scaled to unit power flux, phase fixed so that the largest E value is real and positive."""
    power = flux(fields, areas)
    electric = np.concatenate([fields[c].ravel() for c in ("ex", "ey", "ez")])
    peak = electric[np.argmax(np.abs(electric))]
    scale = (abs(peak) / peak if peak != 0 else 1.0) / np.sqrt(power if power > 0 else 1.0)
    return {c: fields[c] * scale for c in COMPONENTS}


def polarised_pair(first: Fields, second: Fields, areas: FloatArray) -> tuple[Fields, Fields]:
    """The x- and y-polarised combinations of two degenerate modes' fields.

    They extremise the Ex share ``<c, X c> / <c, T c>`` over combinations c,
    with X and T the 2 x 2 Gram matrices of Ex and of (Ex, Ey): the
    generalised eigenvectors of (X, T).
    """
    pair = (first, second)
    x = np.array([[_product(a["ex"], b["ex"], areas) for b in pair] for a in pair])
    y = np.array([[_product(a["ey"], b["ey"], areas) for b in pair] for a in pair])
    shares, vectors = scipy.linalg.eigh(x, x + y)
    combos = []
    for column in (np.argmax(shares), np.argmin(shares)):
        c = vectors[:, column]
        combos.append(_unit_power({k: c[0] * first[k] + c[1] * second[k] for k in COMPONENTS}, areas))
    return combos[0], combos[1]
