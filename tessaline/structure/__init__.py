"""Cross-sections: materials and their dispersion, the material library, shapes and
structures, function-defined profiles, the raster (each tensor row sampled and averaged
where its field component lives) and the grid built for a structure."""
