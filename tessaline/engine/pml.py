"""The engine's perfectly matched layer, as the engine builds it.

Inside the layer every derivative row is divided by the stretch
``s = kappa + i sigma q / (omega eps0)`` of its position: at depth ``d`` (in
cells, half a cell more for the rows of forward differences, which sit on cell
centres) into a layer of ``npml`` cells whose outermost step is ``delta``
(micrometres), ``p = (d / npml)^order``, ``sigma = sigma_max p / (delta eta0)``
and ``kappa = kappa_min + (kappa_max - kappa_min) p``; ``q`` is one over the
mean index of that side's layer, so that the damping does not depend on the
index of the wave.

Omega: the engine divides the conductivity by ``omega eps0`` with ``eps0`` per
micrometre, and ``eta0 eps0 omega_phys = k0`` for the physical ``omega_phys =
2 pi c / wavelength``. A plane wave crossing the layer twice is then damped by
``exp(-E)`` with ``E = 2 sigma_max npml / (order + 1) omega_phys / omega``;
with the physical omega, E grows with the number of PML cells, and beyond
about 12 the layer's modes vary over so many orders of magnitude across it that
the Krylov iteration stalls while the guided modes do not change. So the omega
handed to the engine (:func:`engine_omega`) is the physical one, raised by
``E / 12`` when a thick layer would exceed that.

:func:`pml_stretch` rebuilds the stretch of every line, for the group index's
exact treatment of the layer; the engine's own factors are the reference it is
tested against.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.grid import component_on_centres
from tessaline.grids.units import C0, EPS0_PER_UM, ETA0
from tessaline.structure.raster import MaterialGrid

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]

# The engine's profile constants (its PmlProfile defaults).
PML_SIGMA_MAX, PML_KAPPA_MIN, PML_KAPPA_MAX, PML_ORDER = 2.0, 1.0, 3.0, 3
# Largest round-trip damping exponent of a plane wave through the layer (see the module notes).
PML_EXPONENT = 12.0


def physical_omega(wavelength: float) -> float:
    """Angular frequency in rad/s of a vacuum wavelength in micrometres."""
    return 2.0 * math.pi * C0 / (wavelength * 1e-6)


def engine_omega(wavelength: float, npml: tuple[int, int]) -> float | None:
    """``omega`` handed to the engine for a PML of `npml` cells per side (None without PML):
    the physical one, raised to cap the layer's damping exponent at :data:`PML_EXPONENT`."""
    cells = max(npml)
    if not cells:
        return None
    exponent = 2.0 * PML_SIGMA_MAX * cells / (PML_ORDER + 1)
    return physical_omega(wavelength) * max(1.0, exponent / PML_EXPONENT)


@dataclass(frozen=True, eq=False)
class Stretch:
    """The PML stretch ``s = kappa + i sigma q / (omega eps0)`` of every line, as the engine builds it.

    Attributes
    ----------
    centre, edge : tuple of two complex arrays
        ``s`` on the cell centres (rows of forward differences) and on the
        cell edges (rows of backward differences), along x (length nx) and y
        (length ny); 1 outside the PML.
    centre_kappa, edge_kappa : tuple of two float arrays
        The real stretch ``kappa`` of the same lines.
    """

    centre: tuple[ComplexArray, ComplexArray]
    edge: tuple[ComplexArray, ComplexArray]
    centre_kappa: tuple[FloatArray, FloatArray]
    edge_kappa: tuple[FloatArray, FloatArray]

    def at(self, component: str) -> tuple[ComplexArray, ComplexArray]:
        """``s`` along x and along y at a component's position (1-D, broadcast with ``[:, None]``/``[None, :]``)."""
        on_x, on_y = component_on_centres(component)
        return (self.centre[0] if on_x else self.edge[0]), (self.centre[1] if on_y else self.edge[1])

    def omega_share(self, component: str) -> tuple[ComplexArray, ComplexArray]:
        """``(s - kappa) / s`` along x and y at a component's position: ``d(1/s)/dk0 = share / (s k0)``,
        since the conductivity term ``s - kappa`` goes as ``1/omega`` and omega as k0."""
        on_x, on_y = component_on_centres(component)
        out = []
        for axis, on in enumerate((on_x, on_y)):
            values = self.centre[axis] if on else self.edge[axis]
            kappa = self.centre_kappa[axis] if on else self.edge_kappa[axis]
            out.append((values - kappa) / values)
        return out[0], out[1]



def _side_means(tensor: ComplexArray, axis: int, cells: int, npml: int) -> tuple[complex, complex]:
    """Mean of the xx, yy and zz samples over the low and the high layer's lines of one axis."""
    low_end = min(npml, cells)
    high_start = (cells - npml if cells > npml else 0) + 1
    means = []
    for first, last in ((0, low_end), (high_start, cells)):
        if last <= first:
            means.append(1.0 + 0j)
            continue
        block = [np.take(tensor[c, c], np.arange(first, last), axis=axis) for c in range(3)]
        means.append(complex(np.mean(np.stack(block))))
    return means[0], means[1]


def pml_stretch(raster: MaterialGrid, npml: tuple[int, int], pml_low: tuple[bool, bool],
                omega: float | None) -> Stretch | None:
    """The stretch factors of the engine's PML for `raster` (None without PML), with `omega`
    the value handed to the engine (:func:`engine_omega`)."""
    if not (npml[0] or npml[1]) or omega is None:
        return None
    grid = raster.grid
    w = omega * EPS0_PER_UM
    dlf_x, dlf_y, dlb_x, dlb_y = grid.steps()
    centre, edge, centre_kappa, edge_kappa = [], [], [], []
    for axis, (cells, npml, low, dlf, dlb) in enumerate(((grid.nx, npml[0], pml_low[0], dlf_x, dlb_x),
                                                         (grid.ny, npml[1], pml_low[1], dlf_y, dlb_y))):
        eps_low, eps_high = _side_means(raster.eps, axis, cells, npml)
        mu_low, mu_high = _side_means(raster.mu, axis, cells, npml)
        # The conductivity of each side is divided by its mean index.
        q = (1.0 / np.sqrt(eps_low * mu_low), 1.0 / np.sqrt(eps_high * mu_high))
        for forward, steps, s_out, k_out in ((True, dlf, centre, centre_kappa), (False, dlb, edge, edge_kappa)):
            s_line = np.ones(cells, dtype=complex)
            k_line = np.ones(cells)
            if npml:
                index = np.arange(cells)
                high_start = cells - npml if npml <= cells else cells + 1
                half = 0.5 if forward else 0.0
                for side, mask, depth, delta in (
                        (0, (index < npml) & low, npml - index - half, steps[0]),
                        (1, (index >= high_start) if forward else (index > high_start),
                         index - high_start + half, steps[-1])):
                    if side == 0:
                        chosen = mask
                    else:
                        chosen = mask & ~((index < npml) & low)
                    p = (np.clip(depth[chosen], 0.0, None) / npml) ** PML_ORDER
                    sigma = PML_SIGMA_MAX / (delta * ETA0) * p
                    kappa = PML_KAPPA_MIN + (PML_KAPPA_MAX - PML_KAPPA_MIN) * p
                    s_line[chosen] = kappa + 1j * sigma * q[side] / w
                    k_line[chosen] = kappa
            s_out.append(s_line)
            k_out.append(k_line)
    return Stretch((centre[0], centre[1]), (edge[0], edge[1]), (centre_kappa[0], centre_kappa[1]),
                   (edge_kappa[0], edge_kappa[1]))
