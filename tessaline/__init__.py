"""tessaline: a finite-difference frequency-domain optical waveguide mode solver.

Build a cross-section from materials and shapes, choose a grid, and solve::

    from tessaline import Grid, Material, Rectangle, Structure, solve

    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48))])
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(100, 100))
    modes = solve(strip, grid, wavelength=1.55)
    print(modes)

Solves run on the compiled engine :mod:`tessaline._engine` (see
:mod:`tessaline.engine`); :mod:`tessaline._core` is the stable low-level
module with tuple arguments, kept for direct use.
"""

from tessaline import _core, _engine, material_library
from tessaline.dispersion import (
    Anisotropic,
    Cauchy,
    Constant,
    DrudeLorentz,
    FunctionModel,
    Lorentz,
    Sellmeier,
    Tabulated,
    uniaxial,
)
from tessaline.geometry import Circle, Ellipse, Polygon, Rectangle, Shape, Structure
from tessaline.grid import Grid
from tessaline.materials import AIR, SILICA, SILICON, Material, rotation_matrix
from tessaline.modes import Mode, ModeSet
from tessaline.overlap import coupling_efficiency, gaussian_beam, overlap
from tessaline.profile import Profile
from tessaline.raster import MaterialGrid, rasterize
from tessaline.solver import ModeSolver, solve

# Read a mode set written by ModeSet.save (.npz, .h5 or .hdf5).
load = ModeSet.load

__all__ = [
    "AIR",
    "SILICA",
    "SILICON",
    "Anisotropic",
    "Cauchy",
    "Circle",
    "Constant",
    "DrudeLorentz",
    "Ellipse",
    "FunctionModel",
    "Grid",
    "Lorentz",
    "Material",
    "MaterialGrid",
    "Mode",
    "ModeSet",
    "ModeSolver",
    "Polygon",
    "Profile",
    "Rectangle",
    "Sellmeier",
    "Shape",
    "Structure",
    "Tabulated",
    "_core",
    "_engine",
    "coupling_efficiency",
    "gaussian_beam",
    "load",
    "material_library",
    "overlap",
    "rasterize",
    "rotation_matrix",
    "solve",
    "uniaxial",
]
# The one place the version is written: the build reads it from here into the
# distribution's metadata (see [[tool.dynamic-metadata]] in pyproject.toml).
__version__ = "0.1.0"
