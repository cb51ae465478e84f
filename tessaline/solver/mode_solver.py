"""Mode solving: from a structure, a grid and a wavelength to a :class:`ModeSet`.

A solve composes four steps, each in its own layer:

1. the plan (:mod:`tessaline.engine.plan`): the raster at the wavelength, the
   engine settings and PML cells, a bend's transformation or a symmetry
   plane's reduced window;
2. the session (:mod:`tessaline.engine.session`), which owns the engine
   problems of the plan and their LU factors for this wavelength;
3. the search (:mod:`tessaline.search`): capped engine requests, classified
   against the claddings, assembled into a mode set with its labels and notes;
4. post-processing (:mod:`tessaline.postprocess`): each mode's group index
   from its own fields and its loss floor, and the symmetry family.

Units and scaling: lengths in micrometres; the derivative matrices are scaled
by ``1/k0`` (``k0 = 2 pi / wavelength``), so the engine's eigenvalues are
effective indices (tensorial formulation) or ``-neff^2`` (diagonal one). The
PML's omega is set from the wavelength (:mod:`tessaline.engine.pml`); by
default the layer is :data:`tessaline.grids.checks.DEFAULT_PML_WAVELENGTHS`
wavelengths in the boundary material thick, whatever the cells there.

Besides :meth:`ModeSolver.solve`, two public steps serve sweeps and accuracy
studies: :meth:`ModeSolver.solve_near` asks the engine near given indices,
warm-started from given fields, and :meth:`ModeSolver.follow` follows modes to
a new wavelength with the LU factors of an earlier point.
"""

from __future__ import annotations

import dataclasses
import sys
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from tessaline.accuracy.study import MAX_CELLS, TIME_BUDGET
from tessaline.engine import bend as bending
from tessaline.engine.plan import Plan, bent, boundary_index
from tessaline.engine.problem import Problem
from tessaline.engine.session import FollowStep, Preconditioner, Progress, Session
from tessaline.engine.symmetry import (
    Symmetry,
    check_symmetric,
    parse_symmetry,
    reduced_grid,
    reduced_structure,
    with_symmetry,
)
from tessaline.engine.vectors import mode_vector
from tessaline.fields.matching import distinct
from tessaline.grids import checks
from tessaline.grids.grid import Grid
from tessaline.grids.memory import require_memory_for_solve
from tessaline.modes.mode_set import Mode, ModeSet
from tessaline.postprocess.group_index import EngineSetup, with_group_index
from tessaline.postprocess.loss_floor import is_passive, with_loss_floor
from tessaline.search.assembly import mode_set
from tessaline.search.requests import ask_engine, build_modes, context, find_modes, wall_modes
from tessaline.search.strategy import Goal, SearchOutcome, merge, pending_estimates, slots_full
from tessaline.solver.options import SolveOptions, SymmetryArgument
from tessaline.structure.geometry import Structure
from tessaline.structure.raster import MaterialGrid, rasterize

if TYPE_CHECKING:
    from concurrent.futures import Executor

    from tessaline.sweep.result import SweepResult

# Every guided mode; no count, no guess.
_EVERY_GUIDED = Goal(None, None, False)


@dataclass(frozen=True)
class NearSolve:
    """What :meth:`ModeSolver.solve_near` found.

    Attributes
    ----------
    modes : ModeSet
        The guided (and leaky) modes found, classified and labelled as by
        :meth:`ModeSolver.solve`.
    pending : list of complex
        Trusted estimates of possibly guided modes that did not converge.
    full : bool
        Whether every slot of the last request held a guided mode (more may
        lie beyond).
    """

    modes: ModeSet
    pending: list[complex]
    full: bool


class ModeSolver:
    """A reusable mode solver for one structure on one grid.

    Parameters
    ----------
    structure : Structure or MaterialGrid
        The cross-section, or an already rasterised one (then `grid` may be
        omitted).
    grid : Grid, optional
        The computational window; the PML occupies its outermost cells.
    pml : int or (int, int), optional
        PML thickness in cells per side along x and y (0 switches it off).
    pml_thickness : float or (float, float), optional
        PML thickness in micrometres per side instead of cells. Default when
        neither is given: :data:`DEFAULT_PML_WAVELENGTHS` wavelengths in the
        highest-index material at the window's boundary, at least
        :data:`DEFAULT_PML_MIN_CELLS` cells, whatever the grid.
    walls : (str, str)
        Kind of the low-x and low-y edge walls, ``"electric"`` (tangential E
        zero) or ``"magnetic"`` (tangential H zero); high edges are electric.
    pml_low : (bool, bool)
        Whether the low x and low y sides also carry a PML. Set False for a
        symmetry plane at the low edge: the structure beyond it is then
        rasterised as the mirror image of the one inside.
    formulation : {"auto", "diagonal", "tensorial"}
        ``auto`` uses the tensorial (four-component) formulation only when a
        material has off-diagonal tensor components.
    averaging : bool or "tensor"
        Sub-pixel averaging of the materials at interfaces; ``"tensor"``
        averages every material tensor whole, so that a slanted or curved
        interface between isotropic materials gets its off-diagonal
        ``eps_xy`` and the index converges as the square of the cell size
        (first order without it). It makes such rasters tensorial.
    krylov_dim : int, optional
        Krylov subspace dimension of the eigen solver's longer requests; by
        default 32 (or every unknown of a smaller problem). At most the
        number of unknowns.
    symmetry : dict or (str, str), optional
        Solve one mirror-parity family of a structure symmetric about x = 0
        and/or y = 0: ``{"x": "even", "y": None}`` or ``("even", None)``
        gives the parity of Ex under each mirror (None: no plane). The solve
        runs on the part of `grid` with x >= 0 (y >= 0), with an electric
        (Ex even about x = 0, odd about y = 0) or magnetic (the other cases)
        wall on the plane and no PML there; `walls` and `pml_low` apply to
        the other axis. TE0 of a strip is ``("even", "even")``, TM0
        ``("odd", "odd")``. See :mod:`tessaline.engine.symmetry`.
    bend_radius : float, optional
        Solve the guide bent with this radius (micrometres, from the centre
        of curvature to the structure's line ``bend_axis = 0``), by the exact
        coordinate transformation (:mod:`tessaline.engine.bend`); the effective
        indices refer to that radius. The centre of curvature lies on the low
        side of the radial axis, outside the window. On the radial axis the
        PML cells (`pml`, `pml_thickness` or the default) form the outer
        layer only, built into the transformed materials; the inner side is
        closed by the low wall.
    bend_axis : {"x", "y"}
        The bend's radial axis.

    Examples
    --------
    >>> from tessaline import examples
    >>> solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(60))
    >>> modes = solver.solve(1.55)  # doctest: +SKIP
    """

    def __init__(
        self,
        structure: Structure | MaterialGrid,
        grid: Grid | None = None,
        *,
        pml: int | tuple[int, int] | None = None,
        pml_thickness: float | tuple[float, float] | None = None,
        walls: tuple[str, str] = ("electric", "electric"),
        pml_low: tuple[bool, bool] = (True, True),
        formulation: str = "auto",
        averaging: bool | str = True,
        krylov_dim: int | None = None,
        symmetry: SymmetryArgument = None,
        bend_radius: float | None = None,
        bend_axis: str = "x",
    ) -> None:
        raster_given = isinstance(structure, MaterialGrid)
        if not raster_given and not isinstance(structure, Structure):
            raise TypeError(f"structure must be a Structure or a MaterialGrid, got {structure!r}")
        if raster_given:
            assert isinstance(structure, MaterialGrid)
            if grid is not None and grid != structure.grid:
                raise ValueError("a MaterialGrid carries its own grid; omit grid= or rasterise on the grid you pass")
            grid = structure.grid
        if not isinstance(grid, Grid):
            raise TypeError(f"grid must be a Grid (see Grid.uniform, Grid.refined), got {grid!r}")
        if not (isinstance(averaging, bool) or (isinstance(averaging, str) and averaging == "tensor")):
            raise TypeError(f"averaging must be True, False or 'tensor', got {averaging!r}")
        self.structure = structure
        self.grid = grid
        # As given, for the refined solvers of an accuracy= study (tessaline.accuracy),
        # which rasterise the structure on every level of the whole window.
        self._given = (structure, grid)
        self.options = SolveOptions(pml, pml_thickness, walls, pml_low, formulation, averaging, krylov_dim, symmetry,
                                    bend_radius, bend_axis)
        self.walls = checks.wall_kinds(walls)
        self.pml_low = checks.bool_pair(pml_low, "pml_low")
        self.symmetry: Symmetry | None = parse_symmetry(symmetry)
        if self.symmetry is not None:
            if raster_given:
                raise ValueError("symmetry= needs the Structure (it rasterises the reduced domain with the mirror "
                                 "image beyond the plane); pass the structure instead of a MaterialGrid")
            assert isinstance(structure, Structure)
            structure.check_window(grid.x_span, grid.y_span)
            check_symmetric(structure, grid, self.symmetry)
            self.grid = grid = reduced_grid(grid, self.symmetry)
            self.structure = structure = reduced_structure(structure, grid)
            self.walls = self.symmetry.walls(self.walls)
            self.pml_low = self.symmetry.pml_low(self.pml_low)
        # Cells per side along x and y when given explicitly; None for the default,
        # which depends on the wavelength (see pml_cells).
        self.npml: tuple[int, int] | None = None
        self._pml_in_cells = pml is not None  # a count of cells may be thin for a wavelength: see _warn_thin_pml
        if pml is not None or pml_thickness is not None:
            self.npml = checks.pml_cells(grid, pml, pml_thickness, self.pml_low)
        self.averaging = averaging
        self.formulation = checks.formulation_name(formulation)
        self._krylov_given = krylov_dim is not None
        self.krylov_dim = (checks.DEFAULT_KRYLOV if krylov_dim is None
                           else checks.positive_int(krylov_dim, "krylov_dim", minimum=3))
        if not raster_given:
            assert isinstance(structure, Structure)
            structure.check_window(grid.x_span, grid.y_span)
            if self.formulation == "diagonal" and not structure.is_diagonal:
                raise ValueError("the structure has materials with off-diagonal tensor components, which the diagonal "
                                 "formulation ignores; use formulation='tensorial' or 'auto'")
        self.bend = bending.check_bend(bend_radius, bend_axis, grid)
        if self.bend is not None and self.symmetry is not None and self.symmetry.planes["xy".index(self.bend.axis)]:
            raise ValueError(f"a bend has no mirror symmetry across its radial axis {self.bend.axis!r}; "
                             f"drop the symmetry plane {self.bend.axis} = 0 or the bend")
        self._raster: MaterialGrid | None = structure if isinstance(structure, MaterialGrid) else None
        self._dispersive_raster: tuple[tuple[float, bool], MaterialGrid] | None = None

    # Public API --------------------------------------------------------------

    @property
    def raster(self) -> MaterialGrid:
        """The rasterised structure (computed once); for a structure with
        dispersive materials use :meth:`raster_at`.

        Raises
        ------
        MemoryError
            Before any allocation, when rasterising and assembling a grid this
            large cannot fit in the memory available.
        ValueError
            For a structure with dispersive materials, whose raster depends on
            the wavelength.
        """
        if self._raster is None:
            assert isinstance(self.structure, Structure)
            if self.structure.is_dispersive:
                raise ValueError("the structure has dispersive materials; use raster_at(wavelength)")
            self._raster = self._rasterize(self.structure)
        return self._raster

    def raster_at(self, wavelength: float, allow_extrapolation: bool = False) -> MaterialGrid:
        """The raster at a wavelength (micrometres): the constant one, or the
        dispersive structure's materials evaluated there (the last one is kept).

        Raises
        ------
        ValueError
            When a material's model does not cover the wavelength (unless
            `allow_extrapolation`).
        """
        if self._raster is not None or not (isinstance(self.structure, Structure) and self.structure.is_dispersive):
            return self.raster
        key = (wavelength, allow_extrapolation)
        if self._dispersive_raster is None or self._dispersive_raster[0] != key:
            structure = self.structure.at(wavelength, allow_extrapolation=allow_extrapolation)
            self._dispersive_raster = (key, self._rasterize(structure))
        return self._dispersive_raster[1]

    def _rasterize(self, structure: Structure) -> MaterialGrid:
        nx, ny = self.grid.shape
        tensorial = self.formulation == "tensorial" or not structure.is_diagonal or self.averaging == "tensor"
        require_memory_for_solve(nx, ny, tensorial)
        return rasterize(structure, self.grid, averaging=self.averaging,
                         mirror=(not self.pml_low[0], not self.pml_low[1]))

    def solve(
        self,
        wavelength: float,
        num_modes: int | None = None,
        neff_guess: float | None = None,
        *,
        direction: str = "+",
        include_unguided: bool = False,
        progress: Progress | None = None,
        accuracy: float | None = None,
        time_budget: float | None = TIME_BUDGET,
        max_cells: int = MAX_CELLS,
    ) -> ModeSet:
        """Find the modes at one wavelength.

        Parameters
        ----------
        wavelength : float
            Vacuum wavelength in micrometres.
        num_modes : int, optional
            Number of modes wanted. By default all guided modes. With a
            number, at most that many guided (and leaky) modes are returned,
            the highest first, fewer when fewer exist (unless `include_unguided`).
            At most ``unknowns - 2`` and :data:`MAX_MODES`.
        neff_guess : float, optional
            Effective index around which to search: the `num_modes` modes
            nearest it (one by default), on whichever side of it they lie.
            By default the highest modes.
        direction : {"+", "-", "forward", "backward"}
            Propagation direction along z.
        include_unguided : bool
            Keep PML and radiation modes instead of leaving them out.
        progress : callable, optional
            Called with a short text before and after each core solve.
        accuracy : float, optional
            Target absolute error of the effective indices: the modes are
            solved on nested refinements of this grid and Richardson-
            extrapolated until each mode's estimated error is below it (see
            :mod:`tessaline.accuracy.study`); each mode then carries ``neff_error``
            and ``neff_finest``, and its fields are the finest grid's.
        time_budget : float or None
            With `accuracy`: wall time in seconds the study may take
            (:data:`~tessaline.accuracy.study.TIME_BUDGET` by default; None for
            no limit). A study that would run past it, or past `max_cells`,
            stops before the next level and returns its finest level with its
            error estimate and a note saying what reaching the target would take.
        max_cells : int
            With `accuracy`: most cells on the finest level.

        Returns
        -------
        ModeSet

        Raises
        ------
        ValueError
            For scales that make no physical sense (a wavelength or geometry
            in nanometres, say) and requests the problem cannot meet, before
            any solve; with `accuracy`, a non-positive `time_budget` or `max_cells`.
        MemoryError
            When the problem cannot fit in the memory available, before it is
            allocated.
        """
        if accuracy is not None:
            return self._solve_to_accuracy(wavelength, accuracy, num_modes, neff_guess,
                                           {"direction": direction, "include_unguided": include_unguided,
                                            "progress": progress}, time_budget, max_cells)
        return self.solve_keeping_factors(wavelength, num_modes, neff_guess, direction, include_unguided, progress,
                                          keep_factors=False)[0]

    def _solve_to_accuracy(self, wavelength: float, accuracy: float, num_modes: int | None,
                           neff_guess: float | None, solve_options: dict[str, object], time_budget: float | None,
                           max_cells: int) -> ModeSet:
        from tessaline.accuracy.study import solve_to_accuracy

        return solve_to_accuracy(*self._given, wavelength, accuracy, num_modes, neff_guess, self.options.as_dict(),
                                 solve_options, make_solver=ModeSolver, time_budget=time_budget,
                                 max_cells=max_cells)[0]

    def solve_keeping_factors(self, wavelength: float, num_modes: int | None = None, neff_guess: float | None = None,
                              direction: str = "+", include_unguided: bool = False, progress: Progress | None = None,
                              *, keep_factors: bool = True) -> tuple[ModeSet, Preconditioner | None]:
        """:meth:`solve` without accuracy=, and with `keep_factors` the engine
        problem of the last request with its LU factors kept at that request's
        shift (None when it has none), for a sweep to precondition later points
        with; the caller releases it."""
        wavelength = checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
        checks.check_scales(self.grid, wavelength)
        if neff_guess is not None:
            neff_guess = checks.positive_float(neff_guess, "neff_guess", "an effective index such as 2.4")
        sign = checks.direction_sign(direction)
        if not isinstance(include_unguided, bool):
            raise TypeError(f"include_unguided must be True or False, got {include_unguided!r}")
        if progress is not None and not callable(progress):
            raise TypeError("progress must be a callable taking one str, or None")
        want = None if num_modes is None else checks.positive_int(num_modes, "num_modes")
        if self._krylov_given:
            checks.check_krylov(self.krylov_dim, self.grid, self.formulation != "diagonal" and (
                self.formulation == "tensorial" or not self.structure.is_diagonal))
        if want is None and neff_guess is not None:
            want = 1  # with a guess: the nearest mode, on whichever side it lies
        plan = self.plan_at(wavelength)
        if want is not None:
            checks.check_mode_count(want, plan.unknowns)
        self._warn_thin_pml(wavelength)
        session = Session(wavelength, sign, progress if progress is not None else (lambda _text: None))
        kept = None
        try:
            ctx = context(plan, session)
            goal = Goal(want, neff_guess, include_unguided)
            notes = []
            if ctx.classes.cladding is None and goal.count is None:
                # In a closed window every mode is bound: without a count, the highest one.
                goal = Goal(1, goal.guess, goal.include_unguided)
                notes = ["closed window (no PML): returned the highest mode; pass num_modes= for more"]
            found = mode_set(ctx, goal, find_modes(ctx, goal), notes)
            if keep_factors:
                kept = session.kept_factors(plan)
        finally:
            session.release()
        return self._finished(found, plan, session), kept

    def solve_near(self, wavelength: float, count: int, shifts: Sequence[float],
                   start: NDArray[np.complex128] | None = None, *, direction: str = "+", iterations: int = 0,
                   krylov: int = 0, include_unguided: bool = False, progress: Progress | None = None) -> NearSolve:
        """Ask the engine near known indices, warm from known fields.

        One engine request per entry of `shifts` (effective indices) for
        `count` modes (plus the wall-line modes the plan predicts), each
        started from `start` (engine unknowns, see
        :func:`tessaline.engine.vectors.start_vector`; None for the engine's
        own start vector); the modes found are classified, labelled and
        post-processed as by :meth:`solve`.

        Parameters
        ----------
        wavelength : float
            Vacuum wavelength in micrometres.
        count : int
            Modes asked for per request.
        shifts : sequence of float
            Effective indices to ask near, one request each.
        start : complex array, optional
            Start vector of every request.
        direction : {"+", "-"}
        iterations : int
            Eigen restarts allowed per request (0: the engine's default).
        krylov : int
            Krylov dimension (0: room for the count alone).
        include_unguided : bool
            Keep PML and radiation modes too.
        progress : callable, optional

        Returns
        -------
        NearSolve
        """
        plan = self.plan_at(wavelength)
        session = Session(wavelength, checks.direction_sign(direction), progress or (lambda _text: None))
        try:
            ctx = context(plan, session)
            walls = wall_modes(ctx)
            modes: list[Mode] = []
            requests: list[tuple[int, float]] = []
            pending: list[complex] = []
            full = False
            for shift in shifts:
                reply = ask_engine(ctx, count + walls, shift, iterations, krylov, start)
                requests.append((count + walls, float(shift)))
                modes = merge(modes, reply.modes)
                pending = pending_estimates(reply, modes, ctx.classes)
                full = slots_full(reply)
            goal = Goal(None, None, include_unguided)
            found = mode_set(ctx, goal, SearchOutcome(modes, pending, requests, False), [])
        finally:
            session.release()
        return NearSolve(self._finished(found, plan, session), pending, full)

    def follow(self, wavelength: float, histories: list[list[Mode]], predicted: list[complex],
               preconditioners: list[Preconditioner | None], shifts: list[float], *, tensorial: bool,
               direction: str, max_applications: int) -> tuple[list[Mode] | None, list[FollowStep]]:
        """Each mode of `histories` (its modes at the last points, latest
        first) followed to a mode of this wavelength's operator near its
        `predicted` index by the engine's refine, with its preconditioner
        (None, or one of another order: a new one on this operator at the
        matching entry of `shifts`), then classified and labelled as
        :meth:`solve` does. The modes are None when one did not converge or
        is not guided; the steps hold the preconditioners, new ones included
        (the caller releases them)."""
        plan = self.plan_at(wavelength)
        session = Session(wavelength, checks.direction_sign(direction))
        steps: list[FollowStep] = []
        try:
            ctx = context(plan, session)
            current = session.problem(plan)
            found: list[Mode] = []
            requests: list[tuple[int, float]] = []
            for history, guess, given, shift in zip(histories, predicted, preconditioners, shifts):
                pre = given if given is not None and given.problem.unknowns == current.unknowns else None
                if pre is None:
                    claimed = any(step.preconditioner.problem is current for step in steps)
                    pre = session.keep(session.build_problem(plan) if claimed else current, shift)
                starts = np.array([mode_vector(m, plan.grid, tensorial, direction) for m in history])
                result = current.refine(starts, guess.real, pre.problem, pre.neff, direction,
                                        max_applications=max_applications)
                built = build_modes(ctx, result.solution)
                requests.append((1, pre.neff))
                steps.append(FollowStep(result.statistics.applications, pre))
                if not built:
                    return None, steps
                found.append(built[0])
            if not distinct(found):
                return None, steps  # two starts led to one mode
            result_set = mode_set(ctx, _EVERY_GUIDED, SearchOutcome(found, [], requests, False), [])
            if len(result_set.modes) != len(found):
                return None, steps
            return list(self._finished(result_set, plan, session)), steps
        finally:
            session.release()

    def sweep(
        self,
        wavelengths: object,
        num_modes: int | None = None,
        neff_guess: float | None = None,
        *,
        direction: str = "+",
        keep_fields: bool = False,
        progress: Progress | None = None,
        progress_bar: bool | None = None,
        executor: Executor | None = None,
        workers: int | None = None,
    ) -> SweepResult:
        """Modes tracked through a list of wavelengths (micrometres), each point
        warm-started from the one before; see :func:`tessaline.sweep.sweep_wavelengths`
        for the parameters."""
        from tessaline.sweep.run import sweep_wavelengths

        return sweep_wavelengths(self, wavelengths, num_modes, neff_guess, direction=direction,
                                 keep_fields=keep_fields, progress=progress, progress_bar=progress_bar,
                                 executor=executor, workers=workers)

    def problem(self, wavelength: float) -> Problem:
        """The engine problem a solve at `wavelength` (micrometres) builds, for use on its own.

        The same assembled operator the solve iterates on: the rasterised
        structure with its sub-pixel averaging and PML, a bend's transformed
        tensors, a symmetry plane's reduced window (then ``problem.grid`` is
        that window). Its eigenvalues are ``-neff**2`` (diagonal formulation)
        or ``neff`` (tensorial); :meth:`Problem.operator
        <tessaline.engine.problem.Problem.operator>` gives it as a SciPy
        sparse matrix for another eigen solver, and :meth:`Problem.solve
        <tessaline.engine.problem.Problem.solve>` iterates on it directly.
        Free its factors with ``with solver.problem(1.55) as p: ...`` or
        :meth:`~tessaline.engine.problem.Problem.release`.

        Raises
        ------
        ValueError
            For a wavelength that is not positive, or scales that make no sense
            (see :meth:`solve`).
        MemoryError
            When the operator cannot fit in the memory available.
        """
        wavelength = checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
        checks.check_scales(self.grid, wavelength)
        return Session(wavelength, "+").build_problem(self.plan_at(wavelength))

    def pml_cells(self, wavelength: float) -> tuple[int, int]:
        """PML cells per side along x and y at this wavelength (micrometres)."""
        return self._pml_cells_of(self.raster_at(wavelength), wavelength)

    def plan_at(self, wavelength: float) -> Plan:
        """The plan of the engine problem at a wavelength (micrometres): the
        raster there, the engine settings, and a bend's transformation."""
        raster = self.raster_at(wavelength)
        if self.formulation == "auto":
            tensorial = not raster.is_diagonal
        else:
            tensorial = self.formulation == "tensorial"
        pmc = (self.walls[0] == "magnetic", self.walls[1] == "magnetic")
        plan = Plan(raster, tensorial, pmc, self._pml_cells_of(raster, wavelength), self.pml_low, self.krylov_dim,
                    self.symmetry)
        return plan if self.bend is None else bent(plan, self.bend, wavelength)

    # Internals -----------------------------------------------------------------

    def _warn_thin_pml(self, wavelength: float) -> None:
        """A PmlWarning, pointing at the caller's line, when a PML given in cells is thin at `wavelength`."""
        if not self._pml_in_cells or self.npml is None:
            return
        low = self.pml_low
        if self.bend is not None:  # a bend's PML lies on the outer side only
            low = (False, low[1]) if self.bend.axis == "x" else (low[0], False)
        why = checks.thin_pml(self.grid, self.npml, low, wavelength, boundary_index(self.raster_at(wavelength)))
        if why is not None:
            warnings.warn(why, checks.PmlWarning, stacklevel=_stacklevel_outside_package())

    def _pml_cells_of(self, raster: MaterialGrid, wavelength: float) -> tuple[int, int]:
        if self.npml is not None:
            return self.npml
        thickness = checks.DEFAULT_PML_WAVELENGTHS * wavelength / boundary_index(raster)
        return checks.default_pml_cells(self.grid, thickness, self.pml_low)

    def _finished(self, found: ModeSet, plan: Plan, session: Session) -> ModeSet:
        """The mode set post-processed: each mode's group index, symmetry family and loss floor."""
        setup = EngineSetup(plan.tensorial, plan.pmc, plan.npml, plan.pml_low, session.k0, session.omega(plan))
        found = dataclasses.replace(found, modes=with_group_index(found.modes, plan.raster,
                                                                  self._group_index_rasters(plan), setup))
        if plan.symmetry is not None:
            found = with_symmetry(found, plan.symmetry)
        return with_loss_floor(found, plan.pml_sides, is_passive(np.array([m.eps for m in plan.raster.materials])))

    def _group_index_rasters(self, plan: Plan) -> Callable[[float], MaterialGrid] | None:
        """The rasters the operator would have at nearby wavelengths, for the group index (uncached):
        the materials there and, for a bend, its transformation with the outer PML graded for that
        wavelength. None when they do not change (constant materials, straight guide)."""
        structure = self.structure
        dispersive = self._raster is None and isinstance(structure, Structure) and structure.is_dispersive
        if not dispersive and self.bend is None:
            return None

        def raster_at(wavelength: float) -> MaterialGrid:
            assert isinstance(structure, Structure) or not dispersive
            raster = (self._rasterize(structure.at(wavelength, allow_extrapolation=True))  # type: ignore[union-attr]
                      if dispersive else plan.untransformed.raster)
            return plan.at_wavelength(raster, wavelength).raster

        return raster_at


def _stacklevel_outside_package() -> int:
    """The `stacklevel` of warnings.warn, called by the caller of this function, that
    names the first frame outside tessaline: the user's line, however deep the call."""
    frame, level = sys._getframe(1), 1
    while frame is not None and str(frame.f_globals.get("__name__", "")).startswith("tessaline."):
        frame, level = frame.f_back, level + 1
    return level


def solve(
    structure: Structure | MaterialGrid,
    grid: Grid | None,
    wavelength: float,
    num_modes: int | None = None,
    neff_guess: float | None = None,
    *,
    pml: int | tuple[int, int] | None = None,
    pml_thickness: float | tuple[float, float] | None = None,
    walls: tuple[str, str] = ("electric", "electric"),
    pml_low: tuple[bool, bool] = (True, True),
    direction: str = "+",
    formulation: str = "auto",
    averaging: bool | str = True,
    include_unguided: bool = False,
    krylov_dim: int | None = None,
    progress: Progress | None = None,
    symmetry: SymmetryArgument = None,
    bend_radius: float | None = None,
    bend_axis: str = "x",
    accuracy: float | None = None,
    time_budget: float | None = TIME_BUDGET,
    max_cells: int = MAX_CELLS,
) -> ModeSet:
    """Solve for the modes of a waveguide cross-section.

    Parameters
    ----------
    structure : Structure or MaterialGrid
        The cross-section (geometry and materials), or an already rasterised one.
    grid : Grid or None
        The computational window and its cells; None for a MaterialGrid, or
        with `accuracy` for a grid built for the structure
        (:func:`tessaline.structure.grid_builder.grid_layout`; a
        :class:`~tessaline.structure.grid_builder.GridLayout` is accepted too).
    wavelength : float
        Vacuum wavelength in micrometres.
    num_modes : int, optional
        Number of modes wanted; by default all guided modes.
    neff_guess : float, optional
        Effective index around which to search: the modes nearest it, on
        both sides. By default the highest modes.
    pml, pml_thickness, walls, pml_low, formulation, averaging, krylov_dim, symmetry, bend_radius, bend_axis
        See :class:`ModeSolver`.
    direction, include_unguided, progress, accuracy, time_budget, max_cells
        See :meth:`ModeSolver.solve`.

    Returns
    -------
    ModeSet
        The modes, highest effective index first, with the grid, the eigen
        backend and what was left out.

    Examples
    --------
    >>> from tessaline import examples, solve
    >>> modes = solve(examples.silicon_strip(), examples.strip_grid(80), 1.55)  # doctest: +SKIP
    >>> print(modes)  # doctest: +SKIP
    """
    options = SolveOptions(pml, pml_thickness, walls, pml_low, formulation, averaging, krylov_dim, symmetry,
                           bend_radius, bend_axis)
    solve_options = {"direction": direction, "include_unguided": include_unguided, "progress": progress}
    if accuracy is not None:
        from tessaline.accuracy.study import solve_to_accuracy

        plane = parse_symmetry(symmetry) if grid is None else None
        if plane is not None:
            # The grid builder makes the reduced window itself (its low edges on the planes),
            # so the levels are solved with the planes' walls directly.
            options = dataclasses.replace(options, symmetry=None, walls=plane.walls(checks.wall_kinds(walls)),
                                          pml_low=plane.pml_low(checks.bool_pair(pml_low, "pml_low")))
        found = solve_to_accuracy(structure, grid, wavelength, accuracy, num_modes, neff_guess, options.as_dict(),
                                  solve_options, make_solver=ModeSolver, time_budget=time_budget,
                                  max_cells=max_cells)[0]
        return found if plane is None else with_symmetry(found, plane)
    return ModeSolver(structure, grid, **options.as_dict()).solve(wavelength, num_modes, neff_guess, **solve_options)
