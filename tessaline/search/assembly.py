"""From a search's outcome to a mode set: the modes kept for the goal, ranked,
degenerate pairs turned into their polarised members, labelled, with the notes
that say what was left out and why."""

from __future__ import annotations

import dataclasses

import numpy as np
from numpy.typing import NDArray

from tessaline.fields.products import lorentz, normalised_lorentz
from tessaline.grids.grid import COMPONENTS
from tessaline.modes.mode_set import Mode, ModeSet, replaced
from tessaline.search.classify import measure_field
from tessaline.search.degenerate import DEGENERATE_SPLIT, polarised_pair
from tessaline.search.notes import outcome_notes
from tessaline.search.requests import Context
from tessaline.search.strategy import Goal, SearchOutcome, ranked, wanted


def mode_set(ctx: Context, goal: Goal, outcome: SearchOutcome, notes: list[str]) -> ModeSet:
    """The mode set of `outcome` for `goal`: kept modes highest first, the rest omitted."""
    plan, session = ctx.plan, ctx.session
    keep = [m for m in outcome.modes if wanted(m, goal)]
    omitted = [m for m in outcome.modes if not wanted(m, goal)]
    keep = ranked(keep, goal)
    if goal.count is not None and len(keep) > goal.count:
        omitted = keep[goal.count:] + omitted
        keep = keep[: goal.count]
    keep = rotate_degenerate(ctx, sorted(keep, key=lambda m: -m.neff.real))
    notes = list(dict.fromkeys(notes + outcome_notes(ctx, goal, keep, omitted, outcome)))
    problem = session.problem(plan)
    return ModeSet(
        modes=labelled(keep), grid=plan.grid, wavelength=session.wavelength, backend="umfpack_arpack",
        formulation="tensorial" if plan.tensorial else "diagonal", max_cross_overlap=max_cross(keep, ctx.areas),
        cladding_index=ctx.classes.cladding if ctx.classes.cladding is not None else float("nan"),
        omitted=omitted, notes=notes, requests=outcome.requests, operator_rows=problem.unknowns,
        operator_nnz=problem.nnz, structure=plan.raster,
    )


def labelled(modes: list[Mode]) -> list[Mode]:
    """TE0, TM0, TE1 ... by polarisation and rank; LTE0 ... for leaky modes; R0 ... for radiation."""
    counters: dict[str, int] = {}
    out = []
    for mode in modes:
        family = {"radiation": "R", "leaky": "L" + mode.polarization}.get(mode.kind, mode.polarization)
        out.append(replaced(mode, label=f"{family}{counters.get(family, 0)}"))
        counters[family] = counters.get(family, 0) + 1
    return out


def rotate_degenerate(ctx: Context, modes: list[Mode]) -> list[Mode]:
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
                                               self_overlap=lorentz(fields, fields, areas)))
            i += 2
            continue
        out.append(a)
        i += 1
    return out


def max_cross(modes: list[Mode], areas: NDArray[np.float64]) -> float:
    """Largest normalised Lorentz product between two different returned modes."""
    largest = 0.0
    fields = [{c: m.field(c) for c in ("ex", "ey", "hx", "hy")} for m in modes]
    for i, a in enumerate(fields):
        for b in fields[i + 1:]:
            largest = max(largest, normalised_lorentz(a, b, areas))
    return largest
