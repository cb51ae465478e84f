"""Mode sets in files: bit-for-bit round trips, refusal of damaged, foreign and other-version files, xarray export."""

import dataclasses
import errno
import os
import re
import stat
import subprocess
import sys

import numpy as np
import pytest
from file_damage import DAMAGE, damaged

import tessaline
from tessaline import Circle, Grid, Material, Profile, Rectangle, Structure, load, solve
from tessaline.io.files import FORMAT_VERSION, StoredRaster, checksum

SUFFIXES = (".npz", ".h5", ".hdf5")


@pytest.fixture(scope="module")
def strip_modes():
    """A strip in a small PML window: guided modes, omitted ones and notes."""
    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48)),
                                        Circle((0.6, 0.3), 0.1, Material(2.0))])
    grid = Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(40, 32))
    modes = solve(strip, grid, 1.55, 2)
    assert len(modes) == 2 and modes.notes and modes.requests
    return modes


@pytest.fixture(scope="module")
def profile_modes():
    """A graded background (many per-cell materials) in a closed window, one cell along x."""
    graded = Profile(lambda x, y: np.sqrt(4.0 - 0.16 * y**2), name="parabolic")
    return solve(Structure(graded), Grid([-0.5, 0.5], np.linspace(0.0, 4.0, 81)), 1.55, 2,
                 walls=("electric", "magnetic"), pml_low=(False, False), pml=0)


def _equal(a, b):
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, (float, complex)) and np.isnan(a):
        # NaN never equals itself; the same kind of NaN, bit for bit, is the same value.
        return type(a) is type(b) and np.array(a).tobytes() == np.array(b).tobytes()
    return type(a) is type(b) and a == b


def assert_same_modeset(saved, loaded):
    assert type(loaded) is type(saved)
    for name in ("modes", "omitted"):
        first, second = getattr(saved, name), getattr(loaded, name)
        assert len(first) == len(second)
        for a, b in zip(first, second):
            for f in dataclasses.fields(a):
                assert _equal(getattr(a, f.name), getattr(b, f.name)), (name, f.name)
    for f in dataclasses.fields(saved):
        if f.name not in ("modes", "omitted", "structure"):
            assert _equal(getattr(saved, f.name), getattr(loaded, f.name)) or (
                getattr(saved, f.name) == getattr(loaded, f.name)), f.name
    raster, back = saved.structure, loaded.structure
    assert isinstance(back, StoredRaster)
    for name in ("eps", "mu"):
        assert np.array_equal(getattr(raster, name), getattr(back, name))
    assert np.array_equal(raster.material_ids, back.material_ids)
    assert back.averaged == raster.averaged
    assert [m.name for m in back.materials] == [m.name for m in raster.materials]
    for a, b in zip(raster.materials, back.materials):
        assert np.array_equal(a.eps, b.eps) and np.array_equal(a.mu, b.mu)
    if isinstance(raster, StoredRaster):
        expected = raster.outlines
        assert back.description == raster.description
    else:
        expected = [np.asarray(s.outline(), dtype=float).reshape(-1, 2) for s in raster.structure.shapes]
        assert all(repr(s) in back.description for s in raster.structure.shapes)
    assert len(back.outlines) == len(expected)
    for a, b in zip(expected, back.outlines):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("suffix", SUFFIXES)
@pytest.mark.parametrize("which", ["strip_modes", "profile_modes"])
def test_a_saved_mode_set_loads_back_bit_for_bit(tmp_path, request, suffix, which):
    modes = request.getfixturevalue(which)
    path = modes.save(tmp_path / f"modes{suffix}")
    assert path == tmp_path / f"modes{suffix}"
    loaded = load(path)
    assert_same_modeset(modes, loaded)
    # Saving what was loaded writes the same contents again.
    again = load(loaded.save(tmp_path / f"again{suffix}"))
    assert_same_modeset(loaded, again)


def test_an_npz_file_needs_no_pickle_and_carries_the_versions(tmp_path, strip_modes):
    path = strip_modes.save(tmp_path / "modes.npz")
    with np.load(path, allow_pickle=False) as archive:
        assert all(archive[name].dtype != object for name in archive.files)
        assert int(archive["format_version"]) == FORMAT_VERSION
        assert str(archive["tessaline_version"]) == tessaline.__version__
        assert archive["modes/ez"].shape == (2,) + strip_modes.grid.shape
        assert str(archive["checksum"]) == checksum(dict(archive))


@pytest.mark.parametrize("name", ["modes.txt", "modes", "modes.npy", "modes.hdf"])
def test_an_unknown_suffix_is_refused_naming_the_supported_ones(tmp_path, strip_modes, name):
    for action in (lambda: strip_modes.save(tmp_path / name), lambda: load(tmp_path / name)):
        with pytest.raises(ValueError, match=r"\.npz.*\.h5.*\.hdf5"):
            action()
    assert list(tmp_path.iterdir()) == []


def test_saving_replaces_a_file_with_the_permissions_of_a_new_one(tmp_path, strip_modes, profile_modes):
    path = tmp_path / "modes.npz"
    strip_modes.save(path)
    profile_modes.save(path)
    assert_same_modeset(profile_modes, load(path))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["modes.npz"]
    umask = os.umask(0o022)
    os.umask(umask)
    assert stat.S_IMODE(path.stat().st_mode) == 0o666 & ~umask


class _Unprintable:
    """A note whose text cannot be made: encoding a mode set that holds it fails."""

    def __str__(self):
        raise RuntimeError("this note has no text")


@pytest.mark.parametrize("suffix", SUFFIXES[:2])
def test_a_save_whose_encoding_fails_leaves_the_old_file_and_no_temporary(tmp_path, strip_modes, suffix):
    path = strip_modes.save(tmp_path / f"modes{suffix}")
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match="has no text"):
        dataclasses.replace(strip_modes, notes=[_Unprintable()]).save(path)
    assert path.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == [path.name]


@pytest.mark.parametrize("suffix", SUFFIXES[:2])
def test_a_save_onto_a_directory_fails_at_the_rename_naming_the_target(tmp_path, strip_modes, suffix):
    # The whole file is written and synced before the rename meets the directory.
    path = tmp_path / f"modes{suffix}"
    path.mkdir()
    with pytest.raises(IsADirectoryError) as failed:
        strip_modes.save(path)
    assert (failed.value.errno, failed.value.filename) == (errno.EISDIR, str(path))
    assert [p.name for p in tmp_path.iterdir()] == [path.name] and path.is_dir()


def _dead_pid():
    child = subprocess.Popen([sys.executable, "-c", ""])
    child.wait()
    return child.pid


@pytest.mark.parametrize("name, removed", [
    (".modes.npz.{dead}.0123456789ab.tmp", True),
    (".modes.npz.1.0123456789ab.tmp", False),  # a live process's (init's)
    (".modes.npz.{own}.0123456789ab.tmp", False),  # this process's: another thread may be saving
    (".other.npz.{dead}.0123456789ab.tmp", False),  # another target's
    (".modes.npz.{dead}.tmp", False),  # not named like a temporary
    (".modes.npz.99999999999999999999999.0123456789ab.tmp", False),  # no process has so large an id
    (".modes.npz.\u00b2.0123456789ab.tmp", False),  # a digit to str.isdigit, none to int()
], ids=["a dead writer's", "a live writer's", "this process's", "another target's", "no temporary",
        "an impossible process id", "a superscript digit"])
def test_a_save_removes_the_temporaries_of_dead_writers_of_its_target_only(tmp_path, strip_modes, name, removed):
    planted = tmp_path / name.format(dead=_dead_pid(), own=os.getpid())
    planted.write_bytes(b"half a mode file")
    strip_modes.save(tmp_path / "modes.npz")
    assert planted.exists() is not removed
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["modes.npz"] + ([] if removed else [planted.name]))


def test_a_missing_file_or_directory_is_reported(tmp_path, strip_modes):
    with pytest.raises(FileNotFoundError, match="no mode file"):
        load(tmp_path / "absent.npz")
    with pytest.raises(ValueError, match="does not exist"):
        strip_modes.save(tmp_path / "no" / "such" / "modes.npz")
    with pytest.raises(TypeError):
        strip_modes.save(3)


def _rewrite_npz(path, change):
    with np.load(path, allow_pickle=False) as archive:
        arrays = dict(archive)
    change(arrays)
    with open(path, "wb") as handle:
        np.savez(handle, **arrays)


def test_a_file_of_another_format_version_is_refused(tmp_path, strip_modes):
    path = strip_modes.save(tmp_path / "modes.npz")

    def newer(arrays):
        arrays["format_version"] = np.array(FORMAT_VERSION + 1)
        arrays["checksum"] = np.array(checksum(arrays))

    _rewrite_npz(path, newer)
    with pytest.raises(ValueError, match=f"format version {FORMAT_VERSION + 1}.*reads format version {FORMAT_VERSION}"):
        load(path)


def test_a_file_that_is_not_a_mode_file_is_refused(tmp_path):
    path = tmp_path / "other.npz"
    np.savez(path, data=np.arange(3))
    with pytest.raises(ValueError, match="not a tessaline mode file"):
        load(path)
    text = tmp_path / "text.h5"
    text.write_text("hello")
    with pytest.raises(ValueError, match="damaged, truncated or not a tessaline mode file"):
        load(text)


def test_changed_contents_under_an_intact_container_fail_the_checksum(tmp_path, strip_modes):
    path = strip_modes.save(tmp_path / "modes.npz")

    def nudge(arrays):
        arrays["modes/neff"] = arrays["modes/neff"] * (1 + 1e-15)

    _rewrite_npz(path, nudge)
    with pytest.raises(ValueError, match="checksum"):
        load(path)

    h5py = pytest.importorskip("h5py")
    path = strip_modes.save(tmp_path / "modes.h5")
    with h5py.File(path, "r+") as f:
        f["modes/ex"][0, 3, 4] = f["modes/ex"][0, 3, 4] + 1e-9
    with pytest.raises(ValueError, match="checksum"):
        load(path)


@pytest.mark.parametrize("suffix", [".npz", ".h5"])
@pytest.mark.parametrize("how", DAMAGE)
def test_a_damaged_file_is_refused_with_a_message(tmp_path, strip_modes, suffix, how):
    path = strip_modes.save(tmp_path / f"modes{suffix}")
    path.write_bytes(damaged(path.read_bytes(), how))
    try:
        loaded = load(path)
    except ValueError as error:
        assert str(path) in str(error)
    else:  # a flip in bytes nobody reads (padding, free space) may leave the contents intact
        assert how.startswith("flipped")
        assert_same_modeset(strip_modes, loaded)


@pytest.mark.parametrize("module, extra, action", [
    ("h5py", "tessaline[hdf5]", lambda modes, tmp: modes.save(tmp / "modes.h5")),
    ("h5py", "tessaline[hdf5]", lambda modes, tmp: load(modes.save(tmp / "modes.npz").with_suffix(".h5"))),
    ("xarray", "tessaline[xarray]", lambda modes, tmp: modes.to_xarray()),
])
def test_a_missing_optional_dependency_names_the_extra(tmp_path, strip_modes, monkeypatch, module, extra, action):
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError, match="pip install " + re.escape(extra)):
        action(strip_modes, tmp_path)


def test_to_xarray_keeps_every_component_at_its_own_positions(strip_modes):
    pytest.importorskip("xarray")
    data = strip_modes.to_xarray()
    grid = strip_modes.grid
    for name in ("ex", "ey", "ez", "hx", "hy", "hz"):
        x, y = grid.positions(name)
        variable = data[name]
        assert np.array_equal(variable.coords[variable.dims[1]].values, x)
        assert np.array_equal(variable.coords[variable.dims[2]].values, y)
        for k, mode in enumerate(strip_modes):
            assert np.array_equal(variable.values[k], mode.field(name))
    assert np.array_equal(data["neff"].values, strip_modes.neffs)
    assert list(data["label"].values) == [m.label for m in strip_modes]
    assert np.array_equal(data["eps_yy"].values, strip_modes.structure.eps[1, 1])
    assert data.attrs["wavelength_um"] == strip_modes.wavelength
    assert data.attrs["notes"] == "\n".join(strip_modes.notes)


def test_a_loaded_mode_set_still_works(tmp_path, strip_modes):
    loaded = load(strip_modes.save(tmp_path / "modes.npz"))
    assert loaded.table() == strip_modes.table()
    # The stored raster is a complete problem: solving it again gives the same modes.
    again = solve(loaded.structure, None, strip_modes.wavelength, 2)
    assert np.allclose(again.neffs, strip_modes.neffs, rtol=1e-10, atol=0)
    assert loaded.by_label("TE0").effective_area == strip_modes.by_label("TE0").effective_area
    assert loaded.structure.max_index == strip_modes.structure.max_index
