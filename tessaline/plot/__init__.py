"""Figures (matplotlib, ``pip install tessaline[plot]``): mode fields, index profiles and sweeps."""

from tessaline.plot.modes import (
    index_image,
    mode_image,
    mode_window,
    plot_index,
    plot_mode,
    plot_mode_fields,
    plot_modes,
    save_mode_png,
    structure_window,
)
from tessaline.plot.sweep import plot_sweep

__all__ = ["index_image", "mode_image", "mode_window", "plot_index", "plot_mode", "plot_mode_fields", "plot_modes",
           "plot_sweep", "save_mode_png", "structure_window"]
