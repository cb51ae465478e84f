"""Type stub of the compiled core ``tessaline._core``.

Cell order of every per-cell list: k = iy + ny*ix (y fastest). Lengths in
micrometres, omega in rad/s. Complex numbers travel as ``(re, im)`` tuples.
"""

from collections.abc import Sequence

__all__: list[str]

_Pair = tuple[float, float]
_Tensor = Sequence[Sequence[_Pair]]

# (neffs, fields [Ex, Ey, Ez, Hx, Hy, Hz] each per mode per cell, residuals,
#  power_magnitudes, self_overlaps, max_cross_overlap, backend, operator_rows, operator_nnz)
_Result = tuple[
    list[_Pair],
    list[list[list[_Pair]]],
    list[float],
    list[float],
    list[_Pair],
    float,
    str,
    int,
    int,
]

def solve_diagonal_sparse_py(
    nx: int,
    ny: int,
    dlf_x: Sequence[float],
    dlf_y: Sequence[float],
    dlb_x: Sequence[float],
    dlb_y: Sequence[float],
    pmc_x: bool,
    pmc_y: bool,
    eps_tensor: _Tensor,
    mu_tensor: _Tensor,
    num_modes: int,
    neff_guess: float,
    direction: str,
    derivative_scale: float | None = None,
    npml_x: int = 0,
    npml_y: int = 0,
    pml_sigma_max: float = 2.0,
    pml_kappa_min: float = 1.0,
    pml_kappa_max: float = 3.0,
    pml_order: int = 3,
    dmin_pml_x: bool = True,
    dmin_pml_y: bool = True,
    omega: float | None = None,
    krylov_dim: int = 32,
    initial_vector: Sequence[_Pair] | None = None,
) -> _Result:
    """Modes of diagonal materials from the two-component (Ex, Ey) operator."""

def solve_tensorial_sparse_py(
    nx: int,
    ny: int,
    dlf_x: Sequence[float],
    dlf_y: Sequence[float],
    dlb_x: Sequence[float],
    dlb_y: Sequence[float],
    pmc_x: bool,
    pmc_y: bool,
    eps_tensor: _Tensor,
    mu_tensor: _Tensor,
    num_modes: int,
    neff_guess: float,
    direction: str,
    derivative_scale: float | None = None,
    npml_x: int = 0,
    npml_y: int = 0,
    pml_sigma_max: float = 2.0,
    pml_kappa_min: float = 1.0,
    pml_kappa_max: float = 3.0,
    pml_order: int = 3,
    dmin_pml_x: bool = True,
    dmin_pml_y: bool = True,
    omega: float | None = None,
    krylov_dim: int = 32,
    initial_vector: Sequence[_Pair] | None = None,
) -> _Result:
    """Modes of full 3x3 tensors from the four-component (Ex, Ey, Hx, Hy) operator."""

def has_umfpack_backend_py() -> bool:
    """Whether the UMFPACK-backed eigen backend was compiled in."""
