"""The example gallery runs: every script in examples/ at its fast size, every structure file through the CLI.

Each script runs as a user runs it, in a fresh interpreter from a directory
outside the source tree, on the tessaline this test suite imports (the
environment is passed through). Its printed results are checked against the
physics the script shows, loosely enough for the fast grids, so that an
example whose numbers stop making sense fails as surely as one that crashes.
"""

import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from tessaline.io.structure_file import read

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SCRIPTS = sorted(EXAMPLES.glob("*.py"))
STRUCTURE_FILES = sorted([*EXAMPLES.glob("*.toml"), *EXAMPLES.glob("*.json")])
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# Only a hang trips it: a fast script takes seconds, the sanitised build several times longer.
WATCHDOG_SECONDS = 600


def case(output=(), figures=("*.png",), needs=()):
    return {"output": output, "figures": figures, "needs": needs}


# What each script must print (regular expressions, loose enough for its fast
# size) and the figures it must write. A script not listed here is still run:
# it must exit cleanly and write a PNG.
SCRIPT_CASES = {
    "rib.py": case((r"TE0\s+guided\s+neff 2\.7\d", r"LTM0\s+leaky\s+neff 1\.9\d+\s+loss \d{3} dB/cm",
                    r"slab TE0 index: 2\.5[34]\d\d from the solver, 2\.5409"), ("rib.png",)),
    "bend.py": case((r"R = 1 um: TE0 neff 2\.4\d+, loss 0\.0\d+ dB/90deg, field shift \+[3-7]\d nm",
                     r"R = 2 um: TE0 neff 2\.4\d+, loss [\d.e-]+ dB/90deg", r"falls by a factor [1-9]\d\d per um"),
                    ("bend.png",)),
    "directional_coupler.py": case((r"gap 200 nm: supermodes TE0 2\.4\d+, TE1 2\.4\d+",
                                    r"coupling length TE 3\d\.\d um \(3 dB at 1\d\.\d um\)",
                                    r"L grows 2\.[2-7]\dx per 100 nm of gap; one strip's tail decays 2\.2\dx"),
                                   ("directional_coupler.png",)),
    "fibre_to_chip.py": case((r"width 500 nm: TE0 neff 2\.4\d+, area 0\.[12]\d um\^2, SMF-28 19\.\d\d dB",
                              r"best tip for SMF-28: 1[2-6]0 nm, efficiency 0\.[89]\d\d"), ("fibre_to_chip.png",)),
    "lithium_niobate_ridge.py": case((r"c across the guide \(diagonal\): TE0 1\.90\d+, TM0 1\.87",
                                      r"c along the guide \(tensorial\): TE0 1\.97\d+, TM0 1\.86",
                                      r"raises TE0 by 0\.06\d+; the crystal's n_o - n_e is 0\.073"),
                                     ("lithium_niobate_ridge.png",)),
    "plasmonic.py": case((r"TM0: neff 1\.8[78]\d+\+1\.[45]\de-03j", r"propagation length [6-9]\d um",
                          r"flat silver-silica plasmon has neff 1\.45"), ("plasmonic.png",)),
    "dispersion_sweep.py": case((r"TE0 at 1\.55 um: ng 4\.1\d+ from the curve, 4\.1\d+ from the mode's fields",
                                 r"D in ps/\(nm km\)"), ("dispersion_sweep.png",)),
    "gdsfactory_cross_sections.py": case((r"TE0 neff 2\.\d+",), needs=("gdsfactory",)),
}
# What the command line's table must show for each structure file (by default a TE0 or TM0 row).
FILE_ROWS = {
    "rib.toml": (r"\bTE0\s+2\.7\d+", r"\bLTM0\s+1\.9\d+"),
    "bend.toml": (r"dB/90deg", r"\bTE0\s+2\.4\d+"),
    "directional_coupler.toml": (r"\bTE0\s+2\.45\d+", r"\bTE1\s+2\.43\d+"),
    "lithium_niobate_ridge.toml": (r"\bTE0\s+1\.90\d+", r"\bTM0\s+1\.87\d+"),
    "plasmonic.toml": (r"\bTM0\s+1\.88\d+",),
}


def environment(**extra):
    """This process's environment (so the child imports the same tessaline) with `extra` set."""
    env = dict(os.environ, MPLBACKEND="Agg")
    env.update(extra)
    return env


def run(arguments, cwd, env):
    # RuntimeWarnings (overflow, invalid values) in a script are numeric faults: fail on them.
    result = subprocess.run([sys.executable, "-W", "error::RuntimeWarning", *arguments], cwd=cwd, env=env,
                            capture_output=True, text=True, timeout=WATCHDOG_SECONDS)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def assert_png(path):
    assert path.is_file(), f"{path.name} was not written"
    with path.open("rb") as handle:
        assert handle.read(len(PNG_SIGNATURE)) == PNG_SIGNATURE, f"{path.name} is not a PNG"


def test_every_listed_example_exists():
    # A renamed script would otherwise lose its checks silently, run only for its exit status.
    assert set(SCRIPT_CASES) <= {p.name for p in SCRIPTS}
    assert set(FILE_ROWS) <= {p.name for p in STRUCTURE_FILES}


@pytest.mark.parametrize("script", SCRIPTS, ids=lambda p: p.name)
def test_example_script_prints_its_results_and_saves_its_figure(script, tmp_path):
    expected = SCRIPT_CASES.get(script.name, case())
    for module in expected["needs"]:
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{script.name} needs {module}")
    output, work = tmp_path / "figures", tmp_path / "work"
    work.mkdir()
    stdout = run([str(script)], work, environment(TESSALINE_EXAMPLE_FAST="1", TESSALINE_EXAMPLE_OUTPUT=str(output)))
    for pattern in expected["output"]:
        assert re.search(pattern, stdout), f"{script.name} printed no match for {pattern!r}:\n{stdout}"
    for pattern in expected["figures"]:
        figures = sorted(output.glob(pattern))
        assert figures, f"{script.name} wrote no figure matching {pattern!r} in {output}"
        for figure in figures:
            assert_png(figure)
    assert not any(work.iterdir()), "the script wrote into the working directory, not TESSALINE_EXAMPLE_OUTPUT"


@pytest.mark.parametrize("path", STRUCTURE_FILES, ids=lambda p: p.name)
def test_structure_file_solves_through_the_command_line(path, tmp_path):
    description = read(path)
    assert description.build_structure().shapes and description.build_grid().shape
    figure = tmp_path / "mode.png"
    stdout = run(["-m", "tessaline", "solve", str(path), "--output", str(figure), "--quiet"], tmp_path, environment())
    for pattern in FILE_ROWS.get(path.name, (r"\b(TE0|TM0)\s+\d\.\d+",)):
        assert re.search(pattern, stdout), f"{path.name}: no match for {pattern!r} in:\n{stdout}"
    assert_png(figure)
