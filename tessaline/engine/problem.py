"""The native engine: a waveguide eigenproblem built once and solved many times.

:class:`Problem` assembles the operator of one rasterised structure at one
wavelength and keeps the LU factors of its shifted form, so that asking for
more modes at the same effective-index guess, or from another start vector,
costs only the eigen iteration, and another guess only a numeric
refactorisation. Arrays cross into the C++ library as buffers; the interpreter
lock is released for all numeric work, so other Python threads run meanwhile,
and Ctrl-C stops a solve between two eigen iterations (a factorisation in
progress runs to its end first).

Every solve starts from the same deterministic vector unless given one, so
identical calls give bit-identical modes, in one process and across processes.
"""

from __future__ import annotations

from dataclasses import dataclass
from types import TracebackType
from typing import Any

import numpy as np
from numpy.typing import NDArray

import tessaline._engine as _engine
from tessaline.grids.grid import COMPONENTS, Grid
from tessaline.modes.mode_set import RawSolution

# Relative eigen residual ARPACK iterates to; the same as the core module's.
DEFAULT_TOLERANCE = 1e-10
# Relative eigen residual a refined mode is followed to. The effective index
# then agrees with a cold solve's to about 1e-13 (the strip's sweep at 100^2
# cells), well within DEFAULT_TOLERANCE; 1e-12 took 15 % more solves for the
# same agreement (measured).
REFINE_TOLERANCE = 1e-11


@dataclass(frozen=True)
class EngineSettings:
    """How the eigen iteration runs.

    Attributes
    ----------
    krylov_dim : int
        Krylov subspace dimension (ARPACK's ``ncv``), at least ``num_modes + 2``.
    tolerance : float
        Relative accuracy of the Ritz values.
    max_iterations : int
        Arnoldi restarts before giving up (0: ARPACK's usual limit). Modes that
        converged by then are returned; :attr:`SolveStatistics.converged` says how many.
    refinement_steps : int
        UMFPACK iterative refinement steps per shift-invert solve. Off by
        default: on waveguide operators it changes no effective index beyond
        1e-12 and no iteration count, and costs several times a plain solve.
    """

    krylov_dim: int = 32
    tolerance: float = DEFAULT_TOLERANCE
    max_iterations: int = 0
    refinement_steps: int = 0


@dataclass(frozen=True)
class SolveStatistics:
    """What one engine request cost: Ritz values converged, Arnoldi restarts,
    shift-invert solves, whether a numeric factorisation ran, the seconds of
    each phase and the memory estimate the request was checked against."""

    converged: int
    iterations: int
    applications: int
    factorised: bool
    analysis_seconds: float
    factor_seconds: float
    eigen_seconds: float
    modes_seconds: float
    estimated_peak_bytes: float


@dataclass(frozen=True, eq=False)
class EngineResult:
    """Modes of one request with its statistics.

    `ritz_estimates` are eigenvalue estimates of the operator from the eigen
    solver's last Krylov space, converged or not (``-neff**2`` for the
    diagonal formulation, ``neff`` for the tensorial one), and `ritz_bounds`
    their error bounds on the same scale: a sketch of the spectrum around the
    shift, including what did not converge within the iteration limit.
    """

    solution: RawSolution
    statistics: SolveStatistics
    ritz_estimates: NDArray[np.complex128]
    ritz_bounds: NDArray[np.float64]


def default_start_vector(n: int) -> NDArray[np.complex128]:
    """The start vector the engine uses when given none: entry t is
    ``sin(0.37 (t+1)) + i cos(0.53 (t+1))``, generic enough to have a component
    along every mode."""
    count = np.arange(1, n + 1, dtype=np.float64)
    return np.sin(0.37 * count) + 1j * np.cos(0.53 * count)


def _complex(raw: bytearray) -> NDArray[np.complex128]:
    return np.frombuffer(raw, dtype=np.complex128)


def _real(raw: bytearray) -> NDArray[np.float64]:
    return np.frombuffer(raw, dtype=np.float64)


def decode(raw: dict[str, object], grid: Grid) -> EngineResult:
    """Views the engine's raw buffers as arrays shaped per mode ``(nx, ny)``."""
    neffs = _complex(raw["neffs"])  # type: ignore[arg-type]
    count = neffs.size
    stacked = _complex(raw["fields"]).reshape((len(COMPONENTS), count) + grid.shape)  # type: ignore[arg-type]
    stacked.setflags(write=False)  # modes are values: their fields cannot change under them
    solution = RawSolution(
        neffs=neffs,
        fields={name: stacked[i] for i, name in enumerate(COMPONENTS)},
        residuals=_real(raw["residuals"]),  # type: ignore[arg-type]
        power_magnitudes=_real(raw["power_magnitudes"]),  # type: ignore[arg-type]
        self_overlaps=_complex(raw["self_overlaps"]),  # type: ignore[arg-type]
        max_cross_overlap=float(raw["max_cross_overlap"]),  # type: ignore[arg-type]
        backend=str(raw["backend"]),
        operator_rows=int(raw["operator_rows"]),  # type: ignore[call-overload]
        operator_nnz=int(raw["operator_nnz"]),  # type: ignore[call-overload]
    )
    statistics = SolveStatistics(
        converged=int(raw["converged"]),  # type: ignore[call-overload]
        iterations=int(raw["iterations"]),  # type: ignore[call-overload]
        applications=int(raw["applications"]),  # type: ignore[call-overload]
        factorised=bool(raw["factorised"]),
        analysis_seconds=float(raw["analysis_seconds"]),  # type: ignore[arg-type]
        factor_seconds=float(raw["factor_seconds"]),  # type: ignore[arg-type]
        eigen_seconds=float(raw["eigen_seconds"]),  # type: ignore[arg-type]
        modes_seconds=float(raw["modes_seconds"]),  # type: ignore[arg-type]
        estimated_peak_bytes=float(raw["estimated_peak_bytes"]),  # type: ignore[arg-type]
    )
    return EngineResult(solution, statistics, _complex(raw["ritz_estimates"]),  # type: ignore[arg-type]
                        _real(raw["ritz_bounds"]))  # type: ignore[arg-type]


class Problem:
    """One assembled eigenproblem on a grid, with its LU factors kept between solves.

    Parameters
    ----------
    grid : Grid
        The grid whose steps the operator is built on.
    eps, mu : ndarray, complex, shape (3, 3, nx, ny)
        Tensor component ``[i, j]`` at the position of field component ``i``.
    tensorial : bool
        The four-component formulation (full tensors) instead of the diagonal one.
    pmc : (bool, bool)
        Magnetic (instead of electric) walls at the low x and low y edges.
    npml : (int, int)
        PML cells per side.
    pml_low : (bool, bool)
        Whether the low sides carry a PML too.
    derivative_scale : float
        Factor of the derivative matrices (``1/k0`` makes the eigenvalues effective indices).
    omega : float or None
        Angular frequency the PML conductivity is divided by (rad/s); needed with a PML.

    Use it as a context manager, or call :meth:`release`, to free the factors
    as soon as they are no longer needed.
    """

    def __init__(self, grid: Grid, eps: NDArray[np.complex128], mu: NDArray[np.complex128], *, tensorial: bool,
                 pmc: tuple[bool, bool], npml: tuple[int, int], pml_low: tuple[bool, bool],
                 derivative_scale: float, omega: float | None) -> None:
        self.grid = grid
        nx, ny = grid.shape
        dlf_x, dlf_y, dlb_x, dlb_y = (np.ascontiguousarray(s, dtype=np.float64) for s in grid.steps())
        self._native = _engine.build_problem(
            "tensorial" if tensorial else "diagonal", nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, bool(pmc[0]),
            bool(pmc[1]), np.ascontiguousarray(eps, dtype=np.complex128),
            np.ascontiguousarray(mu, dtype=np.complex128), derivative_scale=float(derivative_scale),
            npml_x=int(npml[0]), npml_y=int(npml[1]), dmin_pml_x=bool(pml_low[0]), dmin_pml_y=bool(pml_low[1]),
            omega=omega)

    @property
    def unknowns(self) -> int:
        """Order of the operator: 2 (diagonal) or 4 (tensorial) unknowns per cell."""
        return int(self._native.unknowns)

    @property
    def nnz(self) -> int:
        """Stored entries of the operator."""
        return int(self._native.nnz)

    @property
    def has_factors(self) -> bool:
        return bool(self._native.has_factors)

    def solve(self, num_modes: int, neff_guess: float, direction: str = "+", *,
              settings: EngineSettings = EngineSettings(),
              initial_vector: NDArray[np.complex128] | None = None) -> EngineResult:
        """The `num_modes` modes nearest `neff_guess` (those that converged)."""
        start = None if initial_vector is None else np.ascontiguousarray(initial_vector, dtype=np.complex128)
        raw = self._native.solve(num_modes, neff_guess, direction, initial_vector=start,
                                 krylov_dim=settings.krylov_dim, tolerance=settings.tolerance,
                                 max_iterations=settings.max_iterations, refinement_steps=settings.refinement_steps)
        return decode(raw, self.grid)

    def refine(self, start_vectors: NDArray[np.complex128], neff_guess: float, preconditioner: Problem,
               preconditioner_neff: float, direction: str = "+", *, tolerance: float = REFINE_TOLERANCE,
               max_applications: int = 20) -> EngineResult:
        """The mode of this problem that `start_vectors` lead to, found
        without factorising this operator.

        `start_vectors`, shape ``(k, unknowns)`` (``1 <= k <= 8``) in engine
        unknown order, are the mode at nearby points, latest first: their span
        holds its extrapolation. A Davidson iteration follows the Ritz value
        of that span nearest `neff_guess` (the expected index), growing the
        space with the factors of `preconditioner` (another problem of the
        same order, or this one) at the shift of `preconditioner_neff`,
        factorised there on first use. Suited to a sweep, where the previous
        points' modes and factors are close. The result holds one mode, or
        none when the relative residual ``|A x - lambda x| / |lambda|`` has not
        met `tolerance` within `max_applications` preconditioner solves
        (``statistics`` says what was spent; :meth:`solve` is the way on).
        """
        starts = np.ascontiguousarray(start_vectors, dtype=np.complex128)
        raw = self._native.refine(starts, float(neff_guess), preconditioner._native, float(preconditioner_neff),
                                  direction, tolerance=tolerance, max_applications=max_applications)
        return decode(raw, self.grid)

    def operator(self) -> Any:
        """The eigen operator as a ``scipy.sparse.csc_array`` (needs SciPy).

        Its eigenvalues are ``-neff**2`` (diagonal formulation, unknowns Ex then
        Ey) or ``neff`` (tensorial: Ex, Ey, Hx, Hy), each block over the cells
        in the order ``k = iy + ny*ix``.
        """
        from scipy.sparse import csc_array

        raw = self._native.operator()
        return csc_array((np.frombuffer(raw["values"], dtype=np.complex128),
                          np.frombuffer(raw["row_indices"], dtype=np.int64),
                          np.frombuffer(raw["col_ptr"], dtype=np.int64)), shape=raw["shape"])

    def release(self) -> None:
        """Frees the LU factors now (the operator stays)."""
        self._native.release()

    def __enter__(self) -> Problem:
        return self

    def __exit__(self, exc_type: type[BaseException] | None, exc: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.release()
