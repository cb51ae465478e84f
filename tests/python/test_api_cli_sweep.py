"""The command line's sweep command, its output checks (before any solve and at the write) and running from the
checkout root."""

import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from tessaline.__main__ import main
from tessaline.engine.problem import Problem

CHECKOUT = Path(__file__).resolve().parents[2]


@pytest.fixture
def engine_requests(monkeypatch):
    calls: list[int] = []
    solve = Problem.solve

    def counted(self, *args, **kwargs):
        calls.append(1)
        return solve(self, *args, **kwargs)

    monkeypatch.setattr(Problem, "solve", counted)
    return calls


def test_sweep_prints_the_tracks_and_writes_the_figure(tmp_path, capsys):
    output = tmp_path / "sweep.pdf"
    # From 1.70 um on the coarse strip guides TE0 and TM0 only (TE1 up to 1.65 um).
    assert main(["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--output", str(output)]) == 0
    captured = capsys.readouterr()
    rows = [line.split() for line in captured.out.splitlines() if line.split()[:1] in (["1.7"], ["1.74"], ["1.78"])]
    assert len(rows) == 6  # neff rows and group index rows of the three wavelengths
    assert all(len(row) == 3 for row in rows)
    neff_at_174 = float(rows[1][1])
    assert 2.2 < neff_at_174 < 2.4  # the coarse grid's TE0 (2.31 there)
    assert "sweep: point 3" in captured.err
    assert output.read_bytes()[:5] == b"%PDF-"


@pytest.mark.parametrize("command", [["--cells", "40"], ["sweep", "--wavelengths", "1.70:1.74:2", "--cells", "40"]],
                         ids=["solve", "sweep"])
def test_a_figure_is_written_only_when_asked_so_a_command_runs_again_in_the_same_directory(tmp_path, monkeypatch,
                                                                                           capsys, command):
    monkeypatch.chdir(tmp_path)
    for _ in range(2):
        assert main(command + ["--quiet"]) == 0
        assert os.listdir(tmp_path) == []
    assert main(command + ["--quiet", "--output", "figure.svg", "--no-plot"]) == 0  # --no-plot still refuses it
    assert os.listdir(tmp_path) == []
    assert main(command + ["--quiet", "--output", "figure.svg"]) == 0
    assert os.listdir(tmp_path) == ["figure.svg"] and b"<svg" in (tmp_path / "figure.svg").read_bytes()
    assert "saved" in capsys.readouterr().out.splitlines()[-1]


@pytest.mark.parametrize("arguments, existing, message", [
    (["--output", "{tmp}/missing/mode.png"], None, "does not exist"),
    (["--output", "{tmp}/mode.png"], "file", "exists; pass --force"),
    (["--output", "{tmp}/mode.png"], "dangling link", "exists; pass --force"),
    (["--output", "{tmp}/mode.bmp"], None, "suffix picks the format"),
    (["sweep", "--output", "{tmp}/missing/sweep.png"], None, "does not exist"),
    (["sweep", "--wavelengths", "1.6:1.5"], None, "START:STOP:COUNT"),
    (["sweep", "--wavelengths", "1.5:1.6:1000000000", "--no-plot"], None, "from 1 to 10000"),
    (["sweep", "--wavelengths", "1.5,1.6,1.55", "--no-plot"], None, "strictly increasing"),
    (["sweep", "--workers", "0", "--no-plot"], None, "--workers"),
    (["--cells", "100000000", "--no-plot"], None, "more than the 1e+07"),
])
def test_bad_output_or_arguments_are_one_line_before_any_solve(tmp_path, capsys, engine_requests, arguments,
                                                                existing, message):
    arguments = [a.format(tmp=tmp_path) for a in arguments]
    if "--cells" not in arguments:
        arguments += ["--cells", "40"]
    if existing == "file":
        (tmp_path / "mode.png").write_bytes(b"keep")
    elif existing == "dangling link":
        (tmp_path / "mode.png").symlink_to(tmp_path / "elsewhere.png")
    assert main(arguments) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("tessaline: ") and message in err
    assert engine_requests == []
    if existing == "file":
        assert (tmp_path / "mode.png").read_bytes() == b"keep"
    assert not (tmp_path / "elsewhere.png").exists()


# Every file the command line writes: the arguments, the output's name, and a check of its contents.
OUTPUTS = [
    (["--cells", "40", "--output", "{path}"], "mode.png", lambda data: data[:8] == b"\x89PNG\r\n\x1a\n"),
    (["--cells", "40", "--no-plot", "--save", "{path}"], "modes.npz", lambda data: data[:2] == b"PK"),
    (["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--output", "{path}"], "sweep.svg",
     lambda data: b"<svg" in data),
    (["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--no-plot", "--save", "{path}"], "tracks.csv",
     lambda data: data.startswith(b"wavelength_um,TE0 neff")),
    (["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--no-plot", "--save", "{path}"], "tracks.npz",
     lambda data: np.load(io.BytesIO(data))["sweep/neff"].shape == (3, 2)),
]


@pytest.mark.parametrize("arguments, name, written", OUTPUTS, ids=[output[1] for output in OUTPUTS])
def test_force_replaces_a_link_at_the_output_path_instead_of_writing_through_it(tmp_path, capsys, arguments, name,
                                                                                 written):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    victim = elsewhere / "precious"
    victim.write_bytes(b"not to be touched")
    (tmp_path / "out").mkdir()
    path = tmp_path / "out" / name
    path.symlink_to(victim)
    assert main([a.format(path=path) for a in arguments] + ["--quiet", "--force"]) == 0
    assert victim.read_bytes() == b"not to be touched"
    assert not path.is_symlink() and written(path.read_bytes())
    assert os.listdir(tmp_path / "out") == [name]


class TakesTheName(io.StringIO):
    """stderr that creates `path` at the first progress line: another program taking the name mid-run."""

    def __init__(self, path):
        super().__init__()
        self.path = path

    def write(self, text):
        if ("solve:" in text or "sweep:" in text) and not self.path.exists():
            self.path.write_bytes(b"created during the run")
        return super().write(text)


@pytest.mark.parametrize("arguments, name, written", OUTPUTS, ids=[output[1] for output in OUTPUTS])
def test_a_file_created_at_the_output_path_during_the_run_is_kept_without_force(tmp_path, monkeypatch, arguments,
                                                                                  name, written):
    path = tmp_path / name
    stderr = TakesTheName(path)
    monkeypatch.setattr(sys, "stderr", stderr)
    assert main([a.format(path=path) for a in arguments]) == 2
    last = stderr.getvalue().splitlines()[-1]
    assert last == f"tessaline: {str(path)!r} was created during the run; pass --force to overwrite it"
    assert path.read_bytes() == b"created during the run"
    assert os.listdir(tmp_path) == [name]


def test_force_overwrites(tmp_path, capsys):
    output = tmp_path / "mode.svg"
    output.write_text("old")
    assert main(["--cells", "40", "--quiet", "--force", "--output", str(output)]) == 0
    assert "<svg" in output.read_text()


@pytest.mark.skipif(not (CHECKOUT / "tessaline" / "__init__.py").is_file(), reason="not run from a checkout")
def test_module_runs_from_the_checkout_root():
    # The source tree shadows the installed package there and holds no compiled extension.
    result = subprocess.run([sys.executable, "-m", "tessaline", "--cells", "36", "--quiet", "--no-plot"],
                            capture_output=True, text=True, cwd=CHECKOUT, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "TE0" in result.stdout and "TM0" in result.stdout


@pytest.mark.parametrize("name", ["sweep.npz", "sweep.h5"])
def test_a_saved_sweep_is_a_sweep_file_that_load_reads_back(tmp_path, capsys, name):
    import tessaline
    from tessaline.sweep.result import SweepResult

    path = tmp_path / name
    assert main(["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--quiet", "--save", str(path)]) == 0
    result = tessaline.load(path)
    assert isinstance(result, SweepResult) and result.labels == ("TE0", "TM0")
    table = capsys.readouterr().out
    assert f"{result.neff[1, 0].real:.6f}" in table


def test_the_csv_prints_losses_within_their_floor_as_the_table_does(tmp_path):
    # On the coarse strip both modes are lossless: their raw losses are noise below the
    # truncation floor, written "<floor" as the mode table prints them, never as gain.
    path = tmp_path / "tracks.csv"
    assert main(["sweep", "--wavelengths", "1.70:1.78:3", "--cells", "40", "--quiet", "--save", str(path)]) == 0
    rows = path.read_text().splitlines()
    assert rows[0].split(",")[:5] == ["wavelength_um", "TE0 neff", "TE0 Im neff", "TE0 group index", "TE0 loss dB/cm"]
    losses = [row.split(",")[4] for row in rows[1:]] + [row.split(",")[8] for row in rows[1:]]
    assert len(losses) == 6 and all(loss.startswith("<") for loss in losses), losses
