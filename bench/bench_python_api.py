"""Default solve of the silicon strip against SciPy's shift-invert ARPACK on the same operator.

For 100 x 100 and 200 x 200 cells, times ``tessaline.solve`` with its defaults
(all guided modes) and ``scipy.sparse.linalg.eigs(sigma=...)`` asked for 4
modes near the top index (-3.48^2) with Krylov dimension 32 and tolerance
1e-10, on the diagonal operator rebuilt here exactly as the core builds it
(derivative matrices with electric low walls, the PML stretching with the
solver's omega, scaling by 1/k0). Prints a table; the guided effective indices
must agree.

Run: ``python3 bench/bench_python_api.py`` (after ``bash scripts/setup.sh``).
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as sla

from tessaline import examples, solve
from tessaline.engine.pml import engine_omega
from tessaline.engine.session import Session
from tessaline.solver.mode_solver import ModeSolver

ETA0 = 376.7303136668535
EPS0_UM = 8.854187812800384e-18  # F/um


def derivative_1d(steps_f, steps_b, pmc):
    """Forward and backward differences along one axis, low wall of the given kind."""
    n = len(steps_f)
    forward = sp.diags([-1.0 / steps_f, 1.0 / steps_f[:-1]], [0, 1], shape=(n, n), format="lil")
    backward = sp.diags([1.0 / steps_b, -1.0 / steps_b[1:]], [0, -1], shape=(n, n), format="lil")
    if not pmc:
        forward[0, 0] = 0.0
    backward[0, 0] = 2.0 / steps_b[0] if pmc else 0.0
    return forward.tocsr(), backward.tocsr()


def stretch(kind, steps, npml, dmin, q_low, q_high, omega, sigma_max=2.0, kappa_min=1.0, kappa_max=3.0, order=3):
    """PML stretch factors of one axis on the forward ("f") or backward ("b") lines."""
    count = len(steps)
    s = np.ones(count, dtype=complex)
    for i in range(count):
        if kind == "f":
            low, high = dmin and i < npml, i >= count - npml
            depth = npml - i - 0.5 if low else i - (count - npml) + 0.5
        else:
            low, high = dmin and i < npml, i > count - npml
            depth = npml - i if low else i - (count - npml)
        if not (low or high):
            continue
        delta, q = (steps[0], q_low) if low else (steps[-1], q_high)
        p = (depth / npml) ** order
        sigma = sigma_max / (delta * ETA0) * p
        s[i] = kappa_min + (kappa_max - kappa_min) * p + 1j * sigma * q / (omega * EPS0_UM)
    return s


def side_factors(eps, mu, nx, ny, npml_x, npml_y):
    """1/n of the mean material of each PML side: x-low, x-high, y-low, y-high."""
    ix, iy = np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij")
    regions = [ix < npml_x, ix >= max(nx - npml_x, 0) + 1, iy < npml_y, iy >= max(ny - npml_y, 0) + 1]
    factors = []
    for region in regions:
        means = [np.concatenate([t[c][region] for c in range(3)]).mean() for t in (eps, mu)]
        factors.append(1.0 / np.sqrt(means[0] * means[1]))
    return factors


def diagonal_operator(grid, eps, mu, k0, npml, omega):
    """The core's 2N x 2N operator on (Ex, Ey); eps, mu: (3, nx, ny) diagonal components."""
    nx, ny = grid.shape
    dlf_x, dlf_y, dlb_x, dlb_y = grid.steps()
    fx, bx = derivative_1d(dlf_x, dlb_x, False)
    fy, by = derivative_1d(dlf_y, dlb_y, False)
    q = side_factors(eps, mu, nx, ny, npml[0], npml[1])
    fx = sp.diags(1.0 / stretch("f", dlf_x, npml[0], True, q[0], q[1], omega)) @ fx
    bx = sp.diags(1.0 / stretch("b", dlb_x, npml[0], True, q[0], q[1], omega)) @ bx
    fy = sp.diags(1.0 / stretch("f", dlf_y, npml[1], True, q[2], q[3], omega)) @ fy
    by = sp.diags(1.0 / stretch("b", dlb_y, npml[1], True, q[2], q[3], omega)) @ by
    ix, iy = sp.identity(nx, format="csr"), sp.identity(ny, format="csr")
    dxf, dxb = sp.kron(fx, iy) / k0, sp.kron(bx, iy) / k0
    dyf, dyb = sp.kron(ix, fy) / k0, sp.kron(ix, by) / k0

    def diag(values):
        return sp.diags(np.asarray(values).ravel())

    ie, im = diag(1.0 / eps[2]), diag(1.0 / mu[2])
    mu_cross = sp.bmat([[None, diag(mu[1])], [-diag(mu[0]), None]])
    eps_cross = sp.bmat([[None, diag(eps[1])], [-diag(eps[0]), None]])
    grad_eps_curl = sp.bmat([[-(dxf @ ie) @ dyb, (dxf @ ie) @ dxb], [-(dyf @ ie) @ dyb, (dyf @ ie) @ dxb]])
    grad_mu_curl = sp.bmat([[-(dxb @ im) @ dyf, (dxb @ im) @ dxf], [-(dyb @ im) @ dyf, (dyb @ im) @ dxf]])
    return sp.csc_matrix(mu_cross @ (eps_cross + grad_mu_curl) + grad_eps_curl @ eps_cross)


def scipy_modes(cells, wavelength, count=4):
    """SciPy shift-invert ARPACK near the top index; returns (neffs, seconds, operator solves)."""
    structure, grid = examples.silicon_strip(), examples.strip_grid(cells)
    solver = ModeSolver(structure, grid)
    raster = solver.raster
    session = Session(wavelength, "+")
    eps = np.array([raster.eps[i, i] for i in range(3)])
    mu = np.array([raster.mu[i, i] for i in range(3)])
    top = structure.max_index
    start = time.perf_counter()
    npml = solver.pml_cells(wavelength)
    operator = diagonal_operator(grid, eps, mu, session.k0, npml, engine_omega(wavelength, npml))
    sigma = -(top * top)
    solves = [0]
    lu = sla.splu(sp.csc_matrix(operator - sigma * sp.identity(operator.shape[0], format="csc")))

    def apply(v):
        solves[0] += 1
        return lu.solve(v)

    inverse = sla.LinearOperator(operator.shape, matvec=apply, dtype=complex)
    mu_values = sla.eigs(inverse, k=count, which="LM", ncv=32, tol=1e-10, return_eigenvectors=False)
    neffs = np.sqrt(-(sigma + 1.0 / mu_values))
    return neffs[np.argsort(-neffs.real)], time.perf_counter() - start, solves[0]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cells", type=int, nargs="+", default=[100, 200])
    parser.add_argument("--wavelength", type=float, default=1.55)
    args = parser.parse_args()
    header = ("grid", "scipy 4 modes s", "scipy solves", "tessaline s", "ratio", "guided neff", "same")
    widths = (9, 15, 12, 11, 6, 22, 4)
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)), flush=True)
    for cells in args.cells:
        start = time.perf_counter()
        modes = solve(examples.silicon_strip(), examples.strip_grid(cells), args.wavelength)
        ours = time.perf_counter() - start
        reference, theirs, solves = scipy_modes(cells, args.wavelength)
        guided = [complex(n) for n in reference if n.real > modes.cladding_index and abs(n.imag) < 1e-4]
        agree = len(guided) == len(modes) and all(abs(m.neff - n) < 1e-7 for m, n in zip(modes, guided))
        row = (f"{cells}x{cells}", f"{theirs:.2f}", str(solves), f"{ours:.2f}", f"{ours / theirs:.3f}",
               " ".join(f"{m.neff.real:.6f}" for m in modes), "yes" if agree else "NO")
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)), flush=True)


if __name__ == "__main__":
    main()
