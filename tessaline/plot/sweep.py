"""Figures of sweeps: effective and group index of every track against the swept parameter.

Matplotlib is imported only when a figure is drawn.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from tessaline.sweep.result import SweepResult


def _group_index(result: SweepResult) -> np.ndarray | None:
    """The modes' own group index where any is known, else the tracked curve's
    (wavelength sweeps of two points or more), else None."""
    if np.isfinite(result.group_index).any():
        return result.group_index
    if result.parameter_name == "wavelength" and result.points >= 2:
        return result.group_index_fd
    return None


def plot_sweep(result: SweepResult, path: str | os.PathLike[str] | None = None, *, axes: Any = None,
               dpi: int = 120, fmt: str | None = None) -> Any:
    """Draw ``neff`` and the group index of each track against the swept parameter.

    Parameters
    ----------
    result : SweepResult
    path : str or path, optional
        File to write; the format follows its suffix (or `fmt`). The figure is
        closed after writing.
    axes : sequence of two matplotlib Axes, optional
        Where to draw neff and ng; by default a new figure with two panels
        side by side (one panel when no group index is known: a geometry
        sweep of modes without their own group index).
    dpi : int
        Resolution of raster formats.
    fmt : str, optional
        Format name for matplotlib (``"png"``, ``"pdf"`` ...) instead of the suffix.

    Returns
    -------
    matplotlib.figure.Figure
    """
    ng = _group_index(result)
    panels = 2 if ng is not None else 1
    if axes is None:
        try:
            import matplotlib.pyplot as plt
        except ImportError:  # pragma: no cover - depends on the installation
            raise ImportError("plotting needs matplotlib; install it with 'pip install tessaline[plot]'") from None
        figure, created = plt.subplots(1, panels, figsize=(5.0 * panels, 4.0), squeeze=False)
        axes = list(created[0])
    else:
        axes = list(axes)
        if len(axes) < panels:
            raise ValueError(f"plot_sweep needs {panels} axes (neff and ng), got {len(axes)}")
        figure = axes[0].figure
    unit = " (µm)" if result.parameter_name == "wavelength" else ""
    x = result.parameter
    for track, label in enumerate(result.labels):
        line = axes[0].plot(x, result.neff[:, track].real, marker="o", markersize=3, label=label or f"track {track}")
        if ng is not None:
            axes[1].plot(x, ng[:, track], marker="o", markersize=3, color=line[0].get_color(), label=label)
    axes[0].set_ylabel("effective index")
    if ng is not None:
        axes[1].set_ylabel("group index")
    for ax in axes[:panels]:
        ax.set_xlabel(result.parameter_name + unit)
        ax.grid(True, alpha=0.3)
    if result.tracks:
        axes[0].legend(fontsize="small")
    figure.tight_layout()
    if path is not None:
        figure.savefig(os.fspath(path), dpi=dpi, format=fmt)
        try:
            import matplotlib.pyplot as plt

            plt.close(figure)
        except ImportError:  # pragma: no cover
            pass
    return figure
