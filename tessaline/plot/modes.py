"""Plots of modes and index profiles over the cross-section (needs matplotlib: ``pip install tessaline[plot]``).

Quantities of a mode (:func:`mode_image`), all on the cell centres (a
component is interpolated there from its own position, see
:meth:`Mode.at_centres <tessaline.modes.Mode.at_centres>`):

- ``"|E|"``, ``"|H|"``: magnitude of the electric or magnetic field vector;
- ``"intensity"``: ``|Ex|^2 + |Ey|^2 + |Ez|^2``;
- ``"sz"``: the z component of ``Re(E x H*)``, the power flux density
  (1/um^2; the modes are normalised so that it integrates to 1 over the
  cross-section, up to the sign of the direction);
- a component ``"ex"`` ... ``"hz"`` with a `part`: ``"abs"`` (its magnitude,
  the default), ``"real"``, ``"imag"`` or ``"phase"`` (radians, blank where
  the component is negligible). ``"|ex|"`` is the same as ``"ex"`` with
  ``part="abs"``.

The magnitude is the default for a component because a mode's overall phase
is arbitrary: the real part of Ez or Hz, which are in quadrature with the
transverse fields, is mostly numerical noise.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from tessaline.grids.grid import COMPONENTS

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    # For annotations only: ModeSet.plot imports this module, so a run-time
    # import of tessaline.modes here would close a cycle.
    from tessaline.grids.grid import Grid
    from tessaline.modes.mode_set import Mode, ModeSet

QUANTITIES = ("|E|", "|H|", "intensity", "sz") + COMPONENTS
PARTS = ("abs", "real", "imag", "phase")
INDEX_QUANTITIES = ("n", "k", "eps")
# Phase is drawn only where a component exceeds this share of its largest
# magnitude: below it the phase of rounding noise would fill the picture.
PHASE_FLOOR = 1e-3
# Panels of :func:`plot_mode_fields` by default.
DEFAULT_PANELS = ("|E|", "ex", "ey", "ez", "|H|", "sz")


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:  # pragma: no cover - depends on the installation
        raise ImportError("plotting needs matplotlib; install it with 'pip install tessaline[plot]'") from None
    return plt


def _component_title(name: str) -> str:
    return f"{name[0].upper()}{name[1]}"


def _parse(quantity: str, part: str | None) -> tuple[str, str | None]:
    """``(quantity key, part)`` of a request, or a ValueError naming the valid ones."""
    if not isinstance(quantity, str):
        raise TypeError(f"quantity must be a str, one of {', '.join(QUANTITIES)}; got {quantity!r}")
    key = quantity.lower()
    if key.startswith("|") and key.endswith("|") and key[1:-1] in COMPONENTS:
        if part not in (None, "abs"):
            raise ValueError(f"quantity {quantity!r} is already a magnitude; pass {key[1:-1]!r} with part={part!r}")
        key, part = key[1:-1], "abs"
    names = {q.lower(): q for q in QUANTITIES}
    if key not in names:
        raise ValueError(f"unknown quantity {quantity!r}; use one of {', '.join(map(repr, QUANTITIES))} "
                         f"(components take part= one of {', '.join(map(repr, PARTS))})")
    if key in COMPONENTS:
        part = "abs" if part is None else part
        if part not in PARTS:
            raise ValueError(f"unknown part {part!r}; use one of {', '.join(map(repr, PARTS))}")
        return key, part
    if part is not None:
        raise ValueError(f"part= applies to a field component ({', '.join(COMPONENTS)}), not to {quantity!r}")
    return key, None


def mode_image(mode: Mode, quantity: str = "|E|", part: str | None = None) -> tuple[np.ndarray, str]:
    """The array shown for `quantity` on the cell centres, shape (nx, ny), and its colour-bar label.

    Parameters
    ----------
    mode : Mode
    quantity : str
        One of :data:`QUANTITIES` (case-insensitive), or ``"|ex|"`` ... for a
        component's magnitude; see the module notes.
    part : {"abs", "real", "imag", "phase"}, optional
        For a component: what of its complex value to show; the magnitude by
        default.

    Raises
    ------
    ValueError
        For an unknown quantity or part (the message lists the valid ones),
        or a part given for a quantity that is not a component.
    """
    key, part = _parse(quantity, part)
    if key in ("|e|", "|h|"):
        names = ("ex", "ey", "ez") if key == "|e|" else ("hx", "hy", "hz")
        image = np.sqrt(sum(np.abs(mode.at_centres(c)) ** 2 for c in names))
        return image, key.upper()
    if key == "intensity":
        return mode.electric_intensity(), "|E|²"
    if key == "sz":
        flux = mode.at_centres("ex") * np.conj(mode.at_centres("hy")) - mode.at_centres("ey") * np.conj(
            mode.at_centres("hx"))
        return np.real(flux), "Sz = Re(E×H*)·z (1/µm²)"
    values = mode.at_centres(key)
    title = _component_title(key)
    if part == "abs":
        return np.abs(values), f"|{title}|"
    if part == "real":
        return np.real(values), f"Re {title}"
    if part == "imag":
        return np.imag(values), f"Im {title}"
    magnitude = np.abs(values)
    floor = PHASE_FLOOR * float(magnitude.max()) if magnitude.size else 0.0
    phase = np.where(magnitude > floor, np.angle(values), np.nan)
    return phase, f"arg {title} (rad)"


def outlines_of(structure: object) -> list[np.ndarray]:
    """Closed outlines ``(m, 2)`` in micrometres of the shapes of a Structure or behind a raster.

    Accepts a :class:`~tessaline.structure.geometry.Structure`, a
    :class:`~tessaline.structure.raster.MaterialGrid` (the structure it came from), a
    raster read from a file (its stored outlines) or None (no outline).
    """
    if structure is None:
        return []
    stored = getattr(structure, "outlines", None)
    if stored is not None:
        return [np.asarray(o) for o in stored]
    shapes = getattr(structure, "shapes", None)
    if shapes is None:
        shapes = getattr(getattr(structure, "structure", None), "shapes", None)
    if shapes is None:
        return []
    return [np.asarray(s.outline()) for s in shapes]


def _draw_outlines(ax: Axes, structure: object, color: str = "white") -> None:
    for outline in outlines_of(structure):
        if len(outline):
            ax.plot(outline[:, 0], outline[:, 1], color=color, linewidth=0.8)


def _frame(ax: Axes, grid: Grid) -> None:
    ax.set_xlim(grid.x_span)
    ax.set_ylim(grid.y_span)
    ax.set_aspect("equal")
    ax.set_xlabel("x (µm)")
    ax.set_ylabel("y (µm)")


def plot_mode(
    mode: Mode,
    quantity: str = "|E|",
    *,
    part: str | None = None,
    structure: object = None,
    ax: Axes | None = None,
    cmap: str | None = None,
    title: str | None = None,
    colorbar: bool = True,
) -> Axes:
    """Show a quantity of a mode over the cross-section, the structure outlined.

    Parameters
    ----------
    mode : Mode
    quantity : str
        See :func:`mode_image`; the field magnitude ``"|E|"`` by default.
    part : {"abs", "real", "imag", "phase"}, optional
        For a component; its magnitude by default.
    structure : Structure or MaterialGrid, optional
        Shapes to outline in white.
    ax : matplotlib Axes, optional
        Axes to draw into; a new figure is made otherwise.
    cmap : str, optional
        Colour map; by default a sequential one for magnitudes, a diverging
        one (symmetric limits) for real and imaginary parts and a cyclic one
        for the phase.
    title : str, optional
    colorbar : bool
        Draw a colour bar labelled with the quantity.

    Returns
    -------
    matplotlib.axes.Axes
        The image is the axes' first collection (a QuadMesh of the values on
        the cells, transposed as matplotlib expects).
    """
    plt = _pyplot()
    image, label = mode_image(mode, quantity, part)
    part = _parse(quantity, part)[1]
    if ax is None:
        _, ax = plt.subplots(figsize=(5.5, 4.5))
    grid = mode.grid
    if part in ("real", "imag"):
        limit = float(np.max(np.abs(image))) or 1.0
        options: dict[str, Any] = {"cmap": cmap or "RdBu_r", "vmin": -limit, "vmax": limit}
    elif part == "phase":
        options = {"cmap": cmap or "twilight", "vmin": -np.pi, "vmax": np.pi}
    else:
        options = {"cmap": cmap or "magma"}
    mesh = ax.pcolormesh(grid.x_edges, grid.y_edges, image.T, shading="flat", **options)
    if colorbar:
        ax.figure.colorbar(mesh, ax=ax, label=label)
    _draw_outlines(ax, structure)
    _frame(ax, grid)
    ax.set_title(title if title is not None else
                 f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}, λ = {mode.wavelength:g} µm")
    return ax


def plot_mode_fields(mode: Mode, quantities: tuple[str, ...] = DEFAULT_PANELS, *, part: str | None = None,
                     structure: object = None, columns: int = 3) -> Figure:
    """One figure for one mode: a panel per quantity (see :func:`mode_image`).

    `part` applies to the component panels only. Returns the figure.
    """
    plt = _pyplot()
    quantities = tuple(quantities)
    if not quantities:
        raise ValueError(f"give at least one quantity, from {', '.join(map(repr, QUANTITIES))}")
    for q in quantities:
        _parse(q, part if str(q).lower() in COMPONENTS else None)
    columns = _columns(columns, len(quantities))
    rows = -(-len(quantities) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.5 * rows), squeeze=False)
    for ax, q in zip(axes.ravel(), quantities):
        plot_mode(mode, q, part=part if q.lower() in COMPONENTS else None, structure=structure, ax=ax,
                  title=mode_image(mode, q, part if q.lower() in COMPONENTS else None)[1])
    for ax in axes.ravel()[len(quantities):]:
        ax.set_visible(False)
    fig.suptitle(f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}{mode.neff.imag:+.1e}j, "
                 f"λ = {mode.wavelength:g} µm")
    figure: Figure = fig
    return figure


def plot_modes(modeset: ModeSet, quantity: str = "|E|", *, part: str | None = None, structure: object = None,
               columns: int = 3) -> Figure:
    """A grid of the modes of a set, one panel per mode showing `quantity`.

    The structure's outlines come from the mode set's raster unless
    `structure` is given. Returns the figure.

    Raises
    ------
    ValueError
        For an empty mode set, or an unknown quantity or part.
    """
    plt = _pyplot()
    modes = list(modeset)
    if not modes:
        raise ValueError("the mode set has no mode to plot")
    _parse(quantity, part)
    outline = structure if structure is not None else getattr(modeset, "structure", None)
    columns = _columns(columns, len(modes))
    rows = -(-len(modes) // columns)
    fig, axes = plt.subplots(rows, columns, figsize=(4.2 * columns, 3.5 * rows), squeeze=False)
    for ax, mode in zip(axes.ravel(), modes):
        plot_mode(mode, quantity, part=part, structure=outline, ax=ax,
                  title=f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}")
    for ax in axes.ravel()[len(modes):]:
        ax.set_visible(False)
    fig.suptitle(f"{mode_image(modes[0], quantity, part)[1]}, λ = {modeset.wavelength:g} µm")
    figure: Figure = fig
    return figure


def _columns(columns: int, count: int) -> int:
    if isinstance(columns, bool) or not isinstance(columns, (int, np.integer)) or columns < 1:
        raise ValueError(f"columns must be a positive integer, got {columns!r}")
    return int(min(columns, count))


def index_image(structure_or_raster: object, grid: Grid | None = None, *, component: str = "xx",
                quantity: str = "n") -> tuple[np.ndarray, np.ndarray, np.ndarray, str]:
    """The index profile as drawn by :func:`plot_index`.

    Returns ``(x_edges, y_edges, values, label)``: the diagonal permittivity
    component ``eps[i, i]`` (``component`` ``"xx"``, ``"yy"`` or ``"zz"``)
    sampled where ``E_i`` lives, each value on the pixel its sample owns
    (see :func:`tessaline.structure.raster.pixel_bounds`), shape ``(nx, ny)``;
    `quantity` ``"n"`` gives ``Re sqrt(eps)``, ``"k"`` ``Im sqrt(eps)`` and
    ``"eps"`` ``Re eps``.
    """
    from tessaline.grids.grid import component_on_centres
    from tessaline.structure.geometry import Structure
    from tessaline.structure.raster import MaterialGrid, pixel_bounds, rasterize

    if isinstance(structure_or_raster, MaterialGrid):
        if grid is not None and grid != structure_or_raster.grid:
            raise ValueError("a MaterialGrid carries its own grid; omit grid= or pass the grid it was made on")
        raster = structure_or_raster
    elif isinstance(structure_or_raster, Structure):
        if grid is None:
            raise ValueError("plot_index of a Structure needs the grid to sample it on: plot_index(structure, grid)")
        raster = rasterize(structure_or_raster, grid)
    else:
        raise TypeError(f"plot_index needs a Structure (with a grid) or a MaterialGrid, got {structure_or_raster!r}")
    names = {"xx": 0, "yy": 1, "zz": 2}
    if component not in names:
        raise ValueError(f"unknown component {component!r}; use one of {', '.join(map(repr, names))}")
    if quantity not in INDEX_QUANTITIES:
        raise ValueError(f"unknown quantity {quantity!r}; use one of {', '.join(map(repr, INDEX_QUANTITIES))}")
    i = names[component]
    eps = raster.eps[i, i]
    values = {"n": np.real(np.sqrt(eps)), "k": np.imag(np.sqrt(eps)), "eps": np.real(eps)}[quantity]
    on_x, on_y = component_on_centres(("ex", "ey", "ez")[i])
    _, xlo, xhi = pixel_bounds(raster.grid.x_edges, on_x)
    _, ylo, yhi = pixel_bounds(raster.grid.y_edges, on_y)
    label = {"n": "n", "k": "κ (Im n)", "eps": "Re ε"}[quantity] + f" ({component})"
    return np.append(xlo, xhi[-1]), np.append(ylo, yhi[-1]), values, label


def plot_index(structure_or_raster: object, grid: Grid | None = None, *, component: str = "xx",
               quantity: str = "n", ax: Axes | None = None, cmap: str | None = None,
               title: str | None = None) -> Axes:
    """Show the index profile of a structure (rasterised on `grid`) or of a raster, outlined.

    Parameters
    ----------
    structure_or_raster : Structure or MaterialGrid
    grid : Grid, optional
        Needed for a Structure; a MaterialGrid carries its own.
    component : {"xx", "yy", "zz"}
        Which diagonal permittivity component, at the position of its field.
    quantity : {"n", "k", "eps"}
        Real index (default), extinction coefficient or real permittivity;
        see :func:`index_image`.
    ax, cmap, title : optional

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    x_edges, y_edges, values, label = index_image(structure_or_raster, grid, component=component, quantity=quantity)
    if ax is None:
        _, ax = plt.subplots(figsize=(5.5, 4.5))
    mesh = ax.pcolormesh(x_edges, y_edges, values.T, shading="flat", cmap=cmap or "viridis")
    ax.figure.colorbar(mesh, ax=ax, label=label)
    _draw_outlines(ax, structure_or_raster)
    ax.set_xlim(x_edges[0], x_edges[-1])
    ax.set_ylim(y_edges[0], y_edges[-1])
    ax.set_aspect("equal")
    ax.set_xlabel("x (µm)")
    ax.set_ylabel("y (µm)")
    ax.set_title(title if title is not None else "index profile")
    return ax


def save_mode_png(mode: Mode, path: str, quantity: str = "|E|", *, part: str | None = None,
                  structure: object = None, dpi: int = 120) -> Figure:
    """Plot a mode and write it to a PNG file; returns the figure (already closed)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    plot_mode(mode, quantity, part=part, structure=structure, ax=ax)
    fig.tight_layout()
    fig.savefig(path, dpi=dpi, format="png")
    plt.close(fig)
    figure: Figure = fig
    return figure
