"""Shared fixtures for the tests of the extension module tessaline._core, and the
options of this test suite:

--fuzz-examples=N  examples of the boundary fuzz test (default: a few thousand,
                   always the same ones, so that a CI run is reproducible)
--long-fuzz        the long fuzz profile: 100 000 fresh random examples of the
                   engine boundaries, 10 000 of each Python-layer fuzz test
--sanitized        the extension under test is built with AddressSanitizer: memory
                   figures mean nothing there (freed memory stays in quarantine)
"""

import gc

import pytest
from hypothesis import HealthCheck, settings

from tessaline import _core as core_module

SOLVE_NAMES = ("solve_diagonal_sparse_py", "solve_tensorial_sparse_py")

REQUIRED = (
    "nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y",
    "eps_tensor", "mu_tensor", "num_modes", "neff_guess", "direction",
)
DEFAULTS = {
    "derivative_scale": None, "npml_x": 0, "npml_y": 0, "pml_sigma_max": 2.0,
    "pml_kappa_min": 1.0, "pml_kappa_max": 3.0, "pml_order": 3, "dmin_pml_x": True,
    "dmin_pml_y": True, "omega": None, "krylov_dim": 32, "initial_vector": None,
}
PARAMETERS = REQUIRED + tuple(DEFAULTS)


def vacuum_tensor(cells):
    """Nine row-major components over the cells: 1 on xx, yy, zz, 0 elsewhere."""
    one, zero = [(1.0, 0.0)] * cells, [(0.0, 0.0)] * cells
    return [list(one if index in (0, 4, 8) else zero) for index in range(9)]


def graded_tensor(cells):
    """A diagonal, cell-by-cell different, anisotropic permittivity: no two modes of
    the small grids below are degenerate, so a mode is determined up to its phase."""
    tensor = vacuum_tensor(cells)
    for index, base in ((0, 2.0), (4, 2.3), (8, 2.6)):
        tensor[index] = [(base + 0.15 * k, 0.0) for k in range(cells)]
    return tensor


def make_problem(nx=3, ny=2):
    """The 13 required arguments of a small graded-index waveguide, by name."""
    cells = nx * ny
    x_steps = [0.1 + 0.01 * ix for ix in range(nx)]
    y_steps = [0.12 - 0.01 * iy for iy in range(ny)]
    return {
        "nx": nx, "ny": ny,
        "dlf_x": x_steps, "dlf_y": y_steps,
        "dlb_x": list(x_steps), "dlb_y": list(y_steps),
        "pmc_x": False, "pmc_y": False,
        "eps_tensor": graded_tensor(cells), "mu_tensor": vacuum_tensor(cells),
        "num_modes": 1, "neff_guess": 1.5, "direction": "+",
    }


def _close(a, b, tolerance):
    if isinstance(a, (list, tuple)):
        return (type(a) is type(b) and len(a) == len(b)
                and all(_close(x, y, tolerance) for x, y in zip(a, b)))
    if isinstance(a, float):
        return type(b) is float and abs(a - b) <= tolerance * max(1.0, abs(a), abs(b))
    return a == b


def assert_same_solution(first, second, tolerance=1e-6):
    """Two solves of the same problem agree. ARPACK picks its own start vector on
    each call, so values agree to the solver's accuracy, not bit for bit (relative
    to the value, absolute below 1); residuals and the largest cross product are
    round-off sized and only have to stay that small."""
    assert len(first) == len(second) == 9
    for index in (0, 1, 3, 4):
        assert _close(first[index], second[index], tolerance), index
    for index in (2, 5):
        assert _close(first[index], second[index], 1e-6), index
    assert first[6:] == second[6:]


def positional(arguments):
    """The arguments in parameter order, for a purely positional call."""
    return [arguments[name] for name in PARAMETERS if name in arguments]


# The first line of the fatal-error class's docstring, which tells it apart from
# the class of the same name that other native libraries (pydantic_core, which
# gdsfactory imports) create in the same process.
FATAL_ERROR_DOC = "Raised when the native solver hits a violated internal invariant."


def find_fatal_error_classes():
    """Every live class named pyo3_runtime.PanicException that tessaline made.

    The module creates the class when it is first imported, so it can be found
    among the objects tracked by the garbage collector without having to provoke
    an internal error (which no valid or invalid input is meant to reach).
    """
    return [
        obj for obj in gc.get_objects()
        if isinstance(obj, type)
        and getattr(obj, "__module__", None) == "pyo3_runtime"
        and getattr(obj, "__qualname__", None) == "PanicException"
        and (obj.__doc__ or "").startswith(FATAL_ERROR_DOC)
    ]


@pytest.fixture(scope="session")
def core():
    return core_module


@pytest.fixture(params=SOLVE_NAMES)
def solve(request, core):
    """Each of the two solve functions; they share one argument contract."""
    return getattr(core, request.param)


@pytest.fixture
def problem():
    return make_problem()


@pytest.fixture(scope="session")
def fatal_error_class(core):
    classes = find_fatal_error_classes()
    assert len(classes) == 1, classes
    return classes[0]


# ---------------------------------------------------------------------------
# Options

CI_FUZZ_EXAMPLES = 2500
LONG_FUZZ_EXAMPLES = 100_000
# Each Python-layer example builds files, structures or fields, so a tenth of
# the engine's count keeps the long run within the hour.
PYTHON_LONG_FUZZ_EXAMPLES = 10_000
_LONG_FUZZ = False


def pytest_configure(config):
    global _LONG_FUZZ
    _LONG_FUZZ = bool(config.getoption("--long-fuzz"))


def python_fuzz_examples(default):
    """Examples of a Python-layer fuzz test: `default` (derandomised) in ordinary
    runs, PYTHON_LONG_FUZZ_EXAMPLES fresh ones under --long-fuzz. Read at import
    time by the test modules, after the options are parsed."""
    return PYTHON_LONG_FUZZ_EXAMPLES if _LONG_FUZZ else default


def python_fuzz_derandomized():
    """Whether the Python-layer fuzz tests repeat the same examples (ordinary runs) or draw fresh ones."""
    return not _LONG_FUZZ


def pytest_addoption(parser):
    group = parser.getgroup("tessaline")
    group.addoption("--fuzz-examples", type=int, default=None, metavar="N",
                    help=f"examples of the boundary fuzz test (default {CI_FUZZ_EXAMPLES}, derandomised)")
    group.addoption("--long-fuzz", action="store_true",
                    help=f"long fuzz profile: {LONG_FUZZ_EXAMPLES} random examples")
    group.addoption("--sanitized", action="store_true",
                    help="the extension is an AddressSanitizer build: skip the memory measurements")


@pytest.fixture(scope="session")
def sanitized(request):
    """True when the extension under test is an AddressSanitizer build."""
    return request.config.getoption("--sanitized")


@pytest.fixture(scope="session")
def fuzz_settings(request):
    """Hypothesis settings of the boundary fuzz test, from the options above.

    The default profile is derandomised (the same examples on every run); an
    explicit --fuzz-examples or --long-fuzz draws fresh random ones. No example
    database is kept: a failure prints the falsifying call itself."""
    examples = request.config.getoption("--fuzz-examples")
    long_profile = request.config.getoption("--long-fuzz")
    fixed = examples is None and not long_profile
    if examples is None:
        examples = LONG_FUZZ_EXAMPLES if long_profile else CI_FUZZ_EXAMPLES
    return settings(
        max_examples=examples,
        deadline=None,
        derandomize=fixed,
        database=None,
        print_blob=True,
        suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
    )
