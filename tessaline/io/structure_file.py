"""Structure files: a waveguide cross-section, its grid and its solve options as TOML or JSON.

A structure file is read in two steps, both pure: :func:`parse` turns the
text into a frozen :class:`StructureFile` (every key checked, every mistake a
:class:`StructureFileError` naming the file and the key), and the description
builds the objects the solver takes (:meth:`StructureFile.build_structure`,
:meth:`StructureFile.build_grid`, :meth:`StructureFile.solver_options`,
:meth:`StructureFile.solve_options`). :func:`read` reads a file from disk,
its suffix (``.toml`` or ``.json``) choosing the syntax.

Layout (TOML; JSON has the same keys and nesting). Lengths are in
micrometres, wavelengths in micrometres in vacuum::

    name = "silicon strip"          # optional, for the printed heading
    wavelength = 1.55               # needed by 'solve'
    background = "clad"             # a material (see below)

    [materials]                     # optional named materials
    core = "Si"                     # a name of tessaline.structure.material_library (dispersive)
    clad = { index = 1.444 }        # a constant index
    lossy = { index = [3.5, 1e-3] } # complex: [real, imaginary], or the string "3.5+0.001j"
    film = { eps = [2.2, 2.2, 2.0] }  # permittivity: one value or the diagonal xx, yy, zz

    [[shapes]]                      # painted in order, later ones on top
    type = "rectangle"              # rectangle: center, size
    center = [0.0, 0.0]             # circle: center, radius; ellipse: center, radii
    size = [0.5, 0.22]              # polygon: vertices = [[x, y], ...]
    material = "core"               # a key of [materials], a library name, an index or an inline table

    [grid]                          # uniform: x_span, y_span and cells (n or [nx, ny]) or step
    x_span = [-1.5, 1.5]            # refined: type = "refined", x_span, y_span, coarse, fine,
    y_span = [-1.5, 1.5]            #   x_intervals, y_intervals (lists of [start, end]), growth
    cells = 60

    [solve]                         # optional: what tessaline.solve / ModeSolver accept
    num_modes = 2                   # num_modes, neff_guess, pml, pml_thickness, walls, pml_low,
                                    # formulation, averaging, krylov_dim, symmetry, bend_radius,
                                    # bend_axis, direction, include_unguided, accuracy

    [sweep]                         # needed by 'sweep': evenly spaced wavelengths
    start = 1.5
    stop = 1.6
    count = 11

TOML has no null: a symmetry plane that is not used is ``"none"`` or left out
(``symmetry = { x = "even" }``).

Lengths are checked against the window and the wavelength as a solve checks
them, so that a file in nanometres (a core of ``size = [500, 220]`` in a
window of a few micrometres, or ``wavelength = 1550``) is refused naming the
key instead of solving to no mode. Sizes are bounded before anything is
allocated or built: the file's bytes, the nesting of its arrays and tables,
the cells of its grid (counted from ``cells``, ``step`` or the refined grid's
steps and intervals), the intervals a refined grid grades around and the
wavelengths of its sweep. Text taken from the file is shown in messages with
its control characters escaped.
"""

from __future__ import annotations

import json
import math
import os
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

from tessaline.grids import checks
from tessaline.grids.grid import Grid
from tessaline.structure import material_library
from tessaline.structure.geometry import Circle, Ellipse, Polygon, Rectangle, Shape, Structure, window_problem
from tessaline.structure.materials import Material

#: Structure file syntaxes by file suffix (lower case).
SUFFIX_FORMATS = {".toml": "toml", ".json": "json"}

#: Largest structure file read (bytes): a hand-written cross-section is a few
#: kilobytes, so anything far beyond is a wrong file, refused before parsing.
MAX_FILE_BYTES = 4 * 1024 * 1024

#: Deepest nesting of arrays and tables read (the top table is level 1). The
#: deepest layout is five levels (a polygon's [x, y] vertices, a complex index
#: per axis); anything far deeper is not a structure file, and refusing it
#: keeps every check of the values shallow.
MAX_NESTING = 32

#: Most cells along one axis: the widest window a solve accepts (1000
#: wavelengths) at a fine 100 cells per wavelength.
MAX_CELLS_PER_AXIS = 100_000

#: Most cells of a grid: the raster (864 B a cell) and the operator's assembly
#: (about 2.5 kB a cell) need 34 GB at ten million cells, before the
#: factorisation, more than a workstation holds.
MAX_GRID_CELLS = 10_000_000

#: Most intervals a refined grid grades around per axis: a cross-section
#: refines a few core edges, and the grading weighs every interval at each
#: sample of every piece between them, a cost that grows with their square.
MAX_REFINED_INTERVALS = 100

#: Most wavelengths of a sweep: each is a full solve, and tens of points
#: resolve a dispersion curve; ten thousand are hours of solves.
MAX_SWEEP_POINTS = 10_000

_TOP_KEYS = ("name", "wavelength", "background", "materials", "shapes", "grid", "solve", "sweep")
_MATERIAL_KEYS = ("index", "eps", "library", "name")
_SHAPE_KEYS = {
    "rectangle": ("type", "center", "size", "material"),
    "circle": ("type", "center", "radius", "material"),
    "ellipse": ("type", "center", "radii", "material"),
    "polygon": ("type", "vertices", "material"),
}
_UNIFORM_KEYS = ("type", "x_span", "y_span", "cells", "step")
_REFINED_KEYS = ("type", "x_span", "y_span", "coarse", "fine", "x_intervals", "y_intervals", "growth")
_SWEEP_KEYS = ("start", "stop", "count")
_PARITY_NAMES = ("even", "odd", "none")


def escape_controls(text: str) -> str:
    """`text` with every character that does not print (controls, lone surrogates)
    written as its Python escape, so that text from a file cannot drive a terminal."""
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


class StructureFileError(ValueError):
    """A mistake in a structure file: one line naming the file and the key.

    The message and the attributes `source`, `key` and `problem` have the
    characters that do not print escaped (see :func:`escape_controls`).
    """

    def __init__(self, source: str, key: str, problem: str) -> None:
        self.source, self.key, self.problem = escape_controls(source), escape_controls(key), escape_controls(problem)
        super().__init__(f"{self.source}: {self.key}: {self.problem}")


# The description ---------------------------------------------------------------------


@dataclass(frozen=True)
class MaterialSpec:
    """One material as the file gives it.

    Attributes
    ----------
    key : str
        Where it was given (``materials.core``, ``shapes[0].material``), for messages.
    name : str, optional
        Its label in tables and plots: the key of ``[materials]`` or the file's
        ``name``; None for an inline constant (the material's own default label).
    library : str, optional
        The name in :data:`tessaline.structure.material_library.MATERIALS` (dispersive).
    index : complex or tuple of 3 complex, optional
        A constant refractive index, or one per principal axis x, y, z.
    eps : complex or tuple of 3 complex, optional
        A constant relative permittivity, isotropic or diagonal (xx, yy, zz).
    """

    key: str
    name: str | None
    library: str | None = None
    index: complex | tuple[complex, complex, complex] | None = None
    eps: complex | tuple[complex, complex, complex] | None = None

    def material(self) -> Material:
        """The :class:`~tessaline.structure.materials.Material` it describes."""
        if self.library is not None:
            return material_library.get(self.library)
        if self.index is not None:
            index: Any = list(self.index) if isinstance(self.index, tuple) else self.index
            return Material(index, name=self.name)
        return Material(eps=list(self.eps) if isinstance(self.eps, tuple) else self.eps, name=self.name)


@dataclass(frozen=True)
class ShapeSpec:
    """One shape: its kind, parameters (micrometres) and material."""

    key: str
    kind: str
    material: MaterialSpec
    center: tuple[float, float] = (0.0, 0.0)
    size: tuple[float, float] | None = None
    radius: float | None = None
    radii: tuple[float, float] | None = None
    vertices: tuple[tuple[float, float], ...] = ()

    def shape(self, material: Material) -> Shape:
        """The :mod:`tessaline.structure.geometry` shape, filled with `material`."""
        if self.kind == "rectangle":
            assert self.size is not None
            return Rectangle(self.center, self.size, material)
        if self.kind == "circle":
            assert self.radius is not None
            return Circle(self.center, self.radius, material)
        if self.kind == "ellipse":
            assert self.radii is not None
            return Ellipse(self.center, self.radii, material)
        return Polygon(list(self.vertices), material)


@dataclass(frozen=True)
class GridSpec:
    """The computational window (micrometres, PML included) and its cells."""

    kind: str
    x_span: tuple[float, float]
    y_span: tuple[float, float]
    cells: tuple[int, int] | None = None
    step: tuple[float, float] | None = None
    coarse: tuple[float, float] | None = None
    fine: tuple[float, float] | None = None
    x_intervals: tuple[tuple[float, float], ...] = ()
    y_intervals: tuple[tuple[float, float], ...] = ()
    growth: float = 1.2

    def grid(self) -> Grid:
        """The :class:`~tessaline.grids.grid.Grid` it describes."""
        if self.kind == "uniform":
            return Grid.uniform(self.x_span, self.y_span, cells=self.cells, step=self.step)
        assert self.coarse is not None and self.fine is not None
        return Grid.refined(self.x_span, self.y_span, coarse=self.coarse, fine=self.fine,
                            x_intervals=self.x_intervals, y_intervals=self.y_intervals, growth=self.growth)


@dataclass(frozen=True)
class SweepSpec:
    """Evenly spaced vacuum wavelengths from `start` to `stop` (micrometres), `count` of them."""

    start: float
    stop: float
    count: int

    def wavelengths(self) -> tuple[float, ...]:
        return tuple(float(w) for w in np.linspace(self.start, self.stop, self.count))


@dataclass(frozen=True)
class SolveOptions:
    """The ``[solve]`` table: solver and solve options as :func:`tessaline.solve` names them.

    None (or the default) wherever the file leaves a key out, so the
    solver's own defaults apply.
    """

    num_modes: int | None = None
    neff_guess: float | None = None
    pml: tuple[int, int] | None = None
    pml_thickness: tuple[float, float] | None = None
    walls: tuple[str, str] = ("electric", "electric")
    pml_low: tuple[bool, bool] = (True, True)
    formulation: str = "auto"
    averaging: bool | str = True
    krylov_dim: int | None = None
    symmetry: tuple[str | None, str | None] | None = None
    bend_radius: float | None = None
    bend_axis: str = "x"
    direction: str = "+"
    include_unguided: bool = False
    accuracy: float | None = None
    given: frozenset[str] = field(default=frozenset(), compare=False)
    """The keys the file gave."""

    def solver_options(self) -> dict[str, Any]:
        """Keyword arguments of :class:`~tessaline.solver.ModeSolver` (beside the structure and grid)."""
        return {"pml": self.pml, "pml_thickness": self.pml_thickness, "walls": self.walls,
                "pml_low": self.pml_low, "formulation": self.formulation, "averaging": self.averaging,
                "krylov_dim": self.krylov_dim, "symmetry": self.symmetry, "bend_radius": self.bend_radius,
                "bend_axis": self.bend_axis}

    def solve_options(self) -> dict[str, Any]:
        """Keyword arguments of :meth:`ModeSolver.solve <tessaline.solver.ModeSolver.solve>` beside the wavelength."""
        return {"num_modes": self.num_modes, "neff_guess": self.neff_guess, "direction": self.direction,
                "include_unguided": self.include_unguided, "accuracy": self.accuracy}


@dataclass(frozen=True)
class StructureFile:
    """A parsed structure file (see the module's documentation for its layout).

    Attributes
    ----------
    source : str
        The file's name, for messages.
    name : str
        The structure's name (the file's ``name``, else the file's stem).
    background : MaterialSpec
    shapes : tuple of ShapeSpec
        In painting order.
    grid : GridSpec
    wavelength : float, optional
        Vacuum wavelength in micrometres, for a single solve.
    sweep : SweepSpec, optional
        Wavelengths for a sweep.
    options : SolveOptions
    """

    source: str
    name: str
    background: MaterialSpec
    shapes: tuple[ShapeSpec, ...]
    grid: GridSpec
    wavelength: float | None = None
    sweep: SweepSpec | None = None
    options: SolveOptions = SolveOptions()

    def build_structure(self) -> Structure:
        """The :class:`~tessaline.structure.geometry.Structure`; shapes naming one material share one object."""
        built: dict[MaterialSpec, Material] = {}

        def material(spec: MaterialSpec) -> Material:
            plain = _unkeyed(spec)
            if plain not in built:
                built[plain] = spec.material()
            return built[plain]

        return Structure(material(self.background), [s.shape(material(s.material)) for s in self.shapes],
                         name=self.name)

    def build_grid(self) -> Grid:
        """The :class:`~tessaline.grids.grid.Grid` of the ``[grid]`` table."""
        return self.grid.grid()

    def solver_options(self) -> dict[str, Any]:
        """See :meth:`SolveOptions.solver_options`."""
        return self.options.solver_options()

    def solve_options(self) -> dict[str, Any]:
        """See :meth:`SolveOptions.solve_options`."""
        return self.options.solve_options()


def _unkeyed(spec: MaterialSpec) -> MaterialSpec:
    # The same material reached from several places is one material.
    return MaterialSpec("", spec.name, spec.library, spec.index, spec.eps)


# Reading -----------------------------------------------------------------------------


def file_format(path: str | Path) -> str:
    """``"toml"`` or ``"json"`` from the suffix of `path`.

    Raises
    ------
    ValueError
        For any other suffix.
    """
    suffix = Path(path).suffix.lower()
    if suffix not in SUFFIX_FORMATS:
        raise ValueError(f"{path!s}: the suffix picks the syntax of a structure file: "
                         f"{' or '.join(SUFFIX_FORMATS)}, not {Path(path).suffix or 'none'!r}")
    return SUFFIX_FORMATS[suffix]


def read(path: str | os.PathLike[str]) -> StructureFile:
    """Read and parse a structure file; its suffix picks TOML or JSON.

    Raises
    ------
    TypeError
        For a `path` that is neither a string nor a path.
    StructureFileError
        For a file that cannot be read, one larger than :data:`MAX_FILE_BYTES`,
        and every mistake :func:`parse` finds.
    ValueError
        For a suffix other than ``.toml`` and ``.json``.
    """
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"path must be a str or a path, got {type(path).__name__}")
    fmt = file_format(path)
    source = str(path)
    target = Path(path)
    try:
        found = target.is_file()
        if found:
            with open(target, "rb") as handle:
                # One byte more than allowed tells a file too large, however it grew since it was listed.
                data = handle.read(MAX_FILE_BYTES + 1)
    except (OSError, ValueError) as error:  # ValueError: a NUL in the name
        raise StructureFileError(source, "file", f"cannot be read ({error})") from None
    if not found:
        raise StructureFileError(source, "file", "does not exist" if not target.exists() else "is not a file")
    if len(data) > MAX_FILE_BYTES:
        raise StructureFileError(source, "file", f"is larger than {MAX_FILE_BYTES} bytes; not a structure file")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as error:
        raise StructureFileError(source, "file", f"cannot be read as UTF-8 text ({error})") from None
    return parse(text, source, fmt)


def parse(text: str, source: str = "<structure>", fmt: str = "toml") -> StructureFile:
    """A structure file's text -> its checked description.

    Parameters
    ----------
    text : str
        The file's contents.
    source : str
        The file's name, used in messages.
    fmt : {"toml", "json"}
        The syntax.

    Returns
    -------
    StructureFile

    Raises
    ------
    StructureFileError
        A one-line message naming `source` and the key: a syntax error,
        nesting deeper than :data:`MAX_NESTING`, unknown keys, wrong types,
        missing fields, a material name not in
        :mod:`tessaline.structure.material_library` (or a library material used outside
        its wavelength range), a shape outside the grid window or one that
        looks like nanometres (see :func:`tessaline.structure.geometry.window_problem`),
        a wavelength or sweep end the grid's scale refuses (one in nanometres,
        say; :func:`tessaline.grids.checks.check_scales`), a refined grid whose
        ``fine`` step exceeds ``coarse``, a grid of more cells than
        :data:`MAX_CELLS_PER_AXIS` or :data:`MAX_GRID_CELLS`, a sweep of more
        than :data:`MAX_SWEEP_POINTS` wavelengths, a grid or an option the
        solver refuses.
    ValueError
        For a `fmt` other than ``"toml"`` and ``"json"``.
    """
    if fmt not in ("toml", "json"):
        raise ValueError(f"fmt must be 'toml' or 'json', got {fmt!r}")
    reader = _Reader(source)
    data = _decoded(reader, text, fmt)
    top = reader.table(data, "file")
    reader.known(top, "file", _TOP_KEYS, top_level=True)
    name = reader.string(top["name"], "name") if "name" in top else Path(source).stem
    materials = _materials(reader, top)
    background = _material_ref(reader, reader.need(top, "background", "file"), "background", materials)
    shapes = tuple(_shape(reader, value, f"shapes[{i}]", materials)
                   for i, value in enumerate(reader.array(top.get("shapes", []), "shapes")))
    grid = _grid(reader, reader.table(reader.need(top, "grid", "file"), "grid"))
    wavelength = reader.positive(top["wavelength"], "wavelength") if "wavelength" in top else None
    sweep = _sweep(reader, reader.table(top["sweep"], "sweep")) if "sweep" in top else None
    if wavelength is None and sweep is None:
        reader.fail("wavelength", "missing; give wavelength = 1.55 (micrometres) for a solve or a [sweep] table "
                                  "(start, stop, count) for a sweep")
    options = _options(reader, reader.table(top.get("solve", {}), "solve"))
    description = StructureFile(source, name, background, shapes, grid, wavelength, sweep, options)
    _check_built(reader, description)
    return description


def _decoded(reader: _Reader, text: str, fmt: str) -> Any:
    """The file's arrays and tables, no deeper than MAX_NESTING."""
    deep = f"arrays and tables nested deeper than {MAX_NESTING} levels; not a structure file"
    try:
        data = tomllib.loads(text) if fmt == "toml" else json.loads(text)
    except RecursionError:
        reader.fail("syntax", deep)
    except ValueError as error:  # TOMLDecodeError and JSONDecodeError are ValueErrors
        reader.fail("syntax", f"not valid {fmt.upper()}: {' '.join(str(error).split())}")
    if _nesting(data) > MAX_NESTING:
        reader.fail("syntax", deep)
    return data


def _nesting(data: Any) -> int:
    """Levels of arrays and tables in `data` (0 for a plain value), counted without recursion."""
    deepest, pending = 0, [(data, 1)]
    while pending:
        value, level = pending.pop()
        if isinstance(value, (dict, list)):
            deepest = max(deepest, level)
            if deepest > MAX_NESTING:
                break
            pending.extend((item, level + 1) for item in (value.values() if isinstance(value, dict) else value))
    return deepest


# Checks of single values ---------------------------------------------------------------


class _Reader:
    """Type checks that fail with the file's name and the key."""

    def __init__(self, source: str) -> None:
        self.source = source

    def fail(self, key: str, problem: str) -> NoReturn:
        raise StructureFileError(self.source, key, problem)

    def table(self, value: object, key: str) -> Mapping[str, Any]:
        if not isinstance(value, Mapping):
            self.fail(key, f"must be a table of keys and values, got {_shown(value)}")
        return value

    def array(self, value: object, key: str) -> list[Any]:
        if not isinstance(value, list):
            self.fail(key, f"must be an array, got {_shown(value)}")
        return value

    def known(self, table: Mapping[str, Any], key: str, allowed: Sequence[str], top_level: bool = False) -> None:
        for name in table:
            if name not in allowed:
                where = name if top_level else f"{key}.{name}"
                self.fail(where, f"unknown key; {'the file' if top_level else key} takes "
                                 f"{', '.join(allowed)}")

    def need(self, table: Mapping[str, Any], name: str, key: str) -> Any:
        if name not in table:
            where = name if key == "file" else f"{key}.{name}"
            self.fail(where, "missing")
        return table[name]

    def string(self, value: object, key: str) -> str:
        if not isinstance(value, str):
            self.fail(key, f"must be a string, got {_shown(value)}")
        return value

    def number(self, value: object, key: str) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            self.fail(key, f"must be a number, got {_shown(value)}")
        try:
            number = float(value)  # a JSON integer may have hundreds of digits
        except OverflowError:
            self.fail(key, "must be finite, got an integer beyond the range of numbers")
        if not math.isfinite(number):
            self.fail(key, f"must be finite, got {value!r}")
        return number

    def positive(self, value: object, key: str) -> float:
        number = self.number(value, key)
        if number <= 0:
            self.fail(key, f"must be positive, got {number:g}")
        return number

    def integer(self, value: object, key: str, minimum: int) -> int:
        if isinstance(value, bool) or not isinstance(value, int):
            self.fail(key, f"must be an integer, got {_shown(value)}")
        if value < minimum:
            self.fail(key, f"must be at least {minimum}, got {value}")
        return value

    def boolean(self, value: object, key: str) -> bool:
        if not isinstance(value, bool):
            self.fail(key, f"must be true or false, got {_shown(value)}")
        return value

    def choice(self, value: object, key: str, choices: Sequence[str]) -> str:
        text = self.string(value, key)
        if text.lower() not in choices:
            self.fail(key, f"must be one of {', '.join(repr(c) for c in choices)}, got {text!r}")
        return text.lower()

    def pair(self, value: object, key: str, positive: bool = False, scalar: bool = False) -> tuple[float, float]:
        """Two numbers [a, b]; one number means both when `scalar`."""
        check = self.positive if positive else self.number
        if scalar and not isinstance(value, list):
            number = check(value, key)
            return number, number
        if not isinstance(value, list) or len(value) != 2:
            self.fail(key, f"must be two numbers [a, b]{' or one number' if scalar else ''}, got {_shown(value)}")
        return check(value[0], f"{key}[0]"), check(value[1], f"{key}[1]")

    def span(self, value: object, key: str) -> tuple[float, float]:
        low, high = self.pair(value, key)
        if high <= low:
            self.fail(key, f"must be [start, end] with start < end (micrometres), got [{low:g}, {high:g}]")
        return low, high

    def complex(self, value: object, key: str) -> complex:
        """A number, [real, imaginary] or a string such as "3.5+0.01j"."""
        if isinstance(value, str):
            try:
                number = complex(value.replace(" ", ""))
            except ValueError:
                self.fail(key, f"must be a number, [real, imaginary] or a string such as \"3.5+0.01j\", got {value!r}")
        elif isinstance(value, list):
            if len(value) != 2:
                self.fail(key, f"a complex value is [real, imaginary], got {len(value)} items")
            number = complex(self.number(value[0], f"{key}[0]"), self.number(value[1], f"{key}[1]"))
        else:
            number = complex(self.number(value, key))
        if not (math.isfinite(number.real) and math.isfinite(number.imag)):
            self.fail(key, f"must be finite, got {value!r}")
        return number


def _shown(value: object) -> str:
    """A value and its type in the file's own terms, short."""
    kind = {bool: "boolean", int: "integer", float: "number", str: "string", list: "array", dict: "table"}.get(
        type(value), type(value).__name__)
    text = repr(value)
    return f"{kind} {text if len(text) <= 40 else text[:37] + '...'}"


# Sections ---------------------------------------------------------------------------------


def _materials(reader: _Reader, top: Mapping[str, Any]) -> dict[str, MaterialSpec]:
    table = reader.table(top.get("materials", {}), "materials")
    return {name: _material(reader, value, f"materials.{name}", name) for name, value in table.items()}


def _library_name(reader: _Reader, name: str, key: str) -> str:
    for known in material_library.MATERIALS:
        if known.lower() == name.strip().lower():
            return known
    reader.fail(key, f"no material {name!r} in the library; it has {', '.join(material_library.MATERIALS)}")


def _material(reader: _Reader, value: object, key: str, label: str | None) -> MaterialSpec:
    """A material definition: a library name, an index, or a table of index / eps / library / name."""
    if isinstance(value, str):
        library = _library_name(reader, value, key)
        return MaterialSpec(key, library, library=library)
    if isinstance(value, (int, float, list)) and not isinstance(value, bool):
        return _constant(reader, key, label, index=_values(reader, value, key, "index"))
    table = reader.table(value, key)
    reader.known(table, key, _MATERIAL_KEYS)
    given = [k for k in ("index", "eps", "library") if k in table]
    if len(given) != 1:
        reader.fail(key, f"give exactly one of index, eps and library, got {', '.join(given) or 'none'}")
    name = reader.string(table["name"], f"{key}.name") if "name" in table else None
    if "library" in table:
        library = _library_name(reader, reader.string(table["library"], f"{key}.library"), f"{key}.library")
        if name is not None:
            reader.fail(f"{key}.name", "a library material keeps its own name")
        return MaterialSpec(key, library, library=library)
    kind = given[0]
    values = _values(reader, table[kind], f"{key}.{kind}", kind)
    return _constant(reader, key, name or label, **{kind: values})


def _values(reader: _Reader, value: object, key: str, kind: str) -> complex | tuple[complex, complex, complex]:
    """One complex value or three (principal axes x, y, z)."""
    if isinstance(value, list) and len(value) == 3:
        a, b, c = (reader.complex(v, f"{key}[{i}]") for i, v in enumerate(value))
        return a, b, c
    number = reader.complex(value, key)
    return number


def _constant(reader: _Reader, key: str, name: str | None, **given: Any) -> MaterialSpec:
    spec = MaterialSpec(key, name, **given)
    try:
        spec.material()
    except (TypeError, ValueError) as error:
        reader.fail(key, " ".join(str(error).split()))
    return spec


def _material_ref(reader: _Reader, value: object, key: str, materials: Mapping[str, MaterialSpec]) -> MaterialSpec:
    """A shape's or the background's material: a key of [materials] first, else a definition."""
    if isinstance(value, str) and value in materials:
        return materials[value]
    if isinstance(value, str) and not any(k.lower() == value.strip().lower() for k in material_library.MATERIALS):
        named = f"[materials] ({', '.join(materials)}) or " if materials else ""
        reader.fail(key, f"no material {value!r} in {named}the library ({', '.join(material_library.MATERIALS)})")
    return _material(reader, value, key, None)


def _shape(reader: _Reader, value: object, key: str, materials: Mapping[str, MaterialSpec]) -> ShapeSpec:
    table = reader.table(value, key)
    kind = reader.choice(reader.need(table, "type", key), f"{key}.type", tuple(_SHAPE_KEYS))
    reader.known(table, key, _SHAPE_KEYS[kind])
    material = _material_ref(reader, reader.need(table, "material", key), f"{key}.material", materials)
    if kind == "polygon":
        vertices = reader.array(reader.need(table, "vertices", key), f"{key}.vertices")
        if len(vertices) < 3:
            reader.fail(f"{key}.vertices", f"a polygon needs at least three [x, y] vertices, got {len(vertices)}")
        points = tuple(reader.pair(v, f"{key}.vertices[{i}]") for i, v in enumerate(vertices))
        spec = ShapeSpec(key, kind, material, vertices=points)
    else:
        center = reader.pair(reader.need(table, "center", key), f"{key}.center")
        if kind == "rectangle":
            spec = ShapeSpec(key, kind, material, center,
                             size=reader.pair(reader.need(table, "size", key), f"{key}.size", positive=True))
        elif kind == "circle":
            spec = ShapeSpec(key, kind, material, center,
                             radius=reader.positive(reader.need(table, "radius", key), f"{key}.radius"))
        else:
            spec = ShapeSpec(key, kind, material, center,
                             radii=reader.pair(reader.need(table, "radii", key), f"{key}.radii", positive=True,
                                               scalar=True))
    try:
        spec.shape(Material(1.0))
    except (TypeError, ValueError) as error:
        reader.fail(key, " ".join(str(error).split()))
    return spec


def _grid(reader: _Reader, table: Mapping[str, Any]) -> GridSpec:
    kind = reader.choice(table.get("type", "uniform"), "grid.type", ("uniform", "refined"))
    reader.known(table, "grid", _UNIFORM_KEYS if kind == "uniform" else _REFINED_KEYS)
    x_span = reader.span(reader.need(table, "x_span", "grid"), "grid.x_span")
    y_span = reader.span(reader.need(table, "y_span", "grid"), "grid.y_span")
    if kind == "uniform":
        if ("cells" in table) == ("step" in table):
            reader.fail("grid", "give exactly one of cells (a count, or [nx, ny]) and step (micrometres)")
        if "cells" in table:
            value = table["cells"]
            counts = value if isinstance(value, list) else [value, value]
            if len(counts) != 2:
                reader.fail("grid.cells", f"must be a count or [nx, ny], got {_shown(value)}")
            cells = (reader.integer(counts[0], "grid.cells", 1), reader.integer(counts[1], "grid.cells", 1))
            _check_cells(reader, "grid.cells", cells)
            return GridSpec(kind, x_span, y_span, cells=cells)
        step = reader.pair(table["step"], "grid.step", positive=True, scalar=True)
        _check_cells(reader, "grid.step", ((x_span[1] - x_span[0]) / step[0], (y_span[1] - y_span[0]) / step[1]))
        return GridSpec(kind, x_span, y_span, step=step)
    intervals = {}
    for axis in ("x", "y"):
        name = f"{axis}_intervals"
        values = reader.array(table.get(name, []), f"grid.{name}")
        if len(values) > MAX_REFINED_INTERVALS:
            reader.fail(f"grid.{name}", f"{len(values)} intervals are more than the {MAX_REFINED_INTERVALS} a grid "
                                        f"grades around; refine the extent of the cores, not each feature")
        intervals[axis] = tuple(reader.span(v, f"grid.{name}[{i}]") for i, v in enumerate(values))
    growth = reader.number(table.get("growth", 1.2), "grid.growth")
    if growth <= 1.0:
        reader.fail("grid.growth", f"must be greater than 1 (for example 1.2), got {growth:g}")
    coarse = reader.pair(reader.need(table, "coarse", "grid"), "grid.coarse", positive=True, scalar=True)
    fine = reader.pair(reader.need(table, "fine", "grid"), "grid.fine", positive=True, scalar=True)
    if fine[0] > coarse[0] or fine[1] > coarse[1]:
        reader.fail("grid.fine", f"must not be coarser than grid.coarse: fine ({fine[0]:g}, {fine[1]:g}) um, "
                                 f"coarse ({coarse[0]:g}, {coarse[1]:g}) um; the fine cells are the ones inside "
                                 f"the intervals")
    _check_cells(reader, "grid.fine", tuple(_refined_cells(span, c, f, axis_intervals, growth) for span, c, f,
                                            axis_intervals in zip((x_span, y_span), coarse, fine,
                                                                  (intervals["x"], intervals["y"]))))
    return GridSpec(kind, x_span, y_span, coarse=coarse, fine=fine, x_intervals=intervals["x"],
                    y_intervals=intervals["y"], growth=growth)


def _refined_cells(span: tuple[float, float], coarse: float, fine: float,
                   intervals: Sequence[tuple[float, float]], growth: float) -> float:
    """At least the cells of one axis of a refined grid, from its steps alone.

    Fine cells cover the intervals, coarse ones the rest of the window, and
    on each side of an interval the step grows from fine to coarse by
    ``growth - 1`` per unit of distance: ``ln(coarse / fine) / (growth - 1)``
    cells more; every piece between breaks rounds up one cell more.
    """
    low, high = span
    inside = sum(max(0.0, min(b, high) - max(a, low)) for a, b in intervals)
    grading = math.log(coarse / fine) / (growth - 1.0) + 1.0
    pieces = 2 * len(intervals) + 1
    bound = inside / fine + (high - low) / coarse + 2 * len(intervals) * grading + pieces
    return min(bound, (high - low) / fine + pieces)


def _check_cells(reader: _Reader, key: str, cells: tuple[float, float]) -> None:
    """Refuses a grid of more cells per axis or in all than a solve can hold, before it is built."""
    # A JSON count may have hundreds of digits, more than a float holds.
    nx, ny = (float(n) if n < 1e300 else math.inf for n in cells)
    if max(nx, ny) > MAX_CELLS_PER_AXIS:
        reader.fail(key, f"gives {nx:.6g} x {ny:.6g} cells, more than {MAX_CELLS_PER_AXIS} along an axis; "
                         f"lengths are in micrometres: use a coarser grid or a smaller window")
    if nx * ny > MAX_GRID_CELLS:
        reader.fail(key, f"gives {nx:.6g} x {ny:.6g} = {nx * ny:.3g} cells, more than the {MAX_GRID_CELLS:.3g} a "
                         f"solve can hold in memory; use a coarser grid or a smaller window")


def _sweep(reader: _Reader, table: Mapping[str, Any]) -> SweepSpec:
    reader.known(table, "sweep", _SWEEP_KEYS)
    start = reader.positive(reader.need(table, "start", "sweep"), "sweep.start")
    stop = reader.positive(reader.need(table, "stop", "sweep"), "sweep.stop")
    count = reader.integer(reader.need(table, "count", "sweep"), "sweep.count", 1)
    if count > MAX_SWEEP_POINTS:
        reader.fail("sweep.count", f"must be at most {MAX_SWEEP_POINTS}, got {count}: each wavelength is a full "
                                   f"solve, and tens of them resolve a dispersion curve")
    if count > 1 and stop <= start:
        reader.fail("sweep", f"stop must exceed start for more than one wavelength, got start {start:g}, "
                             f"stop {stop:g}")
    return SweepSpec(start, stop, count)


def _options(reader: _Reader, table: Mapping[str, Any]) -> SolveOptions:
    names = tuple(f.name for f in SolveOptions.__dataclass_fields__.values() if f.name != "given")
    reader.known(table, "solve", names)
    given: dict[str, Any] = {}
    for name, value in table.items():
        key = f"solve.{name}"
        if name in ("num_modes", "krylov_dim"):
            given[name] = reader.integer(value, key, 1)
        elif name in ("neff_guess", "bend_radius", "accuracy"):
            given[name] = reader.positive(value, key)
        elif name == "pml":
            counts = value if isinstance(value, list) else [value, value]
            if len(counts) != 2:
                reader.fail(key, f"must be a count of cells per side or [nx, ny], got {_shown(value)}")
            given[name] = (reader.integer(counts[0], key, 0), reader.integer(counts[1], key, 0))
        elif name == "pml_thickness":
            pair = reader.pair(value, key, scalar=True)
            if min(pair) < 0:
                reader.fail(key, f"must not be negative (micrometres per side), got {value!r}")
            given[name] = pair
        elif name == "walls":
            if not isinstance(value, list) or len(value) != 2:
                reader.fail(key, f"must be two wall kinds [low x, low y], got {_shown(value)}")
            given[name] = tuple(reader.choice(v, f"{key}[{i}]", ("electric", "magnetic")) for i, v in enumerate(value))
        elif name == "pml_low":
            if not isinstance(value, list) or len(value) != 2:
                reader.fail(key, f"must be [true/false, true/false] for the low x and low y sides, got {_shown(value)}")
            given[name] = tuple(reader.boolean(v, f"{key}[{i}]") for i, v in enumerate(value))
        elif name == "formulation":
            given[name] = reader.choice(value, key, ("auto", "diagonal", "tensorial"))
        elif name == "averaging" and isinstance(value, str):
            given[name] = reader.choice(value, key, ("tensor",))
        elif name in ("averaging", "include_unguided"):
            given[name] = reader.boolean(value, key)
        elif name == "bend_axis":
            given[name] = reader.choice(value, key, ("x", "y"))
        elif name == "direction":
            given[name] = reader.choice(value, key, ("+", "-", "forward", "backward"))
        else:  # symmetry
            given[name] = _symmetry(reader, value, key)
    return SolveOptions(**given, given=frozenset(given))


def _symmetry(reader: _Reader, value: object, key: str) -> tuple[str | None, str | None]:
    """``{ x = "even", y = "odd" }`` or ``["even", "none"]``: the parity of Ex about x = 0 and y = 0."""
    if isinstance(value, list):
        if len(value) != 2:
            reader.fail(key, f"must be [parity about x = 0, parity about y = 0], got {_shown(value)}")
        chosen = [reader.choice(v, f"{key}[{i}]", _PARITY_NAMES) for i, v in enumerate(value)]
    else:
        table = reader.table(value, key)
        reader.known(table, key, ("x", "y"))
        chosen = [reader.choice(table[a], f"{key}.{a}", _PARITY_NAMES) if a in table else "none" for a in "xy"]
    x, y = (None if c == "none" else c for c in chosen)
    return x, y


# Checks of the whole ----------------------------------------------------------------------


def _check_built(reader: _Reader, description: StructureFile) -> None:
    """The grid builds, the window holds every shape, its scale fits the wavelengths, and every library
    material covers them."""
    try:
        grid = description.build_grid()
    except (TypeError, ValueError, MemoryError) as error:
        reader.fail("grid", " ".join(str(error).split()))
    found = window_problem([spec.shape(Material(1.0)) for spec in description.shapes], description.grid.x_span,
                           description.grid.y_span)
    if found is not None:
        reader.fail(description.shapes[found[0]].key, found[1])
    _check_scales(reader, description, grid)
    wavelengths = [w for w in (description.wavelength,) if w is not None]
    if description.sweep is not None:
        wavelengths += [description.sweep.start, description.sweep.stop]
    for spec in (description.background, *(s.material for s in description.shapes)):
        if spec.library is None:
            continue
        material = spec.material()
        low, high = material.validity
        for wavelength in wavelengths:
            if not low <= wavelength <= high:
                reader.fail(spec.key, f"{spec.library}'s model holds for {low:g}-{high:g} um, not at {wavelength:g} um"
                                      f" (wavelengths are in micrometres); choose a wavelength inside that range or a "
                                      f"constant index")


def _check_scales(reader: _Reader, description: StructureFile, grid: Grid) -> None:
    """Refuses a wavelength (or a sweep's end) that cannot be in micrometres with this grid, as a solve would."""
    ends = [("wavelength", description.wavelength)]
    if description.sweep is not None:
        ends += [("sweep.start", description.sweep.start), ("sweep.stop", description.sweep.stop)]
    for key, wavelength in ends:
        if wavelength is None:
            continue
        try:
            checks.check_scales(grid, wavelength)
        except ValueError as error:
            reader.fail(key, " ".join(str(error).split()))
