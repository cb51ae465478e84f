"""The engine: the compiled problem object and what a solve makes of it.

:class:`Problem` keeps the assembled operator and the LU factors of one shift;
the session owns problems and factors for one wavelength, and the plan says what
a wavelength, a grid, a bend or a symmetry plane makes of the problem.
"""

from tessaline.engine.problem import (
    DEFAULT_TOLERANCE,
    REFINE_TOLERANCE,
    EngineResult,
    EngineSettings,
    Problem,
    SolveStatistics,
    default_start_vector,
)

__all__ = ["DEFAULT_TOLERANCE", "REFINE_TOLERANCE", "EngineResult", "EngineSettings", "Problem", "SolveStatistics",
           "default_start_vector"]
