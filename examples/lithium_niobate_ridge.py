"""An x-cut thin-film lithium-niobate ridge: TE and TM modes of a birefringent guide.

A 600 nm LiNbO3 film on silica, etched 300 nm into a 1.2 um ridge with 60 degree
sidewalls, under air. In x-cut film the crystal's c axis lies in the plane: a
guide running along the crystal's y axis has it across the guide (along x
here), so TE modes see the extraordinary index n_e and TM modes the ordinary
n_o (the orientation of electro-optic modulators, which use r33 with TE light).
Turning the guide in the film by 90 degrees puts the c axis along the guide: a
rotation of the material about the film's normal (y), after which both
polarisations see n_o and TE0's index rises by a good part of n_o - n_e. The
slab left by the etch runs into the PML, so modes below its TE0 are leaky.
"""

import math
import os
from pathlib import Path

import matplotlib.pyplot as plt

from tessaline import AIR, Grid, Polygon, Rectangle, Structure, material_library, rotation_matrix, solve
from tessaline.plot import plot_index

# Set by the gallery's tests: a coarse grid, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTH, FILM, ETCH, TOP, SIDEWALL = 1.55, 0.6, 0.3, 1.2, 60.0  # um, um, um, um, degrees
SLAB = FILM - ETCH
FOOT = TOP / 2 + ETCH / math.tan(math.radians(SIDEWALL))  # half width at the ridge's foot


def ridge(crystal):
    """The etched film of `crystal` on its silica substrate, under air."""
    trapezoid = Polygon([(-FOOT, SLAB), (FOOT, SLAB), (TOP / 2, FILM), (-TOP / 2, FILM)], crystal)
    return Structure(AIR, [Rectangle((0.0, -2.5), (30.0, 5.0), material_library.SIO2),
                           Rectangle((0.0, SLAB / 2), (30.0, SLAB), crystal), trapezoid])


x_cut = material_library.lithium_niobate("x")  # c axis along x: the guide runs along the crystal's y
orientations = {"c across the guide": x_cut, "c along the guide": x_cut.rotated(rotation_matrix(90.0, "y"))}
grid = Grid.refined((-3.0, 3.0), (-1.5, 2.0), coarse=0.15 if FAST else 0.08, fine=0.05 if FAST else 0.02,
                    x_intervals=[(-FOOT, FOOT)], y_intervals=[(0.0, FILM)])
results = {name: solve(ridge(crystal), grid, WAVELENGTH) for name, crystal in orientations.items()}
for name, modes in results.items():
    print(f"{name} ({modes.formulation}): " + ", ".join(f"{m.label} {m.neff.real:.4f}" for m in modes))
n_o, n_e = (material_library.get(f"LiNbO3 ({axis})").at(WAVELENGTH).index.real for axis in "oe")
rise = results["c along the guide"].by_label("TE0").neff.real - results["c across the guide"].by_label("TE0").neff.real
print(f"check: turning the guide raises TE0 by {rise:.4f}; the crystal's n_o - n_e is {n_o - n_e:.4f}")

figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
# The mode set's own raster: the dispersive materials taken at the solve's wavelength.
plot_index(results["c across the guide"].structure, ax=left, title="n_xx, c axis across the guide")
results["c across the guide"].plot(0, ax=right)
figure.tight_layout()
OUTPUT.mkdir(parents=True, exist_ok=True)
figure.savefig(OUTPUT / "lithium_niobate_ridge.png", dpi=100)
print(f"figure: {OUTPUT / 'lithium_niobate_ridge.png'}")
