"""Running sweeps: modes tracked from point to point, serially or in chunks on an executor.

A sweep solves the first point with the full mode search and every later one
with a single warm engine request: the shift placed among the indices the
tracked modes are predicted to have (extrapolated from the two points
before), the eigen solver started from the previous modes' fields
(:func:`tessaline.engine.vectors.start_vector`), the tracked count asked for (plus
:data:`WARM_MARGIN` when every guided mode is tracked, plus the untracked
modes that lay among the tracked ones at the point before).
The warm modes are classified as any solve's are
(:meth:`ModeSolver.solve_near`), and matched to the tracks by field overlap
(:mod:`tessaline.sweep.tracking`), so that modes that cross keep their tracks. A
point falls back to the full search when the warm request lost a tracked
mode (it may have gone through cut-off), or, when every guided mode is
tracked, when its spare slot converged on a guided mode or the eigen
solver's Ritz estimates show one it did not converge (a mode coming out of
cut-off). A wavelength sweep towards longer wavelengths of a guide whose modes
can only vanish there (:func:`modes_only_vanish`) keeps no spare slot.

Where no spare slot is kept (that case, and sweeps of a given number of
modes), a forward sweep first tries to follow each tracked mode without
factorising the new operator (:mod:`tessaline.sweep.follow`): a Davidson
iteration from the mode's last fields, preconditioned by the LU factors of an
earlier point shifted near its index. A point where that fails (a mode near
cut-off, two starts leading to one mode) takes the warm request above.

Parallel sweeps solve the first point here, then split the other points into
contiguous chunks: one per worker on the executor and one continued in this
process while they run. Every chunk starts warm from the first point's modes,
so none repeats the full search (its first point falls back to it as any
point does). The chunks are joined by the overlap of the modes on either side
of each boundary, which travel back with their fields. A chunk whose first
modes miss a live track (an untracked mode crossed it earlier, and the chunk
picked that one) is solved again in this process, continuing from the tracks
as the serial sweep does. Each point's modes are converged to the eigen
solver's tolerance whichever way they were found, so serial, chunked and cold
sweeps agree to that tolerance; the notes (a track that appears, one that is
lost) are read off the joined tracks, so they are the same too.

A pool the sweep starts itself (``workers=``) forks its workers when this is
the process's only thread, and otherwise starts them from a fork server: a
fork copies every lock as another thread held it at that instant. Ctrl-C
(KeyboardInterrupt) stops a sweep at once with :class:`SweepInterrupted`,
which keeps every finished point: the pool's workers are killed in the
middle of their chunks, a given executor's tasks not finished are cancelled.

Array layout: every per-mode quantity is an array of shape ``(points,
tracks)``, NaN where a track has no mode (before it appears, after it is
lost). Wavelengths are in micrometres.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import dataclasses
import io
import math
import multiprocessing
import os
import pickle
import signal
import sys
import threading
import types
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from tessaline.engine.vectors import start_vector
from tessaline.fields.matching import assign, overlap_matrix
from tessaline.grids import checks
from tessaline.modes.mode_set import Mode
from tessaline.structure.geometry import Structure
from tessaline.structure.profile import Profile
from tessaline.sweep.follow import HISTORY, Follower, follow_point
from tessaline.sweep.result import SweepError, SweepInterrupted, SweepResult, mode_group_index

if TYPE_CHECKING:
    from tessaline.modes.mode_set import ModeSet
    from tessaline.solver.mode_solver import ModeSolver

Progress = Callable[[str], None]  # the package's progress callback: one line of text


FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]

# Modes a warm request asks for besides the tracked ones when every guided
# mode is tracked: one slot shows what lies next to them (a mode coming out of
# cut-off). It seldom converges (it is mostly the PML cluster's), so the
# request mostly runs to WARM_ITERATIONS. Without it, with the new mode seen in
# the Ritz estimates alone, a sweep of the 0.6 um strip across its TE1's
# cut-off (40^2 cells) missed TE1 at its first two points, whose estimates are
# too loose (or show the gain the PML gives a mode that near cut-off) to be
# trusted (measured). With a count the tracked modes are asked for alone; one
# that a crossing mode displaces is missed, and the fallback's full search
# (with COLD_MARGIN) finds it.
WARM_MARGIN = 1
# Krylov vectors of a warm request beyond two per mode asked for: room in which
# the spare slot converges on a mode out of cut-off within WARM_ITERATIONS
# (ARPACK's minimum of two, the count alone, missed the strip's TE1 above).
WARM_KRYLOV_EXTRA = 4
# Arnoldi restarts of a warm request: from the previous point's fields the
# strip's TE0 and TM0 converge in three to four (measured at 100^2 and 200^2
# cells, 10 nm steps), a new mode in the spare slot in six (five missed the
# strip's TE1 above); a request that needs more has lost a mode and the full
# search follows.
WARM_ITERATIONS = 8
# Relative offset of a lone tracked mode's shift above its predicted index:
# close enough for the fastest convergence, far enough that the shift never
# falls on the eigenvalue itself (the extrapolation errs by about 1e-5 at
# sweep steps of 1 %).
LONE_SHIFT_OFFSET = 1e-4
# Modes the full search of a fallback asks for besides the tracked ones, so
# that a tracked mode overtaken by a crossing one is still among them.
COLD_MARGIN = 2
# Relative distance from a tracked mode's predicted index within which an
# unconverged estimate of the warm request is taken for that mode and asked
# for once more at a shift on it, before a full search: a mode far below the
# shift (the strip's TE1 near cut-off, 0.55 below the shift half-way to TE0)
# is estimated to 1e-5 but does not converge within WARM_ITERATIONS, and a
# parallel chunk starts a step of 5-9 % in wavelength from its modes, where
# the prediction errs by up to 2.5 % (measured on the strip's TE1, 100^2 cells).
TOP_UP_REACH = 0.05
# Restarts of that top-up request: on its own estimate, from the track's
# fields, the mode converges in one or two.
TOP_UP_ITERATIONS = 6
# Fewest points per chunk: a chunk of one point saves a single warm request
# and pays for shipping the first point's modes out and its own back.
MIN_CHUNK_POINTS = 2
# Chunks when the executor does not say how many workers it has.
DEFAULT_CHUNKS = 4
# Seconds to wait for a killed worker to be reaped: SIGKILL ends it at once, so
# this only bounds the wait on a system slow to tear a process down.
KILLED_WORKER_WAIT = 1.0
_BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")

# One chunk of points, solved in order ---------------------------------------------


@dataclass(frozen=True, eq=False)
class _Point:
    solver: ModeSolver
    wavelength: float
    parameter: float


@dataclass(frozen=True, eq=False)
class _Chunk:
    """Contiguous points one task solves, warm-starting each from the one before."""

    start: int  # index of the first point in the sweep
    points: tuple[_Point, ...]
    count: int | None  # modes of the first point's full search (None: every guided mode)
    guess: float | None
    grow: bool  # whether modes that appear later get tracks
    direction: str
    keep_fields: bool
    # Tracks to continue from the point before (a chunk re-run in order when
    # its own full search did not find every track): no full search first.
    seed: tuple[_Track, ...] = ()
    # Whether the seed's tracks are joined to the chunk before by the overlap of
    # their modes at this chunk's own first point (seeds from a distant point,
    # or a continuation), rather than being that chunk's tracks by position.
    relink: bool = False
    # Whether warm requests keep a spare slot for modes that come out of
    # cut-off between points (see :func:`modes_only_vanish`).
    watch: bool = True


@dataclass(frozen=True, eq=False)
class _Record:
    neff: complex
    group_index: float
    loss_db_per_cm: float
    te_fraction: float
    label: str
    mode: Mode | None
    loss_floor_db_per_cm: float = math.nan


@dataclass(eq=False)
class _ChunkResult:
    start: int
    rows: list[dict[int, _Record]]  # per point solved: local track -> record
    requests: list[int]
    cold: list[bool]
    born: list[int]  # per local track: chunk point where it appears
    first: list[Mode]  # per local track: its first and last mode, with fields
    last: list[Mode]
    error: BaseException | None = None
    error_text: str = ""
    grow: bool = True  # whether modes that appear still get tracks after the chunk's last point
    interrupted: bool = False  # stopped by Ctrl-C (KeyboardInterrupt) before its last point


@dataclass(eq=False)
class _Track:
    mode: Mode
    history: list[tuple[float, complex]]
    alive: bool = True
    # Its modes at the points before the last, latest first, while the chunk
    # runs (start vectors for following; not sent between processes).
    earlier: list[Mode] = dataclasses.field(default_factory=list)

    def recent(self, count: int) -> list[Mode]:
        """Its last `count` modes at most, latest first."""
        return [self.mode] + self.earlier[: count - 1]

    def predict(self, parameter: float) -> complex:
        """Linear extrapolation from the last two points (the last value from one)."""
        if len(self.history) < 2:
            return self.history[-1][1]
        (p0, n0), (p1, n1) = self.history[-2:]
        return n1 + (n1 - n0) * (parameter - p1) / (p1 - p0) if p1 != p0 else n1


@dataclass(eq=False)
class _State:
    """What a chunk carries from point to point."""

    tracks: list[_Track]
    grow: bool  # whether modes that appear get tracks
    crowd: int = 0  # untracked modes among the tracked ones at the last point: asked for too
    follower: Follower = dataclasses.field(default_factory=Follower)  # see tessaline.sweep.follow


def _record(mode: Mode) -> _Record:
    return _Record(mode.neff, mode_group_index(mode), mode.loss_db_per_cm, mode.te_fraction, mode.label, mode,
                   mode.loss_floor_db_per_cm)


def _is_tensorial(point: _Point) -> bool:
    solver = point.solver
    if solver.formulation != "auto":
        return solver.formulation == "tensorial"
    return not solver.raster_at(point.wavelength).is_diagonal


def _warm_shift(predicted: list[complex], tensorial: bool) -> float:
    """A shift among the predicted indices: just above a lone one, else half-way
    between the highest and lowest on the operator's eigenvalue scale
    (``neff`` tensorial, ``-neff^2`` diagonal), where the nearest eigenvalues
    converge together fastest."""
    real = [p.real for p in predicted]
    top, bottom = max(real), min(real)
    if len(real) == 1 or top - bottom <= LONE_SHIFT_OFFSET * top:
        return top * (1.0 + LONE_SHIFT_OFFSET)
    return 0.5 * (top + bottom) if tensorial else math.sqrt(0.5 * (top * top + bottom * bottom))


class _Interrupts:
    """Ctrl-C in a sweep run by the main thread, while the default handler is
    in place: raised as KeyboardInterrupt only inside solves and waits for the
    executor, where the sweep catches it; held everywhere else (between
    points, while workers start, while chunks are joined) until the next such
    region, or the sweep's end, so that it never lands in the middle of the
    bookkeeping that keeps the finished points. Anywhere else (another thread,
    the caller's own handler) it leaves signals alone."""

    def __init__(self) -> None:
        self.pending = False  # Ctrl-C held, not yet raised
        self._open = False
        self._installed = False
        self._previous: Any = None
        self._pid = os.getpid()

    def install(self) -> None:
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            self._previous = signal.signal(signal.SIGINT, self._handle)
            self._installed = True

    def uninstall(self) -> None:
        if self._installed:
            signal.signal(signal.SIGINT, self._previous)
            self._installed = False

    def _handle(self, signum: int, frame: Any) -> None:
        if os.getpid() != self._pid:  # a process forked meanwhile (a caller's pool's worker): the default
            signal.default_int_handler(signum, frame)
        if self._open:
            raise KeyboardInterrupt
        self.pending = True

    @contextlib.contextmanager
    def open(self) -> Iterator[None]:
        """A region where Ctrl-C raises KeyboardInterrupt, at once if one is held."""
        if self.pending:
            self.pending = False
            raise KeyboardInterrupt
        self._open = True
        try:
            yield
        finally:
            self._open = False


# Never installed: a chunk solved by a worker process, where Ctrl-C is the worker's own.
_UNHELD = _Interrupts()


@dataclass(frozen=True, eq=False)
class _Finished:
    """A point a chunk finished, with every track's mode there."""

    row: dict[int, _Record]
    requests: int
    cold: bool
    modes: list[Mode]


def _run_chunk(chunk: _Chunk, report: Callable[[int, str], None] | None = None,
               interrupts: _Interrupts = _UNHELD) -> _ChunkResult:
    """Solves a chunk's points in order; a point that raises ends the chunk,
    with the error and every point before it in the result, and so does
    Ctrl-C (KeyboardInterrupt), which marks the result interrupted."""
    result = _ChunkResult(chunk.start, [], [], [], [], [], [])
    state = _State([_Track(t.mode, list(t.history)) for t in chunk.seed], chunk.grow)
    result.born.extend(0 for _ in state.tracks)
    result.first.extend(t.mode for t in state.tracks)
    # Each point is kept in one append once it is solved, so that Ctrl-C in the
    # middle of the next one leaves the rows and the tracks' modes agreeing.
    finished = [_Finished({}, 0, False, [t.mode for t in state.tracks])]
    try:
        try:
            for n, point in enumerate(chunk.points):
                try:
                    with interrupts.open():
                        row, requests, cold = _solve_point(chunk, n, point, state, result)
                except Exception as error:  # the caller reports it with every finished point
                    result.error = error
                    result.error_text = f"{type(error).__name__}: {error}"
                    break
                finished.append(_Finished(row, requests, cold, [t.mode for t in state.tracks]))
                if report is not None:
                    found = ", ".join(f"{r.label} {r.neff.real:.5f}" for r in row.values())
                    report(n, f"sweep: point {chunk.start + n + 1} ({point.parameter:g}): "
                              f"{'full search' if cold else 'warm start'}, {requests} request"
                              f"{'s' if requests != 1 else ''}; {found or 'no mode'}")
        finally:
            state.follower.release()
    except KeyboardInterrupt:  # the caller stops the sweep with every finished point
        result.interrupted = True
        result.error_text = "interrupted (KeyboardInterrupt)"
    _keep_finished(result, finished[1:], finished[-1])
    result.grow = state.grow
    if chunk.relink:
        _relink(result)
    if not chunk.keep_fields:
        edges = {id(m) for m in result.first} | {id(m) for m in result.last}
        for row in result.rows:
            for key, record in row.items():
                if record.mode is not None and id(record.mode) not in edges:
                    row[key] = dataclasses.replace(record, mode=None)
    return result


def _keep_finished(result: _ChunkResult, points: list[_Finished], last: _Finished) -> None:
    """The finished points as the chunk's rows; tracks born at a point left
    unfinished (their modes in no row) are dropped."""
    result.rows = [p.row for p in points]
    result.requests = [p.requests for p in points]
    result.cold = [p.cold for p in points]
    result.last = list(last.modes)
    del result.born[len(last.modes):], result.first[len(last.modes):]


def _relink(result: _ChunkResult) -> None:
    """A seeded chunk's tracks as if the chunk had found them itself: each
    starts at its first mode within the chunk, and a seed never found there is
    dropped, so that the join pairs them with the chunk before by overlap."""
    keep = []
    for t in range(len(result.born)):
        present = [n for n, row in enumerate(result.rows) if t in row]
        if present:
            keep.append((t, present[0]))
    index = {t: k for k, (t, _) in enumerate(keep)}
    result.rows = [{index[t]: record for t, record in row.items() if t in index} for row in result.rows]
    result.born = [n for _, n in keep]
    result.first = [result.rows[n][index[t]].mode for t, n in keep]  # type: ignore[misc]
    result.last = [result.last[t] for t, _ in keep]


def _solve_point(chunk: _Chunk, n: int, point: _Point, state: _State,
                 result: _ChunkResult) -> tuple[dict[int, _Record], int, bool]:
    """One point: its records by track, its engine requests and whether it ran
    the full search."""
    solver, wavelength = point.solver, point.wavelength
    tracks, grow = state.tracks, state.grow
    live = [i for i, t in enumerate(tracks) if t.alive]
    row: dict[int, _Record] = {}
    watch = grow and chunk.watch
    if n == 0 and not chunk.seed:
        # The search's factors may precondition later points (tessaline.sweep.follow).
        keep = not watch and chunk.direction == "+" and len(chunk.points) > 1
        modes, state.follower.spare = solver.solve_keeping_factors(wavelength, chunk.count, chunk.guess,
                                                                   chunk.direction, keep_factors=keep)
        for mode in modes:
            _new_track(tracks, result, n, point, mode, row)
        # A closed window's search returns the highest mode, not every one: no more tracks.
        state.grow = grow and not math.isnan(modes.cladding_index)
        return row, len(modes.requests), True
    requests = 0
    found: list[Mode] = []
    pairs: dict[int, int] = {}
    cold = True
    followed: tuple[list[Mode], int] | None = None
    if live:
        predicted = [tracks[i].predict(point.parameter) for i in live]
        tensorial = _is_tensorial(point)
        if not watch and state.follower.worth_it(live, len(chunk.points) - n, chunk.direction):
            followed = follow_point(solver, wavelength, state.follower, live,
                                    [tracks[i].recent(HISTORY) for i in live], predicted, tensorial, chunk.direction)
    if live and followed is not None:
        found, requests = followed
        pairs = {k: k for k in range(len(live))}
        cold = False
    elif live:
        start = start_vector([tracks[i].mode for i in live], solver.grid, tensorial, chunk.direction)
        ask = len(live) + (WARM_MARGIN if watch else 0) + state.crowd
        asked = solver.solve_near(wavelength, ask, [_warm_shift(predicted, tensorial)], start,
                                  direction=chunk.direction, iterations=WARM_ITERATIONS,
                                  krylov=2 * ask + WARM_KRYLOV_EXTRA)
        near, pending, full = asked.modes, asked.pending, asked.full
        requests += len(near.requests)
        found = list(near)
        pairs = assign(overlap_matrix([tracks[i].mode for i in live], found))
        missing = [k for k in range(len(live)) if k not in pairs]
        if missing and not watch:
            topped = _top_up(solver, wavelength, [tracks[live[k]].mode for k in missing],
                             [predicted[k] for k in missing], pending, tensorial, chunk.direction)
            if topped is not None:
                requests += len(topped.requests)
                found = found + [m for m in topped if all(abs(m.neff - f.neff) > 1e-9 * abs(m.neff) for f in found)]
                pairs = assign(overlap_matrix([tracks[i].mode for i in live], found))
        cold = len(pairs) < len(live) or (watch and (bool(pending) or full))
    if cold:
        if chunk.count is None and grow:
            count = None
        else:
            count = len(live) + COLD_MARGIN if live else chunk.count
        guess = None
        if chunk.guess is not None:
            guess = float(np.mean([tracks[i].predict(point.parameter).real for i in live])) if live else chunk.guess
        modes = solver.solve(wavelength, count, guess, direction=chunk.direction)
        requests += len(modes.requests)
        found = list(modes)
        pairs = assign(overlap_matrix([tracks[i].mode for i in live], found))
    for k, i in enumerate(live):
        if k in pairs:
            mode = found[pairs[k]]
            track = tracks[i]
            track.earlier = [track.mode] + track.earlier[: HISTORY - 2]
            track.mode = mode
            track.history.append((point.parameter, mode.neff))
            row[i] = _record(mode)
        else:
            tracks[i].alive = False
    taken = set(pairs.values())
    if grow:
        for j, mode in enumerate(found):
            if j not in taken and mode.kind in ("guided", "leaky", "bound"):
                _new_track(tracks, result, n, point, mode, row)
    else:
        # Untracked modes between the tracked ones take slots of the next warm
        # request (the nearest modes to its shift): ask for them as well.
        kept = [found[j].neff.real for j in taken]
        state.crowd = sum(1 for j, m in enumerate(found) if j not in taken and kept
                          and min(kept) <= m.neff.real <= max(kept))
    return row, requests, cold


def _top_up(solver: ModeSolver, wavelength: float, modes: list[Mode], predicted: list[complex],
            pending: list[complex], tensorial: bool, direction: str) -> ModeSet | None:
    """One request for tracked modes a warm request missed, at a shift just
    above the highest unconverged estimate that lies near one of their
    predicted indices, started from their fields; None without such an estimate."""
    near = [p for p in pending if any(abs(p - q) <= TOP_UP_REACH * abs(q) for q in predicted)]
    if not near:
        return None
    shift = max(p.real for p in near) * (1.0 + LONE_SHIFT_OFFSET)
    start = start_vector(modes, solver.grid, tensorial, direction)
    return solver.solve_near(wavelength, len(modes), [shift], start, direction=direction,
                             iterations=TOP_UP_ITERATIONS, krylov=2 * len(modes) + WARM_KRYLOV_EXTRA).modes


def _new_track(tracks: list[_Track], result: _ChunkResult, n: int, point: _Point, mode: Mode,
               row: dict[int, _Record]) -> None:
    row[len(tracks)] = _record(mode)
    tracks.append(_Track(mode, [(point.parameter, mode.neff)]))
    result.born.append(n)
    result.first.append(mode)


# Joining chunks into one result -------------------------------------------------------


def _join(chunks: list[_ChunkResult | None], parameter_name: str, parameters: FloatArray, wavelengths: FloatArray,
          keep_fields: bool, grow: bool, repair: Callable[[int, tuple[_Track, ...]], _ChunkResult]) -> SweepResult:
    """The chunks' tracks joined into global tracks, in order of the points.

    A chunk's tracks continue the global tracks whose last modes (at the end of
    the chunk before) overlap their first modes. When a live global track finds
    no partner there, the chunk's own full search did not pick the same modes
    (an untracked mode crossed a tracked one before it, say): `repair` solves
    the chunk again in order, seeded with the live tracks, as the serial sweep
    does.
    """
    points = parameters.size
    columns: list[dict[int, _Record]] = []  # per global track: point -> record
    last_mode: list[Mode] = []
    alive: list[bool] = []
    requests = np.zeros(points, dtype=np.int64)
    cold = np.zeros(points, dtype=bool)
    finished = np.zeros(points, dtype=bool)
    first_chunk = True
    for i, chunk in enumerate(chunks):
        if chunk is None or not chunk.rows:
            continue
        local_to_global: dict[int, int] = {}
        at_start = [t for t, born in enumerate(chunk.born) if born == 0]
        if first_chunk:
            for t in at_start:
                local_to_global[t] = _add_column(columns, last_mode, alive, chunk.first[t])
        else:
            candidates = [g for g, a in enumerate(alive) if a]
            pairs = assign(overlap_matrix([last_mode[g] for g in candidates], [chunk.first[t] for t in at_start]))
            adjacent = finished[chunk.start - 1] if chunk.start > 0 else False
            if len(pairs) < len(candidates) and adjacent:
                chunk = repair(i, tuple(_seed(columns[g], last_mode[g], parameters) for g in candidates))
                if not chunk.rows:
                    continue
                at_start = [t for t, born in enumerate(chunk.born) if born == 0]  # the seeds first, in order
                pairs = {k: k for k in range(len(candidates))}
            for k, g in enumerate(candidates):
                if k in pairs:
                    local_to_global[at_start[pairs[k]]] = g
                else:
                    alive[g] = False
            if grow:
                for t in at_start:
                    if t not in local_to_global:
                        local_to_global[t] = _add_column(columns, last_mode, alive, chunk.first[t])
        if grow:
            for t, born in enumerate(chunk.born):
                if born > 0:
                    local_to_global[t] = _add_column(columns, last_mode, alive, chunk.first[t])
        first_chunk = False
        for n, row in enumerate(chunk.rows):
            index = chunk.start + n
            finished[index] = True
            requests[index] = chunk.requests[n]
            cold[index] = chunk.cold[n]
            for t, record in row.items():
                if t in local_to_global:
                    columns[local_to_global[t]][index] = record
        for t, g in local_to_global.items():
            alive[g] = alive[g] and t in chunk.rows[-1]
            last_mode[g] = chunk.last[t]
    return _result(columns, parameter_name, parameters, wavelengths, requests, cold, finished, keep_fields)


def _seed(column: dict[int, _Record], mode: Mode, parameters: FloatArray) -> _Track:
    """A global track as a chunk's seed: its last mode and last two points."""
    history = [(float(parameters[p]), column[p].neff) for p in sorted(column)[-2:]]
    return _Track(mode, history)


def _add_column(columns: list[dict[int, _Record]], last_mode: list[Mode], alive: list[bool], mode: Mode) -> int:
    columns.append({})
    last_mode.append(mode)
    alive.append(True)
    return len(columns) - 1


def _result(columns: list[dict[int, _Record]], parameter_name: str, parameters: FloatArray, wavelengths: FloatArray,
            requests: NDArray[np.int64], cold: NDArray[np.bool_], finished: NDArray[np.bool_],
            keep_fields: bool) -> SweepResult:
    points, tracks = parameters.size, len(columns)
    neff = np.full((points, tracks), complex(np.nan, np.nan))
    ng = np.full((points, tracks), np.nan)
    loss = np.full((points, tracks), np.nan)
    floor = np.full((points, tracks), np.nan)
    te = np.full((points, tracks), np.nan)
    point_labels = [[""] * tracks for _ in range(points)]
    modes: list[list[Mode | None]] = [[None] * tracks for _ in range(points)]
    labels = []
    for g, column in enumerate(columns):
        first = min(column) if column else None
        labels.append(column[first].label if first is not None else "")
        for p, record in column.items():
            neff[p, g] = record.neff
            ng[p, g] = record.group_index
            loss[p, g] = record.loss_db_per_cm
            floor[p, g] = record.loss_floor_db_per_cm
            te[p, g] = record.te_fraction
            point_labels[p][g] = record.label
            modes[p][g] = record.mode
    for array in (parameters, wavelengths, neff, ng, loss, floor, te, requests, cold, finished):
        array.setflags(write=False)
    return SweepResult(
        parameter_name=parameter_name, parameter=parameters, wavelength=wavelengths, neff=neff, group_index=ng,
        loss_db_per_cm=loss, te_fraction=te, labels=tuple(labels),
        point_labels=tuple(tuple(row) for row in point_labels), requests=requests, cold=cold, finished=finished,
        modes=tuple(tuple(row) for row in modes) if keep_fields else None,
        notes=tuple(_track_notes(columns, parameters, finished)), loss_floor_db_per_cm=floor,
    )


def _track_notes(columns: list[dict[int, _Record]], parameters: FloatArray, finished: NDArray[np.bool_]) -> list[str]:
    """The tracks that appear or are lost between two finished points, in
    words, in the order of the points (at each point the lost ones first).

    They are read off the joined tracks alone, so that a sweep says the same
    however its points were split into chunks: a chunk's own tracking, which
    starts from the first point's modes, sees a mode appear at its first
    point that the chunk before had tracked all along.
    """
    events: list[tuple[int, int, int, str]] = []  # (point, lost 0 / appears 1, track, text)
    for g, column in enumerate(columns):
        if not column:
            continue
        first, last = min(column), max(column)
        if first > 0 and finished[first - 1]:
            record = column[first]
            events.append((first, 1, g, f"mode {record.label} (index {record.neff.real:.4f}) appears at "
                                        f"{parameters[first]:g}"))
        if last + 1 < parameters.size and finished[last + 1]:
            record = column[last]
            events.append((last + 1, 0, g, f"track {record.label} (index {record.neff.real:.4f}) lost at "
                                           f"{parameters[last + 1]:g}: no mode there matches its field (cut-off or "
                                           f"a window edge)"))
    return [text for *_, text in sorted(events)]


# Argument checks -----------------------------------------------------------------------


def _swept_values(values: object, name: str) -> FloatArray:
    """A non-empty, finite, strictly monotonic 1-D array of the swept values."""
    if isinstance(values, (str, bytes)) or not isinstance(values, (Sequence, np.ndarray, Iterable)):
        raise TypeError(f"{name} must be a sequence of numbers, got {values!r}")
    try:
        array = np.array(list(values) if not isinstance(values, np.ndarray) else values, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a sequence of real numbers, got {values!r}") from None
    if array.ndim != 1:
        raise ValueError(f"{name} must be a flat sequence of numbers, got an array of shape {array.shape}")
    if array.size == 0:
        raise ValueError(f"{name} is empty; give at least one value")
    bad = np.flatnonzero(~np.isfinite(array))
    if bad.size:
        raise ValueError(f"{name} holds NaN or infinite values (at position{'s' if bad.size > 1 else ''} "
                         f"{', '.join(str(int(i)) for i in bad[:5])}); give finite numbers")
    if array.size > 1:
        steps = np.diff(array)
        if not (np.all(steps > 0) or np.all(steps < 0)):
            rising = steps[0] > 0  # the first step sets the direction; the first step against it breaks it
            where = int(np.flatnonzero(steps <= 0 if rising else steps >= 0)[0])
            raise ValueError(f"{name} must be strictly increasing or strictly decreasing, so that each point "
                             f"starts from its neighbour; values {array[where]:g} and {array[where + 1]:g} (positions "
                             f"{where} and {where + 1}) break the order; sort them and drop repeats")
    return array


def _check_wavelength(solver: ModeSolver, wavelength: float, where: str) -> None:
    """Scale checks and material validity at one point, before any solve."""
    try:
        checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
        checks.check_scales(solver.grid, wavelength)
        structure = solver.structure
        if isinstance(structure, Structure) and structure.is_dispersive:
            structure.at(wavelength)
    except ValueError as error:
        raise ValueError(f"{where}: {error}") from None


def _chunk_plan(executor: object, workers: object, points: int) -> tuple[bool, int]:
    """Whether the sweep runs in parallel (on `executor`, or on a pool of
    `workers` processes it starts itself) and the number of chunks it sends
    to the executor."""
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, (int, np.integer)):
            raise TypeError(f"workers must be a positive whole number of processes, got {workers!r}")
        if workers < 1:
            raise ValueError(f"workers must be at least 1, got {workers}")
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError(f"executor must be a concurrent.futures.Executor (a ProcessPoolExecutor, or a Dask "
                        f"client's get_executor()), got {executor!r}")
    if executor is None and (workers is None or workers == 1):
        return False, 1
    wanted = int(workers) if workers is not None else _executor_workers(executor)
    return True, max(1, min(wanted, points // MIN_CHUNK_POINTS))


def _executor_workers(executor: object) -> int:
    count = getattr(executor, "_max_workers", None)
    if isinstance(count, int) and count > 0:
        return count
    client = getattr(executor, "_client", None)  # a Dask ClientExecutor
    if client is not None:
        try:
            return max(1, int(sum(client.nthreads().values())))
        except Exception:  # a client without workers yet: the default
            pass
    return DEFAULT_CHUNKS


# Worker processes ------------------------------------------------------------------------------


def _start_method() -> str:
    """How the workers of a pool the sweep starts begin: forked when this is
    the process's only thread, else forked from a fork server (spawned afresh
    where there is none).

    A fork copies the memory of every thread but runs only the forking one: a
    lock another thread holds at that instant (the engine's eigen-solver lock
    during a solve, a logging or I/O lock) stays held in the child for ever.
    Only Python's threads are counted, not those native code starts on its
    own (a BLAS library's pool).
    """
    methods = multiprocessing.get_all_start_methods()
    if threading.active_count() == 1 and "fork" in methods:
        return "fork"
    return "forkserver" if "forkserver" in methods else "spawn"


def _executor_start_method(executor: concurrent.futures.Executor) -> str | None:
    """How a given ProcessPoolExecutor's workers begin; None for other executors."""
    if not isinstance(executor, concurrent.futures.ProcessPoolExecutor):
        return None
    context = getattr(executor, "_mp_context", None)
    return context.get_start_method() if context is not None else None


def _worker_setup() -> None:
    """Worker initialiser: one BLAS thread per process, so N workers use N
    cores; Ctrl-C ignored, as the main process stops its workers itself (a
    terminal sends it to the whole process group)."""
    for name in _BLAS_VARIABLES:
        os.environ[name] = "1"
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _process_pool(workers: int, method: str) -> concurrent.futures.ProcessPoolExecutor:
    """A pool of `workers` processes started by `method`, every one started now."""
    saved = {name: os.environ.get(name) for name in _BLAS_VARIABLES}
    try:
        for name in _BLAS_VARIABLES:
            os.environ[name] = "1"  # inherited by workers started afresh, before they load BLAS
        pool = concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context(method),
                                                      initializer=_worker_setup)
        # Workers start now, while the variables are set and no thread of
        # the sweep's own runs yet: a forking pool forks them all at its first
        # task, the others start one per task until all are up.
        for _ in range(1 if method == "fork" else workers):
            pool.submit(os.getpid)
        return pool
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def _close_pool(pool: concurrent.futures.ProcessPoolExecutor, at_once: bool) -> None:
    """Shuts down a pool the sweep started: once its workers are idle, or at
    once, killing them in the middle of their chunks."""
    if not at_once:
        pool.shutdown(wait=True, cancel_futures=True)
        return
    processes = list((getattr(pool, "_processes", None) or {}).values())
    calls = getattr(pool, "_call_queue", None)
    results = getattr(pool, "_result_queue", None)
    if calls is not None:
        # A chunk a killed worker had not read yet stays in the queue's pipe:
        # the thread writing it must not be waited for.
        calls.cancel_join_thread()
    pool.shutdown(wait=False, cancel_futures=True)
    for process in processes:
        process.kill()
    for process in processes:
        process.join(KILLED_WORKER_WAIT)
    writer = getattr(results, "_writer", None)
    if writer is not None:
        # This process never writes results: with its end of the pipe closed,
        # a result a killed worker left half-written ends in end-of-file for
        # the pool's manager thread rather than in a read that never returns.
        writer.close()


class _MainReferences(pickle.Pickler):
    """A pickler that notes the functions and classes it saves by reference to ``__main__``."""

    def __init__(self, file: io.BytesIO) -> None:
        super().__init__(file, protocol=pickle.HIGHEST_PROTOCOL)
        self.names: list[str] = []

    def reducer_override(self, obj: object) -> Any:
        if isinstance(obj, (type, types.FunctionType)) and getattr(obj, "__module__", None) == "__main__":
            self.names.append(getattr(obj, "__qualname__", repr(obj)))
        return NotImplemented  # pickled as usual


def _main_is_importable() -> bool:
    """Whether workers started afresh import ``__main__`` too: a script or a
    module run with ``-m``, not a notebook, ``python -c`` or an interactive session."""
    main = sys.modules.get("__main__")
    return getattr(main, "__file__", None) is not None or getattr(main, "__spec__", None) is not None


def _check_picklable(chunk: _Chunk, executor: concurrent.futures.Executor | None, method: str | None) -> None:
    """Refuses, before any work, a sweep whose structure cannot reach the
    worker processes: one pickle cannot serialise, or one that names a
    function or class of ``__main__`` that workers started afresh (`method`
    other than fork) cannot import."""
    if isinstance(executor, concurrent.futures.ThreadPoolExecutor):
        return
    pickler = _MainReferences(io.BytesIO())
    dump: Callable[[object], object] = pickler.dump
    if executor is not None and type(executor).__module__.startswith("distributed"):
        try:
            import cloudpickle  # Dask serialises tasks with it, which sends lambdas and __main__'s functions whole

            dump = cloudpickle.dumps
        except ImportError:
            pass
    try:
        dump(chunk)
    except Exception as error:
        raise TypeError(f"the sweep's structure cannot be sent to worker processes ({type(error).__name__}: "
                        f"{error}); a material or shape holds something pickle cannot serialise, such as a lambda "
                        f"or a local function in a FunctionModel: define it at module level, or sweep without "
                        f"executor= and workers=") from None
    names = sorted(set(pickler.names))
    if names and method not in (None, "fork") and not _main_is_importable():
        why = "this process runs other threads, so the sweep does not fork its workers" if executor is None else \
            "the executor's workers are not forked"
        raise TypeError(f"the sweep's structure uses {', '.join(names)}, defined in __main__ (a notebook, an "
                        f"interactive session or python -c), which worker processes started by {method} cannot "
                        f"import ({why}): define {'them' if len(names) > 1 else 'it'} in a module and import "
                        f"{'them' if len(names) > 1 else 'it'}, pass a Dask client's get_executor() (which sends "
                        f"functions whole), or sweep without executor= and workers=")


# Progress ----------------------------------------------------------------------------------


def _in_notebook() -> bool:
    ipython = sys.modules.get("IPython")
    if ipython is None:
        return False
    try:
        shell = ipython.get_ipython()
    except AttributeError:
        return False
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


class _Reporter:
    """The progress bar (on a terminal or in a notebook, unless switched off)
    and the caller's callback, advanced point by point."""

    def __init__(self, total: int, callback: Progress | None, bar: bool | None, description: str) -> None:
        self.callback = callback
        self.bar: Any = None
        show = bar if bar is not None else (_in_notebook() or sys.stderr.isatty())
        if show:
            from tqdm.auto import tqdm

            # Without tqdm's monitor thread, which would outlive the bar and keep
            # later sweeps from forking their workers; the bar moves every point anyway.
            bar_type = type("SweepBar", (tqdm,), {"monitor_interval": 0})
            self.bar = bar_type(total=total, desc=description, unit="point", file=sys.stderr, leave=True)

    def advance(self, points: int, text: str) -> None:
        if self.bar is not None:
            self.bar.update(points)
        if self.callback is not None:
            self.callback(text)

    def note(self, text: str) -> None:
        """A line for the callback alone: the bar counts points."""
        if self.callback is not None:
            self.callback(text)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _progress_options(progress: object, progress_bar: object) -> tuple[Progress | None, bool | None]:
    if progress is not None and not callable(progress):
        raise TypeError("progress must be a callable taking one str, or None")
    if progress_bar is not None and not isinstance(progress_bar, bool):
        raise TypeError(f"progress_bar must be True, False or None (on a terminal or in a notebook), "
                        f"got {progress_bar!r}")
    return progress, progress_bar  # type: ignore[return-value]


# Running a sweep --------------------------------------------------------------------------------


def _run(points: list[_Point], parameter_name: str, num_modes: int | None, neff_guess: float | None,
         direction: str, keep_fields: bool, progress: Progress | None, progress_bar: bool | None,
         executor: object, workers: object, watch: bool = True) -> SweepResult:
    count = None if num_modes is None else checks.positive_int(num_modes, "num_modes")
    guess = None if neff_guess is None else checks.positive_float(neff_guess, "neff_guess",
                                                                  "an effective index such as 2.4")
    if count is None and guess is not None:
        count = 1  # as a solve does: the mode nearest the guess
    grow = count is None
    sign = checks.direction_sign(direction)
    if not isinstance(keep_fields, bool):
        raise TypeError(f"keep_fields must be True or False, got {keep_fields!r}")
    callback, bar = _progress_options(progress, progress_bar)
    parallel, chunk_count = _chunk_plan(executor, workers, len(points))
    parameters = np.array([p.parameter for p in points])
    wavelengths = np.array([p.wavelength for p in points])
    whole = _Chunk(0, tuple(points), count, guess, grow, sign, keep_fields, watch=watch)
    pool: concurrent.futures.Executor | None = executor  # type: ignore[assignment]
    method = None
    if parallel:
        method = _start_method() if pool is None else _executor_start_method(pool)
        _check_picklable(whole, pool, method)
    interrupts = _Interrupts()
    plan = _Plan(whole, chunk_count, pool, int(workers) if pool is None and parallel else 0,  # type: ignore[arg-type]
                 method, callback, bar, parameter_name, interrupts)
    interrupts.install()
    try:
        try:
            chunks, results, interrupted = _solve_chunks(plan)
        except KeyboardInterrupt:  # before the first point, under the caller's own handler: nothing is finished
            chunks, results, interrupted = [whole], [], True

        def repair(i: int, seed: tuple[_Track, ...]) -> _ChunkResult:
            nonlocal interrupted
            if interrupted:  # nothing more is solved after Ctrl-C: the chunk's points stay unfinished
                return _ChunkResult(chunks[i].start, [], [], [], [], [], [])
            rerun = _run_chunk(dataclasses.replace(chunks[i], seed=seed, relink=False), interrupts=interrupts)
            results[i] = rerun
            interrupted = rerun.interrupted
            return rerun

        result = _join(results, parameter_name, parameters, wavelengths, keep_fields, grow, repair)
    finally:
        interrupts.uninstall()
    interrupted = interrupted or interrupts.pending  # Ctrl-C held to the end is still a Ctrl-C
    done = int(result.finished.sum())
    kept = f"the {done} finished point{'s are' if done != 1 else ' is'} in the exception's .partial"
    if interrupted:
        raise SweepInterrupted(f"the {parameter_name} sweep was interrupted with {done} of {len(points)} points "
                               f"finished; {kept}", result)
    failures = [(c, r) for c, r in zip(chunks, results) if r is None or r.error is not None or r.interrupted]
    if failures:
        chunk, failed = failures[0]
        where = failed.start + len(failed.rows) if failed is not None else chunk.start
        cause = failed.error if failed is not None else None
        text = failed.error_text if failed is not None else "the executor lost the task"
        error = SweepError(f"the sweep failed at {parameter_name} {parameters[where]:g} (point {where + 1} of "
                           f"{len(points)}): {text}; {kept}", result)
        raise error from cause
    return result


@dataclass(frozen=True, eq=False)
class _Plan:
    """How a sweep's points are solved."""

    whole: _Chunk  # every point
    chunks: int  # chunks sent to the executor
    executor: concurrent.futures.Executor | None  # the caller's, if any
    workers: int  # processes of a pool the sweep starts itself; 0: none
    method: str | None  # how those processes start
    callback: Progress | None
    bar: bool | None
    parameter_name: str
    interrupts: _Interrupts


def _solve_chunks(plan: _Plan) -> tuple[list[_Chunk], list[_ChunkResult | None], bool]:
    """The chunks and their results, and whether Ctrl-C stopped them: one
    chunk in this process, or chunks on the caller's executor or on a pool
    started here, whose workers are killed at once when the sweep does not
    end normally."""
    whole = plan.whole
    pool, owned, completed = plan.executor, False, False
    try:
        if plan.workers:
            pool, owned = _process_pool(plan.workers, plan.method), True  # type: ignore[arg-type]
        # The workers start before the bar, whose rate then counts points alone.
        reporter = _Reporter(len(whole.points), plan.callback, plan.bar, f"{plan.parameter_name} sweep")
        try:
            if pool is None:
                result = _run_chunk(whole, lambda _n, text: reporter.advance(1, text), plan.interrupts)
                chunks, results, interrupted = [whole], [result], result.interrupted
            else:
                if owned:
                    reporter.note(f"sweep: {plan.workers} worker processes, started by {plan.method}")
                chunks, results, interrupted = _run_parallel(whole, plan.chunks, pool, reporter,
                                                             plan.parameter_name, plan.interrupts)
            completed = not interrupted
        finally:
            reporter.close()
    finally:
        if owned:
            _close_pool(pool, at_once=not completed)  # type: ignore[arg-type]
    return chunks, results, interrupted


def _run_parallel(whole: _Chunk, chunk_count: int, pool: concurrent.futures.Executor, reporter: _Reporter,
                  parameter_name: str, interrupts: _Interrupts) -> tuple[list[_Chunk], list[_ChunkResult | None], bool]:
    """The first point's full search here; then the other points in
    contiguous chunks, one continued here and the rest on the executor, each
    warm-started from the first point's modes, so that no chunk repeats the
    full search (a point where a warm start misses or finds a mode still
    falls back to it). Returns the chunks, their results (None for a task
    not finished) and whether Ctrl-C stopped the sweep; the executor's tasks
    not finished then are cancelled, and those finished kept."""
    chunks: list[_Chunk] = []
    results: list[_ChunkResult | None] = []
    futures: dict[concurrent.futures.Future[_ChunkResult], int] = {}
    try:
        interrupted = _fill_parallel(whole, chunk_count, pool, reporter, parameter_name, interrupts, chunks, results,
                                     futures)
    except KeyboardInterrupt:  # while waiting for the executor, or between points
        interrupted = True
    if interrupted:
        for future, i in futures.items():
            if not future.done():
                future.cancel()  # a task already running on a caller's executor runs on, its result unread
            elif results[i] is None:
                results[i] = _collected(future, chunks[i])
    return chunks, results, interrupted


def _fill_parallel(whole: _Chunk, chunk_count: int, pool: concurrent.futures.Executor, reporter: _Reporter,
                   parameter_name: str, interrupts: _Interrupts, chunks: list[_Chunk],
                   results: list[_ChunkResult | None], futures: dict[concurrent.futures.Future[_ChunkResult], int],
                   ) -> bool:
    """Fills the chunks, their results and the executor's tasks as they come
    (a KeyboardInterrupt leaves those so far); whether Ctrl-C stopped one of
    the chunks solved here."""
    advance: Callable[[int, str], None] = lambda _n, text: reporter.advance(1, text)
    points = whole.points
    head = dataclasses.replace(whole, points=points[:1])
    chunks.append(head)
    results.append(_run_chunk(head, advance, interrupts))
    first = results[0]
    if first.interrupted or first.error is not None or len(points) == 1:
        return first.interrupted
    seed = tuple(_Track(mode, [(points[0].parameter, mode.neff)]) for mode in first.last)
    # The parts: one per worker, and one for this process, which would otherwise wait.
    bounds = [b for b in np.array_split(np.arange(1, len(points)), min(chunk_count + 1, len(points) - 1)) if b.size]
    chunks.extend(dataclasses.replace(whole, start=int(b[0]), points=tuple(points[int(b[0]):int(b[-1]) + 1]),
                                      grow=first.grow, seed=seed, relink=True) for b in bounds)
    results.extend([None] * (len(chunks) - 1))
    for i in range(2, len(chunks)):
        futures[pool.submit(_run_chunk, chunks[i])] = i
    own = results[1] = _run_chunk(chunks[1], advance, interrupts)
    if own.interrupted:
        return True
    with interrupts.open():  # a result stored or not: the caller collects those not stored
        for future in concurrent.futures.as_completed(futures):
            i = futures[future]
            chunk = chunks[i]
            done = results[i] = _collected(future, chunk)
            if done.error is None:
                reporter.advance(len(done.rows), f"sweep: points {chunk.start + 1}-{chunk.start + len(chunk.points)} "
                                                 f"done (up to {parameter_name} {chunk.points[-1].parameter:g})")
    return False


def _collected(future: concurrent.futures.Future[_ChunkResult], chunk: _Chunk) -> _ChunkResult:
    """A finished task's result; for a task the executor lost or cancelled, an
    empty result with the error, reported with every finished point."""
    try:
        error = future.exception()
    except concurrent.futures.CancelledError as cancelled:
        error = cancelled
    if error is None:
        return future.result()
    return _ChunkResult(chunk.start, [], [], [], [], [], [], error, f"{type(error).__name__}: {error}")


def sweep_wavelengths(
    solver: ModeSolver,
    wavelengths: object,
    num_modes: int | None = None,
    neff_guess: float | None = None,
    *,
    direction: str = "+",
    keep_fields: bool = False,
    progress: Progress | None = None,
    progress_bar: bool | None = None,
    executor: concurrent.futures.Executor | None = None,
    workers: int | None = None,
) -> SweepResult:
    """Modes of one structure tracked through a list of wavelengths.

    Parameters
    ----------
    solver : ModeSolver
    wavelengths : sequence of float
        Vacuum wavelengths in micrometres, strictly increasing or decreasing.
    num_modes, neff_guess
        What the first point's search looks for, as in :meth:`ModeSolver.solve`;
        those modes are the tracks. Without either, every guided mode is
        tracked, including those that appear at later points.
    direction : {"+", "-", "forward", "backward"}
    keep_fields : bool
        Keep every point's modes with their fields in :attr:`SweepResult.modes`.
    progress : callable, optional
        Called with one line of text per point solved (per chunk in parallel),
        and in a pool the sweep starts, first with one saying how its workers
        started.
    progress_bar : bool, optional
        A tqdm progress bar on stderr: by default shown on a terminal or in a
        notebook and not otherwise; False switches it off, True forces it.
    executor : concurrent.futures.Executor, optional
        Runs contiguous chunks of points in parallel (a ProcessPoolExecutor, a
        Dask client's ``get_executor()``); `workers` then sets the number of
        chunks (by default the executor's workers).
    workers : int, optional
        Without an executor: a local pool of this many processes, one BLAS
        thread each; 1 or None runs in this process. The workers are forked
        when this is the process's only thread (they start at once and see
        every function defined before the sweep), else started from a fork
        server (spawned where there is none), as forking while another thread
        holds a lock (a GUI's, a server's, one in the middle of a solve) can
        leave the worker waiting on it for ever. Workers not forked import
        the functions and classes the structure uses by name: in a notebook,
        an interactive session or ``python -c`` (in Jupyter the kernel runs
        threads) those defined there are refused with a TypeError; define them
        in a module, or at the top level of a script outside its ``if
        __name__ == "__main__":`` block.

    Returns
    -------
    SweepResult

    Raises
    ------
    ValueError
        For an empty, unsorted or non-finite wavelength list, a wavelength the
        grid or a material's model does not allow (every point is checked
        before any solve), bad counts.
    TypeError
        For wrong argument types, and a structure that cannot be sent to
        worker processes (see `workers`).
    SweepError
        When a point or the executor fails part-way; ``.partial`` keeps every
        finished point.
    SweepInterrupted
        On Ctrl-C (a KeyboardInterrupt, which it is), at once also in
        parallel: the workers of a pool the sweep started are killed, the
        given executor's tasks not finished cancelled; ``.partial`` keeps
        every finished point.

    Examples
    --------
    >>> from tessaline import ModeSolver, examples
    >>> solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(60))
    >>> result = solver.sweep([1.50, 1.55, 1.60], num_modes=1)  # doctest: +SKIP
    >>> result.group_index_fd[:, 0]  # doctest: +SKIP
    """
    if not (callable(getattr(solver, "solve_near", None)) and callable(getattr(solver, "solve", None))):
        raise TypeError(f"solver must be a ModeSolver, got {solver!r}")
    values = _swept_values(wavelengths, "wavelengths")
    for i, w in enumerate(values):
        _check_wavelength(solver, float(w), f"wavelength {w:g} um (point {i + 1})")
    points = [_Point(solver, float(w), float(w)) for w in values]
    watch = not (values[-1] > values[0] and modes_only_vanish(solver))
    return _run(points, "wavelength", num_modes, neff_guess, direction, keep_fields, progress, progress_bar,
                executor, workers, watch)


def modes_only_vanish(solver: ModeSolver) -> bool:
    """Whether no guided mode of the solver's guide can appear as the
    wavelength grows: true of a straight guide of lossless, isotropic,
    non-dispersive materials.

    For such a guide every mode's ``neff^2`` rises with the frequency
    (for a scalar field ``psi``, ``neff^2 = <n^2> - <|grad psi|^2> / k0^2`` with
    ``<.>`` averages over ``|psi|^2``, and by the Hellmann-Feynman theorem
    ``d(neff^2)/d(k0^2) = <|grad psi|^2> / k0^4 >= 0``), so a mode crosses the
    cladding index only downwards as the wavelength grows: a sweep towards
    longer wavelengths loses modes at cut-off but finds none, and its warm
    requests need no spare slot to watch for them. Dispersive, lossy or
    anisotropic materials, position-dependent profiles and bends (whose
    transformed index grows with the radius) keep the watch.
    """
    structure = solver.structure
    if solver.bend is not None or not isinstance(structure, Structure):
        return False
    if isinstance(structure.background, Profile) or any(isinstance(s, Profile) for s in structure.shapes):
        return False
    return all(not m.is_dispersive and m.is_isotropic and m.max_loss_index == 0.0 for m in structure.materials)
