"""The computational window: rectilinear grids with staggered field positions, the memory
budget a grid must fit, the checks and defaults of solve arguments, and 1-D slab modes
of grid lines. The bottom layer: it imports nothing else of tessaline."""
