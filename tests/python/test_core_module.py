"""The module tessaline._core: its function table, initialisation, the mapping of
failures to exceptions and the 9-tuple result of a solve."""

import ast
import importlib
import inspect
import math
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import DEFAULTS, PARAMETERS, SOLVE_NAMES, assert_same_solution, find_fatal_error_classes, make_problem

ALL_NAMES = ["solve_diagonal_sparse_py", "solve_tensorial_sparse_py", "has_umfpack_backend_py"]

SOLVE_SIGNATURE = (
    "(nx, ny, dlf_x, dlf_y, dlb_x, dlb_y, pmc_x, pmc_y, eps_tensor, mu_tensor, num_modes, "
    "neff_guess, direction, derivative_scale=None, npml_x=0, npml_y=0, pml_sigma_max=2.0, "
    "pml_kappa_min=1.0, pml_kappa_max=3.0, pml_order=3, dmin_pml_x=True, dmin_pml_y=True, "
    "omega=None, krylov_dim=32, initial_vector=None)"
)

BACKEND_LABELS = {"native_shift_invert", "arpack", "umfpack_arpack", "sparse_shift_invert"}


# ---------------------------------------------------------------------------
# Function table and module attributes


def test_has_umfpack_backend_returns_the_true_singleton(core):
    assert core.has_umfpack_backend_py() is True


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {})])
def test_has_umfpack_backend_takes_no_arguments(core, args, kwargs):
    with pytest.raises(TypeError, match="takes no arguments|takes no keyword arguments"):
        core.has_umfpack_backend_py(*args, **kwargs)


def test_all_lists_the_three_functions_in_table_order(core):
    assert type(core.__all__) is list
    assert core.__all__ == ALL_NAMES
    assert core.__doc__ == ""


@pytest.mark.parametrize("name", ALL_NAMES)
def test_functions_are_builtins_bound_to_the_module(core, name):
    function = getattr(core, name)
    assert inspect.isbuiltin(function)
    assert function.__self__ is core
    assert function.__module__ == core.__name__ == "tessaline._core"


@pytest.mark.parametrize("name", SOLVE_NAMES)
def test_solve_docstring_is_only_the_text_signature(core, name):
    function = getattr(core, name)
    assert function.__text_signature__ == SOLVE_SIGNATURE
    # Nothing follows the "\n--\n\n" marker.
    assert function.__doc__ is None


def test_has_umfpack_docstring_is_only_the_text_signature(core):
    assert core.has_umfpack_backend_py.__text_signature__ == "()"
    assert core.has_umfpack_backend_py.__doc__ is None
    assert list(inspect.signature(core.has_umfpack_backend_py).parameters) == []


@pytest.mark.parametrize("name", SOLVE_NAMES)
def test_signature_shows_25_parameters_with_their_defaults(core, name):
    parameters = inspect.signature(getattr(core, name)).parameters
    assert tuple(parameters) == PARAMETERS
    for parameter in parameters.values():
        assert parameter.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        expected = DEFAULTS.get(parameter.name, inspect.Parameter.empty)
        assert parameter.default == expected
        assert type(parameter.default) is type(expected)


STUB = Path(__file__).resolve().parents[2] / "tessaline" / "_core.pyi"


def _stub_signature(node):
    """The signature a stub function declares, annotations left out."""
    P = inspect.Parameter
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [P.empty] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    parameters = [P(a.arg, P.POSITIONAL_ONLY if i < len(args.posonlyargs) else P.POSITIONAL_OR_KEYWORD, default=d)
                  for i, (a, d) in enumerate(zip(positional, defaults))]
    if args.vararg:
        parameters.append(P(args.vararg.arg, P.VAR_POSITIONAL))
    parameters += [P(a.arg, P.KEYWORD_ONLY, default=P.empty if d is None else ast.literal_eval(d))
                   for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        parameters.append(P(args.kwarg.arg, P.VAR_KEYWORD))
    return inspect.Signature(parameters)


def _allows_none(annotation):
    if isinstance(annotation, ast.BinOp) and isinstance(annotation.op, ast.BitOr):
        return _allows_none(annotation.left) or _allows_none(annotation.right)
    return isinstance(annotation, ast.Constant) and annotation.value is None


def _stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_declares_exactly_the_module_functions(core):
    assert sorted(_stub_functions()) == sorted(core.__all__)


@pytest.mark.parametrize("name", ALL_NAMES)
def test_stub_signature_is_the_runtime_signature(core, name):
    node = _stub_functions()[name]
    # str() shows names, kinds and each default's repr: 2 is not 2.0, 1 not True.
    assert str(_stub_signature(node)) == str(inspect.signature(getattr(core, name)))
    for argument, parameter in zip(node.args.args, inspect.signature(getattr(core, name)).parameters.values()):
        assert _allows_none(argument.annotation) == (parameter.default is None), argument.arg


# ---------------------------------------------------------------------------
# Initialisation


def test_reimport_after_removal_from_sys_modules_is_the_same_object(core):
    first_function = core.solve_diagonal_sparse_py
    del sys.modules["tessaline._core"]
    try:
        again = importlib.import_module("tessaline._core")
    finally:
        sys.modules["tessaline._core"] = core
    assert again is core
    assert again.solve_diagonal_sparse_py is first_function
    assert again.__all__ == ALL_NAMES


def test_import_in_a_subinterpreter_is_refused_with_import_error(core):
    interpreters = pytest.importorskip("_xxsubinterpreters")
    # Load the extension file itself, so that nothing else of the package runs there.
    script = (
        "import importlib.util\n"
        f"spec = importlib.util.spec_from_file_location('tessaline._core', {core.__file__!r})\n"
        "try:\n"
        "    importlib.util.module_from_spec(spec)\n"
        "except ImportError as error:\n"
        "    assert 'subinterpreter' in str(error), str(error)\n"
        "else:\n"
        "    raise AssertionError('the import succeeded')\n"
    )
    interpreter = interpreters.create()
    try:
        interpreters.run_string(interpreter, script)
    finally:
        interpreters.destroy(interpreter)
    assert core.has_umfpack_backend_py() is True


def test_the_init_function_is_the_only_exported_symbol(core):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("binutils' nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", core.__file__], capture_output=True, text=True, check=True)
    exported = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert exported == ["PyInit__core"]


# ---------------------------------------------------------------------------
# The fatal-error class
#
# No input is meant to reach an internal invariant check, so these tests find the
# class among the live objects (it is made at import) instead of provoking one.


def test_fatal_error_class_is_a_single_base_exception_subclass(fatal_error_class):
    assert fatal_error_class.__module__ == "pyo3_runtime"
    assert fatal_error_class.__qualname__ == "PanicException"
    assert fatal_error_class.__mro__ == (fatal_error_class, BaseException, object)
    assert not issubclass(fatal_error_class, Exception)


def test_fatal_error_class_is_created_once_per_process(core, fatal_error_class):
    del sys.modules["tessaline._core"]
    try:
        importlib.import_module("tessaline._core")
    finally:
        sys.modules["tessaline._core"] = core
    assert find_fatal_error_classes() == [fatal_error_class]


def test_fatal_error_is_not_caught_by_except_exception(fatal_error_class):
    def raise_fatal():
        raise fatal_error_class("index out of bounds: the len is 3 but the index is 7")

    with pytest.raises(BaseException) as caught:
        try:
            raise_fatal()
        except Exception:  # noqa: BLE001 - the point is that this does not match
            pytest.fail("a fatal internal error was caught by `except Exception`")
    assert type(caught.value) is fatal_error_class
    assert str(caught.value) == "index out of bounds: the len is 3 but the index is 7"


# ---------------------------------------------------------------------------
# Failures reported by the solve become ValueError with exactly their message


def _with(arguments, **changes):
    return {**arguments, **changes}


VALIDATION_FAILURES = [
    ("eight tensor components",
     lambda p: _with(p, eps_tensor=p["eps_tensor"][:8]),
     "tensor must contain 9 flattened components"),
    ("short zz component",
     lambda p: _with(p, mu_tensor=p["mu_tensor"][:8] + [p["mu_tensor"][8][:-1]]),
     "tensor component length does not match grid shape"),
    ("step list longer than its axis",
     lambda p: _with(p, dlf_x=p["dlf_x"] + [0.1]),
     "cell area vector length 8 does not match grid size 6"),
    ("zero cell area",
     lambda p: _with(p, dlf_y=[0.1, 0.0]),
     "cell areas must be finite and positive"),
    ("no mode requested",
     lambda p: _with(p, num_modes=0),
     "num_modes must be positive"),
    ("PML without omega",
     lambda p: _with(make_problem(nx=20, ny=20), npml_x=8),
     "omega is required when num_pml is nonzero"),
]


@pytest.mark.parametrize("build, message", [case[1:] for case in VALIDATION_FAILURES],
                         ids=[case[0] for case in VALIDATION_FAILURES])
def test_reported_failure_is_value_error_with_its_message(solve, problem, build, message):
    with pytest.raises(ValueError) as caught:
        solve(**build(problem))
    assert type(caught.value) is ValueError
    assert str(caught.value) == message


def test_initial_vector_of_wrong_length_is_value_error(core, problem):
    with pytest.raises(ValueError, match="^initial vector length does not match matrix size$"):
        core.solve_diagonal_sparse_py(**problem, initial_vector=[(1.0, 0.0)] * 3)


def test_module_stays_usable_after_every_kind_of_failure(solve, problem):
    failing_calls = [
        (TypeError, lambda: solve(**problem, unknown=1)),
        (TypeError, lambda: solve(**_with(problem, pmc_x=1))),
        (OverflowError, lambda: solve(**_with(problem, nx=-1))),
        (ValueError, lambda: solve(**_with(problem, num_modes=0))),
    ]
    baseline = solve(**problem)
    for exception_class, call in failing_calls:
        with pytest.raises(exception_class):
            call()
        assert_same_solution(solve(**problem), baseline)


def test_far_more_modes_than_unknowns_returns_every_mode(solve, problem):
    """Asking for 2**40 modes of a tiny operator must neither allocate Krylov storage
    for that many columns nor iterate past the operator's own dimension: the single
    Arnoldi pass stops after n steps and returns at most n modes."""
    result = solve(**_with(problem, num_modes=2**40))
    assert 0 < len(result[0]) <= result[7]
    assert result[6] == "native_shift_invert"
    assert len(solve(**problem)[0]) == 1


def test_recursion_through_a_conversion_ends_in_recursion_error(solve, problem):
    class Recursive:
        def __float__(self):
            return solve(**_with(problem, neff_guess=Recursive()))

    with pytest.raises(RecursionError):
        solve(**_with(problem, neff_guess=Recursive()))
    assert len(solve(**problem)[0]) == 1


# ---------------------------------------------------------------------------
# The 9-tuple


def _is_complex_pair(value):
    return (type(value) is tuple and len(value) == 2
            and type(value[0]) is float and type(value[1]) is float)


@pytest.mark.parametrize("num_modes", [1, 2])
def test_result_is_a_9_tuple_of_the_documented_shapes(solve, problem, num_modes):
    cells = problem["nx"] * problem["ny"]
    result = solve(**_with(problem, num_modes=num_modes))
    assert type(result) is tuple and len(result) == 9
    neffs, fields, residuals, powers, self_overlaps, max_cross, backend, rows, nnz = result

    modes = len(neffs)
    assert 1 <= modes <= num_modes
    assert type(neffs) is list and all(_is_complex_pair(n) for n in neffs)
    assert type(fields) is list and len(fields) == 6
    for component in fields:
        assert type(component) is list and len(component) == modes
        for values in component:
            assert type(values) is list and len(values) == cells
            assert all(_is_complex_pair(v) for v in values)
    for per_mode_reals in (residuals, powers):
        assert type(per_mode_reals) is list and len(per_mode_reals) == modes
        assert all(type(x) is float for x in per_mode_reals)
    assert type(self_overlaps) is list and len(self_overlaps) == modes
    assert all(_is_complex_pair(s) for s in self_overlaps)
    assert type(max_cross) is float
    assert type(backend) is str and backend in BACKEND_LABELS - {"sparse_shift_invert"}
    assert type(rows) is int and type(nnz) is int and 0 < nnz
    if solve.__name__ == "solve_diagonal_sparse_py":
        assert rows == 2 * cells
    # Real parts of the effective indices come out in descending order.
    real_parts = [n[0] for n in neffs]
    assert real_parts == sorted(real_parts, reverse=True)


def test_result_objects_are_fresh_and_unshared(solve, problem):
    result = solve(**_with(problem, num_modes=2))
    # Owned only by the tuple (plus the argument of getrefcount): nothing else kept one.
    assert sys.getrefcount(result) == 2
    assert [sys.getrefcount(result[i]) for i in range(5)] == [2] * 5
    fields = result[1]
    lists = [*result[:5], *fields, *[mode for component in fields for mode in component]]
    assert len({id(x) for x in lists}) == len(lists)


def test_both_solves_agree_on_a_diagonal_material(core, problem):
    """With a diagonal tensor the full-tensor operator describes the same modes as
    the two-component one, on an operator of twice the size."""
    cells = problem["nx"] * problem["ny"]
    diagonal = core.solve_diagonal_sparse_py(**_with(problem, num_modes=2))
    tensorial = core.solve_tensorial_sparse_py(**_with(problem, num_modes=2))
    assert len(diagonal[0]) == len(tensorial[0]) == 2
    for (re_d, im_d), (re_t, im_t) in zip(diagonal[0], tensorial[0]):
        assert math.isclose(re_d, re_t, rel_tol=1e-9)
        assert abs(im_d - im_t) < 1e-9
    assert (diagonal[7], tensorial[7]) == (2 * cells, 4 * cells)


def test_powers_are_unit_after_normalisation(solve, problem):
    """The packed power magnitudes are those of modes normalised to unit power."""
    result = solve(**_with(problem, num_modes=2))
    for power in result[3]:
        assert math.isclose(power, 1.0, rel_tol=1e-9)


# ---------------------------------------------------------------------------
# Arguments that select behaviour


def test_only_required_arguments_use_the_documented_defaults(solve, problem):
    assert_same_solution(solve(**problem), solve(**problem, **DEFAULTS))


@pytest.mark.parametrize("name", ["derivative_scale", "omega", "initial_vector"])
def test_none_is_the_same_as_omitting_an_optional_argument(solve, problem, name):
    assert_same_solution(solve(**problem, **{name: None}), solve(**problem))


# Contexts in which the defaulted parameters matter: with a PML on both axes (and
# its omega) every PML parameter changes the result; without one the PML counts
# do; with a PML but no omega, an omitted omega must fail like an explicit None.
# A fixed start vector makes the solves repeatable bit for bit.
DEFAULT_CONTEXTS = {
    "pml on both axes": {"npml_x": 1, "npml_y": 1, "omega": 1.2e15},
    "no pml": {},
    "pml without omega": {"npml_x": 1},
}


def _outcome(solve, arguments):
    try:
        return repr(solve(**arguments))
    except ValueError as error:
        return repr(error)


@pytest.mark.parametrize("context", DEFAULT_CONTEXTS.values(), ids=list(DEFAULT_CONTEXTS))
def test_omitted_argument_is_exactly_its_signature_default(solve, problem, context):
    rows = (2 if solve.__name__ == "solve_diagonal_sparse_py" else 4) * problem["nx"] * problem["ny"]
    base = {**problem, **context, "initial_vector": [(1.0 + 0.1 * k, 0.02 * k) for k in range(rows)]}
    omitted = _outcome(solve, base)
    for name, parameter in inspect.signature(solve).parameters.items():
        if parameter.default is not inspect.Parameter.empty and name not in base:
            assert _outcome(solve, {**base, name: parameter.default}) == omitted, name


def test_omega_without_pml_has_no_effect(solve, problem):
    assert_same_solution(solve(**problem, omega=1.2e15), solve(**problem))


def test_all_arguments_by_position_equal_all_by_keyword(solve, problem):
    full = {**problem, **DEFAULTS}
    assert_same_solution(solve(*[full[name] for name in PARAMETERS]), solve(**full))


@pytest.mark.parametrize("direction", ["+", "forward", "--", "", "- ", "\u2212"])
def test_only_a_lone_minus_sign_selects_the_backward_direction(solve, problem, direction):
    forward = solve(**_with(problem, direction=direction))
    assert_same_solution(forward, solve(**problem))
    backward = solve(**_with(problem, direction="-"))
    assert _max_difference(backward[1], forward[1]) > 1e-3
    assert_same_solution(backward, solve(**_with(problem, direction="-")))


def _max_difference(first, second):
    if isinstance(first, list):
        return max((_max_difference(a, b) for a, b in zip(first, second)), default=0.0)
    return max(abs(first[0] - second[0]), abs(first[1] - second[1]))
