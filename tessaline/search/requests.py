"""Engine requests of a search: from a plan and its session to classified modes.

:func:`context` gathers what classifying the modes of one plan needs (the
claddings, the PML cells, the absorption each cell's materials allow);
:func:`ask_engine` makes one capped eigen request and returns its converged
modes, classified, with the eigen solver's estimates of what did not converge;
:func:`find_modes` runs the search (:mod:`tessaline.search.strategy`) for a goal
with those requests. Everything a bend changes comes from the plan's own
answers (:class:`tessaline.engine.plan.Plan`).

Wall artefacts: at a low edge with an electric wall the engine keeps the
tangential field of the wall line (Ey on the first column, Ex on the first
row) as unknowns that couple only along that line (:mod:`tessaline.search.wall_line`);
they give modes at the index of the wall cells that live on the line alone.
They are recognised by where their energy is, and the engine is asked for
enough extra modes to make up for them (:func:`predicted_wall_modes`).
"""

from __future__ import annotations

import dataclasses
import time
from dataclasses import dataclass

import numpy as np
from numpy.typing import NDArray

from tessaline.engine.plan import Plan
from tessaline.engine.problem import EngineSettings, RawSolution
from tessaline.engine.session import Session
from tessaline.engine.symmetry import unfolded
from tessaline.grids.grid import COMPONENTS
from tessaline.modes.mode_set import Mode
from tessaline.search.cladding import Cladding, guided_index_bound, guided_mode_estimate, side_claddings
from tessaline.search.classify import (
    ClassContext,
    FieldMeasures,
    ModeKind,
    absorption_weights,
    classify,
    measure_field,
)
from tessaline.search.strategy import ESTIMATE_TRUST, FULL_KRYLOV, Goal, Reply, SearchOutcome, search
from tessaline.search.wall_line import wall_line_indices, wall_line_operator

# Longest wall line whose modes are counted from its dense operator; a longer
# line (a dense eigen solve of O(n^3)) is taken to add one competing mode.
WALL_LINE_DENSE_LIMIT = 600


@dataclass(frozen=True)
class Context:
    """What building and classifying the modes of one plan needs."""

    plan: Plan
    session: Session
    cladding: Cladding
    classes: ClassContext
    areas: NDArray[np.float64]
    pml_mask: NDArray[np.bool_]
    wall_lines: tuple[bool, bool]
    loss_eps: NDArray[np.float64]  # Im(eps) allowed at each cell centre (classify.absorption_weights)


def context(plan: Plan, session: Session) -> Context:
    """The classification context of `plan` at the session's wavelength."""
    raster = plan.raster
    npml, pml_low = plan.absorbing_sides()
    cladding = side_claddings(plan.index_map(), plan.grid, npml, pml_low, session.wavelength,
                              (raster.eps[0, 0].real, raster.eps[1, 1].real))
    loss_bound = max(m.max_loss_index for m in raster.materials)
    reach = plan.caustic_pml_reach(session.k0)
    classes = ClassContext(None if cladding.closed else cladding.index, None if cladding.closed else cladding.bulk,
                           loss_bound, bend=reach is not None, bend_pml_reach=0.0 if reach is None else reach)
    weights = absorption_weights(np.array([m.eps for m in raster.materials]))
    return Context(plan, session, cladding, classes, plan.grid.cell_areas(), plan.pml_mask(), plan.wall_lines(),
                   weights[raster.material_ids])


def ask_engine(ctx: Context, count: int, shift: float, iterations: int, krylov: int,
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
    return Reply(build_modes(ctx, solution), estimates.astype(np.complex128), trusted, count, errors)


def build_modes(ctx: Context, solution: RawSolution) -> list[Mode]:
    """The modes of an engine solution, measured and classified."""
    plan = ctx.plan
    modes = []
    for i in range(solution.count):
        f = {name: solution.fields[name][i] for name in COMPONENTS}
        neff = complex(solution.neffs[i])
        mode = Mode(neff=neff, ex=f["ex"], ey=f["ey"], ez=f["ez"], hx=f["hx"], hy=f["hy"], hz=f["hz"],
                    residual=float(solution.residuals[i]), power=float(solution.power_magnitudes[i]),
                    self_overlap=complex(solution.self_overlaps[i]), wavelength=ctx.session.wavelength,
                    grid=plan.grid)
        geometry = plan.with_geometry(f)
        if geometry:
            mode = dataclasses.replace(mode, **geometry)  # type: ignore[arg-type]
        measures = field_measures(ctx, mode, ctx.wall_lines)
        modes.append(dataclasses.replace(mode, kind=classify(neff, measures, ctx.classes),
                                         pml_fraction=measures.pml_fraction))
    return modes


def field_measures(ctx: Context, mode: Mode, wall_lines: tuple[bool, bool]) -> FieldMeasures:
    """What classification reads off `mode`'s field, its share on the given wall lines included."""
    measures = measure_field(mode.ex, mode.ey, mode.electric_intensity(), ctx.areas, ctx.pml_mask, wall_lines,
                             ctx.loss_eps, mode.neff)
    shares = ctx.plan.energy_shares(mode.electric_intensity(), ctx.areas, mode.neff, ctx.classes.cladding)
    return dataclasses.replace(measures, **shares) if shares else measures


def kind_off_the_wall(ctx: Context, mode: Mode) -> ModeKind:
    """The kind a wall-line artefact would be given if its share on the wall
    line were not looked at: what the search would have returned it as."""
    return classify(mode.neff, field_measures(ctx, mode, (False, False)), ctx.classes)


def wall_floor(plan: Plan, cladding: float | None) -> float:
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


def predicted_wall_modes(plan: Plan, k0: float, floor: float) -> int:
    """Wall-line modes with an effective index above `floor`, from the line's own operator."""
    count = 0
    wall_x, wall_y = plan.wall_lines()
    eps, mu = plan.raster.eps, plan.raster.mu
    dlf_x, dlf_y, dlb_x, dlb_y = plan.grid.steps()
    lines = []
    if wall_x:  # Ey on column 0, coupled along y
        lines.append((eps[1, 1][0, :], mu[0, 0][0, :], eps[2, 2][0, :], dlf_y, dlb_y, plan.pmc[1]))
    if wall_y:  # Ex on row 0, coupled along x
        lines.append((eps[0, 0][:, 0], mu[1, 1][:, 0], eps[2, 2][:, 0], dlf_x, dlb_x, plan.pmc[0]))
    for e_line, m_line, ez_line, dlf, dlb, pmc in lines:
        # A line wholly in metal (no real index) has no bound to compare: its operator decides.
        highest = float(np.max(np.real(e_line * m_line)))
        if highest >= 0.0 and np.sqrt(highest) <= floor:
            continue
        if e_line.size > WALL_LINE_DENSE_LIMIT:
            count += 1
            continue
        neffs = wall_line_indices(wall_line_operator(e_line, m_line, ez_line, dlf, dlb, pmc, k0))
        count += int(np.sum(neffs.real > floor * (1 + 1e-9)))
    return count


def wall_modes(ctx: Context) -> int:
    """Wall-line modes that compete with the modes sought in `ctx`'s plan."""
    return predicted_wall_modes(ctx.plan, ctx.session.k0, wall_floor(ctx.plan, ctx.classes.cladding))


def find_modes(ctx: Context, goal: Goal) -> SearchOutcome:
    """The search for `goal` on the plan of `ctx`."""
    plan, session = ctx.plan, ctx.session
    walls = wall_modes(ctx)
    # Guided modes lie below the scalar slab bound, often far below the top index,
    # and in dielectric guides below the effective-index estimate too. A low edge
    # without PML stands for the mirror image beyond it (the raster's too), whose
    # slab lines bound the modes of either parity.
    index = plan.index_map()
    bound_map = plan.index_bound_map()
    estimate = None
    if bound_map is not None:
        top = min(float(bound_map.max()), guided_index_bound(bound_map, plan.grid, session.wavelength))
    else:
        lines, line_grid = unfolded(index, plan.grid, (not plan.pml_low[0], not plan.pml_low[1]))
        top = min(plan.raster.max_index, guided_index_bound(lines, line_grid, session.wavelength))
        if not plan.has_metal():
            estimate = guided_mode_estimate(index, plan.grid, session.wavelength, ctx.classes.cladding)
            top = min(top, estimate.index)
    outcome = search(lambda count, shift, iterations, krylov: ask_engine(ctx, count, shift, iterations, krylov),
                     ctx.classes, goal, top, walls, estimate, plan.tensorial)
    if not all(plan.pml_low):
        # A symmetry plane at a low edge keeps one parity family, which may lack a polarisation.
        outcome = dataclasses.replace(outcome, missing=[])
    return outcome
