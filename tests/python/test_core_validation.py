"""Failures a caller can provoke in a solve: each is a ValueError with its message."""

from __future__ import annotations

import pytest
from core_problems import uniform_problem, vacuum_tensor

from tessaline import _core

SOLVERS = [_core.solve_diagonal_sparse_py, _core.solve_tensorial_sparse_py]
NX, NY, D = 4, 3, 0.1


def base_args() -> dict:
    problem = uniform_problem(NX, NY, D, D, lambda ix, iy, c: 2.25)
    names = ["nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y", "eps_tensor", "mu_tensor",
             "num_modes", "neff_guess", "direction"]
    return dict(zip(names, problem.args(1, 1.2)))


def changed(**changes) -> dict:
    args = base_args()
    args.update(changes)
    return args


def short_zz() -> list:
    tensor = vacuum_tensor(NX * NY)
    tensor[8] = tensor[8][:-1]
    return tensor


CASES = [
    ("eight components", changed(eps_tensor=vacuum_tensor(NX * NY)[:8]), "tensor must contain 9 flattened components"),
    ("ten components", changed(mu_tensor=vacuum_tensor(NX * NY) + [[]]), "tensor must contain 9 flattened components"),
    ("zz one short", changed(eps_tensor=short_zz()), "tensor component length does not match grid shape"),
    ("pml without omega", changed(npml_x=2), "omega is required when num_pml is nonzero"),
    ("forward x list too long", changed(dlf_x=[D] * (NX + 1)),
     f"cell area vector length {(NX + 1) * NY} does not match grid size {NX * NY}"),
    ("zero area", changed(dlf_y=[D, 0.0, D]), "cell areas must be finite and positive"),
    ("nan area", changed(dlf_x=[D, float("nan"), D, D]), "cell areas must be finite and positive"),
    ("infinite area", changed(dlf_x=[D, float("inf"), D, D]), "cell areas must be finite and positive"),
    ("no modes", changed(num_modes=0), "num_modes must be positive"),
    ("backward y list short", changed(dlb_y=[D, D]), "step list dlb_y has 2 entries but ny = 3 needs at least 3"),
    ("forward x list short", changed(dlf_x=[D]), "step list dlf_x has 1 entries but nx = 4 needs at least 4"),
    ("pml thicker than x", changed(npml_x=5, omega=1e15),
     "npml_x = 5 exceeds the number of cells along x (nx = 4)"),
    ("pml thicker than y", changed(npml_y=4, omega=1e15),
     "npml_y = 4 exceeds the number of cells along y (ny = 3)"),
    ("cell count overflows", changed(nx=2 ** 40, ny=2 ** 40),
     f"grid of nx = {2 ** 40} by ny = {2 ** 40} cells is too large: nx*ny overflows"),
    # A product that fits 64 bits is not an overflow; no list that long can exist.
    ("cell count fits but lists cannot", changed(nx=2 ** 61, ny=3),
     f"step list dlf_x has 4 entries but nx = {2 ** 61} needs at least {2 ** 61}"),
]


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
@pytest.mark.parametrize("name,args,message", CASES, ids=[c[0] for c in CASES])
def test_invalid_problem_raises_value_error(solver, name, args, message):
    with pytest.raises(ValueError) as info:
        solver(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("solver,rows", [(SOLVERS[0], 2), (SOLVERS[1], 4)], ids=["diagonal", "tensorial"])
def test_initial_vector_of_wrong_length(solver, rows):
    with pytest.raises(ValueError, match="^initial vector length does not match matrix size$"):
        solver(**changed(initial_vector=[(1.0, 0.0)] * (rows * NX * NY + 1)))


@pytest.mark.parametrize("solver", SOLVERS, ids=["diagonal", "tensorial"])
def test_defaults_and_ignored_arguments(solver):
    # ARPACK draws its own start vector on every call when none is given, so the
    # default start is compared by tolerance and the rest with a fixed start.
    rows = (2 if solver is _core.solve_diagonal_sparse_py else 4) * NX * NY
    start = [(1.0, 0.01 * k) for k in range(rows)]
    plain = solver(**base_args())
    explicit = solver(**base_args(), derivative_scale=None, npml_x=0, npml_y=0, pml_sigma_max=2.0,
                      pml_kappa_min=1.0, pml_kappa_max=3.0, pml_order=3, dmin_pml_x=True, dmin_pml_y=True,
                      omega=None, krylov_dim=32, initial_vector=None)
    assert complex(*plain[0][0]) == pytest.approx(complex(*explicit[0][0]), abs=1e-9)
    assert plain[6:] == explicit[6:]
    fixed = solver(**base_args(), initial_vector=start)
    with_omega = solver(**base_args(), omega=1.2e15, initial_vector=start)
    assert fixed == with_omega


def test_module_stays_usable_after_failures():
    for _ in range(3):
        with pytest.raises(ValueError):
            _core.solve_diagonal_sparse_py(**changed(num_modes=0))
        with pytest.raises(TypeError):
            _core.solve_diagonal_sparse_py(**base_args(), bogus=1)
    assert len(_core.solve_diagonal_sparse_py(**base_args())[0]) == 1

