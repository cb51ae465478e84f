"""Following tracked modes from one sweep point to the next without factorising.

A warm point of a sweep used to cost a new LU factorisation of its operator
and a shift-invert eigen solve (at 200^2 cells about 0.9 s and 0.6 s of the
strip's 1.6 s per point). Yet the operator changes little from one point to
the next: the LU of an earlier point, shifted near a tracked mode's index, is
a good preconditioner for the new one. The engine's
:meth:`~tessaline.engine.Problem.refine` grows a Davidson search space from
the mode's previous field with those factors and converges the mode on the
new operator, to the same residual as a full solve, in five to fifteen solves
with the old factors (the strip's TE0 and TM0 in 5-9 at 10-50 nm from the
factorised wavelength, 14-18 at 100 nm; measured at 100^2 cells).

Each tracked mode keeps its own :class:`Preconditioner`, factorised at the
first point it is followed from, a little below its index (see
:data:`SHIFT_OFFSET`), and replaced once a point needed more than
:data:`REFRESH_APPLICATIONS` solves; the track nearest the first point's
search shift takes that search's factors instead (:data:`SPARE_REACH`). A point is followed only where no new
mode can enter (the sweep keeps no spare slot, :func:`~tessaline.sweep.run.
modes_only_vanish`), in the forward direction, and it is accepted only when
every tracked mode converged, stayed the same kind and matched its own track
by overlap one to one; anything else falls back to the warm eigen request of
the sweep, which handles cut-off and crossings as before.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING

from tessaline.engine.session import Preconditioner
from tessaline.fields.matching import assign, overlap_matrix
from tessaline.modes.mode_set import Mode

if TYPE_CHECKING:
    from tessaline.solver.mode_solver import ModeSolver

# Relative offset of a new preconditioner's shift below the mode's predicted
# index. A shift on the mode's own eigenvalue makes the old factors nearly
# singular along the old field, and the corrections then repeat it (the
# strip's TM0 stalled that way); 0.1 % to 5 % below converged alike in 5-15
# solves, and below is where the modes of a sweep towards longer wavelengths go.
SHIFT_OFFSET = 5e-3
# Solves with the old factors one mode may take at a point; beyond it the point
# falls back to the eigen request. Twice what a 100 nm step took.
MAX_APPLICATIONS = 30
# A mode that took more solves than this gets a new preconditioner at the next
# point: its old factors have drifted too far to stay cheap (a fresh one costs
# one factorisation, about as much as 25 solves with it).
REFRESH_APPLICATIONS = 12
# Modes followed at most: each holds the LU factors of a whole operator. Sweeps
# of more modes take the eigen requests.
MAX_FOLLOWED = 4
# Earlier modes of a track a search starts from besides the latest: the span of
# the last three holds their quadratic extrapolation, which saved two to three
# of the strip's seven to ten solves per mode (measured at 100^2 cells).
HISTORY = 3
# Relative distance between a track's index and the shift of the first point's
# search factors within which those factors precondition that track: the
# search shifts just above the highest index, and the strip's TE0 converges
# from 3 % below them in as many solves as from its own 0.5 % (measured).
SPARE_REACH = 0.05
# Cost of one warm eigen request at a point, in factorisations of its operator:
# its own factorisation and the 50-70 shift-invert solves that ARPACK takes
# for the strip's three modes from a start 10-80 nm away (measured at 100^2
# cells), at about 25 solves per factorisation.
EIGEN_REQUEST_COST = 3.4
# Cost of following one mode at one point, in factorisations: its 5-15 solves
# with its preconditioner's factors.
FOLLOW_COST = 0.4
# Points of a chunk that may fall back before it stops trying to follow.
MAX_FAILURES = 2


@dataclass(eq=False)
class Follower:
    """What a chunk keeps for following its tracks: a preconditioner per track."""

    preconditioners: dict[int, Preconditioner] = field(default_factory=dict)
    failures: int = 0
    # The first point's search factors, kept for the track nearest their shift.
    spare: Preconditioner | None = None

    def worth_it(self, tracks: list[int], remaining: int, direction: str) -> bool:
        """Whether to follow `tracks` at a point with `remaining` points left
        in the chunk (itself included), by cost in factorisations: following
        costs one factorisation per track without a preconditioner and
        FOLLOW_COST per track and point; the eigen request costs
        EIGEN_REQUEST_COST at every point. A parallel sweep's two-point chunks
        follow three tracks (5.4 against 6.8); a lone point with three new
        factorisations takes the request."""
        if direction != "+" or not 0 < len(tracks) <= MAX_FOLLOWED or self.failures >= MAX_FAILURES:
            return False
        new = max(0, sum(1 for t in tracks if t not in self.preconditioners) - (self.spare is not None))
        follow = new + FOLLOW_COST * len(tracks) * remaining
        return follow < EIGEN_REQUEST_COST * remaining

    def adopt_spare(self, tracks: list[int], predicted: list[complex]) -> None:
        """Gives the spare factors to the track without a preconditioner whose
        predicted index is nearest their shift, if it is within SPARE_REACH."""
        spare, self.spare = self.spare, None
        if spare is None:
            return
        free = [(abs(p.real - spare.neff) / spare.neff, t) for t, p in zip(tracks, predicted)
                if t not in self.preconditioners]
        if free and min(free)[0] <= SPARE_REACH:
            self.preconditioners[min(free)[1]] = spare
        else:
            spare.problem.release()

    def drop(self, track: int) -> None:
        old = self.preconditioners.pop(track, None)
        if old is not None:  # each track's factors are its own
            old.problem.release()

    def release(self) -> None:
        for track in list(self.preconditioners):
            self.drop(track)
        if self.spare is not None:
            self.spare.problem.release()
            self.spare = None


def follow_point(solver: ModeSolver, wavelength: float, follower: Follower, tracks: list[int],
                 histories: list[list[Mode]], predicted: list[complex], tensorial: bool,
                 direction: str) -> tuple[list[Mode], int] | None:
    """The tracked modes (each track's modes at its last points, latest first)
    followed to `wavelength` (in track order) and the engine requests taken,
    or None when the point must fall back."""
    shifts = [p.real * (1.0 - SHIFT_OFFSET) for p in predicted]
    follower.adopt_spare(tracks, predicted)
    given = [follower.preconditioners.get(t) for t in tracks]
    try:
        found, steps = solver.follow(wavelength, histories, predicted, given, shifts, tensorial=tensorial,
                                            direction=direction, max_applications=MAX_APPLICATIONS)
    except MemoryError:
        # Factors for every track may not fit where one solve's do: stop following.
        return _give_up(follower, MAX_FAILURES)
    except ValueError:
        # The engine refused a follow (a start it cannot use): the eigen request is the way on.
        return _give_up(follower, 1)
    for track, step in zip(tracks, steps):
        if follower.preconditioners.get(track) is not step.preconditioner:
            follower.drop(track)
            follower.preconditioners[track] = step.preconditioner
    ordered = _matched([history[0] for history in histories], found)
    if ordered is None:
        return _give_up(follower, 1)
    for track, step in zip(tracks, steps):
        if step.applications > REFRESH_APPLICATIONS:
            follower.drop(track)
    return ordered, len(steps)


def _give_up(follower: Follower, failures: int) -> None:
    """A point that falls back: its preconditioners go, and it counts `failures` towards MAX_FAILURES."""
    follower.failures += failures
    follower.release()
    return None


def _matched(previous: list[Mode], found: list[Mode] | None) -> list[Mode] | None:
    """`found` (distinct modes) reordered to match `previous` one to one by
    overlap, each of the same kind; None otherwise."""
    if found is None or len(found) != len(previous):
        return None
    pairs = assign(overlap_matrix(previous, found))
    if len(pairs) != len(previous):
        return None
    ordered = [found[pairs[k]] for k in range(len(previous))]
    if any(new.kind != old.kind for new, old in zip(ordered, previous)):
        return None
    return ordered
