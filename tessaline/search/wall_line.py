"""The operator of an electric low wall's own line.

At a low edge with an electric wall, the tangential field on the wall line
(Ey on the first column for the low-x wall, Ex on the first row for the low-y
wall) stays an unknown of the diagonal formulation, but the wall decouples it
from the interior: the line couples only along itself, through

    A u = -mu eps u - D_f (1/eps_zz) D_b (eps u)

with the line's forward and backward differences (scaled by 1/k0, so that the
eigenvalues are -neff^2) and the wall kind of the line's own low end. Its
modes, at the index of the wall cells, are artefacts of the discretisation;
the mode search predicts how many of them compete with the modes it wants.
The PML, which only grades the line's tail, is left out.
"""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]


def wall_line_operator(eps_line: ComplexArray, mu_line: ComplexArray, ez_line: ComplexArray, dlf: FloatArray,
                       dlb: FloatArray, magnetic_end: bool, k0: float) -> ComplexArray:
    """Dense operator of one wall line.

    Parameters
    ----------
    eps_line, mu_line : ndarray
        The line component's permittivity (``eps_yy`` on the low-x line,
        ``eps_xx`` on the low-y one) and the crossing permeability
        (``mu_xx``, resp. ``mu_yy``) along the line.
    ez_line : ndarray
        ``eps_zz`` along the line.
    dlf, dlb : ndarray
        Forward and backward steps along the line (micrometres).
    magnetic_end : bool
        Whether the line's own low end is a magnetic wall.
    k0 : float
        Vacuum wavenumber (1/um).
    """
    forward = np.diag(-1.0 / dlf) + np.diag(1.0 / dlf[:-1], 1)
    backward = np.diag(1.0 / dlb) - np.diag(1.0 / dlb[1:], -1)
    if not magnetic_end:
        forward[0, 0] = 0.0
        backward[0, 0] = 0.0
    else:
        backward[0, 0] = 2.0 / dlb[0]
    result: ComplexArray = (-np.diag(mu_line * eps_line)
                            - (forward / k0) @ np.diag(1.0 / ez_line) @ (backward / k0) @ np.diag(eps_line))
    return result


def wall_line_indices(operator: ComplexArray) -> ComplexArray:
    """Effective indices of a wall-line operator's modes."""
    values = np.linalg.eigvals(operator)
    result: ComplexArray = np.sqrt(-values.astype(complex))
    return result
