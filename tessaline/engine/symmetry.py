"""Mirror symmetry planes: solving one parity family on a half or a quarter of the window.

A structure symmetric about the plane x = 0 (or y = 0) has modes that are
either even or odd under the mirror. The parity is that of ``Ex`` (the
component along x), which fixes every other component's parity:

===========  ==============================  ==============================
plane        Ex even                         Ex odd
===========  ==============================  ==============================
x = 0        Ey, Ez odd, Hx odd, Hy, Hz      Ey, Ez even, Hx even, Hy, Hz
             even: tangential E vanishes,    odd: tangential H vanishes,
             an **electric** wall            a **magnetic** wall
y = 0        Ez even, Ey odd, Hx, Hz odd,    Ez odd, Ey even, Hx, Hz even,
             Hy even: a **magnetic** wall    Hy odd: an **electric** wall
===========  ==============================  ==============================

(Under the mirror x -> -x the polar vector E keeps the sign of its components
parallel to the plane and flips the normal one; the axial vector H does the
opposite, so an even Ex goes with odd tangential E on the x plane but with
even tangential E on the y plane, where Ex is itself tangential.)

So the fundamental quasi-TE mode of a strip (Ex even about both planes) is in
the family ``{"x": "even", "y": "even"}`` and the quasi-TM mode (Ey dominant
and even, hence Ex odd about both) in ``{"x": "odd", "y": "odd"}``.

The reduced domain is the part of the caller's window with x >= 0 (y >= 0),
whose low edge lies on the plane; it gets the wall of the table there, no PML,
and a raster that takes the structure beyond the wall as the mirror image of
the one inside (:func:`tessaline.structure.raster.rasterize` with ``mirror``).
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tessaline.fields.products import flux
from tessaline.grids.grid import COMPONENTS, Grid, component_on_centres
from tessaline.modes.mode_set import Mode, ModeSet, replaced
from tessaline.structure.geometry import Structure
from tessaline.structure.materials import Material

# Relative mismatch (of the window's span) below which two edge coordinates are
# the mirror images of each other: far above rounding in the edge arithmetic of
# Grid.uniform and Grid.refined, far below any deliberate cell width.
SYMMETRY_EDGE_TOLERANCE = 1e-9
# Relative mismatch of a material tensor and its mirror image below which a
# material counts as mirror symmetric: rounding of a rotated tensor.
SYMMETRY_TENSOR_TOLERANCE = 1e-12

_PARITIES = ("even", "odd")
# Wall kind on the plane x = 0 / y = 0 for each parity of Ex (see the module table).
_WALLS = {("x", "even"): "electric", ("x", "odd"): "magnetic",
          ("y", "even"): "magnetic", ("y", "odd"): "electric"}


@dataclass(frozen=True)
class Symmetry:
    """The parity of ``Ex`` under the mirror x -> -x and under y -> -y (None: no plane)."""

    x: str | None = None
    y: str | None = None

    @property
    def planes(self) -> tuple[bool, bool]:
        """Whether x = 0 and y = 0 are symmetry planes."""
        return self.x is not None, self.y is not None

    def walls(self, walls: tuple[str, str]) -> tuple[str, str]:
        """Low-edge wall kinds: the plane's on each symmetric axis, `walls` elsewhere."""
        return (_WALLS[("x", self.x)] if self.x else walls[0], _WALLS[("y", self.y)] if self.y else walls[1])

    def pml_low(self, pml_low: tuple[bool, bool]) -> tuple[bool, bool]:
        """Low-side PML flags: none on a symmetry plane, `pml_low` elsewhere."""
        return (pml_low[0] and self.x is None, pml_low[1] and self.y is None)

    @property
    def label(self) -> str:
        """``"x:even"``, ``"x:odd,y:even"`` ... (the parity of Ex about each plane)."""
        return ",".join(f"{axis}:{parity}" for axis, parity in (("x", self.x), ("y", self.y)) if parity)


def parse_symmetry(value: object) -> Symmetry | None:
    """A Symmetry from ``{"x": "even", "y": None}``, ``("even", "odd")``, or None.

    Raises
    ------
    TypeError, ValueError
        For anything else, saying what is accepted.
    """
    if value is None:
        return None
    if isinstance(value, Symmetry):
        chosen = (value.x, value.y)
    elif isinstance(value, Mapping):
        unknown = set(value) - {"x", "y"}
        if unknown:
            raise ValueError(f"symmetry keys are 'x' and 'y' (the planes x = 0 and y = 0), got {sorted(map(str, unknown))}")
        chosen = (value.get("x"), value.get("y"))
    elif isinstance(value, Sequence) and not isinstance(value, str) and len(value) == 2:
        chosen = (value[0], value[1])
    else:
        raise TypeError("symmetry must be None, a dict such as {'x': 'even', 'y': None} or a pair such as "
                        f"('even', None), giving the parity of Ex about x = 0 and y = 0; got {value!r}")
    parities: list[str | None] = []
    for axis, parity in zip("xy", chosen):
        if parity is None:
            parities.append(None)
        elif isinstance(parity, str) and parity.lower() in _PARITIES:
            parities.append(parity.lower())
        else:
            raise ValueError(f"the parity about {axis} = 0 must be 'even', 'odd' or None (Ex even or odd under "
                             f"the mirror), got {parity!r}")
    if parities == [None, None]:
        return None
    return Symmetry(parities[0], parities[1])


def _half_edges(edges: NDArray[np.float64], axis: str) -> NDArray[np.float64]:
    span = float(edges[-1] - edges[0])
    tol = SYMMETRY_EDGE_TOLERANCE * span
    if not np.allclose(edges, -edges[::-1], rtol=0.0, atol=tol):
        raise ValueError(f"a symmetry plane at {axis} = 0 needs a grid symmetric about it (edges at -a and a for "
                         f"every edge a, window [{edges[0]:g}, {edges[-1]:g}]); centre the window and the cells on "
                         f"{axis} = 0 or drop the symmetry")
    zero = np.flatnonzero(np.abs(edges) <= tol)
    if zero.size != 1:
        raise ValueError(f"a symmetry plane at {axis} = 0 needs a cell edge on it (an even number of cells along "
                         f"{axis}); the symmetric grid has an odd number, so refine it or shift its cells")
    half = edges[zero[0]:].copy()
    half[0] = 0.0
    if half.size < 2:
        raise ValueError(f"the grid has no cells at {axis} > 0")
    return half


def reduced_grid(grid: Grid, symmetry: Symmetry) -> Grid:
    """The part of a window symmetric about the planes with x >= 0 (and/or y >= 0).

    Raises
    ------
    ValueError
        When the grid is not symmetric about a chosen plane or has no cell
        edge on it.
    """
    x_edges = _half_edges(grid.x_edges, "x") if symmetry.x else grid.x_edges
    y_edges = _half_edges(grid.y_edges, "y") if symmetry.y else grid.y_edges
    return Grid(x_edges, y_edges)


def reduced_structure(structure: Structure, grid: Grid) -> Structure:
    """The structure without the shapes that lie wholly outside the reduced window.

    Beyond a symmetry plane the raster takes the mirror image of the inside,
    so the mirror images of the shapes inside stand in for those dropped.
    """
    (wx0, wx1), (wy0, wy1) = grid.x_span, grid.y_span
    kept = []
    for shape in structure.shapes:
        x0, x1, y0, y1 = shape.bounds()
        if not (x1 <= wx0 or x0 >= wx1 or y1 <= wy0 or y0 >= wy1):
            kept.append(shape)
    if len(kept) == len(structure.shapes):
        return structure
    return Structure(structure.background, kept, name=structure.name)


def _mirror_tensor(tensor: NDArray[np.complex128], axis: int) -> NDArray[np.complex128]:
    flip = np.ones(3)
    flip[axis] = -1.0
    return tensor * flip[:, None] * flip[None, :]


def _name(materials: Sequence[object], index: int) -> str:
    name = getattr(materials[index], "name", None)
    return repr(name) if name else f"material #{index}"


def check_symmetric(structure: Structure, grid: Grid, symmetry: Symmetry) -> None:
    """Refuse a structure that is not mirror symmetric about the chosen planes.

    Checked on the raster points: the materials at every staggered sample
    position of the full `grid` (cell centres, edge midpoints and corners)
    against those at the mirror images, and every material's tensors against
    their mirror images (a tensor with xy or xz components is not symmetric
    under x -> -x).

    Raises
    ------
    ValueError
        Naming the plane and where the structure breaks the symmetry.
    """
    xs = np.unique(np.concatenate((grid.x_edges, grid.x_centres)))
    ys = np.unique(np.concatenate((grid.y_edges, grid.y_centres)))
    # Sample just inside each cell's edges as well: a point on a shape's edge
    # is inside it, so an edge at the sample itself would hide an asymmetry.
    xs = np.unique(np.concatenate((xs, grid.x_centres + 0.49 * np.diff(grid.x_edges),
                                   grid.x_centres - 0.49 * np.diff(grid.x_edges))))
    ys = np.unique(np.concatenate((ys, grid.y_centres + 0.49 * np.diff(grid.y_edges),
                                   grid.y_centres - 0.49 * np.diff(grid.y_edges))))
    ids = structure.material_at(xs[:, None], ys[None, :])
    materials = structure.materials
    for axis, name, chosen in ((0, "x", symmetry.x), (1, "y", symmetry.y)):
        if chosen is None:
            continue
        mirrored = (structure.material_at(-xs[:, None], ys[None, :]) if axis == 0
                    else structure.material_at(xs[:, None], -ys[None, :]))
        differ = ids != mirrored
        if np.any(differ):
            ix, iy = np.argwhere(differ)[0]
            raise ValueError(f"the structure is not symmetric about {name} = 0: ({xs[ix]:.4g}, {ys[iy]:.4g}) um holds "
                             f"{_name(materials, ids[ix, iy])} but its mirror image holds "
                             f"{_name(materials, mirrored[ix, iy])}; drop symmetry= for {name}")
        for m in np.unique(ids):
            material = _representative(materials[m])
            for tensor, what in ((np.asarray(material.eps), "permittivity"), (np.asarray(material.mu), "permeability")):
                scale = max(float(np.max(np.abs(tensor))), 1e-300)
                if np.max(np.abs(_mirror_tensor(tensor, axis) - tensor)) > SYMMETRY_TENSOR_TOLERANCE * scale:
                    raise ValueError(f"material {_name(materials, m)} is not symmetric under {name} -> -{name}: its "
                                     f"{what} couples {name} to the other axes; drop symmetry= for {name}")


def _representative(material: Material) -> Material:
    """A dispersive material evaluated in the middle of its validity range: which
    axes its tensor couples is set by its principal axes, not by the wavelength."""
    if not material.is_dispersive:
        return material
    low, high = material.validity
    middle = math.sqrt(low * high) if 0 < low and math.isfinite(high) else (2 * low if low > 0 else 1.55)
    return material.at(middle, allow_extrapolation=True)


def unfolded(values: NDArray[np.float64], grid: Grid,
             planes: tuple[bool, bool]) -> tuple[NDArray[np.float64], Grid]:
    """A cell-centred map ``(nx, ny)`` and its grid, extended by their mirror images
    beyond the low edges that are symmetry planes (the whole structure a reduced
    domain stands for)."""
    x_edges, y_edges = grid.x_edges, grid.y_edges
    if planes[0]:
        values = np.concatenate((values[::-1, :], values), axis=0)
        x_edges = np.concatenate((2.0 * x_edges[0] - x_edges[:0:-1], x_edges))
    if planes[1]:
        values = np.concatenate((values[:, ::-1], values), axis=1)
        y_edges = np.concatenate((2.0 * y_edges[0] - y_edges[:0:-1], y_edges))
    return values, Grid(x_edges, y_edges)


def parse_label(label: str) -> Symmetry:
    """The Symmetry of a :attr:`Mode.symmetry` label such as ``"x:even,y:odd"``."""
    parities: dict[str, str] = {}
    for part in label.split(","):
        axis, _, parity = part.partition(":")
        if axis not in ("x", "y") or parity not in _PARITIES:
            raise ValueError(f"not a symmetry label: {label!r} (expected for example 'x:even,y:odd')")
        parities[axis] = parity
    return Symmetry(parities.get("x"), parities.get("y"))


def component_parity(component: str, axis: int, ex_parity: str) -> float:
    """+1 or -1: the parity of a field component under the mirror of `axis` (0: x, 1: y).

    With ``s`` the sign the mirror multiplies the mode by (``-p`` on the x
    plane, ``p`` on the y plane for Ex parity ``p``), the polar E keeps ``s``
    on its components along the plane and ``-s`` on the normal one, and the
    axial H the opposite.
    """
    p = 1.0 if ex_parity == "even" else -1.0
    s = -p if axis == 0 else p
    normal = "xy"[axis] == component[1]
    parity = -s if normal else s
    return parity if component[0] == "e" else -parity


def unfold(mode: Mode) -> Mode:
    """A mode of a reduced domain (``mode.symmetry`` set) on the whole window.

    Each component is extended beyond every symmetry plane by its mirror image
    with its parity (:func:`component_parity`), on the staggered positions of
    the whole grid, and scaled so that the whole window carries unit power
    flux (the core's normalisation). The whole grid is the reduced one and its
    mirror image, equal to the caller's up to rounding of the edges. A mode
    without `symmetry` is returned as it is.
    """
    if mode.symmetry is None:
        return mode
    symmetry = parse_label(mode.symmetry)
    grid = mode.grid
    fields = {name: np.asarray(mode.field(name)) for name in COMPONENTS}
    x_edges, y_edges = grid.x_edges, grid.y_edges
    for axis, parity in ((0, symmetry.x), (1, symmetry.y)):
        if parity is None:
            continue
        for name in COMPONENTS:
            values = np.moveaxis(fields[name], axis, 0)
            sign = component_parity(name, axis, parity)
            if component_on_centres(name)[axis]:
                mirrored = sign * values[::-1]
            else:  # on the edges: the plane's own line is not repeated; the far wall carries zero
                mirrored = np.concatenate((np.zeros_like(values[:1]), sign * values[:0:-1]))
            fields[name] = np.moveaxis(np.concatenate((mirrored, values)), 0, axis)
        if axis == 0:
            x_edges = np.concatenate((-x_edges[:0:-1], x_edges))
        else:
            y_edges = np.concatenate((-y_edges[:0:-1], y_edges))
    whole = Grid(x_edges, y_edges)
    # Unit flux over the whole window, counted as the core counts it: a line
    # of samples on a plane belongs to both halves, so the flux is not simply
    # twice the reduced domain's.
    total = flux(fields, whole.cell_areas())
    scale = 1.0 / np.sqrt(total) if total > 0 else 1.0
    for name in COMPONENTS:
        fields[name] = fields[name] * scale
        fields[name].setflags(write=False)
    return dataclasses.replace(mode, grid=whole, symmetry=None, **fields)


def with_symmetry(found: ModeSet, symmetry: Symmetry) -> ModeSet:
    """Every mode marked with its parity family, and a note on the reduced domain."""
    label = symmetry.label
    halves = " and ".join(f"{axis} >= 0" for axis, on in zip("xy", symmetry.planes) if on)
    return dataclasses.replace(
        found, modes=[replaced(m, symmetry=label) for m in found.modes],
        omitted=[replaced(m, symmetry=label) for m in found.omitted],
        notes=found.notes + [f"symmetry {label} (parity of Ex): solved on {halves}; the fields cover that part only"])
