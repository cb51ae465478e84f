"""The command line's writes under a real file-size limit, and structure files mangled at random.

A write that fails part-way (a full disk, a file-size limit) must leave the
old file whole and end the command with one line and exit status 2; it runs
in a child process whose RLIMIT_FSIZE is set (SIGXFSZ ignored, so the write
fails with EFBIG instead of killing the process). The fuzz test mangles a
structure file that uses every section and checks that reading it either
succeeds or raises one printable line of ValueError, never anything else.
"""

import json
import os
import re
import signal
import time

import pytest
from child_process import finish_child, run_child, start_child, wait_for_line
from conftest import python_fuzz_derandomized, python_fuzz_examples
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tessaline.io.structure_file import read

# Far below any figure, mode set or track table, far above the old file's contents.
SIZE_LIMIT = 100
OLD = b"the previous results"

SWEEP = ["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--quiet"]
SOLVE = ["--cells", "40", "--quiet"]

CHILD = """
import resource, signal, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot
from tessaline.io.cli import main
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
sys.exit(main({arguments!r}))
"""


@pytest.mark.reliability
@pytest.mark.parametrize("arguments, name", [
    (SOLVE + ["--output", "{path}"], "mode.png"),
    (SOLVE + ["--no-plot", "--save", "{path}"], "modes.npz"),
    (SWEEP + ["--output", "{path}"], "sweep.pdf"),
    (SWEEP + ["--no-plot", "--save", "{path}"], "tracks.csv"),
    (SWEEP + ["--no-plot", "--save", "{path}"], "tracks.npz"),
])
def test_a_write_beyond_the_size_limit_keeps_the_old_file_and_is_one_line(tmp_path, arguments, name):
    path = tmp_path / name
    path.write_bytes(OLD)
    arguments = [a.format(path=path) for a in arguments] + ["--force"]
    result = run_child(CHILD.format(limit=SIZE_LIMIT, arguments=arguments), cwd=tmp_path)
    assert result.returncode == 2 and not result.hung, result.describe()
    assert result.stderr == f"tessaline: cannot write {str(path)!r}: the file is larger than the size limit allows\n"
    assert path.read_bytes() == OLD
    assert os.listdir(tmp_path) == [name]  # no temporary file or staging directory left


# Fuzzing of structure files --------------------------------------------------------------

# Every section and kind of value a structure file has, so mangling it reaches every check.
SEED = {
    "name": "every section", "wavelength": 1.55, "background": "clad",
    "materials": {"core": "Si", "clad": {"index": 1.444}, "lossy": {"index": [3.5, 1e-3]},
                  "film": {"eps": [2.2, 2.2, "2.0+0.01j"], "name": "film"}, "sin": {"library": "Si3N4"}},
    "shapes": [
        {"type": "rectangle", "center": [0.0, -0.5], "size": [3.0, 0.5], "material": "film"},
        {"type": "circle", "center": [0.5, 0.3], "radius": 0.1, "material": "lossy"},
        {"type": "ellipse", "center": [-0.5, 0.3], "radii": [0.2, 0.1], "material": {"index": 2.0}},
        {"type": "polygon", "vertices": [[-0.25, 0.0], [0.25, 0.0], [0.2, 0.22], [-0.2, 0.22]], "material": "core"},
    ],
    "grid": {"type": "refined", "x_span": [-1.5, 1.5], "y_span": [-1.0, 1.0], "coarse": [0.1, 0.1],
             "fine": 0.02, "x_intervals": [[-0.25, 0.25]], "y_intervals": [[0.0, 0.22]], "growth": 1.3},
    "solve": {"num_modes": 2, "neff_guess": 2.5, "pml": [8, 8], "walls": ["electric", "magnetic"],
              "pml_low": [True, False], "formulation": "auto", "averaging": "tensor", "krylov_dim": 40,
              "symmetry": {"x": "even", "y": "none"}, "direction": "+", "include_unguided": False},
    "sweep": {"start": 1.5, "stop": 1.6, "count": 3},
}

SEED_TOML = """
name = "every section"
wavelength = 1.55
background = "clad"

[materials]
core = "Si"
clad = { index = 1.444 }
lossy = { index = [3.5, 1e-3] }
film = { eps = [2.2, 2.2, "2.0+0.01j"], name = "film" }
sin = { library = "Si3N4" }

[[shapes]]
type = "rectangle"
center = [0.0, -0.5]
size = [3.0, 0.5]
material = "film"

[[shapes]]
type = "polygon"
vertices = [[-0.25, 0.0], [0.25, 0.0], [0.2, 0.22], [-0.2, 0.22]]
material = "core"

[grid]
x_span = [-1.5, 1.5]
y_span = [-1.0, 1.0]
cells = [60, 40]

[solve]
num_modes = 2
symmetry = ["even", "none"]
pml_thickness = 0.3

[sweep]
start = 1.5
stop = 1.6
count = 3
"""

# Tokens that break syntax, nesting, types and ranges, controls and a lone surrogate.
TOKENS = ["[", "]", "{", "}", '"', ",", "=", ":", ".", "#", "\n", "\\", "-", "0", "true", "null", '"x"', "[]",
          "{}", "[[[[[[[[", "\\u001b[2J", "\x1b[2J", "\\ud800", "\x00", "é", '"refined"', '"polygon"']
# Numbers that are out of every range: huge counts, digits beyond a float, signs, non-finite values.
NUMBERS = ["0", "-1", "-0.0", "1e-320", "1e-9", "1e6", "1e999", "-1e308", "2147483648", "10000000000",
           "1" * 400, "nan", "inf", "3.5"]
NUMBER = re.compile(r"(?<![\w.])-?\d+(\.\d+)?([eE]-?\d+)?")

mutation = st.one_of(
    st.tuples(st.just("insert"), st.floats(0, 1), st.sampled_from(TOKENS)),
    st.tuples(st.just("delete"), st.floats(0, 1), st.integers(1, 12)),
    st.tuples(st.just("repeat"), st.floats(0, 1), st.integers(1, 40)),
    st.tuples(st.just("nest"), st.floats(0, 1), st.sampled_from([20, 40, 2000, 50_000])),
    st.tuples(st.just("number"), st.floats(0, 1), st.sampled_from(NUMBERS)),
)


def mangled(text, mutations):
    for kind, where, what in mutations:
        at = int(where * len(text))
        if kind == "insert":
            text = text[:at] + what + text[at:]
        elif kind == "delete":
            text = text[:at] + text[at + what:]
        elif kind == "repeat":  # the next few characters, many times over
            text = text[:at] + text[at:at + 3] * what + text[at:]
        elif kind == "nest":  # the next value wrapped in many arrays
            numbers = list(NUMBER.finditer(text))
            if numbers:
                found = numbers[int(where * len(numbers)) % len(numbers)]
                text = text[:found.start()] + "[" * what + found.group() + "]" * what + text[found.end():]
        else:  # one number replaced
            numbers = list(NUMBER.finditer(text))
            if numbers:
                found = numbers[int(where * len(numbers)) % len(numbers)]
                text = text[:found.start()] + what + text[found.end():]
    return text


@pytest.mark.reliability
@settings(max_examples=python_fuzz_examples(400), derandomize=python_fuzz_derandomized(), deadline=None,
          database=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(fmt=st.sampled_from(["toml", "json"]), mutations=st.lists(mutation, min_size=1, max_size=4))
def test_a_mangled_structure_file_is_read_or_refused_with_one_printable_line(tmp_path, fmt, mutations):
    seed = SEED_TOML if fmt == "toml" else json.dumps(SEED, indent=1)
    path = tmp_path / f"mangled.{fmt}"
    path.write_text(mangled(seed, mutations), encoding="utf-8", errors="surrogatepass")
    try:
        read(path)
    except ValueError as error:
        message = str(error)
        assert message.startswith(f"{path}: ") and message.isprintable(), ascii(message)


def test_ctrl_c_in_a_command_line_sweep_is_one_line_with_the_interrupt_status():
    child = start_child("""
        import sys
        from tessaline.io.cli import main
        print("started", flush=True)
        sys.exit(main(["sweep", "--wavelengths", "1.50:1.60:41", "--cells", "150", "--no-plot", "--quiet"]))
    """)
    assert wait_for_line(child, "started") is not None
    time.sleep(1.5)  # well inside the sweep: its 41 points take many seconds
    os.kill(child.pid, signal.SIGINT)
    result = finish_child(child)
    assert result.returncode == 130, result.describe()
    assert result.stderr.strip().splitlines() == ["tessaline: interrupted"], result.describe()
