"""Convergence studies: effective indices and their error estimates on nested grids, and a plot.

A study runs the nested levels of :mod:`tessaline.accuracy.study` and keeps, for
every mode of the finest level, its index on each level and the extrapolated
value and error estimate after each level; :func:`plot_convergence` draws
them against the number of cells (matplotlib, imported on first use).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessaline.accuracy.study import LevelRecord, _tail, extrapolate
from tessaline.modes.mode_set import ModeSet


@dataclass(frozen=True)
class ConvergenceStudy:
    """The levels of one study.

    Attributes
    ----------
    modes : ModeSet
        The result (extrapolated indices, finest fields).
    cells : ndarray, int, shape (levels,)
        Cells on each level.
    neffs : ndarray, complex, shape (levels, modes)
        Each returned mode's index on each level (NaN where it was not found).
    extrapolated, errors : ndarray, shape (levels, modes)
        Extrapolated index and error estimate using the levels up to each one
        (infinite error on the base level).
    seconds : ndarray, shape (levels,)
        Wall time of each level's solve.
    """

    modes: ModeSet
    cells: NDArray[np.int64]
    neffs: NDArray[np.complex128]
    extrapolated: NDArray[np.complex128]
    errors: NDArray[np.float64]
    seconds: NDArray[np.float64]

    def table(self) -> str:
        """One line per level and mode: cells, raw index, extrapolated index, estimate."""
        lines = [f"{'level':>5}  {'cells':>8}  {'mode':>5}  {'neff':>14}  {'extrapolated':>14}  {'estimate':>9}"]
        for level, cells in enumerate(self.cells):
            for j, mode in enumerate(self.modes):
                lines.append(f"{level:>5}  {cells:>8}  {mode.label:>5}  {self.neffs[level, j].real:>14.10f}  "
                             f"{self.extrapolated[level, j].real:>14.10f}  {self.errors[level, j]:>9.1e}")
        return "\n".join(lines)


def study_of(modes: ModeSet, records: list[LevelRecord], irregular: bool = False) -> ConvergenceStudy:
    count = len(modes)
    neffs = np.array([r.neffs for r in records], dtype=complex).reshape(len(records), count)
    extrapolated = np.full_like(neffs, complex(math.nan))
    errors = np.full(neffs.shape, math.inf)
    factors = [r.factor or 2**r.level for r in records]
    for j in range(count):
        for level in range(len(records)):
            values = _tail(list(neffs[: level + 1, j]))
            if values:
                result = extrapolate(values, irregular, factors[level + 1 - len(values):level + 1])
                extrapolated[level, j] = result.value
                errors[level, j] = result.error
    return ConvergenceStudy(modes, np.array([r.cells for r in records]), neffs, extrapolated, errors,
                            np.array([r.seconds for r in records]))


def plot_convergence(study: ConvergenceStudy, exact: dict[str, float] | None = None, ax: Any = None) -> Any:
    """Plot each mode's distance to its final extrapolated index (or to `exact`) and its estimate against cells.

    Parameters
    ----------
    study : ConvergenceStudy
    exact : dict, optional
        Known exact index per mode label; the distance is then the true error.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes
    """
    import matplotlib.pyplot as plt

    if ax is None:
        _, ax = plt.subplots(figsize=(6, 4))
    for j, mode in enumerate(study.modes):
        reference = (exact or {}).get(mode.label, mode.neff.real)
        raw = np.abs(study.neffs[:, j].real - reference)
        line = ax.loglog(study.cells, np.maximum(raw, 1e-16), "o-", label=f"{mode.label} finest-level error")[0]
        extrapolated = np.abs(study.extrapolated[1:, j].real - reference)
        ax.loglog(study.cells[1:], np.maximum(extrapolated, 1e-16), "s--", color=line.get_color(),
                  label=f"{mode.label} extrapolated error")
        ax.loglog(study.cells[1:], study.errors[1:, j], "v:", color=line.get_color(),
                  label=f"{mode.label} estimate")
    ax.set_xlabel("cells")
    ax.set_ylabel("|neff error|")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small")
    return ax
