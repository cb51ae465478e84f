"""The convergence study: ``solve(..., accuracy=)`` with every level kept, for
tables and figures (:class:`~tessaline.accuracy.convergence.ConvergenceStudy`)."""

from __future__ import annotations

from typing import Any

from tessaline.accuracy.convergence import ConvergenceStudy, study_of
from tessaline.accuracy.study import solve_to_accuracy
from tessaline.grids.grid import Grid
from tessaline.solver.mode_solver import ModeSolver
from tessaline.structure.geometry import Structure


def convergence_study(structure: Any, grid: Grid | None, wavelength: float, accuracy: float,
                      num_modes: int | None = None, neff_guess: float | None = None, **options: Any) -> ConvergenceStudy:
    """Run ``solve(..., accuracy=)`` and keep every level.

    Parameters
    ----------
    structure, grid, wavelength, accuracy, num_modes, neff_guess
        As for :func:`tessaline.solve`.
    **options
        :class:`~tessaline.solver.ModeSolver` options (``pml``, ``walls`` ...)
        and ``direction``, ``include_unguided``, ``progress``, plus
        ``max_levels``, ``max_cells``, ``level_factors`` and ``time_budget`` (see
        :func:`tessaline.accuracy.study.solve_to_accuracy`).

    Returns
    -------
    ConvergenceStudy
    """
    solve_keys = ("direction", "include_unguided", "progress")
    caps = {k: options.pop(k) for k in ("max_levels", "max_cells", "level_factors", "time_budget")
            if k in options}
    solve_options = {k: options.pop(k) for k in solve_keys if k in options}
    modes, records = solve_to_accuracy(structure, grid, wavelength, accuracy, num_modes, neff_guess, options,
                                       solve_options, make_solver=ModeSolver, **caps)
    irregular = isinstance(structure, Structure) and any(shape.curved for shape in structure.shapes)
    return study_of(modes, records, irregular)
