"""Notes say something or are not given: a window note only with an enlargement
worth making, the wall-line note only when the artefacts it names would have
been returned, a study's search notes kept, and the same notes for a sweep
however its points were split into chunks. Also the sweep's loss floor."""

import re
from concurrent.futures import Executor, Future

import numpy as np
import pytest

from tessaline import Ellipse, Grid, Material, ModeSolver, Rectangle, Structure, SweepError, examples, solve

SILICA, SILICON = Material(1.444, name="SiO2"), Material(3.48, name="Si")
STRIP = Structure(SILICA, [Rectangle(center=(0.0, 0.0), size=(0.5, 0.22), material=SILICON)])
WINDOW_NOTE = re.compile(r"the window is too small for the mode at neff (\d+\.\d{4}): (\d+\.\d) % of its energy "
                         r"reaches the PML, .*; enlarge the window by about (\d+\.\d\d) um on each side")
# The PML share above which every guided mode gets a window note
# (tessaline.search.classify.WINDOW_NOTE_PML_SHARE).
NOTED_SHARE = 0.01


def _window(cells: int) -> Grid:
    return Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(cells, cells))


def _wall_notes(modes) -> list[str]:
    return [note for note in modes.notes if "wall mode" in note]


# Plain solves of the README's strip in its 3 um window ------------------------------

# (cells, wavelength): the README's own solve, whose electric low walls give
# an artefact at the cladding index that used to get a note on every solve;
# and one whose TM1 has 0.03 % of its energy in the PML and a gain the PML
# gives such a tail, which used to read "0.0 % ... enlarge by about 0.00 um".
PLAIN = {"readme": (100, 1.55), "faint tail": (80, 1.3)}


@pytest.fixture(scope="module", params=sorted(PLAIN))
def plain(request):
    cells, wavelength = PLAIN[request.param]
    return solve(STRIP, _window(cells), wavelength)


def test_plain_strip_notes_name_only_what_matters(plain):
    assert all("0.00 um" not in note and "0.0 %" not in note for note in plain.notes), plain.notes
    # The cladding-index artefact is still recognised and left out, without a note: it is no guided mode.
    assert any(m.kind == "wall" and m.neff.real == pytest.approx(1.444, abs=1e-9) for m in plain.omitted)
    assert _wall_notes(plain) == []
    windows = [WINDOW_NOTE.fullmatch(note) for note in plain.notes if note.startswith("the window is too small")]
    assert all(windows), plain.notes
    for window in windows:
        assert float(window.group(2)) >= 0.1 and float(window.group(3)) >= 0.01
    # Every mode with a share of its energy in the PML worth a note has one; no other does here.
    assert {w.group(1) for w in windows} == {f"{m.neff.real:.4f}" for m in plain if m.pml_fraction > NOTED_SHARE}


# Wall-line artefacts: a note when they would have been returned ---------------------

def _slab_through_an_electric_wall():
    # The x-invariant slab (one cell along x) closed by an electric low-y wall
    # through its core: the wall line's artefact lies at the core index, above
    # the TM0 mode asked for.
    slab = Structure(SILICA, [Rectangle((0.0, 0.0), (10.0, 0.22), SILICON)])
    return solve(slab, Grid([-0.5, 0.5], np.linspace(0.0, 2.0, 201)), 1.55, 1, pml_low=(False, False), pml=0)


def _strip_with_unguided_modes():
    # PML and radiation modes asked for: the cladding-index artefacts would be among them.
    return solve(examples.silicon_strip(), examples.strip_grid(40), 1.55, num_modes=5, include_unguided=True, pml=8)


def _closed_box_with_one_mode():
    # A closed window returns its highest mode: the artefact at the cladding index ranks far below it.
    core = Structure(SILICA, [Ellipse((0.0, 0.0), (0.45, 0.3), Material(2.0))])
    return solve(core, Grid.uniform((-1.2, 1.2), (-1.0, 1.0), cells=(48, 40)), 1.55, pml=0)


@pytest.mark.parametrize("case, noted", [
    (_slab_through_an_electric_wall, True),
    (_strip_with_unguided_modes, True),
    (_closed_box_with_one_mode, False),
], ids=["wall through the core", "unguided modes asked for", "beyond the count"])
def test_wall_note_only_when_the_artefacts_would_have_been_returned(case, noted):
    modes = case()
    walls = [m for m in modes.omitted if m.kind == "wall"]
    assert walls, "the case must have a wall-line artefact to leave out"
    notes = _wall_notes(modes)
    assert len(notes) == (1 if noted else 0), modes.notes
    if noted:
        named = re.search(r"\(neff ([^)]*)\)", notes[0]).group(1).split(", ")
        assert set(named) <= {f"{m.neff.real:.4f}" for m in walls}
        assert "would otherwise be among the modes returned" in notes[0]


# An accuracy study's notes ----------------------------------------------------------

def test_study_keeps_the_search_notes_and_gives_the_finest_window_note_once():
    # Two levels (60^2 and 120^2 cells; the third exceeds max_cells): the
    # result carries the refined level's fields, whose request continues the
    # base level's modes only, while the base level's search is the caller's.
    modes = solve(STRIP, _window(60), 1.55, num_modes=5, accuracy=1e-3, max_cells=20000, time_budget=None)
    assert [m.label for m in modes] == ["TE0", "TM0", "TE1"]
    assert sum("3 of the 5 modes asked for exist above the cladding index" in note for note in modes.notes) == 1
    windows = [note for note in modes.notes if note.startswith("the window is too small")]
    te1 = modes.by_label("TE1")
    assert len(windows) == 1 and f"neff {te1.neff_finest.real:.4f}:" in windows[0], modes.notes
    assert not any("did not converge" in note for note in modes.notes)
    assert len(set(modes.notes)) == len(modes.notes)


# Sweeps: the same notes serial and in chunks, and the loss floor ----------------------

# The 0.6 um strip on the 40-cell window: TE1 guided from about 1.85 um down.
SWEEP_STRIP = 0.6
SWEEPS = {"out of cut-off": (2.00, 1.96, 1.92, 1.88, 1.84, 1.80, 1.76),
          "into cut-off": (1.80, 1.84, 1.88, 1.92, 1.96, 2.00, 2.04)}
# Chunked runs: workers=3 splits the points after the first into four chunks,
# whose cold starts once each reported TE1 appearing (or lost) again.
CHUNKED = (2, 3)


def _sweep_solver() -> ModeSolver:
    return ModeSolver(examples.silicon_strip(SWEEP_STRIP), examples.strip_grid(40))


@pytest.fixture(scope="module", params=sorted(SWEEPS))
def sweeps(request):
    wavelengths = SWEEPS[request.param]
    runs = {workers: _sweep_solver().sweep(wavelengths, workers=workers, keep_fields=True, progress_bar=False)
            for workers in (None, *CHUNKED)}
    return request.param, runs


def test_serial_and_chunked_sweeps_give_the_same_notes(sweeps):
    name, runs = sweeps
    serial = runs[None]
    te1 = serial.track("TE1")
    present = np.flatnonzero(~np.isnan(serial.neff[:, te1].real))
    if name == "out of cut-off":
        born = present[0]
        expected = f"mode TE1 (index {serial.neff[born, te1].real:.4f}) appears at {serial.parameter[born]:g}"
    else:
        last = present[-1]
        expected = (f"track TE1 (index {serial.neff[last, te1].real:.4f}) lost at {serial.parameter[last + 1]:g}: "
                    f"no mode there matches its field (cut-off or a window edge)")
    assert serial.notes == (expected,)
    for workers in CHUNKED:
        chunked = runs[workers]
        assert chunked.notes == serial.notes, f"workers={workers}"
        assert chunked.labels == serial.labels
        np.testing.assert_allclose(chunked.neff, serial.neff, rtol=0, atol=1e-8, equal_nan=True)


def test_sweep_loss_floor_is_each_tracked_mode_own(sweeps):
    _, runs = sweeps
    for workers, result in runs.items():
        floor = result.loss_floor_db_per_cm
        present = ~np.isnan(result.neff.real)
        assert floor.shape == result.neff.shape
        assert np.array_equal(np.isnan(floor), ~present), f"workers={workers}"
        expected = [[m.loss_floor_db_per_cm if m is not None else np.nan for m in row] for row in result.modes]
        np.testing.assert_array_equal(floor, expected)
        assert (floor[present] > 0).all()


class _LosingExecutor(Executor):
    """Runs the first task it is given in this process and loses every later one."""

    def __init__(self):
        self.calls = 0

    def submit(self, fn, /, *args, **kwargs):
        future: Future = Future()
        self.calls += 1
        if self.calls == 1:
            future.set_result(fn(*args, **kwargs))
        else:
            future.set_exception(RuntimeError("worker lost"))
        return future


def test_partial_sweep_keeps_its_loss_floor_and_notes():
    # Points 1-2 solved here, 3-4 by the executor's first task; 5 and 6 lost.
    wavelengths = SWEEPS["out of cut-off"]
    serial = _sweep_solver().sweep(wavelengths, progress_bar=False)
    with pytest.raises(SweepError) as caught:
        _sweep_solver().sweep(wavelengths, executor=_LosingExecutor(), workers=3, progress_bar=False)
    partial = caught.value.partial
    done = partial.finished
    assert done.tolist() == [True] * 5 + [False] * 2
    assert partial.labels == serial.labels
    np.testing.assert_allclose(partial.loss_floor_db_per_cm[done], serial.loss_floor_db_per_cm[done], rtol=1e-6,
                               equal_nan=True)
    assert np.isnan(partial.loss_floor_db_per_cm[~done]).all()
    # TE1 appears at the fifth point, the last one finished; no track is "lost" at the unfinished ones.
    assert partial.notes == serial.notes
