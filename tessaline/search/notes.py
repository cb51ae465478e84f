"""The notes of a mode set: every omission and shortfall of a search, in words."""

from __future__ import annotations

from tessaline.modes.mode_set import Mode, replaced
from tessaline.search.classify import GAIN_FLOOR, GUIDED_LOSS_MARGIN, WINDOW_NOTE_PML_SHARE, window_enlargement
from tessaline.search.requests import Context, kind_off_the_wall
from tessaline.search.strategy import Goal, SearchOutcome, ranked, wanted

# Smallest window enlargement (micrometres) worth a note: the note gives it to
# two decimals, and a smaller one (a tail already below the share the
# enlargement aims at, whose loss or gain the PML's grip on it explains) would
# read "0.00 um" and ask for nothing.
MIN_ENLARGEMENT = 0.005


def pml_grips(mode: Mode, cladding: float, loss_bound: float) -> bool:
    """Whether the PML visibly changes a guided mode: much of its energy there,
    or a loss or gain beyond what a bound mode's materials and index excess give
    (a mode near cut-off whose tail the window lets into the layer)."""
    own = loss_bound + GUIDED_LOSS_MARGIN * max(mode.neff.real - cladding, 0.0)
    return mode.pml_fraction > WINDOW_NOTE_PML_SHARE or mode.neff.imag > own or -mode.neff.imag > GAIN_FLOOR


def window_note(mode: Mode, cladding: float | None, loss_bound: float, wavelength: float) -> str | None:
    """The note on a guided mode whose tail the PML grips, saying by how much
    to enlarge the window (micrometres, `wavelength` the vacuum one); None
    when the PML does not grip it or the enlargement is below MIN_ENLARGEMENT.

    The enlargement brings the mode's PML share down to a tenth of
    WINDOW_NOTE_PML_SHARE, so a note always names a share above that, which
    one decimal of a per cent shows.
    """
    if cladding is None or mode.kind != "guided" or not pml_grips(mode, cladding, loss_bound):
        return None
    grow = window_enlargement(mode.neff, cladding, mode.pml_fraction, wavelength)
    if grow < MIN_ENLARGEMENT:
        return None
    change = f"which gives it a gain of {-mode.neff.imag:.1e}" if mode.neff.imag < 0 else "which adds to its loss"
    return (f"the window is too small for the mode at neff {mode.neff.real:.4f}: {100 * mode.pml_fraction:.1f} % "
            f"of its energy reaches the PML, {change}; enlarge the window by about {grow:.2f} um on each side")


def displacing_walls(ctx: Context, goal: Goal, keep: list[Mode], walls: list[Mode]) -> list[Mode]:
    """The wall-line artefacts among `walls` that the goal would have returned
    (beside or instead of modes of `keep`) had they not been recognised as
    such: those a note on them tells the caller about. An artefact at the
    index of cladding cells on the wall line, which every electric low wall
    gives, is no guided mode either way and changes nothing."""
    posing = [replaced(m, kind=kind_off_the_wall(ctx, m)) for m in walls]
    candidates = [m for m in posing if wanted(m, goal)]
    if not candidates:
        return []
    chosen = ranked(keep + candidates, goal)
    if goal.count is not None:
        chosen = chosen[: goal.count]
    returned = {id(m) for m in chosen}
    return [wall for wall, pose in zip(walls, posing) if id(pose) in returned]


def outcome_notes(ctx: Context, goal: Goal, keep: list[Mode], omitted: list[Mode], outcome: SearchOutcome) -> list[str]:
    """Every omission and shortfall, in words."""
    notes = []
    cladding = ctx.classes.cladding
    walls = [m for m in omitted if m.kind == "wall"]
    unguided = [m for m in omitted if m.kind == "radiation"]
    beyond = [m for m in omitted if m.kind != "wall" and m.kind != "radiation"]
    displacing = displacing_walls(ctx, goal, keep, walls)
    if displacing:
        notes.append(f"left out {len(displacing)} wall mode{'s' if len(displacing) != 1 else ''} living only on an "
                     f"electric low-wall line (neff " + ", ".join(f"{m.neff.real:.4f}" for m in displacing)
                     + "): artefacts of the wall's own unknowns, which would otherwise be among the modes returned")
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
        caustic = ctx.plan.caustic_notes(mode.neff, cladding) if cladding is not None else None
        if caustic is not None and mode.kind == "guided":
            notes += caustic
            continue
        window = window_note(mode, cladding, ctx.classes.loss_bound, ctx.session.wavelength)
        if window is not None:
            notes.append(window)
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
