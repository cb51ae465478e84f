"""Built-in example structures."""

from __future__ import annotations

from tessaline.grids.grid import Grid
from tessaline.structure.geometry import Rectangle, Structure
from tessaline.structure.materials import SILICA, SILICON

#: Width and height of the silicon strip core, micrometres.
STRIP_CORE = (0.5, 0.22)
#: Side of the square window around the strip, micrometres (PML included).
STRIP_WINDOW = 3.0


def silicon_strip(width: float = STRIP_CORE[0], height: float = STRIP_CORE[1]) -> Structure:
    """A silicon strip waveguide (n = 3.48) buried in silica (n = 1.444), centred on the origin.

    Parameters
    ----------
    width, height : float
        Core size in micrometres; the default 0.5 x 0.22 um strip guides
        TE0 and TM0 at 1.55 um, and TE1 weakly (neff 1.49): its tail reaches
        the PML of the 3 um :func:`strip_grid` window, which leaves it out.
    """
    return Structure(SILICA, [Rectangle((0.0, 0.0), (width, height), SILICON)], name="silicon strip")


def strip_grid(cells: int = 100, window: float = STRIP_WINDOW) -> Grid:
    """Uniform square grid of ``cells x cells`` over a window centred on the strip."""
    half = 0.5 * window
    return Grid.uniform((-half, half), (-half, half), cells=(cells, cells))

