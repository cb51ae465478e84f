"""tessaline: a finite-difference frequency-domain optical waveguide mode solver.

The numerical core is the compiled extension :mod:`tessaline._core`.
"""

from tessaline import _core

__all__ = ["_core"]
__version__ = "0.1.0"
