"""Sweeps: modes tracked through a list of wavelengths or a family of geometries.

:func:`sweep_wavelengths` (also :meth:`ModeSolver.sweep`) follows the modes of
one structure through wavelengths, :func:`sweep_geometry` those of a family
of structures (a width, a thickness) at one wavelength. Both return a
:class:`SweepResult`; how the points are solved and joined is in
:mod:`tessaline.sweep.run`, how modes are followed in :mod:`tessaline.sweep.tracking`.
"""

from __future__ import annotations

import concurrent.futures
from collections.abc import Callable, Mapping
from typing import Any

from tessaline.grids import checks
from tessaline.grids.grid import Grid
from tessaline.solver.mode_solver import ModeSolver
from tessaline.structure.geometry import Structure
from tessaline.structure.raster import MaterialGrid
from tessaline.sweep.result import (
    SweepResult,
)
from tessaline.sweep.run import (
    Progress,
    _check_wavelength,
    _Point,
    _run,
    _swept_values,
)


def sweep_geometry(
    make_structure: Callable[[float], Structure],
    parameters: object,
    grid_rule: Grid | Callable[[float], Grid],
    wavelength: float,
    num_modes: int | None = None,
    neff_guess: float | None = None,
    *,
    parameter_name: str = "parameter",
    direction: str = "+",
    keep_fields: bool = False,
    progress: Progress | None = None,
    progress_bar: bool | None = None,
    executor: concurrent.futures.Executor | None = None,
    workers: int | None = None,
    solver_options: Mapping[str, Any] | None = None,
) -> SweepResult:
    """Modes tracked through a family of structures at one wavelength.

    Parameters
    ----------
    make_structure : callable
        From a parameter value (a width in micrometres, say) to a Structure.
    parameters : sequence of float
        The values, strictly increasing or decreasing.
    grid_rule : Grid or callable
        One grid for every point, or a function from the parameter to a Grid.
        Modes on different grids are compared after linear interpolation.
    wavelength : float
        Vacuum wavelength in micrometres.
    parameter_name : str
        Name of the parameter in the result and its table.
    solver_options : mapping, optional
        Keyword arguments of :class:`ModeSolver` (pml, walls, formulation ...).
    num_modes, neff_guess, direction, keep_fields, progress, progress_bar, executor, workers
        As in :func:`sweep_wavelengths`.

    Returns
    -------
    SweepResult

    Raises
    ------
    ValueError, TypeError, SweepError
        As :func:`sweep_wavelengths`; every structure and grid is built and
        checked before any solve.
    SweepInterrupted
        On Ctrl-C, at once, with the finished points in ``.partial``.
    """
    if not callable(make_structure):
        raise TypeError(f"make_structure must be a function from the parameter to a Structure, got "
                        f"{make_structure!r}")
    if not isinstance(grid_rule, Grid) and not callable(grid_rule):
        raise TypeError(f"grid_rule must be a Grid or a function from the parameter to a Grid, got {grid_rule!r}")
    if not isinstance(parameter_name, str) or not parameter_name:
        raise TypeError(f"parameter_name must be a non-empty str, got {parameter_name!r}")
    options = dict(solver_options or {})
    values = _swept_values(parameters, "parameters")
    wavelength = checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
    points = []
    for i, value in enumerate(values):
        where = f"{parameter_name} {value:g} (point {i + 1})"
        structure = make_structure(float(value))
        if not isinstance(structure, (Structure, MaterialGrid)):
            raise TypeError(f"make_structure returned {structure!r} at {where}; it must return a Structure")
        grid = grid_rule if isinstance(grid_rule, Grid) else grid_rule(float(value))
        if not isinstance(grid, Grid):
            raise TypeError(f"grid_rule returned {grid!r} at {where}; it must return a Grid")
        try:
            solver = ModeSolver(structure, grid, **options)
        except ValueError as error:
            raise ValueError(f"{where}: {error}") from None
        _check_wavelength(solver, wavelength, where)
        points.append(_Point(solver, wavelength, float(value)))
    return _run(points, parameter_name, num_modes, neff_guess, direction, keep_fields, progress, progress_bar,
                executor, workers)
