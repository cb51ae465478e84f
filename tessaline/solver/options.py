"""The options of a solver, listed once.

:class:`SolveOptions` holds the ten keyword options of :class:`~tessaline.ModeSolver`
(and of :func:`~tessaline.solve`) as given, so that the accuracy study's level
solvers, the sweeps' worker processes and the command line pass them on as one
value instead of ten names.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any

SymmetryArgument = dict[str, str | None] | tuple[str | None, str | None] | None


@dataclass(frozen=True)
class SolveOptions:
    """The keyword options of :class:`~tessaline.ModeSolver`, as given (checked by the solver).

    See :class:`~tessaline.ModeSolver` for each one.
    """

    pml: int | tuple[int, int] | None = None
    pml_thickness: float | tuple[float, float] | None = None
    walls: tuple[str, str] = ("electric", "electric")
    pml_low: tuple[bool, bool] = (True, True)
    formulation: str = "auto"
    averaging: bool | str = True
    krylov_dim: int | None = None
    symmetry: SymmetryArgument = None
    bend_radius: float | None = None
    bend_axis: str = "x"

    def as_dict(self) -> dict[str, Any]:
        """The options as keyword arguments of :class:`~tessaline.ModeSolver`."""
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self)}
