"""Shift-invert eigen stage of the core against SciPy's, on the very same operators.

The C++ benchmark ``bench_mode_solve`` solves the silicon strip waveguide with
the native core, measures each phase and, with ``--export``, writes the
assembled operator, the shift, the mode count, the Krylov dimension, the
tolerance and the start vector it used. This script runs it, then hands every
exported operator to what a Python user would reach for instead,
``scipy.sparse.linalg.eigs`` with ``sigma`` (SuperLU's ``splu`` for the
shift-invert solves, ARPACK's ``znaupd``/``zneupd``), with the same modes,
Krylov dimension, tolerance and start vector, and prints, per size, both
totals, both solve counts, both per-solve times and their ratio.

Both sides run their BLAS single-threaded and are timed in CPU time of the
calling thread, so a loaded machine does not skew the ratio.

Run: ``python3 bench/bench_vs_scipy.py`` (after ``bash scripts/setup.sh``);
``--diagonal`` and ``--tensorial`` take the grid sizes (cells per side).
"""

from __future__ import annotations

import os

# Before NumPy loads its BLAS: the core runs its BLAS on the calling thread too.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import dataclasses
import pathlib
import subprocess
import tempfile
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "bench"
HELPER = BUILD / "bench" / "bench_mode_solve"


def build_helper() -> None:
    """Configures the C++ benchmarks (Release) when they are missing, then brings them up to date."""
    if not (BUILD / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-DCMAKE_BUILD_TYPE=Release",
                        "-DTESSALINE_BENCH=ON", "-DTESSALINE_PYTHON=OFF", "-DTESSALINE_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "bench_mode_solve", "-j4"], check=True,
                   stdout=subprocess.DEVNULL)


@dataclasses.dataclass
class CoreRun:
    """What the C++ benchmark wrote of one solve besides the operator."""

    shift: complex
    modes: int
    krylov: int
    tolerance: float
    factor_s: float
    arpack_s: float
    applications: int
    solve_s: float
    refinements: float
    plain_solve_s: float
    lu_nnz: float
    eigenvalues: list[complex]


def read_meta(path: pathlib.Path) -> CoreRun:
    numbers: dict[str, float] = {}
    eigenvalues: list[complex] = []
    shift = 0j
    for line in path.read_text().splitlines():
        key, *values = line.split()
        if key == "eigenvalue":
            eigenvalues.append(complex(float(values[0]), float(values[1])))
        elif key == "shift":
            shift = complex(float(values[0]), float(values[1]))
        elif key != "backend":
            numbers[key] = float(values[0])
    return CoreRun(shift=shift, modes=int(numbers["modes"]), krylov=int(numbers["krylov"]),
                   tolerance=numbers["tolerance"], factor_s=numbers["factor_s"], arpack_s=numbers["arpack_s"],
                   applications=int(numbers["applications"]), solve_s=numbers["solve_s"],
                   refinements=numbers["refinements"], plain_solve_s=numbers["plain_solve_s"],
                   lu_nnz=numbers["lu_nnz"], eigenvalues=eigenvalues)


def read_operator(path: pathlib.Path) -> tuple[sp.csc_matrix, np.ndarray]:
    """The operator (compressed columns) and the start vector, as the helper wrote them."""
    raw = path.read_bytes()
    rows, cols, nnz = np.frombuffer(raw, dtype=np.int64, count=3)
    offset = 24
    indptr = np.frombuffer(raw, dtype=np.int64, count=cols + 1, offset=offset)
    offset += 8 * (cols + 1)
    indices = np.frombuffer(raw, dtype=np.int64, count=nnz, offset=offset)
    offset += 8 * nnz
    values = np.frombuffer(raw, dtype=np.complex128, count=nnz, offset=offset)
    offset += 16 * nnz
    start = np.frombuffer(raw, dtype=np.complex128, count=rows, offset=offset)
    matrix = sp.csc_matrix((values, indices.astype(np.int32), indptr.astype(np.int32)), shape=(rows, cols))
    return matrix, start.copy()


def scipy_eigen_stage(matrix: sp.csc_matrix, run: CoreRun, start: np.ndarray) -> dict[str, float]:
    """SuperLU factorisation of A - sigma I and eigs in shift-invert mode, timed and counted."""
    identity = sp.identity(matrix.shape[0], dtype=complex, format="csc")
    counts = {"solves": 0, "solve_s": 0.0}
    t0 = time.thread_time()
    lu = sla.splu(sp.csc_matrix(matrix - run.shift * identity))
    factor_s = time.thread_time() - t0

    def apply(v: np.ndarray) -> np.ndarray:
        s0 = time.thread_time()
        x = lu.solve(v)
        counts["solve_s"] += time.thread_time() - s0
        counts["solves"] += 1
        return x

    inverse = sla.LinearOperator(matrix.shape, matvec=apply, dtype=complex)
    values = sla.eigs(matrix, k=run.modes, sigma=run.shift, OPinv=inverse, v0=start, ncv=run.krylov,
                      tol=run.tolerance, which="LM", return_eigenvectors=True)[0]
    total_s = time.thread_time() - t0
    best_s = float("inf")
    for _ in range(10):  # best of ten on the start vector, as the core's plain solve
        s0 = time.thread_time()
        lu.solve(start)
        best_s = min(best_s, time.thread_time() - s0)
    # Largest distance from one of our eigenvalues to the nearest of SciPy's, relative to its size.
    agreement = max((min(abs(values - mine)) / abs(mine) for mine in run.eigenvalues), default=float("nan"))
    return {"factor_s": factor_s, "total_s": total_s, "solves": counts["solves"], "solve_s": counts["solve_s"],
            "best_s": best_s, "lu_nnz": float(lu.L.nnz + lu.U.nnz), "agreement": agreement}


def sizes(text: str) -> list[int]:
    return [] if text == "none" else [int(part) for part in text.split(",")]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--diagonal", default="50,100,150,200,300", help="sizes for the diagonal operator, or none")
    parser.add_argument("--tensorial", default="50,100,150", help="sizes for the tensorial operator, or none")
    parser.add_argument("--modes", type=int, default=4, help="modes asked of the diagonal operator")
    parser.add_argument("--tensorial-modes", type=int, default=2, help="modes asked of the tensorial operator")
    parser.add_argument("--guess", type=float, default=2.46, help="effective index of the shift")
    args = parser.parse_args()
    build_helper()
    with tempfile.TemporaryDirectory(prefix="tessaline-bench-") as directory:
        print("core phase table (bench_mode_solve):", flush=True)
        subprocess.run([str(HELPER), "--modes", str(args.modes), "--tensorial-modes", str(args.tensorial_modes),
                        "--guess", str(args.guess), "--diagonal",
                        args.diagonal, "--tensorial", args.tensorial, "--export", directory], check=True)
        print()
        print("same operator, same modes, Krylov dimension, tolerance and start vector; CPU seconds, per-solve ms")
        header = ("operator", "grid", "rows", "ours.eig", "ours.fac", "ours.n", "ours.ms", "refine", "plain.ms",
                  "umf.LU", "scipy", "sp.fac", "sp.n", "sp.ms", "slu.best", "slu.LU", "ms.ratio", "plain/slu",
                  "tot.ratio", "agree")
        widths = (9, 7, 7, 9, 8, 6, 8, 6, 8, 9, 9, 8, 6, 8, 8, 9, 8, 9, 9, 8)
        print(" ".join(h.rjust(w) for h, w in zip(header, widths)), flush=True)
        runs = [("diagonal", n) for n in sizes(args.diagonal)] + [("tensorial", n) for n in sizes(args.tensorial)]
        for kind, cells in runs:
            stem = pathlib.Path(directory) / f"{kind}_{cells}"
            run = read_meta(stem.with_suffix(".meta"))
            matrix, start = read_operator(stem.with_suffix(".op"))
            theirs = scipy_eigen_stage(matrix, run, start)
            stem.with_suffix(".op").unlink()
            ours_eig = run.factor_s + run.arpack_s
            ours_ms = 1e3 * run.solve_s / max(run.applications, 1)
            their_ms = 1e3 * theirs["solve_s"] / max(theirs["solves"], 1)
            row = (kind, f"{cells}x{cells}", str(matrix.shape[0]), f"{ours_eig:.3f}", f"{run.factor_s:.3f}",
                   str(run.applications), f"{ours_ms:.2f}", f"{run.refinements:.2f}",
                   f"{1e3 * run.plain_solve_s:.2f}", f"{run.lu_nnz:.3g}", f"{theirs['total_s']:.3f}",
                   f"{theirs['factor_s']:.3f}", str(int(theirs["solves"])), f"{their_ms:.2f}",
                   f"{1e3 * theirs['best_s']:.2f}", f"{theirs['lu_nnz']:.3g}", f"{ours_ms / their_ms:.3f}",
                   f"{run.plain_solve_s / theirs['best_s']:.3f}", f"{ours_eig / theirs['total_s']:.3f}",
                   f"{theirs['agreement']:.1e}")
            print(" ".join(c.rjust(w) for c, w in zip(row, widths)), flush=True)
    print()
    print("ours.eig: UMFPACK factorisation + ARPACK loop of the core; ours.ms, sp.ms: mean solve in the ARPACK run\n"
          "(ms.ratio = ours.ms / sp.ms); refine: refinement steps UMFPACK attempted per solve; plain.ms, slu.best: best\n"
          "of ten solves on one vector by UMFPACK without refinement and by SuperLU (plain/slu: their ratio, the speed of\n"
          "the factors themselves); umf.LU / slu.LU: nonzeros of L + U; scipy: splu + eigs; tot.ratio = ours.eig /\n"
          "scipy; agree: largest relative distance from a core eigenvalue to SciPy's nearest.")

if __name__ == "__main__":
    main()
