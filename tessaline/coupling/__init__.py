"""Overlaps between modes and fields (also on different grids and windows), butt-coupling
efficiency, Gaussian beams and user fields, confinement in a region, and the supermodes
and coupling length of a coupler."""

from tessaline.coupling.overlaps import (
    FunctionField,
    GaussianBeam,
    confinement,
    coupling_efficiency,
    coupling_length,
    gaussian_beam,
    overlap,
    region_fraction,
    supermode_pair,
    user_field,
)

__all__ = ["FunctionField", "GaussianBeam", "confinement", "coupling_efficiency", "coupling_length", "gaussian_beam",
           "overlap", "region_fraction", "supermode_pair", "user_field"]
