"""Sweeps that cross a cut-off: a mode that appears within the sweep is found where a cold solve finds it."""

import numpy as np
import pytest

from tessaline import ModeSolver, examples

# A 0.6 um strip on the 40-cell window: TE0 and TM0 at 1.88 um, TE1 guided
# from about 1.85 um down (first near cut-off, with 6.5 % of its energy in the
# PML at 1.84 um); the sweeps run towards shorter wavelengths, in steps of
# 40 nm and of 80 nm first.
WIDTH = 0.6
SWEEPS = {"steps": (1.96, 1.92, 1.88, 1.84, 1.80), "jump": (2.00, 1.96, 1.88, 1.84, 1.80)}


@pytest.fixture(scope="module", params=sorted(SWEEPS))
def case(request):
    wavelengths = SWEEPS[request.param]
    return wavelengths, [ModeSolver(examples.silicon_strip(WIDTH), examples.strip_grid(40)).solve(w)
                         for w in wavelengths]


def _assert_points_are_the_cold_solves(result, cold_solves):
    for p, modes in enumerate(cold_solves):
        present = ~np.isnan(result.neff[p].real)
        found = sorted(result.neff[p, present], key=lambda n: -n.real)
        assert len(found) == len(modes), f"point {p}: {found} against {modes.neffs}"
        np.testing.assert_allclose(found, modes.neffs, rtol=0, atol=1e-8)
        for mode in modes:  # each track keeps the label its mode has in the cold solve
            assert result.neff[p, result.track(mode.label)] == pytest.approx(mode.neff, abs=1e-8)


@pytest.mark.parametrize("workers", [None, 2])
def test_mode_out_of_cut_off_is_found_where_cold_solves_find_it(case, workers):
    # In parallel the last chunks start warm from the first point, where TE1
    # is not guided yet: their warm requests must see it all the same.
    solver = ModeSolver(examples.silicon_strip(WIDTH), examples.strip_grid(40))
    wavelengths, cold_solves = case
    result = solver.sweep(wavelengths, workers=workers, progress_bar=False)
    assert [m.label for m in cold_solves[0]] == ["TE0", "TM0"]  # the case starts below TE1's cut-off ...
    assert "TE1" in [m.label for m in cold_solves[-1]]  # ... and ends above it
    assert set(result.labels) == {"TE0", "TM0", "TE1"}
    _assert_points_are_the_cold_solves(result, cold_solves)
    te1 = result.track("TE1")
    born = int(np.flatnonzero(~np.isnan(result.neff[:, te1].real))[0])
    assert "TE1" not in [m.label for m in cold_solves[born - 1]]  # it appears at the first point it is guided
    assert result.cold[born]  # found by the full search its Ritz estimate sent the point to
    assert any("TE1" in note and "appears" in note for note in result.notes)


@pytest.mark.parametrize("workers", [None, 2])
def test_mode_into_cut_off_is_lost_where_cold_solves_lose_it(case, workers):
    # Towards longer wavelengths the modes of this lossless constant-index
    # strip can only vanish, so its warm requests keep no spare slot: the
    # track must still end at the first point where TE1 is no longer guided.
    wavelengths, cold_solves = case
    solver = ModeSolver(examples.silicon_strip(WIDTH), examples.strip_grid(40))
    result = solver.sweep(wavelengths[::-1], workers=workers, progress_bar=False)
    cold_solves = cold_solves[::-1]
    assert set(result.labels) == {"TE0", "TM0", "TE1"}
    _assert_points_are_the_cold_solves(result, cold_solves)
    te1 = result.track("TE1")
    last = int(np.flatnonzero(~np.isnan(result.neff[:, te1].real))[-1])
    assert "TE1" in [m.label for m in cold_solves[last]] and "TE1" not in [m.label for m in cold_solves[last + 1]]
    assert any("TE1" in note and "lost" in note for note in result.notes)


def test_only_lossless_isotropic_constant_straight_guides_skip_the_cut_off_watch():
    from tessaline import Material, Rectangle, Structure, material_library
    from tessaline.sweep.run import modes_only_vanish

    grid = examples.strip_grid(20)
    core = Rectangle((0.0, 0.0), (0.5, 0.22), 3.48)
    cases = {
        "constant strip": (examples.silicon_strip(), {}, True),
        "absorbing core": (Structure(1.444, [Rectangle((0.0, 0.0), (0.5, 0.22), 3.48 + 1e-3j)]), {}, False),
        "dispersive silica": (Structure(material_library.SIO2, [core]), {}, False),
        "uniaxial core": (Structure(1.444, [Rectangle((0.0, 0.0), (0.5, 0.22),
                                                      Material(eps=(2.21**2, 2.21**2, 2.14**2)))]), {}, False),
        "bend": (examples.silicon_strip(), {"bend_radius": 5.0}, False),
    }
    for name, (structure, options, expected) in cases.items():
        assert modes_only_vanish(ModeSolver(structure, grid, **options)) is expected, name
