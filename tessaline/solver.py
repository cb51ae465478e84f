"""Mode solving: from a structure, a grid and a wavelength to a :class:`ModeSet`.

Units and scaling: lengths in micrometres; the derivative matrices are scaled
by ``1/k0`` (``k0 = 2 pi / wavelength``), so the engine's eigenvalues are
effective indices (tensorial formulation) or ``-neff^2`` (diagonal one).

PML and omega: the engine divides the PML conductivity ``sigma_max / (step *
eta0)`` (steps in micrometres) by ``omega * eps0`` with ``eps0`` per
micrometre, and ``eta0 * eps0 * omega_phys = k0`` for the physical ``omega_phys
= 2 pi c / wavelength``. The stretch factor's imaginary part in the outermost
cell is then ``sigma_max * wavelength / (2 pi step)``, and a plane wave
crossing the layer twice is damped by ``exp(-E)`` with ``E = 2 sigma_max
npml / (order + 1) * omega_phys / omega`` (the conductivity is divided by the
side's mean index, which cancels the index of the wave). With the physical
omega, E grows with the number of PML cells; beyond about 12 the layer's
modes vary over so many orders of magnitude across it that the Krylov
iteration stalls, while the guided modes do not change. So ``omega`` is the
physical one, raised by ``E / 12`` when a thick layer would exceed that. By
default the layer is :data:`tessaline.checks.DEFAULT_PML_WAVELENGTHS`
wavelengths in the boundary material thick, whatever the cells there.

Strategy: :mod:`tessaline.search` finds the modes with capped engine requests
and the eigen solver's own estimates of what it has not converged;
:mod:`tessaline.classify` decides each mode's kind from its field, against the
claddings of :mod:`tessaline.cladding`.

Wall artefacts: at a low edge with an electric wall the engine keeps the
tangential field of the wall line (Ey on the first column, Ex on the first
row) as unknowns that couple only along that line (:mod:`tessaline.wall_line`);
they give modes at the index of the wall cells that live on the line alone.
They are recognised by where their energy is, the engine is asked for enough
extra modes to make up for them, and they are reported in :attr:`ModeSet.omitted`.

Bends: with a bend radius the plan's raster holds the transformed tensors of
:mod:`tessaline.bend` (the outer PML built into them, the engine's PML off on
the radial axis), and classification judges bend modes by their energy inside
the radiation caustic instead of by their loss.
"""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING

import numpy as np
from numpy.typing import NDArray

from tessaline import bend as bending
from tessaline import checks
from tessaline.cladding import Cladding, guided_index_bound, guided_mode_estimate, side_claddings
from tessaline.classify import (GAIN_FLOOR, GUIDED_LOSS_MARGIN, ClassContext, FieldMeasures, WINDOW_NOTE_PML_SHARE,
                                absorption_weights, classify, measure_field, window_enlargement)
from tessaline.degenerate import DEGENERATE_SPLIT, polarised_pair
from tessaline.engine import EngineSettings, Problem
from tessaline.geometry import Structure
from tessaline.grid import COMPONENTS, Grid
from tessaline.group_index import EngineSetup, with_group_index
from tessaline.loss_floor import is_passive, with_loss_floor
from tessaline.memory import require_memory_for_solve
from tessaline.modes import Mode, ModeSet, RawSolution, replaced
from tessaline.raster import MaterialGrid, rasterize
from tessaline.search import (ESTIMATE_TRUST, FULL_KRYLOV, Goal, Reply, SearchOutcome, merge, pending_estimates,
                              ranked, search, slots_full, wanted)
from tessaline.sweep_follow import FollowStep, Preconditioner, distinct_modes
from tessaline.symmetry import Symmetry, check_symmetric, parse_symmetry, reduced_grid, reduced_structure, unfolded
from tessaline.tracking import mode_vector
from tessaline.wall_line import wall_line_indices, wall_line_operator

if TYPE_CHECKING:
    from concurrent.futures import Executor

    from tessaline.sweep_result import SweepResult

C0 = 299792458.0  # speed of light in vacuum, m/s

Progress = Callable[[str], None]

# Largest round-trip damping exponent of a plane wave through the PML (see the module notes).
_PML_EXPONENT = 12.0
# Longest wall line whose modes are counted from its dense operator; a longer
# line (a dense eigen solve of O(n^3)) is taken to add one competing mode.
_WALL_LINE_DENSE_LIMIT = 600


@dataclass(frozen=True, eq=False)
class _Plan:
    """Everything the engine needs besides the mode count and the shift."""

    raster: MaterialGrid
    tensorial: bool
    pmc: tuple[bool, bool]
    npml: tuple[int, int]
    pml_low: tuple[bool, bool]
    krylov_dim: int
    bend: bending.BendPlan | None = None  # a bent guide: the raster holds the transformed tensors

    @property
    def grid(self) -> Grid:
        return self.raster.grid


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
        ``("odd", "odd")``. See :mod:`tessaline.symmetry`.
    bend_radius : float, optional
        Solve the guide bent with this radius (micrometres, from the centre
        of curvature to the structure's line ``bend_axis = 0``), by the exact
        coordinate transformation (:mod:`tessaline.bend`); the effective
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
        symmetry: dict[str, str | None] | tuple[str | None, str | None] | None = None,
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
        self._options = {"pml": pml, "pml_thickness": pml_thickness, "walls": walls, "pml_low": pml_low,
                         "formulation": formulation, "averaging": averaging, "krylov_dim": krylov_dim,
                         "symmetry": symmetry, "bend_radius": bend_radius, "bend_axis": bend_axis}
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
            :mod:`tessaline.accuracy`); each mode then carries ``neff_error``
            and ``neff_finest``, and its fields are the finest grid's.

        Returns
        -------
        ModeSet

        Raises
        ------
        ValueError
            For scales that make no physical sense (a wavelength or geometry
            in nanometres, say) and requests the problem cannot meet, before
            any solve.
        MemoryError
            When the problem cannot fit in the memory available, before it is
            allocated.
        """
        if accuracy is not None:
            from tessaline.accuracy import solve_to_accuracy

            return solve_to_accuracy(*self._given, wavelength, accuracy, num_modes, neff_guess,
                                     self._options, {"direction": direction, "include_unguided": include_unguided,
                                                     "progress": progress}, make_solver=ModeSolver)[0]
        return self._solve(wavelength, num_modes, neff_guess, direction, include_unguided, progress)[0]

    def _solve(self, wavelength: float, num_modes: int | None, neff_guess: float | None, direction: str = "+",
               include_unguided: bool = False, progress: Progress | None = None,
               keep_factors: bool = False) -> tuple[ModeSet, Preconditioner | None]:
        """:meth:`solve` without accuracy=; with `keep_factors`, also the
        engine problem of the last request with its LU factors kept (at that
        request's shift), for a sweep to precondition later points with."""
        wavelength = checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
        checks.check_scales(self.grid, wavelength)
        if neff_guess is not None:
            neff_guess = checks.positive_float(neff_guess, "neff_guess", "an effective index such as 2.4")
        sign = checks.direction_sign(direction)
        if not isinstance(include_unguided, bool):
            raise TypeError(f"include_unguided must be True or False, got {include_unguided!r}")
        if progress is not None and not callable(progress):
            raise TypeError("progress must be a callable taking one str, or None")
        report: Progress = progress if progress is not None else (lambda _text: None)
        want = None if num_modes is None else checks.positive_int(num_modes, "num_modes")

        if self._krylov_given:
            checks.check_krylov(self.krylov_dim, self.grid, self.formulation != "diagonal" and (
                self.formulation == "tensorial" or not self._is_diagonal()))
        if want is None and neff_guess is not None:
            want = 1  # with a guess: the nearest mode, on whichever side it lies
        plan, group_index_rasters = self._plan_at(wavelength)
        if want is not None:
            checks.check_mode_count(want, (4 if plan.tensorial else 2) * plan.grid.size)
        session = _Session(wavelength, sign, report, raster_at=group_index_rasters)
        kept = None
        try:
            found = _find_modes(plan, session, Goal(want, neff_guess, include_unguided))
            entry, shift = session.problems.get(id(plan)), session.shifts.get(id(plan))
            if keep_factors and entry is not None and shift is not None and entry[1].has_factors:
                session.kept.append(entry[1])
                kept = Preconditioner(entry[1], shift)
        finally:
            session.release()
        return self._finished(found, plan), kept

    def _plan_at(self, wavelength: float) -> tuple[_Plan, Callable[[float], MaterialGrid] | None]:
        """The plan at a wavelength (a bend's transformed one for a bend) and the
        rasters at nearby wavelengths that the group index needs."""
        raster = self.raster_at(wavelength)
        plan = self._plan(raster, self._pml_cells_of(raster, wavelength))
        group_index_rasters = self._group_index_rasters(plan)
        if self.bend is not None:
            plan = _bent_plan(plan, self.bend, wavelength)
        return plan, group_index_rasters

    def _finished(self, found: ModeSet, plan: _Plan) -> ModeSet:
        """The mode set with each mode's symmetry family and truncation floor."""
        if self.symmetry is not None:
            found = _with_symmetry(found, self.symmetry)
        pml_sides = (bool(plan.npml[0]) and plan.pml_low[0], bool(plan.npml[0]),
                     bool(plan.npml[1]) and plan.pml_low[1], bool(plan.npml[1]))
        return with_loss_floor(found, pml_sides, is_passive(np.array([m.eps for m in plan.raster.materials])))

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
        from tessaline.sweep_run import sweep_wavelengths

        return sweep_wavelengths(self, wavelengths, num_modes, neff_guess, direction=direction,
                                 keep_fields=keep_fields, progress=progress, progress_bar=progress_bar,
                                 executor=executor, workers=workers)

    def _solve_near(self, wavelength: float, count: int, shifts: list[float],
                    start: NDArray[np.complex128] | None, *, direction: str = "+", iterations: int = 0,
                    krylov: int = 0, progress: Progress | None = None) -> tuple[ModeSet, list[complex], bool]:
        """One engine request per shift for `count` modes (wall modes added),
        started from `start` (engine unknown order), classified and labelled as
        :meth:`solve` does; `krylov` sets the Krylov dimension (0: room for
        the count alone). Returns the guided modes found, the trusted
        estimates of possibly guided modes that did not converge, and whether
        every slot of the last request held a guided mode (more may follow)."""
        plan, group_index_rasters = self._plan_at(wavelength)
        session = _Session(wavelength, checks.direction_sign(direction), progress or (lambda _text: None),
                           raster_at=group_index_rasters)
        try:
            ctx = _context(plan, session)
            walls = _predicted_wall_modes(plan, session, _wall_floor(plan, ctx.classes.cladding))
            modes: list[Mode] = []
            requests: list[tuple[int, float]] = []
            pending: list[complex] = []
            full = False
            for shift in shifts:
                reply = _ask_engine(ctx, count + walls, shift, iterations, krylov, start)
                requests.append((count + walls, float(shift)))
                modes = merge(modes, reply.modes)
                pending = pending_estimates(reply, modes, ctx.classes)
                full = slots_full(reply)
            goal = Goal(None, None, False)
            found = _mode_set(ctx, goal, SearchOutcome(modes, pending, requests, False), [])
            return self._finished(found, plan), pending, full
        finally:
            session.release()

    def _follow_modes(self, wavelength: float, histories: list[list[Mode]], predicted: list[complex],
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
        plan, group_index_rasters = self._plan_at(wavelength)
        session = _Session(wavelength, checks.direction_sign(direction), lambda _text: None,
                           raster_at=group_index_rasters)
        steps: list[FollowStep] = []
        try:
            ctx = _context(plan, session)
            current = session.problem(plan)
            found: list[Mode] = []
            requests: list[tuple[int, float]] = []
            for history, guess, given, shift in zip(histories, predicted, preconditioners, shifts):
                pre = given if given is not None and given.problem.unknowns == current.unknowns else None
                if pre is None:
                    claimed = any(step.preconditioner.problem is current for step in steps)
                    problem = session.build_problem(plan) if claimed else current
                    session.kept.append(problem)
                    pre = Preconditioner(problem, shift)
                starts = np.array([mode_vector(m, plan.grid, tensorial, direction) for m in history])
                result = current.refine(starts, guess.real, pre.problem, pre.neff, direction,
                                        max_applications=max_applications)
                built = _build_modes(ctx, result.solution)
                requests.append((1, pre.neff))
                steps.append(FollowStep(result.statistics.applications, pre))
                if not built:
                    return None, steps
                found.append(built[0])
            if not distinct_modes(found):
                return None, steps  # two starts led to one mode
            goal = Goal(None, None, False)
            result_set = _mode_set(ctx, goal, SearchOutcome(found, [], requests, False), [])
            if len(result_set.modes) != len(found):
                return None, steps
            return list(self._finished(result_set, plan)), steps
        finally:
            session.release()

    def _group_index_rasters(self, plan: _Plan) -> Callable[[float], MaterialGrid] | None:
        """The rasters the operator would have at nearby wavelengths, for the group index (uncached):
        the materials there and, for a bend, its transformation with the outer PML graded for that
        wavelength. None when they do not change (constant materials, straight guide)."""
        structure = self.structure
        dispersive = self._raster is None and isinstance(structure, Structure) and structure.is_dispersive
        bend = self.bend
        if not dispersive and bend is None:
            return None

        def raster_at(wavelength: float) -> MaterialGrid:
            assert isinstance(structure, Structure) or not dispersive
            raster = (self._rasterize(structure.at(wavelength, allow_extrapolation=True))  # type: ignore[union-attr]
                      if dispersive else plan.raster)
            if bend is None:
                return raster
            return _bent_plan(dataclasses.replace(plan, raster=raster), bend, wavelength).raster

        return raster_at

    def pml_cells(self, wavelength: float) -> tuple[int, int]:
        """PML cells per side along x and y at this wavelength (micrometres)."""
        return self._pml_cells_of(self.raster_at(wavelength), wavelength)

    def _pml_cells_of(self, raster: MaterialGrid, wavelength: float) -> tuple[int, int]:
        if self.npml is not None:
            return self.npml
        thickness = checks.DEFAULT_PML_WAVELENGTHS * wavelength / _boundary_index(raster)
        return checks.default_pml_cells(self.grid, thickness, self.pml_low)

    # Internals -----------------------------------------------------------------

    def _is_diagonal(self) -> bool:
        return bool(self.structure.is_diagonal)

    def _plan(self, raster: MaterialGrid, npml: tuple[int, int]) -> _Plan:
        if self.formulation == "auto":
            tensorial = not raster.is_diagonal
        else:
            tensorial = self.formulation == "tensorial"
        pmc = (self.walls[0] == "magnetic", self.walls[1] == "magnetic")
        return _Plan(raster, tensorial, pmc, npml, self.pml_low, self.krylov_dim)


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
    symmetry: dict[str, str | None] | tuple[str | None, str | None] | None = None,
    bend_radius: float | None = None,
    bend_axis: str = "x",
    accuracy: float | None = None,
) -> ModeSet:
    """Solve for the modes of a waveguide cross-section.

    Parameters
    ----------
    structure : Structure or MaterialGrid
        The cross-section (geometry and materials), or an already rasterised one.
    grid : Grid or None
        The computational window and its cells; None for a MaterialGrid, or
        with `accuracy` for a grid built for the structure
        (:func:`tessaline.grid_builder.grid_layout`; a
        :class:`~tessaline.grid_builder.GridLayout` is accepted too).
    wavelength : float
        Vacuum wavelength in micrometres.
    num_modes : int, optional
        Number of modes wanted; by default all guided modes.
    neff_guess : float, optional
        Effective index around which to search: the modes nearest it, on
        both sides. By default the highest modes.
    pml, pml_thickness, walls, pml_low, formulation, averaging, krylov_dim, symmetry, bend_radius, bend_axis
        See :class:`ModeSolver`.
    direction, include_unguided, progress, accuracy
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
    if accuracy is not None:
        from tessaline.accuracy import solve_to_accuracy

        options = {"pml": pml, "pml_thickness": pml_thickness, "walls": walls, "pml_low": pml_low,
                   "formulation": formulation, "averaging": averaging, "krylov_dim": krylov_dim,
                   "symmetry": symmetry, "bend_radius": bend_radius, "bend_axis": bend_axis}
        plane = parse_symmetry(symmetry) if grid is None else None
        if plane is not None:
            # The grid builder makes the reduced window itself (its low edges on the planes),
            # so the levels are solved with the planes' walls directly.
            options.update(symmetry=None, walls=plane.walls(checks.wall_kinds(walls)),
                           pml_low=plane.pml_low(checks.bool_pair(pml_low, "pml_low")))
        found = solve_to_accuracy(structure, grid, wavelength, accuracy, num_modes, neff_guess, options,
                                  {"direction": direction, "include_unguided": include_unguided, "progress": progress},
                                  make_solver=ModeSolver)[0]
        return found if plane is None else _with_symmetry(found, plane)
    solver = ModeSolver(structure, grid, pml=pml, pml_thickness=pml_thickness, walls=walls, pml_low=pml_low,
                        formulation=formulation, averaging=averaging, krylov_dim=krylov_dim,
                        symmetry=symmetry, bend_radius=bend_radius, bend_axis=bend_axis)
    return solver.solve(wavelength, num_modes, neff_guess, direction=direction,
                        include_unguided=include_unguided, progress=progress)


# Engine requests -------------------------------------------------------------


@dataclass
class _Session:
    """One solve call: its wavelength and direction, and the engine problems
    built for it (one per plan, kept so that later requests on the same plan
    reuse the operator and, at the same shift, its factors)."""

    wavelength: float
    direction: str
    report: Progress
    problems: dict[int, tuple[_Plan, Problem]] = field(default_factory=dict)
    raster_at: Callable[[float], MaterialGrid] | None = None  # dispersive structures, for the group index
    kept: list[Problem] = field(default_factory=list)  # handed to the caller: not released with the session
    shifts: dict[int, float] = field(default_factory=dict)  # per plan: the shift (an index) of its latest request

    @property
    def k0(self) -> float:
        return 2.0 * math.pi / self.wavelength

    @property
    def omega(self) -> float:
        """Physical angular frequency in rad/s (wavelength converted to metres)."""
        return 2.0 * math.pi * C0 / (self.wavelength * 1e-6)

    def pml_omega(self, npml: int, sigma_max: float = 2.0, order: int = 3) -> float:
        """``omega`` handed to the engine: physical, raised to cap the PML damping exponent."""
        exponent = 2.0 * sigma_max * npml / (order + 1)
        return self.omega * max(1.0, exponent / _PML_EXPONENT)

    def problem(self, plan: _Plan) -> Problem:
        """The engine problem of `plan` at this wavelength, built on first use."""
        entry = self.problems.get(id(plan))
        if entry is None:
            entry = (plan, self.build_problem(plan))
            self.problems[id(plan)] = entry
        return entry[1]

    def build_problem(self, plan: _Plan) -> Problem:
        """A new engine problem of `plan` at this wavelength (not cached)."""
        raster = plan.raster
        omega = self.pml_omega(max(plan.npml)) if (plan.npml[0] or plan.npml[1]) else None
        return Problem(plan.grid, raster.eps, raster.mu, tensorial=plan.tensorial, pmc=plan.pmc,
                       npml=plan.npml, pml_low=plan.pml_low, derivative_scale=1.0 / self.k0, omega=omega)

    def release(self) -> None:
        """Frees every problem's factors and operator, except those kept."""
        for _, problem in self.problems.values():
            if not any(problem is k for k in self.kept):
                problem.release()
        self.problems.clear()


@dataclass(frozen=True)
class _Context:
    """What building and classifying the modes of one plan needs."""

    plan: _Plan
    session: _Session
    cladding: Cladding
    classes: ClassContext
    areas: NDArray[np.float64]
    pml_mask: NDArray[np.bool_]
    wall_lines: tuple[bool, bool]
    loss_eps: NDArray[np.float64]  # Im(eps) allowed at each cell centre (classify.absorption_weights)


def _context(plan: _Plan, session: _Session) -> _Context:
    raster = plan.raster
    npml, pml_low = plan.npml, plan.pml_low
    mask = _pml_mask(plan)
    if plan.bend is not None:  # the outer layer on the radial axis is the bend's own
        axis = plan.bend.bend.index
        npml = (plan.bend.pml_cells, npml[1]) if axis == 0 else (npml[0], plan.bend.pml_cells)
        pml_low = (False, pml_low[1]) if axis == 0 else (pml_low[0], False)
        mask = mask | bending.pml_mask(plan.bend, plan.grid.shape)
    cladding = side_claddings(_index_map(raster), plan.grid, npml, pml_low, session.wavelength,
                              (raster.eps[0, 0].real, raster.eps[1, 1].real))
    loss_bound = max(m.max_loss_index for m in raster.materials)
    classes = ClassContext(None if cladding.closed else cladding.index, None if cladding.closed else cladding.bulk,
                           loss_bound, bend=plan.bend is not None,
                           bend_pml_reach=0.0 if plan.bend is None else bending.pml_reach(plan.bend, plan.grid,
                                                                                         session.k0))
    weights = absorption_weights(np.array([m.eps for m in raster.materials]))
    return _Context(plan, session, cladding, classes, plan.grid.cell_areas(), mask, _wall_lines(plan),
                    weights[raster.material_ids])


def _ask_engine(ctx: _Context, count: int, shift: float, iterations: int, krylov: int,
                initial: NDArray[np.complex128] | None = None) -> Reply:
    """One capped request (from the engine's start vector, or `initial`): the
    converged modes, classified, and the eigen solver's estimates."""
    plan, session = ctx.plan, ctx.session
    nx, ny = plan.grid.shape
    problem = session.problem(plan)
    count = max(1, min(count, problem.unknowns - 2))
    krylov = min(problem.unknowns, max(plan.krylov_dim if krylov >= FULL_KRYLOV else krylov, 2 * count + 2))
    session.report(f"solve: {nx}x{ny} cells, {problem.unknowns} unknowns, asking for {count} mode"
                   f"{'s' if count != 1 else ''} near neff {shift:.4f}")
    start = time.perf_counter()
    session.shifts[id(plan)] = float(shift)
    result = problem.solve(count, float(shift), session.direction,
                           settings=EngineSettings(krylov_dim=krylov, max_iterations=iterations), initial_vector=initial)
    solution = result.solution
    stats = result.statistics
    reused = f"factorised in {stats.factor_seconds:.2f} s" if stats.factorised else "factors reused"
    session.report(f"solve: {solution.count} mode{'s' if solution.count != 1 else ''} in "
                   f"{time.perf_counter() - start:.2f} s ({solution.backend}, {reused}, {stats.iterations} restarts, "
                   f"{stats.applications} shift-invert solves)")
    eigenvalues = result.ritz_estimates
    estimates = eigenvalues if plan.tensorial else np.sqrt(-eigenvalues)
    trusted = result.ritz_bounds < ESTIMATE_TRUST * np.maximum(np.abs(eigenvalues), 1e-300)
    # An error d(lambda) is d(neff) = d(lambda) / |2 neff| when lambda = -neff^2.
    errors = result.ritz_bounds if plan.tensorial else result.ritz_bounds / np.maximum(2 * np.abs(estimates), 1e-300)
    return Reply(_build_modes(ctx, solution), estimates.astype(np.complex128), trusted, count, errors)


def _build_modes(ctx: _Context, solution: RawSolution) -> list[Mode]:
    modes = []
    for i in range(solution.count):
        f = {name: solution.fields[name][i] for name in COMPONENTS}
        neff = complex(solution.neffs[i])
        mode = Mode(neff=neff, ex=f["ex"], ey=f["ey"], ez=f["ez"], hx=f["hx"], hy=f["hy"], hz=f["hz"],
                    residual=float(solution.residuals[i]), power=float(solution.power_magnitudes[i]),
                    self_overlap=complex(solution.self_overlaps[i]), wavelength=ctx.session.wavelength,
                    grid=ctx.plan.grid)
        measures = measure_field(mode.ex, mode.ey, mode.electric_intensity(), ctx.areas, ctx.pml_mask, ctx.wall_lines,
                                 ctx.loss_eps, neff)
        if ctx.plan.bend is not None:
            mode, measures = _bend_measures(ctx, ctx.plan.bend, mode, measures)
        modes.append(dataclasses.replace(mode, kind=classify(neff, measures, ctx.classes),
                                         pml_fraction=measures.pml_fraction))
    return modes


def _bend_measures(ctx: _Context, plan: bending.BendPlan, mode: Mode,
                   measures: FieldMeasures) -> tuple[Mode, FieldMeasures]:
    """A bend mode with its radius and field shift, and its energy share beyond the caustic."""
    bend = plan.bend
    mode = dataclasses.replace(mode, bend_radius=bend.radius, field_shift=bending.field_shift(
        mode.ex, mode.ey, mode.hx, mode.hy, mode.grid, bend.axis))
    cladding = ctx.classes.cladding
    if cladding is not None:
        intensity = mode.electric_intensity()
        share = bending.outside_caustic_share(intensity, ctx.areas, mode.grid, plan, mode.neff, cladding)
        outer = bending.outer_pml_share(intensity, ctx.areas, plan)
        measures = dataclasses.replace(measures, outside_caustic=share, outer_pml=outer)
    return mode, measures


def _bent_plan(plan: _Plan, bend: bending.Bend, wavelength: float) -> _Plan:
    """The plan of the bent guide: transformed tensors with the outer PML built in
    (as many cells as the plan's PML on the radial axis), the engine's PML off there."""
    axis = bend.index
    index = _index_map(plan.raster)
    boundary = float((index[-1, :] if axis == 0 else index[:, -1]).max())
    bent = bending.bend_plan(bend, plan.grid, plan.npml[axis], boundary, wavelength)
    eps, mu = bending.transformed_tensors(bent, plan.grid, plan.raster.eps, plan.raster.mu)
    raster = dataclasses.replace(plan.raster, eps=eps, mu=mu)
    npml = (0, plan.npml[1]) if axis == 0 else (plan.npml[0], 0)
    pml_low = (False, plan.pml_low[1]) if axis == 0 else (plan.pml_low[0], False)
    return dataclasses.replace(plan, raster=raster, npml=npml, pml_low=pml_low, bend=bent)


# The problem's geometry ---------------------------------------------------------


def _index_map(raster: MaterialGrid) -> NDArray[np.float64]:
    """Real index of the material at each cell centre."""
    values = np.array([m.max_index for m in raster.materials])
    result: NDArray[np.float64] = values[raster.material_ids]
    return result


def _has_metal(raster: MaterialGrid) -> bool:
    """Whether a material present has a permittivity axis of negative real part
    (its surface modes lie above every slab estimate)."""
    present = np.unique(raster.material_ids)
    return any(np.linalg.eigvals(raster.materials[i].eps).real.min() < 0.0 for i in present)


def _boundary_index(raster: MaterialGrid) -> float:
    """Highest index on the window's outermost cells, where the PML begins."""
    index = _index_map(raster)
    return float(max(index[0, :].max(), index[-1, :].max(), index[:, 0].max(), index[:, -1].max()))


def _pml_mask(plan: _Plan) -> NDArray[np.bool_]:
    nx, ny = plan.grid.shape
    mask = np.zeros((nx, ny), dtype=bool)
    px, py = plan.npml
    if px:
        mask[nx - px:, :] = True
        if plan.pml_low[0]:
            mask[:px, :] = True
    if py:
        mask[:, ny - py:] = True
        if plan.pml_low[1]:
            mask[:, :py] = True
    return mask


def _wall_lines(plan: _Plan) -> tuple[bool, bool]:
    """Whether the low x (Ey on the first column) and low y (Ex on the first row) wall lines exist."""
    nx, ny = plan.grid.shape
    return (not plan.pmc[0] and nx > 1, not plan.pmc[1] and ny > 1)


def _wall_floor(plan: _Plan, cladding: float | None) -> float:
    """Index above which wall-line modes compete with the modes sought.

    With a PML, guided modes lie above the cladding index; in a closed window
    every mode lies below the highest index, and a wall line of uniform
    material has a mode at exactly its index, so modes down to just below the
    lowest index present count.
    """
    if cladding is not None:
        return cladding
    present = np.unique(plan.raster.material_ids)
    return float(min(plan.raster.materials[i].max_index for i in present)) * (1.0 - 1e-6)


def _predicted_wall_modes(plan: _Plan, session: _Session, floor: float) -> int:
    """Wall-line modes with an effective index above `floor`, from the line's own operator."""
    count = 0
    wall_x, wall_y = _wall_lines(plan)
    eps, mu = plan.raster.eps, plan.raster.mu
    dlf_x, dlf_y, dlb_x, dlb_y = plan.grid.steps()
    lines = []
    if wall_x:  # Ey on column 0, coupled along y
        lines.append((eps[1, 1][0, :], mu[0, 0][0, :], eps[2, 2][0, :], dlf_y, dlb_y, plan.pmc[1]))
    if wall_y:  # Ex on row 0, coupled along x
        lines.append((eps[0, 0][:, 0], mu[1, 1][:, 0], eps[2, 2][:, 0], dlf_x, dlb_x, plan.pmc[0]))
    for e_line, m_line, ez_line, dlf, dlb, pmc in lines:
        if np.sqrt(np.max(np.real(e_line * m_line))) <= floor:
            continue
        if e_line.size > _WALL_LINE_DENSE_LIMIT:
            count += 1
            continue
        neffs = wall_line_indices(wall_line_operator(e_line, m_line, ez_line, dlf, dlb, pmc, session.k0))
        count += int(np.sum(neffs.real > floor * (1 + 1e-9)))
    return count


# From the search to a mode set ------------------------------------------------------


def _find_modes(plan: _Plan, session: _Session, goal: Goal) -> ModeSet:
    ctx = _context(plan, session)
    cladding = ctx.classes.cladding
    walls = _predicted_wall_modes(plan, session, _wall_floor(plan, cladding))
    if cladding is None and goal.count is None:
        # In a closed window every mode is bound: without a count, the highest one.
        goal = Goal(1, goal.guess, goal.include_unguided)
        closed_note = ["closed window (no PML): returned the highest mode; pass num_modes= for more"]
    else:
        closed_note = []
    # Guided modes lie below the scalar slab bound, often far below the top index,
    # and in dielectric guides below the effective-index estimate too. A low edge
    # without PML stands for the mirror image beyond it (the raster's too), whose
    # slab lines bound the modes of either parity.
    index_map = _index_map(plan.raster)
    lines, line_grid = unfolded(index_map, plan.grid, (not plan.pml_low[0], not plan.pml_low[1]))
    top = min(plan.raster.max_index, guided_index_bound(lines, line_grid, session.wavelength))
    estimate = None
    if plan.bend is not None:  # bend modes referred to R lie below the conformal picture's bound
        index = bending.conformal_bound_map(index_map, plan.bend, plan.grid)
        top = min(float(index.max()), guided_index_bound(index, plan.grid, session.wavelength))
    elif not _has_metal(plan.raster):
        estimate = guided_mode_estimate(index_map, plan.grid, session.wavelength, cladding)
        top = min(top, estimate.index)
    outcome = search(lambda count, shift, iterations, krylov: _ask_engine(ctx, count, shift, iterations, krylov),
                     ctx.classes, goal, top, walls, estimate)
    if not all(plan.pml_low):
        # A symmetry plane at a low edge keeps one parity family, which may lack a polarisation.
        outcome = dataclasses.replace(outcome, missing=[])
    return _mode_set(ctx, goal, outcome, closed_note)


def _mode_set(ctx: _Context, goal: Goal, outcome: SearchOutcome, notes: list[str]) -> ModeSet:
    plan, session = ctx.plan, ctx.session
    keep = [m for m in outcome.modes if wanted(m, goal)]
    omitted = [m for m in outcome.modes if not wanted(m, goal)]
    keep = ranked(keep, goal)
    if goal.count is not None and len(keep) > goal.count:
        omitted = keep[goal.count:] + omitted
        keep = keep[: goal.count]
    keep = _rotate_degenerate(ctx, sorted(keep, key=lambda m: -m.neff.real))
    keep = with_group_index(keep, plan.raster, session.raster_at, EngineSetup(
        plan.tensorial, plan.pmc, plan.npml, plan.pml_low, session.k0,
        session.pml_omega(max(plan.npml)) if (plan.npml[0] or plan.npml[1]) else None))
    notes = notes + _notes(ctx, goal, keep, omitted, outcome)
    problem = session.problem(plan)
    return ModeSet(
        modes=_labelled(keep), grid=plan.grid, wavelength=session.wavelength, backend="umfpack_arpack",
        formulation="tensorial" if plan.tensorial else "diagonal", max_cross_overlap=_max_cross(keep, ctx.areas),
        cladding_index=ctx.classes.cladding if ctx.classes.cladding is not None else float("nan"),
        omitted=omitted, notes=notes, requests=outcome.requests, operator_rows=problem.unknowns,
        operator_nnz=problem.nnz, structure=plan.raster,
    )


def _with_symmetry(found: ModeSet, symmetry: Symmetry) -> ModeSet:
    """Every mode marked with its parity family, and a note on the reduced domain."""
    label = symmetry.label
    halves = " and ".join(f"{axis} >= 0" for axis, on in zip("xy", symmetry.planes) if on)
    return dataclasses.replace(
        found, modes=[replaced(m, symmetry=label) for m in found.modes],
        omitted=[replaced(m, symmetry=label) for m in found.omitted],
        notes=found.notes + [f"symmetry {label} (parity of Ex): solved on {halves}; the fields cover that part only"])


def _labelled(modes: list[Mode]) -> list[Mode]:
    """TE0, TM0, TE1 ... by polarisation and rank; LTE0 ... for leaky modes; R0 ... for radiation."""
    counters: dict[str, int] = {}
    out = []
    for mode in modes:
        family = {"radiation": "R", "leaky": "L" + mode.polarization}.get(mode.kind, mode.polarization)
        out.append(replaced(mode, label=f"{family}{counters.get(family, 0)}"))
        counters[family] = counters.get(family, 0) + 1
    return out


def _rotate_degenerate(ctx: _Context, modes: list[Mode]) -> list[Mode]:
    """Each degenerate pair replaced by its x- and y-polarised members (x first),
    their field measures taken again; the residual of a combination is bounded
    by the larger of the two plus the pair's splitting."""
    areas = ctx.areas
    out: list[Mode] = []
    i = 0
    while i < len(modes):
        a = modes[i]
        if i + 1 < len(modes) and abs(a.neff - modes[i + 1].neff) <= DEGENERATE_SPLIT * abs(a.neff):
            b = modes[i + 1]
            fa = {c: a.field(c) for c in COMPONENTS}
            fb = {c: b.field(c) for c in COMPONENTS}
            x, y = polarised_pair(fa, fb, areas)
            residual = max(a.residual, b.residual) + abs(a.neff - b.neff) / abs(a.neff)
            for mode, fields in ((a, x), (b, y)):
                for array in fields.values():
                    array.setflags(write=False)
                rotated = dataclasses.replace(mode, residual=residual, power=1.0, **fields)
                measures = measure_field(rotated.ex, rotated.ey, rotated.electric_intensity(), areas, ctx.pml_mask,
                                         ctx.wall_lines)
                out.append(dataclasses.replace(rotated, pml_fraction=measures.pml_fraction,
                                               self_overlap=_lorentz(rotated, rotated, areas)))
            i += 2
            continue
        out.append(a)
        i += 1
    return out


def _lorentz(a: Mode, b: Mode, areas: NDArray[np.float64]) -> complex:
    """Unconjugated reciprocity product (1/2) sum A (E_a x H_b + E_b x H_a) . z."""
    return complex(0.5 * np.sum(areas * (a.ex * b.hy - a.ey * b.hx + b.ex * a.hy - b.ey * a.hx)))


def _max_cross(modes: list[Mode], areas: NDArray[np.float64]) -> float:
    """Largest normalised Lorentz product between two different returned modes."""
    largest = 0.0
    for i, a in enumerate(modes):
        for b in modes[i + 1:]:
            scale = math.sqrt(abs(_lorentz(a, a, areas)) * abs(_lorentz(b, b, areas)))
            if scale > 0:
                largest = max(largest, abs(_lorentz(a, b, areas)) / scale)
    return largest


def _pml_grips(mode: Mode, cladding: float, loss_bound: float) -> bool:
    """Whether the PML visibly changes a guided mode: much of its energy there,
    or a loss or gain beyond what a bound mode's materials and index excess give
    (a mode near cut-off whose tail the window lets into the layer)."""
    own = loss_bound + GUIDED_LOSS_MARGIN * max(mode.neff.real - cladding, 0.0)
    return mode.pml_fraction > WINDOW_NOTE_PML_SHARE or mode.neff.imag > own or -mode.neff.imag > GAIN_FLOOR


def _notes(ctx: _Context, goal: Goal, keep: list[Mode], omitted: list[Mode], outcome: SearchOutcome) -> list[str]:
    """Every omission and shortfall, in words."""
    notes = []
    cladding = ctx.classes.cladding
    walls = [m for m in omitted if m.kind == "wall"]
    unguided = [m for m in omitted if m.kind == "radiation"]
    beyond = [m for m in omitted if m.kind != "wall" and m.kind != "radiation"]
    if walls:
        notes.append(f"left out {len(walls)} wall mode{'s' if len(walls) != 1 else ''} living only on an electric "
                     f"low-wall line (neff " + ", ".join(f"{m.neff.real:.4f}" for m in walls) + ")")
    if unguided:
        notes.append(f"left out {len(unguided)} PML or radiation mode{'s' if len(unguided) != 1 else ''} (neff "
                     + ", ".join(f"{m.neff.real:.4f}{m.neff.imag:+.1e}j" for m in unguided)
                     + "); pass include_unguided=True to keep them")
    if beyond:
        notes.append(f"left out {len(beyond)} further mode{'s' if len(beyond) != 1 else ''} beyond the "
                     f"{goal.count} asked for (neff " + ", ".join(f"{m.neff.real:.4f}" for m in beyond) + ")")
    slabs = ctx.cladding.slab_sides
    if slabs:
        top = max(slabs, key=lambda s: s.index)
        notes.append(f"a layer runs into the PML ({', '.join(s.side for s in slabs)}): guided modes lie above its "
                     f"slab mode's index {top.index:.4f}; modes between {top.bulk:.4f} and it leak into the layer")
    for mode in keep:
        if ctx.plan.bend is not None and cladding is not None and mode.kind == "guided":
            notes += bending.caustic_notes(ctx.plan.bend, mode.neff, cladding)
            continue
        if cladding is not None and mode.kind == "guided" and _pml_grips(mode, cladding, ctx.classes.loss_bound):
            grow = window_enlargement(mode.neff, cladding, mode.pml_fraction, ctx.session.wavelength)
            change = (f"which gives it a gain of {-mode.neff.imag:.1e}" if mode.neff.imag < 0
                      else "which adds to its loss")
            notes.append(f"the window is too small for the mode at neff {mode.neff.real:.4f}: "
                         f"{100 * mode.pml_fraction:.1f} % of its energy reaches the PML, {change}; "
                         f"enlarge the window by about {grow:.2f} um on each side")
    guided = [m for m in keep if m.kind in ("guided", "leaky", "bound")]
    if not guided and cladding is not None:
        notes.append(f"no guided mode: no mode lies above the cladding index {cladding:.4f} at this wavelength"
                     + ("" if not unguided else " (the modes nearest it are PML or radiation modes)"))
    elif goal.count is not None and len(keep) < goal.count:
        if outcome.budget_spent or goal.include_unguided or cladding is None:
            notes.append(f"{len(keep)} of the {goal.count} modes asked for converged within the search's "
                         f"iteration and request limits; pass neff_guess= nearer the modes you want")
        else:
            notes.append(f"{len(keep)} of the {goal.count} modes asked for exist above the cladding index "
                         f"{cladding:.4f}; pass include_unguided=True for PML and radiation modes")
    for name, index in outcome.missing:
        if any(m.polarization == name and m.neff.real > (cladding or 0.0) for m in omitted):
            continue  # the note above says what became of it
        notes.append(f"no {name}-like guided mode found, though the slab estimate allows one below neff {index:.4f}: "
                     f"it is cut off, or so close to cut-off that its tail reaches the PML of this window; pass "
                     f"neff_guess= between {cladding:.4f} and {index:.4f} to look for it, or enlarge the window")
    if outcome.pending:
        notes.append("the eigen solver estimated eigenvalues near neff "
                     + ", ".join(f"{p.real:.4f}" for p in outcome.pending)
                     + " that did not converge to modes within the search's limits; pass neff_guess= near them "
                     "to solve for them directly")
    return list(dict.fromkeys(notes))  # a degenerate pair's two notes are one
