"""The command line (module and installed script), its PNG, and the stub of the core."""

import ast
import inspect
import shutil
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import tessaline
from tessaline import _core
from tessaline.__main__ import main


def read_png(path: Path) -> tuple[int, int, bytes]:
    """Width, height and decompressed image data of a PNG, checking every chunk's CRC."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    position, width, height, image = 8, 0, 0, b""
    kinds = []
    while position < len(data):
        (length,) = struct.unpack(">I", data[position:position + 4])
        kind = data[position + 4:position + 8]
        body = data[position + 8:position + 8 + length]
        (crc,) = struct.unpack(">I", data[position + 8 + length:position + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            image += body
        kinds.append(kind)
        position += 12 + length
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND"
    return width, height, zlib.decompress(image)


def _table_rows(text: str) -> dict[str, list[str]]:
    return {line.split()[0]: line.split() for line in text.splitlines() if line.strip().startswith(("TE", "TM"))}


def test_main_prints_the_two_guided_modes_and_writes_a_png(tmp_path, capsys):
    output = tmp_path / "mode.png"
    assert main(["--cells", "40", "--output", str(output)]) == 0
    captured = capsys.readouterr()
    rows = _table_rows(captured.out)
    assert set(rows) == {"TE0", "TM0"}
    # A coarse 75 nm grid; converged values are 2.450 and 1.774.
    assert 2.35 < float(rows["TE0"][1]) < 2.55 and 1.70 < float(rows["TM0"][1]) < 1.85
    assert "solve:" in captured.err  # progress on stderr
    width, height, pixels = read_png(output)
    assert width > 200 and height > 200 and len(set(pixels)) > 10


def test_module_runs_as_a_program_and_writes_nothing_unasked(tmp_path):
    result = subprocess.run([sys.executable, "-m", "tessaline", "--cells", "36", "--quiet", "--wavelength", "1.5"],
                            capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 0, result.stderr
    assert set(_table_rows(result.stdout)) == {"TE0", "TM0"}
    assert "wavelength 1.5 um" in result.stdout and result.stderr == ""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(shutil.which("tessaline") is None, reason="the tessaline script is not on PATH")
def test_installed_script_reports_a_bad_option(tmp_path):
    result = subprocess.run(["tessaline", "--cells", "10"], capture_output=True, text=True, cwd=tmp_path, timeout=300)
    assert result.returncode == 2
    assert "too few for the default PML" in result.stderr


def test_stub_matches_the_core_signatures():
    stub = Path(tessaline.__file__).with_name("_core.pyi")
    tree = ast.parse(stub.read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    assert set(functions) == {"solve_diagonal_sparse_py", "solve_tensorial_sparse_py", "has_umfpack_backend_py"}
    for name, node in functions.items():
        runtime = inspect.signature(getattr(_core, name))
        names = [a.arg for a in node.args.args]
        assert names == list(runtime.parameters), name
        defaults = [ast.literal_eval(d) for d in node.args.defaults]
        expected = [p.default for p in runtime.parameters.values() if p.default is not inspect.Parameter.empty]
        assert defaults == expected, name
    assert len(functions["solve_diagonal_sparse_py"].args.args) == 25


def test_a_reader_that_stops_early_ends_the_command_quietly(tmp_path):
    # `tessaline ... | head`: the reader has gone before the table is printed (`true` reads nothing).
    import subprocess
    import sys

    command = [sys.executable, "-m", "tessaline", "--cells", "30", "--no-plot", "--quiet"]
    shell = subprocess.run(["bash", "-o", "pipefail", "-c", " ".join(command) + " | true"], capture_output=True,
                           text=True, cwd=tmp_path, timeout=300)
    assert shell.returncode == 0
    assert "Traceback" not in shell.stderr and "BrokenPipe" not in shell.stderr


def test_a_structure_file_of_library_materials_gets_the_group_index_with_their_dispersion(capsys):
    # The group index of a solve includes the materials' dispersion (Si's pushes the strip's
    # TE0 well above its waveguide-only value): the command line must print the same as solve().
    from tessaline.io.structure_file import read

    example = Path(__file__).resolve().parents[2] / "examples" / "strip.toml"
    description = read(example)
    api = tessaline.solve(description.build_structure(), description.build_grid(), description.wavelength,
                          **description.solve_options())
    assert main(["solve", str(example), "--quiet"]) == 0
    rows = {line.split()[0]: line.split() for line in capsys.readouterr().out.splitlines() if line.split()}
    te0 = api.by_label("TE0")
    assert rows["TE0"][1] == f"{te0.neff.real:.6f}" and rows["TE0"][2] == f"{te0.group_index:.5f}"
