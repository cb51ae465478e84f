"""Waveguide cross-sections from gdsfactory: a strip, a rib and a strip with slanted sidewalls.

Each cross-section comes from gdsfactory (a cross-section spec, or a component
cut across), a gdsfactory LayerStack says how thick each layer is and what it
is made of, and tessaline solves the result. Lengths are micrometres in both.
Needs ``pip install tessaline[gdsfactory,plot]``.

The figures go to the directory named by TESSALINE_EXAMPLE_OUTPUT, or the
current directory.
"""

import os
from pathlib import Path

import gdsfactory as gf
from gdsfactory.technology import LayerLevel, LayerStack

from tessaline import Grid, solve
from tessaline.io.gdsfactory import structure_from_gdsfactory
from tessaline.plot import save_mode_png

gf.gpdk.PDK.activate()

# 220 nm silicon on the waveguide layer, and a 90 nm slab on the rib's slab layer;
# "si" is tessaline's dispersive silicon, and the background silica.
core = LayerLevel(layer="WG", thickness=0.22, zmin=0.0, material="si")
slab = LayerLevel(layer="SLAB90", thickness=0.09, zmin=0.0, material="si")
# An etched ridge: walls 10 degrees off vertical, the drawn width at mid-height.
slanted = core.model_copy(update={"sidewall_angle": 10.0, "width_to_z": 0.5})

cross_sections = {
    "strip": structure_from_gdsfactory(gf.cross_section.strip(width=0.5), LayerStack(layers={"core": core})),
    "rib": structure_from_gdsfactory(gf.cross_section.rib(width=0.5),
                                     LayerStack(layers={"core": core, "slab": slab})),
    # A component works too: this straight is cut across at x = 5 um.
    "slanted": structure_from_gdsfactory(gf.components.straight(length=10.0, width=0.5),
                                         LayerStack(layers={"core": slanted}), x=5.0),
}

# A coarse grid, enough for three digits of neff and a picture.
grid = Grid.uniform((-1.5, 1.5), (-0.9, 1.1), cells=(60, 40))
output = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
output.mkdir(parents=True, exist_ok=True)

for name, structure in cross_sections.items():
    te0 = solve(structure, grid, wavelength=1.55, num_modes=2).by_label("TE0")
    print(f"{name:8s} TE0 neff {te0.neff.real:.4f}")
    save_mode_png(te0, str(output / f"gdsfactory_{name}.png"), structure=structure)
