"""The session of one solve: the engine problems built for a wavelength and the factors they keep.

A session owns one engine :class:`~tessaline.engine.problem.Problem` per plan,
built on first use and kept, so that later requests on the same plan reuse the
operator and, at the same shift, its LU factors. Problems handed to a caller
(the factors a sweep preconditions later points with) are marked kept and
survive :meth:`Session.release`.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field

from tessaline.engine.plan import Plan
from tessaline.engine.pml import engine_omega
from tessaline.engine.problem import Problem

Progress = Callable[[str], None]


@dataclass(eq=False)
class Preconditioner:
    """An engine problem whose LU factors, shifted to `neff`, precondition later points."""

    problem: Problem
    neff: float


@dataclass(frozen=True, eq=False)
class FollowStep:
    """One mode followed at a point: the solves it took and the preconditioner it used."""

    applications: int
    preconditioner: Preconditioner


@dataclass
class Session:
    """One solve call: its wavelength and direction, and the engine problems
    built for it (one per plan)."""

    wavelength: float
    direction: str
    report: Progress = field(default=lambda _text: None)
    problems: dict[int, tuple[Plan, Problem]] = field(default_factory=dict)
    kept: list[Problem] = field(default_factory=list)  # handed to the caller: not released with the session
    shifts: dict[int, float] = field(default_factory=dict)  # per plan: the shift (an index) of its latest request

    @property
    def k0(self) -> float:
        """Vacuum wavenumber in 1/um."""
        return 2.0 * math.pi / self.wavelength

    def omega(self, plan: Plan) -> float | None:
        """``omega`` the engine divides the PML conductivity of `plan` by (None without PML)."""
        return engine_omega(self.wavelength, plan.npml)

    def problem(self, plan: Plan) -> Problem:
        """The engine problem of `plan` at this wavelength, built on first use."""
        entry = self.problems.get(id(plan))
        if entry is None:
            entry = (plan, self.build_problem(plan))
            self.problems[id(plan)] = entry
        return entry[1]

    def build_problem(self, plan: Plan) -> Problem:
        """A new engine problem of `plan` at this wavelength (not cached)."""
        raster = plan.raster
        return Problem(plan.grid, raster.eps, raster.mu, tensorial=plan.tensorial, pmc=plan.pmc,
                       npml=plan.npml, pml_low=plan.pml_low, derivative_scale=1.0 / self.k0,
                       omega=self.omega(plan))

    def keep(self, problem: Problem, neff: float) -> Preconditioner:
        """`problem` handed to the caller with its factors at `neff`: not released with the session."""
        self.kept.append(problem)
        return Preconditioner(problem, neff)

    def kept_factors(self, plan: Plan) -> Preconditioner | None:
        """The problem of `plan` with the factors of its latest request, kept for the caller
        (None when no request factorised it)."""
        entry, shift = self.problems.get(id(plan)), self.shifts.get(id(plan))
        if entry is None or shift is None or not entry[1].has_factors:
            return None
        return self.keep(entry[1], shift)

    def release(self) -> None:
        """Frees every problem's factors and operator, except those kept."""
        for _, problem in self.problems.values():
            if not any(problem is k for k in self.kept):
                problem.release()
        self.problems.clear()
