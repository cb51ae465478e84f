"""Sweeps: modes tracked through wavelengths (:func:`sweep_wavelengths`, also
:meth:`~tessaline.ModeSolver.sweep`) or a family of geometries (:func:`sweep_geometry`),
serially or in parallel chunks, with the results in a :class:`SweepResult`, and
what finished of a sweep that fails or is interrupted in a :class:`SweepError` or
:class:`SweepInterrupted`."""

from tessaline.sweep.geometry import sweep_geometry
from tessaline.sweep.result import (
    SweepError,
    SweepInterrupted,
    SweepResult,
    beta2_from_dispersion,
    curve_derivatives,
    dispersion_from_curve,
    group_index_from_curve,
)
from tessaline.sweep.run import sweep_wavelengths

__all__ = ["SweepError", "SweepInterrupted", "SweepResult", "beta2_from_dispersion", "curve_derivatives",
           "dispersion_from_curve", "group_index_from_curve", "sweep_geometry", "sweep_wavelengths"]
