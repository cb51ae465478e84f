"""Built-in dispersive materials: the ones integrated photonics uses most.

Each entry is a :class:`~tessaline.structure.materials.Material` over a model of
:mod:`tessaline.structure.dispersion`, with the coefficients as published, the
wavelength range they hold over (micrometres; :meth:`Material.at
<tessaline.structure.materials.Material.at>` refuses a wavelength outside it unless
``allow_extrapolation=True``) and the source:

=====================  ==============================  ============  =========================================
name                   model                           range (um)    source
=====================  ==============================  ============  =========================================
``SI``                 Sellmeier, 3 terms              1.36-11       Salzberg & Villa, JOSA 47, 244 (1957)
``SIO2``               Sellmeier, 3 terms              0.21-3.71     Malitson, JOSA 55, 1205 (1965)
``SI3N4``              Sellmeier, 2 terms              0.31-5.504    Luke et al., Opt. Lett. 40, 4823 (2015)
``LINBO3_ORDINARY``    Sellmeier, 3 terms              0.4-5.0       Zelmon et al., JOSA B 14, 3319 (1997)
``LINBO3_EXTRAORDINARY``  Sellmeier, 3 terms           0.4-5.0       Zelmon et al., JOSA B 14, 3319 (1997)
``LINBO3``             uniaxial, c axis along x        0.4-5.0       Zelmon et al. (both indices)
``INP``                Sellmeier with constant term    0.95-10       Pettit & Turner, J. Appl. Phys. 36, 2081 (1965)
``AU``, ``AG``         Lorentz-Drude, 1 + 5 terms      0.4-2.0       Rakic et al., Appl. Opt. 37, 5271 (1998)
``AU_JC``, ``AG_JC``   table of n, k (cubic)           0.496-1.937   Johnson & Christy, Phys. Rev. B 6, 4370 (1972)
=====================  ==============================  ============  =========================================

All are at room temperature. The models themselves are exported too (``SI_MODEL``
and so on) for their group index and derivatives;
:func:`lithium_niobate` gives LiNbO3 with its c axis along another
direction, and :data:`MATERIALS` / :func:`get` look materials up by name.
"""

from __future__ import annotations

from tessaline.structure.dispersion import Anisotropic, DrudeLorentz, Lorentz, Sellmeier, Tabulated, uniaxial
from tessaline.structure.materials import Material

# Silicon ---------------------------------------------------------------------------------

SI_MODEL = Sellmeier.from_resonances(
    b=(10.6684293, 0.0030434748, 1.54133408),
    resonances_um=(0.301516485, 1.13475115, 1104.0),
    validity=(1.36, 11.0),
)
"""Crystalline silicon, room temperature: ``n^2 - 1 = sum B_i lambda^2 / (lambda^2 - lambda_i^2)``.

The three-term Sellmeier fit (B = 10.6684293, 0.0030434748, 1.54133408;
lambda_i = 0.301516485, 1.13475115, 1104 um) to the infrared prism
measurements of C. D. Salzberg and J. J. Villa, "Infrared refractive
indexes of silicon, germanium and modified selenium glass", J. Opt. Soc. Am.
47, 244 (1957), over their range 1.36-11 um. It gives n(1.55) = 3.4777; H. H.
Li's critical evaluation (J. Phys. Chem. Ref. Data 9, 561, 1980) gives
3.4757 there, so the two sources differ by 2e-3 near 1.55 um (agreeing to
about 3e-4 from 4 to 10 um). Below 1.36 um (the O band at 1.31 um) the fit
is an extrapolation towards the band edge and is refused unless allowed.
"""
SI = Material(SI_MODEL, name="Si")
"""Silicon (:data:`SI_MODEL`; Salzberg & Villa 1957), 1.36-11 um."""

# Silica ------------------------------------------------------------------------------------

SIO2_MODEL = Sellmeier.from_resonances(
    b=(0.6961663, 0.4079426, 0.8974794),
    resonances_um=(0.0684043, 0.1162414, 9.896161),
    validity=(0.21, 3.71),
)
"""Fused silica at 20 degC: I. H. Malitson, J. Opt. Soc. Am. 55, 1205 (1965),
prism measurements on several fused-silica samples, 0.21-3.71 um.

``n^2 - 1 = 0.6961663 l^2/(l^2 - 0.0684043^2) + 0.4079426 l^2/(l^2 - 0.1162414^2)
+ 0.8974794 l^2/(l^2 - 9.896161^2)``; n(1.55) = 1.44402. Thermal oxide and
deposited cladding are within about 1e-3 of it.
"""
SIO2 = Material(SIO2_MODEL, name="SiO2")
"""Fused silica (:data:`SIO2_MODEL`; Malitson 1965), 0.21-3.71 um."""

# Silicon nitride -----------------------------------------------------------------------------

SI3N4_MODEL = Sellmeier.from_resonances(
    b=(3.0249, 40314.0),
    resonances_um=(0.1353406, 1239.842),
    validity=(0.31, 5.504),
)
"""Stoichiometric LPCVD silicon nitride: K. Luke, Y. Okawachi, M. R. E. Lamont,
A. L. Gaeta and M. Lipson, "Broadband mid-infrared frequency comb generation
in a Si3N4 microresonator", Opt. Lett. 40, 4823 (2015), 0.31-5.504 um.

``n^2 - 1 = 3.0249 l^2/(l^2 - 0.1353406^2) + 40314 l^2/(l^2 - 1239.842^2)``;
n(1.55) = 1.9963. Nitride films vary with deposition (PECVD nitride is
typically lower and lossier); this is Luke et al.'s film.
"""
SI3N4 = Material(SI3N4_MODEL, name="Si3N4")
"""Silicon nitride (:data:`SI3N4_MODEL`; Luke et al. 2015), 0.31-5.504 um."""

# Lithium niobate -----------------------------------------------------------------------------

LINBO3_ORDINARY_MODEL = Sellmeier(
    b=(2.6734, 1.2290, 12.614),
    c=(0.01764, 0.05914, 474.6),
    validity=(0.4, 5.0),
)
"""Congruent LiNbO3, ordinary index n_o, at 21 degC: D. E. Zelmon, D. L. Small and
D. Jundt, "Infrared corrected Sellmeier coefficients for congruently grown
lithium niobate and 5 mol. % magnesium oxide-doped lithium niobate", J. Opt.
Soc. Am. B 14, 3319 (1997), 0.4-5 um.

``n_o^2 - 1 = 2.6734 l^2/(l^2 - 0.01764) + 1.2290 l^2/(l^2 - 0.05914) + 12.614
l^2/(l^2 - 474.6)`` (C in um^2); n_o(1.55) = 2.2111.
"""
LINBO3_EXTRAORDINARY_MODEL = Sellmeier(
    b=(2.9804, 0.5981, 8.9543),
    c=(0.02047, 0.0666, 416.08),
    validity=(0.4, 5.0),
)
"""Congruent LiNbO3, extraordinary index n_e (along the c axis), at 21 degC:
Zelmon, Small and Jundt, J. Opt. Soc. Am. B 14, 3319 (1997), 0.4-5 um.

``n_e^2 - 1 = 2.9804 l^2/(l^2 - 0.02047) + 0.5981 l^2/(l^2 - 0.0666) + 8.9543
l^2/(l^2 - 416.08)`` (C in um^2); n_e(1.55) = 2.1376.
"""
LINBO3_ORDINARY = Material(LINBO3_ORDINARY_MODEL, name="LiNbO3 (o)")
"""LiNbO3's ordinary index as an isotropic material (Zelmon et al. 1997), 0.4-5 um."""
LINBO3_EXTRAORDINARY = Material(LINBO3_EXTRAORDINARY_MODEL, name="LiNbO3 (e)")
"""LiNbO3's extraordinary index as an isotropic material (Zelmon et al. 1997), 0.4-5 um."""


def lithium_niobate(c_axis: str = "x") -> Material:
    """Congruent LiNbO3 (Zelmon et al. 1997) with its c (optic) axis along ``"x"``, ``"y"`` or ``"z"``.

    ``eps = n_e^2`` along the c axis and ``n_o^2`` across it. The cross-section
    is the x-y plane and modes travel along z: ``"x"`` is X- or Y-cut
    thin-film lithium niobate with the c axis in the plane and across the
    guide (the TE modes see n_e), ``"y"`` Z-cut (the TM modes see n_e), and
    ``"z"`` a c axis along the guide (both polarisations see n_o). Other
    orientations: ``lithium_niobate("x").rotated(rotation_matrix(angle))``.
    """
    model = uniaxial(LINBO3_ORDINARY_MODEL, LINBO3_EXTRAORDINARY_MODEL, axis=c_axis)
    return Material(model, name=f"LiNbO3 (c along {c_axis})")


LINBO3_MODEL: Anisotropic = uniaxial(LINBO3_ORDINARY_MODEL, LINBO3_EXTRAORDINARY_MODEL, axis="x")
"""Congruent LiNbO3 as a uniaxial model with the c axis along x (Zelmon et al. 1997)."""
LINBO3 = lithium_niobate("x")
"""Congruent LiNbO3, c axis along x: ``eps = diag(n_e^2, n_o^2, n_o^2)`` (Zelmon et al. 1997), 0.4-5 um."""

# Indium phosphide ----------------------------------------------------------------------------

INP_MODEL = Sellmeier.from_resonances(
    b=(2.316, 2.765),
    resonances_um=(0.6263, 32.935),
    constant=7.255,
    validity=(0.95, 10.0),
)
"""Indium phosphide at room temperature, from the prism measurements of G. D.
Pettit and W. J. Turner, "Refractive index of InP", J. Appl. Phys. 36, 2081
(1965): ``n^2 = 7.255 + 2.316 l^2/(l^2 - 0.6263^2) + 2.765 l^2/(l^2 - 32.935^2)``,
0.95-10 um (the second term is the lattice resonance near 33 um). It gives
n(1.55) = 3.1649; later measurements at 1.55 um lie between 3.164 and 3.17.
"""
INP = Material(INP_MODEL, name="InP")
"""Indium phosphide (:data:`INP_MODEL`; Pettit & Turner 1965), 0.95-10 um."""

# Noble metals --------------------------------------------------------------------------------

AU_MODEL = DrudeLorentz(
    plasma=9.03, drude_strength=0.760, damping=0.053,
    oscillators=(Lorentz(0.024, 0.415, 0.241), Lorentz(0.010, 0.830, 0.345), Lorentz(0.071, 2.969, 0.870),
                 Lorentz(0.601, 4.304, 2.494), Lorentz(4.384, 13.32, 2.214)),
    validity=(0.4, 2.0),
)
"""Gold, Lorentz-Drude model of A. D. Rakic, A. B. Djurisic, J. M. Elazar and
M. L. Majewski, "Optical properties of metallic films for vertical-cavity
optoelectronic devices", Appl. Opt. 37, 5271 (1998), Table 1 (energies in eV):
hbar omega_p = 9.03, f_0 = 0.760, Gamma_0 = 0.053; (f_j, omega_j, Gamma_j) =
(0.024, 0.415, 0.241), (0.010, 0.830, 0.345), (0.071, 2.969, 0.870),
(0.601, 4.304, 2.494), (4.384, 13.32, 2.214).

What these coefficients are: a fit of that model to the handbook data
Rakic et al. compiled for evaporated films, *not* a fit to Johnson & Christy
(1972). In the near infrared its ``|Re eps|`` is about 15-25 % below
Johnson & Christy's (eps(1.55 um) = -93 + 11i against about -115 + 11i); use
:data:`AU_JC` for J&C's values. Written for ``exp(-i omega t)`` (``Im eps >
0``). The fit spans a wider range; this library accepts 0.4-2.0 um, where it
has been compared with Johnson & Christy.
"""
AU = Material(AU_MODEL, name="Au")
"""Gold (:data:`AU_MODEL`; Rakic et al. 1998 Lorentz-Drude), 0.4-2.0 um."""

AG_MODEL = DrudeLorentz(
    plasma=9.01, drude_strength=0.845, damping=0.048,
    oscillators=(Lorentz(0.065, 0.816, 3.886), Lorentz(0.124, 4.481, 0.452), Lorentz(0.011, 8.185, 0.065),
                 Lorentz(0.840, 9.083, 0.916), Lorentz(5.646, 20.29, 2.419)),
    validity=(0.4, 2.0),
)
"""Silver, Lorentz-Drude model of Rakic et al., Appl. Opt. 37, 5271 (1998),
Table 1 (energies in eV): hbar omega_p = 9.01, f_0 = 0.845, Gamma_0 = 0.048;
(f_j, omega_j, Gamma_j) = (0.065, 0.816, 3.886), (0.124, 4.481, 0.452),
(0.011, 8.185, 0.065), (0.840, 9.083, 0.916), (5.646, 20.29, 2.419).

As for gold, a fit to Rakic et al.'s handbook data, not to Johnson & Christy:
``|Re eps|`` is about 20 % below J&C's in the near infrared and ``Im eps``
two to four times J&C's (their films are lossier); use :data:`AG_JC` for J&C's
values. 0.4-2.0 um accepted.
"""
AG = Material(AG_MODEL, name="Ag")
"""Silver (:data:`AG_MODEL`; Rakic et al. 1998 Lorentz-Drude), 0.4-2.0 um."""

# Johnson & Christy's table (photon energies in eV, n, k), the 16 entries from 0.64 to 2.50 eV.
_JC_ENERGIES = (0.64, 0.77, 0.89, 1.02, 1.14, 1.26, 1.39, 1.51, 1.64, 1.76, 1.88, 2.01, 2.13, 2.26, 2.38, 2.50)
_JC_AU_N = (0.92, 0.56, 0.43, 0.35, 0.27, 0.22, 0.17, 0.16, 0.14, 0.13, 0.14, 0.21, 0.29, 0.43, 0.62, 1.04)
_JC_AU_K = (13.78, 11.21, 9.519, 8.145, 7.150, 6.350, 5.663, 5.083, 4.542, 4.103, 3.697, 3.272, 2.863, 2.455,
            2.081, 1.833)
_JC_AG_N = (0.24, 0.15, 0.13, 0.09, 0.04, 0.04, 0.04, 0.04, 0.03, 0.04, 0.05, 0.06, 0.05, 0.06, 0.05, 0.05)
_JC_AG_K = (14.08, 11.85, 10.10, 8.828, 7.795, 6.992, 6.312, 5.727, 5.242, 4.838, 4.483, 4.152, 3.858, 3.586,
            3.324, 3.093)

AU_JC_MODEL = Tabulated.from_energies(_JC_ENERGIES, _JC_AU_N, _JC_AU_K, interpolation="cubic")
"""Gold, n and k of P. B. Johnson and R. W. Christy, "Optical constants of the
noble metals", Phys. Rev. B 6, 4370 (1972), Table 1, the 16 entries from 0.64
to 2.50 eV (1.937-0.496 um), interpolated in wavelength by the monotone cubic.

What these numbers are: J&C's printed values to their printed digits,
entered by hand for this library; the near-infrared end has the largest
experimental uncertainty (J&C's k there is good to a few per cent, n to
about 0.05-0.1 absolute). Check against the paper before relying on a last
digit. Outside 0.496-1.937 um there are no data here (see :data:`AU`).
"""
AU_JC = Material(AU_JC_MODEL, name="Au (J&C)")
"""Gold, Johnson & Christy (1972) table, 0.496-1.937 um."""

AG_JC_MODEL = Tabulated.from_energies(_JC_ENERGIES, _JC_AG_N, _JC_AG_K, interpolation="cubic")
"""Silver, n and k of Johnson & Christy, Phys. Rev. B 6, 4370 (1972), Table 1,
0.64-2.50 eV (1.937-0.496 um), entered by hand as for :data:`AU_JC_MODEL`;
J&C's silver n (0.03-0.24 here) has an absolute uncertainty comparable to
itself, k is good to a few per cent.
"""
AG_JC = Material(AG_JC_MODEL, name="Ag (J&C)")
"""Silver, Johnson & Christy (1972) table, 0.496-1.937 um."""

MATERIALS: dict[str, Material] = {
    "Si": SI,
    "SiO2": SIO2,
    "Si3N4": SI3N4,
    "LiNbO3": LINBO3,
    "LiNbO3 (o)": LINBO3_ORDINARY,
    "LiNbO3 (e)": LINBO3_EXTRAORDINARY,
    "InP": INP,
    "Au": AU,
    "Ag": AG,
    "Au (J&C)": AU_JC,
    "Ag (J&C)": AG_JC,
}
"""The library by name (the materials' own names, LiNbO3 with its c axis along x)."""


def get(name: str) -> Material:
    """A library material by name (case-insensitive), for example ``get("SiO2")``."""
    if not isinstance(name, str):
        raise TypeError(f"a material name must be a str, got {name!r}")
    for key, material in MATERIALS.items():
        if key.lower() == name.strip().lower():
            return material
    raise ValueError(f"no material {name!r} in the library; it has {', '.join(MATERIALS)}")


__all__ = [
    "AG", "AG_JC", "AG_JC_MODEL", "AG_MODEL", "AU", "AU_JC", "AU_JC_MODEL", "AU_MODEL", "INP", "INP_MODEL",
    "LINBO3", "LINBO3_EXTRAORDINARY", "LINBO3_EXTRAORDINARY_MODEL", "LINBO3_MODEL", "LINBO3_ORDINARY",
    "LINBO3_ORDINARY_MODEL", "MATERIALS", "SI", "SI3N4", "SI3N4_MODEL", "SIO2", "SIO2_MODEL", "SI_MODEL", "get",
    "lithium_niobate",
]
