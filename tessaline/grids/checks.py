"""Checks of the solve arguments, and scales that make no physical sense.

Every mistake a caller can make is reported here, before anything is built or
solved, as a TypeError or ValueError that says what to change. The PML cell
counts, explicit or from the default thickness, are checked against the grid.
"""

from __future__ import annotations

import math

import numpy as np

from tessaline.grids.grid import Grid

MIN_PML_CELLS = 4
# Krylov dimension of requests that need room (ARPACK's usual choice for a few modes).
DEFAULT_KRYLOV = 32
# Default PML thickness in wavelengths of the boundary material: thick enough
# that its grading reflects little of an evanescent tail, thin enough to leave
# most of a typical window (a few wavelengths) to the mode.
DEFAULT_PML_WAVELENGTHS = 0.35
# Fewest cells of a default PML, whatever the thickness gives on a coarse grid.
DEFAULT_PML_MIN_CELLS = 6
# Most modes one solve returns: each needs its six fields and Krylov vectors.
MAX_MODES = 1000
# Scales that make no physical sense, most likely a unit mistake: a window
# thousands of wavelengths wide (geometry in nanometres), one far smaller than
# a wavelength (wavelength in nanometres), a step below a millionth of one.
MAX_WINDOW_WAVELENGTHS = 1000.0
MIN_WINDOW_WAVELENGTHS = 0.01
MIN_STEP_WAVELENGTHS = 1e-6
# A wavelength of 100 or more, over ten times the window, is an optical one in
# nanometres (100 nm is deep ultraviolet): so small a window holds no mode of a
# dielectric guide, and guides whose wavelength really is 100 um or more
# (terahertz) have windows of about a wavelength.
NANOMETRE_WAVELENGTH = 100.0
NANOMETRE_WINDOW_WAVELENGTHS = 0.1
# A cell this many wavelengths (in vacuum) wide resolves nothing of a mode:
# geometry in nanometres with a wavelength in micrometres, most likely.
MAX_STEP_WAVELENGTHS = 2.0
# Largest Krylov dimension: each restart costs n m^2 and m vectors of n entries;
# past a few hundred a request runs for minutes on a small grid and stops
# paying off on a large one.
MAX_KRYLOV = 500
_WALL_NAMES = {"electric": "electric", "pec": "electric", "magnetic": "magnetic", "pmc": "magnetic"}


def check_scales(grid: Grid, wavelength: float) -> None:
    """Refuses a wavelength and window that cannot both be in micrometres."""
    (x0, x1), (y0, y1) = grid.x_span, grid.y_span
    span = max(x1 - x0, y1 - y0)
    if span / wavelength > MAX_WINDOW_WAVELENGTHS:
        raise ValueError(f"the window ({span:g} um) spans {span / wavelength:.3g} wavelengths of {wavelength:g} um; "
                         f"lengths are in micrometres: is the geometry in nanometres, or the wavelength far too "
                         f"short?")
    if span / wavelength < MIN_WINDOW_WAVELENGTHS or (
            wavelength >= NANOMETRE_WAVELENGTH and span / wavelength < NANOMETRE_WINDOW_WAVELENGTHS):
        raise ValueError(f"the wavelength {wavelength:g} um is {wavelength / span:.3g} times the window ({span:g} um); "
                         f"lengths are in micrometres: is the wavelength in nanometres (1550 nm is 1.55)?")
    largest = float(max(grid.dx.max(), grid.dy.max()))
    if largest / wavelength > MAX_STEP_WAVELENGTHS:
        raise ValueError(f"the largest cell ({largest:.3g} um) spans {largest / wavelength:.3g} wavelengths and "
                         f"resolves no mode; lengths are in micrometres: is the geometry in nanometres?")
    smallest = float(min(grid.dx.min(), grid.dy.min()))
    if smallest / wavelength < MIN_STEP_WAVELENGTHS:
        raise ValueError(f"the smallest cell ({smallest:.3g} um) is below a millionth of the wavelength; lengths "
                         f"are in micrometres")


def check_mode_count(count: int, unknowns: int) -> None:
    """Refuses more modes than the operator (or one solve) can return."""
    limit = min(unknowns - 2, MAX_MODES)
    if count > limit:
        why = (f"this grid has {unknowns} unknowns and the eigen solver needs two more than it returns"
               if unknowns - 2 <= MAX_MODES else f"one solve returns at most {MAX_MODES} modes")
        raise ValueError(f"num_modes = {count} is more than {limit}: {why}")


def check_krylov(krylov_dim: int, grid: Grid, tensorial: bool) -> None:
    unknowns = (4 if tensorial else 2) * grid.size
    if krylov_dim > MAX_KRYLOV:
        raise ValueError(f"krylov_dim = {krylov_dim} is more than {MAX_KRYLOV}: each restart costs n m^2 and m "
                         f"vectors of the operator's size")
    if krylov_dim > unknowns:
        raise ValueError(f"krylov_dim = {krylov_dim} is more than the {unknowns} unknowns of this grid")


def default_pml_cells(grid: Grid, thickness: float, low: tuple[bool, bool]) -> tuple[int, int]:
    """Cells within `thickness` micrometres of the high side of each axis, at least
    DEFAULT_PML_MIN_CELLS; an axis of one cell has none."""
    counts = []
    for axis, cells in zip(("x", "y"), grid.shape):
        if cells == 1:
            counts.append(0)
            continue
        count = max(DEFAULT_PML_MIN_CELLS, grid.cells_within(thickness, axis, "high"))  # type: ignore[arg-type]
        sides = 2 if low[0 if axis == "x" else 1] else 1
        needed = sides * count + MIN_PML_CELLS
        if cells < needed:
            raise ValueError(
                f"the grid has only {cells} cells along {axis}, too few for the default PML of {count} cells per "
                f"side ({thickness:.3g} um); refine the grid (at least {needed} cells), pass a thinner pml=, or "
                f"pml=0 for a closed window")
        counts.append(count)
    return counts[0], counts[1]


# Argument checks ------------------------------------------------------------------


def positive_float(value: object, name: str, hint: str = "") -> float:
    """`value` as a positive finite float, or TypeError/ValueError naming `name` (and the `hint`, if any)."""
    detail = f" ({hint})" if hint else ""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number{detail}, got {value!r}")
    try:
        number = float(value)
    except OverflowError:  # a Python integer beyond double precision
        number = math.inf
    if not math.isfinite(number) or number <= 0.0:
        raise ValueError(f"{name} must be positive and finite{detail}, got {value!r}")
    return number


def positive_int(value: object, name: str, minimum: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def bool_pair(value: object, name: str) -> tuple[bool, bool]:
    if not isinstance(value, (tuple, list)) or len(value) != 2 or not all(isinstance(v, bool) for v in value):
        raise TypeError(f"{name} must be a pair of bools (x, y), got {value!r}")
    return bool(value[0]), bool(value[1])


def wall_kinds(value: object) -> tuple[str, str]:
    if isinstance(value, str) or not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"walls must be a pair (low-x kind, low-y kind) of 'electric' or 'magnetic', got {value!r}")
    kinds = []
    for kind, axis in zip(value, "xy"):
        if not isinstance(kind, str) or kind.lower() not in _WALL_NAMES:
            raise ValueError(f"low-{axis} wall must be 'electric' or 'magnetic', got {kind!r}")
        kinds.append(_WALL_NAMES[kind.lower()])
    return kinds[0], kinds[1]


def formulation_name(value: object) -> str:
    if value not in ("auto", "diagonal", "tensorial"):
        raise ValueError(f"formulation must be 'auto', 'diagonal' or 'tensorial', got {value!r}")
    return str(value)


def direction_sign(value: object) -> str:
    table = {"+": "+", "forward": "+", "-": "-", "backward": "-"}
    if not isinstance(value, str) or value not in table:
        raise ValueError(f"direction must be '+' (or 'forward') or '-' (or 'backward'), got {value!r}")
    return table[value]


class PmlWarning(UserWarning):
    """A PML given in cells that is thin for the wavelength: it grips the tails of
    guided modes, which adds loss to them or has them taken for PML modes."""


# A PML given in cells is called thin below this many wavelengths in its
# material, under half the default (DEFAULT_PML_WAVELENGTHS): the strip's 12-cell
# PML of 0.086 um (0.08 of a wavelength in silica) had its TM0, 1.77 against a
# cladding of 1.444, dropped as a PML mode, and a second request made for it.
THIN_PML_WAVELENGTHS = 0.15


def thin_pml(grid: Grid, npml: tuple[int, int], low: tuple[bool, bool], wavelength: float,
             index: float) -> str | None:
    """Says why a PML of `npml` cells is thin at `wavelength` (um) in a material of
    `index`, naming its thickness in micrometres; None when it is not."""
    material_wavelength = wavelength / index
    thinnest: tuple[float, str] | None = None
    for axis, cells, widths, has_low in (("x", npml[0], grid.dx, low[0]), ("y", npml[1], grid.dy, low[1])):
        if cells <= 0:
            continue
        sides = [("high", float(np.sum(widths[-cells:])))]
        if has_low:
            sides.append(("low", float(np.sum(widths[:cells]))))
        for side, thickness in sides:
            if thinnest is None or thickness < thinnest[0]:
                thinnest = (thickness, f"{side} {axis}")
    if thinnest is None or thinnest[0] >= THIN_PML_WAVELENGTHS * material_wavelength:
        return None
    thickness, where = thinnest
    default = DEFAULT_PML_WAVELENGTHS * material_wavelength
    return (f"the PML of {npml[0]} x {npml[1]} cells is {thickness:.3g} um thick on the {where} side, "
            f"{thickness / material_wavelength:.2f} of a wavelength in its material (n = {index:.4g}) at "
            f"{wavelength:g} um: it grips the tails of guided modes (loss added, or a mode taken for a PML mode); "
            f"give pml_thickness= in micrometres (the default is {default:.2g} um) or more cells")


def pml_cells(grid: Grid, pml: object, thickness: object, low: tuple[bool, bool]) -> tuple[int, int]:
    """PML cells per side along x and y, given in cells (`pml`) or micrometres
    (`thickness`), checked against the grid (see default_pml_cells for neither)."""
    if pml is not None and thickness is not None:
        raise TypeError("give the PML either in cells (pml=) or in micrometres (pml_thickness=), not both")
    counts: list[int] = []
    for axis, cells in zip("xy", grid.shape):
        index = 0 if axis == "x" else 1
        if pml is not None:
            value = pml[index] if isinstance(pml, (tuple, list)) else pml
            if isinstance(pml, (tuple, list)) and len(pml) != 2:
                raise ValueError(f"pml must be one cell count or a pair (x, y), got {pml!r}")
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                raise TypeError(f"pml is a number of cells and must be an integer (use pml_thickness= for "
                                f"micrometres), got {value!r}")
            if value < 0:
                raise ValueError(f"pml along {axis} must be 0 (no PML) or a positive number of cells, got {value}")
            count = int(value)
        else:
            value = thickness[index] if isinstance(thickness, (tuple, list)) else thickness
            if isinstance(thickness, (tuple, list)) and len(thickness) != 2:
                raise ValueError(f"pml_thickness must be one value or a pair (x, y), got {thickness!r}")
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
                raise TypeError(f"pml_thickness must be a number of micrometres, got {value!r}")
            if not math.isfinite(value) or value < 0:
                raise ValueError(f"pml_thickness along {axis} must be 0 (no PML) or a positive thickness in "
                                 f"micrometres, got {value!r}")
            count = grid.cells_within(float(value), "x" if index == 0 else "y", "high") if value > 0 else 0
            if value > 0 and count < MIN_PML_CELLS:
                raise ValueError(
                    f"the grid is too coarse for a PML of {value:g} um along {axis}: it spans only {count} cells "
                    f"there, and a PML needs at least {MIN_PML_CELLS}; refine the grid near the {axis} edges or "
                    f"thicken the PML")
        if count == 0:
            counts.append(0)
            continue
        if cells == 1:
            raise ValueError(f"the grid has a single cell along {axis} (an invariant direction), which cannot hold a "
                             f"PML; pass pml=0 for that axis")
        if count < MIN_PML_CELLS:
            raise ValueError(f"a PML of {count} cells along {axis} is too thin to absorb; use at least "
                             f"{MIN_PML_CELLS} cells or 0 for none")
        sides = 2 if low[index] else 1
        if sides * count + MIN_PML_CELLS > cells:
            raise ValueError(
                f"the grid is too coarse for the requested PML: {sides} x {count} PML cells along {axis} leave fewer "
                f"than {MIN_PML_CELLS} of its {cells} cells inside; refine the grid or thin the PML")
        counts.append(count)
    return counts[0], counts[1]
