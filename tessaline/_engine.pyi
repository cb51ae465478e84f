"""Type stub of the native engine ``tessaline._engine``.

Arrays cross as buffers: steps are float64 (micrometres), ``eps`` and ``mu``
complex128 shaped ``(3, 3, nx, ny)`` in C order, so that cell ``(ix, iy)`` is
entry ``k = iy + ny*ix`` of every component. Results are raw bytearrays that
:mod:`tessaline.engine` views as NumPy arrays.
"""

from typing import Any

from numpy.typing import ArrayLike

class Problem:
    @property
    def unknowns(self) -> int: ...
    @property
    def nnz(self) -> int: ...
    @property
    def formulation(self) -> str: ...
    @property
    def has_factors(self) -> bool: ...
    def solve(
        self,
        num_modes: int,
        neff_guess: float,
        direction: str = "+",
        initial_vector: ArrayLike | None = None,
        krylov_dim: int = 32,
        tolerance: float = 1e-10,
        max_iterations: int = 0,
        refinement_steps: int = 0,
    ) -> dict[str, Any]: ...
    def refine(
        self,
        start_vectors: ArrayLike,
        neff_guess: float,
        preconditioner: Problem,
        preconditioner_neff: float,
        direction: str = "+",
        tolerance: float = 1e-11,
        max_applications: int = 20,
    ) -> dict[str, Any]: ...
    def release(self) -> None: ...
    def operator(self) -> dict[str, Any]: ...
    def __enter__(self) -> Problem: ...
    def __exit__(self, *exc_info: object) -> bool: ...

def build_problem(
    formulation: str,
    nx: int,
    ny: int,
    dlf_x: ArrayLike,
    dlf_y: ArrayLike,
    dlb_x: ArrayLike,
    dlb_y: ArrayLike,
    pmc_x: bool,
    pmc_y: bool,
    eps: ArrayLike,
    mu: ArrayLike,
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
) -> Problem: ...
def available_memory() -> float: ...
def assembly_memory_estimate(cells: float, tensorial: bool) -> float: ...
