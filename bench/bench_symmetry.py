"""Symmetry planes, the truncation floor and rotated crystals: cost and accuracy.

Prints three tables:

- symmetry: the silicon strip's TE0 and TM0 on its 3 um window at 80^2 ..
  240^2 cells, solved on the whole window and on the quarter with the
  matching symmetry= family; wall times of the same run and the difference
  of the effective indices;
- floor: the strip's TE0 and TM0 (lossless) with the default PML in 3 um and
  1.8 um windows: Im(neff), the reported loss and its truncation floor;
- crystal: a 1.2 x 0.6 um x-cut lithium-niobate-like strip in silica, c axis
  turned 30 degrees about y, closed window: Im(neff) and loss of the first
  mode at 40^2 .. 160^2 cells.

Run: ``python3 bench/bench_symmetry.py`` (after ``bash scripts/setup.sh``).
"""

from __future__ import annotations

import time

import numpy as np

from tessaline import examples
from tessaline.grids.grid import Grid
from tessaline.solver.mode_solver import solve
from tessaline.structure.geometry import Rectangle, Structure
from tessaline.structure.materials import Material, rotation_matrix


def timed(*args: object, **kwargs: object) -> tuple[object, float]:
    start = time.perf_counter()
    result = solve(*args, **kwargs)  # type: ignore[arg-type]
    return result, time.perf_counter() - start


def symmetry_table() -> None:
    print("symmetry: strip TE0 / TM0, whole window against the quarter")
    print(f"{'cells':>6} {'mode':>5} {'full s':>8} {'quarter s':>10} {'ratio':>6} {'|dneff|':>9}")
    for cells in (80, 160, 240):
        grid = examples.strip_grid(cells)
        full, t_full = timed(examples.silicon_strip(), grid, 1.55, num_modes=2)
        for label, family in (("TE0", ("even", "even")), ("TM0", ("odd", "odd"))):
            quarter, t_quarter = timed(examples.silicon_strip(), grid, 1.55, num_modes=1, symmetry=family)
            delta = abs(quarter[0].neff.real - full.by_label(label).neff.real)  # type: ignore[union-attr]
            print(f"{cells:>6} {label:>5} {t_full:>8.2f} {t_quarter:>10.2f} {t_full / t_quarter:>6.1f} {delta:>9.1e}")


def floor_table() -> None:
    print("\nfloor: lossless strip modes with the default PML")
    print(f"{'window':>6} {'cells':>6} {'mode':>5} {'Im(neff)':>10} {'loss dB/cm':>11} {'floor dB/cm':>12} {'shown':>10}")
    for window, cells in ((3.0, 100), (3.0, 160), (1.8, 60)):
        modes = solve(examples.silicon_strip(), examples.strip_grid(cells, window), 1.55)
        for m in modes:
            shown = f"{m.loss_db_per_cm:.3g}" if m.loss_resolved else f"<{m.loss_floor_db_per_cm:.2g}"
            print(f"{window:>6} {cells:>6} {m.label:>5} {m.neff.imag:>10.2e} {m.loss_db_per_cm:>11.3g} "
                  f"{m.loss_floor_db_per_cm:>12.3g} {shown:>10}")


def crystal_table() -> None:
    print("\ncrystal: x-cut strip, c axis turned 30 degrees about y, closed window")
    rotation = rotation_matrix(30.0, "y")
    eps = rotation @ np.diag([2.14**2, 2.21**2, 2.21**2]) @ rotation.T
    ridge = Structure(Material(1.444), [Rectangle((0.0, 0.0), (1.2, 0.6), Material(eps=eps))])
    print(f"{'cells':>6} {'neff':>11} {'Im(neff)':>10} {'loss dB/cm':>11} {'s':>6}")
    for cells in (40, 80, 160):
        grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(cells, cells))
        modes, seconds = timed(ridge, grid, 1.55, 1, pml=0)
        m = modes[0]  # type: ignore[index]
        print(f"{cells:>6} {m.neff.real:>11.7f} {m.neff.imag:>10.1e} {m.loss_db_per_cm:>11.2e} {seconds:>6.1f}")


if __name__ == "__main__":
    symmetry_table()
    floor_table()
    crystal_table()
