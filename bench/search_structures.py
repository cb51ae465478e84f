"""Waveguide cross-sections for timing and checking the default mode search.

Each :class:`SearchCase` holds a structure, its grid, the wavelength and the
options of ``tessaline.solve``, the index above which a mode counts as guided
(the cladding index, or for a rib the effective index of its own slab, see
:class:`LateralSlab`) and a note on what is expected from the physics. No
effective index is written here: ``bench/bench_mode_search.py`` computes the
guided modes of every case on its own grid at run time, with SciPy on the
exported operator, independently of the solver's search.

Importable from the benchmarks and the tests::

    from search_structures import CASES, case_by_name   # with bench/ on sys.path

Lengths are in micrometres.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

from scipy.optimize import brentq

from tessaline import Circle, Grid, Material, Rectangle, Structure, examples, rotation_matrix

SILICA = Material(1.444, name="SiO2")
SILICON = Material(3.48, name="Si")
AIR = Material(1.0, name="air")
NITRIDE = Material(1.99, name="Si3N4")
GOLD = Material(0.55 + 11.5j, name="Au")
LOSSY_SILICON = Material(3.48 + 0.001j, name="lossy Si")
# Lithium niobate at 1.55 um, ordinary and extraordinary indices.
LN_ORDINARY, LN_EXTRAORDINARY = 2.211, 2.138


@dataclass(frozen=True)
class LateralSlab:
    """A three-layer slab (below, film, above) that runs through the side PML.

    A mode of the ridge is guided only above the slab's own fundamental
    effective index (TE0 of the slab, the highest one); below it, it leaks
    sideways into the slab. :meth:`index` solves the slab's dispersion
    relation with brentq; :meth:`structure` is the slab alone, for a solve of
    it on the ridge's own y grid.
    """

    n_below: float
    n_film: float
    n_above: float
    thickness: float
    film_bottom: float = 0.0

    def te0_index(self, wavelength: float) -> float:
        """Effective index of the slab's TE0 mode (E parallel to the layers)."""
        return self.index(wavelength, order=0, polarization="TE")

    def index(self, wavelength: float, order: int = 0, polarization: str = "TE") -> float:
        """Effective index of the slab mode of the given order, from
        ``k d = m pi + atan(r_b g_b / k) + atan(r_a g_a / k)`` with the transverse
        wavenumbers ``k`` in the film and ``g`` in the claddings, and ``r = 1``
        (TE) or the film-to-cladding permittivity ratio (TM)."""
        k0 = 2.0 * math.pi / wavelength
        nf, nb, na, d = self.n_film, self.n_below, self.n_above, self.thickness
        low = max(nb, na)
        te = polarization == "TE"

        def mismatch(neff: float) -> float:
            kappa = k0 * math.sqrt(max(nf * nf - neff * neff, 0.0))
            gb = k0 * math.sqrt(max(neff * neff - nb * nb, 0.0))
            ga = k0 * math.sqrt(max(neff * neff - na * na, 0.0))
            rb = 1.0 if te else (nf / nb) ** 2
            ra = 1.0 if te else (nf / na) ** 2
            return kappa * d - order * math.pi - math.atan(rb * gb / kappa) - math.atan(ra * ga / kappa)

        span = nf - low
        lo, hi = low + 1e-12 * span, nf - 1e-12 * span
        if mismatch(lo) <= 0.0:
            raise ValueError(f"the slab has no {polarization}{order} mode at {wavelength} um")
        return float(brentq(mismatch, lo, hi, xtol=1e-14, rtol=1e-14))

    def structure(self, y_span: tuple[float, float]) -> Structure:
        """The slab alone over `y_span`, x-invariant (for a grid of one cell along x)."""
        top = self.film_bottom + self.thickness
        return Structure(Material(self.n_above), [
            Rectangle.from_bounds((-0.5, 0.5), (y_span[0], self.film_bottom), Material(self.n_below)),
            Rectangle.from_bounds((-0.5, 0.5), (self.film_bottom, top), Material(self.n_film)),
        ], name="slab")


@dataclass(frozen=True, eq=False)
class SearchCase:
    """One cross-section of the benchmark set.

    Attributes
    ----------
    name : str
        Short identifier (a table row).
    kind : str
        What sort of guide it is, in a few words.
    structure : Structure
    grid : Grid
    wavelength : float
        Micrometres.
    options : tuple of (str, object)
        Keyword arguments of ``tessaline.solve`` besides the defaults
        (see :attr:`solve_options`). Every case but the README strip fixes
        its PML in cells, so that the operator does not change with the
        solver's default PML.
    expected : str
        What the physics leads one to expect, in words.
    guided : bool
        False for the case built to have no guided mode at all.
    slab : LateralSlab or None
        For a rib: its slab, whose TE0 index (the higher of the closed form's
        and the slab's own solve on the same y grid) is the guided threshold
        instead of the highest index inside the PML.
    search_top : float or None
        Upper end of the reference search in effective index; by default just
        above the highest real index of the materials. Plasmonic modes can lie
        above it.
    """

    name: str
    kind: str
    structure: Structure
    grid: Grid
    wavelength: float = 1.55
    options: tuple[tuple[str, Any], ...] = ()
    expected: str = ""
    guided: bool = True
    slab: LateralSlab | None = None
    search_top: float | None = None

    @property
    def solve_options(self) -> dict[str, Any]:
        """Keyword arguments for ``tessaline.solve`` and ``tessaline.ModeSolver``."""
        return dict(self.options)


def _strip() -> SearchCase:
    return SearchCase(
        name="strip", kind="Si strip 0.5x0.22 in SiO2 (README)",
        structure=examples.silicon_strip(), grid=examples.strip_grid(100),
        expected="TE0 and TM0")


def _rib() -> SearchCase:
    width, height, slab = 0.5, 0.22, 0.09
    structure = Structure(AIR, [
        Rectangle.from_bounds((-2.0, 2.0), (-1.4, 0.0), SILICA),
        Rectangle.from_bounds((-2.0, 2.0), (0.0, slab), SILICON),
        Rectangle.from_bounds((-width / 2, width / 2), (0.0, height), SILICON),
    ], name="silicon rib")
    return SearchCase(
        name="rib", kind="Si rib 0.5x0.22, 0.09 slab, SiO2/air",
        structure=structure, grid=Grid.uniform((-2.0, 2.0), (-1.4, 1.4), cells=(160, 112)),
        options=(("pml", 12),), slab=LateralSlab(1.444, 3.48, 1.0, slab, film_bottom=0.0),
        expected="TE0 near 2.53; guided only above the slab's TE0 index (the slab runs into the PML)")


def _wire_in_air() -> SearchCase:
    structure = Structure(AIR, [Rectangle((0.0, 0.0), (0.45, 0.22), SILICON)], name="silicon wire in air")
    return SearchCase(
        name="wire-air", kind="Si wire 0.45x0.22 in air",
        structure=structure, grid=Grid.uniform((-1.25, 1.25), (-1.25, 1.25), cells=(120, 120)),
        options=(("pml", 12),),
        expected="TE0 (TM0 too if it stays inside the window)")


def _slot_rails(gap: float = 0.1, rail: tuple[float, float] = (0.18, 0.22)) -> list[Rectangle]:
    offset = 0.5 * (gap + rail[0])
    return [Rectangle((-offset, 0.0), rail, SILICON), Rectangle((offset, 0.0), rail, SILICON)]


def _slot_grid() -> Grid:
    return Grid.refined((-2.0, 2.0), (-2.0, 2.0), coarse=0.05, fine=0.01,
                        x_intervals=[(-0.23, 0.23)], y_intervals=[(-0.11, 0.11)])


def _slot() -> SearchCase:
    return SearchCase(
        name="slot", kind="Si slot, 2 rails 0.18x0.22, gap 0.1, SiO2",
        structure=Structure(SILICA, _slot_rails(), name="slot waveguide"), grid=_slot_grid(),
        options=(("pml", 12),),
        expected="the TE slot supermode (E across the gap), maybe a TM supermode")


def _multimode() -> SearchCase:
    structure = Structure(SILICA, [Rectangle((0.0, 0.0), (2.0, 0.22), SILICON)], name="wide strip")
    return SearchCase(
        name="multimode", kind="Si strip 2.0x0.22 in SiO2",
        structure=structure, grid=Grid.uniform((-2.5, 2.5), (-1.5, 1.5), cells=(200, 100)),
        options=(("pml", 12),),
        expected="several TE modes and a few TM modes, the last ones near cut-off")


def _coupler() -> SearchCase:
    offset = 0.5 * (0.2 + 0.45)
    structure = Structure(SILICA, [Rectangle((-offset, 0.0), (0.45, 0.22), SILICON),
                                   Rectangle((offset, 0.0), (0.45, 0.22), SILICON)], name="directional coupler")
    return SearchCase(
        name="coupler", kind="2 Si strips 0.45x0.22, gap 0.2, SiO2",
        structure=structure, grid=Grid.uniform((-2.0, 2.0), (-1.5, 1.5), cells=(160, 100)),
        options=(("pml", 12),),
        expected="even and odd TE supermodes, even and odd TM supermodes (the odd TM one may be cut off)")


def _nitride() -> SearchCase:
    structure = Structure(SILICA, [Rectangle((0.0, 0.0), (1.0, 0.4), NITRIDE)], name="nitride strip")
    return SearchCase(
        name="nitride", kind="Si3N4 strip 1.0x0.4 (n 1.99) in SiO2",
        structure=structure, grid=Grid.uniform((-2.5, 2.5), (-2.0, 2.0), cells=(125, 100)),
        options=(("pml", 12),),
        expected="TE0 and TM0, low contrast")


def _fibre() -> SearchCase:
    structure = Structure(Material(1.44, name="clad"), [Circle((0.0, 0.0), 2.0, Material(1.45, name="core"))],
                          name="step-index fibre")
    return SearchCase(
        name="fibre", kind="fibre core r=2, n 1.45/1.44",
        structure=structure, grid=Grid.uniform((-15.0, 15.0), (-15.0, 15.0), cells=(120, 120)),
        options=(("pml", 12),),
        expected="the HE11 pair only (V = 1.38 < 2.405), weakly guided and nearly degenerate")


def _gold_stripe() -> SearchCase:
    structure = Structure(SILICA, [Rectangle((0.0, 0.0), (4.0, 0.02), GOLD)], name="gold stripe")
    # The plasmon decays over ~8 um on both sides: a wide window, cells of 4 nm across the film.
    grid = Grid.refined((-40.0, 40.0), (-40.0, 40.0), coarse=1.0, fine=(0.1, 0.004),
                        x_intervals=[(-2.0, 2.0)], y_intervals=[(-0.01, 0.01)], growth=1.3)
    return SearchCase(
        name="gold-LRSPP", kind="Au stripe 4x0.02 in SiO2 (long-range plasmon)",
        structure=structure, grid=grid, options=(("pml", 8),), search_top=3.0,
        expected="long-range plasmon neff ~ 1.4443 + 1.3e-5j, very weakly bound; short-range plasmons above")


def _lossy_strip() -> SearchCase:
    structure = Structure(SILICA, [Rectangle((0.0, 0.0), (0.5, 0.22), LOSSY_SILICON)], name="lossy strip")
    return SearchCase(
        name="lossy-strip", kind="Si strip 0.5x0.22, n 3.48+0.001j, SiO2",
        structure=structure, grid=examples.strip_grid(100),
        options=(("pml", 12),),
        expected="TE0 and TM0 with Im(neff) a little below 0.001 times their confinement")


def _lithium_niobate() -> SearchCase:
    # x-cut film, the guide turned 30 degrees in the film plane away from the
    # crystal's y axis: the extraordinary axis has components along x and z.
    crystal = Material(eps=(LN_EXTRAORDINARY**2, LN_ORDINARY**2, LN_ORDINARY**2), name="LN")
    tilted = crystal.rotated(rotation_matrix(30.0, "y"))
    structure = Structure(AIR, [
        Rectangle.from_bounds((-2.0, 2.0), (-1.6, 0.0), SILICA),
        Rectangle.from_bounds((-0.6, 0.6), (0.0, 0.6), tilted),
    ], name="tilted lithium niobate strip")
    return SearchCase(
        name="LN-tilted", kind="x-cut LN strip 1.2x0.6, axis 30 deg off, SiO2/air",
        structure=structure, grid=Grid.uniform((-2.0, 2.0), (-1.6, 1.6), cells=(100, 80)),
        options=(("pml", 12),),
        expected="TE0 and TM0 (hybrid: off-diagonal eps_xz, tensorial formulation), maybe TE1")


def _unguided_slot(graded: bool) -> SearchCase:
    half = 2.0 if graded else 1.5
    structure = Structure(AIR, [Rectangle.from_bounds((-half, half), (-half, -0.11), SILICA), *_slot_rails()],
                          name="slot on substrate")
    grid = _slot_grid() if graded else Grid.uniform((-half, half), (-half, half), cells=(100, 100))
    return SearchCase(
        name="no-guided-graded" if graded else "no-guided",
        kind="2 rails 0.18x0.22, gap 0.1, on SiO2, air above" + (" (graded grid)" if graded else ""),
        structure=structure, grid=grid, options=(("pml", 12),), guided=False,
        expected="no guided mode (too little silicon for the asymmetric cladding)")


CASES: tuple[SearchCase, ...] = (
    _strip(), _rib(), _wire_in_air(), _slot(), _multimode(), _coupler(), _nitride(), _fibre(), _gold_stripe(),
    _lossy_strip(), _lithium_niobate(), _unguided_slot(graded=False), _unguided_slot(graded=True),
)


def case_by_name(name: str) -> SearchCase:
    """The case called `name`."""
    for case in CASES:
        if case.name == name:
            return case
    raise KeyError(f"no case {name!r}; cases are {[c.name for c in CASES]}")
