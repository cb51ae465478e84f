"""Sweeps in files and results exported: bit-for-bit round trips of sweep files, refusal of damaged,
altered and other-kind files, xarray and pandas exports checked against the results' arrays, CSV losses as
the tables print them."""

import csv
import dataclasses
import io
import math
import re
import sys
from concurrent.futures import Executor, Future

import numpy as np
import pytest
from file_damage import DAMAGE, damaged

from tessaline import ModeSet, ModeSolver, SweepError, SweepResult, examples, sweep_geometry
from tessaline.io.files import SWEEP_FORMAT_NAME, SWEEP_FORMAT_VERSION, checksum
from tessaline.modes.mode_set import mode_rows
from tessaline.sweep.result import load_result

SUFFIXES = (".npz", ".h5", ".hdf5")
# Coarse strip guides: TE0 and TM0 only from 1.70 um on; TM0's PML gain lies within its floor.
WAVELENGTHS = [1.70, 1.72, 1.74]
# Widths across the strip's TE1 and TM1 cut-offs, each on a grid of its own (36, 38, 40 cells a side).
WIDTHS = [0.40, 0.55, 0.70]


def _width_grid(width):
    return examples.strip_grid(36 + 2 * round((width - WIDTHS[0]) / 0.15))


class _LosingExecutor(Executor):
    """An executor whose every task is lost, as when its workers die: the sweep ends with the points it
    solved itself."""

    def submit(self, fn, /, *args, **kwargs):
        future: Future = Future()
        future.set_exception(RuntimeError("worker lost"))
        return future


@pytest.fixture(scope="module")
def strip_solver():
    return ModeSolver(examples.silicon_strip(), examples.strip_grid(40))


@pytest.fixture(scope="module")
def wavelength_sweep(strip_solver):
    """A serial wavelength sweep of TE0 and TM0 without fields; the floors filled by the sweep."""
    result = strip_solver.sweep(WAVELENGTHS, num_modes=2)
    assert result.loss_floor_db_per_cm is not None
    return result


@pytest.fixture(scope="module")
def fields_sweep(strip_solver):
    return strip_solver.sweep(WAVELENGTHS, num_modes=2, keep_fields=True)


@pytest.fixture(scope="module")
def geometry_sweep():
    """A width sweep with its modes kept, on a grid per point; TE1 and TM1 appear on the way."""
    result = sweep_geometry(examples.silicon_strip, WIDTHS, _width_grid, 1.55, parameter_name="width",
                            keep_fields=True)
    assert result.labels == ("TE0", "TM0", "TE1", "TM1") and len(result.notes) == 2
    assert np.isnan(result.neff[0, 2:].real).all()
    return result


@pytest.fixture(scope="module")
def partial_sweep(strip_solver):
    """The partial result of a sweep whose executor lost its task: two points solved, two not."""
    with pytest.raises(SweepError) as caught:
        strip_solver.sweep(WAVELENGTHS + [1.76], num_modes=2, executor=_LosingExecutor(), workers=2,
                           keep_fields=True)
    partial = caught.value.partial
    assert partial.finished.tolist() == [True, True, False, False]
    return partial


SWEEPS = ["wavelength_sweep", "fields_sweep", "geometry_sweep", "partial_sweep", "without_floor"]


def _sweep(request, which):
    if which == "without_floor":  # built as results were before the floor existed
        return dataclasses.replace(request.getfixturevalue("wavelength_sweep"), loss_floor_db_per_cm=None)
    return request.getfixturevalue(which)


def _same(a, b):
    """Equal bit for bit: arrays in dtype and bytes (NaNs included), scalars in type and value."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
                and np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes())
    if isinstance(a, (float, complex)):
        return type(a) is type(b) and np.array(a).tobytes() == np.array(b).tobytes()
    if isinstance(a, tuple):
        return type(b) is tuple and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def assert_same_sweep(saved, loaded):
    assert type(loaded) is SweepResult
    for f in dataclasses.fields(saved):
        if f.name != "modes":
            assert _same(getattr(saved, f.name), getattr(loaded, f.name)), f.name
    assert (saved.modes is None) == (loaded.modes is None)
    if saved.modes is None:
        return
    for p, (row, back) in enumerate(zip(saved.modes, loaded.modes, strict=True)):
        for t, (mode, again) in enumerate(zip(row, back, strict=True)):
            assert (mode is None) == (again is None), (p, t)
            if mode is None:
                continue
            for f in dataclasses.fields(mode):
                if f.name == "grid":
                    assert np.array_equal(mode.grid.x_edges, again.grid.x_edges)
                    assert np.array_equal(mode.grid.y_edges, again.grid.y_edges)
                else:
                    assert _same(getattr(mode, f.name), getattr(again, f.name)), (p, t, f.name)


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("which", SWEEPS)
def test_a_saved_sweep_loads_back_bit_for_bit(tmp_path, request, suffix, which):
    result = _sweep(request, which)
    path = result.save(tmp_path / f"sweep{suffix}")
    assert path == tmp_path / f"sweep{suffix}"
    loaded = SweepResult.load(path)
    assert_same_sweep(result, loaded)
    assert type(load_result(path)) is SweepResult
    # The loaded sweep is as immutable as a sweep's own, and saving it writes the same contents again.
    assert not loaded.neff.flags.writeable and not loaded.parameter.flags.writeable
    assert_same_sweep(loaded, SweepResult.load(loaded.save(tmp_path / f"again{suffix}")))
    assert loaded.table() == result.table()


def test_kept_modes_come_back_on_their_own_grids_and_still_work(tmp_path, geometry_sweep):
    loaded = SweepResult.load(geometry_sweep.save(tmp_path / "widths.npz"))
    for p, row in enumerate(loaded.modes):
        grids = {id(m.grid) for m in row if m is not None}
        assert len(grids) == 1  # the modes of a point share their grid
        mode = next(m for m in row if m is not None)
        assert mode.grid.shape == _width_grid(WIDTHS[p]).shape
    before, after = geometry_sweep.modes[2][3], loaded.modes[2][3]
    assert after.label == "TM1" and after.effective_area == before.effective_area
    assert after.te_fraction == before.te_fraction and after.loss_resolved == before.loss_resolved


def test_a_sweep_file_needs_no_pickle_and_carries_its_kind_and_versions(tmp_path, fields_sweep):
    path = fields_sweep.save(tmp_path / "sweep.npz")
    with np.load(path, allow_pickle=False) as archive:
        assert all(archive[name].dtype != object for name in archive.files)
        assert str(archive["format"]) == SWEEP_FORMAT_NAME
        assert int(archive["format_version"]) == SWEEP_FORMAT_VERSION
        assert archive["point1/ex"].shape == (2,) + fields_sweep.modes[1][0].grid.shape
    with pytest.raises(FileExistsError):
        fields_sweep.save(path, overwrite=False)
    with pytest.raises(TypeError, match="overwrite"):
        fields_sweep.save(path, overwrite="no")
    with pytest.raises(ValueError, match="suffix"):
        fields_sweep.save(tmp_path / "sweep.csv")


def test_a_file_of_the_other_kind_is_refused_naming_its_reader(tmp_path, strip_solver, wavelength_sweep):
    sweep_file = wavelength_sweep.save(tmp_path / "sweep.npz")
    modes_file = strip_solver.solve(1.70).save(tmp_path / "modes.h5")
    with pytest.raises(ValueError, match="is a tessaline sweep file, not a mode file; read it with SweepResult.load"):
        ModeSet.load(sweep_file)
    with pytest.raises(ValueError, match="is a tessaline mode file, not a sweep file; read it with ModeSet.load"):
        SweepResult.load(modes_file)
    assert type(load_result(modes_file)) is ModeSet and type(load_result(sweep_file)) is SweepResult
    other = tmp_path / "other.npz"
    np.savez(other, data=np.arange(3))
    with pytest.raises(ValueError, match="not a tessaline mode file or sweep file"):
        load_result(other)
    with pytest.raises(FileNotFoundError, match="no sweep file"):
        SweepResult.load(tmp_path / "absent.h5")


def test_a_result_whose_arrays_disagree_with_its_tracks_is_not_saved(tmp_path, wavelength_sweep):
    broken = dataclasses.replace(wavelength_sweep, te_fraction=wavelength_sweep.te_fraction[:, :1])
    with pytest.raises(ValueError, match=r"te_fraction has shape \(3, 1\)"):
        broken.save(tmp_path / "broken.npz")
    assert not (tmp_path / "broken.npz").exists()


# Damaged and altered files -------------------------------------------------------------------


def _arrays(path):
    with np.load(path, allow_pickle=False) as archive:
        return dict(archive)


def _write(path, arrays):
    """The arrays as a sweep file of the path's format, their checksum recomputed."""
    arrays = dict(arrays)
    arrays["checksum"] = np.array(checksum(arrays))
    if path.suffix == ".npz":
        np.savez(path, **arrays)
        return path
    h5py = pytest.importorskip("h5py")
    with h5py.File(path, "w") as f:
        for name, array in arrays.items():
            if array.dtype.kind == "U":
                f.create_dataset(name, data=np.char.encode(array, "utf-8").astype(object),
                                 dtype=h5py.string_dtype("utf-8"))
            else:
                f.create_dataset(name, data=array)
    return path


ALTERED = [
    pytest.param(lambda a: a.update({"sweep/extra": np.zeros(3)}), "sweep/extra", id="an extra entry"),
    pytest.param(lambda a: a.pop("sweep/te_fraction"), "sweep/te_fraction", id="a missing entry"),
    pytest.param(lambda a: a.update({"sweep/neff": a["sweep/neff"][:-1]}), "sweep/neff", id="a point short"),
    pytest.param(lambda a: a.update({"sweep/cold": a["sweep/cold"].astype(np.int64)}), "sweep/cold",
                 id="numbers where flags belong"),
    pytest.param(lambda a: a.update({"sweep/point_labels": np.ascontiguousarray(a["sweep/point_labels"].T)}),
                 "sweep/point_labels", id="transposed labels"),
    pytest.param(lambda a: a.pop("sweep/loss_floor_db_per_cm"), "sweep/loss_floor_db_per_cm",
                 id="a floor announced and missing"),
    pytest.param(lambda a: a.update({"sweep/floor_present": np.array(False)}), "sweep/loss_floor_db_per_cm",
                 id="a floor not announced"),
    pytest.param(lambda a: a.update({"sweep/fields_kept": np.array(False)}), "point0/count",
                 id="modes not announced"),
    pytest.param(lambda a: a.update({"point1/ex": a["point1/ex"][:, :-1]}), "point1/ex", id="a field of another grid"),
    pytest.param(lambda a: a.update({"point1/count": np.array(5)}), "point1/count", id="more modes than tracks"),
    pytest.param(lambda a: a.update({"point0/x_edges": a["point0/x_edges"][:1]}), "point0/x_edges",
                 id="a grid of no cells"),
    pytest.param(lambda a: a.update({"point7/count": a["point0/count"]}), "point7/count", id="a point too many"),
    pytest.param(lambda a: a.update({"point0/track": np.array([1, 1])}), "point0/track", id="a track twice"),
    pytest.param(lambda a: a.update({"point0/fields": np.array(["track", *a["point0/fields"][1:].tolist()])}),
                 "point0/fields", id="a field named like the point's own entries"),
    pytest.param(lambda a: a.update({"format_version": np.array(SWEEP_FORMAT_VERSION + 1)}), "format_version",
                 id="another format version"),
]


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
@pytest.mark.parametrize("change, entry", ALTERED)
def test_an_altered_sweep_file_is_refused_naming_the_entry(tmp_path, fields_sweep, suffix, change, entry):
    arrays = _arrays(fields_sweep.save(tmp_path / "valid.npz"))
    change(arrays)
    path = _write(tmp_path / f"altered{suffix}", arrays)
    with pytest.raises(ValueError) as refused:
        SweepResult.load(path)
    message = str(refused.value)
    assert str(path) in message
    if entry == "format_version":
        assert f"sweep-file format version {SWEEP_FORMAT_VERSION + 1}" in message
    else:
        assert repr(entry) in message


def test_contents_changed_under_an_intact_container_fail_the_checksum(tmp_path, wavelength_sweep):
    arrays = _arrays(wavelength_sweep.save(tmp_path / "sweep.npz"))
    arrays["sweep/loss_floor_db_per_cm"] = arrays["sweep/loss_floor_db_per_cm"] * (1 + 1e-15)
    path = tmp_path / "nudged.npz"
    np.savez(path, **arrays)
    with pytest.raises(ValueError, match="checksum"):
        SweepResult.load(path)


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
@pytest.mark.parametrize("how", DAMAGE)
def test_a_damaged_sweep_file_is_refused_with_a_message(tmp_path, fields_sweep, suffix, how):
    path = fields_sweep.save(tmp_path / f"sweep{suffix}")
    path.write_bytes(damaged(path.read_bytes(), how))
    try:
        loaded = SweepResult.load(path)
    except ValueError as error:
        assert str(path) in str(error)
    else:  # a flip in bytes nobody reads (padding, free space) may leave the contents intact
        assert how.startswith("flipped")
        assert_same_sweep(fields_sweep, loaded)


# xarray and pandas ---------------------------------------------------------------------------


@pytest.mark.parametrize("which, dim", [("wavelength_sweep", "wavelength"), ("geometry_sweep", "width")])
def test_a_sweep_to_xarray_holds_its_arrays_on_named_dims(request, which, dim):
    pytest.importorskip("xarray")
    result = request.getfixturevalue(which)
    data = result.to_xarray()
    assert data["neff"].dims == (dim, "track")
    assert list(data["track"].values) == list(result.labels)
    assert np.array_equal(data[dim].values, result.parameter)
    assert np.array_equal(data["wavelength"].values, result.wavelength)
    for name in ("neff", "group_index", "loss_db_per_cm", "loss_floor_db_per_cm", "te_fraction"):
        assert np.array_equal(data[name].values, getattr(result, name), equal_nan=True), name
    assert np.array_equal(data["loss_resolved"].values, result.loss_resolved)
    assert data["label"].values.tolist() == [list(row) for row in result.point_labels]
    assert np.array_equal(data["finished"].values, result.finished)
    assert data.attrs["notes"] == "\n".join(result.notes)
    assert ("group_index_fd" in data) == (dim == "wavelength")
    if dim == "wavelength":
        assert np.array_equal(data["group_index_fd"].values, result.group_index_fd, equal_nan=True)
    # Selection by the swept value and the track's label.
    picked = data["neff"].sel({dim: result.parameter[-1], "track": "TM0"}).item()
    assert picked == result.neff[-1, result.track("TM0")]


def test_a_parameter_named_like_a_variable_gets_a_neutral_dim(geometry_sweep):
    pytest.importorskip("xarray")
    pytest.importorskip("pandas")
    renamed = dataclasses.replace(geometry_sweep, parameter_name="neff")
    assert renamed.to_xarray()["neff"].dims == ("parameter", "track")
    assert "parameter" in renamed.to_pandas().columns


def test_a_mode_set_to_xarray_and_to_pandas_use_the_same_names(strip_solver):
    pytest.importorskip("xarray")
    pytest.importorskip("pandas")
    modes = strip_solver.solve(1.70)
    data, frame = modes.to_xarray(), modes.to_pandas()
    assert list(frame.index) == list(range(len(modes))) and frame.index.name == "mode"
    assert list(frame["label"]) == [m.label for m in modes]
    for name in ("group_index", "loss_db_per_cm", "loss_floor_db_per_cm", "loss_resolved", "te_fraction"):
        values = [getattr(m, name) for m in modes]
        assert list(frame[name]) == values and list(data[name].values) == values, name
    assert list(frame["effective_area_um2"]) == list(data["effective_area_um2"].values) == [
        m.effective_area for m in modes]
    assert list(frame["neff_real"]) == list(modes.neffs.real) and list(frame["neff_imag"]) == list(modes.neffs.imag)
    assert list(frame["polarization"]) == ["TE", "TM"] and "neff_error" not in frame and "bend_radius_um" not in frame
    assert frame.attrs["wavelength_um"] == 1.70 and frame.attrs["notes"] == modes.notes
    # The lossless strip's losses lie within their floors: the table prints "<floor" for exactly those.
    printed = [row.split()[4] for row in modes.table().splitlines()[2:2 + len(modes)]]
    assert [not p.startswith("<") for p in printed] == list(frame["loss_resolved"]) == [False, False]


@pytest.mark.parametrize("which, key", [("wavelength_sweep", "wavelength_um"), ("geometry_sweep", "width"),
                                        ("partial_sweep", "wavelength_um")])
def test_a_sweep_to_pandas_has_a_row_per_mode_and_pivots_back(request, which, key):
    pytest.importorskip("pandas")
    result = request.getfixturevalue(which)
    frame = result.to_pandas()
    present = ~np.isnan(result.neff.real)
    assert len(frame) == int(present.sum())
    for row in frame.itertuples(index=False):
        p, t = row.point, row.track_index
        assert present[p, t] and row.track == result.labels[t] and row.label == result.point_labels[p][t]
        assert getattr(row, key) == result.parameter[p] and row.wavelength_um == result.wavelength[p]
        assert complex(row.neff_real, row.neff_imag) == result.neff[p, t]
        assert row.loss_db_per_cm == result.loss_db_per_cm[p, t]
        assert row.loss_floor_db_per_cm == result.loss_floor_db_per_cm[p, t]
        assert row.loss_resolved == result.loss_resolved[p, t] and row.te_fraction == result.te_fraction[p, t]
    wide = frame.pivot(index="point", columns="track_index", values="neff_real")
    back = wide.reindex(index=range(result.points), columns=range(result.tracks)).to_numpy()
    assert np.array_equal(back, result.neff.real, equal_nan=True)
    assert frame.attrs["notes"] == list(result.notes)


@pytest.mark.parametrize("module, extra, export", [
    ("pandas", "tessaline[pandas]", lambda modes, sweep: modes.to_pandas()),
    ("pandas", "tessaline[pandas]", lambda modes, sweep: sweep.to_pandas()),
    ("xarray", "tessaline[xarray]", lambda modes, sweep: sweep.to_xarray()),
])
def test_a_missing_optional_dependency_names_the_extra(monkeypatch, strip_solver, wavelength_sweep, module, extra,
                                                       export):
    modes = strip_solver.solve(1.70)
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match="pip install " + re.escape(extra)):
        export(modes, wavelength_sweep)


# Losses as printed -----------------------------------------------------------------------------


def test_loss_resolved_is_each_kept_modes_own(geometry_sweep, partial_sweep):
    for result in (geometry_sweep, partial_sweep):
        expected = [[mode is not None and mode.loss_resolved for mode in row] for row in result.modes]
        assert result.loss_resolved.tolist() == expected
    # Without floors every mode's loss counts as resolved; a track without a mode never does.
    bare = dataclasses.replace(geometry_sweep, loss_floor_db_per_cm=None)
    assert np.array_equal(bare.loss_resolved, ~np.isnan(geometry_sweep.neff.real))


def _csv_rows(result):
    text = io.StringIO(newline="")
    result.to_csv(text)
    return list(csv.reader(io.StringIO(text.getvalue(), newline="")))


def test_csv_prints_a_loss_within_its_floor_as_the_mode_table_does(fields_sweep):
    rows = _csv_rows(fields_sweep)
    assert rows[0] == ["wavelength_um"] + [f"{label} {column}" for label in ("TE0", "TM0")
                                           for column in ("neff", "Im neff", "group index", "loss dB/cm")]
    assert (fields_sweep.loss_db_per_cm[:, 1] < 0).all()  # the PML's gain on TM0, within its floor
    for p, row in enumerate(rows[1:]):
        assert float(row[0]) == fields_sweep.wavelength[p]
        for t, mode in enumerate(fields_sweep.modes[p]):
            neff, im, ng, loss = row[1 + 4 * t: 5 + 4 * t]
            assert math.isclose(float(neff), mode.neff.real, rel_tol=1e-9)
            assert math.isclose(float(ng), fields_sweep.group_index_fd[p, t], rel_tol=1e-7)
            header, (cells,) = mode_rows([mode])
            assert not mode.loss_resolved and loss == cells[header.index("loss dB/cm")]
            assert loss == f"<{mode.loss_floor_db_per_cm:.2g}" and not loss.startswith("<-")


def test_csv_writes_resolved_losses_as_numbers_and_leaves_missing_modes_empty(geometry_sweep):
    # With floors of zero every loss is resolved: each is written, sign and all.
    resolved = dataclasses.replace(geometry_sweep, loss_floor_db_per_cm=np.zeros_like(geometry_sweep.neff.real))
    rows = _csv_rows(resolved)
    assert rows[0][:2] == ["width", "wavelength_um"] and rows[0][2] == "TE0 neff"
    for p, row in enumerate(rows[1:]):
        assert float(row[0]) == WIDTHS[p] and float(row[1]) == 1.55
        for t in range(resolved.tracks):
            cells = row[2 + 4 * t: 6 + 4 * t]
            if np.isnan(resolved.neff[p, t].real):
                assert cells == ["", "", "", ""]
            else:
                assert math.isclose(float(cells[3]), resolved.loss_db_per_cm[p, t], rel_tol=1e-5)
                assert math.isclose(float(cells[2]), resolved.group_index[p, t], rel_tol=1e-7)


def test_csv_goes_to_a_path_or_a_binary_or_text_file_alike(tmp_path, wavelength_sweep):
    text = io.StringIO()
    wavelength_sweep.to_csv(text)
    binary = io.BytesIO()
    wavelength_sweep.to_csv(binary)
    path = tmp_path / "tracks.csv"
    wavelength_sweep.to_csv(path)
    assert path.read_bytes() == binary.getvalue() == text.getvalue().encode("utf-8")
    assert "<" in text.getvalue()
    with pytest.raises(FileExistsError):
        wavelength_sweep.to_csv(path, overwrite=False)
    with pytest.raises(TypeError, match="target"):
        wavelength_sweep.to_csv(3)
    with pytest.raises(ValueError, match="does not exist"):
        wavelength_sweep.to_csv(tmp_path / "no" / "tracks.csv")
