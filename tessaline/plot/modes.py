"""Plots of modes and index profiles over the cross-section (needs matplotlib: ``pip install tessaline[plot]``).

Quantities of a mode (:func:`mode_image`), all on the cell centres (a
component is interpolated there from its own position, see
:meth:`Mode.at_centres <tessaline.modes.Mode.at_centres>`):

- ``"|E|"``, ``"|H|"``: magnitude of the electric or magnetic field vector;
- ``"intensity"``: ``|Ex|^2 + |Ey|^2 + |Ez|^2``;
- ``"sz"``: the z component of ``Re(E x H*)``, the power flux density
  (W/um^2 for a mode carrying 1 W: the modes are normalised so that it
  integrates to 1 over the cross-section, up to the sign of the direction);
- a component ``"ex"`` ... ``"hz"`` with a `part`: ``"abs"`` (its magnitude,
  the default), ``"real"``, ``"imag"`` or ``"phase"`` (radians, blank where
  the component is negligible). ``"|ex|"`` is the same as ``"ex"`` with
  ``part="abs"``.

The magnitude is the default for a component because a mode's overall phase
is arbitrary: the real part of Ez or Hz, which are in quadrature with the
transverse fields, is mostly numerical noise.

Units: with that normalisation E is in V/um and H in A/um for a mode carrying
1 W (a mode of a reduced symmetric domain carries it over the domain solved),
so the colour bars say "at 1 W"; axes are in micrometres.

Window: a mode plot shows by default the part of the window that holds the
mode, see :func:`mode_window`; ``window="full"`` shows the whole grid. An
index plot shows the structure's shapes (:func:`structure_window`) or, with
``window="full"``, the whole grid. Figures made here use matplotlib's
constrained layout (its ``"compressed"`` variant, made for equal-aspect
images), so that colour bars, their labels and titles do not overlap the
neighbouring panels; a zoomed window is grown to an aspect ratio within
:data:`ZOOM_ASPECTS` for that, a whole window far taller or flatter than that
range may still crowd its title.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

from tessaline.grids.grid import COMPONENTS, Grid

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    # For annotations only: ModeSet.plot imports this module, so a run-time
    # import of tessaline.modes here would close a cycle.
    from tessaline.modes.mode_set import Mode, ModeSet

QUANTITIES = ("|E|", "|H|", "intensity", "sz") + COMPONENTS
PARTS = ("abs", "real", "imag", "phase")
INDEX_QUANTITIES = ("n", "k", "eps")
# Units of the electric and magnetic fields of a mode normalised to 1 W (see the module notes).
_FIELD_UNITS = {"e": "V/µm", "h": "A/µm"}
# Phase is drawn only where a component exceeds this share of its largest
# magnitude: below it the phase of rounding noise would fill the picture.
PHASE_FLOOR = 1e-3
# Panels of :func:`plot_mode_fields` by default.
DEFAULT_PANELS = ("|E|", "ex", "ey", "ez", "|H|", "sz")
# What a mode plot shows: the part of the window holding the mode, or all of it.
MODE_WINDOWS = ("mode", "full")
# What an index plot shows: the structure's shapes, or the whole window.
INDEX_WINDOWS = ("structure", "full")
# Share of the mode's power flux inside the zoomed window before padding: the 1 %
# left out is tail that would only fill the picture with near-blank cells.
ZOOM_POWER_SHARE = 0.99
# Padding on each side, as a share of the box's size: |E|, the square root of the
# flux, is still about a fifth of its peak at the edge of a Gaussian's 99 % box,
# and 25 % more brings it to a few percent, where the picture looks blank.
ZOOM_MARGIN = 0.25
# A shape overlapping the power box is shown whole along an axis when it spans at
# most this many times the box there (and does not run out of the window on a side
# the power does not reach): a core is, a slab or a substrate is not and would undo
# the zoom.
FEATURE_SPAN_LIMIT = 3.0
# Fewest cells a zoomed window spans along each axis, so that a mode squeezed into
# a cell or two is still shown with the cells around it.
MIN_ZOOM_CELLS = 8
# Largest width and height in inches of the image of one panel: the image keeps
# the window's aspect ratio within them.
PANEL_IMAGE_WIDTH = 3.4
PANEL_IMAGE_HEIGHT = 4.2
# Least width in inches: a panel title such as "TE0: neff = 2.44969" fits above it.
PANEL_IMAGE_LEAST_WIDTH = 2.4
# Least height in inches: a colour bar's label such as "|E| (V/µm at 1 W)" fits beside it.
PANEL_IMAGE_LEAST_HEIGHT = 1.6
# Room in inches around a panel's image for its title, tick labels, axis labels
# and colour bar (width, height).
PANEL_FRAME = (1.6, 1.0)
# Room in inches above the panels of a figure for its own title.
SUPTITLE_HEIGHT = 0.4
# Aspect ratios (height / width) a zoomed window is grown to stay within, so that
# its image fills a panel of the sizes above: a tall, narrow image would leave its
# title hanging over the colour bar, a flat one a colour bar far taller than itself.
ZOOM_ASPECTS = (PANEL_IMAGE_LEAST_HEIGHT / PANEL_IMAGE_WIDTH, PANEL_IMAGE_HEIGHT / PANEL_IMAGE_LEAST_WIDTH)

# Matplotlib's layout engine for the figures made here: the constrained layout,
# which makes room for titles, labels and colour bars so that they do not overlap
# the neighbouring panels, in its variant for equal-aspect images ("compressed"):
# the plain one lays the panels out before their images shrink to the aspect ratio,
# and where width and height both limit an image it can push a label off the
# figure or a colour bar onto its image.
FIGURE_LAYOUT = "compressed"

Window = tuple[tuple[float, float], tuple[float, float]]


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
    """The array shown for `quantity` on the cell centres, shape (nx, ny), and its colour-bar label
    with the unit (``"|E| (V/µm at 1 W)"``, ``"arg Ez (rad)"`` ...).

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
    TypeError
        For a quantity that is not a str, or a `mode` that is not a Mode.
    """
    _check_mode(mode)
    key, part = _parse(quantity, part)
    if key in ("|e|", "|h|"):
        names = ("ex", "ey", "ez") if key == "|e|" else ("hx", "hy", "hz")
        image = np.sqrt(sum(np.abs(mode.at_centres(c)) ** 2 for c in names))
        return image, f"{key.upper()} ({_FIELD_UNITS[key[1]]} at 1 W)"
    if key == "intensity":
        return mode.electric_intensity(), "|E|² (V²/µm² at 1 W)"
    if key == "sz":
        return _power_flux(mode), "Sz (W/µm² at 1 W)"
    values = mode.at_centres(key)
    title = _component_title(key)
    unit = f" ({_FIELD_UNITS[key[0]]} at 1 W)"
    if part == "abs":
        return np.abs(values), f"|{title}|{unit}"
    if part == "real":
        return np.real(values), f"Re {title}{unit}"
    if part == "imag":
        return np.imag(values), f"Im {title}{unit}"
    magnitude = np.abs(values)
    floor = PHASE_FLOOR * float(magnitude.max()) if magnitude.size else 0.0
    phase = np.where(magnitude > floor, np.angle(values), np.nan)
    return phase, f"arg {title} (rad)"


def _quantity_name(label: str) -> str:
    """A colour-bar label without its unit, for a panel's title."""
    return label.split(" (", 1)[0]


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


def _power_flux(mode: Mode) -> np.ndarray:
    """``Re(E x H*) . z`` on the cell centres, shape (nx, ny)."""
    flux = mode.at_centres("ex") * np.conj(mode.at_centres("hy")) - mode.at_centres("ey") * np.conj(
        mode.at_centres("hx"))
    return np.real(flux)


def _check_mode(mode: object) -> None:
    """A TypeError unless `mode` is a Mode (checked by its fields and grid: importing
    the class here would close an import cycle, see above)."""
    if not (isinstance(getattr(mode, "grid", None), Grid) and callable(getattr(mode, "at_centres", None))):
        raise TypeError(f"mode must be a Mode (one of a ModeSet), got {mode!r}")


def _full_window(grid: Grid) -> Window:
    return (grid.x_span, grid.y_span)


def _share_cells(weights: np.ndarray, tail: float) -> tuple[int, int]:
    """First and last cell of the shortest run that leaves at most `tail` of the
    total weight out on each side."""
    cumulative = np.cumsum(weights) / weights.sum()
    first = int(np.searchsorted(cumulative, tail, side="right"))
    last = int(np.searchsorted(cumulative, 1.0 - tail, side="left"))
    return min(first, weights.size - 1), min(max(last, first), weights.size - 1)


def _power_box(mode: Mode) -> Window | None:
    """The box holding :data:`ZOOM_POWER_SHARE` of the mode's power flux, None
    for a mode without any (all-zero or non-finite fields)."""
    grid = mode.grid
    power = np.abs(_power_flux(mode)) * grid.cell_areas()
    total = float(power.sum())
    if not (np.isfinite(total) and total > 0):
        return None
    # A quarter of the share left out per side and axis: the box then misses at most all of it.
    tail = (1.0 - ZOOM_POWER_SHARE) / 4
    x0, x1 = _share_cells(power.sum(axis=1), tail)
    y0, y1 = _share_cells(power.sum(axis=0), tail)
    return ((float(grid.x_edges[x0]), float(grid.x_edges[x1 + 1])),
            (float(grid.y_edges[y0]), float(grid.y_edges[y1 + 1])))


def _clipped_bounds(outline: np.ndarray, grid: Grid) -> Window | None:
    """An outline's bounding box cut to the grid's window, None when it lies outside."""
    if outline.ndim != 2 or len(outline) == 0:
        return None
    (gx0, gx1), (gy0, gy1) = grid.x_span, grid.y_span
    x0, x1 = max(float(outline[:, 0].min()), gx0), min(float(outline[:, 0].max()), gx1)
    y0, y1 = max(float(outline[:, 1].min()), gy0), min(float(outline[:, 1].max()), gy1)
    if x0 > x1 or y0 > y1:
        return None
    return ((x0, x1), (y0, y1))


def _is_feature(shape: tuple[float, float], box: tuple[float, float], window: tuple[float, float]) -> bool:
    """Whether a shape's extent along an axis belongs in the zoomed window: no more
    than :data:`FEATURE_SPAN_LIMIT` times the power box's, and not running out of the
    window where the power box stops short of its edge (a slab, a substrate)."""
    (lo, hi), (b0, b1), (w0, w1) = shape, box, window
    runs_out = (lo <= w0 < b0) or (b1 < w1 <= hi)
    return not runs_out and hi - lo <= FEATURE_SPAN_LIMIT * (b1 - b0)


def _with_features(box: Window, structure: object, grid: Grid) -> Window:
    """`box` grown, axis by axis, over the shapes it overlaps that are features
    there (see :func:`_is_feature`)."""
    windows = (grid.x_span, grid.y_span)
    grown = [list(box[0]), list(box[1])]
    for outline in outlines_of(structure):
        bounds = _clipped_bounds(outline, grid)
        if bounds is None or not all(lo <= b1 and hi >= b0 for (lo, hi), (b0, b1) in zip(bounds, box)):
            continue
        for axis in (0, 1):
            if _is_feature(bounds[axis], box[axis], windows[axis]):
                lo, hi = bounds[axis]
                grown[axis] = [min(grown[axis][0], lo), max(grown[axis][1], hi)]
    return ((grown[0][0], grown[0][1]), (grown[1][0], grown[1][1]))


def _padded_axis(edges: np.ndarray, lo: float, hi: float) -> tuple[float, float]:
    """``[lo, hi]`` padded by :data:`ZOOM_MARGIN`, widened to :data:`MIN_ZOOM_CELLS`
    cells, cut to the window."""
    pad = ZOOM_MARGIN * (hi - lo)
    lo, hi = max(lo - pad, float(edges[0])), min(hi + pad, float(edges[-1]))
    cells = edges.size - 1
    first = int(np.clip(np.searchsorted(edges, lo, side="right") - 1, 0, cells - 1))
    last = int(np.clip(np.searchsorted(edges, hi, side="left") - 1, first, cells - 1))
    short = MIN_ZOOM_CELLS - (last - first + 1)
    if short > 0:
        first = max(first - short // 2, 0)
        last = min(first + MIN_ZOOM_CELLS - 1, cells - 1)
        first = max(last - MIN_ZOOM_CELLS + 1, 0)
        lo, hi = min(lo, float(edges[first])), max(hi, float(edges[last + 1]))
    return lo, hi


def _widened(span: tuple[float, float], size: float, limits: tuple[float, float]) -> tuple[float, float]:
    """`span` grown about its centre to `size` (when smaller), kept inside `limits`."""
    lo, hi = span
    if hi - lo >= size:
        return span
    lo, hi = lo - (size - (hi - lo)) / 2, hi + (size - (hi - lo)) / 2
    shift = max(limits[0] - lo, 0.0) - max(hi - limits[1], 0.0)
    return max(lo + shift, limits[0]), min(hi + shift, limits[1])


def _padded(box: Window, grid: Grid) -> Window:
    """`box` padded and widened to whole cells (:func:`_padded_axis`), then grown
    to an aspect ratio within :data:`ZOOM_ASPECTS`."""
    x, y = _padded_axis(grid.x_edges, *box[0]), _padded_axis(grid.y_edges, *box[1])
    low, high = ZOOM_ASPECTS
    x = _widened(x, (y[1] - y[0]) / high, grid.x_span)
    y = _widened(y, (x[1] - x[0]) * low, grid.y_span)
    return (x, y)


def mode_window(mode: Mode, structure: object = None) -> Window:
    """The part of the mode's window a mode plot shows by default, ``((x0, x1), (y0, y1))`` in µm.

    It is the box holding :data:`ZOOM_POWER_SHARE` of the mode's power flux
    ``|Re(E x H*) . z|``, grown over the shapes of `structure` it overlaps
    that are no more than :data:`FEATURE_SPAN_LIMIT` times its size along an
    axis and do not run out of the window there (so the core shows whole, a
    slab or substrate across the window does not widen it), padded by
    :data:`ZOOM_MARGIN` of its size on each side, at least
    :data:`MIN_ZOOM_CELLS` cells across, grown about its centre to an aspect
    ratio within :data:`ZOOM_ASPECTS` and cut to the grid's window. A mode
    without power flux gets the whole window.

    Parameters
    ----------
    mode : Mode
    structure : Structure or MaterialGrid, optional
        Shapes to keep whole (see :func:`outlines_of`).

    Returns
    -------
    ((float, float), (float, float))
        The x and y limits.

    Raises
    ------
    TypeError
        For a `mode` that is not a Mode.
    """
    _check_mode(mode)
    box = _power_box(mode)
    if box is None:
        return _full_window(mode.grid)
    return _padded(_with_features(box, structure, mode.grid), mode.grid)


def _inside(bounds: Window, grid: Grid) -> bool:
    """Whether a shape's box stays off every edge of the window."""
    return all(w0 < lo and hi < w1 for (lo, hi), (w0, w1) in zip(bounds, (grid.x_span, grid.y_span)))


def structure_window(structure: object, grid: Grid) -> Window:
    """The part of `grid` an index plot shows by default, ``((x0, x1), (y0, y1))`` in µm.

    The box around the shapes of the structure that lie inside the window
    (cores, not a substrate or cladding that runs out of it), grown over the
    shapes that touch it as :func:`mode_window` grows over them (the slab
    under a ridge, along its thickness) and padded as it pads; the whole
    window for a structure without such shapes (a graded profile, a slab
    alone).

    Raises
    ------
    TypeError
        For a `grid` that is not a Grid.
    """
    if not isinstance(grid, Grid):
        raise TypeError(f"grid must be a Grid, got {grid!r}")
    boxes = [b for b in (_clipped_bounds(o, grid) for o in outlines_of(structure)) if b is not None]
    cores = [b for b in boxes if _inside(b, grid)]
    if not cores:
        return _full_window(grid)
    return _padded(_with_features(_union(cores), structure, grid), grid)


def _union(windows: list[Window]) -> Window:
    return ((min(w[0][0] for w in windows), max(w[0][1] for w in windows)),
            (min(w[1][0] for w in windows), max(w[1][1] for w in windows)))


def _choice(value: object, name: str, choices: tuple[str, ...]) -> str:
    """`value` if it is one of `choices`, else a TypeError or ValueError naming `name`."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, one of {', '.join(map(repr, choices))}; got {value!r}")
    if value not in choices:
        raise ValueError(f"unknown {name} {value!r}; use one of {', '.join(map(repr, choices))}")
    return value


def _shown_window(mode: Mode, structure: object, window: str) -> Window:
    """The limits a mode plot with ``window=`` `window` uses."""
    _check_mode(mode)
    if _choice(window, "window", MODE_WINDOWS) == "full":
        return _full_window(mode.grid)
    return mode_window(mode, structure)


def _panel_size(window: Window) -> tuple[float, float]:
    """Figure inches of one panel showing `window` at equal aspect, with its frame."""
    (x0, x1), (y0, y1) = window
    aspect = (y1 - y0) / (x1 - x0)
    scale = min(PANEL_IMAGE_WIDTH, PANEL_IMAGE_HEIGHT / aspect)
    width = max(scale, PANEL_IMAGE_LEAST_WIDTH)
    height = max(scale * aspect, PANEL_IMAGE_LEAST_HEIGHT)
    return width + PANEL_FRAME[0], height + PANEL_FRAME[1]


def _frame(ax: Axes, window: Window) -> None:
    ax.set_xlim(window[0])
    ax.set_ylim(window[1])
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
    window: str = "mode",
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
        Shapes to outline in white (and to keep whole when zooming).
    ax : matplotlib Axes, optional
        Axes to draw into; a new figure (constrained layout, sized to the
        window shown) is made otherwise.
    cmap : str, optional
        Colour map; by default a sequential one for magnitudes, a diverging
        one (symmetric limits) for real and imaginary parts and a cyclic one
        for the phase.
    title : str, optional
    colorbar : bool
        Draw a colour bar labelled with the quantity and its unit.
    window : {"mode", "full"}
        ``"mode"`` (default) zooms to the region holding the mode's power
        (:func:`mode_window`); ``"full"`` shows the whole grid.

    Returns
    -------
    matplotlib.axes.Axes
        The image is the axes' first collection (a QuadMesh of the values on
        all the cells, transposed as matplotlib expects); the axes' limits
        are the window shown, at equal aspect.

    Raises
    ------
    ValueError
        For an unknown quantity, part or window.
    TypeError
        For a quantity or window that is not a str, or a `mode` that is not a Mode.
    """
    plt = _pyplot()
    image, label = mode_image(mode, quantity, part)
    part = _parse(quantity, part)[1]
    shown = _shown_window(mode, structure, window)
    if ax is None:
        _, ax = plt.subplots(figsize=_panel_size(shown), layout=FIGURE_LAYOUT)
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
    _frame(ax, shown)
    # On two lines, so that the title fits above a narrow window's image.
    ax.set_title(title if title is not None else
                 f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}\nλ = {mode.wavelength:g} µm")
    return ax


def _panel_grid(count: int, columns: int, window: Window) -> tuple[Figure, np.ndarray]:
    """A constrained-layout figure of `count` panels in rows of `columns`, the spare ones hidden."""
    plt = _pyplot()
    rows = -(-count // columns)
    width, height = _panel_size(window)
    fig, axes = plt.subplots(rows, columns, figsize=(width * columns, height * rows + SUPTITLE_HEIGHT), squeeze=False,
                             layout=FIGURE_LAYOUT)
    for ax in axes.ravel()[count:]:
        ax.set_visible(False)
    return fig, axes.ravel()[:count]


def plot_mode_fields(mode: Mode, quantities: tuple[str, ...] = DEFAULT_PANELS, *, part: str | None = None,
                     structure: object = None, columns: int = 3, window: str = "mode") -> Figure:
    """One figure for one mode: a panel per quantity (see :func:`mode_image`).

    `part` applies to the component panels only; every panel shows the same
    `window` (see :func:`plot_mode`). Returns the figure (constrained layout).

    Raises
    ------
    ValueError
        For no quantity, an unknown quantity, part or window, or `columns`
        not a positive integer.
    TypeError
        For a quantity or window that is not a str, or a `mode` that is not a Mode.
    """
    quantities = tuple(quantities)
    if not quantities:
        raise ValueError(f"give at least one quantity, from {', '.join(map(repr, QUANTITIES))}")
    parts = [part if str(q).lower() in COMPONENTS else None for q in quantities]
    for q, p in zip(quantities, parts):
        _parse(q, p)
    columns = _columns(columns, len(quantities))
    shown = _shown_window(mode, structure, window)
    fig, axes = _panel_grid(len(quantities), columns, shown)
    for ax, q, p in zip(axes, quantities, parts):
        plot_mode(mode, q, part=p, structure=structure, ax=ax, window="full",
                  title=_quantity_name(mode_image(mode, q, p)[1]))
        _frame(ax, shown)
    fig.suptitle(f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}{mode.neff.imag:+.1e}j, "
                 f"λ = {mode.wavelength:g} µm")
    return fig


def plot_modes(modeset: ModeSet, quantity: str = "|E|", *, part: str | None = None, structure: object = None,
               columns: int = 3, window: str = "mode") -> Figure:
    """A grid of the modes of a set, one panel per mode showing `quantity`.

    The structure's outlines come from the mode set's raster unless
    `structure` is given. With ``window="mode"`` (default) every panel shows
    the same window, the smallest holding each mode's :func:`mode_window`, so
    that the panels compare directly; ``window="full"`` shows the whole grid.
    Returns the figure (constrained layout).

    Raises
    ------
    ValueError
        For an empty mode set, an unknown quantity, part or window, or
        `columns` not a positive integer.
    TypeError
        For a quantity or window that is not a str.
    """
    modes = list(modeset)
    if not modes:
        raise ValueError("the mode set has no mode to plot")
    _parse(quantity, part)
    outline = structure if structure is not None else getattr(modeset, "structure", None)
    columns = _columns(columns, len(modes))
    shown = _union([_shown_window(mode, outline, window) for mode in modes])
    fig, axes = _panel_grid(len(modes), columns, shown)
    for ax, mode in zip(axes, modes):
        plot_mode(mode, quantity, part=part, structure=outline, ax=ax, window="full",
                  title=f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}")
        _frame(ax, shown)
    fig.suptitle(f"{_quantity_name(mode_image(modes[0], quantity, part)[1])}, λ = {modeset.wavelength:g} µm")
    return fig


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
    # Index and permittivity are relative, without unit: the label says which component they come from.
    label = {"n": f"n = Re √ε{component}", "k": f"κ = Im √ε{component}", "eps": f"Re ε{component}"}[quantity]
    return np.append(xlo, xhi[-1]), np.append(ylo, yhi[-1]), values, label


def plot_index(structure_or_raster: object, grid: Grid | None = None, *, component: str = "xx",
               quantity: str = "n", ax: Axes | None = None, cmap: str | None = None,
               title: str | None = None, window: str = "structure") -> Axes:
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
        Axes to draw into (a new constrained-layout figure otherwise), colour
        map and title.
    window : {"structure", "full"}
        ``"structure"`` (default) zooms to the shapes
        (:func:`structure_window`); ``"full"`` shows the whole grid.

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    ValueError
        For an unknown component, quantity or window, a Structure without a
        grid, or a MaterialGrid with another grid.
    TypeError
        For something else than a Structure or MaterialGrid, or a window
        that is not a str.
    """
    plt = _pyplot()
    _choice(window, "window", INDEX_WINDOWS)
    x_edges, y_edges, values, label = index_image(structure_or_raster, grid, component=component, quantity=quantity)
    raster_grid = grid if grid is not None else getattr(structure_or_raster, "grid")
    shown = _full_window(raster_grid) if window == "full" else structure_window(structure_or_raster, raster_grid)
    if ax is None:
        _, ax = plt.subplots(figsize=_panel_size(shown), layout=FIGURE_LAYOUT)
    mesh = ax.pcolormesh(x_edges, y_edges, values.T, shading="flat", cmap=cmap or "viridis")
    ax.figure.colorbar(mesh, ax=ax, label=label)
    _draw_outlines(ax, structure_or_raster)
    _frame(ax, shown)
    ax.set_title(title if title is not None else "index profile")
    return ax


def save_mode_png(mode: Mode, path: str | os.PathLike[str], quantity: str = "|E|", *, part: str | None = None,
                  structure: object = None, dpi: int = 120, window: str = "mode") -> Figure:
    """Plot a mode (see :func:`plot_mode`) and write it to a PNG file; returns the figure, already closed.

    Raises
    ------
    ValueError, TypeError
        As :func:`plot_mode`, and for a `dpi` that is not a positive number.
    OSError
        When the file cannot be written.
    """
    plt = _pyplot()
    if isinstance(dpi, bool) or not isinstance(dpi, (int, float, np.integer, np.floating)) or not 0 < dpi < np.inf:
        raise ValueError(f"dpi must be a positive number of dots per inch, got {dpi!r}")
    shown = _shown_window(mode, structure, window)
    fig, ax = plt.subplots(figsize=_panel_size(shown), layout=FIGURE_LAYOUT)
    try:
        plot_mode(mode, quantity, part=part, structure=structure, ax=ax, window=window)
        fig.savefig(path, dpi=dpi, format="png")
    finally:
        plt.close(fig)
    figure: Figure = fig
    return figure
