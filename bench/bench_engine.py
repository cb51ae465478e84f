"""The public solve, the core module and SciPy on the same strip operator.

For the silicon strip on a 3 x 2 um window at 100^2 .. 300^2 cells with 12 PML
cells per side, asked for 2 modes near neff 2.5, prints per size:

- api: wall time of ``ModeSolver(strip, grid, pml=12).solve(1.55, num_modes=2,
  neff_guess=2.5)``, everything included (rasterisation, assembly,
  factorisation, eigen iteration, fields, classification), and its phases as
  the engine reports them in a second run of the same request (building the
  operator, copying its pattern with UMFPACK's symbolic analysis, numeric
  factorisation, eigen loop, fields) and the rest (rasterisation,
  classification, Python);
- scipy: ``splu`` of the shifted operator plus ``eigs(OPinv=..., sigma=...)``
  on the same operator (the engine's own, exported as a SciPy matrix),
  with the same shift, mode count, Krylov dimension, tolerance and start
  vector; assembling it is not counted;
- core: the low-level module ``tessaline._core`` on the same inputs (UMFPACK
  with its default iterative refinement, tuples in and out);
- the ratios api/scipy and core/scipy, the number of shift-invert solves on
  each side, and the largest difference of the two modes' effective indices.

Then the latency of Ctrl-C: a child process solves a large strip far from
its modes and is sent SIGINT once its eigen iteration runs; the time until
KeyboardInterrupt reaches Python is printed.

BLAS runs on one thread on both sides (OPENBLAS_NUM_THREADS=1 is set before
NumPy loads). Run: ``python3 bench/bench_engine.py`` (after ``bash scripts/setup.sh``).
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import subprocess
import sys
import textwrap
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

from tessaline import Grid, ModeSolver, _core, examples  # noqa: E402
from tessaline.engine.pml import engine_omega  # noqa: E402
from tessaline.engine.problem import DEFAULT_TOLERANCE, EngineSettings, Problem, default_start_vector  # noqa: E402
from tessaline.engine.session import Session  # noqa: E402

WAVELENGTH = 1.55
NEFF_GUESS = 2.5
MODES = 2
KRYLOV = 32
PML = 12


def strip_grid(cells: int) -> Grid:
    return Grid.uniform((-1.5, 1.5), (-1.0, 1.0), cells=(cells, cells))


def api_solve(cells: int) -> tuple[float, object]:
    start = time.perf_counter()
    modes = ModeSolver(examples.silicon_strip(), strip_grid(cells), pml=PML).solve(
        WAVELENGTH, num_modes=MODES, neff_guess=NEFF_GUESS)
    return time.perf_counter() - start, modes


def engine_phases(cells: int) -> tuple[float, float, float, float, float, int]:
    """Assembly, analysis, factorisation, eigen-loop and fields seconds and the solve count of the
    same request, engine alone."""
    solver = ModeSolver(examples.silicon_strip(), strip_grid(cells), pml=PML)
    raster = solver.raster
    session = Session(WAVELENGTH, "+")
    start = time.perf_counter()
    with Problem(solver.grid, raster.eps, raster.mu, tensorial=False, pmc=(False, False), npml=solver.npml,
                 pml_low=(True, True), derivative_scale=1.0 / session.k0,
                 omega=engine_omega(WAVELENGTH, solver.npml)) as problem:
        assembly = time.perf_counter() - start
        s = problem.solve(MODES, NEFF_GUESS, settings=EngineSettings(krylov_dim=KRYLOV)).statistics
    return assembly, s.analysis_seconds, s.factor_seconds, s.eigen_seconds, s.modes_seconds, s.applications


def scipy_solve(cells: int) -> tuple[float, int, np.ndarray]:
    solver = ModeSolver(examples.silicon_strip(), strip_grid(cells), pml=PML)
    raster = solver.raster
    session = Session(WAVELENGTH, "+")
    with Problem(solver.grid, raster.eps, raster.mu, tensorial=False, pmc=(False, False), npml=solver.npml,
                 pml_low=(True, True), derivative_scale=1.0 / session.k0,
                 omega=engine_omega(WAVELENGTH, solver.npml)) as problem:
        operator = sp.csc_matrix(problem.operator())
    n = operator.shape[0]
    sigma = -(NEFF_GUESS**2)
    start_vector = default_start_vector(n)
    solves = [0]
    start = time.perf_counter()
    lu = sla.splu(sp.csc_matrix(operator - sigma * sp.identity(n, format="csc")))

    def apply(v: np.ndarray) -> np.ndarray:
        solves[0] += 1
        return lu.solve(v)

    inverse = sla.LinearOperator(operator.shape, matvec=apply, dtype=complex)
    values = sla.eigs(operator, k=MODES, sigma=sigma, OPinv=inverse, ncv=KRYLOV, tol=DEFAULT_TOLERANCE,
                      v0=start_vector, return_eigenvectors=False)
    seconds = time.perf_counter() - start
    neffs = np.sqrt(-values.astype(complex))
    return seconds, solves[0], neffs[np.argsort(-neffs.real)]


def core_solve(cells: int) -> tuple[float, np.ndarray]:
    solver = ModeSolver(examples.silicon_strip(), strip_grid(cells), pml=PML)
    raster = solver.raster
    grid = solver.grid
    session = Session(WAVELENGTH, "+")
    eps, mu = raster.core_tensors()
    nx, ny = grid.shape
    steps = [s.tolist() for s in grid.steps()]
    start_vector = [(z.real, z.imag) for z in default_start_vector(2 * nx * ny)]
    start = time.perf_counter()
    raw = _core.solve_diagonal_sparse_py(nx, ny, *steps, False, False, eps, mu, MODES, NEFF_GUESS, "+",
                                         derivative_scale=1.0 / session.k0, npml_x=solver.npml[0],
                                         npml_y=solver.npml[1], omega=engine_omega(WAVELENGTH, solver.npml),
                                         krylov_dim=KRYLOV, initial_vector=start_vector)
    seconds = time.perf_counter() - start
    return seconds, np.array([complex(*pair) for pair in raw[0]])


INTERRUPT_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    from tessaline import Grid, examples, solve
    import tessaline.engine.problem as engine
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(300, 300))
    fired = []
    original = engine.Problem.solve
    def solve_then_signal(self, *args, **kwargs):
        # Signal 6 s after the request reaches the engine: past the factorisation,
        # inside the eigen iteration of this far-from-any-mode request.
        def fire():
            time.sleep(6.0)
            fired.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=fire, daemon=True).start()
        return original(self, *args, **kwargs)
    engine.Problem.solve = solve_then_signal
    try:
        solve(examples.silicon_strip(), grid, 1.55, num_modes=8, neff_guess=1.6)
        print("finished")
    except KeyboardInterrupt:
        print(f"{time.perf_counter() - fired[0]:.3f}")
""")


def interrupt_latency() -> str:
    out = subprocess.run([sys.executable, "-c", INTERRUPT_CHILD], capture_output=True, text=True, timeout=600)
    return out.stdout.strip() or out.stderr.strip().splitlines()[-1]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 150, 200, 300])
    parser.add_argument("--no-interrupt", action="store_true", help="skip the Ctrl-C latency measurement")
    args = parser.parse_args()
    header = ("grid", "api s", "build", "analyse", "factor", "eigen", "fields", "rest", "api.n", "scipy s", "sp.n",
              "core s", "api/scipy", "core/scipy", "max |dneff|")
    widths = (8, 7, 6, 7, 7, 7, 7, 6, 6, 8, 5, 7, 9, 10, 11)
    print("  ".join(h.rjust(w) for h, w in zip(header, widths)), flush=True)
    api_solve(40)  # first-call costs (imports, caches) are not part of any row
    for cells in args.cells:
        api_seconds, modes = api_solve(cells)
        build, analysis, factor, eigen, fields, applications = engine_phases(cells)
        scipy_seconds, scipy_solves, scipy_neffs = scipy_solve(cells)
        core_seconds, core_neffs = core_solve(cells)
        ours = np.array([m.neff for m in modes])
        agreement = max(np.max(np.abs(ours - scipy_neffs[: ours.size])), np.max(np.abs(ours - core_neffs[: ours.size])))
        rest = api_seconds - build - analysis - factor - eigen - fields
        row = (f"{cells}^2", f"{api_seconds:.2f}", f"{build:.2f}", f"{analysis:.2f}", f"{factor:.2f}", f"{eigen:.2f}",
               f"{fields:.2f}", f"{rest:.2f}", str(applications), f"{scipy_seconds:.2f}", str(scipy_solves),
               f"{core_seconds:.2f}", f"{api_seconds / scipy_seconds:.3f}", f"{core_seconds / scipy_seconds:.3f}",
               f"{agreement:.1e}")
        print("  ".join(c.rjust(w) for c, w in zip(row, widths)), flush=True)
    if not args.no_interrupt:
        print(f"Ctrl-C latency during the eigen iteration (300^2 cells, 8 modes near 1.6): {interrupt_latency()} s")


if __name__ == "__main__":
    main()
