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

try:
    from tessaline import _core, _engine
except ImportError as _error:  # the source checkout's root, with no compiled extension: use the installed copy
    from tessaline._checkout import installed_package

    _installed = installed_package(__name__, __file__, _error)
    _core, _engine = _installed._core, _installed._engine
from tessaline.structure import material_library
from tessaline.structure.dispersion import (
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
from tessaline.structure.geometry import Circle, Ellipse, Polygon, Rectangle, Shape, Structure
from tessaline.grids.grid import Grid
from tessaline.structure.grid_builder import build_grid, grid_layout
from tessaline.structure.materials import AIR, SILICA, SILICON, Material, rotation_matrix
from tessaline.modes.mode_set import Mode, ModeSet
from tessaline.coupling.overlap import coupling_efficiency, gaussian_beam, overlap
from tessaline.structure.profile import Profile
from tessaline.structure.raster import MaterialGrid, rasterize
from tessaline.solver.mode_solver import ModeSolver, solve
from tessaline.sweep import SweepError, SweepResult, sweep_geometry, sweep_wavelengths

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
    "SweepError",
    "SweepResult",
    "Tabulated",
    "_core",
    "_engine",
    "build_grid",
    "coupling_efficiency",
    "gaussian_beam",
    "grid_layout",
    "load",
    "material_library",
    "overlap",
    "rasterize",
    "rotation_matrix",
    "solve",
    "sweep_geometry",
    "sweep_wavelengths",
    "uniaxial",
]
# The one place the version is written: the build reads it from here into the
# distribution's metadata (see [[tool.dynamic-metadata]] in pyproject.toml).
__version__ = "0.1.0"
