"""Units and physical constants.

Lengths are in micrometres throughout, wavelengths in vacuum. The engine
scales the magnetic field by ``-i/eta0`` so that E and H have comparable
magnitudes, and writes the PML conductivity with ``eps0`` per micrometre; the
constants here are the engine's own values.
"""

C0 = 299_792_458.0  # speed of light in vacuum, m/s
C0_UM_PER_S = C0 * 1e6  # speed of light in vacuum, micrometres per second
ETA0 = 376.7303136668535  # impedance of free space in ohms
EPS0_PER_UM = 8.854187812800384e-18  # vacuum permittivity in F per micrometre
