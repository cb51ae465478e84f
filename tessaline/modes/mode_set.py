"""Mode objects: the fields and figures of merit of solved waveguide modes.

Fields are NumPy arrays shaped ``(nx, ny)``; value ``[ix, iy]`` of a component
lives at that component's position of cell ``(ix, iy)`` (see
:mod:`tessaline.grids.grid`). The core normalises every mode to unit power flux,
``|sum_cells area * (E x H*) . z| = 1``, with E in its own units and H
including the factor ``1/eta0``, and makes the modes of one solve orthogonal
under the unconjugated Lorentz product.
"""

from __future__ import annotations

import dataclasses
import html
import importlib
import threading
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from typing import Any, Literal, overload

import numpy as np
from numpy.typing import NDArray

from tessaline.coupling.overlaps import confinement, coupling_length, supermode_pair
from tessaline.fields.interpolation import interpolate, on_grid, to_centres
from tessaline.grids.grid import COMPONENTS, Grid

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]
ModeKind = Literal["guided", "leaky", "bound", "radiation", "wall"]

# Power decay of exp(-2 k0 Im(neff) z) in dB per centimetre: 10 log10(e) * 2 * 1e4 um/cm.
_DB_PER_CM = 10.0 / np.log(10.0) * 2.0 * 1e4


class DeferredValue:
    """A float computed the first time it is read (see :class:`_DeferredField`);
    subclasses give :meth:`compute`. Pickling resolves it, so a deferred value
    never crosses a process boundary."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._value: float | None = None

    def compute(self) -> float:
        raise NotImplementedError

    def resolve(self) -> float:
        with self._lock:  # two threads reading at once compute it once
            if self._value is None:
                self._value = float(self.compute())
            return self._value

    def __reduce__(self) -> tuple[type, tuple[float]]:
        return float, (self.resolve(),)


class _DeferredField:
    """A float field of a frozen dataclass that may hold a :class:`DeferredValue`,
    resolved and kept on first read. Stored in the instance's ``__dict__`` under
    ``_<name>``; the class-level read gives the field's default."""

    def __init__(self, default: float) -> None:
        self._default = default
        self._key = ""

    def __set_name__(self, owner: type, name: str) -> None:
        self._key = "_" + name

    def __get__(self, obj: Any, owner: type | None = None) -> float:
        if obj is None:
            return self._default
        value = obj.__dict__.get(self._key, self._default)
        if isinstance(value, DeferredValue):
            value = value.resolve()
            obj.__dict__[self._key] = value
        return float(value)

    def __set__(self, obj: Any, value: Any) -> None:
        # Reached only from the dataclass's own __init__ (frozen instances refuse
        # assignment before any descriptor is consulted).
        obj.__dict__[self._key] = value if isinstance(value, DeferredValue) else float(value)


def replaced(mode: Mode, **changes: Any) -> Mode:
    """``dataclasses.replace`` that carries a deferred group index over unresolved."""
    if "group_index" not in changes:
        changes["group_index"] = mode.__dict__.get("_group_index", float("nan"))
    return dataclasses.replace(mode, **changes)


@dataclass(frozen=True, eq=False)
class RawSolution:
    """The core's 9-tuple, decoded into NumPy arrays (all modes, core order)."""

    neffs: NDArray[np.complex128]
    fields: dict[str, ComplexArray]  # component -> (modes, nx, ny)
    residuals: FloatArray
    power_magnitudes: FloatArray
    self_overlaps: NDArray[np.complex128]
    max_cross_overlap: float
    backend: str
    operator_rows: int
    operator_nnz: int

    @property
    def count(self) -> int:
        return int(self.neffs.size)


def _complex_array(pairs: Sequence[tuple[float, float]]) -> NDArray[np.complex128]:
    if len(pairs) == 0:
        return np.zeros(0, dtype=complex)
    values = np.asarray(pairs, dtype=float)
    result: NDArray[np.complex128] = values[..., 0] + 1j * values[..., 1]
    return result


def decode_result(raw: tuple[Any, ...], grid: Grid) -> RawSolution:
    """Turn the core's result tuple into arrays shaped per mode ``(nx, ny)``.

    Parameters
    ----------
    raw : tuple
        ``(neffs, fields, residuals, power_magnitudes, self_overlaps,
        max_cross_overlap, backend, operator_rows, operator_nnz)`` as
        returned by the core's solve functions.
    grid : Grid
        The grid of the solve; the core's cell order ``k = iy + ny*ix`` is
        the C order of ``(nx, ny)``.
    """
    if not isinstance(raw, tuple) or len(raw) != 9:
        raise TypeError("expected the core's 9-tuple result")
    neffs = _complex_array(raw[0])
    count = neffs.size
    fields: dict[str, ComplexArray] = {}
    for name, per_mode in zip(COMPONENTS, raw[1]):
        if count == 0:
            fields[name] = np.zeros((0,) + grid.shape, dtype=complex)
        else:
            fields[name] = _complex_array(per_mode).reshape((count,) + grid.shape)
    return RawSolution(
        neffs=neffs,
        fields=fields,
        residuals=np.asarray(raw[2], dtype=float),
        power_magnitudes=np.asarray(raw[3], dtype=float),
        self_overlaps=_complex_array(raw[4]),
        max_cross_overlap=float(raw[5]),
        backend=str(raw[6]),
        operator_rows=int(raw[7]),
        operator_nnz=int(raw[8]),
    )


@dataclass(frozen=True, eq=False)
class Mode:
    """One waveguide mode.

    Attributes
    ----------
    neff : complex
        Effective index; a positive imaginary part is loss.
    ex, ey, ez, hx, hy, hz : ndarray, complex, shape (nx, ny)
        Field components at their own positions (:meth:`Grid.positions`).
    residual : float
        Relative eigen residual reported by the core.
    power : float
        Magnitude of the power flux after the core's normalisation (1 up to
        rounding).
    self_overlap : complex
        Lorentz product of the mode with itself.
    wavelength : float
        Vacuum wavelength in micrometres.
    grid : Grid
    kind : {"guided", "leaky", "bound", "radiation", "wall"}
        ``guided``: above the cladding index (see :mod:`tessaline.search.cladding`),
        with no more loss than its materials give and most of its energy
        outside the PML (or, near cut-off in a small window, a few % of it in
        the PML and the loss or gain the PML's grip on that tail explains: a
        note then says by how much to enlarge the window); ``leaky``: bound
        to the core but below a slab's effective index, so it leaks into the
        slab; ``bound``: a mode of a
        closed window (no PML); ``radiation``: PML or radiation mode;
        ``wall``: an artefact living on an electric low-wall line.
    pml_fraction : float
        Share of the electric energy density inside the PML cells.
    label : str
        ``TE0``, ``TM0``, ``TE1`` ... by dominant transverse component and
        rank; ``LTE0`` ... for leaky modes; ``R0``, ``R1`` ... for PML and
        radiation modes kept on request.
    symmetry : str or None
        For a solve with ``symmetry=``: the mode's parity family, the parity
        of Ex about each symmetry plane (``"x:even"``, ``"x:odd,y:even"`` ...,
        see :mod:`tessaline.engine.symmetry`); its fields cover only the reduced
        domain (:func:`tessaline.engine.symmetry.unfold` extends them to the whole
        window). None for a solve of the whole window.
    loss_floor_db_per_cm : float
        The truncation floor (see :mod:`tessaline.postprocess.loss_floor`): a loss whose
        magnitude is below it cannot be told from the window's and the eigen
        solver's own, and is reported as "below the floor". NaN when not
        estimated.
    bend_radius : float or None
        The bend radius (micrometres) of a bend mode, to which `neff` refers
        (``beta = k0 neff`` per unit arc length at that radius); None for a
        straight guide. A bend mode's fields are those of the bend's local
        coordinates (:mod:`tessaline.engine.bend`).
    field_shift : float
        A bend mode's power-weighted centroid along the radial axis, in
        micrometres from the bend's centre line (the structure's line
        ``bend_axis = 0``); positive toward the outer side. NaN for a
        straight guide.
    neff_error : float
        Estimated absolute error of `neff` when it was extrapolated from
        nested grids (``solve(..., accuracy=)``, see :mod:`tessaline.accuracy.study`);
        NaN for a plain solve.
    neff_finest : complex
        With ``accuracy=``, the finest grid's own effective index (`neff` is
        the extrapolated one); NaN otherwise.
    group_index : float
        Group index ``c / v_g = Re(neff) - lambda d Re(neff) / d lambda``
        from the mode's own fields and the materials' dispersion (see
        :mod:`tessaline.postprocess.group_index`); NaN when not computed. For a raster
        that is not weighted-symmetric or that couples z to x or y (a crystal
        tilted out of the cross-section) the exact vectors it needs take two
        engine solves per mode, run the first time the attribute is read.

    A Mode is immutable once built (``dataclasses.replace`` makes a changed copy).
    """

    neff: complex
    ex: ComplexArray
    ey: ComplexArray
    ez: ComplexArray
    hx: ComplexArray
    hy: ComplexArray
    hz: ComplexArray
    residual: float
    power: float
    self_overlap: complex
    wavelength: float
    grid: Grid = field(repr=False)
    kind: ModeKind = "guided"
    pml_fraction: float = 0.0
    label: str = ""
    symmetry: str | None = None
    loss_floor_db_per_cm: float = float("nan")
    bend_radius: float | None = None
    field_shift: float = float("nan")
    neff_error: float = float("nan")
    neff_finest: complex = complex("nan")
    group_index: float = _DeferredField(float("nan"))  # type: ignore[assignment]

    def field(self, component: str) -> ComplexArray:
        """One field component by name (``"ex"`` ... ``"hz"``)."""
        key = component.lower()
        if key not in COMPONENTS:
            raise ValueError(f"unknown field component {component!r}; use one of {', '.join(COMPONENTS)}")
        values: ComplexArray = getattr(self, key)
        return values

    def at_centres(self, component: str) -> ComplexArray:
        """A component interpolated to the cell centres, shape (nx, ny)."""
        return to_centres(self.field(component), component)

    def interpolate(self, x: Any, y: Any, component: str | None = None,
                    outside: Literal["zero", "error"] = "zero") -> ComplexArray | dict[str, ComplexArray]:
        """Field values at arbitrary points (see :func:`tessaline.fields.interpolation.interpolate`)."""
        return interpolate(self, x, y, component, outside)

    def on_grid(self, grid: Grid) -> Any:
        """The fields sampled on another grid, a :class:`~tessaline.fields.interpolation.FieldSet`."""
        return on_grid(self, grid)

    def confinement(self, region: Any) -> float:
        """Share of the power flux inside a region (see :func:`tessaline.coupling.overlaps.confinement`)."""
        return confinement(self, region)

    def electric_intensity(self) -> FloatArray:
        """``|Ex|^2 + |Ey|^2 + |Ez|^2`` at the cell centres."""
        intensity: FloatArray = np.zeros(self.grid.shape)
        for name in ("ex", "ey", "ez"):
            intensity += np.abs(self.at_centres(name)) ** 2
        return intensity

    @property
    def k0(self) -> float:
        """Vacuum wavenumber in 1/um."""
        return 2.0 * np.pi / self.wavelength

    @property
    def beta(self) -> complex:
        """Propagation constant ``k0 * neff`` in 1/um."""
        return self.k0 * self.neff

    @property
    def loss_db_per_cm(self) -> float:
        """Power loss in dB/cm, from ``exp(-2 k0 Im(neff) z)``."""
        return float(_DB_PER_CM * self.k0 * self.neff.imag)

    @property
    def loss_resolved(self) -> bool:
        """False when the loss lies within the truncation floor (a lossless mode
        as far as this window and resolution can tell); True without a floor."""
        return not self.loss_floor_db_per_cm >= abs(self.loss_db_per_cm)
    @property
    def loss_db_per_90deg(self) -> float:
        """Power loss over a quarter turn of the bend (arc length ``pi R / 2``
        at the bend radius R), in dB; NaN for a straight guide."""
        if self.bend_radius is None:
            return float("nan")
        return float(self.loss_db_per_cm * 0.5 * np.pi * self.bend_radius * 1e-4)

    @property
    def te_fraction(self) -> float:
        """``sum |Ex|^2 / sum (|Ex|^2 + |Ey|^2)`` over the cells, area-weighted.

        Close to 1 for a quasi-TE mode (E mostly along x), close to 0 for a
        quasi-TM mode.
        """
        areas = self.grid.cell_areas()
        # A ratio: the fields are divided by their largest magnitude first, so that
        # the squares of fields of any scale neither overflow nor underflow.
        ax, ay = np.abs(self.ex), np.abs(self.ey)
        scale = max(float(ax.max(initial=0.0)), float(ay.max(initial=0.0)))
        if not (0.0 < scale < np.inf):
            return 0.0
        ex = float(np.sum(areas * (ax / scale) ** 2))
        ey = float(np.sum(areas * (ay / scale) ** 2))
        total = ex + ey
        return ex / total if total > 0 else 0.0

    @property
    def effective_area(self) -> float:
        """Effective mode area ``(int |E|^2)^2 / int |E|^4`` in um^2, over the
        whole cross-section (a mode of a reduced symmetric window counts its
        mirror images: each plane doubles both integrals)."""
        areas = self.grid.cell_areas()
        intensity = self.electric_intensity()
        fourth = float(np.sum(areas * intensity**2))
        images = 2 ** (self.symmetry.count(":") if self.symmetry else 0)
        return images * float(np.sum(areas * intensity)) ** 2 / fourth if fourth > 0 else 0.0

    @property
    def polarization(self) -> str:
        """``"TE"`` when Ex dominates the transverse field, else ``"TM"``."""
        return "TE" if self.te_fraction >= 0.5 else "TM"

    def __repr__(self) -> str:
        return (f"Mode({self.label or '?'}, neff={self.neff.real:.6f}{self.neff.imag:+.2e}j, "
                f"kind={self.kind!r}, te_fraction={self.te_fraction:.3f})")

    def _repr_html_(self) -> str:
        """The mode's row of :meth:`ModeSet.table` as HTML, for notebooks, with its
        kind, polarisation, wavelength and grid under it."""
        header, rows = mode_rows([self])
        about = [f"{self.kind} mode, {self.polarization}, wavelength {self.wavelength:g} um, "
                 f"{self.pml_fraction:.2g} of its energy in the PML", repr(self.grid)]
        if self.symmetry is not None:
            about.append(f"symmetry family {self.symmetry} (fields of the reduced window)")
        if self.bend_radius is not None:
            about.append(f"bend radius {self.bend_radius:g} um: neff refers to it")
        notes = [] if self.loss_resolved else [FLOOR_LEGEND]
        return (html_table(f"mode {self.label or '?'}", header, rows) + html_lines(about, "p")
                + html_lines(notes, "ul"))


# The line under a table that shows a loss as "<x".
FLOOR_LEGEND = ("loss <x: within the truncation floor x dB/cm, the loss that the PML and the eigen solver give a "
                "lossless mode (see tessaline.postprocess.loss_floor)")


def printed_loss(loss: float, floor: float, digits: int = 3) -> str:
    """A loss as the tables print it: to `digits` significant digits, or
    ``<floor`` (two digits) when its magnitude lies within the truncation floor."""
    return f"<{floor:.2g}" if floor >= abs(loss) else f"{loss:.{digits}g}"


def mode_rows(modes: Sequence[Mode]) -> tuple[tuple[str, ...], list[tuple[str, ...]]]:
    """The header and the rows of cells (text) of a table of `modes`, as :meth:`ModeSet.table` prints them.

    A bend's modes add the loss per quarter turn and the field's shift outward;
    extrapolated indices (``accuracy=``) their error, and their digits follow it.
    """
    header: tuple[str, ...] = ("mode", "neff", "ng", "Im(neff)", "loss dB/cm", "TE frac", "Aeff um^2", "residual")
    rows = [
        (m.label, f"{m.neff.real:.6f}", f"{m.group_index:.5f}", f"{m.neff.imag:.2e}",
         printed_loss(m.loss_db_per_cm, m.loss_floor_db_per_cm),
         f"{m.te_fraction:.3f}", f"{m.effective_area:.4f}", f"{m.residual:.1e}")
        for m in modes
    ]
    if any(m.bend_radius is not None for m in modes):
        header = header[:5] + ("dB/90deg", "shift um") + header[5:]
        rows = [r[:5] + (_quarter_turn_loss(m), f"{m.field_shift:+.4f}") + r[5:] for r, m in zip(rows, modes)]
    if any(np.isfinite(m.neff_error) for m in modes):
        header += ("neff error",)
        rows = [(r[0], f"{m.neff.real:.{_digits(m.neff_error)}f}") + r[2:] + (f"{m.neff_error:.1e}",)
                for r, m in zip(rows, modes)]
    return header, rows


def _quarter_turn_loss(mode: Mode) -> str:
    """A bend mode's loss per 90 degrees as printed; its floor scales with the arc length as the loss does."""
    if mode.loss_resolved or mode.bend_radius is None:
        return f"{mode.loss_db_per_90deg:.3g}"
    return f"<{mode.loss_floor_db_per_cm * np.pi * mode.bend_radius * 0.5e-4:.2g}"


def html_table(caption: str, header: Sequence[str], rows: Sequence[Sequence[str]], empty: str = "(no mode)") -> str:
    """An HTML table of text cells with a caption; every text is escaped, and a
    table without rows shows `empty` across its columns."""
    head = "".join(f"<th>{html.escape(h)}</th>" for h in header)
    body = ["<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>" for row in rows]
    if not body:
        body = [f'<tr><td colspan="{len(header)}">{html.escape(empty)}</td></tr>']
    return (f"<table><caption>{html.escape(caption)}</caption><thead><tr>{head}</tr></thead>"
            f"<tbody>{''.join(body)}</tbody></table>")


def html_lines(lines: Sequence[str], tag: str) -> str:
    """Lines of text as one HTML paragraph (``"p"``, a line break between them) or a list (``"ul"``), escaped;
    nothing for no lines."""
    if not lines:
        return ""
    if tag == "ul":
        return "<ul>" + "".join(f"<li>{html.escape(line)}</li>" for line in lines) + "</ul>"
    return "<p>" + "<br>".join(html.escape(line) for line in lines) + "</p>"


def import_optional(module: str, purpose: str) -> Any:
    """An optional dependency, imported when first needed; without it an
    ImportError naming the extra of the same name (``tessaline[pandas]`` ...)."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise ImportError(f"{purpose} needs {module}; install it with 'pip install tessaline[{module}]'") from None


def _digits(error: float) -> int:
    """Decimals that show an index to one digit past its estimated error (6 to 12)."""
    if not np.isfinite(error) or error <= 0:
        return 6
    return int(min(12, max(6, 1 - np.floor(np.log10(error)))))


@dataclass(eq=False)
class ModeSet(Sequence[Mode]):
    """The modes of one solve, highest effective index first.

    Attributes
    ----------
    modes : list of Mode
        The physical modes returned.
    grid : Grid
    wavelength : float
        Micrometres.
    backend : str
        Eigen backend label reported by the core.
    formulation : {"diagonal", "tensorial"}
    max_cross_overlap : float
        Largest normalised Lorentz product between two different modes of the
        final core solve (orthogonality diagnostic).
    cladding_index : float
        Highest index at the outer boundary; guided modes lie above it.
    omitted : list of Mode
        Modes the core returned that are not in `modes` (wall artefacts and,
        unless asked for, PML or radiation modes).
    notes : list of str
        What was left out and why, in words.
    requests : list of (int, float)
        Every request made to the core: number of modes and shift (the
        effective index around which they were sought), coarse probes included.
    operator_rows, operator_nnz : int
        Size and stored entries of the final eigenproblem operator.
    structure : object
        The rasterised structure (a :class:`~tessaline.structure.raster.MaterialGrid`).
    """

    modes: list[Mode]
    grid: Grid
    wavelength: float
    backend: str
    formulation: str
    max_cross_overlap: float
    cladding_index: float
    omitted: list[Mode] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    requests: list[tuple[int, float]] = field(default_factory=list)
    operator_rows: int = 0
    operator_nnz: int = 0
    structure: object = field(default=None, repr=False)

    @overload
    def __getitem__(self, index: int) -> Mode: ...

    @overload
    def __getitem__(self, index: slice) -> list[Mode]: ...

    def __getitem__(self, index: int | slice) -> Mode | list[Mode]:
        return self.modes[index]

    def __len__(self) -> int:
        return len(self.modes)

    def __iter__(self) -> Iterator[Mode]:
        return iter(self.modes)

    @property
    def neffs(self) -> NDArray[np.complex128]:
        """Effective indices of the returned modes."""
        return np.array([m.neff for m in self.modes], dtype=complex)

    def by_label(self, label: str) -> Mode:
        """The mode labelled `label` (for example ``"TM0"``)."""
        for mode in self.modes:
            if mode.label == label:
                return mode
        raise KeyError(f"no mode labelled {label!r}; labels are {[m.label for m in self.modes]}")

    def coupling_length(self, polarization: str | None = None) -> float:
        """Coupling length ``lambda / (2 |neff_even - neff_odd|)`` of a coupler's supermode pair, um.

        The pair (of one polarisation, ``"TE"`` or ``"TM"``, if given) is found
        by symmetry and envelope overlap (:func:`tessaline.coupling.overlaps.supermode_pair`);
        ValueError when there is none.
        """
        return coupling_length(*supermode_pair(self.modes, polarization))

    def plot(self, index: int = 0, quantity: str = "|E|", ax: object = None, **options: Any) -> object:
        """Plot mode `index` with the structure outlined (see :func:`tessaline.plot.plot_mode`;
        `options` such as ``part="real"`` go to it)."""
        from tessaline.plot.modes import plot_mode

        options.setdefault("structure", self.structure)
        return plot_mode(self.modes[index], quantity, ax=ax, **options)  # type: ignore[arg-type]

    def plot_all(self, quantity: str = "|E|", **options: Any) -> object:
        """A figure with one panel per mode (see :func:`tessaline.plot.plot_modes`)."""
        from tessaline.plot.modes import plot_modes

        return plot_modes(self, quantity, **options)

    def save(self, path: Any, *, overwrite: bool = True) -> Any:
        """Write the mode set to a ``.npz`` or ``.h5``/``.hdf5`` file, replacing one of that name
        unless `overwrite` is False (see :func:`tessaline.io.files.save`; read it back with
        :func:`tessaline.load` or :meth:`load`)."""
        from tessaline.io.files import save

        return save(self, path, overwrite=overwrite)

    @classmethod
    def load(cls, path: Any) -> ModeSet:
        """Read a mode set from a file written by :meth:`save` (see :func:`tessaline.io.files.load`);
        a sweep's file is refused with a ValueError (read it with :meth:`SweepResult.load
        <tessaline.sweep.SweepResult.load>`)."""
        from tessaline.io.files import load

        return load(path, Mode, cls)

    def to_xarray(self) -> Any:
        """The modes as an ``xarray.Dataset`` (see :func:`tessaline.io.files.to_xarray`)."""
        from tessaline.io.files import to_xarray

        return to_xarray(self)

    def _table_parts(self) -> tuple[tuple[str, ...], list[tuple[str, ...]], list[str], list[str]]:
        """The table's header and rows, the lines under it that describe the solve, and the notes."""
        header, rows = mode_rows(self.modes)
        about = [f"{self.grid!r}, wavelength {self.wavelength:g} um, {self.formulation} formulation, "
                 f"backend {self.backend}"]
        radii = sorted({m.bend_radius for m in self.modes if m.bend_radius is not None})
        if radii:
            about.append("bend radius " + ", ".join(f"{r:g}" for r in radii)
                         + " um: neff refers to it; shift is the power centroid from the centre line")
        about.append(f"cladding index {self.cladding_index:.4f}, largest Lorentz cross product "
                     f"{self.max_cross_overlap:.1e}")
        notes = list(self.notes)
        if any(not m.loss_resolved for m in self.modes):
            notes.append(FLOOR_LEGEND)
        return header, rows, about, notes

    def table(self) -> str:
        """The mode set as a text table for the terminal."""
        header, rows, about, notes = self._table_parts()
        widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(header)]
        lines = ["  ".join(h.rjust(w) for h, w in zip(header, widths))]
        lines.append("  ".join("-" * w for w in widths))
        lines += ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows]
        if not rows:
            lines.append("(no mode)")
        lines.append("")
        return "\n".join(lines + about + notes)

    def _repr_html_(self) -> str:
        """The table of :meth:`table` as HTML, for notebooks: a caption naming the
        structure and the wavelength, the rows, the solve's description and the notes."""
        header, rows, about, notes = self._table_parts()
        name = getattr(getattr(self.structure, "structure", None), "name", None)
        caption = (f"{name}: " if isinstance(name, str) and name else "") + (
            f"{len(self.modes)} mode{'' if len(self.modes) == 1 else 's'} at {self.wavelength:g} um")
        return html_table(caption, header, rows) + html_lines(about, "p") + html_lines(notes, "ul")

    def to_pandas(self) -> Any:
        """One row per mode, the quantities of :meth:`table`, as a ``pandas.DataFrame``
        (needs pandas: ``pip install tessaline[pandas]``).

        Columns: ``label``, ``kind``, ``polarization``, ``neff_real``,
        ``neff_imag``, ``group_index``, ``loss_db_per_cm`` (the value itself,
        also within the floor), ``loss_floor_db_per_cm``, ``loss_resolved``
        (False where the table prints ``<floor``), ``te_fraction``,
        ``effective_area_um2``, ``pml_fraction``, ``residual``; for a bend's
        modes also ``bend_radius_um``, ``loss_db_per_90deg`` and
        ``field_shift_um``; with ``accuracy=`` also ``neff_error``; with
        ``symmetry=`` also ``symmetry``. The index, named ``mode``, counts
        the modes from 0 in the order of the set; ``attrs`` holds the
        wavelength (``wavelength_um``) and the notes.

        Raises
        ------
        ImportError
            Without pandas.
        """
        pd = import_optional("pandas", "the pandas export")
        modes = self.modes
        columns: dict[str, Any] = {
            "label": [m.label for m in modes], "kind": [m.kind for m in modes],
            "polarization": [m.polarization for m in modes],
            "neff_real": np.array([m.neff.real for m in modes], dtype=float),
            "neff_imag": np.array([m.neff.imag for m in modes], dtype=float),
        }
        for name in ("group_index", "loss_db_per_cm", "loss_floor_db_per_cm"):
            columns[name] = np.array([getattr(m, name) for m in modes], dtype=float)
        columns["loss_resolved"] = np.array([m.loss_resolved for m in modes], dtype=bool)
        columns["te_fraction"] = np.array([m.te_fraction for m in modes], dtype=float)
        columns["effective_area_um2"] = np.array([m.effective_area for m in modes], dtype=float)
        columns["pml_fraction"] = np.array([m.pml_fraction for m in modes], dtype=float)
        columns["residual"] = np.array([m.residual for m in modes], dtype=float)
        if any(m.bend_radius is not None for m in modes):
            columns["bend_radius_um"] = np.array([np.nan if m.bend_radius is None else m.bend_radius
                                                  for m in modes], dtype=float)
            columns["loss_db_per_90deg"] = np.array([m.loss_db_per_90deg for m in modes], dtype=float)
            columns["field_shift_um"] = np.array([m.field_shift for m in modes], dtype=float)
        if any(np.isfinite(m.neff_error) for m in modes):
            columns["neff_error"] = np.array([m.neff_error for m in modes], dtype=float)
        if any(m.symmetry is not None for m in modes):
            columns["symmetry"] = [m.symmetry or "" for m in modes]
        frame = pd.DataFrame(columns, index=pd.RangeIndex(len(modes), name="mode"))
        frame.attrs = {"wavelength_um": float(self.wavelength), "notes": list(self.notes)}
        return frame

    def __str__(self) -> str:
        return self.table()
