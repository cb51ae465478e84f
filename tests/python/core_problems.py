"""Small problem builders for tests that call ``tessaline._core`` directly.

Grid conventions of the core (uniform steps ``dx``, ``dy`` in micrometres): cell
(ix, iy) has index k = iy + ny*ix. Ey and Ez sit on the x nodes ix*dx, Ex and Hz
half a step further; likewise Ex and Ez sit on the y nodes iy*dy and Ey half a
step further. An electric low wall lies on node 0, and the field beyond the last
cell is zero, so with electric walls the box is [0, nx*dx] x [0, ny*dy].
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Callable

C0 = 299792458.0


def vacuum_tensor(n: int) -> list[list[tuple[float, float]]]:
    return diagonal_tensor([1.0] * n, [1.0] * n, [1.0] * n)


def diagonal_tensor(xx, yy, zz) -> list[list[tuple[float, float]]]:
    n = len(xx)
    zero = [(0.0, 0.0)] * n

    def pairs(values):
        return [(complex(v).real, complex(v).imag) for v in values]

    return [pairs(xx), zero, zero, zero, pairs(yy), zero, zero, zero, pairs(zz)]


def full_tensor(per_cell: Callable[[int], list[list[complex]]], n: int) -> list[list[tuple[float, float]]]:
    """Tensor from a function giving the 3x3 nested list of cell k."""
    cells = [per_cell(k) for k in range(n)]
    return [[(complex(c[i][j]).real, complex(c[i][j]).imag) for c in cells] for i in range(3) for j in range(3)]


@dataclass
class Problem:
    nx: int
    ny: int
    dx: float
    dy: float
    eps: list = field(default_factory=list)
    mu: list = field(default_factory=list)
    pmc_x: bool = False
    pmc_y: bool = False

    def args(self, num_modes: int, neff_guess: float, direction: str = "+") -> tuple:
        return (
            self.nx, self.ny, [self.dx] * self.nx, [self.dy] * self.ny, [self.dx] * self.nx, [self.dy] * self.ny,
            self.pmc_x, self.pmc_y, self.eps, self.mu, num_modes, neff_guess, direction,
        )


def uniform_problem(nx: int, ny: int, dx: float, dy: float, eps_of_cell=None) -> Problem:
    """Isotropic problem; eps_of_cell(ix, iy, component) -> permittivity sampled for
    component 'x', 'y' or 'z' at that component's position."""
    xx, yy, zz = [], [], []
    for ix in range(nx):
        for iy in range(ny):
            if eps_of_cell is None:
                xx.append(1.0), yy.append(1.0), zz.append(1.0)
            else:
                xx.append(eps_of_cell(ix, iy, "x"))
                yy.append(eps_of_cell(ix, iy, "y"))
                zz.append(eps_of_cell(ix, iy, "z"))
    n = nx * ny
    return Problem(nx, ny, dx, dy, diagonal_tensor(xx, yy, zz), vacuum_tensor(n))


def component_position(ix: int, iy: int, component: str, dx: float, dy: float) -> tuple[float, float]:
    """Where a field component of cell (ix, iy) lives, in micrometres."""
    if component == "x":
        return (ix + 0.5) * dx, iy * dy
    if component == "y":
        return ix * dx, (iy + 0.5) * dy
    return ix * dx, iy * dy


def k0_of(wavelength_um: float) -> float:
    return 2.0 * math.pi / wavelength_um


def omega_of(wavelength_um: float) -> float:
    return 2.0 * math.pi * C0 / (wavelength_um * 1e-6)


def to_complex(pair) -> complex:
    return complex(pair[0], pair[1])
