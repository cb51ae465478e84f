"""Bend solves of the silicon strip against the straight solve on the same grid.

The 0.5 x 0.22 um silicon strip in silica at 1.55 um, on one uniform grid whose
window reaches 1.5 um toward the centre of curvature and 2.5 um outward
(the outer PML, the default 0.35 wavelengths in silica, begins near x = 2.1
um: beyond the TE0 caustic R (neff/n_clad - 1) at R = 2 um, inside it at 5 and
20 um, where the loss is below what this window resolves and the mode set says
so). Every solve is timed best of `--repeat`; the ratio is the bend solve's
time over the straight solve's, measured in the same run.

Run: PYTHONPATH=<site> python3 bench/bench_bend.py [--cells 80] [--repeat 3]
"""

from __future__ import annotations

import argparse
import time

from tessaline import Grid, ModeSet, examples, solve

WAVELENGTH = 1.55
RADII = (2.0, 5.0, 20.0)


def timed(grid: Grid, repeat: int, **bend: float) -> tuple[ModeSet, float]:
    best, modes = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        modes = solve(examples.silicon_strip(), grid, WAVELENGTH, **bend)
        best = min(best, time.perf_counter() - start)
    assert modes is not None
    return modes, best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, default=80, help="cells along x (y gets 3/4 of them)")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    grid = Grid.uniform((-1.5, 2.5), (-1.5, 1.5), cells=(args.cells, 3 * args.cells // 4))
    straight, base = timed(grid, args.repeat)
    print(f"{grid!r}, wavelength {WAVELENGTH} um")
    print(f"{'case':>10}  {'mode':>4}  {'neff':>9}  {'Im(neff)':>9}  {'dB/90deg':>9}  {'shift um':>8}  "
          f"{'time s':>7}  {'ratio':>5}")
    for mode in straight:
        print(f"{'straight':>10}  {mode.label:>4}  {mode.neff.real:9.6f}  {mode.neff.imag:9.2e}  {'-':>9}  "
              f"{'-':>8}  {base:7.3f}  {1.0:5.2f}")
    for radius in RADII:
        modes, seconds = timed(grid, args.repeat, bend_radius=radius)
        for mode in modes:
            print(f"{f'R = {radius:g}':>10}  {mode.label:>4}  {mode.neff.real:9.6f}  {mode.neff.imag:9.2e}  "
                  f"{mode.loss_db_per_90deg:9.3g}  {mode.field_shift:+8.4f}  {seconds:7.3f}  {seconds / base:5.2f}")

if __name__ == "__main__":
    main()
