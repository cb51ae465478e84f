"""A wavelength sweep of a silicon strip: effective index, group index and dispersion.

The 500 x 220 nm silicon strip in silica, from 1.45 to 1.65 um, its materials
dispersive (Sellmeier fits of the material library). ``ModeSolver.sweep``
follows each mode from point to point by its fields; from the curves come the
group index ng = neff - lambda dneff/dlambda and the dispersion
D = -(lambda / c) d^2 neff / dlambda^2. The strip's ng is far above its neff
(about 4.2 against 2.4), as the mode's confinement changes strongly with the
wavelength; the mode's own ng, from its fields and the materials' dispersion,
checks the one from the curve.
"""

import os
from pathlib import Path

import numpy as np

from tessaline import ModeSolver, Rectangle, Structure, build_grid, material_library

# Set by the gallery's tests: a coarse grid and five wavelengths, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTHS = np.linspace(1.45, 1.65, 5 if FAST else 11)  # micrometres

strip = Structure(material_library.SIO2, [Rectangle((0.0, 0.0), (0.5, 0.22), material_library.SI)])
grid = build_grid(strip, 1.55, resolution=10 if FAST else 20)
result = ModeSolver(strip, grid).sweep(WAVELENGTHS, num_modes=2, progress_bar=False)  # TE0 and TM0
print(f"{'lambda um':>9}" + "".join(f"{label + ' ' + q:>12}" for label in result.labels for q in ("neff", "ng", "D")))
for p, wavelength in enumerate(result.wavelength):
    print(f"{wavelength:9.3f}" + "".join(f"{result.neff[p, t].real:12.5f}{result.group_index_fd[p, t]:12.4f}"
                                         f"{result.dispersion_ps_nm_km[p, t]:12.0f}" for t in range(result.tracks)))
print("D in ps/(nm km)")
middle, te0 = len(WAVELENGTHS) // 2, result.track("TE0")
print(f"TE0 at {result.wavelength[middle]:.2f} um: ng {result.group_index_fd[middle, te0]:.4f} from the curve, "
      f"{result.group_index[middle, te0]:.4f} from the mode's fields; "
      f"beta2 {result.beta2_ps2_per_km[middle, te0]:.0f} ps^2/km")
print("check: measured 500 x 220 nm strips have ng of about 4.2 near 1.55 um")
OUTPUT.mkdir(parents=True, exist_ok=True)
result.plot(OUTPUT / "dispersion_sweep.png")
print(f"figure: {OUTPUT / 'dispersion_sweep.png'}")
