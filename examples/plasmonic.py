"""A hybrid plasmonic guide: a silicon strip over a thin silica gap on a silver film.

A 300 x 200 nm silicon strip 50 nm above a 100 nm silver film, in silica
(silver from Johnson & Christy's table). The strip's TM-like mode and the
surface plasmon of the silver couple across the gap into a hybrid mode whose
field crowds into the 50 nm of silica between them: an area a fifth of the
diffraction limit, at the cost of the metal's loss, yet it propagates tens of
micrometres. The script compares it with the closed-form plasmon of a flat
silver-silica interface, which is less confined and runs farther.
"""

import cmath
import math
import os
from pathlib import Path

from tessaline import Grid, Rectangle, Structure, material_library, solve

# Set by the gallery's tests: a coarse grid, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTH, GAP = 1.55, 0.05  # micrometres
silver, silica = material_library.AG_JC, material_library.SIO2

hybrid = Structure(silica, [Rectangle((0.0, GAP + 0.1), (0.3, 0.2), material_library.SI),
                            Rectangle((0.0, -0.05), (2.0, 0.1), silver)])
# Fine cells through the metal, the gap and the strip, where the plasmon's field varies over nanometres;
# each interval ends on an interface, so that no cell straddles the silver's surface.
grid = Grid.refined((-2.0, 2.0), (-2.0, 2.0), coarse=0.15 if FAST else 0.1, fine=0.025 if FAST else 0.015,
                    x_intervals=[(-1.0, 1.0)], y_intervals=[(-0.1, 0.0), (0.0, GAP), (GAP, GAP + 0.2)])
modes = solve(hybrid, grid, WAVELENGTH)
hybrid_mode = modes.by_label("TM0")  # the highest mode: bound to the gap, polarised across it
for mode in modes:
    print(f"{mode.label}: neff {mode.neff.real:.4f}{mode.neff.imag:+.2e}j, loss {mode.loss_db_per_cm:.0f} dB/cm, "
          f"area {mode.effective_area:.3f} um^2")
k0 = 2 * math.pi / WAVELENGTH
length = 1 / (2 * k0 * hybrid_mode.neff.imag)  # power falls by 1/e
diffraction = (WAVELENGTH / (2 * silica.at(WAVELENGTH).index.real)) ** 2
print(f"hybrid mode: propagation length {length:.0f} um, area {hybrid_mode.effective_area:.3f} um^2 "
      f"= {hybrid_mode.effective_area / diffraction:.2f} of the diffraction limit (lambda / 2n)^2")

eps_m, eps_d = silver.at(WAVELENGTH).eps[0, 0], silica.at(WAVELENGTH).eps[0, 0]
n_spp = cmath.sqrt(eps_m * eps_d / (eps_m + eps_d))  # flat-interface surface plasmon
print(f"check: a flat silver-silica plasmon has neff {n_spp.real:.4f} and runs {1 / (2 * k0 * n_spp.imag):.0f} um; "
      f"the hybrid mode lies above it (neff {hybrid_mode.neff.real:.4f}), held by the silicon")
OUTPUT.mkdir(parents=True, exist_ok=True)
axes = modes.plot(0)
axes.set(xlim=(-0.6, 0.6), ylim=(-0.3, 0.5))  # around the gap, where the hybrid mode lives
axes.figure.savefig(OUTPUT / "plasmonic.png", dpi=100)
print(f"figure: {OUTPUT / 'plasmonic.png'}")
