"""Fibre-to-chip coupling: a Gaussian fibre mode butt-coupled into a strip and into inverse-taper tips.

A cleaved single-mode fibre (SMF-28: 10.4 um mode-field diameter at 1.55 um)
and a lensed fibre (2.5 um spot) face a silicon strip in silica. The 500 x 220
nm strip's TE0 has a four-hundredth of the fibre mode's area, so butt coupling
loses about 20 dB. An inverse taper narrows the silicon toward the facet until
the mode, near cut-off, spreads into the silica to the beam's size. The
efficiency is the overlap of the two fields (``coupling_efficiency``, at most
1); it peaks at the tip width whose TE0 matches the beam.
"""

import math
import os
from pathlib import Path

import matplotlib.pyplot as plt

from tessaline import Rectangle, Structure, build_grid, coupling_efficiency, gaussian_beam, material_library, solve
from tessaline.plot import plot_mode

# Set by the gallery's tests: a coarse grid and fewer tips, so that the script runs in seconds.
FAST = os.environ.get("TESSALINE_EXAMPLE_FAST") == "1"
OUTPUT = Path(os.environ.get("TESSALINE_EXAMPLE_OUTPUT", "."))
WAVELENGTH = 1.55
WIDTHS = (0.5, 0.16, 0.14) if FAST else (0.5, 0.2, 0.18, 0.16, 0.14, 0.12)  # silicon width at the facet, um
FIBRES = {"SMF-28": 5.2, "lensed": 1.25}  # 1/e field radius of each beam, half its mode-field diameter, um
n_clad = material_library.SIO2.at(WAVELENGTH).index.real

efficiency = {name: [] for name in FIBRES}
tips = {}
for width in WIDTHS:
    tip = Structure(material_library.SIO2, [Rectangle((0.0, 0.0), (width, 0.22), material_library.SI)])
    # build_grid widens the window with the mode's decay length, which grows fast near cut-off.
    te0 = solve(tip, build_grid(tip, WAVELENGTH, resolution=10 if FAST else 20), WAVELENGTH).by_label("TE0")
    tips[width] = tip, te0
    for name, waist in FIBRES.items():
        beam = gaussian_beam(waist, polarisation="x", wavelength=WAVELENGTH, n=n_clad)
        efficiency[name].append(coupling_efficiency(beam, te0))
    print(f"width {1e3 * width:.0f} nm: TE0 neff {te0.neff.real:.4f}, area {te0.effective_area:.2f} um^2, "
          + ", ".join(f"{name} {-10 * math.log10(eta[-1]):.2f} dB" for name, eta in efficiency.items()))
print(f"check: a cleaved SMF-28 on the 500 nm strip loses {-10 * math.log10(efficiency['SMF-28'][0]):.1f} dB "
      "(direct butt coupling to a silicon wire: about 20 dB)")

best = WIDTHS[max(range(len(WIDTHS)), key=lambda i: efficiency["SMF-28"][i])]
print(f"best tip for SMF-28: {1e3 * best:.0f} nm, efficiency {max(efficiency['SMF-28']):.3f}")
figure, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
for name, eta in efficiency.items():
    left.plot([1e3 * w for w in WIDTHS], eta, marker="o", label=name)
left.set(xlabel="silicon width at the facet (nm)", ylabel="coupling efficiency", title="butt coupling, TE0")
left.legend()
plot_mode(tips[best][1], structure=tips[best][0], ax=right)
right.set(xlim=(-8, 8), ylim=(-6, 6))  # the SMF-28 beam's extent: its 1/e^2 intensity radius is 5.2 um
figure.tight_layout()
OUTPUT.mkdir(parents=True, exist_ok=True)
figure.savefig(OUTPUT / "fibre_to_chip.png", dpi=100)
print(f"figure: {OUTPUT / 'fibre_to_chip.png'}")
