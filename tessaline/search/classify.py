"""What kind of mode a solved eigenpair is, decided from its own index and field.

Pure functions of the mode's effective index, a few numbers measured on its
field and the cladding of the window; no state. Every threshold is a named
constant with the reason for its value.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Literal

import numpy as np
from numpy.typing import NDArray

ModeKind = Literal["guided", "leaky", "bound", "radiation", "wall"]
FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

# Share of a mode's transverse electric energy on an electric low wall's own line
# above which it is that line's artefact: a real mode's share there is of the order
# of one line of cells out of the whole core, far below.
WALL_SHARE = 0.9
# Share of the electric energy inside the PML above which a mode cannot be guided:
# a PML mode lives mostly in the layer, while a guided mode whose tail reaches the
# layer still has most of its energy in the core (its window note says by how much
# to enlarge the window).
GUIDED_PML_SHARE = 0.5
# A guided mode whose PML share exceeds this gets a note: its index and loss then
# carry the PML's grip on its tail.
WINDOW_NOTE_PML_SHARE = 0.01
# Loss a guided mode may have beyond what its most lossy material gives, per unit
# of its index above the cladding: the PML's leak of a bound mode is orders of
# magnitude smaller, while PML and box modes just above the cladding have losses
# of this order or more.
GUIDED_LOSS_MARGIN = 1e-3
# How far a guided mode's loss may exceed the first-order estimate from its
# field in the lossy materials: the estimate weights Im(eps) by the electric
# energy, which is close for weak loss in dielectrics (the margin covers the
# group-index factor) and within a few times for fields that crowd at a metal
# surface (Re eps < 0), up to 17 times for the plasmon of a 50 nm silver
# nanowire in silica (1.598 + 0.369j, 7e-5 of its energy in the PML; measured),
# whose field crowds into the metal's skin and whose energy velocity is low.
DIELECTRIC_ABSORPTION_MARGIN = 1.5
METAL_ABSORPTION_MARGIN = 30.0
# Loss a well-guided mode may owe to the PML per unit of its energy share there
# without a note: the PML takes a weakly guided tail at a rate of this order
# (measured up to 3.3e-4 on a fibre mode with 1 % of its energy in the layer);
# modes nearer cut-off lose up to 3e-2 per unit share, which tail_in_pml admits.
PML_LOSS_PER_SHARE = 1e-3
# Gain (a negative loss) a guided mode of a passive structure may show without
# a note: the PML's grip on a well-guided mode's tail shifts its loss either
# way by up to about 6e-7 in windows of a few wavelengths (measured on coupler
# supermodes); a larger gain is judged against its PML share and index excess.
GAIN_FLOOR = 2e-6
# Gain per unit PML share the PML's grip on a bound mode's evanescent tail may
# give it besides GAIN_FLOOR, for modes with at most WINDOW_NOTE_PML_SHARE of
# their energy there: measured 9.4e-3 on a shallow rib's TE1 near the slab's
# index (1e-3 in the PML), 1.7e-3 on the wire in air's TM0 and 1.4e-3 on coupler
# supermodes near cut-off. Beyond it tail_in_pml decides.
PML_GAIN_PER_SHARE = 1.5e-2
# Loss or gain per unit PML share beyond which it cannot be the PML's: the PML's
# grip on a bound tail changes Im(neff) by up to about 3e-2 per unit share
# (measured: the strip's TE1 loses 1.6e-4 with 0.5 % of its energy there, the
# rib's second TE mode gains 6.7e-4 with 2.8 %, the coupler's TM2 loses 4.9e-4
# with 3 %, each guided with |Im neff| below 1e-5 in a window twice as large),
# so a mode above the cladding that loses more than three times that keeps its
# energy away from the layer and loses power through the structure itself: a
# leaky mode (the tilted lithium niobate strip's TE1 loses 5.2e-4 with 2e-4
# of its energy in the PML, and the same in a window half as large again).
INTRINSIC_LOSS_PER_SHARE = 0.1
# Loss or gain per unit of index above the cladding within which a mode with
# at most LEAKY_PML_SHARE of its energy in the PML is bound all the same, and
# guided (its window note says so): above the cladding its field decays there,
# the transverse wavenumber k0 sqrt(n_clad^2 - neff^2) being nearly imaginary
# while |Im neff| is small against neff - n_clad, so its loss is the PML's
# grip on a tail that a small window lets reach the layer. The silicon strip's
# TE1 in the 3 um window (1.5-1.6 um, 60-200 cells, 0.5-4 % of its energy in
# the PML) shows up to 3.4e-2 either way; in a 7 um window it is guided with
# |Im neff| 2.5e-8. PML modes lose more than their index excess.
EVANESCENT_LOSS_PER_INDEX = 0.05
# Leaky modes (between the bulk cladding and a slab's effective index) that keep
# most of their energy out of the PML; a radiation mode fills the layer.
LEAKY_PML_SHARE = 0.1
# Largest loss index of a leaky mode worth reporting: 1e-2 is ~3.5e5 dB/cm at
# 1.55 um, a mode that does not propagate a wavelength further.
LEAKY_MAX_LOSS = 1e-2
# Two indices closer than this (relative) are one mode found twice, or a degenerate pair.
SAME_INDEX = 1e-8
# Share of a bend mode's electric energy beyond its radiation caustic above
# which it is a radiation mode: the silicon strip's bend modes keep most of it
# inside (measured: TE0 below 1e-3 down to R = 1 um, TM0 0.16 at R = 2 um and
# 0.25 at 1.6 um, 2 dB per 90 degrees), while the outer cladding's and the
# PML's modes, whose indices referred to R overlap the bend modes', have 0.93
# and more beyond it.
BEND_OUTSIDE_SHARE = 0.5
# Largest radiation loss index of a bend mode per unit of its index above the
# cladding: the silicon strip's bend modes stay below 0.06 (measured: TM0 at
# R = 1.6 um, 2 dB per 90 degrees; TE0 1e-3 at R = 1 um), while the outer
# cladding's radiation modes just above the cladding show 0.5 and more, and
# pursuing their estimates would double a search.
BEND_LOSS_PER_INDEX = 0.1
# The energy a radiating bend mode keeps in the outer PML is its radiated power
# over the layer's depth: a share of about 2 k0 L Im(neff) for a layer L thick.
# A bend mode's share stays below this margin times that (measured on the
# silicon strip: 0.1-1.7 times it), while a window mode near the cladding that
# the bend lets into the layer holds 5 times it and more with little loss.
BEND_PML_MARGIN = 2.5
# Outer-PML share a bend mode may have whatever its loss: a tail this small
# changes nothing (the straight guide's window note starts at 1e-2).
BEND_PML_FLOOR = 1e-3


@dataclass(frozen=True)
class FieldMeasures:
    """What classification reads off a mode's field."""

    pml_fraction: float  # share of the electric energy in the PML cells
    wall_share: float    # share of the transverse electric energy on electric low-wall lines
    # Loss index the materials may give the mode's field: the first-order
    # sum A |E|^2 Im(eps) / (2 Re(neff) sum A |E|^2), each material's Im(eps)
    # weighted by its margin (see absorption_weights); None where unknown.
    absorption: float | None = None
    # Share of the electric energy beyond a bend mode's radiation caustic (0 for straight guides).
    outside_caustic: float = 0.0
    # Share of the electric energy in a bend's outer PML (0 for straight guides).
    outer_pml: float = 0.0


@dataclass(frozen=True)
class ClassContext:
    """What classification needs to know of the problem."""

    cladding: float | None  # guided modes lie above it; None for a closed window
    bulk: float | None      # leaky modes lie above it
    loss_bound: float       # largest loss index of any material present
    bend: bool = False      # a bent guide: radiation loss is allowed, judged by where the energy is
    bend_pml_reach: float = 0.0  # 2 k0 L of a bend's outer PML of thickness L (0 without one)


def measure_field(ex: ComplexArray, ey: ComplexArray, intensity: FloatArray, areas: FloatArray,
                  pml_mask: NDArray[np.bool_], wall_lines: tuple[bool, bool],
                  loss_eps: FloatArray | None = None, neff: complex = 1.0) -> FieldMeasures:
    """Energy shares of a mode: in the PML (electric intensity at the cell
    centres) and on the electric low-wall lines (Ey on the first column, Ex on
    the first row); with the cells' Im(eps), the loss its materials give it."""
    energy = float(np.sum(areas * intensity))
    pml = float(np.sum((areas * intensity)[pml_mask])) / energy if energy > 0 else 0.0
    transverse = float(np.sum(areas * (np.abs(ex) ** 2 + np.abs(ey) ** 2)))
    on_wall = 0.0
    if wall_lines[0]:
        on_wall += float(np.sum(areas[0, :] * np.abs(ey[0, :]) ** 2))
    if wall_lines[1]:
        on_wall += float(np.sum(areas[:, 0] * np.abs(ex[:, 0]) ** 2))
    absorption = None
    if loss_eps is not None and energy > 0:
        absorption = float(np.sum(areas * intensity * loss_eps)) / (2.0 * max(abs(neff.real), 1e-12) * energy)
    return FieldMeasures(pml, on_wall / transverse if transverse > 0 else 0.0, absorption)


def absorption_weights(eps: ComplexArray) -> FloatArray:
    """Im(eps) of each material's most lossy axis times its margin: ``eps`` holds
    one 3 x 3 tensor per material, shape (materials, 3, 3)."""
    values = np.linalg.eigvals(eps)
    loss = np.maximum(values.imag.max(axis=-1), 0.0)
    metal = values.real.min(axis=-1) < 0.0
    weights: FloatArray = loss * np.where(metal, METAL_ABSORPTION_MARGIN, DIELECTRIC_ABSORPTION_MARGIN)
    return weights


def classify(neff: complex, field: FieldMeasures, context: ClassContext) -> ModeKind:
    """The kind of a mode: ``wall``, ``bound`` (closed window), ``guided``, ``leaky`` or ``radiation``."""
    if field.wall_share > WALL_SHARE:
        return "wall"
    if context.cladding is None:
        return "bound"
    above = neff.real - context.cladding
    if context.bend:
        # A bend mode radiates: its loss exceeds the materials'; it is guided
        # when its energy stays inside the caustic, and the outer PML holds
        # no more of it than its radiated power explains.
        radiated = BEND_PML_FLOOR + BEND_PML_MARGIN * context.bend_pml_reach * max(neff.imag, 0.0)
        if above > SAME_INDEX * context.cladding and field.outside_caustic <= BEND_OUTSIDE_SHARE \
                and field.pml_fraction <= GUIDED_PML_SHARE and field.outer_pml <= radiated \
                and -GAIN_FLOOR <= neff.imag <= context.loss_bound + BEND_LOSS_PER_INDEX * above:
            return "guided"
        return "radiation"
    materials = context.loss_bound if field.absorption is None else min(context.loss_bound, field.absorption)
    allowed = materials + GUIDED_LOSS_MARGIN * above + PML_LOSS_PER_SHARE * field.pml_fraction
    gain_allowed = GAIN_FLOOR + (PML_GAIN_PER_SHARE * field.pml_fraction
                                 if field.pml_fraction <= WINDOW_NOTE_PML_SHARE else 0.0)
    if above > SAME_INDEX * context.cladding and field.pml_fraction <= GUIDED_PML_SHARE \
            and -gain_allowed <= neff.imag <= allowed:
        return "guided"
    if context.bulk is not None and context.bulk < context.cladding and neff.real > context.bulk \
            and field.pml_fraction <= LEAKY_PML_SHARE and 0.0 <= neff.imag <= context.loss_bound + LEAKY_MAX_LOSS:
        return "leaky"
    if above > SAME_INDEX * context.cladding and field.pml_fraction <= LEAKY_PML_SHARE \
            and INTRINSIC_LOSS_PER_SHARE * field.pml_fraction < neff.imag <= materials + LEAKY_MAX_LOSS:
        return "leaky"
    if tail_in_pml(neff, field.pml_fraction, materials, context):
        return "guided"
    return "radiation"


def tail_in_pml(neff: complex, pml_fraction: float, materials: float, context: ClassContext) -> bool:
    """Whether a mode above the cladding is a bound mode whose evanescent tail a
    small window lets into the PML: little of its energy there, and a loss or
    gain beyond its materials' loss small against its index excess and no
    more than the PML's grip on that share can give (INTRINSIC_LOSS_PER_SHARE,
    beyond which a loss is the structure's own)."""
    if context.cladding is None or context.bend or pml_fraction > LEAKY_PML_SHARE:
        return False
    above = neff.real - context.cladding
    if above <= SAME_INDEX * context.cladding:
        return False
    grip = min(EVANESCENT_LOSS_PER_INDEX * above, INTRINSIC_LOSS_PER_SHARE * pml_fraction)
    return -grip <= neff.imag <= materials + grip


def may_be_guided(neff: complex, context: ClassContext) -> bool:
    """Whether an index estimate (no field yet) lies where guided or leaky modes
    do: above the lowest cladding that bounds them, with a loss a bound mode
    could have. Used to decide whether an unconverged estimate is worth solving for."""
    if context.cladding is None:
        return True
    if context.bend:  # a bend's modes below the cladding leak into it and are not sought
        above = neff.real - context.cladding
        return above > SAME_INDEX * context.cladding and \
            -GAIN_FLOOR <= neff.imag <= context.loss_bound + BEND_LOSS_PER_INDEX * above
    floor = context.bulk if context.bulk is not None and context.bulk < context.cladding else context.cladding
    above = neff.real - floor
    # A passive structure's modes do not gain power: an estimate showing more
    # gain than the PML's grip explains is a PML or box mode.
    # An estimate has no PML share yet: a tail the PML grips gives the loss
    # or gain EVANESCENT_LOSS_PER_INDEX allows (the strip's TE1 in its window).
    evanescent = EVANESCENT_LOSS_PER_INDEX * max(neff.real - context.cladding, 0.0)
    return above > SAME_INDEX * floor and -max(GAIN_FLOOR, evanescent) <= neff.imag <= context.loss_bound + max(
        evanescent, LEAKY_MAX_LOSS if floor < context.cladding else 0.0)


def window_enlargement(neff: complex, cladding: float, pml_fraction: float, wavelength: float) -> float:
    """Micrometres to add on each side so that the share of a guided mode's
    energy in the PML falls to WINDOW_NOTE_PML_SHARE / 10, from the decay
    rate of its tail ``exp(-2 kappa d)``, ``kappa = k0 sqrt(neff^2 - n_clad^2)``."""
    k0 = 2.0 * np.pi / wavelength
    kappa = k0 * np.sqrt(max(neff.real**2 - cladding**2, 1e-30))
    target = WINDOW_NOTE_PML_SHARE / 10.0
    return float(np.log(max(pml_fraction, target) / target) / (2.0 * kappa))
