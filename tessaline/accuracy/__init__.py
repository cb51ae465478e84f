"""Converged indices with error bars: nested grids, mode matching across levels,
Richardson extrapolation, and the convergence study."""
