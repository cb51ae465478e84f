"""Which eigen backend answers a solve, seen from Python."""

from __future__ import annotations

import pytest
from core_problems import k0_of, uniform_problem

from tessaline import _core

SOLVERS = [_core.solve_diagonal_sparse_py, _core.solve_tensorial_sparse_py]


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_well_posed_solve_uses_umfpack_with_arpack(solver):
    problem = uniform_problem(10, 8, 0.1, 0.1, lambda ix, iy, c: 2.25)
    problem.pmc_x = problem.pmc_y = True
    result = solver(*problem.args(2, 1.45), derivative_scale=1 / k0_of(1.0))
    assert result[6] == "umfpack_arpack" and len(result[0]) == 2


@pytest.mark.parametrize("solver,modes", [(SOLVERS[0], 1), (SOLVERS[1], 3)], ids=["diagonal", "tensorial"])
def test_operator_smaller_than_modes_plus_two_goes_to_the_native_backend(solver, modes):
    # One cell: the diagonal operator has 2 rows, the tensorial one 4.
    problem = uniform_problem(1, 1, 0.1, 0.1, lambda ix, iy, c: 2.25)
    result = solver(*problem.args(modes, 1.2))
    assert result[6] == "native_shift_invert"
    assert result[7] == (2 if solver is SOLVERS[0] else 4)
    assert len(result[0]) >= 1


def test_eigenvalues_beyond_the_inverse_tolerance_give_no_mode():
    # Steps of 1e-6 um without a derivative scale put every eigenvalue about 1e12
    # away from the shift: all Ritz values of the inverse fall below the tolerance,
    # both ARPACK backends fail their count and the native pass keeps nothing.
    problem = uniform_problem(6, 5, 1e-6, 1e-6, lambda ix, iy, c: 2.25)
    problem.pmc_x = problem.pmc_y = True
    result = _core.solve_diagonal_sparse_py(*problem.args(1, 1.5))
    assert result[0] == [] and result[6] == "sparse_shift_invert"
