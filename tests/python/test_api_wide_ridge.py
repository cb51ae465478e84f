"""A wide, thin multimode ridge solved to accuracy: the nested levels follow each mode by its field.

The 10 um x 0.22 um silicon ridge in silica has TE modes 3e-3 and 5e-3 apart,
while every index moves by 5e-3 from the base level of an accuracy study to the
next: the mode nearest a level's prediction is then another mode. The reference
(tests/python/data/wide_ridge_reference.json) is the Richardson limit of plain
solves on four families of structure-aware grids refined by 1.5 over five
levels (observed order 2.00 on every triple, uncertainty below 6e-8), the modes
named by the nodes of Ex across the ridge.
"""

import json
from pathlib import Path

import pytest

from tessaline import Material, Rectangle, Structure, solve

REFERENCE = json.loads((Path(__file__).parent / "data" / "wide_ridge_reference.json").read_text())["modes"]
ACCURACY = 1e-5
RIDGE = Structure(Material(1.444), [Rectangle((0.0, 0.0), (10.0, 0.22), Material(3.48))])


@pytest.fixture(scope="module")
def three_modes():
    return solve(RIDGE, None, 1.55, accuracy=ACCURACY, num_modes=3, time_budget=None)


@pytest.mark.parametrize("count", [1, 3])
def test_the_study_returns_the_highest_modes_in_order_and_named_right(count, three_modes):
    modes = three_modes if count == 3 else solve(RIDGE, None, 1.55, accuracy=ACCURACY, num_modes=1,
                                                 time_budget=None)
    labels = ["TE0", "TE1", "TE2"][:count]
    assert [m.label for m in modes] == labels
    for mode, label in zip(modes, labels):
        # Within the accuracy asked for, far inside the 3e-3 spacing of the modes.
        assert abs(mode.neff.real - REFERENCE[label]["neff"]) < ACCURACY, (label, mode.neff, REFERENCE[label])


@pytest.mark.xfail(strict=True, reason="the study's error bar of this thin film is 20 % too small: each index is "
                                       "2.5e-6 below the converged value against a bar of 2.1e-6")
def test_each_index_lies_within_its_own_error_bar(three_modes):
    for mode in three_modes:
        assert abs(mode.neff.real - REFERENCE[mode.label]["neff"]) <= mode.neff_error, mode
