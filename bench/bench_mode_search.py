"""The default mode search against one solve that already knows the answer.

For every cross-section of ``bench/search_structures.py`` this prints:

- expected: the guided modes of the case on its own grid, found here
  independently of the solver's search. The engine's operator of the same
  problem (same raster, PML, omega and 1/k0 scaling as the solver's) is
  exported as a SciPy matrix and searched with shift-invert ``eigs`` at a
  chain of shifts from just above the highest index down past the guided
  threshold: each shift's modes fill a disc around it in the eigenvalue plane
  (``-neff^2`` for the diagonal formulation, ``neff`` for the tensorial one)
  and the next shift sits on the disc's far edge, so every eigenvalue near the
  real segment between the top and the threshold is found. A mode is guided
  when its real index is above the threshold and at most 1 % of its
  transverse electric energy lies in the PML cells, or at most 10 % with a
  loss or gain below 5 % of its index above the threshold (beyond what its
  materials give): a bound mode whose tail a small window's PML reaches,
  since above the threshold its field decays in the cladding. The threshold is the
  highest index inside the PML, or for a rib the TE0 index of its own slab
  (the higher of the three-layer dispersion relation's root and the slab's
  own solve on the rib's y grid). Expected modes marked * are near the
  threshold: more than 0.2 % of their energy in the PML, or more loss than
  their materials can give them. References are cached in
  ``bench/results/mode_search_reference.json`` under a fingerprint of the
  operator's inputs and recomputed when those change;
- found: how many modes the default call ``tessaline.solve(structure, grid,
  wavelength, **options)`` returned; they are matched to the expected ones by
  effective index (within 1e-6), and the check column lists expected modes
  it missed, modes it returned that are not guided, and labels whose TE/TM
  family disagrees with the field's dominant component;
- default s: the wall time of that call, in a child process stopped after
  ``--timeout`` seconds ("timeout");
- 1 solve s: rasterising plus one engine solve that knows the count and the
  shift: ``tessaline.engine.Problem`` on the same raster asked for as many
  modes as expected, with the shift above the highest expected index by 5 %
  of its height above the threshold; for a case without a guided mode, 2
  modes near the highest index. Also in a child process;
- ratio: default / 1 solve.

Then, per case, the expected modes, the modes found with their labels and the
requests the default call made to the engine (modes@shift, where the solver
records them).

BLAS runs on one thread (OPENBLAS_NUM_THREADS=1 is set before NumPy loads).
Run: ``python3 bench/bench_mode_search.py`` (after ``bash scripts/setup.sh``);
``--cases strip rib`` for some rows, ``--refresh`` to recompute the references,
``--reference-only`` to print the references and stop. The references take a
few minutes the first time (several in parallel, ``--jobs``).
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import hashlib  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from concurrent.futures import ProcessPoolExecutor  # noqa: E402
from dataclasses import asdict, dataclass  # noqa: E402
from pathlib import Path  # noqa: E402
from typing import Any  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
import scipy.sparse.linalg as sla  # noqa: E402

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from search_structures import CASES, SearchCase, case_by_name  # noqa: E402

import tessaline  # noqa: E402
from tessaline import Grid, ModeSolver, examples  # noqa: E402
from tessaline.engine.problem import EngineSettings, Problem  # noqa: E402

CACHE = HERE / "results" / "mode_search_reference.json"
C0 = 299792458.0
# Share of the transverse electric energy in the PML cells above which a mode is not guided ...
PML_SHARE = 0.01
# ... unless it is bound all the same: at most this share in the PML, with a loss or
# gain below this fraction of its index above the threshold (its field decays in the
# cladding, so its energy is at the core; a window too small for its tail).
BOUND_PML_SHARE = 0.1
BOUND_LOSS_PER_INDEX = 0.05
# Two effective indices closer than this are the same mode (both sides solve the same operator).
MATCH = 1e-6
# Reference eigen iteration: relative tolerance, first request per shift and the most modes per shift.
TOLERANCE = 1e-11
FIRST_REQUEST = 12
MOST_PER_SHIFT = 96
KRYLOV = 32
# Bumped whenever the reference search changes, so that cached references are recomputed.
REFERENCE_VERSION = 3
# The solver's PML grading (its defaults) and the damping cap that raises omega for thick layers.
PML_SIGMA_MAX, PML_ORDER, PML_EXPONENT = 2.0, 3, 12.0


# The problem the solver builds -----------------------------------------------------------------


@dataclass(frozen=True)
class Setup:
    """What the engine problem of a case is built from, besides the raster."""

    tensorial: bool
    pmc: tuple[bool, bool]
    npml: tuple[int, int]
    pml_low: tuple[bool, bool]
    derivative_scale: float
    omega: float | None


def setup_of(solver: ModeSolver, wavelength: float) -> Setup:
    """The solver's formulation, walls and PML, and its omega and derivative scale.

    The solver's own rule (``tessaline.engine.pml.engine_omega``) sets omega when
    it is there; else the same rule is applied here: the physical omega, raised so that a plane wave
    crossing the PML twice is damped by at most exp(-12).
    """
    raster = solver.raster
    if solver.formulation == "auto":
        tensorial = not raster.is_diagonal
    else:
        tensorial = solver.formulation == "tensorial"
    pmc = (solver.walls[0] == "magnetic", solver.walls[1] == "magnetic")
    cells = solver.npml if solver.npml is not None else solver.pml_cells(wavelength)
    npml = (int(cells[0]), int(cells[1]))
    k0 = 2.0 * math.pi / wavelength
    omega: float | None = None
    if npml[0] or npml[1]:
        solver_omega = getattr(getattr(tessaline.engine, "pml", None), "engine_omega", None)
        if solver_omega is not None:
            omega = float(solver_omega(wavelength, npml))
        else:
            physical = 2.0 * math.pi * C0 / (wavelength * 1e-6)
            exponent = 2.0 * PML_SIGMA_MAX * max(npml) / (PML_ORDER + 1)
            omega = physical * max(1.0, exponent / PML_EXPONENT)
    return Setup(tensorial, pmc, npml, (bool(solver.pml_low[0]), bool(solver.pml_low[1])), 1.0 / k0, omega)


def build_problem(solver: ModeSolver, setup: Setup) -> Problem:
    raster = solver.raster
    return Problem(solver.grid, raster.eps, raster.mu, tensorial=setup.tensorial, pmc=setup.pmc, npml=setup.npml,
                   pml_low=setup.pml_low, derivative_scale=setup.derivative_scale, omega=setup.omega)


def pml_mask(shape: tuple[int, int], setup: Setup) -> np.ndarray:
    nx, ny = shape
    mask = np.zeros((nx, ny), dtype=bool)
    px, py = setup.npml
    if px:
        mask[nx - px:, :] = True
        if setup.pml_low[0]:
            mask[:px, :] = True
    if py:
        mask[:, ny - py:] = True
        if setup.pml_low[1]:
            mask[:, :py] = True
    return mask


def cladding_index(solver: ModeSolver, setup: Setup) -> float:
    """Highest real index among the materials at the PML cells' centres."""
    raster = solver.raster
    present = np.unique(raster.material_ids[pml_mask(solver.grid.shape, setup)])
    return float(max(raster.materials[i].max_index for i in present))


def fingerprint(case: SearchCase, solver: ModeSolver, setup: Setup) -> str:
    digest = hashlib.sha256()
    raster = solver.raster
    for array in (solver.grid.x_edges, solver.grid.y_edges, raster.eps, raster.mu):
        digest.update(np.ascontiguousarray(array).tobytes())
    digest.update(json.dumps([asdict(setup), case.wavelength, case.search_top, repr(case.slab), PML_SHARE,
                              BOUND_PML_SHARE, BOUND_LOSS_PER_INDEX, TOLERANCE, REFERENCE_VERSION],
                             sort_keys=True).encode())
    return digest.hexdigest()


# Reference search with SciPy ---------------------------------------------------------------------


@dataclass
class RefMode:
    neff: complex
    pml_share: float
    te_fraction: float
    guided: bool

    @property
    def family(self) -> str:
        return "TE" if self.te_fraction >= 0.5 else "TM"


def _eigenvalue(neff: complex, tensorial: bool) -> complex:
    return neff if tensorial else -(neff * neff)


def _neff(value: complex, tensorial: bool) -> complex:
    if tensorial:
        return complex(value)
    n = complex(np.sqrt(-complex(value)))
    return n if n.real >= 0 else -n


def slab_threshold(case: SearchCase, solver: ModeSolver, setup: Setup) -> tuple[float, float]:
    """The rib's slab TE0 index: from the closed form, and from the slab alone on the rib's y grid
    (one cell along x, the same PML along y and omega), through its dense operator."""
    slab = case.slab
    assert slab is not None
    exact = slab.te0_index(case.wavelength)
    grid = Grid([-0.5, 0.5], solver.grid.y_edges)
    line = ModeSolver(slab.structure(grid.y_span), grid, pml=(0, setup.npml[1]))
    one = Setup(False, setup.pmc, (0, setup.npml[1]), setup.pml_low, setup.derivative_scale, setup.omega)
    with build_problem(line, one) as problem:
        dense = problem.operator().toarray()
    values, vectors = np.linalg.eig(dense)
    ny = grid.ny
    weights = grid.dy
    in_pml = pml_mask(grid.shape, one)[0]
    best = -math.inf
    for value, vector in zip(values, vectors.T):
        neff = _neff(value, False)
        ex, ey = vector[:ny], vector[ny:]
        density = weights * (np.abs(ex) ** 2 + np.abs(ey) ** 2)
        te = float(np.sum(weights * np.abs(ex) ** 2) / density.sum())
        if te >= 0.5 and float(density[in_pml].sum() / density.sum()) <= PML_SHARE:
            best = max(best, neff.real)
    return exact, best


def reference(case: SearchCase) -> dict[str, Any]:
    """The guided modes of `case` on its grid, from the exported operator and SciPy alone."""
    started = time.perf_counter()
    solver = ModeSolver(case.structure, case.grid, **case.solve_options)
    setup = setup_of(solver, case.wavelength)
    with build_problem(solver, setup) as problem:
        operator = sp.csc_matrix(problem.operator())
    tensorial = setup.tensorial
    n = operator.shape[0]
    cells = solver.grid.size
    nx, ny = solver.grid.shape
    areas = solver.grid.cell_areas().ravel()
    mask = pml_mask(solver.grid.shape, setup).ravel()
    cladding = cladding_index(solver, setup)
    slab = None
    floor = cladding
    if case.slab is not None:
        slab = slab_threshold(case, solver, setup)
        floor = max(slab[0], slab[1], case.slab.n_below, case.slab.n_above)
    loss_bound = max(m.max_loss_index for m in solver.raster.materials)
    top = case.search_top if case.search_top is not None else solver.raster.max_index * (1.0 + 1e-3)
    top_eig, floor_eig = _eigenvalue(top, tensorial), _eigenvalue(floor, tensorial)
    direction = 1.0 if floor_eig.real > top_eig.real else -1.0  # along the real axis from top towards floor
    length = abs(floor_eig - top_eig)
    identity = sp.identity(n, dtype=complex, format="csc")
    start_vector = np.sin(0.37 * np.arange(1, n + 1)) + 1j * np.cos(0.53 * np.arange(1, n + 1))

    found: list[tuple[int, complex, np.ndarray]] = []  # (shift number, eigenvalue, eigenvector)
    shifts: list[dict[str, float]] = []
    centre = top_eig
    while True:
        lu = sla.splu(sp.csc_matrix(operator - centre * identity))
        inverse = sla.LinearOperator(operator.shape, matvec=lu.solve, dtype=complex)
        count = FIRST_REQUEST
        while True:
            values, vectors = sla.eigs(operator, k=count, sigma=centre, OPinv=inverse, which="LM",
                                       ncv=max(2 * count + 1, KRYLOV), tol=TOLERANCE, v0=start_vector)
            radius = float(np.max(np.abs(values - centre)))
            # A shift crowded by PML modes reaches little: ask it for more before moving on.
            if radius >= 0.05 * length or 2 * count > MOST_PER_SHIFT:
                break
            count *= 2
        number = len(shifts)
        shifts.append({"neff": _neff(centre, tensorial).real, "modes": count, "radius": radius})
        found += [(number, complex(v), vectors[:, i]) for i, v in enumerate(values)]
        del lu
        edge = centre + direction * radius
        if direction * (edge.real - floor_eig.real) >= 0.0:
            break
        centre = complex(edge.real, 0.0)

    result = []
    for value, vector in _distinct(found):
        neff = _neff(value, tensorial)
        ex, ey = vector[:cells], vector[cells:2 * cells]
        density = areas * (np.abs(ex) ** 2 + np.abs(ey) ** 2)
        total = float(density.sum())
        pml_share = float(density[mask].sum()) / total if total > 0 else 1.0
        te = float(np.sum(areas * np.abs(ex) ** 2)) / total if total > 0 else 0.0
        above = neff.real - floor
        bound = pml_share <= BOUND_PML_SHARE and abs(neff.imag) <= loss_bound + BOUND_LOSS_PER_INDEX * above
        guided = floor * (1.0 + 1e-9) < neff.real <= top and (pml_share <= PML_SHARE or bound)
        result.append(RefMode(neff, pml_share, te, guided))
    result.sort(key=lambda m: -m.neff.real)
    # Modes near the guided threshold, for the notes: above it with at most 5 % in the PML.
    near = [m for m in result if not m.guided and floor < m.neff.real <= top and m.pml_share <= 0.05]
    return {
        "name": case.name,
        "formulation": "tensorial" if tensorial else "diagonal",
        "cells": [nx, ny],
        "unknowns": n,
        "cladding": cladding,
        "slab": None if slab is None else {"closed_form": slab[0], "on_grid": slab[1]},
        "floor": floor,
        "top": top,
        "loss_bound": loss_bound,
        "shifts": shifts,
        "eigenpairs": len(result),
        "guided": [_mode_record(m, floor, loss_bound) for m in result if m.guided],
        "rejected_near": [_mode_record(m, floor, loss_bound) for m in near],
        "seconds": time.perf_counter() - started,
    }


def _mode_record(mode: RefMode, floor: float, loss_bound: float) -> dict[str, Any]:
    """A mode as JSON; `marginal` when it is close to the guided threshold: more than 0.2 % of its
    energy in the PML, or more loss than its materials can give it (leakage into the PML)."""
    marginal = mode.pml_share > 0.002 or abs(mode.neff.imag) > loss_bound + 1e-3 * (mode.neff.real - floor)
    return {"re": mode.neff.real, "im": mode.neff.imag, "pml_share": mode.pml_share,
            "te_fraction": mode.te_fraction, "family": mode.family, "marginal": bool(marginal)}


def _distinct(found: list[tuple[int, complex, np.ndarray]]) -> list[tuple[complex, np.ndarray]]:
    """Eigenpairs found by several shifts, each kept once.

    Eigenvalues are grouped when they agree to 1e-8 (relative); a group holds
    as many distinct modes as the one shift that returned the most of them
    (a degenerate pair comes back twice from one shift), taken from that shift.
    """
    order = sorted(range(len(found)), key=lambda i: (found[i][1].real, found[i][1].imag))
    groups: list[list[int]] = []
    for i in order:
        value = found[i][1]
        for group in groups:
            if abs(found[group[0]][1] - value) <= 1e-8 * max(1.0, abs(value)):
                group.append(i)
                break
        else:
            groups.append([i])
    distinct = []
    for group in groups:
        by_shift: dict[int, list[int]] = {}
        for i in group:
            by_shift.setdefault(found[i][0], []).append(i)
        best = max(by_shift.values(), key=len)
        distinct += [(found[i][1], found[i][2]) for i in best]
    return distinct


def references(cases: list[SearchCase], refresh: bool, jobs: int) -> dict[str, dict[str, Any]]:
    cache: dict[str, Any] = {}
    if CACHE.exists() and not refresh:
        try:
            cache = json.loads(CACHE.read_text())
        except json.JSONDecodeError:
            cache = {}
    keys = {}
    for case in cases:
        solver = ModeSolver(case.structure, case.grid, **case.solve_options)
        keys[case.name] = fingerprint(case, solver, setup_of(solver, case.wavelength))
    todo = [c for c in cases if keys[c.name] not in cache]
    if todo:
        print(f"computing {len(todo)} reference{'s' if len(todo) != 1 else ''} with SciPy "
              f"({', '.join(c.name for c in todo)}) ...", file=sys.stderr, flush=True)
        with ProcessPoolExecutor(max_workers=max(1, min(jobs, len(todo)))) as pool:
            for case, record in zip(todo, pool.map(reference, todo)):
                record["fingerprint"] = keys[case.name]
                cache[keys[case.name]] = record
                print(f"  {case.name}: {len(record['guided'])} guided, {record['eigenpairs']} eigenpairs at "
                      f"{len(record['shifts'])} shifts, {record['seconds']:.1f} s", file=sys.stderr, flush=True)
        CACHE.parent.mkdir(parents=True, exist_ok=True)
        CACHE.write_text(json.dumps(cache, indent=1, sort_keys=True))
    return {c.name: cache[keys[c.name]] for c in cases}


# Timed calls, each in a child process -------------------------------------------------------------


def _warm_up() -> None:
    tessaline.solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=1, neff_guess=2.5)


def worker_default(case: SearchCase) -> dict[str, Any]:
    _warm_up()
    start = time.perf_counter()
    modes = tessaline.solve(case.structure, case.grid, case.wavelength, **case.solve_options)
    seconds = time.perf_counter() - start
    return {
        "seconds": seconds,
        "modes": [{"label": m.label, "re": m.neff.real, "im": m.neff.imag, "kind": m.kind,
                   "pml_fraction": m.pml_fraction, "te_fraction": m.te_fraction} for m in modes],
        "omitted": [{"re": m.neff.real, "im": m.neff.imag, "kind": m.kind} for m in modes.omitted],
        "requests": [[int(r[0]), float(r[1])] for r in getattr(modes, "requests", [])],
        "notes": list(modes.notes),
        "cladding": modes.cladding_index,
    }


def worker_single(case: SearchCase, count: int, shift: float) -> dict[str, Any]:
    _warm_up()
    start = time.perf_counter()
    solver = ModeSolver(case.structure, case.grid, **case.solve_options)
    _ = solver.raster
    raster_seconds = time.perf_counter() - start
    setup = setup_of(solver, case.wavelength)
    with build_problem(solver, setup) as problem:
        settings = EngineSettings(krylov_dim=min(KRYLOV, problem.unknowns))
        result = problem.solve(count, shift, "+", settings=settings)
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "raster_seconds": raster_seconds,
            "neffs": [[complex(v).real, complex(v).imag] for v in result.solution.neffs],
            "applications": result.statistics.applications}


def run_child(args: list[str], timeout: float) -> dict[str, Any] | None:
    """A worker of this script in a child process; None when it ran out of time."""
    try:
        out = subprocess.run([sys.executable, str(Path(__file__).resolve()), *args], capture_output=True, text=True,
                             timeout=timeout, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["exit code " + str(out.returncode)])[-1]}
    return json.loads(out.stdout.strip().splitlines()[-1])


# Comparison and the table ------------------------------------------------------------------------


def match(expected: list[dict[str, Any]], found: list[dict[str, Any]]) -> tuple[list[tuple[int, int]], list[int],
                                                                                   list[int]]:
    """Pairs (expected, found) closer than MATCH, nearest first; then the unmatched of each side."""
    candidates = sorted(
        (abs(complex(e["re"], e["im"]) - complex(f["re"], f["im"])), i, j)
        for i, e in enumerate(expected) for j, f in enumerate(found))
    pairs, used_e, used_f = [], set(), set()
    for distance, i, j in candidates:
        if distance > MATCH:
            break
        if i in used_e or j in used_f:
            continue
        pairs.append((i, j))
        used_e.add(i)
        used_f.add(j)
    return (sorted(pairs), [i for i in range(len(expected)) if i not in used_e],
            [j for j in range(len(found)) if j not in used_f])


def single_shift(record: dict[str, Any]) -> tuple[int, float]:
    """Mode count and shift of the one solve that knows the answer."""
    guided = record["guided"]
    if not guided:
        return 2, record["top"]
    highest = max(m["re"] for m in guided)
    return len(guided), highest + 0.05 * (highest - record["floor"])


def fmt_neff(re: float, im: float) -> str:
    return f"{re:.5f}" + (f"{im:+.1e}j" if abs(im) >= 5e-7 else "")


def fmt_expected(mode: dict[str, Any]) -> str:
    return f"{mode['family']} {fmt_neff(mode['re'], mode['im'])}" + ("*" if mode["marginal"] else "")


def compare(expected: list[dict[str, Any]], default: dict[str, Any] | None) -> tuple[str, str]:
    """The 'found' cell and the verdict on the default call."""
    if default is None:
        return "-", "timeout"
    if "error" in default:
        return "-", "error: " + default["error"][:70]
    found = default["modes"]
    pairs, missed, extra = match(expected, found)
    problems = []
    if missed:
        problems.append("missed " + ", ".join(fmt_expected(expected[i]) for i in missed))
    if extra:
        problems.append("not guided: " + ", ".join(f"{found[j]['label']} {fmt_neff(found[j]['re'], found[j]['im'])}"
                                                  for j in extra))
    # Labels are checked for clearly polarised modes only: not for hybrid ones, nor for a degenerate
    # pair, whose two members any rotation mixes.
    degenerate = {i for i, a in enumerate(expected) for k, b in enumerate(expected)
                  if i != k and abs(complex(a["re"], a["im"]) - complex(b["re"], b["im"])) < 1e-5}
    mislabelled = [(i, j) for i, j in pairs if i not in degenerate and abs(expected[i]["te_fraction"] - 0.5) > 0.3
                   and not found[j]["label"].removeprefix("L").startswith(expected[i]["family"])]
    if mislabelled:
        problems.append("labels: " + ", ".join(f"{found[j]['label']} is {expected[i]['family']}-like"
                                               for i, j in mislabelled))
    return str(len(found)), "; ".join(problems) or "ok"


def print_row(cells: tuple[str, ...]) -> None:
    widths = (16, 4, 6, 10, 10, 8, 7)
    text = [cells[0].ljust(widths[0])] + [c.rjust(w) for c, w in zip(cells[1:-1], widths[1:])] + [cells[-1]]
    print("  ".join(text), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", nargs="+", default=None, help="names of the cases to run (default: all)")
    parser.add_argument("--timeout", type=float, default=180.0, help="seconds allowed to each default call")
    parser.add_argument("--refresh", action="store_true", help="recompute the references")
    parser.add_argument("--reference-only", action="store_true", help="print the references and stop")
    parser.add_argument("--jobs", type=int, default=max(1, min(6, (os.cpu_count() or 2) // 2)),
                        help="reference computations in parallel")
    parser.add_argument("--worker", choices=("default", "single"), help=argparse.SUPPRESS)
    parser.add_argument("--case", help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--shift", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker == "default":
        print(json.dumps(worker_default(case_by_name(args.case))))
        return
    if args.worker == "single":
        print(json.dumps(worker_single(case_by_name(args.case), args.count, args.shift)))
        return

    cases = list(CASES) if args.cases is None else [case_by_name(n) for n in args.cases]
    refs = references(cases, args.refresh, args.jobs)
    print(f"tessaline {tessaline.__version__} from {Path(tessaline.__file__).parent}; default calls stopped after "
          f"{args.timeout:g} s; {os.cpu_count()} cores, OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}")
    print()
    print("Expected guided modes, from SciPy shift-invert on the exported operator (same grid); "
          "* near the threshold (>0.2 % in the PML, or more loss than the materials give):")
    for case in cases:
        r = refs[case.name]
        threshold = f"above {r['floor']:.5f}"
        if r["slab"] is not None:
            threshold += (f" (slab TE0: closed form {r['slab']['closed_form']:.5f}, on the grid "
                          f"{r['slab']['on_grid']:.5f})")
        modes = ", ".join(fmt_expected(m) for m in r["guided"]) or "none"
        shifts = f"{len(r['shifts'])} shift{'s' if len(r['shifts']) != 1 else ''}"
        print(f"  {case.name:16s} {r['cells'][0]}x{r['cells'][1]} cells, {r['formulation']}, {r['unknowns']} unknowns, "
              f"{shifts}; {threshold}: {len(r['guided'])}: {modes}")
        if r["rejected_near"]:
            print(f"  {'':16s} not guided, near the threshold: " + ", ".join(
                f"{m['family']} {fmt_neff(m['re'], m['im'])} ({100 * m['pml_share']:.1f} % in the PML)"
                for m in r["rejected_near"]))
    if args.reference_only:
        return
    print()
    print("exp: expected guided modes; found: modes the default call returned; default s: its wall time;")
    print("1 solve s: rasterising + one engine solve asked for exp modes (2 without a guided mode) at the right shift.")
    print()
    print_row(("case", "exp", "found", "default s", "1 solve s", "ratio", "check"))
    details = []
    for case in cases:
        r = refs[case.name]
        expected = r["guided"]
        count, shift = single_shift(r)
        single = run_child(["--worker", "single", "--case", case.name, "--count", str(count), "--shift", repr(shift)],
                           timeout=max(600.0, args.timeout))
        default = run_child(["--worker", "default", "--case", case.name], timeout=args.timeout)
        found_text, check = compare(expected, default)
        if not case.guided and expected:
            check += " (the reference finds guided modes in a case built to have none)"
        single_ok = single is not None and "error" not in single
        single_text = f"{single['seconds']:.2f}" if single_ok else "error"
        if single_ok and expected:
            _, missed, _ = match(expected, [{"re": a, "im": b} for a, b in single["neffs"]])
            if missed:
                check += f" (the single solve found only {len(expected) - len(missed)} of them)"
        default_ok = default is not None and "error" not in default
        default_text = f"{default['seconds']:.2f}" if default_ok else ("timeout" if default is None else "error")
        ratio = f"{default['seconds'] / single['seconds']:.1f}" if default_ok and single_ok else "-"
        print_row((case.name, str(len(expected)), found_text, default_text, single_text, ratio, check))
        line = f"  {case.name:16s} expected " + (", ".join(fmt_expected(m) for m in expected) or "none")
        if default_ok:
            line += "; found " + (", ".join(f"{m['label']} {fmt_neff(m['re'], m['im'])}" for m in default["modes"])
                                  or "none")
            if default["requests"]:
                line += "; requests " + " ".join(f"{c}@{s:.4f}" for c, s in default["requests"])
        if single_ok:
            line += f"; 1 solve: {count}@{shift:.4f}, raster {single['raster_seconds']:.2f} s"
        details.append(line)
    print()
    print("Per case: expected modes, modes found by the default call, its requests to the engine (modes@shift):")
    for line in details:
        print(line)


if __name__ == "__main__":
    main()
