"""Error against cells and time: plain solves on uniform grids and solve(accuracy=) on nested built grids.

Run from the repository root with the package installed::

    python3 bench/bench_accuracy.py [--quick]

BLAS is single-threaded (set before NumPy loads) so that times compare. Each
case prints its plain solves (uniform grids, growing) and its accuracy=
solve: finest cells, seconds, the true error against the exact index and,
for accuracy=, the estimate and whether it bounds the error, then whether the
case's target is met.
"""

from __future__ import annotations

import os

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse
import math
import time

import numpy as np
from scipy.optimize import brentq
from scipy.special import jv, jvp, kv, kvp

from tessaline import Circle, Grid, Material, Rectangle, Structure, examples, solve
from tessaline.solver.convergence import convergence_study
from tessaline.structure.grid_builder import grid_layout

# Converged values, 0.5 x 0.22 um Si in SiO2 at 1.55 um, known to five decimals:
# an error below STRIP_REFERENCE_UNCERTAINTY cannot be told from the rounding,
# and an estimate counts as bounding within it.
STRIP_EXACT = {"TE0": 2.44965, "TM0": 1.77264}
STRIP_REFERENCE_UNCERTAINTY = 5e-6
# Parity families of the strip's TE0 (Ex even about both planes) and TM0.
STRIP_FAMILIES = {"TE0": {"x": "even", "y": "even"}, "TM0": {"x": "odd", "y": "odd"}}
HADLEY_EXACT = 1.387926425
STRONG_FIBRE_EXACT = 2.2509977564


def he11(radius: float, n1: float, n2: float, wavelength: float) -> float:
    """HE11 of a step-index fibre from the vector eigenvalue equation (nu = 1)."""
    k0 = 2 * np.pi / wavelength

    def equation(n: float) -> float:
        u, w = radius * k0 * np.sqrt(n1**2 - n**2), radius * k0 * np.sqrt(n**2 - n2**2)
        j, k = jvp(1, u) / (u * jv(1, u)), kvp(1, w) / (w * kv(1, w))
        return float((j + k) * (j + (n2 / n1) ** 2 * k) - (n / n1) ** 2 * (1 / u**2 + 1 / w**2) ** 2)

    # The highest root: scan down from the core index for the first sign change.
    grid = np.linspace(n1 - 1e-9, n2 + 1e-9, 4001)
    values = [equation(n) for n in grid]
    for a, b, fa, fb in zip(grid[:-1], grid[1:], values[:-1], values[1:]):
        if np.isfinite(fa) and np.isfinite(fb) and fa * fb < 0 and abs(fa) < 1e3 and abs(fb) < 1e3:
            return float(brentq(equation, b, a, xtol=1e-16))
    raise RuntimeError("no HE11 root")


def row(case: str, method: str, cells: int, seconds: float, neff: float, exact: float,
        estimate: float = math.nan, reference_uncertainty: float = 0.0) -> str:
    error = abs(neff - exact)
    bound = "" if math.isnan(estimate) else ("yes" if error <= estimate + reference_uncertainty else "NO")
    return (f"{case:<14} {method:<22} {cells:>8} {seconds:>8.2f} {neff:>15.10f} {error:>9.1e} "
            f"{estimate:>9.1e} {bound:>6}")


def timed(call):  # type: ignore[no-untyped-def]
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def strip_case(quick: bool) -> list[str]:
    strip = examples.silicon_strip()
    lines = []
    for cells in (100, 150) if quick else (100, 150, 200):
        modes, seconds = timed(lambda cells=cells: solve(strip, examples.strip_grid(cells), 1.55, 2))
        for m in modes:
            lines.append(row("strip " + m.label, f"uniform {cells}^2", cells * cells, seconds, m.neff.real,
                             STRIP_EXACT[m.label]))
    modes, seconds = timed(lambda: solve(strip, None, 1.55, 2, accuracy=2e-5))
    met = []
    for m in modes:
        lines.append(row("strip " + m.label, "accuracy=2e-5", modes.grid.size, seconds, m.neff.real,
                         STRIP_EXACT[m.label], m.neff_error, STRIP_REFERENCE_UNCERTAINTY))
        met.append(abs(m.neff.real - STRIP_EXACT[m.label]) <= 2e-5 and m.neff_error <= 2e-5
                   and abs(m.neff.real - STRIP_EXACT[m.label]) <= m.neff_error + STRIP_REFERENCE_UNCERTAINTY)
    lines.append(f"  target: TE0, TM0 within 2e-5 in under 3 s with an honest estimate: "
                 f"{'met' if all(met) and seconds < 3 else 'NOT met'} ({seconds:.1f} s)")
    # One parity family at a time on a quarter of the window (symmetry=).
    total = 0.0
    for label, family in STRIP_FAMILIES.items():
        modes, seconds = timed(lambda family=family: solve(strip, None, 1.55, 1, accuracy=2e-5, symmetry=family))
        total += seconds
        m = modes[0]
        lines.append(row("strip " + label, "accuracy=2e-5 sym 1/4", modes.grid.size, seconds, m.neff.real,
                         STRIP_EXACT[label], m.neff_error, STRIP_REFERENCE_UNCERTAINTY))
    lines.append(f"  both families with symmetry=: {total:.1f} s")
    return lines


def hadley_case(quick: bool) -> list[str]:
    box = Structure(Material(1.5), [Rectangle.from_bounds((0.5, 1.5), (-0.5, 0.5), Material(1.0))])
    walls = {"walls": ("magnetic", "magnetic"), "pml": 0}
    lines = []
    for cells in (40, 80, 160):
        modes, seconds = timed(lambda cells=cells: solve(box, Grid.uniform((0, 1), (0, 1), cells=cells), 1.5, 1, **walls))
        lines.append(row("Hadley box", f"uniform {cells}^2", cells * cells, seconds, modes[0].neff.real,
                         HADLEY_EXACT))
    layout = grid_layout(box, 1.5, resolution=8, window=((0, 1), (0, 1)), pml_thickness=0, corner_grading=2)
    study, seconds = timed(lambda: convergence_study(box, layout, 1.5, 1e-8, 1, max_cells=160 * 160, **walls))
    m = study.modes[0]
    lines.append(row("Hadley box", "accuracy=1e-8", int(study.cells[-1]), seconds, m.neff.real, HADLEY_EXACT,
                     m.neff_error))
    ok = abs(m.neff.real - HADLEY_EXACT) <= 1e-8 and study.cells[-1] <= 160 * 160
    lines.append(f"  target: within 1e-8 on at most 160^2 cells: {'met' if ok else 'NOT met'}")
    return lines


def fibre_case(name: str, radius: float, n1: float, n2: float, wavelength: float, target: float,
               exact: float, quick: bool, max_levels: int) -> list[str]:
    fibre = Structure(Material(n2), [Circle((0.0, 0.0), radius, Material(n1))])
    quarter = {"walls": ("electric", "magnetic"), "pml_low": (False, False)}
    layout = grid_layout(fibre, wavelength, symmetry=(0.0, 0.0))
    lines = []
    for cells in (60, 120) if quick else (60, 120, 240):
        span = layout.grid.x_span
        grid = Grid.uniform(span, span, cells=cells)
        modes, seconds = timed(lambda grid=grid: solve(fibre, grid, wavelength, 1, **quarter))
        lines.append(row(name, f"uniform {cells}^2 (1/4)", cells * cells, seconds, modes[0].neff.real, exact))
    study, seconds = timed(lambda: convergence_study(fibre, None, wavelength, target, 1, max_levels=max_levels,
                                                     **quarter))
    m = study.modes[0]
    lines.append(row(name, f"accuracy={target:.0e} (1/4)", int(study.cells[-1]), seconds, m.neff.real, exact,
                     m.neff_error))
    lines.append(f"  target: within {target:.0e}: {'met' if abs(m.neff.real - exact) <= target else 'NOT met'}"
                 f"; levels {[int(c) for c in study.cells]} cells")
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer plain solves and levels")
    quick = parser.parse_args().quick
    print(f"{'case':<14} {'method':<22} {'cells':>8} {'seconds':>8} {'neff':>15} {'error':>9} {'estimate':>9} "
          f"{'bounds':>6}")
    weak = he11(4.0, 1.45, 1.44, 1.55)
    strong = he11(0.3, 2.5, 1.5, 1.0)
    print(f"# exact HE11: weak fibre {weak:.12f}, strong fibre {strong:.12f} (published {STRONG_FIBRE_EXACT})")
    sections = [
        lambda: strip_case(quick),
        lambda: hadley_case(quick),
        lambda: fibre_case("strong fibre", 0.3, 2.5, 1.5, 1.0, 1e-6, strong, quick, 6),
        lambda: fibre_case("weak fibre", 4.0, 1.45, 1.44, 1.55, 1e-8, weak, quick, 3 if quick else 4),
    ]
    for section in sections:
        for line in section():
            print(line, flush=True)


if __name__ == "__main__":
    main()
