"""The mode search: every guided mode, with a bounded number of engine requests.

Each request asks the engine for a few modes nearest a shift, with a small
limit on the eigen iterations. Isolated modes (guided ones, which lie apart
from the dense cluster of PML and radiation modes) converge within it; the
cluster does not, and is not waited for. Besides the converged modes, a
request returns the eigen solver's estimates of every eigenvalue its last
Krylov space holds, converged or not. An estimate where a guided or leaky mode
could lie, that matches no converged mode, is *pending*: the next request asks
for it, first at the same shift with more room (reusing the factors), then at
a shift placed on it. When every slot of a request fills with guided modes,
the next looks below the lowest, unless an earlier request's converged modes
already reached an end marker beyond it. A guide with metal, whose surface
plasmons can lie far above the first shift, chases once the highest rough
(untrusted) estimate above every converged mode. The search ends when nothing
is pending and the goal is met, or when the request budget is spent (with a
note).

The state of a search is one small record; one start per case (every guided
mode, a number of them, the modes nearest a guess), one loop.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np
from numpy.typing import NDArray

from tessaline.modes.mode_set import Mode
from tessaline.search.cladding import GuideEstimate
from tessaline.search.classify import ClassContext, may_be_guided

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]

# Modes asked for at the start, besides the goal's count and predicted wall
# modes: a guide that has a mode usually has its other polarisation, and one
# slot more shows whether the modes go on (when every slot fills with a guided
# mode, the next request looks below the lowest).
START_ASK = 3
# Most modes a first request asks for on the slab estimate's word: a wide
# multimode guide's dozen fit in one Krylov space of ARPACK's usual size (32);
# beyond it the search walks down from request to request.
MAX_START_ASK = 14
# Arnoldi restarts of a first request: from the slab estimate's shift an
# isolated mode converges in two to four (the strip's, slot's and nitride
# guide's modes, and the rib's radiation mode that would otherwise be
# pursued, measured); the PML cluster would take hundreds, which is what the
# limit cuts off.
START_ITERATIONS = 4
# Restarts of a first request that asks for more than START_ASK modes: it
# reaches down to modes near cut-off, next to the cluster, which take up to
# six (the coupler's third TE mode, measured).
START_ITERATIONS_MANY = 6
# Restarts of a request placed on a pending estimate or below the lowest mode:
# twice the six that the modes of the coupler and the multimode strip near
# cut-off take from the top (measured), since such a request is there for them.
REPEAT_ITERATIONS = 12
# Limit of restarts however often a request is repeated for a stubborn estimate.
MAX_ITERATIONS = 64
# Krylov dimension of a first request when the count is not known and the
# slab estimate expects no more than START_ASK modes: room for a few modes and
# for estimates of what lies around them, cheaper per restart than a full one.
SEARCH_KRYLOV = 20
# Krylov dimension of requests for a known count, and of repeats: ARPACK's
# usual choice for a few modes, with which isolated modes converge in two restarts.
FULL_KRYLOV = 32
# Requests one search may make.
MAX_REQUESTS = 8
# An estimate whose error bound is below this share of its eigenvalue says
# where an eigenvalue is; looser ones are noise of the unconverged cluster.
ESTIMATE_TRUST = 1e-2
# An estimate within this (relative) of a converged mode is that mode.
SAME_MODE = 1e-6
# Shift placed just above the highest index (relative), so that no mode sits on it.
TOP_MARGIN = 1e-3
# Largest eigenvalue distance from a shift just above a pending estimate, as a
# share of the cladding's, at which the request stays there: the estimate is
# then nearer than anything at or below the cladding (wall-line modes, the PML
# cluster) by a factor of two and converges first. A lossier estimate (the
# silver nanowire's plasmon, 1.598 + 0.369j, is 2.5 times as far as the
# cladding's wall modes from there) is asked for where it lies nearest.
PENDING_REACH = 0.5
# Kinds of the modes a search is for (a closed window's modes are all bound).
BOUND_KINDS = ("guided", "leaky", "bound")


@dataclass(frozen=True)
class Goal:
    """What the caller wants: a number of modes (None: every guided one), near
    a guess (None: from the top down), unguided ones included or not."""

    count: int | None
    guess: float | None
    include_unguided: bool


@dataclass(frozen=True)
class Reply:
    """One engine request's answer, classified."""

    modes: list[Mode]          # converged, highest index first, kinds set
    estimates: ComplexArray    # effective-index estimates of the Krylov space's eigenvalues
    trusted: NDArray[np.bool_]  # which estimates have a bound tight enough to trust
    asked: int
    errors: FloatArray  # each estimate's error bound, in effective index


Ask = Callable[[int, float, int, int], Reply]  # (count, shift, iterations, krylov)


@dataclass
class SearchState:
    shift: float
    ask: int
    iterations: int
    krylov: int
    modes: list[Mode] = field(default_factory=list)
    pending: list[complex] = field(default_factory=list)
    requests: list[tuple[int, float]] = field(default_factory=list)
    budget_spent: bool = False
    tried: list[complex] = field(default_factory=list)  # pending estimates a request was placed on
    unresolved: list[complex] = field(default_factory=list)  # ... that did not converge even then
    ends: list[tuple[float, complex]] = field(default_factory=list)  # see record_end


@dataclass(frozen=True)
class SearchOutcome:
    modes: list[Mode]  # every distinct converged mode, highest index first
    pending: list[complex]
    requests: list[tuple[int, float]]
    budget_spent: bool
    missing: list[tuple[str, float]] = field(default_factory=list)  # see missing_polarisations


def wanted(mode: Mode, goal: Goal) -> bool:
    """Whether a mode counts towards the goal."""
    if mode.kind == "wall":
        return False
    return goal.include_unguided or mode.kind in BOUND_KINDS


def ranked(modes: list[Mode], goal: Goal) -> list[Mode]:
    """Highest index first, or nearest the guess first."""
    if goal.guess is None:
        return sorted(modes, key=lambda m: -m.neff.real)
    guess = goal.guess
    return sorted(modes, key=lambda m: abs(m.neff - guess))


def start(goal: Goal, top: float, walls: int, expected: int | None = 0) -> SearchState:
    """The first request of each case; `expected` is the number of guided modes
    the slab estimate predicts (about one too many, which is the slot that
    shows the end), at most MAX_START_ASK of them asked for at once, or None
    without an estimate (guides with metal), whose first request gets the full
    Krylov space: its estimates are all that shows where the plasmons lie."""
    shift = goal.guess if goal.guess is not None else top * (1.0 + TOP_MARGIN)
    count = goal.count if goal.count is not None else max(START_ASK, min(expected or 0, MAX_START_ASK))
    full = goal.count is not None or count > START_ASK or expected is None
    krylov = FULL_KRYLOV if full else SEARCH_KRYLOV
    iterations = START_ITERATIONS_MANY if count > START_ASK else START_ITERATIONS
    return SearchState(shift=shift, ask=count + walls, iterations=iterations, krylov=krylov)


def merge(known: list[Mode], new: list[Mode]) -> list[Mode]:
    """The new request's modes, plus known ones it did not find again. Each new
    mode stands for at most one known mode of its index, so that a degenerate
    pair found whole before and half now keeps both members."""
    kept = list(known)
    for n in new:
        for i, m in enumerate(kept):
            if abs(m.neff - n.neff) <= SAME_MODE * abs(n.neff):
                del kept[i]
                break
    return sorted(new + kept, key=lambda m: -m.neff.real)


def pending_estimates(reply: Reply, modes: list[Mode], context: ClassContext,
                      unresolved: list[complex] | None = None) -> list[complex]:
    """Trusted estimates where a guided or leaky mode could lie that match no
    converged mode (within a few times the estimate's own error) and were not
    already pursued in vain."""
    pending: list[complex] = []
    for estimate, trusted, error in zip(reply.estimates, reply.trusted, reply.errors):
        if not trusted or not may_be_guided(complex(estimate), context):
            continue
        near = max(SAME_MODE * abs(estimate), 3.0 * float(error))
        if any(abs(estimate - m.neff) <= near for m in modes):
            continue
        if any(abs(estimate - u) <= max(near, SAME_MODE * abs(u)) for u in (unresolved or [])):
            continue
        if any(abs(estimate - p) <= near for p in pending):
            continue  # two estimates of one eigenvalue
        pending.append(complex(estimate))
    return sorted(pending, key=lambda n: -n.real)


def rough_estimates(reply: Reply, modes: list[Mode], context: ClassContext) -> list[complex]:
    """Untrusted estimates above every converged mode where a guided mode could
    lie, highest first. Surface plasmons of metal lie far above the cladding,
    where the first shift is: a thin gold stripe's edge plasmons (1.649 +
    0.029j in silica) show in its Krylov space only as an estimate with an
    error bound of a quarter of the eigenvalue. An estimate within its error
    of a guided mode is a loose copy of it (the gold-capped strip's TM0); one
    above the metal's index magnitude (about its loss index, 11.5 for gold)
    is noise (17.8 for a silver nanowire, whose plasmon lies at 1.60)."""
    highest = max((m.neff.real for m in modes), default=-np.inf)
    rough = [complex(e) for e, trusted, error in zip(reply.estimates, reply.trusted, reply.errors)
             if not trusted and highest < e.real < context.loss_bound and may_be_guided(complex(e), context)
             and all(abs(e - m.neff) > error for m in modes if m.kind in BOUND_KINDS)]
    return sorted(rough, key=lambda n: -n.real)


def slots_full(reply: Reply) -> bool:
    """Every slot of the request converged to a guided (leaky, bound) mode: more
    may follow below. A radiation mode, or a wall line's artefact (which sits at
    the index of the wall cells, the cladding's at the latest), shows the end."""
    return len(reply.modes) >= reply.asked and all(m.kind in BOUND_KINDS for m in reply.modes)


def record_end(state: SearchState, reply: Reply, floor: float | None = None) -> None:
    """Remember how far a request reached when its converged modes include an
    end marker (a radiation mode, or a wall artefact at the cladding's index),
    or its Krylov space a trusted estimate at or below the cladding `floor`:
    shift-invert resolves the eigenvalues nearest the shift first, so every
    mode within that distance of the shift has been seen, converged or as an
    estimate (which the search pursues). A hybrid plasmonic guide's first
    request resolves every mode down to the cladding this way."""
    ends = [m.neff for m in reply.modes if m.kind in ("radiation", "wall")]
    if ends:
        state.ends.append((state.shift, max(ends, key=lambda n: abs(n - state.shift))))
    if floor is not None:
        below = [complex(e) for e, trusted in zip(reply.estimates, reply.trusted) if trusted and e.real <= floor]
        if below:
            state.ends.append((state.shift, min(below, key=lambda n: abs(n - state.shift))))


def more_below(state: SearchState, reply: Reply) -> bool:
    """Whether modes may follow below the lowest one found: the request's slots
    all filled with guided modes, and no earlier request's reach (see
    record_end) already covers the stretch from the lowest mode down to an
    end marker (the gold stripe's plasmons, whose first request at the top
    reached the cladding's wall artefact before the higher ones were found)."""
    if not slots_full(reply):
        return False
    found = [m.neff for m in state.modes if m.kind in BOUND_KINDS]
    if not found:
        return True
    lowest = min(found, key=lambda n: n.real)
    return not any(end.real < lowest.real and abs(lowest - shift) <= abs(end - shift) for shift, end in state.ends)


def relevant_pending(state: SearchState, goal: Goal) -> list[complex]:
    """Pending estimates that could change the answer: all of them, unless the
    goal's count is met and they rank behind its last mode."""
    if goal.count is None:
        return state.pending
    chosen = ranked([m for m in state.modes if wanted(m, goal)], goal)[: goal.count]
    if len(chosen) < goal.count:
        return state.pending
    last = chosen[-1].neff
    if goal.guess is None:
        return [p for p in state.pending if p.real > last.real]
    guess = goal.guess
    return [p for p in state.pending if abs(p - guess) < abs(last - guess)]


def goal_met(state: SearchState, goal: Goal, reply: Reply) -> bool:
    if relevant_pending(state, goal):
        return False
    if goal.count is None:
        return not more_below(state, reply)
    have = sum(1 for m in state.modes if wanted(m, goal))
    # Without unguided modes, fewer than asked is final once nothing is pending.
    return have >= goal.count or not goal.include_unguided


def known_nearer(found: list[Mode], shift: float, floor: float | None) -> int:
    """Known modes nearer `shift` than the cladding `floor` (all of them in a
    closed window): they converge first in a request there, before anything
    new below them."""
    reach = np.inf if floor is None else abs(shift - floor)
    return sum(1 for m in found if abs(m.neff - shift) < reach)


def eigen_plane(neff: complex, tensorial: bool) -> complex:
    """Where an index lies in the plane of the engine's eigenvalues, up to sign:
    neff (tensorial formulation) or neff**2 (diagonal, eigenvalue -neff**2)."""
    return neff if tensorial else neff * neff


def pending_shift(estimate: complex, floor: float | None, tensorial: bool = False) -> float:
    """Shift of a request for a pending estimate: just above its index, unless
    from there the cladding `floor` (where wall-line modes and the PML cluster
    lie) is less than 1 / PENDING_REACH times as far in eigenvalue; then the
    real shift from which the estimate is nearest relative to the cladding.

    Shift-invert converges the eigenvalues nearest the shift first, and a
    shift is real: a lossy estimate lies off its axis. With mu, c and s the
    estimate, the cladding and the shift in the eigenvalue plane (see
    eigen_plane), the ratio |s - mu| / (s - c) is least at
    s = c + |mu - c|**2 / Re(mu - c), where it is Im(mu) / |mu - c|: below
    one whenever Re(mu) > c.
    """
    above = float(estimate.real) * (1.0 + TOP_MARGIN * 1e-2)
    if floor is None:
        return above
    mu = eigen_plane(complex(estimate), tensorial)
    c, s = eigen_plane(floor, tensorial).real, eigen_plane(above, tensorial).real
    if mu.real <= c or abs(s - mu) <= PENDING_REACH * (s - c):
        return above
    nearest = c + abs(mu - c) ** 2 / (mu.real - c)
    return max(above, nearest if tensorial else float(np.sqrt(nearest)))


def next_request(state: SearchState, goal: Goal, reply: Reply, walls: int, floor: float | None = None,
                 tensorial: bool = False) -> None:
    """Where to look next: at the highest pending estimate (see
    pending_shift; its neighbourhood converges quickly from there), below
    the lowest mode when every slot filled, or the same shift with more room
    for a count. A request below the lowest mode gets a slot for each known
    mode nearer its shift than the cladding `floor` (see known_nearer), which
    would otherwise fill it again: a hybrid plasmonic guide's three modes
    within 0.01 of each other repeated one request until the budget was spent.
    `tensorial` says whether the engine's eigenvalue is neff (else -neff**2)."""
    state.krylov = FULL_KRYLOV
    state.iterations = REPEAT_ITERATIONS
    pending = relevant_pending(state, goal)
    if pending:
        state.tried.extend(pending)
        state.shift = pending_shift(pending[0], floor, tensorial)
        state.ask = len(pending) + walls + 1  # one more: an estimate may stand for a degenerate pair
        return
    found = [m for m in state.modes if m.kind in BOUND_KINDS]
    if more_below(state, reply) and found:
        lowest = min(found, key=lambda m: m.neff.real)
        shift = float(lowest.neff.real) * (1.0 - TOP_MARGIN * 1e-2)
        if abs(shift - state.shift) <= SAME_MODE * shift:
            state.ask += START_ASK  # the modes here fill every slot: ask for more of them
        else:
            state.shift, state.ask = shift, START_ASK + walls + known_nearer(found, shift, floor)
        return
    have = sum(1 for m in reply.modes if wanted(m, goal))
    state.ask = max(state.ask, have + max(0, (goal.count or 0) - have) + walls + 1)
    state.iterations = min(MAX_ITERATIONS, state.iterations * 2)


def missing_polarisations(modes: list[Mode], goal: Goal, estimate: GuideEstimate | None,
                          context: ClassContext) -> list[tuple[str, float]]:
    """Polarisations the slab estimate expects guided modes of, of which no
    converged mode above the cladding shows (guided or not), while the other
    does: each one's name and estimated index (the search looks for every
    guided mode only). A guide's mode of the polarisation it confines least
    can be cut off, or sit so near cut-off that from the first shift it
    lies within the PML cluster's reach and the Krylov space holds no
    estimate of it (the wire in air's TM0 in a tight window)."""
    if goal.count is not None or goal.guess is not None or estimate is None or context.cladding is None:
        return []
    floor = context.cladding
    found = {m.polarization for m in modes if m.kind in ("guided", "leaky")}
    if not found:
        return []
    return [(name, index) for name, _, index, count in estimate.polarisations
            if count > 0 and index > floor and name not in found
            and not any(m.kind != "wall" and m.neff.real > floor and m.polarization == name for m in modes)]


def search(ask: Ask, context: ClassContext, goal: Goal, top: float, walls: int,
           estimate: GuideEstimate | None = None, tensorial: bool = False) -> SearchOutcome:
    """Every mode the goal asks for, from requests made through `ask`;
    `estimate` is the slab estimate of where the guided modes are (None for
    guides with metal); `tensorial` whether the engine's eigenvalue is neff
    (else -neff**2)."""
    state = start(goal, top, walls, None if estimate is None else estimate.count)
    # Only guides with metal (no slab estimate) chase a rough estimate, once,
    # when nothing else is left (see rough_estimates).
    rough_done = estimate is not None or goal.guess is not None
    for _ in range(MAX_REQUESTS):
        state.requests.append((state.ask, state.shift))
        reply = ask(state.ask, state.shift, state.iterations, state.krylov)
        state.modes = merge(state.modes, reply.modes)
        record_end(state, reply, context.cladding)
        # A pursued estimate that no converged mode now explains is given up.
        for tried in state.tried:
            if all(abs(tried - m.neff) > 1e-3 * abs(tried) for m in state.modes) and tried not in state.unresolved:
                state.unresolved.append(tried)
        state.tried = []
        state.pending = pending_estimates(reply, state.modes, context, state.unresolved)
        rough: list[complex] = []
        if goal_met(state, goal, reply):
            rough = [] if rough_done else rough_estimates(reply, state.modes, context)[:1]
            rough_done = True
            if not rough:
                state.pending = relevant_pending(state, goal)
                break
            state.pending = rough
        next_request(state, goal, reply, walls, context.cladding, tensorial)
        if rough:
            state.tried = []  # a rough estimate is a hint, not a mode left unresolved
    else:
        state.budget_spent = True
    missing = missing_polarisations(state.modes, goal, estimate, context)
    for _name, index in missing[:1] if not state.budget_spent else []:
        # The polarisation the guide confines least may lie in the PML cluster's
        # reach of every shift so far: one request just above its estimate,
        # where it is the nearest eigenvalue (the wire in air's TM0).
        shift = index * (1.0 + TOP_MARGIN)
        state.requests.append((START_ASK + walls, shift))
        reply = ask(START_ASK + walls, shift, REPEAT_ITERATIONS, FULL_KRYLOV)
        state.modes = merge(state.modes, reply.modes)
        missing = missing_polarisations(state.modes, goal, estimate, context)
    return SearchOutcome(state.modes, state.pending + state.unresolved, state.requests, state.budget_spent, missing)
