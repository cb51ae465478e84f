"""The plan of a solve: what a wavelength, a grid, a bend or a symmetry plane
makes of the engine problem, computed once per wavelength.

A :class:`Plan` holds the raster the engine is built from and the engine's
settings (formulation, walls, PML cells per side, Krylov dimension), and
answers the questions the search and the classification ask of the problem:
where the PML is, which sides the cladding analysis sees, how high a guided
mode can lie, what a mode's field says beyond its index. A straight guide is
the plain :class:`Plan`; a bent guide is a :class:`BentPlan`, whose raster
holds the bend's transformed tensors with the outer PML built into them (the
engine's PML off on the radial axis) and whose answers follow from the bend's
geometry (:mod:`tessaline.engine.bend`). A symmetry plane enters only as the
plan's `symmetry`, whose walls and reduced window the raster already has.
The bend enters here and nowhere else of the solve.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tessaline.engine import bend as bending
from tessaline.engine.symmetry import Symmetry
from tessaline.grids.grid import Grid
from tessaline.structure.raster import MaterialGrid

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]


@dataclass(frozen=True, eq=False)
class Plan:
    """Everything the engine needs besides the mode count and the shift: a straight guide.

    Attributes
    ----------
    raster : MaterialGrid
        The tensors the operator is built from.
    tensorial : bool
        The four-component formulation.
    pmc : (bool, bool)
        Magnetic walls at the low x and low y edges.
    npml : (int, int)
        Engine PML cells per side along x and y.
    pml_low : (bool, bool)
        Whether the low sides carry a PML (False: a wall, or a symmetry plane).
    krylov_dim : int
        Krylov dimension of the longer eigen requests.
    symmetry : Symmetry or None
        The mirror-parity family solved on a reduced window.
    """

    raster: MaterialGrid
    tensorial: bool
    pmc: tuple[bool, bool]
    npml: tuple[int, int]
    pml_low: tuple[bool, bool]
    krylov_dim: int
    symmetry: Symmetry | None = None

    @property
    def grid(self) -> Grid:
        return self.raster.grid

    @property
    def unknowns(self) -> int:
        """Order of the engine operator."""
        return (4 if self.tensorial else 2) * self.grid.size

    @property
    def pml_sides(self) -> tuple[bool, bool, bool, bool]:
        """Whether the engine's PML covers the low x, high x, low y and high y sides."""
        return (bool(self.npml[0]) and self.pml_low[0], bool(self.npml[0]),
                bool(self.npml[1]) and self.pml_low[1], bool(self.npml[1]))

    def index_map(self) -> FloatArray:
        """Real index of the material at each cell centre."""
        return index_map(self.raster)

    def has_metal(self) -> bool:
        """Whether a material present has a permittivity axis of negative real part
        (its surface modes lie above every slab estimate)."""
        present = np.unique(self.raster.material_ids)
        return any(np.linalg.eigvals(self.raster.materials[i].eps).real.min() < 0.0 for i in present)

    def wall_lines(self) -> tuple[bool, bool]:
        """Whether the low x (Ey on the first column) and low y (Ex on the first row) wall lines exist."""
        nx, ny = self.grid.shape
        return (not self.pmc[0] and nx > 1, not self.pmc[1] and ny > 1)

    # Where a straight and a bent guide differ ----------------------------------

    def absorbing_sides(self) -> tuple[tuple[int, int], tuple[bool, bool]]:
        """PML cells per side and low-side PML of every absorbing layer, the
        engine's and any built into the tensors: the sides the cladding analysis sees."""
        return self.npml, self.pml_low

    def pml_mask(self) -> NDArray[np.bool_]:
        """The cells of every absorbing layer, shape ``(nx, ny)``."""
        nx, ny = self.grid.shape
        mask = np.zeros((nx, ny), dtype=bool)
        px, py = self.npml
        if px:
            mask[nx - px:, :] = True
            if self.pml_low[0]:
                mask[:px, :] = True
        if py:
            mask[:, ny - py:] = True
            if self.pml_low[1]:
                mask[:, :py] = True
        return mask

    def index_bound_map(self) -> FloatArray | None:
        """An index map whose slab bound also bounds the modes, where the plain
        index map's does not (None: use the index map)."""
        return None

    def caustic_pml_reach(self, k0: float) -> float | None:
        """For a bend, the round-trip phase ``2 k0 d`` across the outer layer; None for a straight guide."""
        return None

    def with_geometry(self, mode_fields: dict[str, ComplexArray]) -> dict[str, object]:
        """What a mode of this plan carries besides its fields (a bend's radius and field shift)."""
        return {}

    def energy_shares(self, intensity: FloatArray, areas: FloatArray, neff: complex,
                      cladding: float | None) -> dict[str, float]:
        """Shares of a mode's energy the classification weighs beyond the PML's (a bend's)."""
        return {}

    def caustic_notes(self, neff: complex, cladding: float) -> list[str] | None:
        """Notes on a guided mode's radiation caustic (a bend's); None for a straight guide."""
        return None

    @property
    def untransformed(self) -> Plan:
        """The plan of the structure's own raster (a bend's, before its transformation)."""
        return self

    def at_wavelength(self, raster: MaterialGrid, wavelength: float) -> Plan:
        """The plan of another raster of the structure (its own, untransformed) at
        `wavelength`: the operators at neighbouring wavelengths for the group index."""
        return dataclasses.replace(self, raster=raster)


@dataclass(frozen=True, eq=False)
class BentPlan(Plan):
    """A bent guide: `raster` holds the transformed tensors with the outer PML
    built in, and `layer` the bend with that layer (the engine's PML is off on
    the radial axis, which `npml` and `pml_low` already say)."""

    layer: bending.BendLayer | None = None
    straight: Plan | None = None  # the plan before the transformation

    @property
    def _layer(self) -> bending.BendLayer:
        assert self.layer is not None  # built by bent()
        return self.layer

    def absorbing_sides(self) -> tuple[tuple[int, int], tuple[bool, bool]]:
        axis = self._layer.bend.index
        npml, pml_low = self.npml, self.pml_low
        npml = (self._layer.pml_cells, npml[1]) if axis == 0 else (npml[0], self._layer.pml_cells)
        pml_low = (False, pml_low[1]) if axis == 0 else (pml_low[0], False)
        return npml, pml_low

    def pml_mask(self) -> NDArray[np.bool_]:
        return super().pml_mask() | bending.pml_mask(self._layer, self.grid.shape)

    def index_bound_map(self) -> FloatArray:
        # Bend modes referred to R lie below the conformal picture's bound.
        return bending.conformal_bound_map(self.index_map(), self._layer, self.grid)

    def caustic_pml_reach(self, k0: float) -> float:
        return bending.pml_reach(self._layer, self.grid, k0)

    def with_geometry(self, mode_fields: dict[str, ComplexArray]) -> dict[str, object]:
        bend = self._layer.bend
        f = mode_fields
        return {"bend_radius": bend.radius,
                "field_shift": bending.field_shift(f["ex"], f["ey"], f["hx"], f["hy"], self.grid, bend.axis)}

    def energy_shares(self, intensity: FloatArray, areas: FloatArray, neff: complex,
                      cladding: float | None) -> dict[str, float]:
        if cladding is None:
            return {}
        return {"outside_caustic": bending.outside_caustic_share(intensity, areas, self.grid, self._layer, neff,
                                                                 cladding),
                "outer_pml": bending.outer_pml_share(intensity, areas, self._layer)}

    def caustic_notes(self, neff: complex, cladding: float) -> list[str]:
        return bending.caustic_notes(self._layer, neff, cladding)

    @property
    def untransformed(self) -> Plan:
        assert self.straight is not None  # built by bent()
        return self.straight

    def at_wavelength(self, raster: MaterialGrid, wavelength: float) -> Plan:
        # The outer layer is graded for each wavelength, so the transformation is redone.
        return bent(dataclasses.replace(self.untransformed, raster=raster), self._layer.bend, wavelength)


def index_map(raster: MaterialGrid) -> FloatArray:
    """Real index of the material at each cell centre."""
    values = np.array([m.max_index for m in raster.materials])
    result: FloatArray = values[raster.material_ids]
    return result


# Floor of the boundary index that sizes a default PML: a window edge wholly in
# metal (an index with no real part) sizes it as vacuum would, the thickest.
MIN_BOUNDARY_INDEX = 1.0


def boundary_index(raster: MaterialGrid) -> float:
    """Highest index on the window's outermost cells, where the PML begins (at least MIN_BOUNDARY_INDEX)."""
    index = index_map(raster)
    highest = float(max(index[0, :].max(), index[-1, :].max(), index[:, 0].max(), index[:, -1].max()))
    return max(highest, MIN_BOUNDARY_INDEX)


def bent(plan: Plan, bend: bending.Bend, wavelength: float) -> BentPlan:
    """The plan of the bent guide: transformed tensors with the outer PML built in
    (as many cells as the plan's PML on the radial axis), the engine's PML off there."""
    axis = bend.index
    index = index_map(plan.raster)
    boundary = float((index[-1, :] if axis == 0 else index[:, -1]).max())
    layer = bending.bend_layer(bend, plan.grid, plan.npml[axis], boundary, wavelength)
    eps, mu = bending.transformed_tensors(layer, plan.grid, plan.raster.eps, plan.raster.mu)
    raster = dataclasses.replace(plan.raster, eps=eps, mu=mu)
    npml = (0, plan.npml[1]) if axis == 0 else (plan.npml[0], 0)
    pml_low = (False, plan.pml_low[1]) if axis == 0 else (plan.pml_low[0], False)
    return BentPlan(raster, plan.tensorial, plan.pmc, npml, pml_low, plan.krylov_dim, plan.symmetry, layer=layer,
                    straight=plan)
