"""Sweeps: tracked modes against cold solves, crossings, chunked runs, dispersion units, bad input."""

import math
import pickle
from concurrent.futures import Executor, Future, ProcessPoolExecutor

import mpmath
import numpy as np
import pytest

from tessaline import ModeSolver, examples, material_library
from tessaline.engine.problem import Problem
from tessaline.grids.grid import Grid
from tessaline.grids.units import ETA0
from tessaline.structure.dispersion import FunctionModel
from tessaline.structure.geometry import Rectangle, Structure
from tessaline.structure.materials import SILICA, Material
from tessaline.sweep import (
    SweepError,
    SweepInterrupted,
    beta2_from_dispersion,
    dispersion_from_curve,
    group_index_from_curve,
    sweep_geometry,
)

C = 299792458.0
# From 1.70 um on the coarse strip guides TE0 and TM0 only (its TE1 is guided, near cut-off, up to 1.65 um).
WAVELENGTHS = [1.70, 1.72, 1.74, 1.76, 1.78, 1.80]


@pytest.fixture(scope="module")
def strip_solver():
    return ModeSolver(examples.silicon_strip(), examples.strip_grid(40))


@pytest.fixture(scope="module")
def serial_sweep(strip_solver):
    return strip_solver.sweep(WAVELENGTHS, num_modes=2)


@pytest.fixture
def engine_costs(monkeypatch):
    """Every engine request's statistics, in order: eigen solves and modes
    followed without factorising alike."""
    costs: list = []

    def counting(method):
        def counted(self, *args, **kwargs):
            result = method(self, *args, **kwargs)
            costs.append(result.statistics)
            return result
        return counted

    monkeypatch.setattr(Problem, "solve", counting(Problem.solve))
    monkeypatch.setattr(Problem, "refine", counting(Problem.refine))
    return costs


def test_wavelength_sweep_equals_cold_solves_and_costs_less(strip_solver, engine_costs):
    result = strip_solver.sweep(WAVELENGTHS)  # every guided mode
    def totals():
        return sum(s.factorised for s in engine_costs), sum(s.applications for s in engine_costs)

    sweep_factorisations, sweep_work = totals()
    engine_costs.clear()
    cold = [ModeSolver(examples.silicon_strip(), examples.strip_grid(40)).solve(w) for w in WAVELENGTHS]
    assert result.labels == ("TE0", "TM0") and result.neff.shape == (len(WAVELENGTHS), 2)
    for p, modes in enumerate(cold):
        assert [m.label for m in modes] == ["TE0", "TM0"]
        np.testing.assert_allclose(result.neff[p], modes.neffs, rtol=0, atol=1e-8)
        np.testing.assert_allclose(result.te_fraction[p], [m.te_fraction for m in modes], atol=1e-6)
    assert result.cold.tolist() == [True] + [False] * (len(WAVELENGTHS) - 1)
    # Towards longer wavelengths no mode can appear, so warm points follow
    # TE0 with the first point's search factors and TM0 with the second
    # point's: 3 factorisations and 140 solves where the cold solves took 6
    # and 477 (measured).
    cold_factorisations, cold_work = totals()
    assert sweep_factorisations <= cold_factorisations - 2 and sweep_work < 0.5 * cold_work
    np.testing.assert_allclose(result.group_index[1:-1], result.group_index_fd[1:-1], atol=2e-3)


def test_tracked_group_index_is_the_energy_velocity_index(strip_solver):
    # ng = c W / P (field energy per length over power flux) equals neff -
    # lambda dneff/dlambda for a non-dispersive guide; the discrete fields
    # obey the same identity, so the two agree far below the grid error.
    result = strip_solver.sweep([1.545, 1.55, 1.555], keep_fields=True)
    eps, mu = strip_solver.raster.eps.real, strip_solver.raster.mu.real
    for track, mode in enumerate(result.modes[1]):
        if result.labels[track] not in ("TE0", "TM0"):
            continue  # TE1, near cut-off, has 1 % of its energy in the PML, whose stretch the sums leave out
        areas = mode.grid.cell_areas()
        electric = sum(np.sum(areas * eps[i, i] * abs(mode.field(c)) ** 2) for i, c in enumerate(("ex", "ey", "ez")))
        magnetic = sum(np.sum(areas * mu[i, i] * abs(mode.field(c)) ** 2) for i, c in enumerate(("hx", "hy", "hz")))
        power = np.sum(areas * (mode.ex * np.conj(mode.hy) - mode.ey * np.conj(mode.hx))).real
        ng_energy = (electric / ETA0 + ETA0 * magnetic) / (2 * power)
        assert result.group_index_fd[1, track] == pytest.approx(ng_energy, rel=2e-5)
    assert 3.9 < result.group_index_fd[1, 0] < 4.2  # the strip's TE0 group index is near 4


def test_width_sweep_keeps_te1_and_tm0_on_their_sides_through_their_crossing():
    widths = np.linspace(0.40, 0.85, 10)  # TE1 is cut off at 0.40 um and above TM0 at 0.85 um
    result = sweep_geometry(examples.silicon_strip, widths, examples.strip_grid(40), 1.55, parameter_name="width")
    te1, tm0 = result.track("TE1"), result.track("TM0")
    present = ~np.isnan(result.neff[:, te1].real)
    assert present[-1] and not present[0]  # TE1 appears out of cut-off on the way
    # TE1 is hybrid next to its cut-off (TE fraction 0.66 at 0.45 um).
    assert np.all(result.te_fraction[present, te1] > 0.6) and np.all(result.te_fraction[:, tm0] < 0.1)
    first = int(np.flatnonzero(present)[0])
    for width, guided in ((widths[first - 1], False), (widths[first], True)):  # where the cold solves find it
        labels = [m.label for m in ModeSolver(examples.silicon_strip(width), examples.strip_grid(40)).solve(1.55)]
        assert ("TE1" in labels) == guided
    assert result.neff[first, te1].real < result.neff[first, tm0].real  # below TM0 where it appears ...
    assert result.neff[-1, te1].real > result.neff[-1, tm0].real  # ... above it at the widest strip
    cold = ModeSolver(examples.silicon_strip(widths[-1]), examples.strip_grid(40)).solve(1.55)
    assert cold.by_label("TE1").neff == pytest.approx(result.neff[-1, te1], abs=1e-8)
    assert cold.by_label("TM0").neff == pytest.approx(result.neff[-1, tm0], abs=1e-8)
    assert any("TE1" in note and "appears" in note for note in result.notes)


@pytest.mark.parametrize("run", ["executor", "workers"])
def test_chunked_parallel_sweep_equals_serial(strip_solver, serial_sweep, run):
    if run == "executor":
        with ProcessPoolExecutor(2) as pool:
            result = strip_solver.sweep(WAVELENGTHS, num_modes=2, executor=pool)
    else:
        result = strip_solver.sweep(WAVELENGTHS, num_modes=2, workers=2)
    assert result.labels == serial_sweep.labels
    np.testing.assert_allclose(result.neff, serial_sweep.neff, rtol=0, atol=1e-8)
    # The first point's full search runs once; every chunk starts warm from its modes.
    assert result.cold.tolist() == [True] + [False] * (len(WAVELENGTHS) - 1)


def test_a_chunk_asks_again_for_a_tracked_mode_its_warm_request_leaves_unconverged():
    # Near cut-off the strip's TE1 lies far below the shift of a warm request
    # for three modes: the last chunk, which starts 8 % in wavelength from the
    # first point's modes, sees it only as an estimate at its second point; one
    # request on that estimate finds it, where a full search followed before.
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(60))
    wavelengths = np.linspace(1.5, 1.6, 6)
    result = solver.sweep(wavelengths, workers=2, progress_bar=False)
    assert result.labels == ("TE0", "TM0", "TE1")
    assert result.cold.tolist() == [True] + [False] * 5 and result.requests[-1] == 2
    serial = solver.sweep(wavelengths, progress_bar=False)
    np.testing.assert_allclose(result.neff, serial.neff, rtol=0, atol=1e-8)


def test_chunk_starting_past_a_crossing_continues_the_serial_tracks():
    # Tracking TE0 and TM0 of a widening strip: past the TE1/TM0 crossing the
    # second chunk's own search for two modes finds TE0 and TE1, so it is
    # solved again from the first chunk's tracks, and agrees with the serial sweep.
    widths = np.linspace(0.40, 0.85, 10)  # TE1 is cut off at 0.40 um and above TM0 at 0.85 um
    runs = [sweep_geometry(examples.silicon_strip, widths, examples.strip_grid(40), 1.55, num_modes=2,
                           parameter_name="width", workers=workers) for workers in (None, 2)]
    serial, chunked = runs
    assert serial.labels == chunked.labels == ("TE0", "TM0")
    np.testing.assert_allclose(chunked.neff, serial.neff, rtol=0, atol=1e-8)
    assert np.all(chunked.te_fraction[:, 1] < 0.1)


def test_keep_fields_and_progress(strip_solver, capsys):
    lines: list[str] = []
    result = strip_solver.sweep(WAVELENGTHS[:3], num_modes=1, keep_fields=True, progress=lines.append)
    assert len(lines) == 3 and all(isinstance(line, str) and "sweep: point" in line for line in lines)
    assert [m.wavelength for (m,) in result.modes] == WAVELENGTHS[:3]
    assert capsys.readouterr().err == ""  # stderr is no terminal here: no bar by default
    strip_solver.sweep(WAVELENGTHS[:2], num_modes=1, progress_bar=True)
    assert "wavelength sweep" in capsys.readouterr().err
    assert strip_solver.sweep(WAVELENGTHS[:2], num_modes=1).modes is None


def _silica_index(wavelength):
    """Fused silica, Malitson's Sellmeier fit (J. Opt. Soc. Am. 55, 1205 (1965)), wavelength in um."""
    terms = ((0.6961663, 0.0684043), (0.4079426, 0.1162414), (0.8974794, 9.896161))
    return mpmath.sqrt(1 + sum(b * wavelength**2 / (wavelength**2 - c**2) for b, c in terms))


def test_dispersion_units_against_silica():
    # Bulk fused silica: ng, D and beta2 from mpmath derivatives of its
    # Sellmeier index (beta2 from beta(omega) = n omega / c directly), and
    # its zero-dispersion wavelength near 1.27 um.
    mpmath.mp.dps = 30
    lam = np.linspace(1.20, 1.60, 81)
    n = np.array([float(_silica_index(w)) for w in lam])
    ng = group_index_from_curve(lam, n)
    dispersion = dispersion_from_curve(lam, n)
    beta2 = beta2_from_dispersion(lam, dispersion)
    for w in (1.30, 1.55):
        i = int(np.argmin(abs(lam - w)))
        exact_ng = float(_silica_index(w) - w * mpmath.diff(_silica_index, w))
        exact_d = float(-(w * 1e-6 / C) * mpmath.diff(_silica_index, w, 2) * 1e12) * 1e6  # s/m^2 -> ps/(nm km)
        omega = 2 * mpmath.pi * C / (w * 1e-6)
        beta = lambda om: _silica_index(2 * mpmath.pi * C / om * 1e6) * om / C
        exact_beta2 = float(mpmath.diff(beta, omega, 2)) * 1e27  # s^2/m -> ps^2/km
        assert ng[i] == pytest.approx(exact_ng, abs=1e-6)
        assert dispersion[i] == pytest.approx(exact_d, rel=1e-3)
        assert beta2[i] == pytest.approx(exact_beta2, rel=1e-3)
    zero = lam[np.flatnonzero(np.diff(np.sign(dispersion)))[0]]
    assert 1.26 < zero < 1.29
    assert 21 < dispersion[np.argmin(abs(lam - 1.55))] < 23 and beta2[-1] < 0  # anomalous at 1.55 um


def test_dispersion_of_a_quadratic_curve_is_exact_on_uneven_steps():
    lam = np.array([1.50, 1.51, 1.53, 1.56, 1.60])
    curvature = 0.3  # 1/um^2
    neff = np.stack([2.4 - 0.8 * (lam - 1.55) + curvature * (lam - 1.55) ** 2, np.full(lam.size, np.nan)], axis=1)
    d = dispersion_from_curve(lam, neff)
    np.testing.assert_allclose(d[:, 0], -lam * 2 * curvature / C * 1e12, rtol=1e-9)  # ps/(nm km)
    assert np.isnan(d[:, 1]).all()
    np.testing.assert_allclose(group_index_from_curve(lam, neff)[:, 0],
                               neff[:, 0] - lam * (-0.8 + 2 * curvature * (lam - 1.55)), rtol=1e-12)


def _lambda_structure():
    glass = Material(FunctionModel(lambda w: 1.444 + 0 * w), name="glass")
    return Structure(glass, [Rectangle((0, 0), (0.5, 0.22), Material(3.48))])


@pytest.mark.parametrize("wavelengths, options, error, match", [
    ([], {}, ValueError, "empty"),
    ([1.55, 1.50, 1.60], {}, ValueError, "strictly increasing or strictly decreasing"),
    ([1.50, 1.55, 1.55], {}, ValueError, "strictly increasing"),
    ([1.50, float("nan")], {}, ValueError, "NaN"),
    ("1.5", {}, TypeError, "sequence of numbers"),
    ([[1.5, 1.6]], {}, ValueError, "flat sequence"),
    ([1.5, 1550.0], {}, ValueError, r"point 2.*nanometres"),
    ([1.5, 1.6], {"workers": 0}, ValueError, "at least 1"),
    ([1.5, 1.6], {"workers": 2.5}, TypeError, "whole number"),
    ([1.5, 1.6], {"executor": "pool"}, TypeError, "concurrent.futures.Executor"),
    ([1.5, 1.6], {"num_modes": 0}, ValueError, "num_modes"),
    ([1.5, 1.6], {"progress": "yes"}, TypeError, "progress"),
])
def test_bad_sweep_arguments(strip_solver, engine_costs, wavelengths, options, error, match):
    with pytest.raises(error, match=match):
        strip_solver.sweep(wavelengths, **options)
    assert engine_costs == []


def test_wavelength_outside_a_material_range_is_refused_before_any_solve(engine_costs):
    solver = ModeSolver(Structure(SILICA, [Rectangle((0, 0), (0.5, 0.22), material_library.SI)]),
                        examples.strip_grid(40))
    with pytest.raises(ValueError, match=r"point 3.*Si"):
        solver.sweep([1.50, 1.40, 1.30])  # the silicon model holds from 1.36 um
    assert engine_costs == []


def test_unpicklable_structure_is_refused_before_any_solve(engine_costs):
    solver = ModeSolver(_lambda_structure(), examples.strip_grid(40))
    with pytest.raises(TypeError, match="cannot be sent to worker processes"):
        solver.sweep(WAVELENGTHS, workers=2)
    assert engine_costs == []


class _FailingExecutor(Executor):
    """Runs the first task in this process and loses every later one."""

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


def test_failing_executor_keeps_the_finished_points(strip_solver, serial_sweep):
    # Points 1-3 run in this process, 4-5 in the executor's first task; the task for 6 is lost.
    with pytest.raises(SweepError, match="worker lost.*5 finished points") as caught:
        strip_solver.sweep(WAVELENGTHS, num_modes=2, executor=_FailingExecutor(), workers=2)
    partial = caught.value.partial
    assert partial.finished.tolist() == [True] * 5 + [False]
    np.testing.assert_allclose(partial.neff[:5], serial_sweep.neff[:5], atol=1e-8)
    assert np.isnan(partial.neff[5:].real).all()


@pytest.mark.parametrize("kind", [SweepError, SweepInterrupted])
def test_a_sweep_exception_crosses_processes_with_its_partial_result(serial_sweep, kind):
    # A sweep run as a task elsewhere (a Dask worker, a process pool) comes
    # back pickled; the exception must be rebuilt with its finished points.
    error = pickle.loads(pickle.dumps(kind("stopped at point 4", serial_sweep)))
    assert type(error) is kind and str(error) == "stopped at point 4"
    assert error.partial.labels == serial_sweep.labels
    np.testing.assert_array_equal(error.partial.neff, serial_sweep.neff)
    assert error.partial.finished.all()


def test_geometry_sweep_checks_every_structure_first(engine_costs):
    def structure(width):
        if width > 0.6:
            return "not a structure"
        return examples.silicon_strip(width)

    with pytest.raises(TypeError, match=r"width 0.7 \(point 3\)"):
        sweep_geometry(structure, [0.5, 0.6, 0.7], examples.strip_grid(40), 1.55, parameter_name="width")
    assert engine_costs == []  # refused before any solve
    with pytest.raises(ValueError, match="wavelength sweep"):
        _ = sweep_geometry(examples.silicon_strip, [0.5, 0.52], examples.strip_grid(40), 1.55,
                           num_modes=1).dispersion_ps_nm_km
    assert engine_costs  # the second sweep solves


def test_geometry_sweep_on_refined_grids_per_point():
    # A grid per width: modes are compared across grids by interpolation.
    result = sweep_geometry(examples.silicon_strip, [0.48, 0.50, 0.52], lambda w: examples.strip_grid(36 + 2 * round(
        (w - 0.48) / 0.02)), 1.55, num_modes=2)
    assert result.labels == ("TE0", "TM0") and not result.cold[1:].any()
    assert np.all(np.diff(result.neff[:, 0].real) > 0)  # a wider core confines TE0 more
    assert math.isfinite(result.neff[-1, 1].real)


def test_warm_points_of_a_bend_or_dispersive_sweep_equal_cold_solves():
    # Every warm point must solve the same problem as a cold one: the bend's
    # transformed tensors, and the materials' dispersion in the group index.
    cases = [
        (examples.silicon_strip(), Grid.uniform((-1.5, 2.5), (-1.5, 1.5), cells=(48, 36)), {"bend_radius": 5.0}),
        (Structure(material_library.SIO2, [Rectangle((0, 0), (0.5, 0.22), material_library.SI)]),
         examples.strip_grid(36), {}),
    ]
    for structure, grid, options in cases:
        wavelengths = [1.55, 1.56, 1.57]
        result = ModeSolver(structure, grid, **options).sweep(wavelengths, num_modes=1, progress_bar=False)
        assert result.cold.tolist() == [True, False, False]
        for p, wavelength in enumerate(wavelengths):
            cold = ModeSolver(structure, grid, **options).solve(wavelength, num_modes=1)[0]
            assert result.neff[p, 0] == pytest.approx(cold.neff, abs=1e-8)
            assert result.group_index[p, 0] == pytest.approx(cold.group_index, abs=1e-6)


@pytest.mark.parametrize("tracks, held, remaining, direction, expected", [
    ([0, 1], [], 10, "+", True),      # a long serial run: two factorisations now save nine eigen requests
    ([0, 1, 2], [], 2, "+", True),    # a parallel chunk of two points: three factorisations cost less than
                                      # two eigen requests, each a factorisation and some 60 solves
    ([0, 1, 2], [], 1, "+", False),   # a lone point: three factorisations cost more than one request
    ([0], [], 1, "+", True),          # one factorisation either way, and far fewer solves
    ([0, 1], [0, 1], 1, "+", True),   # preconditioners held: nothing to factorise
    ([0], [], 10, "-", False),        # backward sweeps take the eigen requests
    (list(range(5)), [], 10, "+", False),  # too many LU factors to hold at once
])
def test_modes_are_followed_where_the_factorisations_pay(tracks, held, remaining, direction, expected):
    from tessaline.sweep.follow import Follower, Preconditioner

    follower = Follower({t: Preconditioner(None, 2.0) for t in held})  # type: ignore[arg-type]
    assert follower.worth_it(tracks, remaining, direction) is expected


def test_a_follow_the_engine_refuses_falls_back_to_the_eigen_request(strip_solver, serial_sweep, monkeypatch):
    def refuse(self, *args, **kwargs):
        raise ValueError("start_vectors has 0 entries")

    monkeypatch.setattr(Problem, "refine", refuse)
    result = strip_solver.sweep(WAVELENGTHS, num_modes=2, progress_bar=False)
    assert result.labels == serial_sweep.labels and not result.cold[1:].any()
    np.testing.assert_allclose(result.neff, serial_sweep.neff, rtol=0, atol=1e-8)


def test_the_first_points_factors_precondition_the_track_nearest_their_shift():
    from tessaline.sweep.follow import Follower, Preconditioner

    class Held:
        released = False

        def release(self):
            self.released = True

    near, far = Held(), Held()
    follower = Follower(spare=Preconditioner(near, 2.52))  # type: ignore[arg-type]
    follower.adopt_spare([0, 1], [2.45 + 0j, 1.77 + 0j])
    assert follower.preconditioners[0].problem is near and 1 not in follower.preconditioners
    assert follower.spare is None and not near.released
    # Too far from every track: released rather than kept.
    follower = Follower(spare=Preconditioner(far, 3.0))  # type: ignore[arg-type]
    follower.adopt_spare([0], [2.45 + 0j])
    assert not follower.preconditioners and far.released
