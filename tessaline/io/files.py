"""Mode sets and sweeps in files: NumPy ``.npz`` (always) and HDF5 (``.h5``, ``.hdf5``, through h5py).

A mode file holds one :class:`~tessaline.modes.ModeSet`: the grid's edges, the
wavelength, every field of every mode (the returned and the omitted ones)
with their scalars (effective index, residual, power, kind, label ...), the
solve's diagnostics, notes and requests, the raster (``eps`` and ``mu``
tensors at their sample positions, material ids at the cell centres, every
material's tensors and name), a text description and the outlines of the
structure's shapes where the raster came from one, the package version and
a format version.

A sweep file holds one :class:`~tessaline.sweep.SweepResult`: every array of
it, its labels and notes and, for a sweep run with ``keep_fields=True``, every
point's modes with their fields and the edges of their grid (entries
``point<p>/...``, laid out as a mode file's modes). The entry ``format``
tells the two kinds apart (``tessaline-modeset``, ``tessaline-sweep``); each
kind has its own format version.

Both formats store the same flat set of named arrays (an HDF5 name such as
``modes/ex`` is a dataset in group ``modes``); nothing is pickled. A SHA-256
checksum over all arrays, in the order of their sorted names (name, dtype,
shape and contents of each), is stored with them and verified on load, so a
damaged or truncated file is refused instead of read wrongly.

:func:`save` builds the whole file in memory (the ``.npz`` archive, or the
HDF5 file image) and hands the bytes to
:func:`~tessaline.io.atomic.write_atomically`: the target is either the old
file or the whole new one, a full disk or a file-size limit is an
:class:`OSError` with its errno, and no temporary file is left behind. It
replaces an existing file of that name (the caller chose the path).

:func:`load` (and :func:`load_sweep`, :func:`load_result`) trusts nothing a file declares. The checksum guards against
damage, not against a file made to exhaust memory or hang the reader, so
before any entry's data are read every entry's name, type and shape (the
NumPy header of an archive member, the metadata of an HDF5 dataset) is
checked against the layout of this format on the file's own grid and mode
counts (a sweep's on its own points and tracks), and the sizes they declare against the bytes the file holds and the
memory available. Data that do not lie in the file itself (HDF5 external
storage, virtual datasets, soft and external links, unwritten chunks read as
fill values) and filtered (compressed) HDF5 datasets are refused; an archive
member is read up to the size its header declares and no further.

Scalar fields of :class:`~tessaline.modes.Mode` and
:class:`~tessaline.modes.ModeSet` (complex, float, int, bool, str and NumPy
arrays) are stored by name, so fields added with defaults are carried too;
fields of other types are not stored (their defaults come back on load).
"""

from __future__ import annotations

import dataclasses
import hashlib
import importlib.metadata
import io
import itertools
import math
import os
import zipfile
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.grid import COMPONENTS, Grid
from tessaline.grids.memory import require_memory
from tessaline.io.atomic import write_atomically
from tessaline.structure.materials import Material
from tessaline.structure.raster import MaterialGrid

if TYPE_CHECKING:
    # For annotations only: ModeSet.save and ModeSet.load (and SweepResult's)
    # call into this module, which receives the classes instead of importing them.
    from tessaline.modes.mode_set import Mode, ModeSet
    from tessaline.sweep.result import SweepResult

# Bumped whenever the layout of the stored arrays changes in a way older readers
# would misread; a file of another version is refused with a clear message.
FORMAT_VERSION = 1
# Marker of a tessaline mode file, stored under "format".
FORMAT_NAME = "tessaline-modeset"
# Marker of a tessaline sweep file, and its own format version (bumped as FORMAT_VERSION is).
SWEEP_FORMAT_NAME = "tessaline-sweep"
SWEEP_FORMAT_VERSION = 1
# Each marker's kind of file, in words, and the format version this tessaline reads.
_FORMATS = {FORMAT_NAME: ("mode file", FORMAT_VERSION), SWEEP_FORMAT_NAME: ("sweep file", SWEEP_FORMAT_VERSION)}
# The classes that read each kind, for the message that refuses a file of the other.
_READERS = {FORMAT_NAME: "ModeSet.load", SWEEP_FORMAT_NAME: "SweepResult.load"}
SUFFIXES = {".npz": "npz", ".h5": "hdf5", ".hdf5": "hdf5"}

_MODE_LISTS = ("modes", "omitted")
# ModeSet fields stored by their own layout rather than as scalars.
_SET_SPECIAL = {"modes", "omitted", "grid", "notes", "requests", "structure"}
_TYPE_TAGS = ("complex", "float", "int", "bool", "str", "array")


@dataclass(eq=False)
class StoredRaster(MaterialGrid):
    """A raster read from a file: the :class:`MaterialGrid` and what is kept of its structure.

    Attributes
    ----------
    description : str
        Text description of the structure's shapes and materials ("" when
        the raster was not made from a Structure).
    outlines : tuple of ndarray
        Closed outline ``(m, 2)`` of every shape, in micrometres, for plots.
    """

    description: str = ""
    outlines: tuple[NDArray[np.float64], ...] = field(default=())


def describe_structure(structure: object) -> str:
    """A text description of a Structure: its name, background and each shape with its material."""
    shapes = getattr(structure, "shapes", None)
    if shapes is None:
        return ""
    lines = [repr(structure), f"background: {getattr(structure, 'background', None)!r}"]
    lines += [f"shape {k}: {shape!r}; material {shape.material!r}" for k, shape in enumerate(shapes)]
    return "\n".join(lines)


def structure_outlines(raster: object) -> tuple[NDArray[np.float64], ...]:
    """The outlines of the shapes behind a raster (stored ones for a raster read from a file)."""
    if isinstance(raster, StoredRaster):
        return raster.outlines
    structure = getattr(raster, "structure", raster)
    shapes = getattr(structure, "shapes", None)
    if shapes is None:
        return ()
    return tuple(np.asarray(s.outline(), dtype=float).reshape(-1, 2) for s in shapes)


# Encoding -----------------------------------------------------------------------


def _tag(value: object) -> str | None:
    if isinstance(value, bool | np.bool_):
        return "bool"
    if isinstance(value, int | np.integer):
        return "int"
    if isinstance(value, float | np.floating):
        return "float"
    if isinstance(value, complex | np.complexfloating):
        return "complex"
    if isinstance(value, str):
        return "str"
    if isinstance(value, np.ndarray) and value.dtype.kind in "biufc":
        return "array"
    return None


def _as_array(values: list[Any], tag: str) -> NDArray[Any]:
    dtype = {"complex": np.complex128, "float": np.float64, "int": np.int64, "bool": np.bool_, "str": np.str_}
    if tag == "array":
        return np.stack(values)
    return np.array(values, dtype=dtype[tag])


def _from_array(values: NDArray[Any], tag: str, k: int) -> Any:
    if tag == "array":
        return np.array(values[k])
    return {"complex": complex, "float": float, "int": int, "bool": bool, "str": str}[tag](values[k])


def _strings(values: list[str]) -> NDArray[np.str_]:
    return np.array(values, dtype=np.str_) if values else np.zeros(0, dtype="<U1")


def _encode_modes(modes: list[Mode], prefix: str, out: dict[str, NDArray[Any]]) -> None:
    out[f"{prefix}/count"] = np.array(len(modes), dtype=np.int64)
    names, tags = [], []
    for f in dataclasses.fields(modes[0]) if modes else ():
        if f.name == "grid":
            continue
        values = [getattr(m, f.name) for m in modes]
        found = {_tag(v) for v in values}
        if len(found) != 1 or None in found:
            continue
        tag = found.pop()
        assert tag is not None
        if tag == "array" and len({v.shape for v in values}) != 1:
            continue
        out[f"{prefix}/{f.name}"] = _as_array(values, tag)
        names.append(f.name)
        tags.append(tag)
    out[f"{prefix}/fields"] = _strings(names)
    out[f"{prefix}/types"] = _strings(tags)


def package_version() -> str:
    """The installed tessaline's version (from its distribution's metadata)."""
    try:
        return importlib.metadata.version("tessaline")
    except importlib.metadata.PackageNotFoundError:  # pragma: no cover - a source tree without metadata
        return "unknown"


def _encode(modeset: ModeSet) -> dict[str, NDArray[Any]]:
    out: dict[str, NDArray[Any]] = {
        "format": np.array(FORMAT_NAME),
        "format_version": np.array(FORMAT_VERSION, dtype=np.int64),
        "tessaline_version": np.array(package_version()),
        "grid/x_edges": np.asarray(modeset.grid.x_edges, dtype=np.float64),
        "grid/y_edges": np.asarray(modeset.grid.y_edges, dtype=np.float64),
        "notes": _strings(list(modeset.notes)),
        "requests/count": np.array([int(c) for c, _ in modeset.requests], dtype=np.int64),
        "requests/shift": np.array([float(s) for _, s in modeset.requests], dtype=np.float64),
    }
    names, tags = [], []
    for f in dataclasses.fields(modeset):
        if f.name in _SET_SPECIAL:
            continue
        value = getattr(modeset, f.name)
        tag = _tag(value)
        if tag is None:
            continue
        out[f"set/{f.name}"] = _as_array([value], tag)
        names.append(f.name)
        tags.append(tag)
    out["set/fields"] = _strings(names)
    out["set/types"] = _strings(tags)
    for prefix in _MODE_LISTS:
        _encode_modes(list(getattr(modeset, prefix)), prefix, out)
    raster = modeset.structure
    out["structure/present"] = np.array(isinstance(raster, MaterialGrid))
    if isinstance(raster, MaterialGrid):
        out["structure/eps"] = np.asarray(raster.eps, dtype=np.complex128)
        out["structure/mu"] = np.asarray(raster.mu, dtype=np.complex128)
        out["structure/material_ids"] = np.asarray(raster.material_ids, dtype=np.int64)
        out["structure/averaged"] = np.array(bool(raster.averaged))
        out["structure/material_eps"] = np.array([m.eps for m in raster.materials], dtype=np.complex128)
        out["structure/material_mu"] = np.array([m.mu for m in raster.materials], dtype=np.complex128)
        out["structure/material_names"] = _strings([m.name for m in raster.materials])
        description = raster.description if isinstance(raster, StoredRaster) else describe_structure(raster.structure)
        out["structure/description"] = np.array(description)
        outlines = structure_outlines(raster)
        out["structure/outline_points"] = (np.concatenate(outlines) if outlines else np.zeros((0, 2)))
        out["structure/outline_sizes"] = np.array([len(o) for o in outlines], dtype=np.int64)
    out["checksum"] = np.array(checksum(out))
    return out


def checksum(arrays: Mapping[str, NDArray[Any]]) -> str:
    """SHA-256 (hex) over every array but ``checksum``, in the order of the sorted names.

    Each array contributes its name, dtype, shape and contents (C order; text
    as UTF-8, each element followed by a NUL), so the digest does not depend
    on how a format stores strings.
    """
    digest = hashlib.sha256()
    for name in sorted(arrays):
        if name == "checksum":
            continue
        array = np.asarray(arrays[name])
        kind = "str" if array.dtype.kind == "U" else array.dtype.str
        digest.update(f"{name}\0{kind}\0{array.shape}\0".encode())
        if array.dtype.kind == "U":
            digest.update("".join(f"{s}\0" for s in array.ravel().tolist()).encode("utf-8"))
        else:
            # The array's own buffer, not a copy of it: a large field is hashed in place.
            digest.update(np.ascontiguousarray(array).reshape(-1).view(np.uint8))
    return digest.hexdigest()


# The per-point arrays of a sweep and the per-(point, track) ones, with their dtypes in the file.
_SWEEP_ROWS = (("parameter", np.float64), ("wavelength", np.float64), ("requests", np.int64), ("cold", np.bool_),
               ("finished", np.bool_))
_SWEEP_TABLES = (("neff", np.complex128), ("group_index", np.float64), ("loss_db_per_cm", np.float64),
                 ("te_fraction", np.float64))


def _sweep_array(result: SweepResult, name: str, dtype: Any, shape: tuple[int, ...]) -> NDArray[Any]:
    """One array of a sweep in its stored dtype, refused unless it has the sweep's shape."""
    values = np.asarray(getattr(result, name))
    if values.shape != shape:
        raise ValueError(f"cannot save the sweep: its {name} has shape {values.shape}, where its {len(shape)} "
                         f"axes (points{', tracks' if len(shape) == 2 else ''}) give {shape}")
    return np.ascontiguousarray(values, dtype=dtype)


def _point_labels(result: SweepResult, points: int, tracks: int) -> NDArray[np.str_]:
    rows = [list(row) for row in result.point_labels]
    if len(rows) != points or any(len(row) != tracks for row in rows):
        raise ValueError(f"cannot save the sweep: its point_labels are not {points} rows of {tracks} labels")
    return np.array(rows, dtype=np.str_).reshape(points, tracks) if points * tracks else np.zeros((points, tracks),
                                                                                                  "<U1")


def _encode_point_modes(modes: tuple[tuple[Mode | None, ...], ...], points: int, tracks: int,
                        out: dict[str, NDArray[Any]]) -> None:
    """Each point's modes under ``point<p>/``: those of a mode file, the track of each and their grid's edges."""
    if len(modes) != points or any(len(row) != tracks for row in modes):
        raise ValueError(f"cannot save the sweep: its modes are not {points} rows of {tracks} (a Mode or None)")
    for p, row in enumerate(modes):
        kept = [(t, m) for t, m in enumerate(row) if m is not None]
        prefix = f"point{p}"
        _encode_modes([m for _, m in kept], prefix, out)
        out[f"{prefix}/track"] = np.array([t for t, _ in kept], dtype=np.int64)
        if not kept:
            continue
        grid = kept[0][1].grid
        if any(not (np.array_equal(m.grid.x_edges, grid.x_edges) and np.array_equal(m.grid.y_edges, grid.y_edges))
               for _, m in kept):
            raise ValueError(f"cannot save the sweep: the modes of point {p} lie on different grids")
        out[f"{prefix}/x_edges"] = np.asarray(grid.x_edges, dtype=np.float64)
        out[f"{prefix}/y_edges"] = np.asarray(grid.y_edges, dtype=np.float64)


def _encode_sweep(result: SweepResult) -> dict[str, NDArray[Any]]:
    points, tracks = int(np.asarray(result.parameter).size), len(result.labels)
    out: dict[str, NDArray[Any]] = {
        "format": np.array(SWEEP_FORMAT_NAME),
        "format_version": np.array(SWEEP_FORMAT_VERSION, dtype=np.int64),
        "tessaline_version": np.array(package_version()),
        "notes": _strings([str(n) for n in result.notes]),
        "sweep/parameter_name": np.array(str(result.parameter_name)),
        "sweep/labels": _strings([str(label) for label in result.labels]),
        "sweep/point_labels": _point_labels(result, points, tracks),
    }
    for name, dtype in _SWEEP_ROWS:
        out[f"sweep/{name}"] = _sweep_array(result, name, dtype, (points,))
    for name, dtype in _SWEEP_TABLES:
        out[f"sweep/{name}"] = _sweep_array(result, name, dtype, (points, tracks))
    out["sweep/floor_present"] = np.array(result.loss_floor_db_per_cm is not None)
    if result.loss_floor_db_per_cm is not None:
        out["sweep/loss_floor_db_per_cm"] = _sweep_array(result, "loss_floor_db_per_cm", np.float64, (points, tracks))
    out["sweep/fields_kept"] = np.array(result.modes is not None)
    if result.modes is not None:
        _encode_point_modes(result.modes, points, tracks, out)
    out["checksum"] = np.array(checksum(out))
    return out


# Decoding -----------------------------------------------------------------------


class _Reader:
    """Named arrays of a file, with a clear error for a missing one."""

    def __init__(self, arrays: dict[str, NDArray[Any]], path: str, what: str = "mode file") -> None:
        self.arrays = arrays
        self.path = path
        self.what = what

    def __getitem__(self, name: str) -> NDArray[Any]:
        if name not in self.arrays:
            raise ValueError(f"{self.path}: entry {name!r} is missing; the file is damaged or not a tessaline "
                             f"{self.what}")
        return self.arrays[name]

    def text(self, name: str) -> str:
        return str(self[name][()])

    def texts(self, name: str) -> list[str]:
        return [str(s) for s in self[name].tolist()]


def _decode_modes(reader: _Reader, prefix: str, grid: Grid, mode_type: type[Mode]) -> list[Mode]:
    count = int(reader[f"{prefix}/count"])
    known = {f.name for f in dataclasses.fields(mode_type)}
    stored = [(n, t) for n, t in zip(reader.texts(f"{prefix}/fields"), reader.texts(f"{prefix}/types")) if n in known]
    modes = []
    for k in range(count):
        values = {name: _from_array(reader[f"{prefix}/{name}"], tag, k) for name, tag in stored}
        modes.append(mode_type(grid=grid, **values))
    return modes


def _decode(reader: _Reader, mode_type: type[Mode], set_type: type[ModeSet]) -> ModeSet:
    grid = Grid(reader["grid/x_edges"].copy(), reader["grid/y_edges"].copy())
    known = {f.name for f in dataclasses.fields(set_type)}
    scalars = {name: _from_array(reader[f"set/{name}"], tag, 0)
               for name, tag in zip(reader.texts("set/fields"), reader.texts("set/types")) if name in known}
    requests = [(int(c), float(s)) for c, s in zip(reader["requests/count"].tolist(), reader["requests/shift"].tolist())]
    raster: StoredRaster | None = None
    if bool(reader["structure/present"][()]):
        materials = [Material(eps=e, mu=m, name=n) for e, m, n in zip(
            reader["structure/material_eps"], reader["structure/material_mu"], reader.texts("structure/material_names"))]
        sizes = reader["structure/outline_sizes"].tolist()
        points = reader["structure/outline_points"]
        bounds = np.concatenate(([0], np.cumsum(sizes, dtype=np.int64)))
        outlines = tuple(points[a:b].copy() for a, b in itertools.pairwise(bounds))
        raster = StoredRaster(grid, reader["structure/eps"].copy(), reader["structure/mu"].copy(),
                              reader["structure/material_ids"].astype(np.intp), materials, None,
                              bool(reader["structure/averaged"][()]), description=reader.text("structure/description"),
                              outlines=outlines)
    return set_type(modes=_decode_modes(reader, "modes", grid, mode_type), grid=grid,
                    omitted=_decode_modes(reader, "omitted", grid, mode_type), notes=reader.texts("notes"), requests=requests,
                    structure=raster, **scalars)


def _frozen(values: NDArray[Any]) -> NDArray[Any]:
    """The array made read-only, as a sweep's own arrays are."""
    values.setflags(write=False)
    return values


def _decode_point_modes(reader: _Reader, points: int, tracks: int,
                        mode_type: type[Mode]) -> tuple[tuple[Mode | None, ...], ...]:
    rows: list[tuple[Mode | None, ...]] = []
    grid: Grid | None = None
    for p in range(points):
        prefix = f"point{p}"
        row: list[Mode | None] = [None] * tracks
        track = [int(t) for t in reader[f"{prefix}/track"].tolist()]
        if track:
            x, y = reader[f"{prefix}/x_edges"], reader[f"{prefix}/y_edges"]
            # Points on the same grid share one Grid, as the sweep's own modes do.
            if grid is None or not (np.array_equal(grid.x_edges, x) and np.array_equal(grid.y_edges, y)):
                grid = Grid(x.copy(), y.copy())
            for t, mode in zip(track, _decode_modes(reader, prefix, grid, mode_type)):
                if not 0 <= t < tracks or row[t] is not None:
                    raise ValueError(f"entry {prefix + '/track'!r} names track {t} of {tracks} twice or beyond them")
                row[t] = mode
        rows.append(tuple(row))
    return tuple(rows)


def _decode_sweep(reader: _Reader, result_type: type[SweepResult], mode_type: type[Mode]) -> SweepResult:
    points, tracks = reader["sweep/parameter"].shape[0], reader["sweep/labels"].shape[0]
    arrays = {name: _frozen(reader[f"sweep/{name}"]) for name, _ in _SWEEP_ROWS + _SWEEP_TABLES}
    floor = _frozen(reader["sweep/loss_floor_db_per_cm"]) if bool(reader["sweep/floor_present"][()]) else None
    modes = (_decode_point_modes(reader, points, tracks, mode_type) if bool(reader["sweep/fields_kept"][()])
             else None)
    return result_type(parameter_name=reader.text("sweep/parameter_name"), labels=tuple(reader.texts("sweep/labels")),
                       point_labels=tuple(tuple(str(s) for s in row) for row in reader["sweep/point_labels"].tolist()),
                       modes=modes, notes=tuple(reader.texts("notes")), loss_floor_db_per_cm=floor, **arrays)


# Formats --------------------------------------------------------------------------


def _format_of(path: Path) -> str:
    suffix = path.suffix.lower()
    if suffix not in SUFFIXES:
        raise ValueError(f"cannot tell the file format of {str(path)!r} from its suffix {path.suffix!r}; use one of "
                         f"{', '.join(SUFFIXES)} (.npz is NumPy's archive, .h5/.hdf5 HDF5 through h5py)")
    return SUFFIXES[suffix]


def _h5py() -> Any:
    try:
        import h5py
    except ImportError:
        raise ImportError("HDF5 files need h5py; install it with 'pip install tessaline[hdf5]' or save to a .npz "
                          "file") from None
    return h5py


def _npz_image(arrays: dict[str, NDArray[Any]]) -> io.BytesIO:
    """The ``.npz`` archive of the arrays, in memory."""
    image = io.BytesIO()
    np.savez_compressed(image, **arrays)
    return image


def _hdf5_image(arrays: dict[str, NDArray[Any]]) -> io.BytesIO:
    """The HDF5 file of the arrays, in memory (h5py writes it through the file-like object)."""
    h5py = _h5py()
    image = io.BytesIO()
    with h5py.File(image, "w") as f:
        for name, array in arrays.items():
            if array.dtype.kind == "U":
                f.create_dataset(name, data=np.char.encode(array, "utf-8").astype(object),
                                 dtype=h5py.string_dtype("utf-8"))
            else:
                f.create_dataset(name, data=array)
    return image


# Reading --------------------------------------------------------------------------

# Deflate spends at least two bits on a match, which covers at most 258 bytes:
# no deflate stream inflates to more than 1032 times its own size.
_DEFLATE_MAX_RATIO = 1032
# Arrays as read and the mode set built from them (every field is copied into
# its Mode) are alive together while a file loads.
_LOAD_COPIES = 2
# Large archive members are copied into their array in pieces of this size, so
# reading one takes its array's memory and no more than this beside it.
_READ_PIECE = 1 << 24
_TEXT = "text"  # a layout kind: strings of any length
_NUMBER = "number"  # a layout kind: any bool, integer, float or complex dtype (arrays stored by name)
_COMPLEX, _FLOAT, _INT, _BOOL = (np.dtype(t) for t in (np.complex128, np.float64, np.int64, np.bool_))
_TAG_KINDS: dict[str, Any] = {"complex": _COMPLEX, "float": _FLOAT, "int": _INT, "bool": _BOOL, "str": _TEXT,
                              "array": _NUMBER}
# Names under a prefix that the format uses itself, so no stored field may take them.
_RESERVED = {"count", "fields", "types"}
# Those under a sweep's point, which also holds the modes' tracks and grid.
_POINT_RESERVED = _RESERVED | {"track", "x_edges", "y_edges"}


class _Refusal(ValueError):
    """A file refused for what it declares; raised to the caller as a plain ValueError."""


def _refusal(path: str, name: str, why: str) -> _Refusal:
    return _Refusal(f"{path}: entry {name!r} {why}; the file was altered or was not written by tessaline")


@dataclass(frozen=True)
class _Declared:
    """What a file declares about one entry, known before any of its data are read."""

    dtype: np.dtype[Any]
    shape: tuple[int, ...]
    text: bool
    nbytes: int  # the bytes its values take as stored

    def describe(self) -> str:
        if self.text:
            return "text"
        return self.dtype.name if self.dtype.isnative else self.dtype.str


@dataclass(frozen=True)
class _Layout:
    """The type and shape an entry of this format has."""

    kind: Any  # _TEXT, _NUMBER or a NumPy dtype
    shape: tuple[int | None, ...]  # None: any length along that axis
    more_axes: bool = False  # further axes of any length may follow (arrays stored by name)

    def describe(self) -> str:
        return str(self.kind.name) if isinstance(self.kind, np.dtype) else str(self.kind)

    def mismatch(self, declared: _Declared) -> str | None:
        """Why `declared` does not fit this layout, or None when it does."""
        if isinstance(self.kind, np.dtype):
            fits = not declared.text and declared.dtype == self.kind
        elif self.kind == _TEXT:
            fits = declared.text
        else:
            dtype = declared.dtype
            fits = not declared.text and dtype.kind in "biufc" and dtype.fields is None and dtype.isnative
        if not fits:
            return f"holds {declared.describe()} where {self.describe()} belongs"
        shape, axes = declared.shape, len(self.shape)
        if (len(shape) < axes or (len(shape) > axes and not self.more_axes)
                or any(want is not None and want != got for want, got in zip(self.shape, shape))):
            wanted = ", ".join("any" if n is None else str(n) for n in self.shape) + (", ..." if self.more_axes else "")
            return f"has shape {shape} where ({wanted}) belongs"
        return None


def _layout(kind: Any, *shape: int | None) -> _Layout:
    return _Layout(kind, shape)


def _read_into(stream: BinaryIO, values: NDArray[Any], path: str, name: str) -> None:
    """Fills `values` from `stream`, piece by piece, taking exactly as many bytes as it holds."""
    target = memoryview(values).cast("B")
    position = 0
    while position < len(target):
        piece = stream.read(min(_READ_PIECE, len(target) - position))
        if not piece:
            raise _refusal(path, name, f"ends after {position} of its {len(target)} bytes")
        target[position:position + len(piece)] = piece
        position += len(piece)


class _NpzArchive:
    """The members of a NumPy archive, each read no further than its header declares."""

    def __init__(self, archive: zipfile.ZipFile, size: int, path: str) -> None:
        self.archive, self.size, self.path = archive, size, path
        # The most bytes the archive's members can inflate to.
        self.capacity = _DEFLATE_MAX_RATIO * size
        self.members: dict[str, zipfile.ZipInfo] = {}
        for info in archive.infolist():
            name = info.filename.removesuffix(".npy")
            if name in self.members:
                raise _refusal(path, name, "appears twice in the archive")
            self.members[name] = info
        self.names = set(self.members)
        self._headers: dict[str, tuple[_Declared, int, bool]] = {}

    def declared(self, name: str) -> _Declared:
        if name not in self._headers:
            self._headers[name] = self._header(name)
        return self._headers[name][0]

    def _header(self, name: str) -> tuple[_Declared, int, bool]:
        info, path = self.members[name], self.path
        if info.filename == name:
            raise _refusal(path, name, "is not a NumPy array (.npy) member")
        if info.flag_bits & 0x1:
            raise _refusal(path, name, "is encrypted")
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            raise _refusal(path, name, "is compressed by a method NumPy archives do not use")
        ratio = 1 if info.compress_type == zipfile.ZIP_STORED else _DEFLATE_MAX_RATIO
        if info.file_size > ratio * info.compress_size:
            raise _refusal(path, name, f"declares {info.file_size} bytes, more than its {info.compress_size} "
                                       f"stored bytes can hold")
        if info.header_offset + info.compress_size > self.size:
            raise _refusal(path, name, "lies beyond the end of the file")
        with self.archive.open(info) as member:
            version = np.lib.format.read_magic(member)
            if version == (1, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(member)
            elif version == (2, 0):
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(member)
            else:
                raise _refusal(path, name, f"has a NumPy header of version {version}")
            offset = member.tell()
        if any(n < 0 for n in shape):
            raise _refusal(path, name, f"declares the shape {shape}")
        if dtype.hasobject:
            raise _refusal(path, name, "holds Python objects")
        nbytes = math.prod(shape) * dtype.itemsize
        if info.file_size != offset + nbytes:
            raise _refusal(path, name, f"takes {info.file_size} bytes in the archive, but its header declares "
                                       f"{offset + nbytes}")
        return _Declared(dtype, tuple(shape), dtype.kind == "U", nbytes), offset, bool(fortran)

    def read(self, name: str) -> NDArray[Any]:
        declared, offset, fortran = self._headers[name]
        values = np.empty(math.prod(declared.shape), dtype=declared.dtype)
        if declared.nbytes:
            with self.archive.open(self.members[name]) as member:
                member.read(offset)  # the header, parsed already
                _read_into(member, values, self.path, name)
        return values.reshape(declared.shape, order="F" if fortran else "C")


class _Hdf5File:
    """The datasets of an HDF5 file, each checked to be stored plainly inside the file before it is read."""

    def __init__(self, f: Any, h5py: Any, path: str) -> None:
        self.h5py, self.path = h5py, path
        self.size = self.capacity = int(f.id.get_filesize())
        # Text lives in the file's heap, so all of it together is no larger than the file.
        self._text_left = self.size
        self.datasets: dict[str, Any] = {}
        self._collect(f, "")
        self.names = set(self.datasets)

    def _collect(self, group: Any, prefix: str) -> None:
        # Two levels ("modes/ex") are all this format has; anything deeper is
        # kept by its name and refused as an unexpected entry, never entered.
        for key in group:
            name = prefix + key
            link = group.get(key, getlink=True)
            if not isinstance(link, self.h5py.HardLink):
                raise _refusal(self.path, name, f"is a {type(link).__name__} to data elsewhere")
            item = group[key]
            if isinstance(item, self.h5py.Group) and not prefix:
                self._collect(item, name + "/")
            else:
                self.datasets[name] = item if isinstance(item, self.h5py.Dataset) else None

    def declared(self, name: str) -> _Declared:
        dataset, path, h5d = self.datasets[name], self.path, self.h5py.h5d
        if dataset is None or dataset.shape is None:
            raise _refusal(path, name, "holds no array")
        plist = dataset.id.get_create_plist()
        if plist.get_layout() == h5d.VIRTUAL:
            raise _refusal(path, name, "is a virtual dataset: its data lie in other files")
        if plist.get_external_count():
            raise _refusal(path, name, "is stored outside the file (external storage)")
        if plist.get_nfilters():
            raise _refusal(path, name, "is stored through filters (compression); tessaline reads plain datasets")
        shape = tuple(int(n) for n in dataset.shape)
        text = self.h5py.check_string_dtype(dataset.dtype) is not None
        stored = math.prod(shape) * int(dataset.id.get_type().get_size())
        if stored > self.size:
            raise _refusal(path, name, f"declares {stored} bytes in a file of {self.size}")
        if plist.get_layout() == h5d.CHUNKED:
            chunks = math.prod(-(-n // c) for n, c in zip(shape, dataset.chunks))
            if dataset.id.get_num_chunks() < chunks:
                raise _refusal(path, name, "has chunks that are not stored (they would read as fill values)")
        if dataset.id.get_storage_size() < stored:
            raise _refusal(path, name, "is not stored in the file (it would read as fill values)")
        return _Declared(dataset.dtype, shape, text, stored)

    def read(self, name: str) -> NDArray[Any]:
        dataset = self.datasets[name]
        if self.h5py.check_string_dtype(dataset.dtype) is None:
            return np.asarray(dataset[()])
        # One string at a time, so that text which cannot be in the file is
        # refused before it is all in memory.
        texts = []
        for index in np.ndindex(dataset.shape):
            raw = dataset[index]
            self._text_left -= len(raw)
            if self._text_left < 0:
                raise _refusal(self.path, name, "holds more text than the file has room for")
            texts.append(raw.decode("utf-8") if isinstance(raw, bytes) else str(raw))
        return np.array(texts, dtype=np.str_).reshape(dataset.shape) if texts else np.zeros(dataset.shape, "<U1")


_Container = _NpzArchive | _Hdf5File


def _require_memory(container: _Container, declared: dict[str, _Declared]) -> None:
    """Refuses entries that declare more bytes than the file can hold or than fit in memory."""
    if not declared:
        return
    total = sum(d.nbytes for d in declared.values())
    largest = max(declared, key=lambda name: declared[name].nbytes)
    if total > container.capacity:
        raise _refusal(container.path, largest, f"and the others declare {total} bytes, more than a file of "
                                                f"{container.size} bytes holds")
    try:
        require_memory(_LOAD_COPIES * total, "loading it", "it was not read")
    except MemoryError as error:
        raise _Refusal(f"{container.path}: entry {largest!r} and the others declare {total} bytes; {error}") from None


def _declared_as(container: _Container, name: str, layout: _Layout) -> _Declared:
    """What the file declares about entry `name`, refused unless it is there and fits `layout`."""
    if name not in container.names:
        raise _Refusal(f"{container.path}: entry {name!r} is missing; the file is damaged or was not written by "
                       f"tessaline")
    declared = container.declared(name)
    why = layout.mismatch(declared)
    if why is not None:
        raise _refusal(container.path, name, why)
    return declared


def _read_checked(container: _Container, layouts: dict[str, _Layout],
                  known: dict[str, NDArray[Any]] | None = None) -> dict[str, NDArray[Any]]:
    """The entries named in `layouts`, all checked against their layouts and sizes before any is read;
    those already in `known` are taken from it, not read again."""
    known = known or {}
    declared = {name: _declared_as(container, name, layout) for name, layout in layouts.items()}
    _require_memory(container, declared)
    return {name: known[name] if name in known else container.read(name) for name in layouts}


@dataclass(frozen=True)
class _Index:
    """What the small entries of a file say about the rest: the grid, the counts and the stored fields."""

    nx: int
    ny: int
    requests: int
    counts: dict[str, int]  # modes and omitted; one row of each "set" field
    fields: dict[str, list[tuple[str, str]]]  # (name, type tag) stored under "set", "modes" and "omitted"
    materials: int | None  # None: no raster
    arrays: dict[str, NDArray[Any]]  # the entries read for this


def _what(accepted: tuple[str, ...]) -> str:
    """The kinds of file with these markers, in words ("mode file", "mode file or sweep file")."""
    return " or ".join(_FORMATS[name][0] for name in accepted)


def _check_marker(container: _Container, accepted: tuple[str, ...]) -> str:
    """The file's marker; refuses a file with none of the `accepted` markers, or one of another format version."""
    path, marker = container.path, _layout(_TEXT)
    found = None
    if "format" in container.names and marker.mismatch(container.declared("format")) is None:
        found = str(_read_checked(container, {"format": marker})["format"][()])
    if found not in _FORMATS:
        markers = " or ".join(repr(name) for name in accepted)
        raise _Refusal(f"{path} is not a tessaline {_what(accepted)} (no {markers} marker)")
    if found not in accepted:
        raise _Refusal(f"{path} is a tessaline {_FORMATS[found][0]}, not a {_what(accepted)}; read it with "
                       f"{_READERS[found]} or tessaline.load")
    kind, readable = _FORMATS[found]
    version = int(_read_checked(container, {"format_version": _layout(_INT)})["format_version"][()])
    if version != readable:
        writer = "unknown"
        if "tessaline_version" in container.names:
            writer = str(_read_checked(container, {"tessaline_version": _layout(_TEXT)})["tessaline_version"][()])
        raise _Refusal(f"{path} was written in {kind.replace(' ', '-')} format version {version} (by tessaline "
                       f"{writer}); this tessaline reads format version {readable}. Open it with a tessaline of "
                       f"that format version and save it again")
    return found


def _stored_fields(path: str, arrays: dict[str, NDArray[Any]], prefix: str,
                   reserved: set[str] = _RESERVED) -> list[tuple[str, str]]:
    """The (name, type tag) pairs listed under `prefix`, refused unless every name can be an entry of its own."""
    names = [str(s) for s in arrays[f"{prefix}/fields"].tolist()]
    tags = [str(s) for s in arrays[f"{prefix}/types"].tolist()]
    if len(tags) != len(names):
        raise _refusal(path, f"{prefix}/types", f"lists {len(tags)} types for {len(names)} fields")
    for name, tag in zip(names, tags):
        if tag not in _TYPE_TAGS:
            raise _refusal(path, f"{prefix}/types", f"lists the unknown type {tag!r}")
        if not name or "/" in name or name in reserved:
            raise _refusal(path, f"{prefix}/fields", f"lists the field name {name!r}")
    if len(set(names)) != len(names):
        raise _refusal(path, f"{prefix}/fields", "lists a field twice")
    return list(zip(names, tags))


def _read_index(container: _Container) -> _Index:
    """Reads the small entries that give the layout of the others (the grid's size from its declared shape)."""
    path = container.path
    small = {"structure/present": _layout(_BOOL), "set/fields": _layout(_TEXT, None),
             "set/types": _layout(_TEXT, None)}
    for prefix in _MODE_LISTS:
        small |= {f"{prefix}/count": _layout(_INT), f"{prefix}/fields": _layout(_TEXT, None),
                  f"{prefix}/types": _layout(_TEXT, None)}
    arrays = _read_checked(container, small)
    lengths = {name: _declared_as(container, name, _layout(kind, None)).shape[0]
               for name, kind in (("grid/x_edges", _FLOAT), ("grid/y_edges", _FLOAT), ("requests/count", _INT))}
    for axis in "xy":
        if lengths[f"grid/{axis}_edges"] < 2:
            raise _refusal(path, f"grid/{axis}_edges", "holds fewer than the two edges of one cell")
    counts = {"set": 1}
    for prefix in _MODE_LISTS:
        counts[prefix] = int(arrays[f"{prefix}/count"][()])
        if counts[prefix] < 0:
            raise _refusal(path, f"{prefix}/count", f"holds {counts[prefix]}, not a number of modes")
    materials = None
    if bool(arrays["structure/present"][()]):
        materials = _declared_as(container, "structure/material_names", _layout(_TEXT, None)).shape[0]
    return _Index(nx=lengths["grid/x_edges"] - 1, ny=lengths["grid/y_edges"] - 1, requests=lengths["requests/count"],
                  counts=counts, fields={prefix: _stored_fields(path, arrays, prefix) for prefix in counts},
                  materials=materials, arrays=arrays)


def _field_layout(prefix: str, name: str, tag: str, count: int, nx: int, ny: int) -> _Layout:
    if prefix != "set" and name in COMPONENTS:
        return _layout(_COMPLEX, count, nx, ny)
    return _Layout(_TAG_KINDS[tag], (count,), more_axes=tag == "array")


def _layouts(index: _Index) -> dict[str, _Layout]:
    """Every entry a file with this index holds, and its layout."""
    nx, ny = index.nx, index.ny
    layouts = {**_common_layouts(), "grid/x_edges": _layout(_FLOAT, nx + 1),
               "grid/y_edges": _layout(_FLOAT, ny + 1), "notes": _layout(_TEXT, None),
               "requests/count": _layout(_INT, index.requests), "requests/shift": _layout(_FLOAT, index.requests),
               "structure/present": _layout(_BOOL)}
    for prefix, fields in index.fields.items():
        if prefix != "set":
            layouts[f"{prefix}/count"] = _layout(_INT)
        layouts[f"{prefix}/fields"] = layouts[f"{prefix}/types"] = _layout(_TEXT, len(fields))
        for name, tag in fields:
            layouts[f"{prefix}/{name}"] = _field_layout(prefix, name, tag, index.counts[prefix], nx, ny)
    if index.materials is not None:
        materials = index.materials
        layouts |= {"structure/eps": _layout(_COMPLEX, 3, 3, nx, ny), "structure/mu": _layout(_COMPLEX, 3, 3, nx, ny),
                    "structure/material_ids": _layout(_INT, nx, ny), "structure/averaged": _layout(_BOOL),
                    "structure/material_eps": _layout(_COMPLEX, materials, 3, 3),
                    "structure/material_mu": _layout(_COMPLEX, materials, 3, 3),
                    "structure/material_names": _layout(_TEXT, materials),
                    "structure/description": _layout(_TEXT), "structure/outline_points": _layout(_FLOAT, None, 2),
                    "structure/outline_sizes": _layout(_INT, None)}
    return layouts


def _common_layouts() -> dict[str, _Layout]:
    """The entries every file of either kind holds: its marker, versions and checksum."""
    return {"format": _layout(_TEXT), "format_version": _layout(_INT), "tessaline_version": _layout(_TEXT),
            "checksum": _layout(_TEXT)}


def _point_layouts(container: _Container, points: int,
                   tracks: int) -> tuple[dict[str, _Layout], dict[str, NDArray[Any]]]:
    """The entries of a sweep's kept modes, point by point, and the small ones read to lay them out."""
    path = container.path
    if points > len(container.names):  # each point has entries of its own: they cannot all be there
        raise _refusal(path, "sweep/fields_kept", f"says the modes of {points} points are kept, in a file of "
                                                  f"{len(container.names)} entries")
    small: dict[str, _Layout] = {}
    for p in range(points):
        small |= {f"point{p}/count": _layout(_INT), f"point{p}/fields": _layout(_TEXT, None),
                  f"point{p}/types": _layout(_TEXT, None)}
    arrays = _read_checked(container, small)
    layouts: dict[str, _Layout] = {}
    for p in range(points):
        prefix = f"point{p}"
        count = int(arrays[f"{prefix}/count"][()])
        if not 0 <= count <= tracks:
            raise _refusal(path, f"{prefix}/count", f"holds {count}, not a number of modes of {tracks} tracks")
        fields = _stored_fields(path, arrays, prefix, _POINT_RESERVED)
        layouts |= {f"{prefix}/count": _layout(_INT), f"{prefix}/fields": _layout(_TEXT, len(fields)),
                    f"{prefix}/types": _layout(_TEXT, len(fields)), f"{prefix}/track": _layout(_INT, count)}
        if count == 0:
            if fields:
                raise _refusal(path, f"{prefix}/fields", "lists fields of no mode")
            continue
        cells = []
        for axis in "xy":
            name = f"{prefix}/{axis}_edges"
            edges = _declared_as(container, name, _layout(_FLOAT, None)).shape[0]
            if edges < 2:
                raise _refusal(path, name, "holds fewer than the two edges of one cell")
            layouts[name] = _layout(_FLOAT, edges)
            cells.append(edges - 1)
        for name, tag in fields:
            layouts[f"{prefix}/{name}"] = _field_layout(prefix, name, tag, count, cells[0], cells[1])
    return layouts, arrays


def _sweep_layouts(container: _Container) -> tuple[dict[str, _Layout], dict[str, NDArray[Any]]]:
    """Every entry a sweep file holds, with its layout on the file's own points and tracks, and the small
    entries read to find them."""
    flags = {"sweep/floor_present": _layout(_BOOL), "sweep/fields_kept": _layout(_BOOL)}
    known = _read_checked(container, flags)
    points = _declared_as(container, "sweep/parameter", _layout(_FLOAT, None)).shape[0]
    tracks = _declared_as(container, "sweep/labels", _layout(_TEXT, None)).shape[0]
    layouts = {**_common_layouts(), **flags, "notes": _layout(_TEXT, None), "sweep/parameter_name": _layout(_TEXT),
               "sweep/labels": _layout(_TEXT, tracks), "sweep/point_labels": _layout(_TEXT, points, tracks)}
    kinds = {np.float64: _FLOAT, np.complex128: _COMPLEX, np.int64: _INT, np.bool_: _BOOL}
    for name, dtype in _SWEEP_ROWS:
        layouts[f"sweep/{name}"] = _layout(kinds[dtype], points)
    tables = _SWEEP_TABLES + ((("loss_floor_db_per_cm", np.float64),) if known["sweep/floor_present"][()] else ())
    for name, dtype in tables:
        layouts[f"sweep/{name}"] = _layout(kinds[dtype], points, tracks)
    if known["sweep/fields_kept"][()]:
        point_layouts, point_arrays = _point_layouts(container, points, tracks)
        layouts |= point_layouts
        known |= point_arrays
    return layouts, known


def _read_arrays(container: _Container, accepted: tuple[str, ...]) -> tuple[str, dict[str, NDArray[Any]]]:
    """The marker and every entry of a file of one of the `accepted` kinds, read only once the whole file
    has been checked against that kind's format."""
    found = _check_marker(container, accepted)
    if found == FORMAT_NAME:
        index = _read_index(container)
        layouts, known = _layouts(index), index.arrays
    else:
        layouts, known = _sweep_layouts(container)
    extra = sorted(container.names - layouts.keys())
    if extra:
        raise _refusal(container.path, extra[0], f"does not belong in a tessaline {_FORMATS[found][0]}")
    return found, _read_checked(container, layouts, known)


def _read_npz(path: str, accepted: tuple[str, ...]) -> tuple[str, dict[str, NDArray[Any]]]:
    # The file is opened here so that it is closed also when reading it fails.
    with open(path, "rb") as handle, zipfile.ZipFile(handle) as archive:
        return _read_arrays(_NpzArchive(archive, os.fstat(handle.fileno()).st_size, path), accepted)


def _read_hdf5(path: str, accepted: tuple[str, ...]) -> tuple[str, dict[str, NDArray[Any]]]:
    h5py = _h5py()
    with h5py.File(path, "r") as f:
        return _read_arrays(_Hdf5File(f, h5py, path), accepted)


def _target(path: object) -> tuple[Path, str]:
    """The path to write and its format, refused before anything is encoded."""
    if not isinstance(path, str | os.PathLike):
        raise TypeError(f"path must be a str or a path, got {path!r}")
    target = Path(path)
    kind = _format_of(target)
    if kind == "hdf5":
        _h5py()
    if not target.parent.is_dir():
        raise ValueError(f"cannot write {str(target)!r}: the directory {str(target.parent)!r} does not exist")
    return target, kind


def _write(arrays: dict[str, NDArray[Any]], target: Path, kind: str, overwrite: bool) -> Path:
    """The arrays' file image written at `target` atomically."""
    if not isinstance(overwrite, bool | np.bool_):
        raise TypeError(f"overwrite must be True or False, got {overwrite!r}")
    image = _npz_image(arrays) if kind == "npz" else _hdf5_image(arrays)
    with image.getbuffer() as contents:
        def write(handle: BinaryIO) -> None:
            handle.write(contents)

        write_atomically(target, write, overwrite=overwrite)
    return target


def save(modeset: ModeSet, path: str | os.PathLike[str], *, overwrite: bool = True) -> Path:
    """Write a mode set to a file; the suffix chooses the format.

    Parameters
    ----------
    modeset : ModeSet
    path : str or path-like
        Ends in ``.npz`` (NumPy archive) or ``.h5`` / ``.hdf5`` (HDF5, needs
        h5py: ``pip install tessaline[hdf5]``). An existing file of that name
        is replaced, atomically: the whole file is built in memory, written to
        a temporary file in the same directory, synced and renamed over the
        target (see :func:`tessaline.io.atomic.write_atomically`).
    overwrite : bool
        When False, a file that exists at `path` when the new one is complete
        is left alone and ``FileExistsError`` raised.

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    TypeError
        When `modeset` is not a mode set, `path` not a path or `overwrite` not a bool.
    ValueError
        For a suffix other than the supported ones, or a directory that does
        not exist.
    ImportError
        For HDF5 without h5py.
    OSError
        When the file cannot be written (a full disk, ``ENOSPC``; a file-size
        limit, ``EFBIG``; a quota, ``EDQUOT``; no permission ...), with its
        errno and the path; the target is left as it was and no temporary
        file remains.
    FileExistsError
        With ``overwrite=False``, when `path` exists.
    """
    if not dataclasses.is_dataclass(modeset) or not hasattr(modeset, "modes") or not hasattr(modeset, "omitted"):
        raise TypeError(f"save needs a ModeSet, got {modeset!r}")
    target, kind = _target(path)
    return _write(_encode(modeset), target, kind, overwrite)


def save_sweep(result: SweepResult, path: str | os.PathLike[str], *, overwrite: bool = True) -> Path:
    """Write a sweep to a file; the suffix chooses the format (:meth:`SweepResult.save
    <tessaline.sweep.SweepResult.save>` calls this).

    Every array of the result is stored in its dtype, with its labels, notes
    and truncation floors; a sweep run with ``keep_fields=True`` also stores
    every point's modes with their fields (of their grid at that point), so
    that its file is about as large as the mode files of all its points.

    Parameters
    ----------
    result : SweepResult
    path : str or path-like
        Ends in ``.npz`` or ``.h5`` / ``.hdf5``; replaced atomically, as by :func:`save`.
    overwrite : bool
        When False, a file that exists at `path` is left alone and ``FileExistsError`` raised.

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    TypeError
        When `result` is not a sweep, `path` not a path or `overwrite` not a bool.
    ValueError
        For a suffix other than the supported ones, a directory that does
        not exist, and a result whose arrays do not have the shapes of its
        points and tracks (or whose modes at one point lie on different grids).
    ImportError
        For HDF5 without h5py.
    OSError, FileExistsError
        As :func:`save`.
    """
    if not dataclasses.is_dataclass(result) or not hasattr(result, "point_labels"):
        raise TypeError(f"save_sweep needs a SweepResult, got {result!r}")
    target, kind = _target(path)
    return _write(_encode_sweep(result), target, kind, overwrite)


def save_text(text: str, path: str | os.PathLike[str], *, overwrite: bool = True) -> Path:
    """Write text as UTF-8 to a file of any name, atomically (as :func:`save` writes).

    Raises
    ------
    TypeError
        When `path` is not a path or `overwrite` not a bool.
    ValueError
        For a directory that does not exist.
    OSError, FileExistsError
        As :func:`save`.
    """
    if not isinstance(path, str | os.PathLike):
        raise TypeError(f"path must be a str or a path, got {path!r}")
    if not isinstance(overwrite, bool | np.bool_):
        raise TypeError(f"overwrite must be True or False, got {overwrite!r}")
    target = Path(path)
    if not target.parent.is_dir():
        raise ValueError(f"cannot write {str(target)!r}: the directory {str(target.parent)!r} does not exist")
    contents = text.encode("utf-8")

    def write(handle: BinaryIO) -> None:
        handle.write(contents)

    write_atomically(target, write, overwrite=overwrite)
    return target


def _load_arrays(path: object, accepted: tuple[str, ...]) -> tuple[str, _Reader]:
    """The checked entries of a file of one of the `accepted` kinds, with its marker."""
    if not isinstance(path, str | os.PathLike):
        raise TypeError(f"path must be a str or a path, got {path!r}")
    source = Path(path)
    kind = _format_of(source)
    if kind == "hdf5":
        _h5py()  # a missing h5py is reported before anything else
    what = _what(accepted)
    if not source.is_file():
        raise FileNotFoundError(f"no {what} {str(source)!r}")
    name = str(source)
    read = _read_npz if kind == "npz" else _read_hdf5
    try:
        found, arrays = read(name, accepted)
    except _Refusal as refusal:
        raise ValueError(str(refusal)) from None
    except Exception as error:  # noqa: BLE001 - see below
        # Damage shows up as whatever the container's parser meets first: zipfile,
        # zlib, NumPy's header parser (even a tokenize error), h5py's OSError...
        # All mean the same: the file cannot be read.
        raise ValueError(f"{name}: cannot read the file ({type(error).__name__}: {error}); it is damaged, truncated "
                         f"or not a tessaline {what}") from None
    reader = _Reader(arrays, name, _FORMATS[found][0])
    if checksum(arrays) != reader.text("checksum"):
        raise ValueError(f"{name}: the checksum of its contents does not match the one stored; the file is damaged "
                         f"and was not read")
    return found, reader


def _decoded(reader: _Reader, decode: Any, *types: type) -> Any:
    """`decode(reader, *types)`, its errors on contents that passed the checks reported as a damaged file."""
    try:
        return decode(reader, *types)
    except (TypeError, IndexError, KeyError, ValueError, ArithmeticError) as error:
        raise ValueError(f"{reader.path}: inconsistent contents ({error}); the file is damaged or not a tessaline "
                         f"{reader.what}") from None


def load(path: str | os.PathLike[str], mode_type: type[Mode], set_type: type[ModeSet]) -> ModeSet:
    """Read a mode set written by :meth:`ModeSet.save <tessaline.modes.ModeSet.save>`.

    Parameters
    ----------
    path : str or path-like
        A ``.npz``, ``.h5`` or ``.hdf5`` file.
    mode_type, set_type : type
        The classes to build: :class:`~tessaline.modes.Mode` and
        :class:`~tessaline.modes.ModeSet`.

    Returns
    -------
    ModeSet
        Equal, array for array and scalar for scalar, to the one saved; its
        ``structure`` is a :class:`StoredRaster` (the raster, a description
        of the structure and its outlines).

    Raises
    ------
    TypeError
        When `path` is not a path.
    FileNotFoundError
        When there is no such file.
    ValueError
        For an unsupported suffix, a file that is not a tessaline mode file
        (a sweep's file among them: the message says to read it with
        ``SweepResult.load``), one written in another format version, one
        that is damaged or truncated (its checksum does not match or it
        cannot be read), and one whose entries do not have this format's
        names, types and shapes on its own grid, declare more data than the
        file holds or than fit in memory, or lie outside the file (the
        message names the entry).
    ImportError
        For HDF5 without h5py.
    """
    _, reader = _load_arrays(path, (FORMAT_NAME,))
    modeset: ModeSet = _decoded(reader, _decode, mode_type, set_type)
    return modeset


def load_sweep(path: str | os.PathLike[str], result_type: type[SweepResult], mode_type: type[Mode]) -> SweepResult:
    """Read a sweep written by :meth:`SweepResult.save <tessaline.sweep.SweepResult.save>`.

    Parameters
    ----------
    path : str or path-like
        A ``.npz``, ``.h5`` or ``.hdf5`` file.
    result_type, mode_type : type
        The classes to build: :class:`~tessaline.sweep.SweepResult` and
        :class:`~tessaline.modes.Mode` (for the modes of a sweep that kept them).

    Returns
    -------
    SweepResult
        Equal, array for array (dtype and bits, read-only as a sweep's own
        arrays are), tuple for tuple and note for note, to the one saved;
        with ``keep_fields=True`` its modes too, the points on one grid
        sharing one :class:`~tessaline.grids.grid.Grid`.

    Raises
    ------
    TypeError, FileNotFoundError, ImportError
        As :func:`load`.
    ValueError
        As :func:`load`, for a file that is not a tessaline sweep file (a
        mode file among them) or whose entries do not fit its own points,
        tracks and grids.
    """
    _, reader = _load_arrays(path, (SWEEP_FORMAT_NAME,))
    result: SweepResult = _decoded(reader, _decode_sweep, result_type, mode_type)
    return result


def load_result(path: str | os.PathLike[str], mode_type: type[Mode], set_type: type[ModeSet],
                result_type: type[SweepResult]) -> ModeSet | SweepResult:
    """Read a mode set or a sweep, whichever the file holds (written by
    :meth:`ModeSet.save <tessaline.modes.ModeSet.save>` or
    :meth:`SweepResult.save <tessaline.sweep.SweepResult.save>`);
    :func:`tessaline.sweep.result.load_result` is this with the package's classes.

    Returns
    -------
    ModeSet or SweepResult
        As :func:`load` and :func:`load_sweep` return them.

    Raises
    ------
    TypeError, FileNotFoundError, ImportError, ValueError
        As :func:`load`; a file of neither kind is refused with a ValueError.
    """
    found, reader = _load_arrays(path, (FORMAT_NAME, SWEEP_FORMAT_NAME))
    if found == FORMAT_NAME:
        modeset: ModeSet = _decoded(reader, _decode, mode_type, set_type)
        return modeset
    result: SweepResult = _decoded(reader, _decode_sweep, result_type, mode_type)
    return result


def to_xarray(modeset: ModeSet) -> Any:
    """The modes as an :class:`xarray.Dataset` (needs xarray: ``pip install tessaline[xarray]``).

    Every field component keeps its own sample positions: dimension
    ``x_centre`` (cell centres) or ``x_edge`` (the low edge of each cell),
    and likewise along y, as in :meth:`Grid.positions
    <tessaline.grids.grid.Grid.positions>`; values are complex, dims ``(mode, x_*,
    y_*)``. Per-mode variables: ``neff``, ``residual``, ``power``,
    ``self_overlap``, ``pml_fraction``, ``kind``, ``label``, and the
    quantities of the table under the names of
    :meth:`ModeSet.to_pandas <tessaline.modes.ModeSet.to_pandas>` and
    :meth:`SweepResult.to_xarray <tessaline.sweep.SweepResult.to_xarray>`:
    ``group_index``, ``loss_db_per_cm``, ``loss_floor_db_per_cm``,
    ``loss_resolved``, ``te_fraction``, ``effective_area_um2``. The raster's
    diagonal permittivities ``eps_xx``, ``eps_yy``, ``eps_zz`` sit at the
    positions of Ex, Ey, Ez, and ``material_id`` at the cell centres. The
    attributes hold the wavelength (micrometres), formulation, backend,
    cladding index, notes (one per line) and the package version. Omitted
    modes are not included.
    """
    try:
        import xarray as xr
    except ImportError:
        raise ImportError("the xarray export needs xarray; install it with 'pip install tessaline[xarray]'") from None
    from tessaline.grids.grid import COMPONENTS, component_on_centres

    grid = modeset.grid
    coords: dict[str, Any] = {
        "mode": np.arange(len(modeset.modes)),
        "x_centre": grid.x_centres, "x_edge": grid.x_edges[:-1],
        "y_centre": grid.y_centres, "y_edge": grid.y_edges[:-1],
    }

    def dims(component: str) -> tuple[str, str]:
        on_x, on_y = component_on_centres(component)
        return ("x_centre" if on_x else "x_edge", "y_centre" if on_y else "y_edge")

    nx, ny = grid.shape
    data: dict[str, Any] = {}
    for name in COMPONENTS:
        stack = (np.stack([m.field(name) for m in modeset.modes]) if modeset.modes
                 else np.zeros((0, nx, ny), dtype=complex))
        data[name] = (("mode",) + dims(name), stack)
    modes = modeset.modes
    data["neff"] = ("mode", np.array([m.neff for m in modes], dtype=complex))
    for name in ("residual", "power", "pml_fraction"):
        data[name] = ("mode", np.array([getattr(m, name) for m in modes], dtype=float))
    data["self_overlap"] = ("mode", np.array([m.self_overlap for m in modes], dtype=complex))
    data["kind"] = ("mode", _strings([m.kind for m in modes]))
    data["label"] = ("mode", _strings([m.label for m in modes]))
    for name in ("group_index", "loss_db_per_cm", "loss_floor_db_per_cm", "te_fraction"):
        data[name] = ("mode", np.array([getattr(m, name) for m in modes], dtype=float))
    data["loss_resolved"] = ("mode", np.array([m.loss_resolved for m in modes], dtype=bool))
    data["effective_area_um2"] = ("mode", np.array([m.effective_area for m in modes], dtype=float))
    raster = modeset.structure
    if isinstance(raster, MaterialGrid):
        for i, name in enumerate(("ex", "ey", "ez")):
            data[f"eps_{'xyz'[i] * 2}"] = (dims(name), raster.eps[i, i])
        data["material_id"] = (("x_centre", "y_centre"), np.asarray(raster.material_ids))
    attrs = {"wavelength_um": float(modeset.wavelength), "formulation": str(modeset.formulation),
             "backend": str(modeset.backend), "cladding_index": float(modeset.cladding_index),
             "notes": "\n".join(modeset.notes), "tessaline_version": package_version(), "length_unit": "um"}
    return xr.Dataset(data, coords=coords, attrs=attrs)
