"""Structure files: parsing and checking (good and bad files), and the command line solving from them."""

import copy
import csv
import dataclasses
import json
from pathlib import Path

import numpy as np
import pytest
from scipy.optimize import brentq

import tessaline
from tessaline import ModeSet, material_library
from tessaline.__main__ import main
from tessaline.engine.problem import Problem
from tessaline.grids.grid import Grid
from tessaline.io.structure_file import MAX_NESTING, StructureFileError, _refined_cells, parse, read
from tessaline.structure.geometry import Circle, Ellipse, Polygon, Rectangle

CHECKOUT = Path(__file__).resolve().parents[2]
EXAMPLE = CHECKOUT / "examples" / "strip.toml"

GOOD_TOML = """
name = "strip"
wavelength = 1.55
background = "clad"

[materials]
core = "Si"
clad = { index = 1.444 }

[[shapes]]
type = "rectangle"
center = [0.0, 0.0]
size = [0.5, 0.22]
material = "core"

[grid]
x_span = [-1.5, 1.5]
y_span = [-1.5, 1.5]
cells = 36

[solve]
num_modes = 2
symmetry = { x = "even" }

[sweep]
start = 1.5
stop = 1.6
count = 3
"""

GOOD = {
    "name": "strip", "wavelength": 1.55, "background": "clad",
    "materials": {"core": "Si", "clad": {"index": 1.444}},
    "shapes": [{"type": "rectangle", "center": [0.0, 0.0], "size": [0.5, 0.22], "material": "core"}],
    "grid": {"x_span": [-1.5, 1.5], "y_span": [-1.5, 1.5], "cells": 36},
    "solve": {"num_modes": 2, "symmetry": {"x": "even"}},
    "sweep": {"start": 1.5, "stop": 1.6, "count": 3},
}


def edited(change):
    data = copy.deepcopy(GOOD)
    change(data)
    return json.dumps(data)


@pytest.fixture
def engine_requests(monkeypatch):
    calls = []
    solve = Problem.solve

    def counted(self, *args, **kwargs):
        calls.append(1)
        return solve(self, *args, **kwargs)

    monkeypatch.setattr(Problem, "solve", counted)
    return calls


# Parsing ---------------------------------------------------------------------------------


def test_toml_and_json_of_the_same_file_give_the_same_description():
    from_toml = parse(GOOD_TOML, "a.toml", "toml")
    from_json = parse(json.dumps(GOOD), "a.toml", "json")
    assert from_toml == from_json
    structure, grid = from_toml.build_structure(), from_toml.build_grid()
    assert grid.shape == (36, 36) and grid.x_span == (-1.5, 1.5)
    (core,) = structure.shapes
    assert isinstance(core, Rectangle) and core.bounds() == (-0.25, 0.25, -0.11, 0.11)
    assert core.material is material_library.SI and structure.background.index == pytest.approx(1.444)
    assert from_toml.solver_options()["symmetry"] == ("even", None)
    assert from_toml.solve_options()["num_modes"] == 2 and from_toml.sweep.wavelengths() == (1.5, 1.55, 1.6)


@pytest.mark.parametrize("material, eps", [
    ({"index": [3.5, 0.01]}, np.full(3, (3.5 + 0.01j) ** 2)),
    ({"index": "3.5+0.01j"}, np.full(3, (3.5 + 0.01j) ** 2)),
    (2.0, np.full(3, 4.0)),
    ({"eps": [2.2, 2.2, 2.0]}, np.array([2.2, 2.2, 2.0])),
    ({"eps": [1.0, 0.5]}, np.full(3, 1.0 + 0.5j)),
    ({"index": [1.5, 1.5, [1.6, 0.001]]}, np.array([2.25, 2.25, (1.6 + 0.001j) ** 2])),
])
def test_constant_materials_have_the_permittivity_of_their_index_or_eps(material, eps):
    description = parse(edited(lambda d: d["materials"].update(core=material)), "m.json", "json")
    built = description.build_structure().shapes[0].material
    assert np.allclose(np.diag(built.eps), eps, rtol=1e-14) and not built.is_dispersive
    assert np.count_nonzero(built.eps - np.diag(np.diag(built.eps))) == 0


@pytest.mark.parametrize("shape, kind, bounds", [
    ({"type": "circle", "center": [0.1, 0.0], "radius": 0.3}, Circle, (-0.2, 0.4, -0.3, 0.3)),
    ({"type": "ellipse", "center": [0.0, 0.2], "radii": [0.4, 0.1]}, Ellipse, (-0.4, 0.4, 0.1, 0.3)),
    ({"type": "ellipse", "center": [0.0, 0.0], "radii": 0.2}, Ellipse, (-0.2, 0.2, -0.2, 0.2)),
    ({"type": "polygon", "vertices": [[-0.3, -0.1], [0.3, -0.1], [0.1, 0.1], [-0.1, 0.1]]}, Polygon,
     (-0.3, 0.3, -0.1, 0.1)),
    ({"type": "Rectangle", "center": [0.0, -1.0], "size": [4.0, 1.0]}, Rectangle, (-2.0, 2.0, -1.5, -0.5)),
    # A substrate drawn far past the window and a slab through the PML are no unit slips.
    ({"type": "rectangle", "center": [0.0, -50.0], "size": [1000.0, 100.0]}, Rectangle, (-500, 500, -100, 0)),
    ({"type": "rectangle", "center": [0.0, 0.0], "size": [100.0, 0.22]}, Rectangle, (-50, 50, -0.11, 0.11)),
])
def test_shapes_are_built_with_their_parameters(shape, kind, bounds):
    shape = dict(shape, material="sio2")  # a library name, any case
    description = parse(edited(lambda d: d.update(shapes=[shape])), "s.json", "json")
    (built,) = description.build_structure().shapes
    assert type(built) is kind and built.bounds() == pytest.approx(bounds)
    assert built.material is material_library.SIO2


def test_refined_grid_has_its_interval_ends_as_edges_and_fine_cells_inside():
    grid_table = {"type": "refined", "x_span": [-1.5, 1.5], "y_span": [-1.0, 1.0], "coarse": 0.1, "fine": 0.02,
                  "x_intervals": [[-0.25, 0.25]], "y_intervals": [[-0.11, 0.11]], "growth": 1.3}
    grid = parse(edited(lambda d: d.update(grid=grid_table)), "g.json", "json").build_grid()
    for edges, (a, b) in ((grid.x_edges, (-0.25, 0.25)), (grid.y_edges, (-0.11, 0.11))):
        assert np.min(np.abs(edges - a)) < 1e-12 and np.min(np.abs(edges - b)) < 1e-12
        inside = np.diff(edges)[(edges[:-1] >= a - 1e-12) & (edges[1:] <= b + 1e-12)]
        assert inside.size and inside.max() <= 0.02 + 1e-12
        assert np.diff(edges).max() <= 0.1 + 1e-12
    assert grid == Grid.refined((-1.5, 1.5), (-1.0, 1.0), coarse=0.1, fine=0.02, x_intervals=[(-0.25, 0.25)],
                                y_intervals=[(-0.11, 0.11)], growth=1.3)


def _drop(path):
    def change(data):
        *parents, last = path
        target = data
        for p in parents:
            target = target[p]
        del target[last]
    return change


def _set(path, value):
    def change(data):
        *parents, last = path
        target = data
        for p in parents:
            target = target[p]
        target[last] = value
    return change


@pytest.mark.parametrize("change, key, fragment", [
    (_set(["colour"], "red"), "colour", "unknown key"),
    (_set(["shapes", 0, "width"], 0.5), "shapes[0].width", "unknown key"),
    (_set(["solve", "num_mode"], 2), "solve.num_mode", "unknown key"),
    (_set(["grid", "cells"], "36"), "grid.cells", "must be an integer"),
    (_set(["wavelength"], True), "wavelength", "must be a number"),
    (_set(["wavelength"], -1.55), "wavelength", "must be positive"),
    (_set(["shapes", 0, "size"], [0.5]), "shapes[0].size", "two numbers"),
    (_set(["shapes"], {"type": "rectangle"}), "shapes", "must be an array"),
    (_drop(["shapes", 0, "size"]), "shapes[0].size", "missing"),
    (_drop(["background"]), "background", "missing"),
    (_drop(["grid"]), "grid", "missing"),
    (_drop(["grid", "cells"]), "grid", "exactly one of cells"),
    (_set(["grid", "step"], 0.1), "grid", "exactly one of cells"),
    (_set(["grid", "x_span"], [1.5, -1.5]), "grid.x_span", "start < end"),
    (_set(["materials", "core"], "Unobtainium"), "materials.core", "no material 'Unobtainium' in the library"),
    (_set(["shapes", 0, "material"], "kore"), "shapes[0].material", "no material 'kore'"),
    (_set(["materials", "core"], {"index": 3.5, "eps": 12.0}), "materials.core", "exactly one of index"),
    (_set(["materials", "core"], {"index": "3.5+j0.1"}), "materials.core.index", "string such as"),
    (_set(["materials", "core"], {"index": -3.5}), "materials.core", "positive real part"),
    (_set(["materials", "core"], {"library": "Si", "name": "silicon"}), "materials.core.name", "own name"),
    (_set(["wavelength"], 1.0), "materials.core", "Si's model holds for 1.36-11 um"),
    (_set(["shapes", 0, "center"], [5.0, 0.0]), "shapes[0]", "outside the grid window"),
    (_set(["shapes", 0], {"type": "circle", "center": [0, 0], "radius": -1, "material": "core"}),
     "shapes[0].radius", "must be positive"),
    (_set(["shapes", 0], {"type": "polygon", "vertices": [[0, 0], [1, 0]], "material": "core"}),
     "shapes[0].vertices", "at least three"),
    (_set(["shapes", 0], {"type": "polygon", "vertices": [[0, 0], [1, 0], [2, 0]], "material": "core"}),
     "shapes[0]", "enclose no area"),
    (_set(["shapes", 0, "type"], "hexagon"), "shapes[0].type", "must be one of"),
    (_set(["solve", "symmetry"], {"x": "evn"}), "solve.symmetry.x", "must be one of"),
    (_set(["solve", "walls"], ["electric"]), "solve.walls", "two wall kinds"),
    (_set(["solve", "pml_thickness"], -0.5), "solve.pml_thickness", "must not be negative"),
    (_set(["sweep", "stop"], 1.4), "sweep", "stop must exceed start"),
    (_set(["sweep", "count"], 0), "sweep.count", "at least 1"),
    (lambda d: (d.pop("wavelength"), d.pop("sweep")), "wavelength", "missing"),
])
def test_each_mistake_is_one_line_naming_the_file_and_the_key(change, key, fragment):
    with pytest.raises(StructureFileError) as caught:
        parse(edited(change), "guide.json", "json")
    message = str(caught.value)
    assert message.startswith(f"guide.json: {key}: ") and fragment in message, message
    assert "\n" not in message and caught.value.key == key


@pytest.mark.parametrize("text, fmt", [("wavelength = [1.55", "toml"), ('{"wavelength": 1.55,}', "json"),
                                       ("[1, 2]", "json")])
def test_syntax_errors_and_a_non_table_file_name_the_file(text, fmt):
    with pytest.raises(StructureFileError, match=r"^bad\.x: (syntax: not valid|file: must be a table)"):
        parse(text, "bad.x", fmt)


def test_read_picks_the_syntax_from_the_suffix(tmp_path):
    (tmp_path / "a.toml").write_text(GOOD_TOML)
    (tmp_path / "a.JSON").write_text(json.dumps(GOOD))
    assert read(tmp_path / "a.toml").shapes == read(tmp_path / "a.JSON").shapes
    (tmp_path / "a.yaml").write_text(GOOD_TOML)
    with pytest.raises(ValueError, match="suffix picks the syntax"):
        read(tmp_path / "a.yaml")
    with pytest.raises(StructureFileError, match="does not exist"):
        read(tmp_path / "missing.toml")


# The command line -------------------------------------------------------------------------

SLAB_CORE, SLAB_CLAD, SLAB_THICKNESS = 3.48, 1.444, 0.22

# The x-invariant slab: one cell along x, the even TE mode with a magnetic wall on
# y = 0 (Ex tangential to it is even), a closed window where the mode has decayed.
SLAB_TOML = f"""
wavelength = 1.55
background = {SLAB_CLAD}

[[shapes]]
type = "rectangle"
center = [0.0, 0.0]
size = [10.0, {SLAB_THICKNESS}]
material = {{ index = {SLAB_CORE}, name = "core" }}

[grid]
x_span = [-0.5, 0.5]
y_span = [0.0, 2.0]
cells = [1, 200]

[solve]
num_modes = 1
walls = ["electric", "magnetic"]
pml_low = [false, false]
pml = 0

[sweep]
start = 1.5
stop = 1.6
count = 3
"""


def slab_te_exact(wavelength):
    """Even TE mode of the symmetric slab: tan(k0 kappa d/2) = gamma / kappa."""
    k0, n1, n2 = 2 * np.pi / wavelength, SLAB_CORE, SLAB_CLAD

    def equation(n):
        kappa, gamma = np.sqrt(n1**2 - n**2), np.sqrt(n**2 - n2**2)
        return np.tan(k0 * kappa * SLAB_THICKNESS / 2) - gamma / kappa

    return brentq(equation, n2 + 1e-9, n2 + 0.999 * (n1 - n2), xtol=1e-14)


# 10 nm cells across a 220 nm core: second-order error well inside this.
SLAB_TOLERANCE = 3e-3


@pytest.fixture
def slab_file(tmp_path):
    path = tmp_path / "slab.toml"
    path.write_text(SLAB_TOML)
    return path


def test_solve_from_a_file_matches_the_slab_dispersion_relation_and_saves_the_modes(slab_file, tmp_path, capsys):
    figure, saved = tmp_path / "slab.png", tmp_path / "slab.npz"
    assert main(["solve", str(slab_file), "--output", str(figure), "--save", str(saved), "--quiet"]) == 0
    out = capsys.readouterr().out
    assert "slab (" in out and "wavelength 1.55 um" in out
    modes = ModeSet.load(saved)
    assert len(modes) == 1 and modes[0].polarization == "TE"
    assert modes[0].neff.real == pytest.approx(slab_te_exact(1.55), abs=SLAB_TOLERANCE)
    assert f"{modes[0].neff.real:.6f}" in out
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("suffix", [".csv", ".npz"])
def test_sweep_from_a_file_follows_the_slab_dispersion_relation(slab_file, tmp_path, capsys, suffix):
    saved = tmp_path / f"tracks{suffix}"
    assert main(["sweep", str(slab_file), "--no-plot", "--quiet", "--save", str(saved)]) == 0
    if suffix == ".csv":
        with open(saved, newline="") as handle:
            rows = list(csv.reader(handle))
        assert rows[0][:2] == ["wavelength_um", "TE0 neff"]
        wavelengths = [float(r[0]) for r in rows[1:]]
        neff = [float(r[1]) for r in rows[1:]]
    else:
        result = tessaline.load(saved)
        assert result.labels == ("TE0",) and result.neff.shape == (3, 1)
        wavelengths, neff = result.wavelength, result.neff[:, 0].real
    assert wavelengths == pytest.approx([1.5, 1.55, 1.6])
    assert neff == pytest.approx([slab_te_exact(w) for w in wavelengths], abs=SLAB_TOLERANCE)


def test_command_line_values_override_the_file(slab_file, capsys):
    assert main(["solve", str(slab_file), "--wavelength", "1.6", "--no-plot", "--quiet"]) == 0
    out = capsys.readouterr().out
    row = next(line.split() for line in out.splitlines() if line.strip().startswith("TE0"))
    assert float(row[1]) == pytest.approx(slab_te_exact(1.6), abs=SLAB_TOLERANCE)


@pytest.mark.skipif(not EXAMPLE.is_file(), reason="not run from a checkout")
def test_the_example_file_solves(capsys):
    assert read(EXAMPLE) == dataclasses.replace(read(EXAMPLE.with_suffix(".json")), source=str(EXAMPLE))
    assert main(["solve", str(EXAMPLE), "--no-plot", "--quiet"]) == 0
    rows = {line.split()[0]: line.split() for line in capsys.readouterr().out.splitlines()
            if line.strip().startswith(("TE", "TM"))}
    # The strip of the library's dispersive Si in SiO2 at 1.55 um; 20 nm cells in the core.
    assert set(rows) == {"TE0", "TM0"}
    assert 2.40 < float(rows["TE0"][1]) < 2.48 and 1.74 < float(rows["TM0"][1]) < 1.82


@pytest.mark.parametrize("arguments, message", [
    (["{bad}"], "bad.toml: materials.core: no material 'Unobtainium'"),
    (["{tmp}/missing.toml", "--no-plot"], "missing.toml: file: does not exist"),
    (["{tmp}/slab.yaml", "--no-plot"], "suffix picks the syntax"),
    (["{slab}", "--cells", "40", "--no-plot"], "--cells sets the built-in strip's grid"),
    (["{slab}", "--save", "{tmp}/modes.txt", "--no-plot"], "suffix picks the format, one of .npz"),
    (["{slab}", "--save", "{tmp}/exists.npz", "--no-plot"], "exists; pass --force"),
    (["{slab}", "--save", "{tmp}/missing/modes.npz", "--no-plot"], "does not exist"),
    (["sweep", "{slab}", "--save", "{tmp}/tracks.txt", "--no-plot"], "one of .npz, .h5, .hdf5, .csv"),
    (["sweep", "{nosweep}", "--no-plot"], "sweep: missing"),
    (["{nowavelength}", "--no-plot"], "wavelength: missing; a solve needs"),
    (["sweep", "{accuracy}", "--no-plot"], "solve.accuracy: a sweep does not take it"),
    (["{asymmetric}", "--no-plot"], "asymmetric.toml: solve:"),
    (["{library}", "--wavelength", "1.0", "--no-plot"], "library.toml: wavelength 1 um: material 'Si'"),
])
def test_bad_files_and_outputs_exit_2_with_one_line_before_any_solve(tmp_path, slab_file, capsys, engine_requests,
                                                                     arguments, message):
    files = {
        "bad": SLAB_TOML.replace(f"{{ index = {SLAB_CORE}, name = \"core\" }}", '"core"')
        + '\n[materials]\ncore = "Unobtainium"\n',
        "nosweep": SLAB_TOML.split("[sweep]")[0],
        "nowavelength": SLAB_TOML.replace("wavelength = 1.55", ""),
        "accuracy": SLAB_TOML.replace("pml = 0", "pml = 0\naccuracy = 1e-4"),
        "asymmetric": SLAB_TOML.replace("pml = 0", "pml = 0\nsymmetry = { x = \"even\", y = \"even\" }")
        .replace("y_span = [0.0, 2.0]", "y_span = [-1.0, 2.0]"),
        "library": GOOD_TOML,
    }
    names = {"tmp": str(tmp_path), "slab": str(slab_file)}
    for name, text in files.items():
        (tmp_path / f"{name}.toml").write_text(text)
        names[name] = str(tmp_path / f"{name}.toml")
    (tmp_path / "slab.yaml").write_text(SLAB_TOML)
    (tmp_path / "exists.npz").write_bytes(b"keep")
    assert main([a.format(**names) for a in arguments]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("tessaline: ") and message in err, err
    assert engine_requests == []
    assert (tmp_path / "exists.npz").read_bytes() == b"keep"


# Sizes, nesting and text from the file ---------------------------------------------------


def _toml_with(replace, by):
    assert replace in GOOD_TOML
    return GOOD_TOML.replace(replace, by)


def _nested(depth):
    return "[" * depth + "]" * depth


REFINED = {"type": "refined", "x_span": [-1.5, 1.5], "y_span": [-1.5, 1.5], "coarse": 0.1, "fine": 0.02,
           "x_intervals": [[-0.25, 0.25]], "y_intervals": [[-0.11, 0.11]]}

ESCAPE = "\\x1b[2J"  # how the escape that clears a terminal is shown


BAD_FILES = [
    ("count.toml", _toml_with("count = 3", "count = 1000000000"), "sweep.count", ["at most 10000"]),
    ("count.json", edited(_set(["sweep", "count"], 10**9)), "sweep.count", ["at most 10000"]),
    ("axis.toml", _toml_with("cells = 36", "cells = [100000000, 100000000]"), "grid.cells", ["along an axis"]),
    ("axis.json", edited(_set(["grid", "cells"], [10**400, 2])), "grid.cells", ["along an axis"]),
    ("total.toml", _toml_with("cells = 36", "cells = [5000, 5000]"), "grid.cells", ["2.5e+07 cells"]),
    ("step.json", edited(_set(["grid"], {"x_span": [-1.5, 1.5], "y_span": [-1.5, 1.5], "step": 1e-6})),
     "grid.step", ["3e+06 x 3e+06 cells"]),
    ("fine.json", edited(_set(["grid"], dict(REFINED, fine=1e-6))), "grid.fine", ["along an axis"]),
    ("graded.json", edited(_set(["grid"], dict(REFINED, fine=1e-4, coarse=1e-3))), "grid.fine", ["in memory"]),
    ("coarser.json", edited(_set(["grid"], dict(REFINED, fine=[0.02, 0.2]))), "grid.fine",
     ["grid.coarse", "fine (0.02, 0.2)", "coarse (0.1, 0.1)"]),
    # Lengths in nanometres against a window and a wavelength in micrometres.
    ("nanometres.toml", _toml_with("size = [0.5, 0.22]", "size = [500, 220]"), "shapes[0]",
     ["covers all of it", "looks like nanometres", "(500 nm is 0.5)"]),
    ("substrate.json", edited(lambda d: d["shapes"].insert(0, {"type": "rectangle", "center": [0, -1610],
                                                               "size": [6000, 3000], "material": "clad"})),
     "shapes[0]", ["lies outside the grid window", "looks like nanometres"]),
    ("wavelength.toml", _toml_with("wavelength = 1.55", "wavelength = 1550"), "wavelength",
     ["in nanometres (1550 nm is 1.55)"]),
    ("sweep.json", edited(_set(["sweep"], {"start": 1500, "stop": 1600, "count": 3})), "sweep.start",
     ["in nanometres"]),
    ("intervals.json", edited(_set(["grid"], dict(REFINED, x_intervals=[[-1.0 + 0.01 * i, -0.995 + 0.01 * i]
                                                                      for i in range(101)]))),
     "grid.x_intervals", ["101 intervals"]),
    ("deep.json", edited(_set(["name"], "@")).replace('"@"', _nested(100_000)), "syntax", ["deeper than 32"]),
    ("one-too-deep.json", edited(_set(["name"], "@")).replace('"@"', _nested(MAX_NESTING)), "syntax",
     ["deeper than 32"]),
    ("deep.toml", "name = " + _nested(100_000) + "\n" + GOOD_TOML.replace('name = "strip"', ""), "syntax",
     ["deeper than 32"]),
    ("dotted.toml", ".".join(["a"] * 5000) + " = 1\n" + GOOD_TOML, "syntax", ["deeper than 32"]),
    ("huge.json", edited(_set(["wavelength"], 10**400)), "wavelength", ["must be finite"]),
    ("key.json", edited(_set(["\x1b[2Jcolour"], 1)), f"{ESCAPE}colour", ["unknown key"]),
    ("surrogate.json", edited(_set(["solve", "\ud800"], 1)), "solve.\\ud800", ["unknown key"]),
    ("material.toml", _toml_with('core = "Si"', 'core = "\\u001b[2JSi"'), "materials.core",
     [f"no material '{ESCAPE}Si'"]),
    ("table.toml", _toml_with('core = "Si"', '"\\u001b]0;owned\\u0007" = { index = [1.5, "x"] }'),
     "materials.\\x1b]0;owned\\x07.index[1]", ["must be a number"]),
]


@pytest.mark.parametrize("name, text, key, fragments", BAD_FILES, ids=[case[0] for case in BAD_FILES])
def test_oversized_deep_or_unprintable_files_are_one_line_from_read_and_the_command_line(
        tmp_path, capsys, engine_requests, name, text, key, fragments):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8", errors="surrogatepass")
    with pytest.raises(StructureFileError) as caught:
        read(path)
    message = str(caught.value)
    assert message.startswith(f"{path}: {key}: ") and caught.value.key == key, ascii(message)
    assert all(fragment in message for fragment in fragments), ascii(message)
    assert message.isprintable()
    for command in (["solve", str(path), "--no-plot", "--quiet"], ["sweep", str(path), "--no-plot", "--quiet"]):
        assert main(command) == 2
        captured = capsys.readouterr()
        assert captured.err.count("\n") == 1 and captured.err.startswith("tessaline: "), ascii(captured.err)
        assert captured.err.rstrip("\n").isprintable() and all(f in captured.err for f in fragments)
        assert captured.out == ""
    assert engine_requests == []


@pytest.mark.parametrize("grid", [
    REFINED,
    dict(REFINED, growth=1.05),
    dict(REFINED, coarse=0.5, fine=0.005, x_intervals=[[-0.3, -0.2], [0.2, 0.3], [-0.25, 0.25]]),
    dict(REFINED, coarse=[0.2, 0.05], fine=[0.01, 0.05], y_intervals=[]),
    dict(REFINED, x_intervals=[[-5.0, 0.0]], growth=3.0),
    dict(REFINED, coarse=0.02, fine=0.02),
])
def test_the_cell_bound_of_a_refined_grid_holds_its_cells_and_is_not_far_above(grid):
    built = parse(edited(_set(["grid"], grid)), "g.json", "json").build_grid()
    coarse, fine = (np.broadcast_to(grid[k], 2) for k in ("coarse", "fine"))
    for cells, span, c, f, intervals in ((built.nx, grid["x_span"], coarse[0], fine[0], grid["x_intervals"]),
                                         (built.ny, grid["y_span"], coarse[1], fine[1], grid["y_intervals"])):
        bound = _refined_cells(tuple(span), float(c), float(f), [tuple(i) for i in intervals],
                               grid.get("growth", 1.2))
        assert cells <= bound <= 3 * cells + 10


def test_a_figure_asked_of_a_structure_without_a_mode_is_not_written_and_the_output_says_so(tmp_path, capsys):
    path, figure = tmp_path / "cladding.json", tmp_path / "mode.png"
    path.write_text(edited(_set(["shapes"], [])))
    assert main(["solve", str(path), "--output", str(figure), "--quiet"]) == 0
    out = capsys.readouterr().out
    assert "(no mode)" in out and f"no mode to plot: {figure} not written" in out
    assert not figure.exists()


def test_a_name_that_drives_a_terminal_is_printed_escaped(tmp_path, capsys):
    path = tmp_path / "named.toml"
    path.write_text('name = "\\u001b[2Jslab"\n' + SLAB_TOML)
    assert read(path).name == "\x1b[2Jslab"  # the description keeps the text as given
    assert main(["solve", str(path), "--no-plot", "--quiet"]) == 0
    out = capsys.readouterr().out
    assert f"{ESCAPE}slab (" in out and "\x1b" not in out
