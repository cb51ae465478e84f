"""A shallow-etched silicon rib: guided TE modes and leaky TM modes.

220 nm of silicon etched 70 nm deep into a 1 um rib, in silica. The 150 nm slab
left on both sides runs into the PML, so it is the cladding: a mode is guided
only above the slab's own TE0 index. The rib's TE modes are; its TM modes lie
below it, couple to the slab's TE mode at the rib's edges and leak sideways
(hundreds of dB/cm), so they are returned as leaky (LTM0, ...). The script
checks the slab index against the symmetric slab's TE dispersion relation.
The same rib is examples/rib.toml, for ``python -m tessaline solve``.
"""

import math
import os
from pathlib import Path

from scipy.optimize import brentq

from tessaline import Grid, Rectangle, Structure, material_library, solve

# Set by the gallery's tests: a coarse grid, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTH, WIDTH, HEIGHT, SLAB = 1.55, 1.0, 0.22, 0.15  # micrometres

si, sio2 = material_library.SI, material_library.SIO2
rib = Structure(sio2, [Rectangle((0.0, SLAB / 2), (8.0, SLAB), si), Rectangle((0.0, HEIGHT / 2), (WIDTH, HEIGHT), si)])
# Fine steps across the silicon's height, where the fields vary fastest.
grid = Grid.refined((-2.5, 2.5), (-1.2, 1.6), coarse=0.1 if FAST else 0.05, fine=(0.05, 0.025 if FAST else 0.0125),
                    y_intervals=[(0.0, HEIGHT)])
modes = solve(rib, grid, WAVELENGTH)
for mode in modes:  # a loss within the truncation floor is the PML's, not the rib's: shown as "< floor"
    loss = f"{mode.loss_db_per_cm:.3g}" if mode.loss_resolved else f"< {mode.loss_floor_db_per_cm:.2g}"
    print(f"{mode.label:5s} {mode.kind:7s} neff {mode.neff.real:.5f}  loss {loss} dB/cm")


def slab_te0(n_core: float, n_clad: float, thickness: float) -> float:
    """TE0 index of a symmetric slab: tan(kappa d / 2) = gamma / kappa."""
    k0 = 2 * math.pi / WAVELENGTH

    def mismatch(n: float) -> float:
        kappa, gamma = k0 * math.sqrt(n_core**2 - n**2), k0 * math.sqrt(n**2 - n_clad**2)
        return math.tan(kappa * thickness / 2) - gamma / kappa

    return brentq(mismatch, n_clad + 1e-9, n_clad + (n_core - n_clad) * 0.999)


exact = slab_te0(si.at(WAVELENGTH).index.real, sio2.at(WAVELENGTH).index.real, SLAB)
print(f"slab TE0 index: {modes.cladding_index:.4f} from the solver, {exact:.4f} from the slab's dispersion relation")
OUTPUT.mkdir(parents=True, exist_ok=True)
modes.plot_all().savefig(OUTPUT / "rib.png", dpi=100)
print(f"figure: {OUTPUT / 'rib.png'}")
