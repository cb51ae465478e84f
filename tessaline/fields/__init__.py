"""Field arrays on staggered grids: interpolation between grids, the power and Lorentz
products, and the one mode matcher."""
