"""Figures of sweeps: effective and group index of every track against the swept parameter.

Matplotlib is imported only when a figure is drawn.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np

if TYPE_CHECKING:
    from tessaline.sweep.result import SweepResult

# Wavelengths are in micrometres throughout; "um" is accepted for it as well.
WAVELENGTH_UNIT = "µm"


def _group_index(result: SweepResult) -> np.ndarray | None:
    """The modes' own group index where any is known, else the tracked curve's
    (wavelength sweeps of two points or more), else None."""
    if np.isfinite(result.group_index).any():
        return result.group_index
    if result.parameter_name == "wavelength" and result.points >= 2:
        return result.group_index_fd
    return None


def _axis_label(result: SweepResult, parameter_unit: str | None) -> str:
    """The swept parameter's name with its unit: micrometres for the wavelength,
    `parameter_unit` (or none) for a geometry parameter."""
    if parameter_unit is not None and not isinstance(parameter_unit, str):
        raise TypeError(f"parameter_unit must be a str such as 'µm', got {parameter_unit!r}")
    if result.parameter_name == "wavelength":
        if parameter_unit not in (None, WAVELENGTH_UNIT, "um"):
            raise ValueError(f"parameter_unit {parameter_unit!r} does not apply: a wavelength sweep's "
                             f"parameter is the vacuum wavelength in {WAVELENGTH_UNIT}")
        return f"wavelength ({WAVELENGTH_UNIT})"
    return f"{result.parameter_name} ({parameter_unit})" if parameter_unit else result.parameter_name


def plot_sweep(result: SweepResult, path: str | os.PathLike[str] | None = None, *, axes: Any = None,
               dpi: int = 120, fmt: str | None = None, parameter_unit: str | None = None) -> Any:
    """Draw ``neff`` and the group index of each track against the swept parameter.

    Parameters
    ----------
    result : SweepResult
    path : str or path, optional
        File to write; the format follows its suffix (or `fmt`). The figure is
        closed after writing.
    axes : sequence of two matplotlib Axes, optional
        Where to draw neff and ng; by default a new figure (constrained
        layout) with two panels side by side (one panel when no group index
        is known: a geometry sweep of modes without their own group index).
    dpi : int
        Resolution of raster formats.
    fmt : str, optional
        Format name for matplotlib (``"png"``, ``"pdf"`` ...) instead of the suffix.
    parameter_unit : str, optional
        Unit of a geometry sweep's parameter for the x axis label, such as
        ``"µm"`` (the sweep does not know it; without it the axis shows the
        parameter's name alone). A wavelength sweep is labelled in µm.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    ValueError
        For fewer axes than panels, or a `parameter_unit` other than µm for
        a wavelength sweep.
    TypeError
        For a `parameter_unit` that is not a str.
    OSError
        When `path` cannot be written.
    """
    xlabel = _axis_label(result, parameter_unit)
    ng = _group_index(result)
    panels = 2 if ng is not None else 1
    if axes is None:
        plt = _pyplot()
        figure, created = plt.subplots(1, panels, figsize=(5.0 * panels, 4.0), squeeze=False, layout="constrained")
        axes = list(created[0])
    else:
        axes = list(axes)
        if len(axes) < panels:
            raise ValueError(f"plot_sweep needs {panels} axes (neff and ng), got {len(axes)}")
        figure = axes[0].figure
    x = result.parameter
    for track, label in enumerate(result.labels):
        line = axes[0].plot(x, result.neff[:, track].real, marker="o", markersize=3, label=label or f"track {track}")
        if ng is not None:
            axes[1].plot(x, ng[:, track], marker="o", markersize=3, color=line[0].get_color(), label=label)
    axes[0].set_ylabel("neff")
    if ng is not None:
        axes[1].set_ylabel("group index")
    for ax in axes[:panels]:
        ax.set_xlabel(xlabel)
        ax.grid(True, alpha=0.3)
    if result.tracks:
        axes[0].legend(fontsize="small")
    if path is not None:
        try:
            figure.savefig(os.fspath(path), dpi=dpi, format=fmt)
        finally:
            _pyplot().close(figure)
    return figure


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:  # pragma: no cover - depends on the installation
        raise ImportError("plotting needs matplotlib; install it with 'pip install tessaline[plot]'") from None
    return plt
