"""Plots of modes over the cross-section (needs matplotlib: ``pip install tessaline[plot]``)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from tessaline.grid import COMPONENTS

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    # For annotations only: ModeSet.plot imports this module, so a run-time
    # import of tessaline.modes here would close a cycle.
    from tessaline.geometry import Structure
    from tessaline.modes import Mode

_QUANTITIES = ("|E|", "|H|") + COMPONENTS


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:  # pragma: no cover - depends on the installation
        raise ImportError("plotting needs matplotlib; install it with 'pip install tessaline[plot]'") from None
    return plt


def mode_image(mode: Mode, quantity: str = "|E|") -> tuple[np.ndarray, str]:
    """The array shown for `quantity` on the cell centres, and its colour-bar label.

    Parameters
    ----------
    mode : Mode
    quantity : str
        ``"|E|"`` or ``"|H|"`` for the field magnitude, a component name
        (``"ex"`` ... ``"hz"``) for its real part, or ``"|ex|"`` for the
        modulus of one component.
    """
    key = quantity.lower()
    if key in ("|e|", "|h|"):
        names = ("ex", "ey", "ez") if key == "|e|" else ("hx", "hy", "hz")
        image = np.sqrt(sum(np.abs(mode.at_centres(c)) ** 2 for c in names))
        return image, key.upper()
    if key.startswith("|") and key.endswith("|") and key[1:-1] in COMPONENTS:
        name = key[1:-1]
        return np.abs(mode.at_centres(name)), f"|{name[0].upper()}{name[1]}|"
    if key in COMPONENTS:
        return np.real(mode.at_centres(key)), f"Re {key[0].upper()}{key[1]}"
    raise ValueError(f"unknown quantity {quantity!r}; use '|E|', '|H|', a component such as 'ey', or '|ey|'")


def plot_mode(
    mode: Mode,
    quantity: str = "|E|",
    *,
    structure: Structure | None = None,
    ax: Axes | None = None,
    cmap: str | None = None,
    title: str | None = None,
) -> Axes:
    """Show a field quantity of a mode over the cross-section, the structure outlined.

    Parameters
    ----------
    mode : Mode
    quantity : str
        See :func:`mode_image`.
    structure : Structure, optional
        Shapes to outline in white.
    ax : matplotlib Axes, optional
        Axes to draw into; a new figure is made otherwise.
    cmap : str, optional
        Colour map; a diverging one is chosen for signed components.
    title : str, optional

    Returns
    -------
    matplotlib.axes.Axes
    """
    plt = _pyplot()
    if ax is None:
        _, ax = plt.subplots(figsize=(5.5, 4.5))
    image, label = mode_image(mode, quantity)
    grid = mode.grid
    signed = quantity.lower() in COMPONENTS
    if signed:
        limit = float(np.max(np.abs(image))) or 1.0
        mesh = ax.pcolormesh(grid.x_edges, grid.y_edges, image.T, cmap=cmap or "RdBu_r", vmin=-limit, vmax=limit,
                             shading="flat")
    else:
        mesh = ax.pcolormesh(grid.x_edges, grid.y_edges, image.T, cmap=cmap or "magma", shading="flat")
    ax.figure.colorbar(mesh, ax=ax, label=label)
    if structure is not None:
        for shape in structure.shapes:
            outline = shape.outline()
            ax.plot(outline[:, 0], outline[:, 1], color="white", linewidth=0.8)
    ax.set_xlim(grid.x_span)
    ax.set_ylim(grid.y_span)
    ax.set_aspect("equal")
    ax.set_xlabel("x (µm)")
    ax.set_ylabel("y (µm)")
    ax.set_title(title if title is not None else
                 f"{mode.label or 'mode'}: neff = {mode.neff.real:.5f}, λ = {mode.wavelength:g} µm")
    return ax


def save_mode_png(mode: Mode, path: str, quantity: str = "|E|", *, structure: Structure | None = None,
                  dpi: int = 120) -> Figure:
    """Plot a mode and write it to a PNG file; returns the figure (already closed)."""
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(5.5, 4.5))
    plot_mode(mode, quantity, structure=structure, ax=ax)
    fig.tight_layout()
    fig.savefig(path, dpi=dpi, format="png")
    plt.close(fig)
    figure: Figure = fig
    return figure
