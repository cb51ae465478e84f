"""Long sequences of solves hold on to nothing.

A parameter sweep calls the solver thousands of times in one process, so a call
that keeps a reference to one of its inputs, or leaves a native array or a
Python object behind, eventually exhausts the machine. Here thousands of small
solves, successful and failing in every way a caller can make them fail, must
leave the reference counts of their inputs unchanged and the process's memory
flat after a warm-up. Memory is read three ways: the resident set size, the
bytes the C allocator has handed out (everything the native code allocates), and
the number of blocks held by Python's object allocator.
"""

import ctypes
import gc
import os
import sys

import pytest
from conftest import SOLVE_NAMES, make_problem

from tessaline import _core

NX, NY = 8, 8
CELLS = NX * NY
ROWS_PER_CELL = {"solve_diagonal_sparse_py": 2, "solve_tensorial_sparse_py": 4}
# One field component of one mode: CELLS complex values of 16 bytes natively; as
# a Python list, CELLS pairs of two floats.
FIELD_ARRAY_BYTES = 16 * CELLS
FIELD_ARRAY_PYTHON_BLOCKS = 3 * CELLS
WARM_UP_ROUNDS = 30
MEASURED_ROUNDS = 500


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
        "keepcost")]


def _heap_reader():
    """Bytes in use from the C allocator (small chunks plus mmapped blocks, all
    arenas), or None where glibc's mallinfo2 is not available."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = MallInfo2
    mallinfo2.argtypes = []

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd
    return in_use


HEAP_IN_USE = _heap_reader()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def fresh_float(value):
    """A float object of its own (not shared with constants elsewhere), so that its
    reference count is ours alone."""
    return float(repr(value))


def unique_inputs(name):
    """Arguments built from objects that nothing else refers to."""
    problem = make_problem(NX, NY)
    rows = ROWS_PER_CELL[name] * CELLS
    problem["eps_tensor"] = [[(fresh_float(re), fresh_float(im)) for re, im in c] for c in problem["eps_tensor"]]
    problem["mu_tensor"] = [[(fresh_float(re), fresh_float(im)) for re, im in c] for c in problem["mu_tensor"]]
    for key in ("dlf_x", "dlf_y", "dlb_x", "dlb_y"):
        problem[key] = [fresh_float(s) for s in problem[key]]
    problem["neff_guess"] = fresh_float(1.5)
    problem["direction"] = "".join(["for", "ward"])
    start = [(fresh_float(1.0 + 0.01 * k), fresh_float(0.001 * k)) for k in range(rows)]
    return problem, start


def calls(name, problem, start):
    """One round of (outcome, call): solves along every eigen backend, whose
    outcome is the number of cells of each field array, and failures of every
    class (their outcome), most of them after part of the work has been done."""
    solve = getattr(_core, name)
    bad_item = [1.0, 0.0]
    half_bad_tensor = [list(problem["eps_tensor"][c]) for c in range(9)]
    half_bad_tensor[8] = half_bad_tensor[8][:CELLS // 2] + [bad_item] + half_bad_tensor[8][CELLS // 2:]
    tiny = make_problem(1, 1)  # num_modes + 2 > 2 rows: only the native backend applies
    # One vacuum cell has n_eff = 1 exactly: with that guess every backend fails
    # on the singular A - sigma I, after UMFPACK and ARPACK have been set up.
    singular = {**tiny, "eps_tensor": tiny["mu_tensor"], "neff_guess": 1.0}
    return [
        (CELLS, lambda: solve(**problem, initial_vector=start)),
        (CELLS, lambda: solve(**problem)),
        (CELLS, lambda: solve(**problem, npml_x=2, npml_y=2, omega=1.2e15, initial_vector=start)),
        (1, lambda: solve(**{**tiny, "num_modes": 3})),
        (ValueError, lambda: solve(**singular)),
        (ValueError, lambda: solve(**problem, initial_vector=start[:-1])),
        (ValueError, lambda: solve(**{**problem, "num_modes": 0})),
        (ValueError, lambda: solve(**{**problem, "dlf_y": problem["dlf_y"][:-1] + [0.0]})),
        (ValueError, lambda: solve(**{**problem, "mu_tensor": problem["mu_tensor"][:8]})),
        (ValueError, lambda: solve(**problem, npml_x=2)),
        (TypeError, lambda: solve(**{**problem, "eps_tensor": half_bad_tensor})),
        (TypeError, lambda: solve(**problem, initial_vector=start[:-1] + [bad_item])),
        (OverflowError, lambda: solve(**problem, krylov_dim=-1)),
    ]


def run_rounds(round_calls, rounds):
    for _ in range(rounds):
        for expected, call in round_calls:
            if isinstance(expected, int):
                fields = call()[1]
                assert fields[0] and len(fields[0][0]) == expected
            else:
                with pytest.raises(expected):
                    call()


def watched_objects(problem, start):
    objects = [problem["direction"], problem["neff_guess"], start, *start]
    for key in ("dlf_x", "dlf_y", "dlb_x", "dlb_y"):
        objects += [problem[key], *problem[key]]
    for key in ("eps_tensor", "mu_tensor"):
        objects.append(problem[key])
        for component in problem[key]:
            objects += [component, *component, *(x for pair in component for x in pair)]
    return objects


@pytest.mark.parametrize("name", SOLVE_NAMES)
def test_inputs_keep_their_reference_counts(name):
    problem, start = unique_inputs(name)
    round_calls = calls(name, problem, start)
    watched = watched_objects(problem, start)
    run_rounds(round_calls, 2)
    before = [sys.getrefcount(obj) for obj in watched]
    run_rounds(round_calls, 100)
    after = [sys.getrefcount(obj) for obj in watched]
    changed = [(type(obj).__name__, b, a) for obj, b, a in zip(watched, before, after) if a != b]
    assert not changed


@pytest.mark.parametrize("name", SOLVE_NAMES)
def test_memory_is_flat_after_warm_up(name, sanitized):
    if sanitized:
        pytest.skip("AddressSanitizer keeps freed memory in quarantine, so memory figures mean nothing")
    problem, start = unique_inputs(name)
    round_calls = calls(name, problem, start)
    run_rounds(round_calls, WARM_UP_ROUNDS)
    gc.collect()
    rss_before, blocks_before = resident_bytes(), sys.getallocatedblocks()
    heap_before = HEAP_IN_USE() if HEAP_IN_USE else 0
    run_rounds(round_calls, MEASURED_ROUNDS)
    gc.collect()
    rss_growth = resident_bytes() - rss_before
    block_growth = sys.getallocatedblocks() - blocks_before
    heap_growth = (HEAP_IN_USE() if HEAP_IN_USE else 0) - heap_before

    calls_made = MEASURED_ROUNDS * len(round_calls)
    solves = MEASURED_ROUNDS * sum(1 for expected, _ in round_calls if expected == CELLS)
    # A leak of a single field array per solve on the 8 x 8 grid would grow memory by
    # solves * FIELD_ARRAY_BYTES natively (or FIELD_ARRAY_PYTHON_BLOCKS blocks per
    # solve as a Python list); each bound is a quarter of that. (A leaked array
    # partly fills holes the allocator already holds, so the resident size grows
    # by less than the bytes leaked: about half, when tried.)
    bound_bytes = solves * FIELD_ARRAY_BYTES // 4
    bound_blocks = solves * FIELD_ARRAY_PYTHON_BLOCKS // 4
    print(f"\n{name}: {calls_made} calls ({solves} of them solves on the {NX} x {NY} grid) after "
          f"{WARM_UP_ROUNDS * len(round_calls)} warm-up calls: resident {rss_growth / 1024:+.0f} KiB, C heap in use {heap_growth / 1024:+.1f} KiB, "
          f"Python blocks {block_growth:+d}; bounds {bound_bytes / 1024:.0f} KiB and "
          f"{bound_blocks} blocks")
    assert rss_growth < bound_bytes
    assert heap_growth < bound_bytes
    assert block_growth < bound_blocks
