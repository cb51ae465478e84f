"""Tracked wavelength sweeps against single solves, serially and on worker processes.

For the built-in silicon strip (0.5 x 0.22 um Si in SiO2, 3 x 3 um window) at
each grid size this prints:

- 1 solve s: one default ``ModeSolver.solve(1.55)`` (every guided mode), the
  median of ``--repeat`` runs (3) on a fresh solver, as every time below;
- the 11-point sweep from 1.50 to 1.60 um, tracking TE0 (``num_modes=1``)
  and every guided mode (TE0 and TM0, the default call): serial seconds and
  their ratio to the single solve (target <= 4 for both), then on
  ``--workers`` processes (the pool started once beforehand, its start-up not
  counted; the first point is solved in the calling process, which also
  continues one chunk) and the serial / parallel speed-up (target >= 2.5),
  with the largest neff difference between the serial and parallel results;
- the engine requests of the sweep and how many points ran the full search.

Then the group index of every tracked mode at 1.55 um from that point's own
solve (its fields) against the finite difference of the tracked curve, and
the same sweep of every guided mode with ``--long`` points (41) over the same
range, once serially and once on the workers: the parallel sweep solves the
first point's full search before the chunks start, so its speed-up is bounded
by (serial time) / (that search + the rest shared out), which a longer sweep
loosens.

BLAS runs on one thread (OPENBLAS_NUM_THREADS=1 is set before NumPy loads), so
that a worker is a core. Run: ``python3 bench/bench_sweep.py`` (after ``bash
scripts/setup.sh``); ``--cells 100`` for one size. The machine may be shared:
compare ratios measured in the same run.
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse
import concurrent.futures
import multiprocessing
import time

import numpy as np

from tessaline import ModeSolver, examples

WAVELENGTHS = np.linspace(1.50, 1.60, 11)


def _median(repeat: int, run):  # type: ignore[no-untyped-def]
    """Median wall time of `repeat` runs (a shared machine's outliers either
    way would move a best-of ratio), and the last run's value."""
    times, value = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        value = run()
        times.append(time.perf_counter() - start)
    return float(np.median(times)), value


def _largest_difference(serial, parallel) -> float:  # type: ignore[no-untyped-def]
    """Largest neff difference between two sweeps' tracks of the same label: a
    chunk's full search may find a mode at the edge of being guided that the
    serial warm requests pass by, so tracks are matched by label."""
    common = [label for label in serial.labels if label in parallel.labels]
    return max(float(np.nanmax(np.abs(serial.neff[:, serial.track(label)] - parallel.neff[:, parallel.track(label)])))
               for label in common)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 200])
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--long", type=int, default=41, help="points of the longer sweep (0: none)")
    args = parser.parse_args()

    structure = examples.silicon_strip()
    # Warm-up: imports (SciPy's optimiser, tqdm) and the engine's first use.
    ModeSolver(structure, examples.strip_grid(40)).sweep(WAVELENGTHS[:3], num_modes=1)
    pool = concurrent.futures.ProcessPoolExecutor(args.workers, mp_context=multiprocessing.get_context("fork"))
    list(pool.map(abs, range(args.workers)))  # start the workers before timing

    header = (f"{'cells':>7} {'tracks':>7} {'1 solve s':>10} {'serial s':>9} {'ratio':>6} "
              f"{f'{args.workers} workers s':>12} {'speed-up':>9} {'max |dn|':>9} {'requests':>9} {'full':>5}")
    print(header)
    print("-" * len(header))
    group_rows = []
    for cells in args.cells:
        grid = examples.strip_grid(cells)
        single, _ = _median(args.repeat, lambda grid=grid: ModeSolver(structure, grid).solve(1.55))
        for count in (1, None):
            serial_s, serial = _median(args.repeat, lambda grid=grid, count=count: ModeSolver(structure, grid).sweep(
                WAVELENGTHS, num_modes=count, progress_bar=False))
            parallel_s, parallel = _median(args.repeat, lambda grid=grid, count=count: ModeSolver(structure, grid).sweep(
                WAVELENGTHS, num_modes=count, executor=pool, workers=args.workers, progress_bar=False))
            difference = _largest_difference(serial, parallel)
            tracks = "TE0" if count == 1 else "all"
            print(f"{cells:>7} {tracks:>7} {single:>10.3f} {serial_s:>9.3f} {serial_s / single:>6.2f} "
                  f"{parallel_s:>12.3f} {serial_s / parallel_s:>9.2f} {difference:>9.1e} "
                  f"{int(serial.requests.sum()):>9} {int(serial.cold.sum()):>5}")
            if count is None:
                middle = int(np.argmin(abs(WAVELENGTHS - 1.55)))
                curve, single_solve = serial.group_index_fd[middle], serial.group_index[middle]
                group_rows.append(f"{cells:>7} " + "  ".join(f"{label} {one:.5f} / {fd:.5f} ({one - fd:+.1e})"
                                                             for label, one, fd in zip(serial.labels, single_solve,
                                                                                       curve)))
    print()
    print("group index at 1.55 um: from the one solve's fields / from the tracked curve (11 points, 10 nm "
          "steps), and their difference:")
    for row in group_rows:
        print(row)
    if args.long:
        print()
        print(f"every guided mode, {args.long} points from 1.50 to 1.60 um, one run each:")
        print(f"{'cells':>7} {'serial s':>9} {f'{args.workers} workers s':>12} {'speed-up':>9} {'max |dn|':>9}")
        wavelengths = np.linspace(1.50, 1.60, args.long)
        for cells in args.cells:
            grid = examples.strip_grid(cells)
            serial_s, serial = _median(1, lambda grid=grid: ModeSolver(structure, grid).sweep(
                wavelengths, progress_bar=False))
            parallel_s, parallel = _median(1, lambda grid=grid: ModeSolver(structure, grid).sweep(
                wavelengths, executor=pool, workers=args.workers, progress_bar=False))
            difference = _largest_difference(serial, parallel)
            print(f"{cells:>7} {serial_s:>9.3f} {parallel_s:>12.3f} {serial_s / parallel_s:>9.2f} {difference:>9.1e}")
    pool.shutdown()


if __name__ == "__main__":
    main()
