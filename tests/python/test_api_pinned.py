"""Pinned results: every case of ``pinned_cases.py`` recomputed with the package
under test and compared with the reference file, which the code before the
package was split into subpackages produced (see that module's docstring for
how and when it may be regenerated).

What is pinned, and how tightly:

- labels and kinds of the modes (and of a sweep's tracks and points): exactly;
- complex effective indices: 1e-12 absolute;
- group indices: 1e-10 relative;
- losses: 1e-10 relative, or the loss of 1e-12 in Im(neff);
- the fields, by their fingerprint (each mode divided by the largest entry of
  its dominant transverse E component): each component's L2 norm to 1e-9
  relative, its sampled entries to 1e-9 of that norm.

Eigenvalues are determined more tightly than eigenvectors, hence the looser
bound on the fields. The engine starts every eigen iteration from a fixed
vector, so a rearrangement of the Python code leaves all of these bit for bit
the same; the tolerances only absorb rounding.

The notes are text and are compared in a test of their own: a note reworded on
purpose is brought into the reference with ``pinned_cases.py --update-notes``,
which leaves the numbers alone.
"""

from __future__ import annotations

import functools
from pathlib import Path

import numpy as np
import pytest
from pinned_cases import CASES, PinnedCase, compute, read_reference

REFERENCE = Path(__file__).parent / "data" / "pinned_results.npz"

NEFF_ABS = 1e-12
GROUP_INDEX_REL = 1e-10
LOSS_REL = 1e-10
# The loss of 1e-12 in Im(neff) at the shortest wavelength of the table (1.5 um):
# 20 log10(e) * 1e4 * k0 * 1e-12 dB/cm.
LOSS_ABS = 7.3e-7
FIELD_REL = 1e-9

EXACT = ("labels", "kinds", "point_labels", "finished", "parameter", "dominant")


@functools.lru_cache(maxsize=1)
def reference() -> dict[str, dict[str, np.ndarray]]:
    return read_reference(REFERENCE)


@functools.lru_cache(maxsize=None)
def current(name: str) -> dict[str, np.ndarray]:
    return compute(next(case for case in CASES if case.name == name))


def _where(case: str, key: str, labels: np.ndarray) -> str:
    """`case`, and the mode the key belongs to with its reference label."""
    head, _, quantity = key.partition(".")
    if head.startswith("mode") and head[4:].isdigit():
        index = int(head[4:])
        label = labels[index] if index < labels.size else "?"
        return f"{case}: mode {index} ({label}) {quantity}"
    return f"{case}: {key}"


def _worst(key: str, before: np.ndarray, after: np.ndarray, error: np.ndarray, allowed: np.ndarray | float,
           labels: np.ndarray) -> str:
    """The entry that exceeds its tolerance most: where it is, its two values."""
    excess = error / np.broadcast_to(allowed, error.shape)
    at = np.unravel_index(int(np.nanargmax(excess)), error.shape) if error.ndim else ()
    if key.startswith("sweep.") and error.ndim == 2:
        track = int(at[1])
        position = f" at point {int(at[0])}, track {track} ({labels[track] if track < labels.size else '?'})"
    else:
        position = f" at {tuple(int(i) for i in at)}" if error.ndim else ""
    limit = np.broadcast_to(allowed, error.shape)[at]
    beyond = f"; {int(np.sum(excess > 1))} of {error.size} entries beyond it" if error.ndim else ""
    return (f"{position}: before {before[at].item()!r}, after {after[at].item()!r} "
            f"(difference {float(error[at]):.3g}, allowed {float(limit):.3g}{beyond})")


def _nan_mismatch(before: np.ndarray, after: np.ndarray) -> bool:
    return bool(np.any(np.isnan(before) != np.isnan(after)))


def _compare(key: str, before: np.ndarray, after: np.ndarray, reference_entries: dict[str, np.ndarray]) -> str | None:
    """None when `after` matches `before` for the quantity named by `key`, else what differs."""
    quantity = key.rsplit(".", 1)[-1]
    if before.shape != after.shape:
        return f": shape before {before.shape}, after {after.shape}; before {before!r}, after {after!r}"
    if quantity in EXACT:
        if not np.array_equal(before, after):
            return f": before {before.tolist()!r}, after {after.tolist()!r}"
        return None
    if _nan_mismatch(before, after):
        return f": NaN in different places; before {before!r}, after {after!r}"
    finite = ~np.isnan(before)
    error = np.where(finite, np.abs(np.where(finite, after - before, 0)), 0.0)
    if quantity in ("neff", "neff_error"):
        allowed: np.ndarray | float = NEFF_ABS
    elif quantity == "group_index":
        allowed = np.maximum(GROUP_INDEX_REL * np.abs(np.where(finite, before, 0.0)), 1e-300)
    elif quantity == "loss_db_per_cm":
        allowed = np.maximum(LOSS_REL * np.abs(np.where(finite, before, 0.0)), LOSS_ABS)
    elif quantity == "te_fraction":
        allowed = FIELD_REL
    elif quantity == "norm":
        allowed = FIELD_REL * abs(float(before))
    elif quantity == "sample":
        component_norm = reference_entries[key[: -len("sample")] + "norm"]
        allowed = FIELD_REL * float(component_norm)
    else:
        raise AssertionError(f"no comparison rule for {key!r}")
    if np.all(error <= allowed):
        return None
    return _worst(key, before, after, error, allowed, reference_entries.get("labels", np.array([], dtype=str)))


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
def test_results_match_the_pinned_reference(case: PinnedCase) -> None:
    assert case.name in reference(), (f"{case.name}: no reference in {REFERENCE.name}; a new case is added with "
                                      f"pinned_cases.py --write PATH --cases {case.name}")
    before, after = reference()[case.name], current(case.name)
    labels = before["labels"]
    # Labels and kinds first: with another set of modes nothing else is comparable.
    for key in ("labels", "kinds", "point_labels"):
        if key in before or key in after:
            assert key in before and key in after, f"{case.name}: {key} only on one side"
            problem = _compare(key, before[key], after[key], before)
            assert problem is None, f"{case.name}: {key}{problem}"
    numbers = {key for key in before.keys() | after.keys() if key != "notes"}
    missing, extra = sorted(numbers - after.keys()), sorted(numbers - before.keys())
    assert not missing and not extra, f"{case.name}: quantities missing now {missing}, new now {extra}"
    problems = []
    for key in sorted(numbers):
        problem = _compare(key, before[key], after[key], before)
        if problem is not None:
            problems.append(_where(case.name, key, labels) + problem)
    assert not problems, "\n".join(problems)


@pytest.mark.parametrize("case", CASES, ids=lambda case: case.name)
def test_notes_match_the_pinned_reference(case: PinnedCase) -> None:
    # Wording may change on purpose; then pinned_cases.py --update-notes PATH takes
    # the new notes into the reference and keeps its numbers.
    assert case.name in reference(), f"{case.name}: no reference in {REFERENCE.name}"
    before, after = reference()[case.name]["notes"].tolist(), current(case.name)["notes"].tolist()
    assert before == after, f"{case.name}: notes before {before!r}, after {after!r}"


def test_a_changed_field_is_reported_with_its_case_mode_and_component() -> None:
    # The comparison itself: a sampled entry moved by a thousandth of its
    # component's norm fails, named, and the same entry moved by rounding passes.
    entries = {"mode1.ey.norm": np.array(2.0), "mode1.ey.sample": np.array([0.5 + 0.5j, -1.0, 0.25j])}
    moved = entries["mode1.ey.sample"].copy()
    moved[2] += 2e-3
    problem = _compare("mode1.ey.sample", entries["mode1.ey.sample"], moved, entries)
    assert problem is not None and "(2,)" in problem and "0.25j" in problem
    assert _where("coupler", "mode1.ey.sample", np.array(["TE0", "TE1"])) == "coupler: mode 1 (TE1) ey.sample"
    rounded = entries["mode1.ey.sample"] * (1 + 1e-15)
    assert _compare("mode1.ey.sample", entries["mode1.ey.sample"], rounded, entries) is None


@pytest.mark.parametrize("key, before, after, fails", [
    ("mode0.neff", 2.4 + 1e-9j, 2.4 + 1e-9j + 5e-13, False),
    ("mode0.neff", 2.4 + 1e-9j, 2.4 + 1e-9j + 2e-12j, True),
    ("mode0.group_index", 4.0, 4.0 * (1 + 5e-11), False),
    ("mode0.group_index", 4.0, 4.0 * (1 + 3e-10), True),
    ("mode0.group_index", float("nan"), 4.0, True),
    ("mode0.loss_db_per_cm", 12.0, 12.0 * (1 + 5e-11), False),
    ("mode0.loss_db_per_cm", 12.0, 12.1, True),
    ("mode0.dominant", "ex", "ey", True),
    ("labels", ["TE0", "TM0"], ["TM0", "TE0"], True),
    ("kinds", ["guided", "leaky"], ["guided", "leaky"], False),
    ("sweep.neff", [[2.4 + 1e-9j, np.nan]], [[2.4 + 1e-9j, np.nan]], False),
    ("sweep.neff", [[2.4 + 1e-9j, np.nan]], [[2.4 + 1e-9j, 1.8 + 0j]], True),  # a track found where it was lost
    ("sweep.group_index", [[4.1, 3.8]], [[4.1, 3.8 + 1e-6]], True),
])
def test_the_tolerance_of_each_quantity(key, before, after, fails) -> None:
    problem = _compare(key, np.array(before), np.array(after), {})
    assert (problem is not None) == fails, problem

