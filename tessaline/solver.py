"""Mode solving: from a structure, a grid and a wavelength to a :class:`ModeSet`.

Units and scaling: lengths in micrometres; the derivative matrices are scaled
by ``1/k0`` (``k0 = 2 pi / wavelength``), so the core's eigenvalues are
effective indices (tensorial formulation) or ``-neff^2`` (diagonal one).

PML and omega: the core divides the PML conductivity ``sigma_max / (step *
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
physical one, raised by ``E / 12`` when a thick layer would exceed that.

Cost and strategy: the cost of a solve is set by how many modes are asked of
the core and where the shift lies. Guided modes near the top of the spectrum
converge in a few dozen shift-invert steps; a mode asked for beyond them sits
in the dense cluster of PML and radiation modes below the cladding index and
takes hundreds. So, unless the caller gives a guess, the solver first counts
the guided modes on a coarsened copy of the problem (cheap, where asking for
a few extra modes costs little), then asks the fine problem for exactly that
many, with the shift just above the highest effective index found.

Wall artefacts: at a low edge with an electric wall the core keeps the
tangential field of the wall line (Ey on the first column, Ex on the first
row) as unknowns that couple only along that line; they give modes at the
index of the wall cells that live on the line alone. They are recognised by
where their energy is, the core is asked for enough extra modes to make up
for them, and they are reported in :attr:`ModeSet.omitted`.
"""

from __future__ import annotations

import math
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from tessaline.engine import EngineSettings, Problem
from tessaline.geometry import Structure
from tessaline.grid import Grid
from tessaline.memory import require_memory_for_solve
from tessaline.modes import Mode, ModeSet, RawSolution
from tessaline.raster import MaterialGrid, rasterize
from tessaline.wall_line import wall_line_indices, wall_line_operator

C0 = 299792458.0  # speed of light in vacuum, m/s

Progress = Callable[[str], None]

MIN_PML_CELLS = 4
# Largest round-trip damping exponent of a plane wave through the PML (see the module notes).
_PML_EXPONENT = 12.0
# Coarse probe: at most this many cells per axis, and never below this.
_PROBE_CELLS = 32
_PROBE_MIN_CELLS = 12
# A grid this small is probed directly (the probe would be no cheaper).
_DIRECT_CELLS = 48
# Most modes a probe asks for before it settles for what it has.
_PROBE_LIMIT = 64
# Share of a mode's transverse electric energy on the wall lines above which it is a wall artefact.
_WALL_SHARE = 0.9
# Share of the electric energy inside the PML above which a mode is not trusted as guided.
_PML_SHARE = 0.01
# Longest wall line whose modes are counted from its dense operator; a longer
# line (a dense eigen solve of O(n^3)) is taken to add one competing mode.
_WALL_LINE_DENSE_LIMIT = 600
_WALL_NAMES = {"electric": "electric", "pec": "electric", "magnetic": "magnetic", "pmc": "magnetic"}


@dataclass(frozen=True, eq=False)
class _Plan:
    """Everything the core needs besides the mode count and the shift."""

    raster: MaterialGrid
    tensorial: bool
    pmc: tuple[bool, bool]
    npml: tuple[int, int]
    pml_low: tuple[bool, bool]
    krylov_dim: int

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
        neither is given: 12 % of the cells of each axis, between 8 and 24.
    walls : (str, str)
        Kind of the low-x and low-y edge walls, ``"electric"`` (tangential E
        zero) or ``"magnetic"`` (tangential H zero); high edges are electric.
    pml_low : (bool, bool)
        Whether the low x and low y sides also carry a PML. Set False for a
        symmetry plane at the low edge.
    formulation : {"auto", "diagonal", "tensorial"}
        ``auto`` uses the tensorial (four-component) formulation only when a
        material has off-diagonal tensor components.
    averaging : bool
        Sub-pixel averaging of the materials at interfaces.
    krylov_dim : int
        Krylov subspace dimension of the eigen solver.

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
        averaging: bool = True,
        krylov_dim: int = 32,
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
        if not isinstance(averaging, bool):
            raise TypeError(f"averaging must be True or False, got {averaging!r}")
        self.structure = structure
        self.grid = grid
        self.walls = _wall_kinds(walls)
        self.pml_low = _bool_pair(pml_low, "pml_low")
        self.npml = _pml_cells(grid, pml, pml_thickness, self.pml_low)
        self.averaging = averaging
        self.formulation = _formulation(formulation)
        self.krylov_dim = _positive_int(krylov_dim, "krylov_dim", minimum=3)
        if not raster_given:
            assert isinstance(structure, Structure)
            structure.check_window(grid.x_span, grid.y_span)
            if self.formulation == "diagonal" and not structure.is_diagonal:
                raise ValueError("the structure has materials with off-diagonal tensor components, which the diagonal "
                                 "formulation ignores; use formulation='tensorial' or 'auto'")
        self._raster: MaterialGrid | None = structure if isinstance(structure, MaterialGrid) else None

    # Public API --------------------------------------------------------------

    @property
    def raster(self) -> MaterialGrid:
        """The rasterised structure (computed once).

        Raises
        ------
        MemoryError
            Before any allocation, when rasterising and assembling a grid this
            large cannot fit in the memory available.
        """
        if self._raster is None:
            assert isinstance(self.structure, Structure)
            nx, ny = self.grid.shape
            tensorial = self.formulation == "tensorial" or not self.structure.is_diagonal
            require_memory_for_solve(nx, ny, tensorial)
            self._raster = rasterize(self.structure, self.grid, averaging=self.averaging)
        return self._raster

    def solve(
        self,
        wavelength: float,
        num_modes: int | None = None,
        neff_guess: float | None = None,
        *,
        direction: str = "+",
        include_unguided: bool = False,
        progress: Progress | None = None,
    ) -> ModeSet:
        """Find the modes at one wavelength.

        Parameters
        ----------
        wavelength : float
            Vacuum wavelength in micrometres.
        num_modes : int, optional
            Number of modes wanted. By default all guided modes. With a
            number, at most that many guided modes are returned, fewer when
            fewer are guided (unless `include_unguided`).
        neff_guess : float, optional
            Effective index around which to search. By default the search
            starts just above the highest index, which finds the guided modes
            first.
        direction : {"+", "-", "forward", "backward"}
            Propagation direction along z.
        include_unguided : bool
            Keep PML and radiation modes instead of leaving them out.
        progress : callable, optional
            Called with a short text before and after each core solve.

        Returns
        -------
        ModeSet
        """
        wavelength = _positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
        want = None if num_modes is None else _positive_int(num_modes, "num_modes")
        if neff_guess is not None:
            neff_guess = _positive_float(neff_guess, "neff_guess", "an effective index such as 2.4")
        sign = _direction(direction)
        if not isinstance(include_unguided, bool):
            raise TypeError(f"include_unguided must be True or False, got {include_unguided!r}")
        if progress is not None and not callable(progress):
            raise TypeError("progress must be a callable taking one str, or None")
        report: Progress = progress if progress is not None else (lambda _text: None)

        plan = self._plan(self.raster)
        session = _Session(wavelength, sign, report)
        try:
            return _find_modes(self, plan, session, want, neff_guess, include_unguided)
        finally:
            session.release()

    # Internals -----------------------------------------------------------------

    def _plan(self, raster: MaterialGrid, npml: tuple[int, int] | None = None) -> _Plan:
        if self.formulation == "auto":
            tensorial = not raster.is_diagonal
        else:
            tensorial = self.formulation == "tensorial"
        pmc = (self.walls[0] == "magnetic", self.walls[1] == "magnetic")
        return _Plan(raster, tensorial, pmc, npml if npml is not None else self.npml, self.pml_low, self.krylov_dim)

    def _coarse_plan(self) -> _Plan | None:
        """The problem on a coarsened grid for counting guided modes, or None."""
        if not isinstance(self.structure, Structure):
            return None
        nx, ny = self.grid.shape
        factor = math.ceil(max(nx, ny) / _PROBE_CELLS)
        if factor < 2 or max(nx, ny) <= _DIRECT_CELLS:
            return None
        coarse = self.grid.coarsen(factor)
        if min(n for n in coarse.shape if n > 1) < _PROBE_MIN_CELLS and min(nx, ny) > 1:
            factor = max(1, min(n for n in (nx, ny) if n > 1) // _PROBE_MIN_CELLS)
            if factor < 2:
                return None
            coarse = self.grid.coarsen(factor)
        npml = []
        for count, cells in zip(self.npml, coarse.shape):
            if count == 0:
                npml.append(0)
                continue
            scaled = max(MIN_PML_CELLS, math.ceil(count / factor))
            if (2 * scaled + 2) > cells:
                return None
            npml.append(scaled)
        raster = rasterize(self.structure, coarse, averaging=self.averaging)
        return self._plan(raster, (npml[0], npml[1]))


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
    averaging: bool = True,
    include_unguided: bool = False,
    krylov_dim: int = 32,
    progress: Progress | None = None,
) -> ModeSet:
    """Solve for the modes of a waveguide cross-section.

    Parameters
    ----------
    structure : Structure or MaterialGrid
        The cross-section (geometry and materials), or an already rasterised one.
    grid : Grid or None
        The computational window and its cells; None for a MaterialGrid.
    wavelength : float
        Vacuum wavelength in micrometres.
    num_modes : int, optional
        Number of modes wanted; by default all guided modes.
    neff_guess : float, optional
        Effective index around which to search; by default just above the
        largest real index present.
    pml, pml_thickness, walls, pml_low, formulation, averaging, krylov_dim
        See :class:`ModeSolver`.
    direction, include_unguided, progress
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
    solver = ModeSolver(structure, grid, pml=pml, pml_thickness=pml_thickness, walls=walls, pml_low=pml_low,
                        formulation=formulation, averaging=averaging, krylov_dim=krylov_dim)
    return solver.solve(wavelength, num_modes, neff_guess, direction=direction,
                        include_unguided=include_unguided, progress=progress)


# Core calls -------------------------------------------------------------------


@dataclass
class _Session:
    """One solve call: its wavelength and direction, and the engine problems
    built for it (one per plan, kept so that later requests on the same plan
    reuse the operator and, at the same shift, its factors)."""

    wavelength: float
    direction: str
    report: Progress
    problems: dict[int, tuple[_Plan, Problem]] = field(default_factory=dict)

    @property
    def k0(self) -> float:
        return 2.0 * math.pi / self.wavelength

    @property
    def omega(self) -> float:
        """Physical angular frequency in rad/s (wavelength converted to metres)."""
        return 2.0 * math.pi * C0 / (self.wavelength * 1e-6)

    def pml_omega(self, npml: int, sigma_max: float = 2.0, order: int = 3) -> float:
        """``omega`` handed to the core: physical, raised to cap the PML damping exponent."""
        exponent = 2.0 * sigma_max * npml / (order + 1)
        return self.omega * max(1.0, exponent / _PML_EXPONENT)

    def problem(self, plan: _Plan) -> Problem:
        """The engine problem of `plan` at this wavelength, built on first use."""
        entry = self.problems.get(id(plan))
        if entry is None:
            raster = plan.raster
            omega = self.pml_omega(max(plan.npml)) if (plan.npml[0] or plan.npml[1]) else None
            problem = Problem(plan.grid, raster.eps, raster.mu, tensorial=plan.tensorial, pmc=plan.pmc,
                              npml=plan.npml, pml_low=plan.pml_low, derivative_scale=1.0 / self.k0, omega=omega)
            entry = (plan, problem)
            self.problems[id(plan)] = entry
        return entry[1]

    def release(self) -> None:
        """Frees every problem's factors and operator."""
        for _, problem in self.problems.values():
            problem.release()
        self.problems.clear()


def _call_core(plan: _Plan, session: _Session, count: int, shift: float, stage: str) -> RawSolution:
    """Asks the engine for `count` modes nearest `shift` (fewer if fewer converge)."""
    nx, ny = plan.grid.shape
    problem = session.problem(plan)
    # The eigen iteration needs two unknowns beyond the modes it returns.
    count = max(1, min(count, problem.unknowns - 2))
    session.report(f"{stage}: {nx}x{ny} cells, {problem.unknowns} unknowns, asking for {count} mode"
                   f"{'s' if count != 1 else ''} near neff {shift:.4f}")
    start = time.perf_counter()
    settings = EngineSettings(krylov_dim=min(plan.krylov_dim, problem.unknowns))
    result = problem.solve(count, float(shift), session.direction, settings=settings)
    solution = result.solution
    reused = "" if result.statistics.factorised else ", factors reused"
    session.report(f"{stage}: {solution.count} mode{'s' if solution.count != 1 else ''} in "
                   f"{time.perf_counter() - start:.2f} s ({solution.backend}{reused})")
    return solution


# Classification -----------------------------------------------------------------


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


def _cladding_index(plan: _Plan) -> float | None:
    """Highest index inside the PML, or None for a closed window."""
    mask = _pml_mask(plan)
    if not mask.any():
        return None
    return plan.raster.max_index_where(mask)


def _wall_lines(plan: _Plan) -> tuple[bool, bool]:
    """Whether the low x (Ey on the first column) and low y (Ex on the first row) wall lines exist."""
    nx, ny = plan.grid.shape
    return (not plan.pmc[0] and nx > 1, not plan.pmc[1] and ny > 1)


def _build_modes(plan: _Plan, session: _Session, solution: RawSolution, cladding: float | None) -> list[Mode]:
    grid = plan.grid
    areas = grid.cell_areas()
    pml = _pml_mask(plan)
    wall_x, wall_y = _wall_lines(plan)
    loss_bound = max(m.max_loss_index for m in plan.raster.materials)
    modes = []
    for i in range(solution.count):
        f = {name: solution.fields[name][i] for name in solution.fields}
        mode = Mode(
            neff=complex(solution.neffs[i]), ex=f["ex"], ey=f["ey"], ez=f["ez"], hx=f["hx"], hy=f["hy"],
            hz=f["hz"], residual=float(solution.residuals[i]), power=float(solution.power_magnitudes[i]),
            self_overlap=complex(solution.self_overlaps[i]), wavelength=session.wavelength, grid=grid,
        )
        transverse = areas * (np.abs(mode.ex) ** 2 + np.abs(mode.ey) ** 2)
        total = float(transverse.sum())
        on_wall = 0.0
        if wall_x:
            on_wall += float(np.sum(areas[0, :] * np.abs(mode.ey[0, :]) ** 2))
        if wall_y:
            on_wall += float(np.sum(areas[:, 0] * np.abs(mode.ex[:, 0]) ** 2))
        intensity = areas * mode.electric_intensity()
        energy = float(intensity.sum())
        mode.pml_fraction = float(intensity[pml].sum()) / energy if energy > 0 else 0.0
        if total > 0 and on_wall > _WALL_SHARE * total:
            mode.kind = "wall"
        elif cladding is None:
            mode.kind = "bound"
        elif _is_guided(mode, cladding, loss_bound):
            mode.kind = "guided"
        else:
            mode.kind = "radiation"
        modes.append(mode)
    return modes


def _is_guided(mode: Mode, cladding: float, loss_bound: float) -> bool:
    above = mode.neff.real - cladding
    if above <= 1e-9 * cladding or mode.pml_fraction > _PML_SHARE:
        return False
    # A guided mode loses at most what its most lossy material gives it, plus
    # a little PML leakage; PML modes decay within a few wavelengths.
    return abs(mode.neff.imag) <= loss_bound + 1e-3 * above


def _past_guided(modes: list[Mode], cladding: float | None, shift: float, tensorial: bool) -> bool:
    """True when the modes returned prove that every guided mode was found.

    The core returns the eigenvalues nearest the shift, so once one of them is
    at least as far from the shift as the cladding index is, no guided mode
    (real index between the cladding index and the shift) can be missing.
    Distances are measured on the eigenvalue: ``neff`` for the tensorial
    formulation, ``-neff^2`` for the diagonal one.
    """
    if cladding is None or not modes:
        return False

    def eigenvalue(n: complex) -> complex:
        return n if tensorial else -(n * n)

    reach = abs(eigenvalue(cladding) - eigenvalue(shift))
    return max(abs(eigenvalue(m.neff) - eigenvalue(shift)) for m in modes) >= reach * (1.0 - 1e-9)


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


# Strategy -----------------------------------------------------------------------


def _probe(plan: _Plan, session: _Session, top: float, stage: str,
           requests: list[tuple[int, float]]) -> tuple[list[Mode], RawSolution]:
    """Ask for more modes until one past the guided ones shows up; return all modes found."""
    cladding = _cladding_index(plan)
    shift = top * (1.0 + 1e-3)
    count = 4 + _predicted_wall_modes(plan, session, _wall_floor(plan, cladding))
    while True:
        requests.append((count, shift))
        solution = _call_core(plan, session, count, shift, stage)
        modes = _build_modes(plan, session, solution, cladding)
        if solution.count < count or _past_guided(modes, cladding, shift, plan.tensorial) or count >= _PROBE_LIMIT:
            return modes, solution
        count *= 2


def _find_modes(solver: ModeSolver, plan: _Plan, session: _Session, want: int | None,
                neff_guess: float | None, include_unguided: bool) -> ModeSet:
    requests: list[tuple[int, float]] = []
    cladding = _cladding_index(plan)
    top = plan.raster.max_index
    notes: list[str] = []

    def keep(mode: Mode) -> bool:
        if mode.kind == "wall":
            return False
        return include_unguided or mode.kind in ("guided", "bound")

    if neff_guess is not None:
        shift = neff_guess
        target = want if want is not None else 1
    else:
        coarse = solver._coarse_plan()
        if coarse is None and want is None and cladding is not None:
            # Small problem: count on the grid itself; the probe's modes are final.
            probed, final = _probe(plan, session, top, "solve", requests)
            return _mode_set(plan, session, final, probed, keep, want, cladding, requests, notes)
        shift = top * (1.0 + 1e-3)
        target = want if want is not None else 1
        if coarse is not None and cladding is not None:
            coarse_modes, _ = _probe(coarse, session, top, "counting guided modes", requests)
            guided = [m for m in coarse_modes if m.kind == "guided"]
            if guided:
                highest = max(m.neff.real for m in guided)
                shift = highest + 0.05 * (highest - cladding)
            if want is None:
                target = max(1, len(guided))
            elif not include_unguided and len(guided) < want:
                notes.append(f"only {len(guided)} guided mode{'s' if len(guided) != 1 else ''} found on a coarse "
                             f"grid, so the fine solve asked for that many; pass include_unguided=True for "
                             f"{want} modes including PML and radiation modes")
                target = max(1, len(guided))
        if cladding is None and want is None:
            notes.append("closed window (no PML): returned the highest mode; pass num_modes= for more")

    count = target + _predicted_wall_modes(plan, session, _wall_floor(plan, cladding))
    solution: RawSolution | None = None
    modes: list[Mode] = []
    for _ in range(6):
        requests.append((count, shift))
        solution = _call_core(plan, session, count, shift, "solve")
        modes = _build_modes(plan, session, solution, cladding)
        kept = [m for m in modes if keep(m)]
        enough = len(kept) >= target
        if enough or solution.count < count:
            break
        if not include_unguided and _past_guided(modes, cladding, shift, plan.tensorial):
            break
        count += target - len(kept)
    assert solution is not None
    return _mode_set(plan, session, solution, modes, keep, want if want is not None else target if cladding is None
                     else None, cladding, requests, notes)


def _mode_set(plan: _Plan, session: _Session, solution: RawSolution, modes: list[Mode],
              keep: Callable[[Mode], bool], want: int | None, cladding: float | None,
              requests: list[tuple[int, float]], notes: list[str]) -> ModeSet:
    kept = [m for m in modes if keep(m)]
    omitted = [m for m in modes if not keep(m)]
    if want is not None and len(kept) > want:
        omitted = kept[want:] + omitted
        kept = kept[:want]
    walls = [m for m in omitted if m.kind == "wall"]
    unguided = [m for m in omitted if m.kind == "radiation"]
    if walls:
        notes.append(f"left out {len(walls)} wall mode{'s' if len(walls) != 1 else ''} living only on an electric "
                     f"low-wall line (neff " + ", ".join(f"{m.neff.real:.4f}" for m in walls) + ")")
    if unguided:
        notes.append(f"left out {len(unguided)} PML or radiation mode{'s' if len(unguided) != 1 else ''} (neff "
                     + ", ".join(f"{m.neff.real:.4f}{m.neff.imag:+.1e}j" for m in unguided)
                     + "); pass include_unguided=True to keep them")
    if want is not None and len(kept) < want:
        notes.append(f"{len(kept)} of the {want} modes asked for are guided")
    counters: dict[str, int] = {}
    for mode in kept:
        family = "R" if mode.kind == "radiation" else mode.polarization
        mode.label = f"{family}{counters.get(family, 0)}"
        counters[family] = counters.get(family, 0) + 1
    return ModeSet(
        modes=kept, grid=plan.grid, wavelength=session.wavelength, backend=solution.backend,
        formulation="tensorial" if plan.tensorial else "diagonal", max_cross_overlap=solution.max_cross_overlap,
        cladding_index=cladding if cladding is not None else float("nan"), omitted=omitted, notes=notes,
        requests=requests, operator_rows=solution.operator_rows, operator_nnz=solution.operator_nnz,
        structure=plan.raster,
    )


# Argument checks ------------------------------------------------------------------


def _positive_float(value: object, name: str, hint: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number ({hint}), got {value!r}")
    number = float(value)
    if not math.isfinite(number) or number <= 0.0:
        raise ValueError(f"{name} must be positive and finite ({hint}), got {value!r}")
    return number


def _positive_int(value: object, name: str, minimum: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _bool_pair(value: object, name: str) -> tuple[bool, bool]:
    if not isinstance(value, (tuple, list)) or len(value) != 2 or not all(isinstance(v, bool) for v in value):
        raise TypeError(f"{name} must be a pair of bools (x, y), got {value!r}")
    return bool(value[0]), bool(value[1])


def _wall_kinds(value: object) -> tuple[str, str]:
    if isinstance(value, str) or not isinstance(value, (tuple, list)) or len(value) != 2:
        raise TypeError(f"walls must be a pair (low-x kind, low-y kind) of 'electric' or 'magnetic', got {value!r}")
    kinds = []
    for kind, axis in zip(value, "xy"):
        if not isinstance(kind, str) or kind.lower() not in _WALL_NAMES:
            raise ValueError(f"low-{axis} wall must be 'electric' or 'magnetic', got {kind!r}")
        kinds.append(_WALL_NAMES[kind.lower()])
    return kinds[0], kinds[1]


def _formulation(value: object) -> str:
    if value not in ("auto", "diagonal", "tensorial"):
        raise ValueError(f"formulation must be 'auto', 'diagonal' or 'tensorial', got {value!r}")
    return str(value)


def _direction(value: object) -> str:
    table = {"+": "+", "forward": "+", "-": "-", "backward": "-"}
    if not isinstance(value, str) or value not in table:
        raise ValueError(f"direction must be '+' (or 'forward') or '-' (or 'backward'), got {value!r}")
    return table[value]


def _default_pml(cells: int) -> int:
    return min(24, max(8, round(0.12 * cells)))


def _pml_cells(grid: Grid, pml: object, thickness: object, low: tuple[bool, bool]) -> tuple[int, int]:
    """PML cells per side along x and y, checked against the grid."""
    if pml is not None and thickness is not None:
        raise TypeError("give the PML either in cells (pml=) or in micrometres (pml_thickness=), not both")
    counts: list[int] = []
    for axis, cells in zip("xy", grid.shape):
        index = 0 if axis == "x" else 1
        if pml is None and thickness is None:
            if cells == 1:
                counts.append(0)
                continue
            count = _default_pml(cells)
            needed = count * (2 if low[index] else 1) + MIN_PML_CELLS
            if cells < needed:
                raise ValueError(
                    f"the grid has only {cells} cells along {axis}, too few for the default PML of {count} cells "
                    f"per side; refine the grid (at least {needed} cells), pass a thinner pml=, or pml=0 for a "
                    f"closed window")
            counts.append(count)
            continue
        if pml is not None:
            value = pml[index] if isinstance(pml, (tuple, list)) else pml
            if isinstance(pml, (tuple, list)) and len(pml) != 2:
                raise ValueError(f"pml must be one cell count or a pair (x, y), got {pml!r}")
            if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
                raise TypeError(f"pml is a number of cells and must be an integer (use pml_thickness= for "
                                f"micrometres), got {value!r}")
            if value < 0:
                raise ValueError(f"pml along {axis} must be 0 (no PML) or a positive number of cells, got {value}")
            count = int(value)
        else:
            value = thickness[index] if isinstance(thickness, (tuple, list)) else thickness
            if isinstance(thickness, (tuple, list)) and len(thickness) != 2:
                raise ValueError(f"pml_thickness must be one value or a pair (x, y), got {thickness!r}")
            if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
                raise TypeError(f"pml_thickness must be a number of micrometres, got {value!r}")
            if not math.isfinite(value) or value < 0:
                raise ValueError(f"pml_thickness along {axis} must be 0 (no PML) or a positive thickness in "
                                 f"micrometres, got {value!r}")
            count = grid.cells_within(float(value), "x" if index == 0 else "y", "high") if value > 0 else 0
            if value > 0 and count < MIN_PML_CELLS:
                raise ValueError(
                    f"the grid is too coarse for a PML of {value:g} um along {axis}: it spans only {count} cells "
                    f"there, and a PML needs at least {MIN_PML_CELLS}; refine the grid near the {axis} edges or "
                    f"thicken the PML")
        if count == 0:
            counts.append(0)
            continue
        if cells == 1:
            raise ValueError(f"the grid has a single cell along {axis} (an invariant direction), which cannot hold a "
                             f"PML; pass pml=0 for that axis")
        if count < MIN_PML_CELLS:
            raise ValueError(f"a PML of {count} cells along {axis} is too thin to absorb; use at least "
                             f"{MIN_PML_CELLS} cells or 0 for none")
        sides = 2 if low[index] else 1
        if sides * count + MIN_PML_CELLS > cells:
            raise ValueError(
                f"the grid is too coarse for the requested PML: {sides} x {count} PML cells along {axis} leave fewer "
                f"than {MIN_PML_CELLS} of its {cells} cells inside; refine the grid or thin the PML")
        counts.append(count)
    return counts[0], counts[1]
