"""The truncation floor: the smallest loss a solve can tell from the window's own.

A bound mode of a lossless guide has a real effective index, but in a window
closed by a PML and a wall behind it its evanescent tail reaches the wall
through the stretched coordinates of the layer, and the eigenvalue picks up a
small complex shift of either sign (loss or gain). For a slab mode whose tail
``A exp(-kappa x)`` meets a wall at ``L`` that shift is

    delta(beta^2) = -2 kappa A^2 exp(-2 kappa L) / int |E|^2 dx,

so ``|delta neff| ~ kappa u_wall / (k0^2 neff int u)`` with ``u`` the energy
density and ``u_wall`` its value at the wall; the complex stretch of the PML
turns part of it imaginary. :func:`truncation_floor` evaluates this with the
mode's own field: ``u_wall`` from the intensity on the outermost cell lines of
each side that carries a PML (per unit length along the wall), ``kappa = k0
sqrt(neff^2 - n_clad^2)``, scaled by :data:`FLOOR_FACTOR`, plus the eigen
solver's tolerance. It costs no second solve.

A second solve with another PML strength was measured too: the spurious
imaginary part of a bound mode changes sign and magnitude erratically with
the strength (TM0 of a strip in a 1.8 um window: -2.5e-5 ... +2.3e-5 over
strengths 0.5x-4x), so the difference of two solves can miss it by a factor
of a hundred, at the price of a second factorisation per mode.
"""

from __future__ import annotations

import dataclasses
import math

import numpy as np
from numpy.typing import NDArray

from tessaline.modes.mode_set import _DB_PER_CM, Mode, ModeSet, replaced

# Scale of the wall-intensity estimate. Measured |Im neff| / estimate of the
# bound modes of silicon and silicon-nitride strips (TE0, TE1, TM0, windows
# 1.6-3 um, 1.31 and 1.55 um, 60 cells, the default PML): 0.04-0.09 where the
# estimate exceeds the solver floor, 0.21 at most otherwise, and up to 0.6 at
# half or four times the default PML strength; 0.5 covers them.
FLOOR_FACTOR = 0.5
# Relative accuracy of an eigenvalue beyond which the imaginary part is not
# resolved: ten times the eigen solver's tolerance of 1e-10.
SOLVER_FLOOR = 1e-9
# Imaginary permittivity below which a material counts as lossless (rounding
# of rotated tensors).
PASSIVE_TOLERANCE = 1e-12


def wall_share(mode: Mode, pml_sides: tuple[bool, bool, bool, bool]) -> float:
    """Electric intensity on the outermost cell lines of the PML-backed sides,
    per unit length along the wall, over its integral over the window (1/um).

    `pml_sides` = (x-low, x-high, y-low, y-high).
    """
    grid = mode.grid
    intensity = mode.electric_intensity()
    total = float(np.sum(grid.cell_areas() * intensity))
    if total <= 0:
        return 0.0
    dx, dy = grid.dx, grid.dy
    lines = (intensity[0, :] @ dy, intensity[-1, :] @ dy, intensity[:, 0] @ dx, intensity[:, -1] @ dx)
    return float(sum(value for value, on in zip(lines, pml_sides) if on)) / total


def truncation_floor(mode: Mode, cladding_index: float, pml_sides: tuple[bool, bool, bool, bool]) -> float:
    """Largest ``|Im neff|`` the truncation and the eigen solver can give a lossless mode.

    Parameters
    ----------
    mode : Mode
    cladding_index : float
        Index of the cladding the tail decays in (NaN for a closed window).
    pml_sides : (bool, bool, bool, bool)
        Whether x-low, x-high, y-low, y-high carry a PML.
    """
    neff = mode.neff.real
    floor = SOLVER_FLOOR * abs(mode.neff)
    if any(pml_sides) and math.isfinite(cladding_index) and neff > cladding_index:
        kappa_over_k0 = math.sqrt(neff**2 - cladding_index**2)
        floor += FLOOR_FACTOR * kappa_over_k0 / (mode.k0 * neff) * wall_share(mode, pml_sides)
    return floor


def is_passive(eps_tensors: NDArray[np.complex128]) -> bool:
    """True when no material ``(count, 3, 3)`` has gain: the anti-Hermitian part
    ``(eps - eps^H) / 2i`` of every tensor is positive semi-definite."""
    for tensor in eps_tensors:
        loss = (tensor - tensor.conj().T) / 2j
        if np.min(np.linalg.eigvalsh(loss)) < -PASSIVE_TOLERANCE * max(1.0, float(np.max(np.abs(tensor)))):
            return False
    return True


def with_loss_floor(found: ModeSet, pml_sides: tuple[bool, bool, bool, bool], passive: bool) -> ModeSet:
    """Each mode given its floor in dB/cm (:attr:`Mode.loss_floor_db_per_cm`).

    A mode of a passive structure that shows gain beyond its floor gets a note
    and a floor raised to its gain, so that it reads as below the floor.
    """
    notes = list(found.notes)

    def floored(mode: Mode) -> Mode:
        floor = truncation_floor(mode, found.cladding_index, pml_sides)
        return replaced(mode, loss_floor_db_per_cm=float(_DB_PER_CM * mode.k0 * floor))

    modes = []
    for mode in (floored(m) for m in found.modes):
        if passive and mode.loss_db_per_cm < -mode.loss_floor_db_per_cm:
            # Gain of a passive structure is never physics: the floor is raised to
            # cover it, so the mode reads as below the floor.
            notes.append(f"{mode.label or 'a mode'} shows gain ({mode.loss_db_per_cm:.3g} dB/cm) in a passive "
                         f"structure, beyond the truncation floor {mode.loss_floor_db_per_cm:.2g} dB/cm: a numerical "
                         f"artefact (resolution or PML), reported as below the floor")
            mode = replaced(mode, loss_floor_db_per_cm=-mode.loss_db_per_cm)
        modes.append(mode)
    return dataclasses.replace(found, modes=modes, omitted=[floored(m) for m in found.omitted], notes=notes)
