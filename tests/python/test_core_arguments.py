"""Binding and conversion of the 25 arguments of the two solve functions.

Many tests here only need the conversions to run: a conversion failure is raised
before anything is computed, and arguments are converted in parameter order. To
show that a value of some argument is accepted, the last argument
(`initial_vector`) is given a value that is refused; the call then fails on
`initial_vector`, which proves that every earlier argument converted.
"""

import array
import ctypes
import sys

import numpy as np
import pytest
from conftest import DEFAULTS, PARAMETERS, REQUIRED, assert_same_solution, make_problem, positional

REFUSED_LAST = {"initial_vector": "refused"}
REFUSED_LAST_MESSAGE = "argument 'initial_vector': Can't extract `str` to `Vec`"


def expect_conversion_reached_the_end(solve, arguments):
    with pytest.raises(TypeError) as caught:
        solve(**{**arguments, **REFUSED_LAST})
    assert str(caught.value) == REFUSED_LAST_MESSAGE


# ---------------------------------------------------------------------------
# Binding: CPython's messages for the four ways a call can miss the signature


def _without(arguments, *names):
    return {k: v for k, v in arguments.items() if k not in names}


BINDING_CASES = [
    ("too many positional",
     lambda p: (positional({**p, **DEFAULTS}) + [None], {}),
     "{f}() takes from 13 to 25 positional arguments but 26 were given"),
    ("too many positional wins over an unknown keyword",
     lambda p: (positional({**p, **DEFAULTS}) + [None], {"bogus": 1}),
     "{f}() takes from 13 to 25 positional arguments but 26 were given"),
    ("unexpected keyword",
     lambda p: ([], {**p, "bogus": 1}),
     "{f}() got an unexpected keyword argument 'bogus'"),
    ("keyword that differs only in case",
     lambda p: ([], {**p, "NX": 2}),
     "{f}() got an unexpected keyword argument 'NX'"),
    ("unexpected keyword wins over a missing argument",
     lambda p: ([], {"bogus": 1}),
     "{f}() got an unexpected keyword argument 'bogus'"),
    ("positional and keyword for the same parameter",
     lambda p: (positional(p), {"nx": 2}),
     "{f}() got multiple values for argument 'nx'"),
    ("positional and keyword for a defaulted parameter",
     lambda p: (positional({**p, **DEFAULTS}), {"krylov_dim": 10}),
     "{f}() got multiple values for argument 'krylov_dim'"),
    ("one missing",
     lambda p: (positional(p)[:12], {}),
     "{f}() missing 1 required positional argument: 'direction'"),
    ("two missing",
     lambda p: (positional(p)[:11], {}),
     "{f}() missing 2 required positional arguments: 'neff_guess' and 'direction'"),
    ("three missing",
     lambda p: (positional(p)[:10], {}),
     "{f}() missing 3 required positional arguments: 'num_modes', 'neff_guess', and 'direction'"),
    ("missing ones named although later ones came by keyword",
     lambda p: ([], _without(p, "nx", "pmc_y")),
     "{f}() missing 2 required positional arguments: 'nx' and 'pmc_y'"),
    ("nothing given",
     lambda p: ([], {}),
     "{f}() missing 13 required positional arguments: " + ", ".join(f"'{n}'" for n in REQUIRED[:-1])
     + ", and 'direction'"),
    ("defaults given without the required",
     lambda p: ([], dict(DEFAULTS)),
     "{f}() missing 13 required positional arguments: " + ", ".join(f"'{n}'" for n in REQUIRED[:-1])
     + ", and 'direction'"),
]


@pytest.mark.parametrize("build, message", [c[1:] for c in BINDING_CASES], ids=[c[0] for c in BINDING_CASES])
def test_binding_error_has_cpython_wording(solve, problem, build, message):
    args, kwargs = build(problem)
    with pytest.raises(TypeError) as caught:
        solve(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == message.format(f=solve.__name__)


class Recorder:
    """An argument whose conversion would be visible."""

    def __init__(self):
        self.calls = 0

    def __index__(self):
        self.calls += 1
        return 2


def test_binding_errors_come_before_any_conversion(solve, problem):
    nx = Recorder()
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        solve(**{**problem, "nx": nx, "bogus": 1})
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'direction'"):
        solve(**_without({**problem, "nx": nx}, "direction"))
    assert nx.calls == 0


def _vectorcall(function, values, nargs, kwnames):
    """Calls through PyObject_Vectorcall, which accepts keyword names that a Python
    call cannot produce (non-str names, the same name twice)."""
    call = ctypes.pythonapi.PyObject_Vectorcall
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.py_object]
    stack = (ctypes.py_object * len(values))(*values)
    return call(function, ctypes.cast(stack, ctypes.c_void_p), nargs, kwnames)


@pytest.mark.parametrize("kwnames, message", [
    ((1,), "{f}() got an unexpected keyword argument '1'"),
    ((b"nx",), "{f}() got an unexpected keyword argument 'b'nx''"),
    (("nx", "nx"), "{f}() got multiple values for argument 'nx'"),
])
def test_keyword_names_a_python_call_cannot_produce(solve, kwnames, message):
    values = [2] * len(kwnames)
    with pytest.raises(TypeError) as caught:
        _vectorcall(solve, values, 0, kwnames)
    assert str(caught.value) == message.format(f=solve.__name__)


def test_keyword_name_may_be_a_str_subclass(solve, problem):
    class Name(str):
        pass

    arguments = {**problem, **REFUSED_LAST}
    names = tuple(Name(k) for k in arguments)
    with pytest.raises(TypeError) as caught:
        _vectorcall(solve, list(arguments.values()), 0, names)
    assert str(caught.value) == REFUSED_LAST_MESSAGE


# ---------------------------------------------------------------------------
# Conversion failures: TypeError prefixed with the argument name, other classes
# passed through unchanged


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


CONVERSION_FAILURES = [
    # unsigned sizes
    ("nx", -1, OverflowError, "can't convert negative int to unsigned"),
    ("ny", 2**64, OverflowError, "int too big to convert"),
    ("num_modes", 10**100, OverflowError, "int too big to convert"),
    ("npml_x", Index(-3), OverflowError, "can't convert negative int to unsigned"),
    ("nx", 2.0, TypeError, "argument 'nx': 'float' object cannot be interpreted as an integer"),
    ("npml_y", "0", TypeError, "argument 'npml_y': 'str' object cannot be interpreted as an integer"),
    ("krylov_dim", None, TypeError, "argument 'krylov_dim': 'NoneType' object cannot be interpreted as an integer"),
    ("num_modes", np.float64(1.0), TypeError,
     "argument 'num_modes': 'numpy.float64' object cannot be interpreted as an integer"),
    # signed 32-bit
    ("pml_order", 2**31, OverflowError, "out of range integral type conversion attempted"),
    ("pml_order", -2**31 - 1, OverflowError, "out of range integral type conversion attempted"),
    ("pml_order", 2**64, OverflowError, "Python int too large to convert to C long"),
    ("pml_order", 3.0, TypeError, "argument 'pml_order': 'float' object cannot be interpreted as an integer"),
    ("pml_order", None, TypeError, "argument 'pml_order': 'NoneType' object cannot be interpreted as an integer"),
    # reals
    ("neff_guess", "1.5", TypeError, "argument 'neff_guess': must be real number, not str"),
    ("neff_guess", 1j, TypeError, "argument 'neff_guess': must be real number, not complex"),
    ("neff_guess", (1.5, 0.0), TypeError, "argument 'neff_guess': must be real number, not tuple"),
    ("neff_guess", None, TypeError, "argument 'neff_guess': must be real number, not NoneType"),
    ("pml_sigma_max", None, TypeError, "argument 'pml_sigma_max': must be real number, not NoneType"),
    ("pml_kappa_max", 10**400, OverflowError, "int too large to convert to float"),
    ("derivative_scale", "0.5", TypeError, "argument 'derivative_scale': must be real number, not str"),
    ("omega", [1.0], TypeError, "argument 'omega': must be real number, not list"),
    # bools
    ("pmc_x", 1, TypeError, "argument 'pmc_x': 'int' object cannot be converted to 'PyBool'"),
    ("pmc_y", 0, TypeError, "argument 'pmc_y': 'int' object cannot be converted to 'PyBool'"),
    ("dmin_pml_x", None, TypeError, "argument 'dmin_pml_x': 'NoneType' object cannot be converted to 'PyBool'"),
    ("dmin_pml_y", "True", TypeError, "argument 'dmin_pml_y': 'str' object cannot be converted to 'PyBool'"),
    ("pmc_x", np.int64(1), TypeError, "argument 'pmc_x': 'int64' object cannot be converted to 'PyBool'"),
    # str
    ("direction", 1, TypeError, "argument 'direction': 'int' object cannot be converted to 'PyString'"),
    ("direction", b"-", TypeError, "argument 'direction': 'bytes' object cannot be converted to 'PyString'"),
    ("direction", None, TypeError, "argument 'direction': 'NoneType' object cannot be converted to 'PyString'"),
    ("direction", "\ud800", UnicodeEncodeError, None),
    # sequences of reals
    ("dlf_x", "0.1", TypeError, "argument 'dlf_x': Can't extract `str` to `Vec`"),
    ("dlf_y", {0: 0.1}, TypeError, "argument 'dlf_y': 'dict' object cannot be converted to 'Sequence'"),
    ("dlb_x", {0.1, 0.2}, TypeError, "argument 'dlb_x': 'set' object cannot be converted to 'Sequence'"),
    ("dlb_y", 0.1, TypeError, "argument 'dlb_y': 'float' object cannot be converted to 'Sequence'"),
    ("dlb_y", None, TypeError, "argument 'dlb_y': 'NoneType' object cannot be converted to 'Sequence'"),
    ("dlf_x", iter([0.1, 0.1, 0.1]), TypeError,
     "argument 'dlf_x': 'list_iterator' object cannot be converted to 'Sequence'"),
    ("dlf_x", [0.1, "0.1", 0.1], TypeError, "argument 'dlf_x': must be real number, not str"),
    ("dlf_y", [0.1, None], TypeError, "argument 'dlf_y': must be real number, not NoneType"),
    ("dlf_x", [0.1, [0.1]], TypeError, "argument 'dlf_x': must be real number, not list"),
    # tensors: sequences of sequences of (re, im) tuples
    ("eps_tensor", "x" * 9, TypeError, "argument 'eps_tensor': Can't extract `str` to `Vec`"),
    ("eps_tensor", [[(1.0, 0.0)]] * 8 + ["zz"], TypeError, "argument 'eps_tensor': Can't extract `str` to `Vec`"),
    ("eps_tensor", [{}] * 9, TypeError, "argument 'eps_tensor': 'dict' object cannot be converted to 'Sequence'"),
    ("eps_tensor", [[[1.0, 0.0]]] * 9, TypeError,
     "argument 'eps_tensor': 'list' object cannot be converted to 'PyTuple'"),
    ("mu_tensor", [[(1.0, 0.0, 0.0)]] * 9, TypeError,
     "argument 'mu_tensor': expected tuple of length 2, but got tuple of length 3"),
    ("mu_tensor", [[()]] * 9, TypeError,
     "argument 'mu_tensor': expected tuple of length 2, but got tuple of length 0"),
    ("mu_tensor", [[1.0]] * 9, TypeError, "argument 'mu_tensor': 'float' object cannot be converted to 'PyTuple'"),
    ("mu_tensor", [[1 + 0j]] * 9, TypeError,
     "argument 'mu_tensor': 'complex' object cannot be converted to 'PyTuple'"),
    ("eps_tensor", [[(1.0, "0")]] * 9, TypeError, "argument 'eps_tensor': must be real number, not str"),
    ("eps_tensor", [np.ones((4, 2))] * 9, TypeError,
     "argument 'eps_tensor': 'ndarray' object cannot be converted to 'PyTuple'"),
    ("eps_tensor", None, TypeError, "argument 'eps_tensor': 'NoneType' object cannot be converted to 'Sequence'"),
    # optional complex list
    ("initial_vector", [[1.0, 0.0]], TypeError,
     "argument 'initial_vector': 'list' object cannot be converted to 'PyTuple'"),
    ("initial_vector", (1.0, 0.0), TypeError,
     "argument 'initial_vector': 'float' object cannot be converted to 'PyTuple'"),
    ("initial_vector", 0, TypeError, "argument 'initial_vector': 'int' object cannot be converted to 'Sequence'"),
]


@pytest.mark.parametrize(
    "name, value, exception_class, message", CONVERSION_FAILURES,
    ids=[f"{c[0]}={type(c[1]).__name__}#{i}" for i, c in enumerate(CONVERSION_FAILURES)])
def test_conversion_failure(solve, problem, name, value, exception_class, message):
    with pytest.raises(exception_class) as caught:
        solve(**{**problem, name: value})
    assert type(caught.value) is exception_class
    if message is not None:
        assert str(caught.value) == message


def test_first_failing_argument_in_parameter_order_is_reported(solve, problem):
    # Given by keyword in reverse order; nx is still converted first.
    arguments = {"direction": 7, **{k: problem[k] for k in reversed(REQUIRED[:-1])}, "nx": -1}
    with pytest.raises(OverflowError):
        solve(**arguments)
    with pytest.raises(TypeError, match="^argument 'direction':"):
        solve(**{**arguments, "nx": 2, "krylov_dim": None})


# ---------------------------------------------------------------------------
# Accepted forms


class RealLike:
    def __float__(self):
        return 1.5


class OnlyGetitem:
    """The old sequence protocol: __getitem__ until IndexError, no __iter__."""

    def __init__(self, items):
        self.items = list(items)

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        return len(self.items)


class Direction(str):
    pass


class Pair(tuple):
    pass


def _accepted_forms(p):
    """(parameter, value) pairs of every accepted kind, for the problem p."""
    return [
        ("nx", np.int64(3)), ("ny", Index(2)), ("num_modes", True), ("krylov_dim", np.uint8(12)),
        ("npml_x", np.uint64(0)), ("pml_order", np.int32(-5)), ("pml_order", -2**31),
        ("neff_guess", 2), ("neff_guess", np.float32(1.5)), ("neff_guess", RealLike()),
        ("neff_guess", Index(1)), ("neff_guess", float("nan")), ("pml_sigma_max", True),
        ("pmc_x", np.bool_(True)), ("pmc_y", np.bool_(False)), ("dmin_pml_x", False),
        ("direction", Direction("-")), ("direction", ""), ("direction", "\u2212 \0"),
        ("dlf_x", tuple(p["dlf_x"])), ("dlf_x", np.array(p["dlf_x"])), ("dlf_y", array.array("d", p["dlf_y"])),
        ("dlb_x", OnlyGetitem(p["dlb_x"])), ("dlb_y", []), ("dlb_y", range(2)), ("dlb_y", b"\x01\x02"),
        ("eps_tensor", tuple(tuple(c) for c in p["eps_tensor"])),
        ("eps_tensor", [[Pair(v) for v in c] for c in p["eps_tensor"]]),
        ("mu_tensor", [[(1, np.float64(0.0))] * 6] * 9), ("mu_tensor", []),
        ("derivative_scale", None), ("derivative_scale", -0.5), ("omega", None), ("omega", 1e15),
    ]


ACCEPTED_FORMS = _accepted_forms(make_problem())


@pytest.mark.parametrize("name, value", ACCEPTED_FORMS,
                         ids=[f"{n}={type(v).__name__}#{i}" for i, (n, v) in enumerate(ACCEPTED_FORMS)])
def test_accepted_form_converts(solve, problem, name, value):
    expect_conversion_reached_the_end(solve, {**problem, name: value})


@pytest.mark.parametrize("name, make", [
    ("nx", lambda p: np.int64(3)),
    ("ny", lambda p: Index(2)),
    ("neff_guess", lambda p: RealLike()),
    ("pmc_x", lambda p: np.bool_(False)),
    ("direction", lambda p: Direction("+")),
    ("dlf_x", lambda p: np.array(p["dlf_x"])),
    ("dlf_y", lambda p: tuple(p["dlf_y"])),
    ("dlb_x", lambda p: OnlyGetitem(p["dlb_x"])),
    ("eps_tensor", lambda p: tuple(tuple(Pair(v) for v in c) for c in p["eps_tensor"])),
])
def test_accepted_form_gives_the_same_solution(solve, problem, name, make):
    baseline = solve(**problem)
    assert_same_solution(solve(**{**problem, name: make(problem)}), baseline)


def test_initial_vector_accepts_tuples_and_none(core, problem):
    rows = 2 * problem["nx"] * problem["ny"]
    start = tuple(Pair((1.0 + 0.1 * k, 0.01 * k)) for k in range(rows))
    with_start = core.solve_diagonal_sparse_py(**problem, initial_vector=start)
    assert_same_solution(with_start, core.solve_diagonal_sparse_py(**problem, initial_vector=None))


# ---------------------------------------------------------------------------
# Hostile objects: no crash, no hang, no leak, the right exception


class LyingLength:
    """Claims to be enormous (or to have no length) but holds two items."""

    def __init__(self, length):
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return 0.1


@pytest.mark.parametrize("length", [sys.maxsize, 0, RuntimeError("no length")])
def test_lying_length_neither_decides_allocation_nor_the_items(solve, problem, length):
    expect_conversion_reached_the_end(solve, {**problem, "dlf_y": LyingLength(length)})


class FailingItems:
    """A sequence whose item `at` raises the given exception."""

    def __init__(self, error, at=1):
        self.error, self.at, self.reads = error, at, 0

    def __len__(self):
        return 3

    def __getitem__(self, index):
        self.reads += 1
        if index == self.at:
            raise self.error
        return 0.1


def test_item_error_of_another_class_passes_through_unchanged(solve, problem):
    error = RuntimeError("disk on fire")
    steps = FailingItems(error)
    with pytest.raises(RuntimeError) as caught:
        solve(**{**problem, "dlb_x": steps})
    assert caught.value is error
    assert steps.reads == 2


def test_item_type_error_gets_the_argument_prefix_and_keeps_its_cause(solve, problem):
    cause = KeyError("k")
    error = TypeError("bad item")
    error.__cause__ = cause
    with pytest.raises(TypeError) as caught:
        solve(**{**problem, "dlb_y": FailingItems(error)})
    assert str(caught.value) == "argument 'dlb_y': bad item"
    assert caught.value.__cause__ is cause


def test_type_error_subclass_is_not_renamed(solve, problem):
    class MyTypeError(TypeError):
        pass

    error = MyTypeError("mine")
    with pytest.raises(MyTypeError) as caught:
        solve(**{**problem, "dlf_x": FailingItems(error)})
    assert caught.value is error


class Raising:
    """Raises from the integer and float protocols."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


class NonIntIndex:
    def __index__(self):
        return "2"


@pytest.mark.parametrize("name, value, exception_class, message", [
    ("nx", Raising(ZeroDivisionError("index")), ZeroDivisionError, "index"),
    ("nx", Raising(TypeError("no index")), TypeError, "argument 'nx': no index"),
    ("pml_order", Raising(ValueError("order")), ValueError, "order"),
    ("krylov_dim", NonIntIndex(), TypeError, "argument 'krylov_dim': __index__ returned non-int (type str)"),
    ("neff_guess", Raising(ArithmeticError("float")), ArithmeticError, "float"),
    ("omega", Raising(TypeError("no float")), TypeError, "argument 'omega': no float"),
    ("mu_tensor", [[(Raising(MemoryError("re")), 0.0)]] * 9, MemoryError, "re"),
    ("initial_vector", [(0.0, Raising(TypeError("im")))], TypeError, "argument 'initial_vector': im"),
])
def test_protocol_method_that_raises(solve, problem, name, value, exception_class, message):
    with pytest.raises(exception_class) as caught:
        solve(**{**problem, name: value})
    assert type(caught.value) is exception_class
    assert str(caught.value) == message


class CountingSequence:
    """An enormous sequence of lists where tuples belong, counting reads."""

    def __init__(self, length):
        self.length, self.reads = length, 0

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        if index >= self.length:
            raise IndexError(index)
        self.reads += 1
        return [1.0, 0.0]


def test_tensor_of_millions_of_wrong_items_fails_on_the_first(solve, problem):
    component = CountingSequence(5_000_000)
    with pytest.raises(TypeError, match="'list' object cannot be converted to 'PyTuple'"):
        solve(**{**problem, "eps_tensor": [component] * 9})
    assert component.reads == 1

    big = [[1.0, 0.0]] * 3_000_000
    with pytest.raises(TypeError, match="'list' object cannot be converted to 'PyTuple'"):
        solve(**{**problem, "mu_tensor": [big] * 9})


def test_list_emptied_while_it_is_read(solve, problem):
    steps = []

    class Emptying:
        def __float__(self):
            steps.clear()
            return 0.1

    steps.extend([Emptying(), Emptying(), Emptying()])
    expect_conversion_reached_the_end(solve, {**problem, "dlf_x": steps})
    assert steps == []


def test_failing_calls_leak_no_reference(solve, problem):
    item = (1.0, 0.0)
    bad_item = [1.0, 0.0]
    component = [item] * 5 + [bad_item]
    tensor = [component] * 9
    steps = [0.1, 0.2]
    index = Index(-1)
    failing = [
        ({"eps_tensor": tensor}, TypeError),
        ({"dlf_x": steps, "pmc_x": 1}, TypeError),
        ({"dlf_x": steps, "nx": index}, OverflowError),
        ({"dlf_x": steps, "mu_tensor": tensor}, TypeError),
        ({"dlf_x": steps, "bogus": steps}, TypeError),
        ({"initial_vector": component}, TypeError),
    ]
    watched = [item, bad_item, component, tensor, steps, index]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        for changes, exception_class in failing:
            with pytest.raises(exception_class):
                solve(**{**problem, **changes})
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_successful_call_keeps_no_reference_to_its_inputs(solve, problem):
    watched = [problem[name] for name in ("dlf_x", "eps_tensor", "mu_tensor")] + [problem["eps_tensor"][0][0]]
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(3):
        solve(**problem)
    assert [sys.getrefcount(obj) for obj in watched] == before


def test_every_parameter_is_converted_by_name_and_position(solve, problem):
    full = {**problem, **DEFAULTS, **REFUSED_LAST}
    for split in (0, 13, 24):
        args = [full[name] for name in PARAMETERS[:split]]
        kwargs = {name: full[name] for name in PARAMETERS[split:]}
        with pytest.raises(TypeError) as caught:
            solve(*args, **kwargs)
        assert str(caught.value) == REFUSED_LAST_MESSAGE
