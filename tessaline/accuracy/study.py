"""Solves to a requested accuracy: nested grids, mode matching and Richardson extrapolation.

Lengths in micrometres. The scheme with sub-pixel averaging is second order
when the interfaces sit on cell edges and the grids of a study are nested, so
the effective index on level ``k`` (every cell of the base grid split into
``2^k`` along each axis) behaves as ``n_k = n + C h_k^2 + ...``. Solving two
levels and extrapolating ``R_k = n_k + (n_k - n_(k-1)) / 3`` removes the
leading term. A study on a grid built here refines by the factors
:data:`AUTO_FACTORS` (1, 2, 3, ...) instead, which the builder's step law
allows for any integer; the formulas below are written for halving, and with
a ratio ``r`` of neighbouring factors every ``2^p`` becomes ``r^p`` (the
observed order then solves the three-level relation of unequal ratios).

Error estimate (built to err on the large side)
-----------------------------------------------
* Two levels: ``|R_1 - n_1|``, the estimated error of the finest solve
  itself, which in the asymptotic regime is larger than the error left in
  ``R_1`` by a factor ``h^-(q-2)`` for a next term of order ``q``; it
  assumes second order, so a study never stops on two levels
  (:data:`MIN_LEVELS`).
* Three or more levels: the observed order ``p = log2((n_(k-1) - n_(k-2)) /
  (n_k - n_(k-1)))``. Within :data:`ORDER_TOLERANCE` of 2 the value is the
  ``p = 2`` extrapolation and the estimate the larger of ``|R_k - R_(k-1)|``
  (the change of the extrapolated value, which for a next term of order
  ``q`` is ``2^q - 1`` times the error left) and ``|R_k - R_obs|`` (the
  disagreement with the extrapolation at the observed order). Otherwise the
  value is the extrapolation at the observed order, bounded to
  ``[MIN_ORDER, MAX_ORDER]``, and the estimate the largest of the last step
  ``|n_k - n_(k-1)|`` (no less than the finest level's own error for any
  order of at least 1), the distance to the ``p = 2`` value and to the
  previous extrapolation (curved interfaces converge irregularly, and this
  is where their studies land);
  an oscillating sequence (no order) keeps the finest solve's step as the
  estimate.
* With a curved or slanted interface, whose cut through the cells differs on
  every level and adds a part that follows no power law, the estimate is at
  least twice the larger of the last two changes ``|R_k - R_(k-1)|``,
  ``|R_(k-1) - R_(k-2)|`` (one alone can vanish by coincidence, and the
  extrapolations scatter about a value off by about as much); with
  three levels, which give one change only, the finest step ``|n_k -
  n_(k-1)|`` takes the second one's place.

Every estimate is multiplied by :data:`SAFETY`.

These bound the error of pure power-law sequences (the tests check them on
such sequences and on exact solutions); they are estimates, not proofs, for
a sequence that is not yet in any regime on the levels solved.

Limits
------
The eigen iteration converges each index to :data:`RELATIVE_ACCURACY_FLOOR`
of its size, so a target below that (of the structure's highest index) is
raised to it. A study stops before a level that would have more than
``max_cells`` cells or would end past its time budget (predicted from the
levels already timed as ``t ~ cells^p``), or at one that does not fit in
memory, and returns its finest level with the estimate it has; a note says
the error reached and the cells and time of a level that would meet the
target, projected along the estimates' own power law.

Modes are matched between levels by the overlap of their transverse
electric fields, interpolated to the coarser grid's cell centres. The
physical PML stays the base grid's on every level (its cells in
micrometres), so that refinement changes the discretisation only.
"""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessaline.engine.problem import DEFAULT_TOLERANCE
from tessaline.engine.vectors import start_vector
from tessaline.fields.matching import match
from tessaline.grids import checks
from tessaline.grids.grid import Grid
from tessaline.modes.mode_set import Mode, ModeSet, replaced
from tessaline.search.notes import window_note
from tessaline.structure.geometry import Structure
from tessaline.structure.grid_builder import GridLayout, grid_layout
from tessaline.structure.materials import Material
from tessaline.structure.raster import MaterialGrid

# Safety factor on every error estimate: the estimates already bound the
# error in the pure power-law cases; 1.5 covers a next term that is not yet
# smaller than the leading one.
SAFETY = 1.5
# Floor of a curved interface's estimate, in units of the largest of the last
# two changes of the extrapolation, before SAFETY: twice that change in all.
# The extrapolations scatter about a value that is itself off by about the
# scatter: on the 2.5/1.5 fibre with whole-tensor averaging the last three
# lie 7.1, 3.4 and 6.3e-7 below the exact index, changes of at most 3.7e-7
# (measured).
IRREGULAR_FLOOR = 2.0 / SAFETY
# Observed orders within this of 2 count as the asymptotic regime of the
# second-order scheme: a next term of order 3 moves the two-step order by
# less than this once it is a tenth of the leading term.
ORDER_TOLERANCE = 0.3
# Range of observed orders used outside the asymptotic regime: below 1 a
# sequence is not converging as a power law, above 4 it converges faster than
# the scheme can and the ratio is noise.
MIN_ORDER, MAX_ORDER = 1.0, 4.0
# Most levels (base included) and most cells on the finest one: each level
# quadruples the cells, and past half a million cells the direct
# factorisation of the vector problem needs several GB.
MAX_LEVELS = 6
# Refinement factors of the levels of a study on a grid built here: the
# finest level costs most, and 1, 2, 3 ends three levels at 9 times the base
# cells instead of 16; closer levels also make the change of the
# extrapolation (the estimate) a tighter bound of the error left, about
# (1.5^3 - 1) instead of (2^3 - 1) times it for a third-order remainder.
AUTO_FACTORS = (1, 2, 3, 4, 6, 8)
# Permittivity contrast (the larger real part over the smaller, less one)
# between a curved or slanted shape and another material above which a study
# averages the interface tensors whole (averaging="tensor", which makes the
# raster tensorial). The diagonal averaging leaves an error of first order at
# such an interface: on the 2.5/1.5 fibre (contrast 1.78) its levels fit
# n + a h + b h^2 and extrapolate to 2-6e-6 above the exact index, where the
# whole tensors converge as h^2 (observed orders 1.93-1.98) and extrapolate
# to within 7e-7. On the 1.45/1.44 fibre (contrast 0.014) the diagonal scheme
# extrapolates to 4e-11 at a fifth of the whole tensors' time (measured).
TENSOR_AVERAGING_CONTRAST = 0.1
# Fewest levels before the study may stop: the observed order needs three.
MIN_LEVELS = 3
MAX_CELLS = 500_000
# Wall-time budget of a study by default, in seconds: the silicon strip's study
# to 1e-5 takes about 100 s on four levels and to 1e-3 about 40 s (measured),
# so three minutes lets such targets finish on a machine loaded to a third of
# its speed, while one out of reach (the strip at 1e-12: a first refined level
# of 65 s, then one predicted at 3 min) stops and says what it would take
# instead of running on for many minutes.
TIME_BUDGET = 180.0
# Smallest target, relative to the highest index of the structure's materials:
# the eigen iteration converges every eigenvalue to this relative tolerance, so
# the differences between levels that the extrapolation works on cannot
# resolve less, and a target below it is raised to it.
RELATIVE_ACCURACY_FLOOR = DEFAULT_TOLERANCE
# Most cells a note projects a level to: beyond it no grid fits in memory, and
# the power law the projection extends is not to be trusted that far.
PROJECTION_CEILING = 1e9
# Exponent p of a level's wall time in its cells (t ~ cells^p) until two
# refined levels have been timed: a nested-dissection LU of a 2-D grid costs
# cells^1.5, and the strip's refined levels measure 1.15 to 1.45.
TIME_EXPONENT = 1.5
# Range of the exponent fitted to the timed levels: no level costs less than
# linear in its cells, and two levels' restart counts can differ enough to
# push their ratio far past the direct solve's own exponent.
TIME_EXPONENT_RANGE = (1.0, 2.0)
# Base grid built when none is given: 14 cells per wavelength in the core at
# interfaces and power-law grading of exponent 2 over AUTO_CORNER_RADIUS fine
# steps toward the corners of polygonal shapes, which on the silicon strip
# brings the extrapolated error from order 1.6 back to order 2 (the corners'
# field singularity). Measured on the strip with levels 1, 2, 3 at 2e-5: 14
# and 2 steps reach estimates of 9e-6 (TE0) and 3e-6 (TM0) on 26k cells; the
# builder's 6 steps at 12 cells need 43k cells, and 10 cells with 4 steps a
# fourth level.
AUTO_RESOLUTION = 14.0
AUTO_CORNER_GRADING = 2.0
AUTO_CORNER_RADIUS = 2.0
# Krylov dimension of a refined level's requests: each is shifted onto the
# predicted index of one mode (or one degenerate group), so the wanted
# eigenvalues dominate the shift-inverted spectrum by orders of magnitude and
# a handful of vectors converge them; on the silicon strip 6 to 12 all converge
# in one cycle to the same digits, against 32 vectors and two cycles for one
# request shared by modes far apart.
REFINED_KRYLOV = 8
# Modes asked for on a refined level beyond the previous level's: room for a
# mode the refinement moves past another, so that the request holds every
# continuation even when the nearest modes to its shift are others.
LEVEL_MARGIN = 2
# Relative offset of a refined level's shift above the highest predicted index:
# a shift on an eigenvalue of a lossless problem would make the shifted operator
# singular to rounding.
LEVEL_SHIFT_OFFSET = 1e-4
# Requests per refined level, each with twice the room (and twice the restarts)
# of the one before, until every previous mode has a partner.
LEVEL_ATTEMPTS = 3
# Eigen restarts of a refined level's first request. Started from the previous
# level's fields, the continued modes converge in one or two; the margin's extra
# slots fall in the dense cluster of radiation and PML modes near the cladding
# index, which would take hundreds (200 to 1100 on the silicon strip, measured,
# eight times the whole study's time) and are not waited for.
LEVEL_ITERATIONS = 12
# Resolution of the pilot solve that measures the real indices before the
# base grid's window is sized: the window only needs the decay length to a
# few per cent, which half the base resolution gives.
PILOT_RESOLUTION = 5.0
# Fewest e-folds of the field amplitude between the shapes and the PML of a
# window sized from a measured index: at 3 e-folds the strip's TM0 already
# has |Im neff| ~ 1e-6 and each e-fold divides that by about e^2, so 5 leave
# a few 1e-9, and the PML absorbs what arrives.
MIN_E_FOLDS = 5.0
# Fraction of the pilot's index above the cladding kept for the decay length:
# a coarse pilot is off by a few per cent of ``n - n_clad`` (the strip's TM0 at
# half resolution by 4 %), and a lower index widens the window.
PILOT_INDEX_FRACTION = 0.9



@dataclass(frozen=True)
class LevelRecord:
    """One level of a study: its grid and the effective indices of the matched modes.

    Attributes
    ----------
    level : int
        0 for the base grid.
    cells : int
    neffs : ndarray, complex
        Effective index on this level of each mode of the result (NaN where
        the mode was not found on this level).
    seconds : float
        Wall time of the level's solve.
    factor : int
        Every base cell is split into `factor` per axis on this level (0:
        the halving study's ``2^level``).
    """

    level: int
    cells: int
    neffs: NDArray[np.complex128]
    seconds: float
    factor: int = 0


@dataclass(frozen=True)
class Extrapolation:
    """Extrapolated index of one mode and its error estimate."""

    value: complex
    error: float
    order: float  # the order used (2, or the observed one bounded to [MIN_ORDER, MAX_ORDER]); NaN without one
    observed: float  # the observed order on the last three levels, NaN with fewer or an oscillation


def extrapolate(values: list[complex], irregular: bool = False,
                factors: list[int] | None = None) -> Extrapolation:
    """Richardson extrapolation of a sequence on nested grids.

    Parameters
    ----------
    values : list of complex
        Effective index on successive levels, at least one.
    irregular : bool
        The sequence has a part that follows no power law (a curved or slanted
        interface cuts the cells differently on every level): the estimate is
        then at least the larger of the last two changes of the ``p = 2``
        extrapolation.
    factors : list of int, optional
        Refinement factor of each level (its step is the base step divided by
        the factor), increasing; by default 1, 2, 4, ... (step halved at every
        level).

    Returns
    -------
    Extrapolation
        With one value the estimate is infinite. See the module notes for
        the value and the estimate with two and with three or more values
        (written there for halving; with other factors every ``2^p`` becomes
        the ratio of neighbouring factors to the power ``p``).
    """
    n = [complex(v) for v in values]
    f = [float(2**k) for k in range(len(n))] if factors is None else [float(v) for v in factors]
    if len(f) != len(n) or any(b <= a for a, b in zip(f, f[1:])):
        raise ValueError(f"factors must be one increasing refinement factor per value, got {factors!r}")
    if len(n) < 2:
        return Extrapolation(n[-1], math.inf, math.nan, math.nan)
    ratio = f[-1] / f[-2]  # h_(k-1) / h_k
    r2 = n[-1] + (n[-1] - n[-2]) / (ratio**2 - 1.0)
    if len(n) == 2:
        return Extrapolation(r2, SAFETY * abs(r2 - n[-1]), 2.0, math.nan)
    ratio_prev = f[-2] / f[-3]
    d1, d2 = n[-2] - n[-3], n[-1] - n[-2]
    r2_prev = n[-2] + d1 / (ratio_prev**2 - 1.0)
    # The finest level's own error for any order of at least MIN_ORDER: the
    # last step itself when the step halves, more when the levels are closer.
    step_bound = abs(d2) / (ratio**MIN_ORDER - 1.0)
    floor = 0.0
    if irregular:
        # Two changes of the extrapolation: one can vanish by coincidence.
        floor = abs(r2 - r2_prev)
        if len(n) >= 4:
            floor = max(floor, abs(r2_prev - (n[-3] + (n[-3] - n[-4]) / ((f[-3] / f[-4]) ** 2 - 1.0))))
        else:
            # Three levels give one change of the extrapolation only; the
            # finest level's error bound stands in for the second (a fibre at
            # 12 cells per wavelength has two extrapolations 3e-6 apart and
            # both 2e-5 off).
            floor = max(floor, step_bound)
        floor *= IRREGULAR_FLOOR
    if d2 == 0:
        # Converged to rounding on the last two levels.
        return Extrapolation(n[-1], SAFETY * max(abs(r2 - r2_prev), floor), 2.0, math.inf)
    same_sign = (d1 * d2.conjugate()).real > 0
    observed = _observed_order(abs(d1) / abs(d2), f[-3:]) if same_sign and d1 != 0 else math.nan
    if math.isfinite(observed) and abs(observed - 2.0) <= ORDER_TOLERANCE:
        r_obs = n[-1] + d2 / (ratio**observed - 1.0)
        error = max(abs(r2 - r2_prev), abs(r2 - r_obs), floor)
        return Extrapolation(r2, SAFETY * error, 2.0, observed)
    if not math.isfinite(observed):
        # Oscillating: no power law; the finest step bounds what is left.
        return Extrapolation(r2, SAFETY * max(step_bound, abs(r2 - r2_prev), floor), math.nan, observed)
    p = min(MAX_ORDER, max(MIN_ORDER, observed))
    r_obs = n[-1] + d2 / (ratio**p - 1.0)
    r_obs_prev = n[-2] + d1 / (ratio_prev**p - 1.0)
    # Outside the asymptotic regime no power law is trusted: the finest
    # level's error bound for any order >= MIN_ORDER is kept.
    error = max(step_bound, abs(r_obs - r2), abs(r_obs - r_obs_prev), floor)
    return Extrapolation(r_obs, SAFETY * error, p, observed)


def _observed_order(step_ratio: float, factors: list[float]) -> float:
    """The order p with ``(h0^p - h1^p) / (h1^p - h2^p)`` equal to `step_ratio`
    for steps ``h_i = 1 / factors[i]``; ``log2`` of it when the step halves.

    The quotient grows with p from its p -> 0 limit; a step ratio below that
    limit means an order of 0 or less, returned as 0 (then bounded to
    :data:`MIN_ORDER` like any low order).
    """
    a, b, c = factors
    if b / a == c / b:
        return math.log(step_ratio) / math.log(b / a)

    def quotient(p: float) -> float:
        return (a**-p - b**-p) / (b**-p - c**-p)

    low, high = 1e-6, 2.0 * MAX_ORDER + 8.0
    if step_ratio <= quotient(low):
        return 0.0
    if step_ratio >= quotient(high):
        return high
    for _ in range(200):  # bisection: the quotient is monotone in p
        mid = 0.5 * (low + high)
        if quotient(mid) < step_ratio:
            low = mid
        else:
            high = mid
    return 0.5 * (low + high)


def refine_level(base: Grid, level: int, layout: GridLayout | None = None) -> Grid:
    """Level `level` of a halving study: every base cell split into ``2^level`` per axis.

    See :func:`refine_by`.
    """
    return refine_by(base, 2**level, layout)


def refine_by(base: Grid, factor: int, layout: GridLayout | None = None, refine_pml: bool = True) -> Grid:
    """The base grid with every cell split into `factor` per axis.

    Along an axis of one cell (an invariant direction) the grid stays one
    cell. With the `layout` the base grid was built from, the split follows
    the builder's own step law (keeping its corner grading); otherwise
    :meth:`Grid.refine`. ``refine_pml=False`` keeps the layout's PML cells
    (see :meth:`GridLayout.refined`; a plain grid refines everywhere).
    """
    if layout is not None:
        return layout.refined(factor, refine_pml)
    fine = base.refine(factor)
    x = base.x_edges if base.nx == 1 else fine.x_edges
    y = base.y_edges if base.ny == 1 else fine.y_edges
    return Grid(x, y)


def solve_to_accuracy(
    structure: Any,
    grid: Grid | None,
    wavelength: float,
    accuracy: float,
    num_modes: int | None,
    neff_guess: float | None,
    solver_options: dict[str, Any],
    solve_options: dict[str, Any],
    *,
    layout: GridLayout | None = None,
    make_solver: Callable[..., Any],
    max_levels: int = MAX_LEVELS,
    max_cells: int = MAX_CELLS,
    level_factors: tuple[int, ...] | None = None,
    time_budget: float | None = TIME_BUDGET,
) -> tuple[ModeSet, list[LevelRecord]]:
    """Solve on nested grids until every returned mode's estimated index error is below `accuracy`.

    Parameters
    ----------
    structure : Structure
    grid : Grid, GridLayout or None
        Base grid (level 0), or the layout it came from; None builds one with :func:`tessaline.structure.grid_builder.grid_layout`
        (a symmetry plane at coordinate 0 on an axis whose ``pml_low`` is False).
    wavelength : float
        Micrometres.
    accuracy : float
        Target absolute error of the effective index. A target below
        :data:`RELATIVE_ACCURACY_FLOOR` times the highest index of the
        structure's materials (at least 1), which the eigen iteration's
        tolerance cannot resolve, is raised to that floor, and a note says so.
    num_modes, neff_guess
        As for :meth:`ModeSolver.solve`, on the base level (and on the
        pilot that sizes a built window); the set of modes is the base
        level's. A refined level asks for the previous level's modes together,
        warm from their fields, just above the highest predicted index (the
        ``p = 2`` extrapolation of each mode's last two levels), and matches
        what it finds to them by field overlap (:func:`_solve_level`), with a
        Krylov dimension of :data:`REFINED_KRYLOV` unless ``krylov_dim`` is given.
    solver_options, solve_options : dict
        Keyword arguments of :class:`ModeSolver` and of its ``solve``.
    layout : GridLayout, optional
        The layout `grid` was built from, whose own refinement keeps corner grading.
    make_solver : callable
        ``make_solver(structure, grid, **solver_options)`` returning a
        :class:`~tessaline.solver.ModeSolver` (the class itself; passed in so
        that this module does not import the solver that delegates to it).
    max_levels, max_cells : int
        Caps on the study; when one stops it first, a note says so.
    level_factors : tuple of int, optional
        Refinement factor of each level, starting with 1 and increasing; by
        default :data:`AUTO_FACTORS` on a grid built here and halving
        (1, 2, 4, ...) on a given grid or layout.
    time_budget : float or None
        Wall time in seconds the study may take, pilot included (default
        :data:`TIME_BUDGET`); None for no limit. Before each refined level its
        time is predicted from the levels already timed (``t ~ cells^p``,
        :func:`predicted_seconds`), and the study stops when the level would
        end past the budget. A level's own time is not cut short, so a level
        slower than predicted can carry the study past the budget.

    Notes
    -----
    Cost: the finest level dominates (each level has four times the cells of
    the one before). Without a grid the base window is sized from a coarse
    pilot solve's indices, and refined levels make one short request per mode
    (or degenerate group) at its predicted index instead of a search. When
    the structure and the window are symmetric and only modes of one parity
    are wanted, ``symmetry=`` on :func:`tessaline.solve` / ``ModeSolver``
    (:mod:`tessaline.engine.symmetry`) works with ``accuracy=`` and solves a half or
    a quarter of the window on every level: about 4x less time per mirror
    plane for the same estimate.

    When the next level would exceed `max_cells`, the memory available or the
    time budget, or the levels run out, the study returns the finest level
    reached with its extrapolation and error estimate, and a note saying that
    the target was not reached, the error reached, the cells and time a level
    meeting the target would take (:func:`project_target`) and which limit to
    raise. Ctrl-C stops the study between two eigen iterations
    (KeyboardInterrupt propagates).

    Returns
    -------
    ModeSet, list of LevelRecord
        The finest level's modes with ``neff`` replaced by the extrapolated
        value, ``neff_error`` set and ``neff_finest`` the finest solve's own
        index; and the study's levels.

    Raises
    ------
    TypeError
        For a structure that is not a :class:`Structure`, a grid of another
        type, or arguments of the wrong type.
    ValueError
        For a non-positive `accuracy`, `wavelength`, `max_cells` or
        `time_budget`, or bad `level_factors`.
    MemoryError
        When the base level cannot fit in memory (a refined one that cannot
        ends the study with a note instead).
    """
    started = time.perf_counter()
    accuracy = checks.positive_float(accuracy, "accuracy", "an absolute effective-index error such as 1e-5")
    if not isinstance(structure, Structure):
        raise TypeError("accuracy= needs a Structure (it is rasterised anew on every refined grid), not a "
                        f"MaterialGrid; got {structure!r}")
    wavelength = checks.positive_float(wavelength, "wavelength", "micrometres, for example 1.55")
    max_cells = checks.positive_int(max_cells, "max_cells")
    if time_budget is not None:
        time_budget = checks.positive_float(time_budget, "time_budget", "seconds, or None for no limit")
    notes: list[str] = []
    floor = accuracy_floor(structure, wavelength)
    if accuracy < floor:
        notes.append(f"accuracy {accuracy:.1e} asked is below what the eigen solver resolves ({floor:.1e}, "
                     f"{RELATIVE_ACCURACY_FLOOR:.0e} of the highest material index): the study aims at {floor:.1e}")
        accuracy = floor
    options = dict(solver_options)
    refine_pml = True
    if isinstance(grid, GridLayout):
        layout, grid = grid, grid.grid
    if grid is None:
        if layout is None:
            pml_low = options.get("pml_low", (True, True))
            pml_low = checks.bool_pair(pml_low, "pml_low")
            symmetry = tuple(None if low else 0.0 for low in pml_low)
            pml_arg = options.get("pml_thickness")
            if options.get("pml") == 0:
                pml_arg = 0.0
            elif options.get("pml") is not None:
                raise TypeError("with accuracy= and no grid, give the PML in micrometres (pml_thickness=) or pml=0; "
                                "a number of cells has no meaning before the grid is built")
            corners = AUTO_CORNER_GRADING if any(not s.curved for s in structure.shapes) else None
            layout = _measured_layout(structure, wavelength, accuracy, num_modes, neff_guess, options,
                                      solve_options, symmetry, pml_arg, corners, make_solver)
            if level_factors is None:
                level_factors = AUTO_FACTORS
            # The window leaves the measured field MIN_E_FOLDS e-folds or more
            # before the PML: its cells need no refinement (GridLayout.refined).
            refine_pml = False
        grid = layout.grid
    elif not isinstance(grid, Grid):
        raise TypeError(f"grid must be a Grid or None (with accuracy=, None builds one), got {grid!r}")
    factors = _level_factors(level_factors)
    # Curved and slanted interfaces cut the cells differently on every level.
    irregular = any(shape.curved for shape in structure.shapes)
    if wants_tensor_averaging(structure, wavelength, options):
        options["averaging"] = "tensor"
        notes.append("curved interfaces of high contrast: interface tensors averaged whole "
                     "(averaging='tensor', tensorial formulation) for second-order convergence")
    base_solver = make_solver(structure, grid, **options)
    if structure.is_dispersive:
        base_solver.raster_at(wavelength)
    # One physical PML on every level: the base grid's cells, in micrometres.
    npml = base_solver.pml_cells(wavelength)
    thickness = tuple(float(edges[-1] - edges[-1 - n]) if n else 0.0
                      for edges, n in ((grid.x_edges, npml[0]), (grid.y_edges, npml[1])))
    options.pop("pml", None)
    options["pml_thickness"] = thickness

    levels: list[list[Mode]] = []
    origins: list[Mode] = []  # per mode of the latest level: the base level's mode it continues
    sets: list[ModeSet] = []
    chains: list[list[complex]] = []  # per mode of the latest level: its indices on levels 0..k (NaN if missing)
    records: list[LevelRecord] = []
    results: list[Extrapolation] = []
    worst: list[Extrapolation] = []  # per level: the result of the mode with the largest estimate

    def shortfall(reason: str, limit: str) -> str:
        return _shortfall_note(accuracy, reason, limit, worst, records, max_cells, time_budget,
                               time.perf_counter() - started)

    max_levels = min(max_levels, len(factors))
    for level in range(max_levels):
        level_grid = grid if level == 0 else refine_by(grid, factors[level], layout, refine_pml)
        if level > 0 and level_grid.size > max_cells:
            notes.append(shortfall(f": the next level would have {level_grid.size} cells, more than max_cells="
                                   f"{max_cells}", "cells"))
            break
        if level > 0 and time_budget is not None:
            elapsed = time.perf_counter() - started
            predicted = predicted_seconds(records, level_grid.size)
            if elapsed + predicted > time_budget:
                left = (f"the {_duration_text(time_budget - elapsed)} left of" if elapsed < time_budget
                        else "nothing left of")
                notes.append(shortfall(f": the next level ({level_grid.nx}x{level_grid.ny} cells) would take about "
                                       f"{_duration_text(predicted)}, with {left} time_budget={time_budget:g} s",
                                       "time"))
                break
        start = time.perf_counter()
        try:
            if level == 0 or not levels[-1]:
                solver = base_solver if level == 0 else make_solver(structure, level_grid, **options)
                modes = solver.solve(wavelength, num_modes, neff_guess, **solve_options)
            else:
                # The previous level's modes, sought together just above their predicted
                # indices and matched by their fields: one short request instead of a search.
                refined_options = dict(options)
                if refined_options.get("krylov_dim") is None:
                    refined_options["krylov_dim"] = REFINED_KRYLOV
                solver = make_solver(structure, level_grid, **refined_options)
                modes, pairs = _solve_level(solver, wavelength, levels[-1],
                                            [_predict(c, factors[:level]) for c in chains], solve_options)
        except (MemoryError, ValueError) as error:
            # Out of memory on a refined level: the levels so far are the study.
            if level == 0 or (isinstance(error, ValueError) and "memory" not in str(error).lower()):
                raise
            notes.append(shortfall(f": level {level} ({level_grid.nx}x{level_grid.ny} cells) does not fit in memory",
                                   "memory"))
            break
        seconds = time.perf_counter() - start
        found = list(modes.modes)
        if level == 0:
            chains = [[m.neff] for m in found]
            origins = list(found)
        else:
            # The base level's modes name the study's; one that a refined level lacks ends there.
            kept = sorted(pairs)
            lost = [origins[i].label for i in range(len(levels[-1])) if i not in pairs]
            if lost:
                notes.append(f"left out on level {level} ({level_grid.nx}x{level_grid.ny} cells), where no mode "
                             f"continues them: " + ", ".join(lost))
            found = [found[pairs[i]] for i in kept]
            modes = dataclasses.replace(modes, modes=found)
            chains = [chains[i] + [m.neff] for i, m in zip(kept, found)]
            origins = [origins[i] for i in kept]
        levels.append(found)
        sets.append(modes)
        records.append(LevelRecord(level, level_grid.size, np.array([c[-1] for c in chains], dtype=complex),
                                   seconds, factors[level]))
        results = [extrapolate(tail, irregular, list(factors[level + 1 - len(tail):level + 1]))
                   for tail in (_tail(c) for c in chains)]
        worst.append(max(results, key=lambda r: r.error, default=Extrapolation(math.nan, math.inf, math.nan,
                                                                               math.nan)))
        # Three levels at least: two cannot tell the asymptotic regime from a lower order.
        if found and level >= MIN_LEVELS - 1 and all(r.error <= accuracy for r in results):
            break
    else:
        notes.append(shortfall(f" within {max_levels} levels", "levels"))

    # Each level's indices in the order of the result's modes.
    records = [dataclasses.replace(r, neffs=np.array([c[r.level] for c in chains], dtype=complex)) for r in records]
    final = sets[-1]
    # The group indices stay deferred: each costs a solve on the finest grid, made when it is read.
    out = [replaced(mode, neff=result.value, neff_error=result.error, neff_finest=mode.neff)
           for mode, result in zip(final.modes, results)]
    if len(sets) > 1:
        # A refined level's request labels its modes by their rank there: the base
        # level's full set names the modes.
        out = [replaced(m, label=origin.label) for m, origin in zip(out, origins)]
    largest = max((r.error for r in results), default=math.nan)
    notes.append(f"accuracy {accuracy:.1e} asked: {len(records)} nested levels up to {final.grid.nx}x{final.grid.ny} "
                 f"cells; neff extrapolated (Richardson), largest estimated error {largest:.1e}; neff_finest holds the "
                 f"finest grid's own index")
    missing = [m.label for m, c in zip(final.modes, chains) if len(_tail(c)) < len(c)]
    if missing:
        notes.append("modes not found on every level, extrapolated from the levels that have them: "
                     + ", ".join(missing))
    notes = list(dict.fromkeys(_level_notes(sets[0], final) + notes))
    return dataclasses.replace(final, modes=out, notes=notes), records


def _level_notes(base: ModeSet, final: ModeSet) -> list[str]:
    """The notes of a study's levels, each said once: the base level's, which
    say what the caller's search found, left out and why, with its notes on
    the PML's grip on a mode's tail replaced by the finest level's, whose
    fields the returned modes carry. A refined level's own request asks for
    a margin of modes beyond the ones it continues: what it leaves out or
    does not converge concerns no mode the caller asked for."""
    if final is base:
        return list(base.notes)
    stale = set(_window_notes(base))
    finest = _window_notes(final)
    out: list[str] = []
    for note in base.notes:
        if note in stale:
            out += finest
            finest = []
        else:
            out.append(note)
    return out + finest


def _window_notes(found: ModeSet) -> list[str]:
    """The window notes the search gives `found`'s straight-guide modes
    (:func:`tessaline.search.notes.window_note`); a bend's own notes on its
    outer PML come with its level's solve."""
    raster = found.structure
    assert isinstance(raster, MaterialGrid)  # a level's modes are a solve's, which carry its raster
    cladding = None if math.isnan(found.cladding_index) else found.cladding_index
    loss_bound = max(m.max_loss_index for m in raster.materials)
    notes = (window_note(m, cladding, loss_bound, found.wavelength) for m in found.modes if m.bend_radius is None)
    return [n for n in notes if n is not None]


def accuracy_floor(structure: Structure, wavelength: float) -> float:
    """The smallest index error a study can resolve: :data:`RELATIVE_ACCURACY_FLOOR`
    times the highest real index of the structure's materials (at least 1, for a
    mode above every material's index, such as a surface plasmon's)."""
    constant = structure.at(wavelength, allow_extrapolation=True) if structure.is_dispersive else structure
    return RELATIVE_ACCURACY_FLOOR * max([1.0] + [m.max_index for m in constant.materials])


def predicted_seconds(records: list[LevelRecord], cells: int) -> float:
    """Wall time of a level of `cells` cells, from the levels timed so far.

    ``t = t_last (cells / cells_last)^p`` through the last level, with ``p``
    the least-squares slope of ``log t`` against ``log cells`` over the
    refined levels (the base level's search makes several requests, a refined
    level one), bounded to :data:`TIME_EXPONENT_RANGE`; :data:`TIME_EXPONENT`
    until two refined levels are timed.
    """
    last = records[-1]
    refined = [r for r in records if r.level > 0 and r.seconds > 0.0]
    exponent = TIME_EXPONENT
    if len(refined) >= 2 and len({r.cells for r in refined}) >= 2:
        slope = float(np.polyfit(np.log([r.cells for r in refined]), np.log([r.seconds for r in refined]), 1)[0])
        exponent = min(TIME_EXPONENT_RANGE[1], max(TIME_EXPONENT_RANGE[0], slope))
    return last.seconds * (cells / last.cells) ** exponent


@dataclass(frozen=True)
class Projection:
    """What a level meeting the target would take, projected from the levels solved.

    Attributes
    ----------
    factor : float
        Refinement factor of that level (every base cell split into `factor` per axis).
    cells : float
        Cells of that level.
    seconds : float
        Predicted wall time of that level's solve (:func:`predicted_seconds`).
    rate : float
        Order in the step at which the error estimate was taken to fall.
    """

    factor: float
    cells: float
    seconds: float
    rate: float


def project_target(records: list[LevelRecord], worst: list[Extrapolation], accuracy: float) -> Projection | None:
    """The refinement, cells and time at which the largest error estimate would meet `accuracy`.

    The estimate falls as ``(factor)^-rate``: the rate measured between the
    last two levels when both estimates come from three levels or more
    (bounded to ``[MIN_ORDER, MAX_ORDER]``), otherwise the order of the last
    extrapolation (:data:`MIN_ORDER` without one). The cells grow with the
    factor at the power measured between the last two levels (2 on a 2-D
    grid, 1 with an invariant axis, less while the PML keeps its cells), and
    the time as :func:`predicted_seconds`. None before two levels (no estimate).

    Parameters
    ----------
    records : list of LevelRecord
        The levels solved, with their factors.
    worst : list of Extrapolation
        Per level, the extrapolation of the mode with the largest estimate.
    accuracy : float
        Target absolute error.
    """
    if len(records) < 2 or len(worst) != len(records) or not math.isfinite(worst[-1].error):
        return None
    factors = [float(r.factor or 2**r.level) for r in records]
    error = worst[-1].error
    rate = worst[-1].order if math.isfinite(worst[-1].order) else MIN_ORDER
    if len(records) > MIN_LEVELS and 0.0 < error < worst[-2].error:
        rate = math.log(worst[-2].error / error) / math.log(factors[-1] / factors[-2])
    rate = min(MAX_ORDER, max(MIN_ORDER, rate))
    factor = factors[-1] * max(1.0, error / accuracy) ** (1.0 / rate)
    growth = math.log(records[-1].cells / records[-2].cells) / math.log(factors[-1] / factors[-2])
    cells = records[-1].cells * (factor / factors[-1]) ** growth
    return Projection(factor, cells, predicted_seconds(records, cells), rate)


def _shortfall_note(accuracy: float, reason: str, limit: str, worst: list[Extrapolation], records: list[LevelRecord],
                    max_cells: int, time_budget: float | None, elapsed: float) -> str:
    """The note of a study that stops short of its target: why (`reason`,
    which starts with its own connecting word or colon; `limit` the one that
    stopped it: "cells", "time", "memory" or "levels"), the error reached, what
    a level meeting the target would take, and which limit to raise."""
    text = f"accuracy {accuracy:.1e} not reached{reason}"
    if worst and math.isfinite(worst[-1].error):
        text += f"; largest estimated error {worst[-1].error:.1e} after {len(records)} levels"
    else:
        text += f"; no error estimate from {len(records)} level{'s' if len(records) != 1 else ''}"
    raise_cells, raise_time = limit == "cells", limit == "time"
    projection = project_target(records, worst, accuracy)
    if projection is not None and projection.cells > PROJECTION_CEILING:
        text += (f"; a level meeting it would need more than {PROJECTION_CEILING:.0e} cells (the estimate falling "
                 f"as h^{projection.rate:.1f}): ask for a looser accuracy")
    elif projection is not None:
        text += (f"; a level meeting it would have about {projection.cells:.0f} cells and take about "
                 f"{_duration_text(projection.seconds)} (the estimate falling as h^{projection.rate:.1f})")
        if limit != "memory":
            raise_cells = raise_cells or projection.cells > max_cells
            raise_time = raise_time or (time_budget is not None and elapsed + projection.seconds > time_budget)
    advice = []
    if limit == "levels":
        advice.append("max_levels= or level_factors= of tessaline.convergence_study (finer levels)")
    if raise_cells:
        advice.append(f"max_cells= (now {max_cells})")
    if raise_time and time_budget is not None:
        advice.append(f"time_budget= (now {time_budget:g} s; None for no limit)")
    if advice:
        text += "; raise " + " and ".join(advice)
    if limit == "memory":
        text += "; symmetry= planes or a smaller window need less memory"
    return text


def _duration_text(seconds: float) -> str:
    """``"4.2 s"``, ``"40 s"``, ``"12 min"``, ``"3.5 h"`` or ``"9 days"``."""
    if seconds < 100.0:
        return f"{max(seconds, 0.0):.2g} s" if seconds < 10.0 else f"{seconds:.0f} s"
    if seconds < 6000.0:
        return f"{seconds / 60.0:.0f} min"
    if seconds < 172800.0:
        return f"{seconds / 3600.0:.1f} h"
    return f"{seconds / 86400.0:.0f} days"


def wants_tensor_averaging(structure: Structure, wavelength: float, options: dict[str, Any]) -> bool:
    """Whether a study left at the default averaging should average the
    interface tensors whole: a curved or slanted shape whose material differs
    from another of the structure by more than TENSOR_AVERAGING_CONTRAST."""
    if options.get("averaging", True) is not True or options.get("formulation", "auto") == "diagonal":
        return False
    if not any(shape.curved for shape in structure.shapes):
        return False
    constant = structure.at(wavelength, allow_extrapolation=True) if structure.is_dispersive else structure

    def level(material: Material) -> float:
        return float(np.real(np.trace(material.eps))) / 3.0

    others = [level(m) for m in constant.materials]
    for shape in (s for s in constant.shapes if s.curved):
        own = level(shape.material)
        for other in others:
            low, high = sorted((own, other))
            if low > 0 and high / low - 1.0 > TENSOR_AVERAGING_CONTRAST:
                return True
    return False


def _level_factors(value: tuple[int, ...] | None) -> tuple[int, ...]:
    if value is None:
        return tuple(2**k for k in range(MAX_LEVELS))
    out = tuple(value)
    if (not out or out[0] != 1 or any(isinstance(v, bool) or not isinstance(v, (int, np.integer)) for v in out)
            or any(b <= a for a, b in zip(out, out[1:]))):
        raise ValueError(f"level_factors must be increasing integers starting with 1, such as (1, 2, 3, 4), got {value!r}")
    return tuple(int(v) for v in out)


def _predict(chain: list[complex], factors: tuple[int, ...]) -> float:
    """Where a mode's index should be on the next level: the ``p = 2``
    extrapolation of its last two levels (refinement `factors`), or its last index."""
    tail = _tail(chain)
    if len(tail) >= 2:
        ratio = factors[len(chain) - 1] / factors[len(chain) - 2]
        return float((tail[-1] + (tail[-1] - tail[-2]) / (ratio**2 - 1.0)).real)
    return float(tail[-1].real) if tail else math.nan


def _solve_level(solver: Any, wavelength: float, previous: list[Mode], predictions: list[float],
                 solve_options: dict[str, Any]) -> tuple[ModeSet, dict[int, int]]:
    """The modes of a refined level that continue the previous level's, and which
    previous mode (index) each continues (index into the returned set's modes).

    One warm request (:meth:`~tessaline.ModeSolver.solve_near`) just above the
    highest predicted index, started from the previous modes' fields, for
    :data:`LEVEL_MARGIN` modes more than there are; the modes found are matched
    to the previous ones by field overlap (:func:`tessaline.fields.matching.match`),
    not by index: the change of every index from one level to the next can
    exceed the spacing of the modes (a wide thin ridge's TE modes move by more
    than their spacing), so the mode nearest a prediction need not be the one
    predicted. The request waits :data:`LEVEL_ITERATIONS` restarts at most; when
    a previous mode finds no partner it is repeated with twice the room and the
    restarts, up to :data:`LEVEL_ATTEMPTS` times.
    """
    values = [p if math.isfinite(p) else float(m.neff.real) for p, m in zip(predictions, previous)]
    direction = solve_options.get("direction", "+")
    tensorial = solver.plan_at(wavelength).tensorial
    start = start_vector(previous, solver.grid, tensorial, checks.direction_sign(direction))
    shift = max(values) * (1.0 + LEVEL_SHIFT_OFFSET)
    count, iterations = len(previous) + LEVEL_MARGIN, LEVEL_ITERATIONS
    for _ in range(LEVEL_ATTEMPTS):
        near = solver.solve_near(wavelength, count, [shift], start, direction=direction, iterations=iterations,
                                 include_unguided=bool(solve_options.get("include_unguided", False)),
                                 progress=solve_options.get("progress"))
        pairs = match(previous, near.modes.modes)
        if len(pairs) == len(previous):
            break
        count, iterations = 2 * count, 2 * iterations
    return near.modes, pairs


def _measured_layout(structure: Structure, wavelength: float, accuracy: float, num_modes: int | None,
                     neff_guess: float | None, options: dict[str, Any], solve_options: dict[str, Any],
                     symmetry: tuple[float | None, float | None], pml_thickness: Any, corners: float | None,
                     make_solver: Callable[..., Any]) -> GridLayout:
    """The base layout, its window sized from the indices of a coarse pilot solve.

    The builder's own margin is :data:`~tessaline.structure.grid_builder.DECAY_E_FOLDS`
    decay lengths of a deliberately low index estimate; the pilot measures the
    lowest index of the modes asked for, and the window then leaves
    ``max(MIN_E_FOLDS, ln(1 / accuracy) / 2)`` decay lengths of that mode
    (field intensity at the PML below the target) before the PML. Without a
    guided mode in the pilot the conservative layout is kept.
    """
    common = {"symmetry": symmetry, "pml_thickness": pml_thickness, "corner_grading": corners}
    # The pilot needs the index to a few per cent only: no corner grading.
    pilot = grid_layout(structure, wavelength, resolution=PILOT_RESOLUTION, symmetry=symmetry,
                        pml_thickness=pml_thickness)
    modes = make_solver(structure, pilot.grid, **options).solve(wavelength, num_modes, neff_guess, **solve_options)
    at = structure.at(wavelength) if structure.is_dispersive else structure
    n_clad = at.background.max_index
    guided = [float(m.neff.real) for m in modes.modes if m.neff.real > n_clad]
    if not guided:
        return grid_layout(structure, wavelength, resolution=AUTO_RESOLUTION, **common)
    n_est = n_clad + PILOT_INDEX_FRACTION * (min(guided) - n_clad)
    e_folds = max(MIN_E_FOLDS, 0.5 * math.log(1.0 / accuracy))
    return grid_layout(structure, wavelength, resolution=AUTO_RESOLUTION, neff_estimate=n_est,
                       decay_e_folds=e_folds, corner_radius=AUTO_CORNER_RADIUS, **common)


def _tail(chain: list[complex]) -> list[complex]:
    """The trailing run of levels on which a mode was found."""
    start = len(chain)
    while start > 0 and not math.isnan(chain[start - 1].real):
        start -= 1
    return chain[start:]
