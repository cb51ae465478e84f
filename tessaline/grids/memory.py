"""Refusing work that cannot fit in memory, before anything large is allocated.

A grid of many millions of cells is easy to ask for (a step in nanometres
where micrometres were meant, a window far too large) and, with the kernel's
memory overcommit, the allocation itself succeeds and the process is killed
later. Grids, rasters and engine problems therefore count their cells first
and compare what they will need with what the process can still allocate.
"""

from __future__ import annotations

import tessaline._engine as _engine

# eps and mu (3 x 3 complex128 each) of every cell, plus the supersampled
# coverage and intermediate arrays rasterisation holds beside them at its peak.
RASTER_BYTES_PER_CELL = 2 * 9 * 16 * 3
# A grid keeps about ten float64 arrays per axis (edges, centres, widths, steps).
GRID_BYTES_PER_LINE = 10 * 8


def memory_text(value: float) -> str:
    """``"12.3 GiB"`` or ``"480 MiB"``."""
    return f"{value / 2**30:.1f} GiB" if value >= 2**30 else f"{value / 2**20:.0f} MiB"


def require_memory(needed: float, what: str, advice: str = "use a coarser grid or a smaller window") -> None:
    """Raises MemoryError saying how much `what` needs and how much there is,
    when `needed` bytes exceed the memory available to the process."""
    available = _engine.available_memory()
    if needed > available:
        need_text = memory_text(needed)
        if need_text == memory_text(available):
            need_text = f"more than {need_text}"
        raise MemoryError(f"{what} needs about {need_text}, but only {memory_text(available)} of memory "
                          f"are available; {advice}")


def require_memory_for_grid(nx: int, ny: int) -> None:
    """Refuses a grid whose own per-axis arrays cannot fit (a step far too small)."""
    require_memory((float(nx) + float(ny)) * GRID_BYTES_PER_LINE, f"a grid of {nx} x {ny} cells",
                   "check the step sizes: lengths are in micrometres")


def require_memory_for_raster(nx: int, ny: int) -> None:
    """Refuses a grid whose material raster alone cannot fit."""
    require_memory(float(nx) * float(ny) * RASTER_BYTES_PER_CELL, f"rasterising a grid of {nx} x {ny} cells")


def require_memory_for_solve(nx: int, ny: int, tensorial: bool) -> None:
    """Refuses a structure whose raster and operator assembly cannot fit."""
    cells = float(nx) * float(ny)
    needed = cells * RASTER_BYTES_PER_CELL + _engine.assembly_memory_estimate(cells, tensorial)
    require_memory(needed, f"solving on a grid of {nx} x {ny} cells")
