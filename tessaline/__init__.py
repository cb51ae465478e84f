"""tessaline: a finite-difference frequency-domain optical waveguide mode solver.

Build a cross-section from materials and shapes, choose a grid, and solve::

    from tessaline import Grid, Material, Rectangle, Structure, solve

    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48))])
    grid = Grid.uniform((-1.5, 1.5), (-1.5, 1.5), cells=(100, 100))
    modes = solve(strip, grid, wavelength=1.55)
    print(modes)

What is here, layer by layer (each imports only the layers below it):

Solving
    solve, ModeSolver -- the modes of a cross-section at a wavelength (:mod:`tessaline.solver`)
    convergence_study -- an ``accuracy=`` solve with every level kept
    sweep_wavelengths, sweep_geometry, SweepResult, SweepError, SweepInterrupted -- tracked sweeps
    (:mod:`tessaline.sweep`)
Results
    Mode, ModeSet -- modes with fields, indices, losses and diagnostics (:mod:`tessaline.modes`)
    load -- a mode set or a sweep written by ``ModeSet.save`` or ``SweepResult.save``
    overlap, coupling_efficiency, gaussian_beam, user_field -- overlaps and beams (:mod:`tessaline.coupling`)
    unfold -- the whole window's fields of a mode solved with a symmetry plane
Cross-sections
    Material, rotation_matrix, AIR, SILICA, SILICON, material_library, dispersion models
    (Sellmeier, Cauchy, DrudeLorentz, Lorentz, Tabulated, FunctionModel, Constant,
    Anisotropic, uniaxial) -- :mod:`tessaline.structure`
    Rectangle, Circle, Ellipse, Polygon, Shape, Structure, Profile -- geometry
    MaterialGrid, rasterize -- the structure sampled on a grid
    Grid (:mod:`tessaline.grids`), build_grid, grid_layout -- windows and grids built for a structure;
    PmlWarning -- a PML given in cells that is thin for the wavelength
    structure_from_gdsfactory -- a gdsfactory cross-section or a component cut across, with its
    layer stack (:mod:`tessaline.io.gdsfactory`)
Underneath
    :mod:`tessaline.engine` (the compiled problem, the plan and the session of a solve),
    :mod:`tessaline.search` (requests, classification, labels and notes),
    :mod:`tessaline.postprocess` (group index, loss floor), :mod:`tessaline.fields`
    (field products, interpolation, the mode matcher), :mod:`tessaline.accuracy`
    (nested grids and extrapolation), :mod:`tessaline.plot` and :mod:`tessaline.io`
    (mode files, structure files, the command line).

Solves run on the compiled engine ``tessaline._engine`` (see :mod:`tessaline.engine`);
``tessaline._core`` is the stable low-level module with tuple arguments, kept for
direct use. Neither is part of ``__all__``; both stay importable.
"""

try:
    from tessaline import _core, _engine
except ImportError as _error:  # the source checkout's root, with no compiled extension: use the installed copy
    from tessaline._checkout import installed_package

    _installed = installed_package(__name__, __file__, _error)
    _core, _engine = _installed._core, _installed._engine
from tessaline.coupling.overlaps import coupling_efficiency, gaussian_beam, overlap, user_field
from tessaline.engine.symmetry import unfold
from tessaline.grids.checks import PmlWarning
from tessaline.grids.grid import Grid
from tessaline.io.gdsfactory import structure_from_gdsfactory
from tessaline.modes.mode_set import Mode, ModeSet
from tessaline.solver import ModeSolver, convergence_study, solve
from tessaline.structure import dispersion, material_library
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
from tessaline.structure.grid_builder import build_grid, grid_layout
from tessaline.structure.materials import AIR, SILICA, SILICON, Material, rotation_matrix
from tessaline.structure.profile import Profile
from tessaline.structure.raster import MaterialGrid, rasterize
from tessaline.sweep import SweepError, SweepInterrupted, SweepResult, sweep_geometry, sweep_wavelengths
from tessaline.sweep.result import load_result

# Read a mode set or a sweep written by ModeSet.save or SweepResult.save (.npz, .h5 or .hdf5).
load = load_result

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
    "PmlWarning",
    "Polygon",
    "Profile",
    "Rectangle",
    "Sellmeier",
    "Shape",
    "Structure",
    "SweepError",
    "SweepInterrupted",
    "SweepResult",
    "Tabulated",
    "build_grid",
    "convergence_study",
    "coupling_efficiency",
    "dispersion",
    "gaussian_beam",
    "grid_layout",
    "load",
    "material_library",
    "overlap",
    "rasterize",
    "rotation_matrix",
    "solve",
    "structure_from_gdsfactory",
    "sweep_geometry",
    "sweep_wavelengths",
    "uniaxial",
    "unfold",
    "user_field",
]
# The one place the version is written: the build reads it from here into the
# distribution's metadata (see [[tool.dynamic-metadata]] in pyproject.toml).
__version__ = "0.1.0"
