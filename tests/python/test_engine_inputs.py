"""What build_problem and Problem.solve do with arguments a caller gets wrong.

Every wrong argument, whether of the wrong type, the wrong buffer layout, the
wrong length or out of range, is refused with a TypeError or ValueError that
says what is wrong (a MemoryError for sizes that cannot fit), before any work
and without a word on stdout or stderr; never the fatal internal-error class,
never a crash or a hang. The problem a refused request was made on stays
usable. A hypothesis fuzz test then throws mixtures of such values at both
calls on tiny grids.
"""

from __future__ import annotations

import numpy as np
import pytest
from conftest import CI_FUZZ_EXAMPLES
from hypothesis import given, note
from hypothesis import strategies as st

from tessaline import _engine

ORDINARY_ERRORS = (TypeError, ValueError, MemoryError)
NX, NY = 6, 5
CELLS = NX * NY
NAN, INF = float("nan"), float("inf")


def graded_tensor(nx, ny, base=2.25):
    """Diagonal complex128 tensor shaped (3, 3, nx, ny), different in every cell."""
    tensor = np.zeros((3, 3, nx, ny), dtype=np.complex128)
    grading = 0.1 * np.arange(nx * ny).reshape(nx, ny)
    for i in range(3):
        tensor[i, i] = base + 0.2 * i + grading
    return tensor


def unit_tensor(nx, ny):
    tensor = np.zeros((3, 3, nx, ny), dtype=np.complex128)
    for i in range(3):
        tensor[i, i] = 1.0
    return tensor


def valid_build(nx=NX, ny=NY):
    return {
        "formulation": "diagonal", "nx": nx, "ny": ny,
        "dlf_x": np.full(nx, 0.1), "dlf_y": np.full(ny, 0.12), "dlb_x": np.full(nx, 0.1), "dlb_y": np.full(ny, 0.12),
        "pmc_x": False, "pmc_y": False, "eps": graded_tensor(nx, ny), "mu": unit_tensor(nx, ny),
    }


def check_failure(call, expected, capfd, fatal_error_class):
    try:
        call()
    except fatal_error_class as error:  # noqa: PT017 - the point of the test
        pytest.fail(f"fatal internal error: {error}")
    except expected as error:
        assert str(error), f"{type(error).__name__} without a message"
    else:
        pytest.fail(f"accepted; expected {expected}")
    assert capfd.readouterr() == ("", "")


class IndexFails:
    """An integer-like object whose conversion raises."""

    def __index__(self):
        raise ZeroDivisionError("no index")


class Unrelated:
    pass


def _replace(**changes):
    return lambda arguments: {**arguments, **changes}


def _drop(name):
    return lambda arguments: {k: v for k, v in arguments.items() if k != name}


def _with_eps(transform):
    return lambda arguments: {**arguments, "eps": transform(arguments["eps"])}


def _with_step(name, transform):
    return lambda arguments: {**arguments, name: transform(arguments[name])}


def _set_item(values, index, value):
    values = values.copy()
    values[index] = value
    return values


BUILD_REJECTS = [
    # Types and buffer layouts.
    ("formulation unknown", _replace(formulation="full"), ValueError),
    ("formulation None", _replace(formulation=None), TypeError),
    ("formulation bytes", _replace(formulation=b"diagonal"), TypeError),
    ("nx a float", _replace(nx=6.0), TypeError),
    ("nx a bool", _replace(nx=True), TypeError),
    ("nx a str", _replace(nx="6"), TypeError),
    ("nx whose __index__ raises", _replace(nx=IndexFails()), ZeroDivisionError),
    ("pmc_x an int", _replace(pmc_x=1), TypeError),
    ("pmc_y a NumPy bool", _replace(pmc_y=np.bool_(False)), TypeError),
    ("steps a list", _with_step("dlf_x", list), TypeError),
    ("steps a tuple", _with_step("dlb_y", tuple), TypeError),
    ("steps float32", _with_step("dlf_y", lambda s: s.astype(np.float32)), TypeError),
    ("steps int64", _with_step("dlb_x", lambda s: s.astype(np.int64)), TypeError),
    ("steps complex", _with_step("dlb_x", lambda s: s.astype(np.complex128)), TypeError),
    ("steps big-endian", _with_step("dlf_x", lambda s: s.astype(">f8")), TypeError),
    ("steps non-contiguous", _with_step("dlf_x", lambda s: np.repeat(s, 2)[::2]), TypeError),
    ("steps bytes", _with_step("dlf_x", lambda s: s.tobytes()), TypeError),
    ("steps None", _replace(dlf_y=None), TypeError),
    ("eps a nested list", _with_eps(lambda e: e.tolist()), TypeError),
    ("eps float64", _with_eps(lambda e: e.real.copy()), TypeError),
    ("eps complex64", _with_eps(lambda e: e.astype(np.complex64)), TypeError),
    ("eps big-endian", _with_eps(lambda e: e.astype(">c16")), TypeError),
    ("eps in Fortran order", _with_eps(np.asfortranarray), TypeError),
    ("eps non-contiguous", _with_eps(lambda e: np.repeat(e, 2, axis=3)[..., ::2]), TypeError),
    ("eps transposed view", _with_eps(lambda e: e.transpose(1, 0, 2, 3)), TypeError),
    ("eps of objects", _with_eps(lambda e: e.astype(object)), TypeError),
    ("eps bytes", _with_eps(lambda e: e.tobytes()), TypeError),
    ("mu None", _replace(mu=None), TypeError),
    ("mu an unrelated object", _replace(mu=Unrelated()), TypeError),
    ("npml_x a float", _replace(npml_x=2.0, omega=1e15), TypeError),
    ("pml_order a float", _replace(npml_x=2, omega=1e15, pml_order=3.0), TypeError),
    ("omega a str", _replace(npml_x=2, omega="1e15"), TypeError),
    ("derivative_scale complex", _replace(derivative_scale=1j), TypeError),
    ("dmin_pml_x None", _replace(dmin_pml_x=None), TypeError),
    # Lengths and sizes.
    ("eps one cell short", _with_eps(lambda e: e[:, :, :, :-1].copy()), ValueError),
    ("eps empty", _with_eps(lambda e: e[:, :, :0].copy()), ValueError),
    ("eps of 8 components", _with_eps(lambda e: e.reshape(9, -1)[:8].copy()), ValueError),
    ("mu twice too long", lambda a: {**a, "mu": np.concatenate([a["mu"], a["mu"]])}, ValueError),
    ("dlf_x one step short", _with_step("dlf_x", lambda s: s[:-1].copy()), ValueError),
    ("dlb_y empty", _with_step("dlb_y", lambda s: s[:0].copy()), ValueError),
    ("nx negative", _replace(nx=-1), ValueError),
    ("ny 10**30", _replace(ny=10**30), ValueError),
    ("nx -10**30", _replace(nx=-10**30), ValueError),
    ("nx 2**63", _replace(nx=2**63), ValueError),
    ("nx * ny overflows", _replace(nx=2**62, ny=4), ValueError),
    ("nx 2**40 without the cells", _replace(nx=2**40, ny=1), ValueError),
    ("no cells", lambda a: {**valid_build(0, NY)}, ValueError),
    ("one cell, two unknowns", lambda a: {**valid_build(1, 1)}, ValueError),
    ("npml_x beyond nx", _replace(npml_x=NX + 1, omega=1e15), ValueError),
    ("npml_y 10**30", _replace(npml_y=10**30, omega=1e15), ValueError),
    ("npml_x negative", _replace(npml_x=-2, omega=1e15), ValueError),
    ("PML without omega", _replace(npml_x=2), ValueError),
    ("pml_order 65", _replace(npml_x=2, omega=1e15, pml_order=65), ValueError),
    ("pml_order negative", _replace(npml_x=2, omega=1e15, pml_order=-1), ValueError),
    # Non-finite and non-positive steps.
    ("a NaN step", _with_step("dlf_x", lambda s: _set_item(s, 2, NAN)), ValueError),
    ("an infinite step", _with_step("dlf_y", lambda s: _set_item(s, 0, INF)), ValueError),
    ("a zero step", _with_step("dlf_x", lambda s: _set_item(s, -1, 0.0)), ValueError),
    # Binding.
    ("unknown keyword", _replace(num_modes=1), TypeError),
    ("missing eps", _drop("eps"), TypeError),
    ("missing formulation", _drop("formulation"), TypeError),
]


@pytest.mark.parametrize("change, expected", [(c, e) for _, c, e in BUILD_REJECTS],
                         ids=[name for name, _, _ in BUILD_REJECTS])
def test_build_problem_refuses(change, expected, capfd, fatal_error_class):
    arguments = change(valid_build())
    check_failure(lambda: _engine.build_problem(**arguments), expected, capfd, fatal_error_class)


@pytest.mark.parametrize("arguments, expected", [
    pytest.param(("diagonal",), TypeError, id="one positional"),
    pytest.param(tuple(valid_build().values()) + (None,) * 10 + (1.0,), TypeError, id="22 positionals"),
], )
def test_build_problem_positional_binding(arguments, expected, capfd, fatal_error_class):
    check_failure(lambda: _engine.build_problem(*arguments), expected, capfd, fatal_error_class)


def test_build_problem_refuses_a_value_given_twice(capfd, fatal_error_class):
    arguments = valid_build()
    check_failure(lambda: _engine.build_problem(*arguments.values(), formulation="diagonal"), TypeError, capfd,
                  fatal_error_class)


# Values a problem may be built with but whose operator is not finite: the
# solve refuses them (a ValueError), never returning NaN modes.
NON_FINITE_OPERATORS = [
    ("NaN permittivity", _with_eps(lambda e: np.where(e != 0, NAN, 0).astype(np.complex128))),
    ("one infinite permittivity", _with_eps(lambda e: _set_item(e, (2, 2, 1, 1), INF))),
    ("NaN omega", _replace(npml_x=2, omega=NAN)),
    ("NaN derivative scale", _replace(derivative_scale=NAN)),
    ("infinite sigma", _replace(npml_x=2, omega=1e15, pml_sigma_max=INF)),
    ("NaN kappa", _replace(npml_y=2, omega=1e15, pml_kappa_min=NAN)),
]


@pytest.mark.parametrize("change", [c for _, c in NON_FINITE_OPERATORS], ids=[n for n, _ in NON_FINITE_OPERATORS])
@pytest.mark.parametrize("formulation", ["diagonal", "tensorial"])
def test_non_finite_operators_are_refused_by_build_or_solve(change, formulation, capfd, fatal_error_class):
    arguments = change({**valid_build(), "formulation": formulation})

    def build_and_solve():
        _engine.build_problem(**arguments).solve(1, 1.6)

    check_failure(build_and_solve, ValueError, capfd, fatal_error_class)


# ---------------------------------------------------------------------------
# Requests

UNKNOWNS = 2 * CELLS


@pytest.fixture(scope="module")
def problem():
    return _engine.build_problem(**valid_build())


SOLVE_REJECTS = [
    ("num_modes 0", (0, 1.6), {}, ValueError),
    ("num_modes negative", (-1, 1.6), {}, ValueError),
    ("num_modes one beyond unknowns - 2", (UNKNOWNS - 1, 1.6), {}, ValueError),
    ("num_modes the unknowns", (UNKNOWNS, 1.6), {}, ValueError),
    ("num_modes 2**63 - 1", (2**63 - 1, 1.6), {}, ValueError),
    ("num_modes 10**30", (10**30, 1.6), {}, ValueError),
    ("num_modes a float", (1.0, 1.6), {}, TypeError),
    ("num_modes a bool", (True, 1.6), {}, TypeError),
    ("num_modes None", (None, 1.6), {}, TypeError),
    ("neff_guess NaN", (1, NAN), {}, ValueError),
    ("neff_guess infinite", (1, INF), {}, ValueError),
    ("neff_guess -infinite", (1, -INF), {}, ValueError),
    ("neff_guess 10**400", (1, 10**400), {}, (TypeError, ValueError, OverflowError)),
    ("neff_guess a str", (1, "1.6"), {}, TypeError),
    ("neff_guess complex", (1, 1.6j), {}, TypeError),
    ("neff_guess None", (1, None), {}, TypeError),
    ("neff_guess so large the shift-invert overflows", (1, 1e300), {}, ValueError),
    ("direction unknown", (1, 1.6, "x"), {}, ValueError),
    ("direction a word", (1, 1.6, "forward"), {}, ValueError),
    ("direction empty", (1, 1.6, ""), {}, ValueError),
    ("direction None", (1, 1.6, None), {}, TypeError),
    ("direction bytes", (1, 1.6, b"+"), {}, TypeError),
    ("direction a lone surrogate", (1, 1.6, "\ud800"), {}, (TypeError, ValueError)),
    ("krylov_dim 10**30", (1, 1.6), {"krylov_dim": 10**30}, ValueError),
    ("krylov_dim 2**40", (1, 1.6), {"krylov_dim": 2**40}, ValueError),
    ("krylov_dim negative", (1, 1.6), {"krylov_dim": -1}, ValueError),
    ("krylov_dim a float", (1, 1.6), {"krylov_dim": 32.0}, TypeError),
    ("initial vector one short", (1, 1.6), {"initial_vector": np.ones(UNKNOWNS - 1, complex)}, ValueError),
    ("initial vector one long", (1, 1.6), {"initial_vector": np.ones(UNKNOWNS + 1, complex)}, ValueError),
    ("initial vector empty", (1, 1.6), {"initial_vector": np.ones(0, complex)}, ValueError),
    ("initial vector zero", (1, 1.6), {"initial_vector": np.zeros(UNKNOWNS, complex)}, ValueError),
    ("initial vector NaN", (1, 1.6), {"initial_vector": np.full(UNKNOWNS, NAN, complex)}, ValueError),
    ("initial vector with one infinity", (1, 1.6),
     {"initial_vector": _set_item(np.ones(UNKNOWNS, complex), 3, INF)}, ValueError),
    ("initial vector float64", (1, 1.6), {"initial_vector": np.ones(UNKNOWNS)}, TypeError),
    ("initial vector a list", (1, 1.6), {"initial_vector": [1 + 0j] * UNKNOWNS}, TypeError),
    ("initial vector non-contiguous", (1, 1.6), {"initial_vector": np.ones(2 * UNKNOWNS, complex)[::2]}, TypeError),
    ("initial vector complex64", (1, 1.6), {"initial_vector": np.ones(UNKNOWNS, np.complex64)}, TypeError),
    ("tolerance NaN", (1, 1.6), {"tolerance": NAN}, ValueError),
    ("tolerance negative", (1, 1.6), {"tolerance": -1e-10}, ValueError),
    ("tolerance infinite", (1, 1.6), {"tolerance": INF}, ValueError),
    ("tolerance a str", (1, 1.6), {"tolerance": "1e-10"}, TypeError),
    ("max_iterations negative", (1, 1.6), {"max_iterations": -1}, ValueError),
    ("max_iterations 2**31", (1, 1.6), {"max_iterations": 2**31}, ValueError),
    ("max_iterations 10**30", (1, 1.6), {"max_iterations": 10**30}, ValueError),
    ("refinement_steps 101", (1, 1.6), {"refinement_steps": 101}, ValueError),
    ("refinement_steps negative", (1, 1.6), {"refinement_steps": -1}, ValueError),
    ("unknown keyword", (1, 1.6), {"modes": 1}, TypeError),
    ("missing neff_guess", (1,), {}, TypeError),
    ("nothing", (), {}, TypeError),
    ("nine positionals", (1, 1.6, "+", None, 32, 1e-10, 0, 0, 0), {}, TypeError),
    ("num_modes twice", (1, 1.6), {"num_modes": 1}, TypeError),
]


@pytest.mark.parametrize("args, kwargs, expected", [(a, k, e) for _, a, k, e in SOLVE_REJECTS],
                         ids=[name for name, _, _, _ in SOLVE_REJECTS])
def test_solve_refuses(problem, args, kwargs, expected, capfd, fatal_error_class):
    check_failure(lambda: problem.solve(*args, **kwargs), expected, capfd, fatal_error_class)
    # The problem is as usable as before.
    result = problem.solve(1, 1.6)
    assert np.frombuffer(result["neffs"], dtype=np.complex128).size == 1


@pytest.mark.parametrize("args, kwargs", [
    pytest.param((UNKNOWNS - 2, 1.6), {}, id="num_modes unknowns - 2"),
    pytest.param((1, 1.6), {"krylov_dim": 2**31 - 1}, id="krylov_dim beyond the unknowns"),
    pytest.param((2, 1.6), {"krylov_dim": 0}, id="krylov_dim 0"),
    pytest.param((1, 1.6), {"tolerance": 0.0}, id="tolerance 0"),
    pytest.param((1, 1.6), {"max_iterations": 1}, id="one restart"),
    pytest.param((1, 1.6), {"refinement_steps": 100}, id="refinement_steps 100"),
    pytest.param((np.int64(2), np.float32(1.6), "-"), {}, id="NumPy scalars"),
    pytest.param((1, -1.6), {}, id="negative guess"),
])
def test_solve_accepts_edge_values(problem, args, kwargs, capfd):
    raw = problem.solve(*args, **kwargs)
    count = np.frombuffer(raw["neffs"], dtype=np.complex128).size
    assert 0 <= count <= int(args[0])
    assert len(raw["fields"]) == 6 * count * CELLS * 16
    assert capfd.readouterr() == ("", "")


def test_problem_type_cannot_be_instantiated_directly():
    with pytest.raises(TypeError):
        _engine.Problem()


# ---------------------------------------------------------------------------
# Fuzzing

ENGINE_CI_EXAMPLES = 400

good_steps = st.floats(0.02, 0.5)


@st.composite
def tensor_arrays(draw, nx, ny):
    kind = draw(st.sampled_from(["vacuum", "graded", "lossy", "full"]))
    if kind == "vacuum":
        return unit_tensor(nx, ny)
    tensor = graded_tensor(nx, ny, base=draw(st.floats(1.0, 3.5)))
    if kind == "lossy":
        tensor += 1j * draw(st.floats(0.0, 0.1)) * unit_tensor(nx, ny)
    elif kind == "full":
        off = draw(st.floats(-0.5, 0.5))
        tensor[0, 1] = tensor[1, 0] = off
        tensor[1, 2] = tensor[2, 1] = 0.5 * off
    return tensor


@st.composite
def valid_builds(draw):
    # Mostly grids with the three unknowns a problem needs at least; now and then an empty axis.
    # (Hypothesis favours the first of the values sampled from and the lowest integers.)
    nx, ny = (draw(st.integers(1, 4)) if draw(st.sampled_from([True] * 9 + [False])) else 0 for _ in range(2))
    x_steps = np.array(draw(st.lists(good_steps, min_size=nx, max_size=nx)), dtype=np.float64)
    y_steps = np.array(draw(st.lists(good_steps, min_size=ny, max_size=ny)), dtype=np.float64)
    arguments = {
        "formulation": draw(st.sampled_from(["diagonal", "tensorial"])), "nx": nx, "ny": ny,
        "dlf_x": x_steps, "dlf_y": y_steps, "dlb_x": x_steps.copy(), "dlb_y": y_steps.copy(),
        "pmc_x": draw(st.booleans()), "pmc_y": draw(st.booleans()),
        "eps": draw(tensor_arrays(nx, ny)), "mu": draw(tensor_arrays(nx, ny)),
    }
    optional = {
        "derivative_scale": st.sampled_from([None, 1.0, 0.5]),
        "npml_x": st.integers(0, nx), "npml_y": st.integers(0, ny),
        "pml_sigma_max": st.floats(0.0, 5.0), "pml_kappa_min": st.floats(1.0, 2.0),
        "pml_kappa_max": st.floats(1.0, 4.0), "pml_order": st.integers(1, 4),
        "dmin_pml_x": st.booleans(), "dmin_pml_y": st.booleans(),
    }
    for name, values in optional.items():
        if draw(st.booleans()):
            arguments[name] = draw(values)
    if arguments.get("npml_x") or arguments.get("npml_y"):
        arguments["omega"] = draw(st.sampled_from([1.2e15, 2e15]))
    elif draw(st.booleans()):
        arguments["omega"] = draw(st.sampled_from([1.2e15, None]))
    return arguments


ALIEN_VALUES = [None, "x", b"\x00", 1.5, 7, -3, True, [], [1.0], (1.0, 0.0), {}, 1j, Unrelated(), np.float64(2.0),
                np.int64(2), np.zeros(3), np.zeros((2, 2), np.complex128), np.zeros(3, np.float32), range(3)]
EDGE_REALS = [0.0, -0.0, -1.0, NAN, INF, -INF, 5e-324, 1e-300, 1e300, 10**400, np.float32(1.5)]
EDGE_INTS = [0, 1, 2, 3, 5, 33, -1, 2**31, 2**32 + 1, 2**62, 2**63 - 1, 2**63, 2**64, 10**30, -10**30, np.int64(3)]


def changed_array(draw, array):
    change = draw(st.sampled_from(["shorter", "longer", "dtype", "order", "strided", "item", "list", "empty"]))
    if change == "shorter":
        return array.ravel()[:max(array.size - draw(st.integers(1, 3)), 0)].copy()
    if change == "longer":
        return np.concatenate([array.ravel(), array.ravel()[:1], np.ones(draw(st.integers(0, 2)), array.dtype)])
    if change == "dtype":
        dtype = np.dtype(draw(st.sampled_from([np.float32, np.float64, np.complex64, np.complex128, np.int64,
                                               ">f8", ">c16", object])))
        # An earlier change may have made it an object array of numbers already.
        numbers = array.astype(np.complex128) if array.dtype == object else array
        return (numbers.real if dtype.kind in "fi" else numbers).astype(dtype)
    if change == "order":
        return np.asfortranarray(array) if array.ndim > 1 and array.size > 1 else array.reshape(-1, 1).T
    if change == "strided":
        return np.repeat(array.ravel(), 2)[::2]
    if change == "item" and array.size:
        # Integer arrays hold no NaN: the hostile value goes into a float copy.
        out = (array.astype(np.float64) if array.dtype.kind in "iub" else array.copy()).ravel()
        with np.errstate(over="ignore", invalid="ignore"):  # 1e300 in float32 is meant to overflow
            out[draw(st.integers(0, out.size - 1))] = draw(st.sampled_from([NAN, INF, -INF, 0.0, -1.0, 1e300]))
        return out.reshape(array.shape)
    if change == "list":
        return array.tolist()
    return array[:0].copy()


def replacement(draw, name, value):
    if draw(st.integers(0, 6)) == 0:
        return draw(st.sampled_from(ALIEN_VALUES))
    if isinstance(value, np.ndarray):
        return changed_array(draw, value)
    if name in ("nx", "ny", "npml_x", "npml_y", "pml_order"):
        return draw(st.sampled_from(EDGE_INTS))
    if name == "formulation":
        return draw(st.sampled_from(["", "Diagonal", "tensor", "diagonal\0", None, 1]))
    if name in ("pmc_x", "pmc_y", "dmin_pml_x", "dmin_pml_y"):
        return draw(st.sampled_from([1, 0, None, np.bool_(True), "True"]))
    return draw(st.sampled_from([None, *EDGE_REALS]))


@st.composite
def requests(draw, unknowns):
    """(args, kwargs) of a solve, each value usually valid for an operator of
    `unknowns` rows and now and then one of the edge values."""
    def mostly(usual, edges):
        return draw(usual if draw(st.sampled_from([True] * 5 + [False])) else st.sampled_from(edges))

    vector = (1.0 + 0.1 * np.arange(unknowns)) + 0.01j * np.arange(unknowns)
    args = [mostly(st.sampled_from([1, 2, 3, max(unknowns - 2, 1)]), [max(unknowns - 1, 1), *EDGE_INTS]),
            mostly(st.floats(1.01, 3.0), [1.0, *EDGE_REALS])]
    optional = {
        "direction": (st.sampled_from(["+", "-"]), ["", "x", None, "--", "+\0"]),
        "krylov_dim": (st.sampled_from([0, 3, 8, 32]), EDGE_INTS),
        "initial_vector": (st.just(vector), [vector[:-1], np.append(vector, 1.0), vector.real.copy(),
                                             np.zeros_like(vector), np.repeat(vector, 2)[::2], None]),
        "tolerance": (st.sampled_from([1e-10, 0.0, 1e-3]), EDGE_REALS),
        "max_iterations": (st.sampled_from([0, 1, 5, 300]), [-1, 2**31, 10**30]),
        "refinement_steps": (st.sampled_from([0, 1, 2, 100]), [101, -1, 2**63]),
    }
    kwargs = {name: mostly(*values) for name, values in optional.items() if draw(st.booleans())}
    return args, kwargs


@st.composite
def engine_calls(draw):
    """(build arguments, request) with a few build arguments made wrong."""
    arguments = draw(valid_builds())
    rows = (4 if arguments["formulation"] == "tensorial" else 2) * arguments["nx"] * arguments["ny"]
    for _ in range(draw(st.sampled_from([0, 0, 1, 1, 2]))):
        name = draw(st.sampled_from(sorted(arguments)))
        arguments[name] = replacement(draw, name, arguments[name])
    return arguments, draw(requests(rows))


def check_raw_result(problem, args, raw):
    count = np.frombuffer(raw["neffs"], dtype=np.complex128).size
    assert 0 <= count <= int(args[0])
    cells = problem.unknowns // (4 if problem.formulation == "tensorial" else 2)
    assert len(raw["fields"]) == 6 * count * cells * 16
    for key, itemsize in (("residuals", 8), ("power_magnitudes", 8), ("self_overlaps", 16)):
        assert len(raw[key]) == count * itemsize
    assert raw["operator_rows"] == problem.unknowns and raw["operator_nnz"] == problem.nnz
    assert raw["converged"] >= count and isinstance(raw["factorised"], bool)


@pytest.fixture
def engine_fuzz_settings(request, fuzz_settings):
    """The suite's fuzz settings; without an explicit example count, fewer
    examples than the core's fuzz test (each example here builds and solves)."""
    if request.config.getoption("--fuzz-examples") is None and not request.config.getoption("--long-fuzz"):
        return type(fuzz_settings)(fuzz_settings, max_examples=min(ENGINE_CI_EXAMPLES, CI_FUZZ_EXAMPLES))
    return fuzz_settings


def test_any_engine_call_builds_and_solves_or_raises_an_ordinary_error(engine_fuzz_settings, capfd,
                                                                          fatal_error_class):
    outcomes: dict[str, int] = {}

    @engine_fuzz_settings
    @given(call=engine_calls())
    def property_holds(call):
        arguments, (args, kwargs) = call
        note(f"build_problem(**{arguments!r}).solve(*{args!r}, **{kwargs!r})")
        stage = "build"
        try:
            problem = _engine.build_problem(**arguments)
            stage = "solve"
            raw = problem.solve(*args, **kwargs)
        except fatal_error_class as error:
            raise AssertionError(f"fatal internal error at {stage}: {error}") from error
        except ORDINARY_ERRORS as error:
            assert str(error), f"{type(error).__name__} without a message"
            outcome = f"{type(error).__name__} at {stage}"
        else:
            check_raw_result(problem, args, raw)
            outcome = "modes"
        assert capfd.readouterr() == ("", "")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

    property_holds()
    print("\nfuzzed engine calls by outcome: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    total = sum(outcomes.values())
    # The mix should reach the eigen solve often, not only the argument checks.
    assert outcomes.get("modes", 0) >= 0.1 * total, outcomes
    assert any(k.startswith("TypeError") for k in outcomes) and any(k.startswith("ValueError") for k in outcomes)

