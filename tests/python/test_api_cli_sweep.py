"""The command line's sweep command, its output checks (before any solve) and running from the checkout root."""

import subprocess
import sys
from pathlib import Path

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


@pytest.mark.parametrize("arguments, existing, message", [
    (["--output", "{tmp}/missing/mode.png"], False, "does not exist"),
    (["--output", "{tmp}/mode.png"], True, "exists; pass --force"),
    (["--output", "{tmp}/mode.bmp"], False, "suffix picks the format"),
    (["sweep", "--output", "{tmp}/missing/sweep.png"], False, "does not exist"),
    (["sweep", "--wavelengths", "1.6:1.5"], False, "START:STOP:COUNT"),
    (["sweep", "--wavelengths", "1.5,1.6,1.55", "--no-plot"], False, "strictly increasing"),
    (["sweep", "--workers", "0", "--no-plot"], False, "--workers"),
])
def test_bad_output_or_arguments_are_one_line_before_any_solve(tmp_path, capsys, engine_requests, arguments,
                                                                existing, message):
    arguments = [a.format(tmp=tmp_path) for a in arguments] + ["--cells", "40"]
    if existing:
        (tmp_path / "mode.png").write_bytes(b"keep")
    assert main(arguments) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.startswith("tessaline: ") and message in err
    assert engine_requests == []
    if existing:
        assert (tmp_path / "mode.png").read_bytes() == b"keep"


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
