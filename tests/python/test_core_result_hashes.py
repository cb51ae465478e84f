"""Bit-for-bit results of the two solve functions on a table of small problems.

Each case's 9-tuple is reduced to a SHA-256 of its exact contents (every float
as its IEEE-754 bytes, strings as UTF-8, list, tuple and number types included)
and compared with the digest recorded below. Any change to the discretisation,
the operators, the eigen backends or the result packing that moves a single bit
of a result fails here, so a refactoring of the native code underneath can be
checked to leave the results alone.

Every case passes an initial vector or lands on a backend that starts from a
fixed vector: without one ARPACK draws a random start and the bits vary from
call to call.

The digests belong to one build environment (compiler, OpenBLAS kernels,
SuiteSparse and ARPACK versions). After an intended change of results, or on a
machine where those differ, regenerate them with

    cd tests/python && PYTHONPATH=<site with tessaline> python3 test_core_result_hashes.py

and paste the printed table over RESULT_DIGESTS.
"""

from __future__ import annotations

import hashlib
import math
import struct

import pytest
from conftest import make_problem
from core_problems import full_tensor, k0_of, omega_of, uniform_problem

from tessaline import _core

WAVELENGTH = 1.55


def strip_eps(core: complex, cladding: complex, nx: int, ny: int):
    """A core of a third of the window, centred, in a cladding (per-component sampling ignored)."""
    def eps(ix, iy, component):
        inside = nx // 3 <= ix < nx - nx // 3 and ny // 3 <= iy < ny - ny // 3
        return core if inside else cladding
    return eps


def start_vector(rows: int) -> list[tuple[float, float]]:
    return [(1.0 + 0.1 * math.sin(0.7 * k), 0.05 * math.cos(1.3 * k)) for k in range(rows)]


def strip(nx=8, ny=6, core=3.48 ** 2, cladding=1.444 ** 2, pmc_x=False, pmc_y=False):
    problem = uniform_problem(nx, ny, 2.0 / nx, 1.6 / ny, strip_eps(core, cladding, nx, ny))
    problem.pmc_x, problem.pmc_y = pmc_x, pmc_y
    return problem


def anisotropic_strip(nx=6, ny=5):
    """Off-diagonal, lossy permittivity in the core and a non-vacuum permeability."""
    def eps(k):
        ix, iy = divmod(k, ny)
        if 2 <= ix < 4 and 1 <= iy < 4:
            return [[4.8 + 0.01j, 0.3, 0.0], [0.3, 4.6 + 0.01j, 0.1j], [0.0, -0.1j, 4.7]]
        return [[2.1, 0.0, 0.0], [0.0, 2.1, 0.0], [0.0, 0.0, 2.1]]

    def mu(k):
        return [[1.0, 0.0, 0.0], [0.0, 1.05, 0.0], [0.0, 0.0, 0.98]]

    problem = strip(nx, ny)
    problem.eps = full_tensor(eps, nx * ny)
    problem.mu = full_tensor(mu, nx * ny)
    return problem


def graded():
    """conftest's graded-index problem: non-uniform steps, electric walls."""
    return make_problem(nx=4, ny=3)


def tiny_steps(pmc):
    problem = uniform_problem(6, 5, 1e-6, 1e-6, lambda ix, iy, c: 2.25)
    problem.pmc_x = problem.pmc_y = pmc
    return problem


def problem_args(problem, num_modes, neff_guess, direction="+"):
    if isinstance(problem, dict):
        return dict(problem, num_modes=num_modes, neff_guess=neff_guess, direction=direction)
    names = ("nx", "ny", "dlf_x", "dlf_y", "dlb_x", "dlb_y", "pmc_x", "pmc_y", "eps_tensor", "mu_tensor",
             "num_modes", "neff_guess", "direction")
    return dict(zip(names, problem.args(num_modes, neff_guess, direction)))


SCALE = {"derivative_scale": 1.0 / k0_of(WAVELENGTH)}
PML = {"npml_x": 2, "npml_y": 2, "omega": omega_of(WAVELENGTH), **SCALE}
PML_PROFILE = {**PML, "pml_sigma_max": 1.5, "pml_kappa_min": 1.2, "pml_kappa_max": 2.0, "pml_order": 2,
               "dmin_pml_x": False, "dmin_pml_y": True}

# name, tensorial, problem builder, num_modes, neff_guess, direction, extra keywords
CASES = [
    ("strip magnetic walls", False, lambda: strip(pmc_x=True, pmc_y=True), 2, 3.0, "+", SCALE),
    ("strip electric walls", False, strip, 2, 3.0, "+", SCALE),
    ("strip mixed walls", False, lambda: strip(pmc_y=True), 2, 3.0, "+", SCALE),
    ("strip mixed walls tensorial", True, lambda: strip(pmc_x=True), 2, 3.0, "+", SCALE),
    ("strip electric walls tensorial", True, strip, 2, 3.0, "+", SCALE),
    ("strip backward tensorial", True, lambda: strip(pmc_y=True), 1, 3.0, "-", SCALE),
    ("strip pml", False, lambda: strip(10, 8), 2, 3.0, "+", PML),
    ("strip pml tensorial", True, lambda: strip(10, 8), 2, 3.0, "+", PML),
    ("strip pml profile, one axis", False, lambda: strip(10, 8), 1, 3.0, "+", {**PML_PROFILE, "npml_y": 0}),
    ("lossy strip", False, lambda: strip(core=3.48 ** 2 + 0.2j, cladding=2.0 + 0.001j), 2, 3.0, "+", SCALE),
    ("lossy strip tensorial", True, lambda: strip(core=3.48 ** 2 + 0.2j), 1, 3.0, "+", SCALE),
    ("anisotropic lossy tensorial", True, anisotropic_strip, 2, 2.0, "+", SCALE),
    ("anisotropic pml tensorial", True, anisotropic_strip, 1, 2.0, "+", {**PML, "npml_y": 1}),
    ("graded electric walls", False, graded, 1, 1.5, "+", {}),
    ("graded electric walls tensorial", True, graded, 2, 1.5, "+", {"krylov_dim": 10}),
    # One cell: the operator is smaller than num_modes + 2 and goes to the native backend.
    ("one cell native", False, lambda: uniform_problem(1, 1, 0.1, 0.1, lambda ix, iy, c: 2.25), 1, 1.2, "+", {}),
    ("one cell native tensorial", True, lambda: uniform_problem(1, 1, 0.1, 0.1, lambda ix, iy, c: 2.25),
     3, 1.2, "+", {}),
    # Eigenvalues far beyond the inverse tolerance: the native pass keeps no mode,
    # or with electric walls fails; the failure's class and message are pinned.
    ("no mode found", False, lambda: tiny_steps(pmc=True), 1, 1.5, "+", {}),
    ("native pass fails", False, lambda: tiny_steps(pmc=False), 1, 1.5, "+", {}),
]

RESULT_DIGESTS = {
    # umfpack_arpack, 2 modes
    "strip magnetic walls": "04ca5e377f3100c0d85cd422cada68b3910c09c64581a4ffc4313391d938b78b",
    # umfpack_arpack, 2 modes
    "strip electric walls": "d6543cf3c3d47122f34111e2bc2f46a5283814bdc9a976b366c135242afa25fa",
    # umfpack_arpack, 2 modes
    "strip mixed walls": "33dd557078f79f829c6d7a3c03f84062a5385d963008e713a8c4c9ca435e3962",
    # umfpack_arpack, 2 modes
    "strip mixed walls tensorial": "ffb2964a2117a91418fcc1b1583c0d4326f64f5e1b16c7593a3f41fbb653d36e",
    # umfpack_arpack, 2 modes
    "strip electric walls tensorial": "4b9b7e948413540beb1df4103ace86aaf1aec043fb09f813b439a02f7164eeb4",
    # umfpack_arpack, 1 modes
    "strip backward tensorial": "f5df596b9ade47b59e9a80134880ccb689b37c764e7763deacbd5c2af48cef1f",
    # umfpack_arpack, 2 modes
    "strip pml": "d950b0323aa629b769f782063f68c37b0d01edb6b2699900c05c04bcc3092788",
    # umfpack_arpack, 2 modes
    "strip pml tensorial": "274030d8fb1d0e24c25c626a6aaed99111f4587969aaecc2a7d8c3d8de1f6057",
    # umfpack_arpack, 1 modes
    "strip pml profile, one axis": "c4814e3a2f06d13dd3577f645ae5a3cf8601b773835db95d3a79ddfa647ae350",
    # umfpack_arpack, 2 modes
    "lossy strip": "e7b58498685da5470aabc16d05790d54ebbef3aad72337455786c23c39e78468",
    # umfpack_arpack, 1 modes
    "lossy strip tensorial": "8a32a4c204b4acbbd10ac6957d08c20e2f254711d8dd82a0a7c20cd3b6e1da60",
    # umfpack_arpack, 2 modes
    "anisotropic lossy tensorial": "877fbf61ff6c10f27fe254e62ea1000052fa50e0eac44ed85701032c2d01ee7e",
    # umfpack_arpack, 1 modes
    "anisotropic pml tensorial": "9134bd3b019d2035069eb92081177b5e6e6df9656bf8a70e170ee46661ea83c4",
    # umfpack_arpack, 1 modes
    "graded electric walls": "d42af78b8042f02596df39273da37534ae2a20a5217ee12b3db9ac64972ed0d5",
    # umfpack_arpack, 2 modes
    "graded electric walls tensorial": "795b88463351f1b839230653e8e967bd3ade4a567e0ea62d2e0749bdc63af2d1",
    # native_shift_invert, 1 modes
    "one cell native": "bff7b65184628df56befd4650eaa2cc5922d1d9614a52e9875d40ed428d54f8f",
    # native_shift_invert, 2 modes
    "one cell native tensorial": "e4ca67ec3fe55a5e1e28676910fe31cc830331ae6a8e835ca18114ddb0c10ca1",
    # sparse_shift_invert, 0 modes
    "no mode found": "59efe7c1e1a3b9790d53f9ab6c785c76b28bb1bac033aa4d78fb6b63db67e95a",
    # ValueError: failed to compute Hessenberg eigenvalues
    "native pass fails": "017b5e27b7281c47cbf946fb3e29814a37e5272e51651180061a63989af3291e",
}


def _feed(digest, value) -> None:
    """Type tag, then the exact bytes; containers carry their length."""
    kind = type(value)
    if kind is float:
        digest.update(b"f" + struct.pack("<d", value))
    elif kind is int:
        text = str(value).encode()
        digest.update(b"i" + struct.pack("<Q", len(text)) + text)
    elif kind is str:
        text = value.encode("utf-8")
        digest.update(b"s" + struct.pack("<Q", len(text)) + text)
    elif kind is tuple or kind is list:
        digest.update((b"t" if kind is tuple else b"l") + struct.pack("<Q", len(value)))
        for item in value:
            _feed(digest, item)
    else:
        raise TypeError(f"unexpected {kind.__name__} in a solve result")


def result_digest(result) -> str:
    digest = hashlib.sha256()
    _feed(digest, result)
    return digest.hexdigest()


def run_case(case):
    """The solve's 9-tuple, or ("raised", class name, message) when it fails."""
    _, tensorial, build, num_modes, neff_guess, direction, extra = case
    solve = _core.solve_tensorial_sparse_py if tensorial else _core.solve_diagonal_sparse_py
    arguments = problem_args(build(), num_modes, neff_guess, direction)
    rows = (4 if tensorial else 2) * arguments["nx"] * arguments["ny"]
    try:
        return solve(**arguments, **extra, initial_vector=start_vector(rows))
    except ValueError as error:
        return ("raised", type(error).__name__, str(error))


def describe(outcome) -> str:
    if outcome[0] == "raised":
        return f"{outcome[1]}: {outcome[2]}"
    return f"{outcome[6]}, {len(outcome[0])} modes"


def test_digest_covers_types_and_every_bit():
    base = ([(1.0, 0.0)], 0.5, "umfpack_arpack", 2)
    variants = [
        ([(1.0, -0.0)], 0.5, "umfpack_arpack", 2),
        ([(math.nextafter(1.0, 2.0), 0.0)], 0.5, "umfpack_arpack", 2),
        ([[1.0, 0.0]], 0.5, "umfpack_arpack", 2),
        ([(1.0, 0.0)], 0.5, "umfpack_arpack", 2.0),
        ([(1.0, 0.0)], 0.5, "arpack", 2),
        ([(1.0,), (0.0,)], 0.5, "umfpack_arpack", 2),
    ]
    digests = {result_digest(v) for v in [base, *variants]}
    assert len(digests) == 1 + len(variants)


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_result_is_bit_for_bit_unchanged(case):
    first = run_case(case)
    again = run_case(case)
    assert result_digest(again) == result_digest(first), "two solves of the same problem differ"
    assert result_digest(first) == RESULT_DIGESTS[case[0]], describe(first)


def test_every_case_has_a_digest():
    assert sorted(RESULT_DIGESTS) == sorted(c[0] for c in CASES)


if __name__ == "__main__":
    for case in CASES:
        outcome = run_case(case)
        print(f"    # {describe(outcome)}")
        print(f'    "{case[0]}": "{result_digest(outcome)}",')
