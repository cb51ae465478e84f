"""Mode sets in files: NumPy ``.npz`` (always) and HDF5 (``.h5``, ``.hdf5``, through h5py).

A file holds one :class:`~tessaline.modes.ModeSet`: the grid's edges, the
wavelength, every field of every mode (the returned and the omitted ones)
with their scalars (effective index, residual, power, kind, label ...), the
solve's diagnostics, notes and requests, the raster (``eps`` and ``mu``
tensors at their sample positions, material ids at the cell centres, every
material's tensors and name), a text description and the outlines of the
structure's shapes where the raster came from one, the package version and
a format version.

Both formats store the same flat set of named arrays (an HDF5 name such as
``modes/ex`` is a dataset in group ``modes``); nothing is pickled. A SHA-256
checksum over all arrays, in the order of their sorted names (name, dtype,
shape and contents of each), is stored with them and verified on load, so a
damaged or truncated file is refused instead of read wrongly. Writing goes to
a temporary file in the target's directory, renamed over the target when
complete: an interrupted save never leaves a partial file under the name.
:func:`save` replaces an existing file of that name (the caller chose the
path).

Scalar fields of :class:`~tessaline.modes.Mode` and
:class:`~tessaline.modes.ModeSet` (complex, float, int, bool, str and NumPy
arrays) are stored by name, so fields added with defaults are carried too;
fields of other types are not stored (their defaults come back on load).
"""

from __future__ import annotations

import dataclasses
import hashlib
import importlib.metadata
import itertools
import os
import secrets
from collections.abc import Mapping
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.grid import Grid
from tessaline.structure.materials import Material
from tessaline.structure.raster import MaterialGrid

if TYPE_CHECKING:
    # For annotations only: ModeSet.save and ModeSet.load call into this
    # module, which receives the classes instead of importing them.
    from tessaline.modes.mode_set import Mode, ModeSet

# Bumped whenever the layout of the stored arrays changes in a way older readers
# would misread; a file of another version is refused with a clear message.
FORMAT_VERSION = 1
# Marker of a tessaline mode file, stored under "format".
FORMAT_NAME = "tessaline-modeset"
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
            digest.update(np.ascontiguousarray(array).tobytes())
    return digest.hexdigest()


# Decoding -----------------------------------------------------------------------


class _Reader:
    """Named arrays of a file, with a clear error for a missing one."""

    def __init__(self, arrays: dict[str, NDArray[Any]], path: str) -> None:
        self.arrays = arrays
        self.path = path

    def __getitem__(self, name: str) -> NDArray[Any]:
        if name not in self.arrays:
            raise ValueError(f"{self.path}: entry {name!r} is missing; the file is damaged or not a tessaline mode file")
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


def _write_npz(handle: Any, arrays: dict[str, NDArray[Any]]) -> None:
    np.savez_compressed(handle, **arrays)


def _write_hdf5(path: str, arrays: dict[str, NDArray[Any]]) -> None:
    h5py = _h5py()
    with h5py.File(path, "w") as f:
        for name, array in arrays.items():
            if array.dtype.kind == "U":
                f.create_dataset(name, data=np.char.encode(array, "utf-8").astype(object),
                                 dtype=h5py.string_dtype("utf-8"))
            else:
                f.create_dataset(name, data=array)


def _read_npz(path: str) -> dict[str, NDArray[Any]]:
    # The file is opened here so that it is closed also when NumPy fails to read it.
    with open(path, "rb") as handle, np.load(handle, allow_pickle=False) as archive:
        return {name: archive[name] for name in archive.files}


def _read_hdf5(path: str) -> dict[str, NDArray[Any]]:
    h5py = _h5py()
    arrays: dict[str, NDArray[Any]] = {}
    with h5py.File(path, "r") as f:
        def visit(name: str, item: Any) -> None:
            if isinstance(item, h5py.Dataset):
                if h5py.check_string_dtype(item.dtype) is not None:
                    values = item.asstr()[()]
                    arrays[name] = np.array(values, dtype=np.str_) if np.ndim(values) == 0 else _strings(
                        list(np.asarray(values, dtype=object).tolist()))
                else:
                    arrays[name] = np.asarray(item[()])

        f.visititems(visit)
    return arrays


def save(modeset: ModeSet, path: str | os.PathLike[str]) -> Path:
    """Write a mode set to a file; the suffix chooses the format.

    Parameters
    ----------
    modeset : ModeSet
    path : str or path-like
        Ends in ``.npz`` (NumPy archive) or ``.h5`` / ``.hdf5`` (HDF5, needs
        h5py: ``pip install tessaline[hdf5]``). An existing file of that name
        is replaced, atomically: the data go to a temporary file in the same
        directory, renamed over the target once complete.

    Returns
    -------
    pathlib.Path
        The path written.

    Raises
    ------
    ValueError
        For a suffix other than the supported ones.
    ImportError
        For HDF5 without h5py.
    """
    if not dataclasses.is_dataclass(modeset) or not hasattr(modeset, "modes"):
        raise TypeError(f"save needs a ModeSet, got {modeset!r}")
    if not isinstance(path, str | os.PathLike):
        raise TypeError(f"path must be a str or a path, got {path!r}")
    target = Path(path)
    kind = _format_of(target)
    if kind == "hdf5":
        _h5py()
    if not target.parent.is_dir():
        raise ValueError(f"cannot write {str(target)!r}: the directory {str(target.parent)!r} does not exist")
    arrays = _encode(modeset)
    # A fresh name beside the target (so the rename stays on one file system),
    # created with the permissions the umask gives any new file.
    temporary = str(target.parent / f".{target.name}.{secrets.token_hex(8)}.tmp")
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
    try:
        if kind == "npz":
            with os.fdopen(fd, "wb") as handle:
                _write_npz(handle, arrays)
                handle.flush()
                os.fsync(handle.fileno())
        else:
            os.close(fd)
            _write_hdf5(temporary, arrays)
        os.replace(temporary, target)
    except BaseException:
        if os.path.exists(temporary):
            os.unlink(temporary)
        raise
    return target


def load(path: str | os.PathLike[str], mode_type: type[Mode], set_type: type[ModeSet]) -> ModeSet:
    """Read a mode set written by :meth:`ModeSet.save <tessaline.modes.ModeSet.save>`
    (:func:`tessaline.load` is this with the package's classes).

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
    FileNotFoundError
        When there is no such file.
    ValueError
        For an unsupported suffix, a file that is not a tessaline mode file,
        one written in another format version, or one that is damaged or
        truncated (its checksum does not match or it cannot be read).
    """
    if not isinstance(path, str | os.PathLike):
        raise TypeError(f"path must be a str or a path, got {path!r}")
    source = Path(path)
    kind = _format_of(source)
    if kind == "hdf5":
        _h5py()  # a missing h5py is reported before anything else
    if not source.is_file():
        raise FileNotFoundError(f"no mode file {str(source)!r}")
    name = str(source)
    read = _read_npz if kind == "npz" else _read_hdf5
    try:
        arrays = read(name)
    except Exception as error:  # noqa: BLE001 - see below
        # Damage shows up as whatever the container's parser meets first: zipfile,
        # zlib, NumPy's header parser (even a tokenize error), h5py's OSError...
        # All mean the same: the file cannot be read.
        raise ValueError(f"{name}: cannot read the file ({type(error).__name__}: {error}); it is damaged, truncated "
                         f"or not a tessaline mode file") from None
    reader = _Reader(arrays, name)
    if "format" not in arrays or str(arrays["format"][()]) != FORMAT_NAME:
        raise ValueError(f"{name} is not a tessaline mode file (no {FORMAT_NAME!r} marker)")
    version = int(reader["format_version"][()])
    if version != FORMAT_VERSION:
        raise ValueError(f"{name} was written in mode-file format version {version} (by tessaline "
                         f"{reader.text('tessaline_version')}); this tessaline reads format version {FORMAT_VERSION}. "
                         f"Open it with a tessaline of that format version and save it again")
    stored = reader.text("checksum")
    if checksum(arrays) != stored:
        raise ValueError(f"{name}: the checksum of its contents does not match the one stored; the file is damaged "
                         f"and was not read")
    try:
        return _decode(reader, mode_type, set_type)
    except (TypeError, IndexError, KeyError, ValueError) as error:
        raise ValueError(f"{name}: inconsistent contents ({error}); the file is damaged or not a tessaline mode "
                         f"file") from None


def to_xarray(modeset: ModeSet) -> Any:
    """The modes as an :class:`xarray.Dataset` (needs xarray: ``pip install tessaline[xarray]``).

    Every field component keeps its own sample positions: dimension
    ``x_centre`` (cell centres) or ``x_edge`` (the low edge of each cell),
    and likewise along y, as in :meth:`Grid.positions
    <tessaline.grids.grid.Grid.positions>`; values are complex, dims ``(mode, x_*,
    y_*)``. Per-mode variables: ``neff``, ``residual``, ``power``,
    ``self_overlap``, ``pml_fraction``, ``kind``, ``label``. The raster's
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
    raster = modeset.structure
    if isinstance(raster, MaterialGrid):
        for i, name in enumerate(("ex", "ey", "ez")):
            data[f"eps_{'xyz'[i] * 2}"] = (dims(name), raster.eps[i, i])
        data["material_id"] = (("x_centre", "y_centre"), np.asarray(raster.material_ids))
    attrs = {"wavelength_um": float(modeset.wavelength), "formulation": str(modeset.formulation),
             "backend": str(modeset.backend), "cladding_index": float(modeset.cladding_index),
             "notes": "\n".join(modeset.notes), "tessaline_version": package_version(), "length_unit": "um"}
    return xr.Dataset(data, coords=coords, attrs=attrs)
