"""Overlaps, butt-coupling efficiency, Gaussian beams and user fields, confinement and
supermodes of couplers."""
