"""Sub-pixel averaging of full material tensors, and their off-diagonal pairs.

Interface averaging
-------------------
For a pixel cut by an interface with unit normal ``n`` (in the xy plane) the
tensor is averaged in the frame ``(n, t, z)``, ``t = z x n``, through the map
of Kottke, Farjadpour and Johnson (Phys. Rev. E 77, 036611 (2008)),

    tau_nn = -1 / e_nn,   tau_nj = e_nj / e_nn,   tau_in = e_in / e_nn,
    tau_ij = e_ij - e_in e_nj / e_nn            (i, j tangential),

whose entries are the combinations that are continuous across the interface
or multiply continuous fields (D_n and the tangential E); the pixel's tensor
is the inverse map of the fill-weighted mean of ``tau``. For a diagonal
isotropic material and an axis-aligned interface it is the harmonic mean
normal to the interface and the arithmetic mean along it.

Off-diagonal pairs
------------------
Row ``i`` of a tensor belongs at ``E_i``'s position, but the engine couples
``E_i`` and ``E_j`` of the same cell index through the products
``eps_ij[k] E_j[k]`` and ``eps_ji[k] E_i[k]`` without moving either field
(``src/operators.cpp`` forms ``eps_zx / eps_zz``, ``eps_xz eps_zx / eps_zz``
... cell by cell). The discrete material map is then Hermitian, and a
lossless medium lossless, only if ``eps_ij[k] = conj(eps_ji[k])`` for every
``k``; sampling ``eps_xz`` at Ex and ``eps_zx`` at Ez, half a cell apart,
breaks that wherever the two samples differ (at every interface), and a
lossless rotated crystal shows a loss that falls only as the first power of
the cell size. Each pair therefore takes, for both of its entries, the mean
of the averaged tensors at the two positions it links, ``(T(E_i)_ij +
T(E_j)_ij) / 2``: the coupling sits midway between the two fields, which
keeps it consistent to second order, and Hermitian (or symmetric) tensors
give Hermitian (or symmetric) pairs.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]


def _frames(normals: FloatArray) -> FloatArray:
    """Rotation matrices ``(pixels, 3, 3)`` whose columns are ``n``, ``z x n`` and ``z``."""
    frames = np.zeros((normals.shape[0], 3, 3))
    frames[:, 0, 0], frames[:, 1, 0] = normals[:, 0], normals[:, 1]
    frames[:, 0, 1], frames[:, 1, 1] = -normals[:, 1], normals[:, 0]
    frames[:, 2, 2] = 1.0
    return frames


def _tau(t: ComplexArray) -> ComplexArray:
    """The map of the module notes on tensors ``(..., 3, 3)`` in the frame (n, t, z)."""
    nn = t[..., 0:1, 0:1]
    out = t - t[..., :, 0:1] * t[..., 0:1, :] / nn
    out[..., 0:1, 1:] = t[..., 0:1, 1:] / nn
    out[..., 1:, 0:1] = t[..., 1:, 0:1] / nn
    out[..., 0:1, 0:1] = -1.0 / nn
    return out


def _tau_inverse(t: ComplexArray) -> ComplexArray:
    nn = t[..., 0:1, 0:1]
    out = t - t[..., :, 0:1] * t[..., 0:1, :] / nn
    out[..., 0:1, 1:] = -t[..., 0:1, 1:] / nn
    out[..., 1:, 0:1] = -t[..., 1:, 0:1] / nn
    out[..., 0:1, 0:1] = -1.0 / nn
    return out


def interface_average(tensors: ComplexArray, fractions: ComplexArray, normals: FloatArray) -> ComplexArray:
    """Averaged tensors of every pixel.

    Parameters
    ----------
    tensors : ndarray, complex, shape (materials, 3, 3)
    fractions : ndarray, shape (pixels, materials)
        Fill fraction of each material in each pixel.
    normals : ndarray, float, shape (pixels, 2)
        Unit interface normal of each mixed pixel, zero elsewhere (those get
        the plain fill-weighted mean).

    Returns
    -------
    ndarray, complex, shape (pixels, 3, 3)
    """
    fractions = np.asarray(fractions, dtype=complex)
    result: ComplexArray = np.einsum("pm,mij->pij", fractions, tensors)
    mixed = np.flatnonzero(np.hypot(normals[:, 0], normals[:, 1]) > 0)
    if mixed.size == 0:
        return result
    frames = _frames(normals[mixed])
    local = np.einsum("pai,mab,pbj->pmij", frames, tensors, frames)  # P^T T P for each pixel and material
    mean_tau = np.einsum("pm,pmij->pij", fractions[mixed], _tau(local))
    result[mixed] = np.einsum("pia,pab,pjb->pij", frames, _tau_inverse(mean_tau), frames)
    return result


def paired_tensor(per_location: list[ComplexArray], shape: tuple[int, int]) -> ComplexArray:
    """The raster tensor ``(3, 3, nx, ny)`` from the averaged tensors at each row's position.

    Parameters
    ----------
    per_location : list of 3 arrays, complex, shape (pixels, 3, 3)
        The averaged tensor of every pixel around the positions of the
        components of rows 0, 1, 2 (E_x, E_y, E_z or H_x, H_y, H_z).
    shape : (nx, ny)

    Diagonal entries come from their own row's position; each off-diagonal
    pair (i, j) takes the mean of the tensors at the positions of rows i and
    j (see the module notes).
    """
    nx, ny = shape
    tensor = np.zeros((3, 3, nx, ny), dtype=complex)
    for i in range(3):
        for j in range(3):
            values = per_location[i][:, i, j] if i == j else 0.5 * (per_location[i][:, i, j] + per_location[j][:, i, j])
            tensor[i, j] = values.reshape(nx, ny)
    return tensor
