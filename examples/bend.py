"""A bent silicon strip: radiation loss per 90 degrees and the outward shift of the mode.

The 500 x 220 nm silicon strip in silica, bent with radii from 1 to 3 um. In
the bend's own coordinates (``bend_radius=R``, centre of curvature at x = -R)
the index grows outward as n (1 + x/R): past the radiation caustic the
cladding's local index exceeds the mode's, and the field leaks out through the
outer PML. The loss falls exponentially with the radius, and the mode moves
toward the outer edge as the bend tightens. The outer PML begins about 2 um
outward, beyond the caustic R (neff / n_clad - 1) of every radius here, so it
absorbs only what has already radiated.
"""

import math
import os
from pathlib import Path

from tessaline import Grid, Rectangle, Structure, material_library, solve
from tessaline.plot import save_mode_png

# Set by the gallery's tests: a coarse grid and fewer radii, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTH = 1.55
RADII = (1.0, 2.0) if FAST else (1.0, 1.5, 2.0, 2.5)  # micrometres

strip = Structure(material_library.SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), material_library.SI)])
# The inner edge stays outside the centre of curvature of the tightest bend (x = -1 um).
grid = Grid.uniform((-0.9, 2.6), (-1.2, 1.2), cells=(60, 45) if FAST else (100, 75))
losses = {}
OUTPUT.mkdir(parents=True, exist_ok=True)
for radius in RADII:
    te0 = solve(strip, grid, WAVELENGTH, bend_radius=radius).by_label("TE0")
    losses[radius] = te0.loss_db_per_90deg
    loss = f"{te0.loss_db_per_90deg:.3g}" if te0.loss_resolved else "below the floor"
    print(f"R = {radius:g} um: TE0 neff {te0.neff.real:.5f}, loss {loss} dB/90deg, "
          f"field shift {1e3 * te0.field_shift:+.0f} nm")
    if radius == RADII[0]:
        save_mode_png(te0, str(OUTPUT / "bend.png"), structure=strip)
# The exponential law: the loss per quarter turn drops by a constant factor per micrometre of radius.
first, last = RADII[0], RADII[-1]
rate = math.log(losses[first] / losses[last]) / (last - first)
print(f"loss falls by a factor {math.exp(rate):.0f} per um of radius (e-fold every {1e3 / rate:.0f} nm)")
print(f"check: at R = 1 um a 500 x 220 nm strip loses of order 0.01-0.1 dB per 90deg; here {losses[first]:.3g} dB")
print(f"figure: {OUTPUT / 'bend.png'}")
