"""A directional coupler: two silicon strips, their supermodes and the coupling length.

Two 500 x 220 nm silicon strips in silica, side by side. Their modes combine
into even and odd supermodes whose indices split by dn; light launched into one
strip beats between them and crosses fully into the other after the coupling
length L = lambda / (2 dn) (half of it makes a 3 dB splitter). The split comes
from the overlap of one strip's evanescent tail with the other, so L grows as
exp(gamma gap), gamma = k0 sqrt(neff^2 - n_clad^2) being the tail's decay rate:
the script checks that growth against a single strip's TE0.
"""

import math
import os
from pathlib import Path

from tessaline import Rectangle, Structure, build_grid, material_library, solve

# Set by the gallery's tests: a coarser grid and two gaps, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTH, WIDTH, HEIGHT = 1.55, 0.5, 0.22  # micrometres
GAPS = (0.2, 0.3) if FAST else (0.1, 0.2, 0.3)
RESOLUTION = 10 if FAST else 20  # cells per wavelength in silicon at the interfaces
si, sio2 = material_library.SI, material_library.SIO2


def coupler(gap: float) -> Structure:
    """Two strips `gap` um apart, symmetric about x = 0."""
    offset = (WIDTH + gap) / 2
    return Structure(sio2, [Rectangle((x, 0.0), (WIDTH, HEIGHT), si) for x in (-offset, offset)])


lengths = {}
for gap in GAPS:
    # A grid built for the structure: every edge of both strips on a cell edge, whatever the gap.
    modes = solve(coupler(gap), build_grid(coupler(gap), WAVELENGTH, resolution=RESOLUTION), WAVELENGTH)
    lengths[gap] = modes.coupling_length("TE")
    print(f"gap {1e3 * gap:.0f} nm: supermodes {', '.join(f'{m.label} {m.neff.real:.5f}' for m in modes)}")
    print(f"    coupling length TE {lengths[gap]:.1f} um (3 dB at {lengths[gap] / 2:.1f} um), "
          f"TM {modes.coupling_length('TM'):.1f} um")
    if gap == GAPS[0]:
        OUTPUT.mkdir(parents=True, exist_ok=True)
        modes.plot_all("ex", part="real").savefig(OUTPUT / "directional_coupler.png", dpi=100)

single = Structure(sio2, [Rectangle((0.0, 0.0), (WIDTH, HEIGHT), si)])
te0 = solve(single, build_grid(single, WAVELENGTH, resolution=RESOLUTION), WAVELENGTH).by_label("TE0")
gamma = 2 * math.pi / WAVELENGTH * math.sqrt(te0.neff.real**2 - sio2.at(WAVELENGTH).index.real**2)
growth = (lengths[GAPS[-1]] / lengths[GAPS[0]]) ** (0.1 / (GAPS[-1] - GAPS[0]))
print(f"check: L grows {growth:.2f}x per 100 nm of gap; one strip's tail decays {math.exp(0.1 * gamma):.2f}x "
      "per 100 nm")
print(f"figure: {OUTPUT / 'directional_coupler.png'}")
