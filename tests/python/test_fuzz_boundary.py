"""Fuzzing of the two solve functions with every kind of value a caller can pass.

Each example starts from a valid call on a tiny grid (0 to 4 cells along each
axis, so 1xN, Nx1 and empty grids come up often) and then replaces a few
arguments, or a few items inside the lists, by values that are wrong in type,
length or range, or numerically hostile (NaN, infinities, zeros, huge values).
Whatever happens, the call must either return a well-formed 9-tuple or raise one
of the ordinary errors with a message; never the fatal internal-error class,
never anything else, and never bring the interpreter down.

The number of examples comes from the options of conftest.py (--fuzz-examples,
--long-fuzz).
"""

import array
import math
import operator
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from conftest import PARAMETERS, SOLVE_NAMES, make_problem
from hypothesis import given, note
from hypothesis import strategies as st

from tessaline import _core

ORDINARY_ERRORS = (TypeError, ValueError, OverflowError, MemoryError)
BACKENDS = {"native_shift_invert", "arpack", "umfpack_arpack"}
ROWS_PER_CELL = {"solve_diagonal_sparse_py": 2, "solve_tensorial_sparse_py": 4}

NAN = float("nan")
INF = float("inf")


class Unprintable:
    """Any object of a class the solver has never heard of."""


# Values of no parameter's type (or of the wrong one for most parameters).
ALIEN_VALUES = [
    None, "x", "", b"\x01\x02", 1.5, 7, -3, True, [], (), [1.0, 2.0], [(1.0, 0.0)], (1.0, 0.0), {}, {1.0},
    Unprintable(), 1j, Decimal("1.5"), Fraction(1, 3), np.float64(2.0), np.int64(2), np.bool_(True),
    np.array([0.1, 0.2]), np.zeros((2, 2)), range(3),
]
EDGE_REALS = [0.0, -0.0, -1.0, NAN, INF, -INF, 5e-324, 1e-300, 1e300, -1e300, sys.float_info.max]
OUT_OF_RANGE_INTS = [-1, -2**63, 2**64, 2**100, -2**100]
# Mode counts far beyond any operator, some where num_modes + 2 or the size of a
# (num_modes + 3) x (num_modes + 2) matrix wraps round the 64-bit range.
ENORMOUS_MODE_COUNTS = [2**30, 2**32 - 3, 2**32 - 1, 2**33, 2**40, 2**62, 2**63, 2**64 - 5, 2**64 - 4, 2**64 - 3,
                        2**64 - 2, 2**64 - 1]

SIZE_EDGES = [0, 1, 2, 3, 5, 8, 33, 2**63 - 1, 2**64 - 2, 2**64 - 1, np.int64(2), np.uint64(3), True,
              *OUT_OF_RANGE_INTS]
REAL_EDGES = [*EDGE_REALS, 2, True, np.float32(1.5), Fraction(3, 2), Decimal("1.5"), Decimal("-Infinity"),
              Decimal("sNaN"), 10**400, "1.0", 1j, [1.0]]
BOOL_EDGES = [True, False, np.bool_(False), 1, 0, None, "True", 1.0]
TEXT_EDGES = ["+", "-", "", "--", "forward", "\u2212", "-\0", "\ud800", b"-", None, 45, ["-"]]
INT32_EDGES = [3, 0, -1, 1, 40, -40, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**63, np.int32(5), 1.0, "3", None]
COMPLEX_EDGES = [(NAN, 0.0), (INF, 0.0), (0.0, 0.0), (-1.0, 0.0), (1e300, 1e300), (0.0, INF), (5e-324, 0.0),
                 (-INF, NAN), (2, True)]
COMPLEX_MALFORMED = [[1.0, 0.0], (1.0,), (1.0, 0.0, 0.0), ("a", 0.0), (None, 0.0), 1.0, (1j, 0.0), ()]

SIZE_PARAMETERS = ("num_modes", "npml_x", "npml_y", "krylov_dim")
REAL_PARAMETERS = ("neff_guess", "pml_sigma_max", "pml_kappa_min", "pml_kappa_max")
OPTIONAL_REAL_PARAMETERS = ("derivative_scale", "omega")
BOOL_PARAMETERS = ("pmc_x", "pmc_y", "dmin_pml_x", "dmin_pml_y")
STEP_PARAMETERS = ("dlf_x", "dlf_y", "dlb_x", "dlb_y")
TENSOR_PARAMETERS = ("eps_tensor", "mu_tensor")


# ---------------------------------------------------------------------------
# Valid calls on tiny grids

good_steps = st.floats(0.02, 0.5)
good_index = st.floats(1.0, 3.5)


@st.composite
def complex_values(draw, real, imaginary=st.just(0.0)):
    return (draw(real), draw(imaginary))


@st.composite
def tensors(draw, cells):
    """Nine row-major components over the cells: vacuum, a graded diagonal
    material (possibly lossy), or a full random tensor."""
    kind = draw(st.sampled_from(["vacuum", "graded", "graded", "lossy", "full"]))
    zero = (0.0, 0.0)
    tensor = [[zero] * cells for _ in range(9)]
    if kind == "vacuum":
        for c in (0, 4, 8):
            tensor[c] = [(1.0, 0.0)] * cells
    elif kind in ("graded", "lossy"):
        base = draw(good_index)
        loss = draw(st.floats(0.0, 0.1)) if kind == "lossy" else 0.0
        for c, offset in ((0, 0.0), (4, 0.2), (8, 0.4)):
            tensor[c] = [(base + offset + 0.1 * k, loss) for k in range(cells)]
    else:
        entries = st.floats(-2.0, 2.0)
        for c in range(9):
            diagonal = c in (0, 4, 8)
            tensor[c] = [(draw(good_index) if diagonal else draw(entries), draw(st.floats(-0.1, 0.1)))
                         for _ in range(cells)]
    return tensor


@st.composite
def valid_calls(draw):
    """(solver name, arguments by name) of a well-posed call on a grid of 0 to 4
    cells along each axis; defaulted arguments are present or omitted at random."""
    name = draw(st.sampled_from(SOLVE_NAMES))
    nx = draw(st.integers(0, 4))
    ny = draw(st.integers(0, 4))
    cells = nx * ny
    x_steps = draw(st.lists(good_steps, min_size=nx, max_size=nx))
    y_steps = draw(st.lists(good_steps, min_size=ny, max_size=ny))
    arguments = {
        "nx": nx, "ny": ny,
        "dlf_x": x_steps, "dlf_y": y_steps,
        "dlb_x": draw(st.sampled_from([list(x_steps), [s * 1.1 for s in x_steps]])),
        "dlb_y": list(y_steps),
        "pmc_x": draw(st.booleans()), "pmc_y": draw(st.booleans()),
        "eps_tensor": draw(tensors(cells)), "mu_tensor": draw(tensors(cells)),
        "num_modes": draw(st.integers(1, 3)),
        "neff_guess": draw(st.floats(1.0, 2.5)),
        "direction": draw(st.sampled_from(["+", "-"])),
    }
    optional = {
        "derivative_scale": st.sampled_from([None, 1.0, 0.5, 2.0]),
        "npml_x": st.integers(0, nx),
        "npml_y": st.integers(0, ny),
        "pml_sigma_max": st.floats(0.0, 5.0),
        "pml_kappa_min": st.floats(1.0, 2.0),
        "pml_kappa_max": st.floats(1.0, 4.0),
        "pml_order": st.integers(1, 4),
        "dmin_pml_x": st.booleans(),
        "dmin_pml_y": st.booleans(),
        "omega": st.sampled_from([1.2e15, 2e15]),
        "krylov_dim": st.integers(1, 40),
    }
    for parameter, values in optional.items():
        if draw(st.booleans()):
            arguments[parameter] = draw(values)
    if (arguments.get("npml_x", 0) or arguments.get("npml_y", 0)) and draw(st.integers(0, 9)):
        arguments.setdefault("omega", 1.2e15)
    if draw(st.booleans()):
        rows = ROWS_PER_CELL[name] * cells
        arguments["initial_vector"] = [
            (1.0 + 0.1 * k, draw(st.sampled_from([0.0, 0.01 * k, -0.3]))) for k in range(rows)]
    return name, arguments


# ---------------------------------------------------------------------------
# Perturbations: what a caller can get wrong


def changed_list(draw, values, item_edges, item_strategy):
    """A list argument with one structural change: length, container, or one item."""
    values = list(values)
    change = draw(st.sampled_from(["shorter", "longer", "empty", "item", "item", "container"]))
    if change == "shorter":
        return values[:draw(st.integers(0, max(len(values) - 1, 0)))]
    if change == "longer":
        return values + [draw(item_strategy) for _ in range(draw(st.integers(1, 3)))]
    if change == "empty":
        return []
    if change == "item" and values:
        values[draw(st.integers(0, len(values) - 1))] = draw(st.sampled_from(item_edges))
        return values
    return draw(st.sampled_from([tuple, list, lambda v: np.array(v, dtype=object)]))(values)


def changed_steps(draw, steps):
    if draw(st.integers(0, 4)) == 0:
        container = draw(st.sampled_from([np.array, lambda v: array.array("d", v), tuple]))
        return container([float(s) for s in steps])
    return changed_list(draw, steps, [*EDGE_REALS, "a", None, [0.1], 1j, 10**400], good_steps)


def changed_tensor(draw, tensor):
    tensor = [list(component) for component in tensor]
    change = draw(st.sampled_from(["components", "component", "item", "item", "item", "everywhere"]))
    if change == "components":
        count = draw(st.sampled_from([0, 1, 8, 10]))
        return (tensor * 2)[:count]
    if change == "component":
        c = draw(st.integers(0, 8))
        tensor[c] = changed_list(draw, tensor[c], COMPLEX_EDGES + COMPLEX_MALFORMED,
                                 complex_values(good_index))
        return tensor
    if change == "item":
        c = draw(st.integers(0, 8))
        if tensor[c]:
            tensor[c][draw(st.integers(0, len(tensor[c]) - 1))] = draw(
                st.sampled_from(COMPLEX_EDGES + COMPLEX_MALFORMED))
        return tensor
    # One component replaced by the same hostile value in every cell (zz = 0 gives
    # infinite reciprocals, NaN poisons the whole operator).
    c = draw(st.sampled_from([0, 1, 4, 6, 8]))
    tensor[c] = [draw(st.sampled_from(COMPLEX_EDGES))] * len(tensor[c])
    return tensor


def changed_initial_vector(draw, name, valid):
    cells = valid["nx"] * valid["ny"]
    rows = ROWS_PER_CELL[name] * cells
    change = draw(st.sampled_from(["length", "length", "values", "zero", "item", "alien"]))
    if change == "length":
        length = draw(st.sampled_from([0, 1, rows - 1, rows + 1, 2 * cells, 3 * cells, 4 * cells, 8 * cells]))
        return [(1.0, 0.01 * k) for k in range(max(length, 0))]
    if change == "values":
        return [draw(st.sampled_from(COMPLEX_EDGES))] * rows
    if change == "zero":
        return [(0.0, 0.0)] * rows
    if change == "item":
        vector = [(1.0, 0.01 * k) for k in range(rows)]
        if vector:
            vector[draw(st.integers(0, rows - 1))] = draw(st.sampled_from(COMPLEX_EDGES + COMPLEX_MALFORMED))
        return vector
    return draw(st.sampled_from(ALIEN_VALUES))


def replacement(draw, parameter, name, valid):
    """A value of `parameter` that is wrong, extreme, or of a foreign type; lists
    are changed from their value in the valid call."""
    if draw(st.integers(0, 7)) == 0:
        return draw(st.sampled_from(ALIEN_VALUES))
    if parameter in ("nx", "ny"):
        return draw(st.sampled_from([0, 1, 2, 3, 4, 5, 2**32, 2**40, 2**63, 2**64 - 1, *OUT_OF_RANGE_INTS,
                                     np.int64(3), 2.0, None]))
    if parameter == "num_modes":
        return draw(st.sampled_from([0, 1, 2, 3, 4, 6, 13, 40, *ENORMOUS_MODE_COUNTS, *OUT_OF_RANGE_INTS,
                                     np.int64(2), 1.0, None]))
    if parameter in ("npml_x", "npml_y"):
        axis = valid["nx" if parameter == "npml_x" else "ny"]
        return draw(st.sampled_from([axis - 1, axis, axis + 1, *SIZE_EDGES]))
    if parameter in SIZE_PARAMETERS:
        return draw(st.sampled_from(SIZE_EDGES))
    if parameter in REAL_PARAMETERS:
        return draw(st.sampled_from(REAL_EDGES))
    if parameter in OPTIONAL_REAL_PARAMETERS:
        return draw(st.sampled_from([None, *REAL_EDGES]))
    if parameter in BOOL_PARAMETERS:
        return draw(st.sampled_from(BOOL_EDGES))
    if parameter == "direction":
        return draw(st.sampled_from(TEXT_EDGES))
    if parameter == "pml_order":
        return draw(st.sampled_from(INT32_EDGES))
    if parameter in STEP_PARAMETERS:
        return changed_steps(draw, valid[parameter])
    if parameter in TENSOR_PARAMETERS:
        return changed_tensor(draw, valid[parameter])
    return changed_initial_vector(draw, name, valid)


@st.composite
def solve_calls(draw):
    """(solver name, positional arguments, keyword arguments)."""
    name, valid = draw(valid_calls())
    arguments = dict(valid)
    for _ in range(draw(st.sampled_from([0, 1, 1, 2, 2, 3, 5]))):
        parameter = draw(st.sampled_from(PARAMETERS))
        arguments[parameter] = replacement(draw, parameter, name, valid)
    # A prefix of the parameters, as far as they are all present, may go by position.
    present = 0
    while present < len(PARAMETERS) and PARAMETERS[present] in arguments:
        present += 1
    split = draw(st.integers(0, present))
    args = [arguments[p] for p in PARAMETERS[:split]]
    kwargs = {p: v for p, v in arguments.items() if p not in PARAMETERS[:split]}
    binding = draw(st.sampled_from(["fits"] * 30 + ["unknown", "twice", "missing"]))
    if binding == "unknown":
        kwargs["num_mode"] = 1
    elif binding == "twice" and split:
        kwargs[PARAMETERS[0]] = arguments[PARAMETERS[0]]
    elif binding == "missing" and kwargs:
        kwargs.pop(draw(st.sampled_from(sorted(kwargs))))
    return name, args, kwargs


# ---------------------------------------------------------------------------
# What a well-formed result looks like


def is_pair(value):
    return type(value) is tuple and len(value) == 2 and all(type(x) is float for x in value)


def is_float_list(value, length):
    return type(value) is list and len(value) == length and all(type(x) is float for x in value)


def is_pair_list(value, length):
    return type(value) is list and len(value) == length and all(is_pair(x) for x in value)


def check_result(name, arguments, result):
    """The 9-tuple of a solve that was accepted: shapes, types and the invariants
    that hold for any input (mode count, backend label, mode order, operator size)."""
    cells = operator.index(arguments["nx"]) * operator.index(arguments["ny"])
    wanted = operator.index(arguments["num_modes"])
    assert type(result) is tuple and len(result) == 9
    neffs, fields, residuals, powers, self_overlaps, cross, backend, rows, nnz = result
    modes = len(neffs)
    assert is_pair_list(neffs, modes)
    assert 1 <= modes <= wanted or (modes == 0 and backend == "sparse_shift_invert")
    assert type(fields) is list and len(fields) == 6
    for component in fields:
        assert type(component) is list and len(component) == modes
        for values in component:
            assert is_pair_list(values, cells)
    assert is_float_list(residuals, modes)
    assert is_float_list(powers, modes)
    assert is_pair_list(self_overlaps, modes)
    assert type(cross) is float
    assert type(backend) is str and (backend in BACKENDS if modes else backend == "sparse_shift_invert")
    if modes == 0:
        assert cross == 0.0
    # Real parts descending; a NaN real part only after all the others.
    real_parts = [re for re, _ in neffs]
    ordered = [re for re in real_parts if not math.isnan(re)]
    assert ordered == sorted(ordered, reverse=True)
    assert all(math.isnan(re) for re in real_parts[len(ordered):])
    assert type(rows) is int and rows == ROWS_PER_CELL[name] * cells
    assert type(nnz) is int and 0 <= nnz <= rows * rows


def call_and_check(name, args, kwargs, capfd):
    """Calls the solver; anything but a well-formed result or an ordinary error
    with a message (the fatal class, SystemError, a crash) fails the test, and so
    does any output: the module writes nothing, and a message printed from inside
    a library (LAPACK's XERBLA, say) means that it was handed invalid data."""
    solver = getattr(_core, name)
    try:
        result = solver(*args, **kwargs)
    except ORDINARY_ERRORS as error:
        assert str(error), f"{type(error).__name__} without a message"
        outcome = type(error)
    else:
        check_result(name, dict(zip(PARAMETERS, args)) | kwargs, result)
        outcome = tuple
    assert capfd.readouterr() == ("", "")
    return outcome


def test_any_call_returns_a_result_or_raises_an_ordinary_error(fuzz_settings, capfd):
    outcomes = {}

    @fuzz_settings
    @given(call=solve_calls())
    def property_holds(call):
        name, args, kwargs = call
        note(f"{name}(*{args!r}, **{kwargs!r})")
        outcome = call_and_check(name, args, kwargs, capfd)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1

    property_holds()
    print("\nfuzzed calls by outcome: " + ", ".join(
        f"{'result' if kind is tuple else kind.__name__} {count}"
        for kind, count in sorted(outcomes.items(), key=lambda item: -item[1])))
    # The mix of perturbations is meant to reach the solver often, not only the
    # argument checks; a strategy that stopped doing so would test little.
    assert outcomes.get(tuple, 0) >= 0.1 * sum(outcomes.values()), outcomes
    assert outcomes.get(ValueError, 0) and outcomes.get(TypeError, 0), outcomes


# ---------------------------------------------------------------------------
# Calls that once went wrong


def _with(**changes):
    return lambda: {**make_problem(), **changes}


def _vacuum_cell(neff_guess):
    """One vacuum cell: no transverse derivatives, so n_eff = 1 is an exact
    eigenvalue, and a guess of exactly 1 makes A - sigma I singular."""
    def build():
        problem = make_problem(1, 1)
        return {**problem, "eps_tensor": problem["mu_tensor"], "neff_guess": neff_guess}
    return build


REGRESSION_CASES = [
    # The Hessenberg matrix of the last backend had (m + 1) m entries with
    # m = num_modes + 2: near the top of the 64-bit range the product wrapped
    # round to a tiny buffer that the Arnoldi pass then overran (a crash), and
    # further down it exceeded what a vector can hold (std::length_error, raised
    # as the fatal internal error). The pass now stops after n steps, and such
    # counts return the modes the operator has.
    pytest.param(_with(num_modes=2**64 - 4), tuple, id="mode count whose matrix size wrapped to 2"),
    pytest.param(_with(num_modes=2**64 - 3), tuple, id="mode count whose matrix size wrapped to 0"),
    pytest.param(_with(num_modes=2**32 - 3), tuple, id="mode count beyond any vector"),
    pytest.param(_with(num_modes=2**62), tuple, id="mode count of 2**62"),
    pytest.param(_with(num_modes=2**64 - 2), ValueError, id="mode count whose Krylov dimension wraps to 0"),
    # An operator whose shift-invert solves were NaN went on into ARPACK, where
    # LAPACK's ZLASCL refused the NaN norm with a message on stderr.
    pytest.param(_vacuum_cell(1.0), ValueError, id="shift exactly on an eigenvalue"),
    pytest.param(_vacuum_cell(1.3), tuple, id="shift next to an eigenvalue"),
]


@pytest.mark.parametrize("name", SOLVE_NAMES)
@pytest.mark.parametrize("build, outcome", REGRESSION_CASES)
def test_hostile_call(name, build, outcome, capfd):
    assert call_and_check(name, [], build(), capfd) is outcome
    # The module is still usable afterwards.
    assert call_and_check(name, [], make_problem(), capfd) is tuple
