"""Mode files under faults of the disk and of the file itself.

Saves: under a file-size limit, on a full or read-only file system, killed
midway. Loads: files altered or crafted to exhaust memory, hang the reader or
read data from outside the file, and files with random damage. Every crafted
file carries a recomputed checksum, so only the checks of what a file declares
stop it; the loads a regression would let exhaust memory or hang run in a
child under an address-space limit, with a watchdog.
"""

from __future__ import annotations

import bz2
import errno
import io
import os
import select
import signal
import struct
import subprocess
import zipfile
import zlib
from dataclasses import dataclass

import numpy as np
import pytest
from child_process import finish_child, run_child, start_child
from conftest import python_fuzz_derandomized, python_fuzz_examples

from tessaline import Circle, Grid, Material, Rectangle, Structure, load, solve
from tessaline.io.files import checksum

h5py = pytest.importorskip("h5py")

# The entries shaped by the grid: a file that declares a larger grid declares all of them larger.
GRID_SHAPED = ("modes/ex", "modes/ey", "modes/ez", "modes/hx", "modes/hy", "modes/hz", "structure/eps",
               "structure/mu", "structure/material_ids")
# Cells along each axis of the large grid some crafted files declare: its
# fields and raster come to about 8 GB, far beyond the child's memory limit.
LARGE_GRID = 4000
# Memory the loading child may take beyond what it holds after its imports
# (1.5 GiB): a load of the small test files needs a few MB of it, and every
# crafted file declares more than all of it.
CHILD_HEADROOM = 3 << 29


@pytest.fixture(scope="module")
def strip_modes():
    """Two guided modes of a strip on a 40 x 32 grid, with notes and a raster of three materials."""
    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48)),
                                        Circle((0.6, 0.3), 0.1, Material(2.0))])
    return solve(strip, Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(40, 32)), 1.55, 2)


@pytest.fixture
def arrays(strip_modes, tmp_path):
    """The named arrays of a valid file of `strip_modes`, as NumPy reads them back."""
    path = strip_modes.save(tmp_path / "valid.npz")
    with np.load(path, allow_pickle=False) as archive:
        return dict(archive)


def sealed(arrays):
    """The arrays with their checksum recomputed."""
    arrays = dict(arrays)
    arrays["checksum"] = np.array(checksum(arrays))
    return arrays


# Writing crafted files ------------------------------------------------------------


def npy(array):
    """The .npy bytes of an array (its NumPy header and data)."""
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, np.asarray(array), allow_pickle=False)
    return buffer.getvalue()


def npy_header(dtype, shape):
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": np.lib.format.dtype_to_descr(np.dtype(dtype)),
                                                  "fortran_order": False, "shape": shape})
    return buffer.getvalue()


@dataclass(frozen=True)
class Member:
    """One archive member as it is stored, with what the archive declares about it."""

    name: str
    data: bytes
    size: int  # declared uncompressed size
    crc: int
    method: int = zipfile.ZIP_STORED


def stored(name, contents):
    return Member(f"{name}.npy", contents, len(contents), zlib.crc32(contents))


def members_of(arrays):
    return [stored(name, npy(array)) for name, array in arrays.items()]


def write_zip(path, members):
    """A classic zip archive (every size below 4 GiB) of the members exactly as given: no sizes recomputed,
    duplicate names kept."""
    date = 0x21  # 1 January 1980
    central = []
    with open(path, "wb") as out:
        for m in members:
            name, offset = m.name.encode(), out.tell()
            out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, m.method, 0, date, m.crc, len(m.data), m.size,
                                  len(name), 0) + name + m.data)
            central.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, m.method, 0, date, m.crc,
                                       len(m.data), m.size, len(name), 0, 0, 0, 0, 0, offset) + name)
        directory = b"".join(central)
        start = out.tell()
        out.write(directory + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory),
                                          start, 0))
    return path


def _deflated_block(contents):
    # A full flush ends the block on a byte boundary with the compressor's
    # history reset: such blocks can be concatenated into one stream.
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(contents) + compressor.flush(zlib.Z_FULL_FLUSH)


def deflate_bomb(name, dtype, shape):
    """A member declaring `shape` of zeros, its deflate stream one compressed block repeated (about 1000:1)."""
    header = npy_header(dtype, shape)
    zeros = int(np.prod(shape, dtype=np.int64)) * np.dtype(dtype).itemsize
    piece = bytes(1 << 24)
    full, rest = divmod(zeros, len(piece))
    crc = zlib.crc32(header)
    for _ in range(full):
        crc = zlib.crc32(piece, crc)
    crc = zlib.crc32(piece[:rest], crc)
    stream = (_deflated_block(header) + _deflated_block(piece) * full + _deflated_block(piece[:rest])
              + zlib.compressobj(9, zlib.DEFLATED, -15).flush())
    return Member(f"{name}.npy", stream, len(header) + zeros, crc, zipfile.ZIP_DEFLATED)


def write_npz(path, arrays):
    return write_zip(path, members_of(arrays))


def write_h5(path, arrays, special=None):
    """The arrays as tessaline lays them out in HDF5; `special` writes the named entries its own way."""
    special = special or {}
    with h5py.File(path, "w") as f:
        for name, array in arrays.items():
            if name in special:
                special[name](f, name, array)
            elif array.dtype.kind == "U":
                f.create_dataset(name, data=np.char.encode(array, "utf-8").astype(object),
                                 dtype=h5py.string_dtype("utf-8"))
            else:
                f.create_dataset(name, data=array)
    return path


WRITERS = {".npz": write_npz, ".h5": write_h5}


def assert_refused(path, entries, message):
    """The refusal names the file and one of `entries`, and is not a read that ran out of memory."""
    assert str(path) in message, message
    assert any(repr(entry) in message for entry in entries), message
    assert "MemoryError" not in message, message


# Altered files: every layout check in both formats -------------------------------

ALTERED = [
    pytest.param(lambda a: a.update({"modes/extra": np.zeros(3)}), "modes/extra", id="an extra entry"),
    pytest.param(lambda a: a.pop("structure/mu"), "structure/mu", id="a missing entry"),
    pytest.param(lambda a: a.update({"modes/ex": np.ascontiguousarray(a["modes/ex"].swapaxes(1, 2))}), "modes/ex",
                 id="a transposed field"),
    pytest.param(lambda a: a.update({"modes/hz": a["modes/hz"][:, :-1]}), "modes/hz", id="a field of another grid"),
    pytest.param(lambda a: a.update({"structure/eps": a["structure/eps"][:2]}), "structure/eps",
                 id="a raster of two rows"),
    pytest.param(lambda a: a.update({"modes/ey": a["modes/ey"].astype(np.complex64)}), "modes/ey",
                 id="a single-precision field"),
    pytest.param(lambda a: a.update({"structure/material_ids": a["structure/material_ids"].astype(float)}),
                 "structure/material_ids", id="real material ids"),
    pytest.param(lambda a: a.update({"grid/x_edges": a["grid/x_edges"].astype(">f8")}), "grid/x_edges",
                 id="big-endian edges"),
    pytest.param(lambda a: a.update({"modes/neff": a["modes/neff"].astype(str)}), "modes/neff",
                 id="text where numbers belong"),
    pytest.param(lambda a: a.update({"modes/count": a["modes/count"].reshape(1)}), "modes/count",
                 id="an array where a scalar belongs"),
    pytest.param(lambda a: a.update({"modes/count": np.array(3)}), "modes/neff", id="more modes than stored"),
    pytest.param(lambda a: a.update({"omitted/count": np.array(-1)}), "omitted/count", id="a negative count"),
    pytest.param(lambda a: a.update({"modes/types": np.array(["pickle", *a["modes/types"][1:].tolist()])}),
                 "modes/types", id="an unknown type"),
    pytest.param(lambda a: a.update({"set/fields": np.array(["count", *a["set/fields"][1:].tolist()]),
                                     "set/count": a.pop("set/wavelength")}), "set/fields",
                 id="a field named like the format's own entries"),
    pytest.param(lambda a: a.update({"structure/material_eps": a["structure/material_eps"][:-1]}),
                 "structure/material_eps", id="a material missing"),
    pytest.param(lambda a: a.update({"requests/shift": np.zeros(5)}), "requests/shift",
                 id="more shifts than requests"),
    pytest.param(lambda a: a.update({"grid/y_edges": a["grid/y_edges"][:1]}), "grid/y_edges", id="a grid of no cells"),
]


@pytest.mark.parametrize("suffix", WRITERS)
@pytest.mark.parametrize("change, entry", ALTERED)
def test_an_altered_file_is_refused_naming_the_entry(tmp_path, arrays, suffix, change, entry):
    change(arrays)
    path = WRITERS[suffix](tmp_path / f"altered{suffix}", sealed(arrays))
    with pytest.raises(ValueError) as refused:
        load(path)
    assert_refused(path, [entry], str(refused.value))


# Crafted containers: what only one format can declare ----------------------------


def replaced_ex(arrays, path, member):
    """The archive of the arrays with `member(contents)` in place of modes/ex."""
    members = members_of(arrays)
    ex = next(k for k, m in enumerate(members) if m.name == "modes/ex.npy")
    members[ex] = member(members[ex].data)
    write_zip(path, members)


def lying_header(extra_data):
    """modes/ex with a header that declares less (or more) data than the member holds, its sizes consistent."""
    def write(arrays, path):
        replaced_ex(arrays, path, lambda contents: stored(
            "modes/ex", contents + bytes(4096) if extra_data else contents[:-16]))
    return write


def beyond_deflate(arrays, path):
    # 16 stored bytes said to inflate to the whole field: no deflate stream can.
    replaced_ex(arrays, path, lambda contents: Member(
        "modes/ex.npy", zlib.compress(contents)[2:18], len(contents), zlib.crc32(contents), zipfile.ZIP_DEFLATED))


def duplicate_member(arrays, path):
    # A reader that keeps the last of two members of one name reads the valid one.
    write_zip(path, [stored("modes/ex", npy(np.zeros_like(arrays["modes/ex"])))] + members_of(arrays))


def foreign_member(arrays, path):
    write_zip(path, members_of(arrays) + [Member("readme.txt", b"hello", 5, zlib.crc32(b"hello"))])


def bzip2_member(arrays, path):
    replaced_ex(arrays, path, lambda contents: Member(
        "modes/ex.npy", bz2.compress(contents), len(contents), zlib.crc32(contents), zipfile.ZIP_BZIP2))


def side_file(path, array):
    side = path.with_name("side.bin")
    side.write_bytes(np.ascontiguousarray(array).tobytes())
    return side


def external_storage(arrays, path):
    # The real values, stored raw in a second file the dataset points to.
    write_h5(path, arrays, {"modes/ex": lambda f, name, a: f.create_dataset(
        name, a.shape, a.dtype, external=[(str(side_file(path, a)), 0, a.nbytes)])})


def external_zeros(arrays, path):
    # /dev/zero as the storage of the raster, whose checksum is made for zeros.
    write_h5(path, sealed(arrays | {"structure/eps": np.zeros_like(arrays["structure/eps"])}),
             {"structure/eps": lambda f, name, a: f.create_dataset(name, a.shape, a.dtype,
                                                                    external=[("/dev/zero", 0, a.nbytes)])})


def virtual_dataset(arrays, path):
    side = path.with_name("side.h5")
    with h5py.File(side, "w") as f:
        f["ex"] = arrays["modes/ex"]

    def virtual(f, name, a):
        layout = h5py.VirtualLayout(shape=a.shape, dtype=a.dtype)
        layout[...] = h5py.VirtualSource(str(side), "ex", shape=a.shape)
        f.create_virtual_dataset(name, layout)

    write_h5(path, arrays, {"modes/ex": virtual})


def soft_link(arrays, path):
    write_h5(path, sealed(arrays | {"modes/ey": arrays["modes/ex"]}),
             {"modes/ey": lambda f, name, a: f.__setitem__(name, h5py.SoftLink("/modes/ex"))})


def external_link(arrays, path):
    side = path.with_name("side.h5")
    with h5py.File(side, "w") as f:
        f["ey"] = arrays["modes/ey"]
    write_h5(path, arrays, {"modes/ey": lambda f, name, a: f.__setitem__(name, h5py.ExternalLink(str(side), "ey"))})


def unwritten(chunks):
    """modes/neff_error (NaN for a plain solve) never written: it reads as its NaN fill value."""
    def write(arrays, path):
        assert np.isnan(arrays["modes/neff_error"]).all()
        write_h5(path, arrays, {"modes/neff_error": lambda f, name, a: f.create_dataset(
            name, a.shape, a.dtype, fillvalue=np.nan, chunks=(1,) if chunks else None)})
    return write


def compressed(arrays, path):
    write_h5(path, arrays, {"modes/ex": lambda f, name, a: f.create_dataset(name, data=a, compression="gzip")})


def nested_group(arrays, path):
    write_h5(path, arrays, {"modes/ex": lambda f, name, a: (f.create_dataset(name, data=a),
                                                            f.create_dataset("modes/deeper/ex", data=a))})


CRAFTED = [
    pytest.param(".npz", lying_header(extra_data=True), "modes/ex", id="npz header shorter than its data"),
    pytest.param(".npz", lying_header(extra_data=False), "modes/ex", id="npz header longer than its data"),
    pytest.param(".npz", beyond_deflate, "modes/ex", id="npz member inflating beyond deflate"),
    pytest.param(".npz", duplicate_member, "modes/ex", id="npz member twice"),
    pytest.param(".npz", foreign_member, "readme.txt", id="npz member that is no array"),
    pytest.param(".npz", bzip2_member, "modes/ex", id="npz member compressed with bzip2"),
    pytest.param(".h5", external_storage, "modes/ex", id="h5 external raw storage"),
    pytest.param(".h5", external_zeros, "structure/eps", id="h5 external storage in /dev/zero"),
    pytest.param(".h5", virtual_dataset, "modes/ex", id="h5 virtual dataset"),
    pytest.param(".h5", soft_link, "modes/ey", id="h5 soft link"),
    pytest.param(".h5", external_link, "modes/ey", id="h5 external link"),
    pytest.param(".h5", unwritten(chunks=True), "modes/neff_error", id="h5 unwritten chunks"),
    pytest.param(".h5", unwritten(chunks=False), "modes/neff_error", id="h5 unwritten contiguous storage"),
    pytest.param(".h5", compressed, "modes/ex", id="h5 compressed dataset"),
    pytest.param(".h5", nested_group, "modes/deeper", id="h5 nested group"),
]


@pytest.mark.parametrize("suffix, write, entry", CRAFTED)
def test_a_crafted_container_is_refused_naming_the_entry(tmp_path, arrays, suffix, write, entry):
    path = tmp_path / f"crafted{suffix}"
    write(sealed(arrays), path)
    with pytest.raises(ValueError) as refused:
        load(path)
    assert_refused(path, [entry], str(refused.value))


# Files made to exhaust memory or hang the reader, loaded in a child -----------------

LOAD_IN_A_CHILD = """
    import resource
    import tessaline
    # Room for a normal load of a small file, far less than the crafted file declares.
    status = open("/proc/self/status").read()
    mapped = int(status.split("VmSize:")[1].split()[0]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + {headroom}, mapped + {headroom}))
    try:
        tessaline.load({path!r})
    except Exception as error:
        print(type(error).__name__)
        print(error)
    else:
        print("loaded")
"""


def on_large_grid(arrays):
    """The arrays on a LARGE_GRID x LARGE_GRID grid; the grid-shaped entries are left to the writer."""
    edges = np.linspace(-1.0, 1.0, LARGE_GRID + 1)
    return arrays | {"grid/x_edges": edges, "grid/y_edges": edges}


def large_shape(array):
    return array.shape[:-2] + (LARGE_GRID, LARGE_GRID)


def npz_bomb_beyond_the_grid(arrays, path):
    # modes/ex declares 2 GB, inflating from 2 MB of deflate stream.
    members = [m for m in members_of(arrays) if m.name != "modes/ex.npy"]
    write_zip(path, members + [deflate_bomb("modes/ex", np.complex128, (2, 40, 32 * 50_000))])


def npz_bomb_on_a_large_grid(arrays, path):
    # Every entry consistent with a large grid, about 8 GB inflating from 8 MB.
    arrays = on_large_grid(arrays)
    members = [m for m in members_of(arrays) if m.name.removesuffix(".npy") not in GRID_SHAPED]
    write_zip(path, members + [deflate_bomb(name, arrays[name].dtype, large_shape(arrays[name]))
                               for name in GRID_SHAPED])


def h5_external(target, shape=None):
    """modes/ex stored in `target` (a FIFO nobody writes to, or /dev/zero), of its own shape or `shape`."""
    def write(arrays, path):
        storage = target
        if target == "fifo":
            storage = str(path.with_name("fifo"))
            os.mkfifo(storage)
        write_h5(path, arrays, {"modes/ex": lambda f, name, a: f.create_dataset(
            name, shape or a.shape, a.dtype, external=[(storage, 0, h5py.h5f.UNLIMITED)])})
    return write


def h5_huge_dataset(arrays, path):
    # A 12.8 GB modes/ex, never written: its storage is not even allocated.
    write_h5(path, arrays, {"modes/ex": lambda f, name, a: f.create_dataset(name, (2, 20_000, 20_000), a.dtype)})


def h5_unstored_chunks_on_a_large_grid(arrays, path):
    arrays = on_large_grid(arrays)
    def unstored(f, name, a):
        f.create_dataset(name, large_shape(a), a.dtype, chunks=a.shape[:-2] + (500, 500))

    write_h5(path, arrays, dict.fromkeys(GRID_SHAPED, unstored))


EXHAUSTING = [
    pytest.param(".npz", npz_bomb_beyond_the_grid, ["modes/ex"], id="npz zip bomb beyond the grid"),
    pytest.param(".npz", npz_bomb_on_a_large_grid, GRID_SHAPED, id="npz zip bomb on a large grid"),
    pytest.param(".h5", h5_external("fifo"), ["modes/ex"], id="h5 external storage in a FIFO"),
    pytest.param(".h5", h5_external("/dev/zero", (2, 40, 32 * 50_000)), ["modes/ex"],
                 id="h5 2 GB of external storage in /dev/zero"),
    pytest.param(".h5", h5_huge_dataset, ["modes/ex"], id="h5 12.8 GB dataset"),
    pytest.param(".h5", h5_unstored_chunks_on_a_large_grid, GRID_SHAPED, id="h5 unstored chunks on a large grid"),
]


@pytest.mark.reliability
@pytest.mark.parametrize("suffix, write, entries", EXHAUSTING)
def test_a_file_made_to_exhaust_memory_or_hang_is_refused(tmp_path, arrays, suffix, write, entries):
    path = tmp_path / f"crafted{suffix}"
    write(sealed(arrays), path)
    assert path.stat().st_size < 16 << 20  # the file itself is small
    result = run_child(LOAD_IN_A_CHILD.format(path=str(path), headroom=CHILD_HEADROOM), timeout=60)
    assert not result.hung and result.returncode == 0, result.describe()
    kind, message = result.stdout.split("\n", 1)
    assert kind == "ValueError", result.describe()
    assert_refused(path, entries, message)


# Random damage ----------------------------------------------------------------------

FUZZ_DAMAGE = """
    import resource
    from hypothesis import HealthCheck, given, settings, strategies as st
    import tessaline
    originals = {{suffix: open(path, "rb").read() for suffix, path in {paths!r}.items()}}
    expected = tessaline.load({paths!r}[".npz"]).table()
    status = open("/proc/self/status").read()
    mapped = int(status.split("VmSize:")[1].split()[0]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (mapped + {headroom}, mapped + {headroom}))

    def positions(size):
        # Headers and directories sit at both ends of both formats: half the flips go there.
        return st.one_of(st.integers(0, min(size, 4096) - 1), st.integers(max(0, size - 4096), size - 1),
                         st.integers(0, size - 1))

    @st.composite
    def damaged(draw):
        suffix = draw(st.sampled_from(sorted(originals)))
        data = bytearray(originals[suffix])
        for _ in range(draw(st.integers(1, 6))):
            data[draw(positions(len(data)))] ^= draw(st.integers(1, 255))
        if draw(st.booleans()):
            del data[draw(st.integers(0, len(data))):]
        return suffix, bytes(data)

    @settings(max_examples={examples}, derandomize={derandomize}, database=None, deadline=None,
              suppress_health_check=[HealthCheck.too_slow])
    @given(damaged())
    def check(case):
        suffix, data = case
        path = {directory!r} + "/damaged" + suffix
        with open(path, "wb") as out:
            out.write(data)
        try:
            loaded = tessaline.load(path)
        except ValueError:
            return
        # Flips in bytes no reader looks at (padding, free space) leave the contents intact.
        assert loaded.table() == expected

    check()
    print("all damage refused")
"""


@pytest.mark.reliability
def test_randomly_damaged_files_are_refused_with_value_errors_only(tmp_path):
    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48))])
    modes = solve(strip, Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(20, 16)), 1.55, 1, pml=0)
    paths = {suffix: str(modes.save(tmp_path / f"modes{suffix}")) for suffix in WRITERS}
    code = FUZZ_DAMAGE.format(paths=paths, directory=str(tmp_path), headroom=CHILD_HEADROOM,
                              examples=python_fuzz_examples(300), derandomize=python_fuzz_derandomized())
    # A generous watchdog: the long profile checks thirty times more files.
    result = run_child(code, timeout=max(300.0, 0.3 * python_fuzz_examples(300)), cwd=tmp_path)
    assert result.returncode == 0 and not result.hung, result.describe()
    assert result.stdout.strip() == "all damage refused", result.describe()


# Saves under faults of the disk ---------------------------------------------------------

SAVE_IN_A_CHILD = """
    import resource, signal
    import tessaline
    modes = tessaline.load({source!r})
    if {limit}:
        # SIGXFSZ would kill the process at the limit; ignored, the write fails with EFBIG.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
    try:
        modes.save({target!r})
    except OSError as error:
        print(type(error).__name__, error.errno, error.filename)
    else:
        print("saved")
"""


def save_in_a_child(source, target, limit=0):
    """Saves the mode set of `source` to `target` in a child (under a file-size limit, when given);
    the OSError it meets as ``[type, errno, file name]``."""
    result = run_child(SAVE_IN_A_CHILD.format(source=str(source), target=str(target), limit=limit))
    assert result.returncode == 0 and not result.hung, result.describe()
    return result.stdout.split()


def leftovers(directory, *keep):
    return sorted(p.name for p in directory.iterdir() if p.name not in keep)


@pytest.mark.reliability
@pytest.mark.parametrize("suffix", WRITERS)
def test_a_save_beyond_the_file_size_limit_raises_efbig_and_leaves_the_old_file(tmp_path, strip_modes, suffix):
    source = strip_modes.save(tmp_path / "source.npz")
    target = tmp_path / f"target{suffix}"
    target.write_bytes(b"the previous contents")
    limit = 64 << 10  # far below the new file's size (some 250 kB)
    assert save_in_a_child(source, target, limit) == ["OSError", str(errno.EFBIG), str(target)]
    assert target.read_bytes() == b"the previous contents"
    assert leftovers(tmp_path, "source.npz", target.name) == []


@pytest.fixture
def small_file_system(tmp_path):
    """A 128 kB tmpfs mounted for the test (needs root and a kernel that lets it mount); unmounted after."""
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", str(mount_point)],
                             check=False, capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", str(mount_point)], check=True)


@pytest.mark.reliability
@pytest.mark.parametrize("suffix", WRITERS)
@pytest.mark.parametrize("fault, code", [("full", errno.ENOSPC), ("read-only", errno.EROFS)])
def test_a_save_to_a_full_or_read_only_file_system_raises_its_errno(tmp_path, small_file_system, strip_modes, suffix,
                                                                      fault, code):
    # The save runs in a child: a writer that crashes on a full disk must not
    # take the test run, and the mount, with it.
    source = strip_modes.save(tmp_path / "source.npz")
    target = small_file_system / f"modes{suffix}"
    target.write_bytes(b"the previous contents")
    if fault == "read-only":
        subprocess.run(["mount", "-o", "remount,ro", str(small_file_system)], check=True)
    assert save_in_a_child(source, target) == ["OSError", str(code), str(target)]
    assert target.read_bytes() == b"the previous contents"
    assert leftovers(small_file_system, target.name) == []


WRITER_KILLED_MIDWAY = """
    import time
    from tessaline.io.atomic import write_atomically

    def write(handle):
        handle.write(b"half a mode file" * 4096)
        handle.flush()
        print("writing", flush=True)
        time.sleep(600)

    write_atomically({target!r}, write)
"""


def first_line(process, timeout=60):
    """The child's first line of output, or "" when it prints none within `timeout` seconds."""
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else ""


@pytest.mark.reliability
def test_the_temporary_of_a_killed_save_is_removed_by_the_next_save(tmp_path, strip_modes):
    target = tmp_path / "modes.npz"
    writer = start_child(WRITER_KILLED_MIDWAY.format(target=str(target)))
    try:
        assert first_line(writer) == "writing"
        temporary = leftovers(tmp_path)
        assert len(temporary) == 1 and temporary[0].startswith(f".modes.npz.{writer.pid}.")
        # A save beside a live writer leaves that writer's temporary alone.
        strip_modes.save(target)
        assert leftovers(tmp_path, "modes.npz") == temporary
    finally:
        os.killpg(writer.pid, signal.SIGKILL)
        finish_child(writer)
    strip_modes.save(target)
    assert leftovers(tmp_path) == ["modes.npz"]
    assert load(target).table() == strip_modes.table()
