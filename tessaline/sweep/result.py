"""The result of a sweep: tracked modes as arrays, and the dispersion of their curves.

Array layout: every per-mode quantity is an array of shape ``(points,
tracks)``, NaN where a track has no mode (before it appears, after it is
lost). Wavelengths are in micrometres; the dispersion follows from the
tracked ``neff(lambda)`` curve by finite differences on the sweep's points.
"""

from __future__ import annotations

import csv
import io
import math
import os
from dataclasses import dataclass, field
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessaline.grids.units import C0
from tessaline.modes.mode_set import Mode, ModeSet, html_lines, html_table, import_optional, printed_loss

FloatArray = NDArray[np.float64]
ComplexArray = NDArray[np.complex128]


class SweepError(RuntimeError):
    """A sweep that failed part-way; :attr:`partial` holds every finished point
    (the unfinished ones NaN, :attr:`SweepResult.finished` False)."""

    def __init__(self, message: str, partial: SweepResult) -> None:
        super().__init__(message)
        self.partial = partial

    def __reduce__(self) -> tuple[type, tuple[str, SweepResult]]:
        # Rebuilt with its partial result when it crosses processes (a sweep run as a Dask task).
        return type(self), (str(self), self.partial)


class SweepInterrupted(KeyboardInterrupt):
    """A sweep stopped by Ctrl-C (KeyboardInterrupt, which it is, so that code
    catching that still does); :attr:`partial` holds every finished point, as
    :attr:`SweepError.partial` does.

    A parallel sweep raises it at once: the worker processes it started are
    killed in the middle of their chunks, and the tasks of a given executor
    not finished are cancelled (one already running there runs on, and its
    result is dropped).
    """

    def __init__(self, message: str, partial: SweepResult) -> None:
        super().__init__(message)
        self.partial = partial

    def __reduce__(self) -> tuple[type, tuple[str, SweepResult]]:
        return type(self), (str(self), self.partial)


@dataclass(frozen=True, eq=False)
class SweepResult:
    """Modes tracked through a sweep.

    Attributes
    ----------
    parameter_name : str
        What was swept (``"wavelength"`` for wavelength sweeps).
    parameter : ndarray, float, shape (points,)
        The swept values in the caller's order (micrometres for wavelengths).
    wavelength : ndarray, float, shape (points,)
        Vacuum wavelength of each point in micrometres.
    neff : ndarray, complex, shape (points, tracks)
        Effective index of each track's mode; NaN where the track has none.
    group_index : ndarray, float, shape (points, tracks)
        The modes' own group index (:attr:`Mode.group_index` where the solver
        computes it, else NaN); see :attr:`group_index_fd` for the one from
        the tracked curve.
    loss_db_per_cm, te_fraction : ndarray, float, shape (points, tracks)
        Power loss in dB/cm and ``sum |Ex|^2 / sum (|Ex|^2 + |Ey|^2)``.
    labels : tuple of str
        Each track's label where it first appears (``TE0``, ``TM0`` ...).
    point_labels : tuple of tuple of str
        ``[point][track]`` label of each mode, ``""`` where there is none.
    requests : ndarray, int, shape (points,)
        Engine requests each point took.
    cold : ndarray, bool, shape (points,)
        Whether a point ran the full mode search (the first point of each
        chunk, and fallbacks) instead of a warm request only.
    finished : ndarray, bool, shape (points,)
        Whether the point was solved (False only in :attr:`SweepError.partial`).
    modes : tuple of tuple of (Mode or None), optional
        ``[point][track]`` modes with their fields, when asked for with
        ``keep_fields=True``; else None.
    notes : tuple of str
        Tracks lost or found on the way, in words.
    loss_floor_db_per_cm : ndarray, float, shape (points, tracks), optional
        Each mode's truncation floor (:attr:`Mode.loss_floor_db_per_cm`): a
        loss whose magnitude lies within it is printed as ``<floor`` (see
        :attr:`loss_resolved`); NaN where a track has no mode or the floor
        was not estimated. None for a result built without it.

    Notebooks show the table of :meth:`table` as HTML; :meth:`save` writes
    the result to a file, which :meth:`load` reads back (and
    :func:`load_result`, which reads mode files too); :meth:`to_xarray`,
    :meth:`to_pandas` and :meth:`to_csv` export it.
    """

    parameter_name: str
    parameter: FloatArray
    wavelength: FloatArray
    neff: ComplexArray
    group_index: FloatArray
    loss_db_per_cm: FloatArray
    te_fraction: FloatArray
    labels: tuple[str, ...]
    point_labels: tuple[tuple[str, ...], ...]
    requests: NDArray[np.int64]
    cold: NDArray[np.bool_]
    finished: NDArray[np.bool_]
    modes: tuple[tuple[Mode | None, ...], ...] | None = field(default=None, repr=False)
    notes: tuple[str, ...] = ()
    loss_floor_db_per_cm: FloatArray | None = None

    @property
    def points(self) -> int:
        return int(self.parameter.size)

    @property
    def tracks(self) -> int:
        return len(self.labels)

    def track(self, label: str) -> int:
        """Index of the track whose first label is `label`."""
        if label not in self.labels:
            raise ValueError(f"no track labelled {label!r}; the tracks are {', '.join(self.labels) or 'none'}")
        return self.labels.index(label)

    def _require_wavelength_sweep(self, what: str) -> None:
        if self.parameter_name != "wavelength":
            raise ValueError(f"{what} needs a wavelength sweep; this sweep varies {self.parameter_name!r}")

    @property
    def group_index_fd(self) -> FloatArray:
        """``ng = neff - lambda dneff/dlambda`` from the tracked curves (real
        part), shape (points, tracks); NaN where a track has fewer than two points."""
        self._require_wavelength_sweep("the group index from the curve")
        return group_index_from_curve(self.wavelength, self.neff.real)

    @property
    def dispersion_ps_nm_km(self) -> FloatArray:
        """Dispersion parameter ``D = -(lambda/c) d^2 neff/dlambda^2`` in
        ps/(nm km), shape (points, tracks); NaN with fewer than three points."""
        self._require_wavelength_sweep("the dispersion")
        return dispersion_from_curve(self.wavelength, self.neff.real)

    @property
    def beta2_ps2_per_km(self) -> FloatArray:
        """Group-velocity dispersion ``beta2 = -lambda^2 D / (2 pi c)`` in ps^2/km."""
        return beta2_from_dispersion(self.wavelength, self.dispersion_ps_nm_km)

    def _table_parts(self) -> tuple[list[str], list[list[str]], list[list[str]]]:
        """The table's header, its rows of effective indices and (for a wavelength sweep of two points
        or more) its rows of group indices from the curve, as text cells."""
        unit = " (um)" if self.parameter_name == "wavelength" else ""
        header = [self.parameter_name + unit] + [label or "?" for label in self.labels]
        neff = [[f"{self.parameter[p]:.6g}"] + ["-" if np.isnan(v.real) else f"{v.real:.6f}" for v in self.neff[p]]
                for p in range(self.points)]
        ng: list[list[str]] = []
        if self.parameter_name == "wavelength" and self.points >= 2:
            curve = self.group_index_fd
            ng = [[f"{self.parameter[p]:.6g}"] + ["-" if np.isnan(v) else f"{v:.4f}" for v in curve[p]]
                  for p in range(self.points)]
        return header, neff, ng

    def table(self) -> str:
        """The effective index of every track at every point, as text."""
        header, neff, ng = self._table_parts()

        def line(cells: list[str]) -> str:
            return f"{cells[0]:>16}" + "".join(f"{c:>12}" for c in cells[1:])

        rows = [line(header)] + [line(r) for r in neff]
        if ng:
            rows.append("group index from the curve:")
            rows += [line(r) for r in ng]
        return "\n".join(rows)

    def _repr_html_(self) -> str:
        """The tables of :meth:`table` as HTML, for notebooks, with the notes as a list."""
        header, neff, ng = self._table_parts()
        at = "" if self.parameter_name == "wavelength" or not self.points else f" at {self.wavelength[0]:g} um"
        caption = (f"effective index: {self.parameter_name} sweep{at}, {self.points} point"
                   f"{'' if self.points == 1 else 's'}, {self.tracks} track{'' if self.tracks == 1 else 's'}")
        text = html_table(caption, header, neff, empty="(no point)")
        if ng:
            text += html_table("group index from the curve", header, ng)
        unfinished = int(np.count_nonzero(~np.asarray(self.finished, dtype=bool)))
        notes = list(self.notes) + ([f"{unfinished} of {self.points} points not solved"] if unfinished else [])
        return text + html_lines(notes, "ul")

    @property
    def loss_resolved(self) -> NDArray[np.bool_]:
        """Where a track has a mode whose loss lies beyond its truncation
        floor (or has no floor estimated), shape (points, tracks): the losses
        :meth:`to_csv` writes as numbers. Elsewhere a track has no mode, or its
        loss cannot be told from that of a lossless mode in this window and
        is written ``<floor``, as :meth:`ModeSet.table` prints it."""
        present: NDArray[np.bool_] = ~np.isnan(np.asarray(self.neff).real)
        if self.loss_floor_db_per_cm is None:
            return present
        within = np.asarray(self.loss_floor_db_per_cm) >= np.abs(np.asarray(self.loss_db_per_cm))
        resolved: NDArray[np.bool_] = present & ~within
        return resolved

    def printed_losses(self) -> NDArray[np.str_]:
        """The losses in dB/cm as text, shape (points, tracks): ``<floor`` where
        not :attr:`loss_resolved` (as :meth:`ModeSet.table` prints it), six
        significant digits otherwise, ``""`` where a track has no mode."""
        floor = self.loss_floor_db_per_cm
        text = np.full(np.shape(self.neff), "", dtype=object)
        for (p, t), loss in np.ndenumerate(np.asarray(self.loss_db_per_cm)):
            if not np.isnan(self.neff[p, t].real):
                text[p, t] = printed_loss(float(loss), math.nan if floor is None else float(floor[p, t]), 6)
        return text.astype(np.str_) if text.size else np.zeros(text.shape, "<U1")

    # Files and exports -----------------------------------------------------------

    def save(self, path: str | os.PathLike[str], *, overwrite: bool = True) -> Any:
        """Write the sweep to a ``.npz`` or ``.h5``/``.hdf5`` file, replacing one of that name
        unless `overwrite` is False; with ``keep_fields=True`` every point's modes go in too
        (see :func:`tessaline.io.files.save_sweep`, which gives the errors). Read it back with
        :meth:`load`.

        Returns
        -------
        pathlib.Path
            The path written.
        """
        from tessaline.io.files import save_sweep

        return save_sweep(self, path, overwrite=overwrite)

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> SweepResult:
        """Read a sweep from a file written by :meth:`save`, bit for bit (see
        :func:`tessaline.io.files.load_sweep`); a mode file is refused with a ValueError."""
        from tessaline.io.files import load_sweep

        return load_sweep(path, cls, Mode)

    def _key(self, taken: set[str]) -> str:
        """The name of the points' axis in exports: the parameter's, unless another name there takes it."""
        return "parameter" if self.parameter_name in taken else self.parameter_name

    def to_xarray(self) -> Any:
        """The sweep as an ``xarray.Dataset`` (needs xarray: ``pip install tessaline[xarray]``).

        Dims ``(<parameter>, track)``: the first named after the swept
        parameter (``wavelength`` for a wavelength sweep; ``parameter`` if
        its name is one of the dataset's own) with its values as coordinate,
        ``track`` with the tracks' labels. A coordinate ``wavelength`` (um)
        lies along the first dim. Variables on both dims: ``neff`` (complex),
        ``label``, ``group_index``, ``group_index_fd`` (a wavelength sweep's),
        ``loss_db_per_cm``, ``loss_floor_db_per_cm`` (when the result has
        it), ``loss_resolved``, ``te_fraction``; on the points:
        ``requests``, ``cold``, ``finished``. NaN where a track has no mode.
        The attributes hold the parameter's name, the notes (one per line)
        and the length unit.

        Raises
        ------
        ImportError
            Without xarray.
        """
        xr = import_optional("xarray", "the xarray export")
        tables = self._tables()
        key = "wavelength" if self.parameter_name == "wavelength" else self._key(
            set(tables) | {"track", "wavelength", "requests", "cold", "finished"})
        data: dict[str, Any] = {name: ((key, "track"), values) for name, values in tables.items()}
        for name in ("requests", "cold", "finished"):
            data[name] = (key, np.asarray(getattr(self, name)))
        coords: dict[str, Any] = {"track": np.array(self.labels, dtype=np.str_) if self.labels else np.zeros(0, "<U1")}
        if key == "wavelength":
            coords[key] = ("wavelength", np.asarray(self.wavelength), {"units": "um"})
        else:
            coords[key] = np.asarray(self.parameter)
            coords["wavelength"] = (key, np.asarray(self.wavelength), {"units": "um"})
        attrs = {"parameter_name": self.parameter_name, "notes": "\n".join(self.notes), "length_unit": "um"}
        return xr.Dataset(data, coords=coords, attrs=attrs)

    def _tables(self) -> dict[str, NDArray[Any]]:
        """The (points, tracks) arrays of the exports, by their names there."""
        labels = np.array(self.point_labels, dtype=np.str_).reshape(self.points, self.tracks) if (
            self.points * self.tracks) else np.zeros((self.points, self.tracks), "<U1")
        tables: dict[str, NDArray[Any]] = {"neff": np.asarray(self.neff), "label": labels,
                                           "group_index": np.asarray(self.group_index)}
        if self.parameter_name == "wavelength":
            tables["group_index_fd"] = self.group_index_fd
        tables["loss_db_per_cm"] = np.asarray(self.loss_db_per_cm)
        if self.loss_floor_db_per_cm is not None:
            tables["loss_floor_db_per_cm"] = np.asarray(self.loss_floor_db_per_cm)
        tables["loss_resolved"] = self.loss_resolved
        tables["te_fraction"] = np.asarray(self.te_fraction)
        return tables

    def to_pandas(self) -> Any:
        """The sweep as a long ``pandas.DataFrame``: one row per point and track
        with a mode, in the order of the points and, at each, of the tracks
        (needs pandas: ``pip install tessaline[pandas]``); pivot it for one
        column per track (``frame.pivot(index="wavelength_um", columns="track",
        values="neff_real")``).

        Columns: ``point`` (its index), the swept parameter (``wavelength_um``
        for a wavelength sweep; else the parameter's name, or ``parameter`` if
        that is taken, then ``wavelength_um``), ``track`` (its label),
        ``track_index``, ``label`` (the mode's own label at the point),
        ``neff_real``, ``neff_imag``, ``group_index``, ``group_index_fd`` (a
        wavelength sweep's), ``loss_db_per_cm``, ``loss_floor_db_per_cm``
        (when the result has it), ``loss_resolved``, ``te_fraction``.
        ``attrs`` holds the parameter's name and the notes.

        Raises
        ------
        ImportError
            Without pandas.
        """
        pd = import_optional("pandas", "the pandas export")
        tables = self._tables()
        points, tracks = np.nonzero(~np.isnan(np.asarray(self.neff).real))
        if self.parameter_name == "wavelength":
            columns: dict[str, Any] = {"point": points, "wavelength_um": np.asarray(self.parameter)[points]}
        else:
            key = self._key(set(tables) | {"point", "track", "track_index", "wavelength_um", "neff_real",
                                           "neff_imag"})
            columns = {"point": points, key: np.asarray(self.parameter)[points],
                       "wavelength_um": np.asarray(self.wavelength)[points]}
        columns["track"] = [self.labels[t] for t in tracks]
        columns["track_index"] = tracks
        columns["label"] = tables.pop("label")[points, tracks]
        neff = tables.pop("neff")[points, tracks]
        columns |= {"neff_real": neff.real, "neff_imag": neff.imag}
        columns |= {name: values[points, tracks] for name, values in tables.items()}
        frame = pd.DataFrame(columns)
        frame.attrs = {"parameter_name": self.parameter_name, "notes": list(self.notes)}
        return frame

    def to_csv(self, target: Any, *, overwrite: bool = True) -> None:
        """Write the tracks as CSV: one row per point, four columns per track.

        The first column is the swept parameter (``wavelength_um`` for a
        wavelength sweep; else the parameter's name, then ``wavelength_um``);
        per track ``<label> neff``, ``<label> Im neff``, ``<label> group
        index`` (a wavelength sweep's from the curve, :attr:`group_index_fd`,
        as :meth:`table` prints it; else the modes' own) and ``<label> loss
        dB/cm`` as :meth:`ModeSet.table` prints it: ``<floor`` where the loss
        lies within its truncation floor (see :meth:`printed_losses`). A
        track without a mode at a point leaves its cells empty. Lines end in
        CRLF, as CSV does.

        Parameters
        ----------
        target : str, path-like or file
            A path (written atomically, as :meth:`save` writes; any suffix), or
            an open file: a text one (``open(path, "w", newline="")``,
            ``io.StringIO``) takes the text, a binary one its UTF-8 bytes.
        overwrite : bool
            For a path: when False, an existing file is left alone and
            ``FileExistsError`` raised.

        Raises
        ------
        TypeError
            When `target` is neither a path nor a file opened for writing.
        ValueError
            For a path whose directory does not exist.
        OSError
            When the file cannot be written, with its errno.
        """
        text = self._csv_text()
        if isinstance(target, str | os.PathLike):
            from tessaline.io.files import save_text

            save_text(text, target, overwrite=overwrite)
        elif isinstance(target, io.TextIOBase):
            target.write(text)
        elif callable(getattr(target, "write", None)):
            target.write(text.encode("utf-8"))
        else:
            raise TypeError(f"target must be a path or a file opened for writing, got {target!r}")

    def _csv_text(self) -> str:
        header = ["wavelength_um"] if self.parameter_name == "wavelength" else [self.parameter_name, "wavelength_um"]
        for label in self.labels:
            header += [f"{label} neff", f"{label} Im neff", f"{label} group index", f"{label} loss dB/cm"]
        ng = self.group_index_fd if self.parameter_name == "wavelength" else np.asarray(self.group_index)
        losses = self.printed_losses()
        text = io.StringIO(newline="")
        writer = csv.writer(text)
        writer.writerow(header)
        for p in range(self.points):
            row = [f"{self.parameter[p]:.10g}"] + ([] if self.parameter_name == "wavelength"
                                                    else [f"{self.wavelength[p]:.10g}"])
            for t in range(self.tracks):
                neff = complex(self.neff[p, t])
                if np.isnan(neff.real):
                    row += ["", "", "", ""]
                    continue
                row += [f"{neff.real:.10g}", f"{neff.imag:.6g}", "" if np.isnan(ng[p, t]) else f"{ng[p, t]:.8g}",
                        str(losses[p, t])]
            writer.writerow(row)
        return text.getvalue()

    def plot(self, path: str | os.PathLike[str] | None = None, **options: Any) -> Any:
        """A figure of neff and ng against the swept parameter; see
        :func:`tessaline.plot.sweep.plot_sweep`."""
        from tessaline.plot.sweep import plot_sweep

        return plot_sweep(self, path, **options)

    def __str__(self) -> str:
        return self.table()


def load_result(path: str | os.PathLike[str]) -> ModeSet | SweepResult:
    """Read a mode set or a sweep, whichever the file holds (written by
    :meth:`ModeSet.save` or :meth:`SweepResult.save`); see
    :func:`tessaline.io.files.load_result`.

    Raises
    ------
    TypeError
        When `path` is not a path.
    FileNotFoundError
        When there is no such file.
    ValueError
        For a file of neither kind, or one damaged, altered or of another
        format version (see :func:`tessaline.io.files.load`).
    ImportError
        For HDF5 without h5py.
    """
    from tessaline.io.files import load_result as load_file

    return load_file(path, Mode, ModeSet, SweepResult)


# The dispersion of a tracked curve ----------------------------------------------


def curve_derivatives(x: FloatArray, y: FloatArray) -> tuple[FloatArray, FloatArray]:
    """First and second derivatives of each column of `y` against `x`.

    Each point uses the quadratic through itself and its two neighbours (the
    two nearest on one side at either end of a run of finite values), which
    handles uneven steps: the first derivative is accurate to second order
    in the step, the second derivative to second order inside on even steps
    and to first order at the ends. A column's runs of fewer than three finite
    points give a first derivative from the slope of two points and a NaN
    second derivative.

    Parameters
    ----------
    x : ndarray, shape (points,)
        Strictly monotonic abscissae.
    y : ndarray, shape (points,) or (points, columns)
    """
    x = np.asarray(x, dtype=np.float64)
    values = np.asarray(y, dtype=np.float64)
    flat = values.ndim == 1
    columns = values.reshape(values.shape[0], -1)
    d1 = np.full(columns.shape, np.nan)
    d2 = np.full(columns.shape, np.nan)
    for c in range(columns.shape[1]):
        finite = np.isfinite(columns[:, c])
        for run in _runs(finite):
            xs, ys = x[run], columns[run, c]
            if len(run) == 2:
                d1[run, c] = (ys[1] - ys[0]) / (xs[1] - xs[0])
                continue
            for k, point in enumerate(run):
                lo = min(max(k - 1, 0), len(run) - 3)
                x0, x1, x2 = xs[lo:lo + 3]
                y0, y1, y2 = ys[lo:lo + 3]
                t = xs[k]
                # Derivatives of the Lagrange quadratic through the three points.
                w0, w1, w2 = 1 / ((x0 - x1) * (x0 - x2)), 1 / ((x1 - x0) * (x1 - x2)), 1 / ((x2 - x0) * (x2 - x1))
                d1[point, c] = (y0 * w0 * ((t - x1) + (t - x2)) + y1 * w1 * ((t - x0) + (t - x2))
                                + y2 * w2 * ((t - x0) + (t - x1)))
                d2[point, c] = 2 * (y0 * w0 + y1 * w1 + y2 * w2)
    shape = values.shape
    return (d1.reshape(shape), d2.reshape(shape)) if not flat else (d1[:, 0], d2[:, 0])


def _runs(mask: NDArray[np.bool_]) -> list[list[int]]:
    """Index lists of the runs of True in `mask` with at least two entries."""
    runs: list[list[int]] = []
    current: list[int] = []
    for i, value in enumerate(mask):
        if value:
            current.append(i)
        else:
            if len(current) >= 2:
                runs.append(current)
            current = []
    if len(current) >= 2:
        runs.append(current)
    return runs


def _columns(wavelength: FloatArray, values: FloatArray) -> FloatArray:
    lam = np.asarray(wavelength, dtype=np.float64)
    return lam if np.ndim(values) == 1 else lam[:, None]


def group_index_from_curve(wavelength: FloatArray, neff: FloatArray) -> FloatArray:
    """``ng = neff - lambda dneff/dlambda`` (wavelengths in micrometres)."""
    d1, _ = curve_derivatives(wavelength, neff)
    result: FloatArray = np.asarray(neff, dtype=np.float64) - _columns(wavelength, neff) * d1
    return result


# ps/(nm km) per s/m^2, and the step from d^2n/dlambda^2 in 1/um^2 and lambda in
# um to s/m^2: D = -(lambda[m]/c) d2[1/m^2] = -(lambda 1e-6 / c) (d2 1e12).
_PS_PER_NM_KM = 1e6
# ps^2/km per s^2/m.
_PS2_PER_KM = 1e27


def dispersion_from_curve(wavelength: FloatArray, neff: FloatArray) -> FloatArray:
    """``D = -(lambda/c) d^2 neff/dlambda^2`` in ps/(nm km), wavelengths in micrometres."""
    _, d2 = curve_derivatives(wavelength, neff)
    lam = _columns(wavelength, neff)
    d_si = -(lam * 1e-6 / C0) * (d2 * 1e12)
    result: FloatArray = d_si * _PS_PER_NM_KM
    return result


def beta2_from_dispersion(wavelength: FloatArray, dispersion_ps_nm_km: FloatArray) -> FloatArray:
    """``beta2 = -lambda^2 D / (2 pi c)`` in ps^2/km from D in ps/(nm km), wavelengths in micrometres."""
    lam = _columns(wavelength, dispersion_ps_nm_km) * 1e-6
    d_si = np.asarray(dispersion_ps_nm_km, dtype=np.float64) / _PS_PER_NM_KM
    result: FloatArray = -(lam**2) * d_si / (2 * math.pi * C0) * _PS2_PER_KM
    return result


def mode_group_index(mode: Mode) -> float:
    """The mode's own group index where the solver computed one, else NaN."""
    return float(getattr(mode, "group_index", float("nan")))
