"""Group index from one solve against a three-solve finite difference.

For the silicon strip (0.5 x 0.22 um, 3 um window) at 100^2 and 200^2 cells,
with constant indices and with dispersive Si and SiO2 (Sellmeier), for a
crystal turned 30 degrees about z (tensorial, symmetric off-diagonal pairs:
no extra solve) and for one tilted 20 degrees about y (eps couples z to x:
two single-mode engine solves per mode for clean right and left vectors),
this prints per guided mode:

- solve s: wall time of ``ModeSolver.solve`` (the group index included);
- ng s: the time the group index takes, measured by running the same
  ``with_group_index`` call the solver makes on the returned modes again (for
  a dispersive structure it includes the two extra rasterisations, for the
  tilted crystal the engine solves for clean right and left vectors);
- ng/solve: its share of the solve time;
- ng: :attr:`Mode.group_index`;
- ng FD: ``Re(neff) - lambda dRe(neff)/dlambda`` from solves at ``lambda (1 +-
  1e-4)`` and lambda (three solves in total);
- |diff|: the difference of the two, which the module makes the derivative of
  the discrete index up to the mode's PML share (shown as PML).

Run: ``PYTHONPATH=<site> python3 bench/bench_group_index.py [--cells 100 200]``.
"""

from __future__ import annotations

import argparse
import time

from tessaline import Material, Rectangle, Structure, examples, material_library, rotation_matrix
from tessaline.engine.session import Session
from tessaline.postprocess.group_index import EngineSetup, with_group_index
from tessaline.solver.mode_solver import ModeSolver

WAVELENGTH = 1.55
FD_STEP = 1e-4


def cases() -> dict[str, Structure]:
    crystal = Material(eps=(3.4**2, 3.2**2, 3.45**2)).rotated(rotation_matrix(30))
    tilted = Material(eps=(3.4**2, 3.2**2, 3.45**2)).rotated(rotation_matrix(20, "y"))
    return {
        "constant": examples.silicon_strip(),
        "dispersive": Structure(material_library.SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), material_library.SI)]),
        "turned crystal": Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), crystal)]),
        "tilted crystal": Structure(Material(1.444), [Rectangle((0.0, 0.0), (0.5, 0.22), tilted)]),
    }


def run(name: str, structure: Structure, cells: int) -> list[tuple[str, ...]]:
    grid = examples.strip_grid(cells)
    solver = ModeSolver(structure, grid)
    start = time.perf_counter()
    modes = solver.solve(WAVELENGTH)
    solve_seconds = time.perf_counter() - start
    npml = solver.pml_cells(WAVELENGTH)
    plan = solver.plan_at(WAVELENGTH)
    session = Session(WAVELENGTH, "+")
    setup = EngineSetup(plan.tensorial, plan.pmc, npml, plan.pml_low, session.k0, session.omega(plan))
    raster_at = solver._group_index_rasters(plan)
    start = time.perf_counter()
    with_group_index(modes.modes, modes.structure, raster_at, setup)  # type: ignore[arg-type]
    ng_seconds = time.perf_counter() - start
    low = ModeSolver(structure, grid).solve(WAVELENGTH * (1 - FD_STEP))
    high = ModeSolver(structure, grid).solve(WAVELENGTH * (1 + FD_STEP))
    rows = []
    for mode in modes:
        fd = mode.neff.real - (high.by_label(mode.label).neff.real - low.by_label(mode.label).neff.real) / (2 * FD_STEP)
        rows.append((f"{cells}^2", name, mode.label, f"{solve_seconds:.2f}", f"{ng_seconds:.3f}",
                     f"{100 * ng_seconds / solve_seconds:.0f} %", f"{mode.group_index:.6f}", f"{fd:.6f}",
                     f"{abs(mode.group_index - fd):.1e}", f"{mode.pml_fraction:.0e}"))
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 200])
    args = parser.parse_args()
    header = ("grid", "case", "mode", "solve s", "ng s", "ng/solve", "ng", "ng FD", "|diff|", "PML")
    rows = [row for cells in args.cells for name, structure in cases().items() for row in run(name, structure, cells)]
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)))


if __name__ == "__main__":
    main()
