"""The solve: :func:`solve` and :class:`ModeSolver` compose plan, session, search and
post-processing into a :class:`~tessaline.modes.ModeSet`."""

from tessaline.solver.convergence import convergence_study
from tessaline.solver.mode_solver import ModeSolver, NearSolve, solve

__all__ = ["ModeSolver", "NearSolve", "convergence_study", "solve"]
