"""Pinned results: a table of small solves and sweeps whose outcome is kept on file.

Each case is a name and a function that computes a result (a mode set or a
sweep) through the public names of the ``tessaline`` package only: ``solve``,
``ModeSolver`` (``.solve`` and ``.sweep``), ``sweep_wavelengths``,
``sweep_geometry``, the shapes, ``Material``, ``rotation_matrix``,
``material_library``, ``examples``, ``build_grid`` and ``load``. :func:`record`
reduces a result to named NumPy arrays: per mode its label, kind, complex
effective index, group index, loss, extrapolation error where there is one and
a fingerprint of its six field components; per sweep the arrays of its tracks.
``test_api_pinned.py`` recomputes every case and compares it with the
reference file ``data/pinned_results.npz``.

The reference was produced by the code as it stood before the package was
split into subpackages (commit a8e8dfe), with its compiled extensions. It must
be regenerated only when a change of results is intended, and the commit that
does so names the change and the cases it moves::

    python3 tests/python/pinned_cases.py --write tests/python/data/pinned_results.npz

(run against the package that should define the reference: from outside the
source tree, with that package first on ``PYTHONPATH``). The notes of a mode
set or a sweep are text, whose wording may change without any change of
results; ``--update-notes PATH`` rewrites only the notes in an existing file
and keeps every pinned number as it is.

Grids are small (40 to 80 cells per axis, or graded grids of similar size;
the accuracy= solves build their own nested grids) so that the whole table
runs in well under a minute.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np

import tessaline
from tessaline import (
    Circle,
    Ellipse,
    Grid,
    Material,
    ModeSolver,
    Polygon,
    Rectangle,
    Structure,
    build_grid,
    examples,
    load,
    material_library,
    rotation_matrix,
    solve,
    sweep_geometry,
    sweep_wavelengths,
)

WAVELENGTH = 1.55
PML = 8  # cells per side where a case fixes its PML
SI, SIO2, AIR = Material(3.48, name="Si"), Material(1.444, name="SiO2"), Material(1.0, name="air")
SILVER = Material(0.145 + 11.4j, name="Ag")
GOLD = Material(0.55 + 11.5j, name="Au")
COMPONENTS = ("ex", "ey", "ez", "hx", "hy", "hz")
# Field fingerprint: about this many entries of each component, every `stride`-th
# of the flattened (nx, ny) array, the stride at least SAMPLE_STRIDE and chosen so
# that the samples cover the whole window and step across its columns.
SAMPLE_STRIDE = 13
SAMPLE_COUNT = 200
# The pivot that fixes a mode's phase is the first entry (in flattened order) whose
# magnitude is within this share of the largest: the two mirror-image maxima of a
# symmetric mode differ only by rounding, and an odd mode's differ in sign.
PIVOT_TIE = 1e-6


@dataclass(frozen=True)
class PinnedCase:
    """One row of the table: a name and the function computing its result."""

    name: str
    compute: Callable[[], Any]
    about: str = ""


# Structures ------------------------------------------------------------------------------------


def _strip() -> Structure:
    return examples.silicon_strip()


def _strip_grid(cells: int = 60) -> Grid:
    return examples.strip_grid(cells)


def _shallow_rib() -> Structure:
    # 1.0 um rib of 0.22 um silicon on a 0.15 um slab in silica: the slab runs
    # through the side PML, so modes below its TE0 index leak into it.
    return Structure(SIO2, [Rectangle((0.0, 0.075), (8.0, 0.15), SI), Rectangle((0.0, 0.11), (1.0, 0.22), SI)],
                     name="shallow rib")


def _rib_grid() -> Grid:
    return Grid.refined((-2.0, 2.0), (-1.2, 1.6), coarse=0.06, fine=(0.06, 0.0125), y_intervals=[(0.0, 0.22)])


def _coupler() -> Structure:
    return Structure(SIO2, [Rectangle((-0.3, 0.0), (0.4, 0.3), SI), Rectangle((0.3, 0.0), (0.4, 0.3), SI)],
                     name="directional coupler")


def _fibre() -> Structure:
    return Structure(Material(1.44, name="clad"), [Circle((0.0, 0.0), 2.0, Material(1.45, name="core"))],
                     name="step-index fibre")


def _silver_nanowire() -> Structure:
    # Elliptic, not round: the plasmon of a round wire is radially polarised, its
    # Ex and Ey equally strong, so its TE/TM label would rest on rounding.
    return Structure(SIO2, [Ellipse((0.0, 0.0), (0.06, 0.045), SILVER)], name="silver nanowire")


def _tilted_crystal() -> Structure:
    # Lithium niobate-like uniaxial crystal, its extraordinary axis turned 30 degrees
    # about y: eps_xz is non-zero, which needs the tensorial formulation.
    crystal = Material(eps=(2.138**2, 2.211**2, 2.211**2), name="LN").rotated(rotation_matrix(30.0, "y"))
    return Structure(SIO2, [Rectangle((0.0, 0.0), (1.2, 0.6), crystal)], name="tilted crystal strip")


def _trapezoid_ridge() -> Structure:
    # A silicon ridge with 75-degree sidewalls on silica, air above: the slanted
    # interfaces get an off-diagonal eps_xy from tensor averaging.
    top, bottom, height = 0.42, 0.58, 0.3
    ridge = Polygon([(-bottom / 2, 0.0), (bottom / 2, 0.0), (top / 2, height), (-top / 2, height)], SI)
    return Structure(AIR, [Rectangle.from_bounds((-1.4, 1.4), (-1.2, 0.0), SIO2), ridge], name="trapezoid ridge")


def _elliptic_core() -> Structure:
    return Structure(SIO2, [Ellipse((0.0, 0.0), (0.45, 0.3), Material(2.0, name="core"))], name="elliptic core")


def _gold_capped_strip() -> Structure:
    # A 50 nm gold layer inside the top of the strip: every mode is lossy, the
    # highest (TM-like) one bound to the metal.
    return Structure(SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), SI), Rectangle((0.0, 0.135), (0.5, 0.05), GOLD)],
                     name="gold-capped strip")


def _dispersive_strip(width: float = 0.5) -> Structure:
    return Structure(material_library.SIO2, [Rectangle((0.0, 0.0), (width, 0.22), material_library.SI)],
                     name="dispersive strip")


# Cases -----------------------------------------------------------------------------------------


def _saved_and_loaded() -> Any:
    modes = solve(_strip(), _strip_grid(40), WAVELENGTH)
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "modes.npz")
        modes.save(path)
        return load(path)


CASES: tuple[PinnedCase, ...] = (
    PinnedCase("strip", lambda: solve(_strip(), _strip_grid(60), WAVELENGTH),
               "the README strip, default search and default PML"),
    PinnedCase("rib-leaky", lambda: solve(_shallow_rib(), _rib_grid(), WAVELENGTH, pml=PML),
               "slab into the PML: guided modes above its TE0 index, leaky TM modes below"),
    PinnedCase("coupler", lambda: solve(_coupler(), Grid.uniform((-1.6, 1.6), (-1.2, 1.2), cells=(64, 48)),
                                        WAVELENGTH, pml=PML),
               "two strips: even and odd supermodes of each polarisation"),
    PinnedCase("fibre-degenerate", lambda: solve(_fibre(), Grid.uniform((-12.0, 12.0), (-12.0, 12.0), cells=(60, 60)),
                                                 WAVELENGTH, pml=PML),
               "weakly guiding fibre: the HE11 pair, turned into its x- and y-polarised members"),
    PinnedCase("silver-nanowire",
               lambda: solve(_silver_nanowire(),
                             Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.08, fine=0.01,
                                          x_intervals=[(-0.06, 0.06)], y_intervals=[(-0.06, 0.06)]),
                             WAVELENGTH, pml=PML),
               "metal: the lossy plasmon of a thin silver wire"),
    PinnedCase("gold-capped-strip",
               lambda: solve(_gold_capped_strip(),
                             Grid.refined((-1.5, 1.5), (-1.5, 1.5), coarse=0.08, fine=0.02, x_intervals=[(-0.25, 0.25)],
                                          y_intervals=[(0.1, 0.17)]),
                             WAVELENGTH, pml=PML),
               "metal and dielectric: lossy hybrid modes kept as guided"),
    PinnedCase("tilted-crystal",
               lambda: solve(_tilted_crystal(), Grid.uniform((-1.5, 1.5), (-1.2, 1.2), cells=(50, 40)), WAVELENGTH,
                             pml=PML),
               "rotated anisotropic crystal, tensorial formulation"),
    PinnedCase("tensor-averaging",
               lambda: solve(_trapezoid_ridge(), Grid.uniform((-1.4, 1.4), (-1.2, 1.2), cells=(56, 48)), WAVELENGTH,
                             pml=PML, averaging="tensor"),
               "slanted sidewalls averaged as whole tensors"),
    PinnedCase("symmetry-even-even", lambda: solve(_strip(), _strip_grid(60), WAVELENGTH, symmetry=("even", "even")),
               "quarter window, the TE0 family"),
    PinnedCase("symmetry-odd-x", lambda: solve(_strip(), _strip_grid(60), WAVELENGTH, symmetry=("odd", None)),
               "half window, Ex odd about x = 0"),
    PinnedCase("bend", lambda: solve(_strip(), Grid.uniform((-1.5, 2.5), (-1.5, 1.5), cells=(64, 48)), WAVELENGTH,
                                     bend_radius=5.0),
               "the strip bent with a 5 um radius, outer PML in the transformed tensors"),
    PinnedCase("guess-count", lambda: solve(_coupler(), Grid.uniform((-1.6, 1.6), (-1.2, 1.2), cells=(64, 48)),
                                            WAVELENGTH, num_modes=3, neff_guess=2.0, pml=PML),
               "the three modes nearest a guess, on both sides of it"),
    PinnedCase("include-unguided", lambda: solve(_strip(), _strip_grid(40), WAVELENGTH, num_modes=5,
                                                 include_unguided=True, pml=PML),
               "PML and radiation modes kept"),
    PinnedCase("backward", lambda: solve(_strip(), _strip_grid(50), WAVELENGTH, direction="-"),
               "modes travelling towards -z"),
    PinnedCase("closed-window", lambda: solve(_elliptic_core(), Grid.uniform((-1.2, 1.2), (-1.0, 1.0), cells=(48, 40)),
                                              WAVELENGTH, pml=0),
               "no PML: bound modes of a closed box, elliptic core"),
    PinnedCase("dispersive", lambda: solve(_dispersive_strip(), _strip_grid(50), WAVELENGTH),
               "library silicon and silica: the group index carries material dispersion"),
    PinnedCase("built-grid", lambda: solve(_elliptic_core(), build_grid(_elliptic_core(), WAVELENGTH, resolution=12.0),
                                           WAVELENGTH),
               "a structure-aware grid with its matching default PML"),
    PinnedCase("accuracy", lambda: solve(_strip(), None, WAVELENGTH, accuracy=1e-3, time_budget=None),
               "nested grids and Richardson extrapolation, with error estimates"),
    PinnedCase("accuracy-symmetry", lambda: solve(_strip(), None, WAVELENGTH, accuracy=1e-3, symmetry=("even", "even"),
                                                  time_budget=None),
               "nested grids built for the quarter window"),
    PinnedCase("solver-object", lambda: ModeSolver(_strip(), _strip_grid(60), pml=PML).solve(1.31, num_modes=2),
               "ModeSolver.solve at another wavelength, two modes asked for"),
    PinnedCase("saved-and-loaded", _saved_and_loaded, "a mode set written to .npz and read back"),
    PinnedCase("sweep-wavelength",
               lambda: ModeSolver(_strip(), _strip_grid(50)).sweep(np.linspace(1.5, 1.6, 5), progress_bar=False),
               "warm-started wavelength sweep, serial"),
    PinnedCase("sweep-wavelength-workers",
               lambda: ModeSolver(_strip(), _strip_grid(50)).sweep(np.linspace(1.5, 1.6, 5), progress_bar=False,
                                                                   workers=2),
               "the same sweep in two processes"),
    PinnedCase("sweep-dispersive",
               lambda: sweep_wavelengths(ModeSolver(_dispersive_strip(), _strip_grid(50)), np.linspace(1.52, 1.58, 4),
                                         progress_bar=False),
               "wavelength sweep of library materials"),
    PinnedCase("sweep-geometry",
               lambda: sweep_geometry(_dispersive_strip, [0.44, 0.48, 0.52, 0.56], _strip_grid(50), WAVELENGTH,
                                      parameter_name="width", progress_bar=False),
               "modes tracked through core widths"),
)


def case_by_name(name: str) -> PinnedCase:
    for case in CASES:
        if case.name == name:
            return case
    raise KeyError(f"no pinned case {name!r}")


# Records ---------------------------------------------------------------------------------------


def _sample_indices(size: int, columns: int) -> np.ndarray:
    """Deterministic subsample of a flattened (rows, columns) array: every
    SAMPLE_STRIDE-th entry while that gives at most SAMPLE_COUNT, else a longer
    stride with no common factor with the row length, so that the samples still
    span the window and move across its columns."""
    stride = max(SAMPLE_STRIDE, math.ceil(size / SAMPLE_COUNT))
    while math.gcd(stride, columns) != 1:
        stride += 1
    return np.arange(0, size, stride)[:SAMPLE_COUNT]


def field_fingerprint(mode: Any) -> dict[str, np.ndarray]:
    """The six components divided by the entry of largest magnitude of the
    dominant transverse E component (Ex or Ey, the larger in L2 norm), so that
    the mode's free phase and sign drop out; per component its L2 norm and a
    subsample."""
    fields = {name: np.asarray(getattr(mode, name), dtype=complex) for name in COMPONENTS}
    dominant = max(("ex", "ey"), key=lambda name: float(np.linalg.norm(fields[name])))
    flat = fields[dominant].ravel()
    magnitude = np.abs(flat)
    pivot = flat[int(np.flatnonzero(magnitude >= (1.0 - PIVOT_TIE) * magnitude.max())[0])]
    out: dict[str, np.ndarray] = {"dominant": np.array(dominant)}
    for name in COMPONENTS:
        values = fields[name] / pivot
        out[f"{name}.norm"] = np.array(np.linalg.norm(values))
        out[f"{name}.sample"] = values.ravel()[_sample_indices(values.size, values.shape[1])]
    return out


def _strings(values: Any) -> np.ndarray:
    return np.array([str(v) for v in values], dtype=str)


def record_modes(modes: Any) -> dict[str, np.ndarray]:
    out: dict[str, np.ndarray] = {
        "labels": _strings(m.label for m in modes),
        "kinds": _strings(m.kind for m in modes),
        "notes": _strings(modes.notes),
    }
    for i, mode in enumerate(modes):
        key = f"mode{i}"
        out[f"{key}.neff"] = np.array(complex(mode.neff))
        out[f"{key}.group_index"] = np.array(float(mode.group_index))
        out[f"{key}.loss_db_per_cm"] = np.array(float(mode.loss_db_per_cm))
        out[f"{key}.neff_error"] = np.array(float(mode.neff_error))
        for name, value in field_fingerprint(mode).items():
            out[f"{key}.{name}"] = value
    return out


def record_sweep(result: Any) -> dict[str, np.ndarray]:
    return {
        "labels": _strings(result.labels),
        "point_labels": np.array([list(row) for row in result.point_labels], dtype=str).reshape(result.points,
                                                                                                 result.tracks),
        "notes": _strings(result.notes),
        "parameter": np.asarray(result.parameter, dtype=float),
        "sweep.neff": np.asarray(result.neff, dtype=complex),
        "sweep.group_index": np.asarray(result.group_index, dtype=float),
        "sweep.loss_db_per_cm": np.asarray(result.loss_db_per_cm, dtype=float),
        "sweep.te_fraction": np.asarray(result.te_fraction, dtype=float),
        "finished": np.asarray(result.finished, dtype=bool),
    }


def record(result: Any) -> dict[str, np.ndarray]:
    """Named arrays of a mode set or a sweep result."""
    if hasattr(result, "point_labels"):
        return record_sweep(result)
    return record_modes(result)


def compute(case: PinnedCase) -> dict[str, np.ndarray]:
    return record(case.compute())


# The reference file ----------------------------------------------------------------------------

SEPARATOR = "/"


def flatten(records: dict[str, dict[str, np.ndarray]]) -> dict[str, np.ndarray]:
    return {f"{case}{SEPARATOR}{key}": value for case, entries in records.items() for key, value in entries.items()}


def unflatten(arrays: Any) -> dict[str, dict[str, np.ndarray]]:
    out: dict[str, dict[str, np.ndarray]] = {}
    for full in arrays.files:
        case, key = full.split(SEPARATOR, 1)
        out.setdefault(case, {})[key] = arrays[full]
    return out


def read_reference(path: str | os.PathLike[str]) -> dict[str, dict[str, np.ndarray]]:
    with np.load(path, allow_pickle=False) as arrays:
        return unflatten(arrays)


def write_reference(path: str | os.PathLike[str], records: dict[str, dict[str, np.ndarray]]) -> None:
    np.savez_compressed(path, **flatten(records))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    action = parser.add_mutually_exclusive_group(required=True)
    action.add_argument("--write", metavar="PATH", help="compute every case and write the reference file")
    action.add_argument("--update-notes", metavar="PATH",
                        help="rewrite only the notes of an existing reference file, keeping its numbers")
    parser.add_argument("--cases", nargs="*", metavar="NAME", help="only these cases (default: all)")
    args = parser.parse_args(argv)
    print(f"tessaline from {tessaline.__file__}", file=sys.stderr)
    chosen = [case_by_name(name) for name in args.cases] if args.cases else list(CASES)
    if args.write:
        # With --cases, the other cases of an existing file are kept as they are.
        records = read_reference(args.write) if args.cases and os.path.exists(args.write) else {}
        for case in chosen:
            print(f"  {case.name}", file=sys.stderr)
            records[case.name] = compute(case)
        write_reference(args.write, records)
        return 0
    records = read_reference(args.update_notes)
    for case in chosen:
        if case.name not in records:
            raise SystemExit(f"{args.update_notes} has no case {case.name!r}; write it with --write")
        print(f"  {case.name} (notes)", file=sys.stderr)
        records[case.name]["notes"] = compute(case)["notes"]
    write_reference(args.update_notes, records)
    return 0


if __name__ == "__main__":
    sys.exit(main())
