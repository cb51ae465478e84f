"""Group index of a solved mode from its own fields, without a sweep over wavelength.

The group index ``ng = c / v_g = d beta / d k0 = neff - lambda d neff / d lambda``
follows from one solve by first-order perturbation of the discrete eigenproblem
(Hellmann-Feynman): the energy per unit length divided by the power flux, each
summed exactly the way the discretisation pairs the fields, so that the ratio
is the derivative of the discrete effective index itself and not only of the
continuum one (no O(h^2) difference to a finite difference of neff).

The discrete problem
--------------------
With ``H' = i eta0 H`` and the derivative matrices ``D`` in physical units the
engine's fields satisfy the six discrete Maxwell equations ``F(beta) u = 0``,
``u = (E, H')``::

    C_e(beta) E = k0 mu H',   C_h(beta) H' = k0 eps E,

where the curl ``C_e`` takes forward differences, ``C_h`` backward ones, and
``beta`` enters only through ``+-i beta`` pointwise couplings of the transverse
components (``C_e``: ``-i beta Ey`` in the x row, ``i beta Ex`` in the y row).
The material matrices are pointwise per cell index ``k``: row ``i``, column
``j`` is ``eps[i, j][k]`` as rasterised (sampled at the position of ``E_i``),
acting on ``E_j[k]`` at its own staggered position, exactly as the engine's
operators couple them; so are the energy sums below.
Weighting every row by the area ``A_c`` that the discretisation associates
with its component's position (:func:`position_areas`: ``wx * wy`` with ``wx``
the cell width, ``Grid.steps()`` ``dlf``, along an axis where the component
sits on cell centres and the centre-to-centre distance ``dlb`` where it sits on
cell edges, half of the first one on a magnetic low wall) makes the forward
and the backward differences each other's negative transposes. Then
``(A F(beta))^T = A F'(-beta)`` with ``F'`` the problem of the weighted
transpose of the raster, ``eps'_ij = A_j eps_ji / A_i`` (likewise mu): the
left null vector of the problem at ``beta`` is ``A u'`` with ``u'`` the
opposite-direction mode of that transposed raster, and first-order
perturbation gives, with unconjugated products,

    ng = d beta / d k0
       = [sum_i A_i E'_i (d(w eps)/dw E)_i - eta0^2 sum_i A_i H'_i (d(w mu)/dw H)_i]
         / [eta0 sum A_x (E'x Hy - H'y Ex) - A_y (E'y Hx - H'x Ey)]

(E', H' the fields of ``u'``; ``-eta0^2`` because the engine's magnetic
unknown is ``i eta0 H``). The denominator is the beta-derivative of the
operator, a flux; the numerator the omega-derivative, an energy.

Which vectors:

* A raster that is weighted-symmetric (``A_i eps_ij = A_j eps_ji``: every
  diagonal material, and tensors whose off-diagonal pairs are equal, as the
  rasteriser makes them, on a grid where the two positions have equal
  areas) and does not couple z to x or y: ``u'`` is the mirrored mode itself,
  ``(Ex, Ey, -Ez, -Hx, -Hy, Hz)``, no extra work (the reciprocity form, exact
  for lossy materials too).
* Otherwise (a non-uniform grid under off-diagonal pairs, or a crystal tilted
  out of the cross-section): one engine solve per mode of the transposed
  raster for the left vector, and one of the raster itself for a clean right
  vector (:func:`exact_pairs`), each for one mode shifted to the mode's own
  index. The engine makes the modes of one request orthogonal under the
  unconjugated Lorentz product, which the modes of such a problem are not,
  so a mode returned after others carries a share of them (0.5 % of the
  field of a rotated crystal's TM0 on 40^2 cells), which a first-order
  formula turns into 1e-4 to 1e-3 in ng.
* Without the solver's setup (:func:`group_index` called alone) the mode and
  its mirror stand in, or for media that couple z to x or y the complex
  conjugate: the energy-velocity form ``W / P`` with ``W = sum A (E* d(w
  eps)/dw E + eta0^2 H* d(w mu)/dw H)`` and ``P = 2 eta0 Re sum A (E x H*) .
  z``, the exact derivative for a lossless (Hermitian) problem without PML.
  For a lossless mode the reciprocity form is this same ratio.

The fluxes and energies use the position areas, not the cell areas the
engine normalises the power with; the two agree on a uniform grid away from a
magnetic wall.

Material dispersion: ``d(w eps)/dw = eps - lambda d eps / d lambda``, with ``d
eps / d lambda`` a central difference of the rasters at ``lambda (1 +-
delta)``, component by component, so that it is the derivative of the very
(sub-pixel averaged) tensors the operator is built from. Constant materials
need no extra raster. For a bend the solver hands over the transformed
tensors at those wavelengths (:mod:`tessaline.engine.bend`: its outer PML is graded
for each wavelength), so the difference carries the transformation's own
dependence on the wavelength too.

PML: inside the layer the derivative rows are divided by the stretch ``s =
kappa + i sigma q / (omega eps0)`` of their position (:func:`tessaline.engine.pml.pml_stretch`
rebuilds the engine's factors). The weights that make the stretched
differences each other's transposes are then the areas times ``s_x s_y`` at
each position, complex, and since the solver's omega goes as k0 the stretch
itself depends on k0: ``d(1/s)/dk0 = (s - kappa) / (s^2 k0)``, a term of each
derivative row (split by axis) that the energy gets as well. With both the
identity holds through the PML too (the TM0 of the strip, 2e-4 of whose
energy is in the layer, agrees with the three-solve difference to 3e-8).
Left out: the change with wavelength of the mean index that scales a side's
conductivity (it varies with a dispersive material, or with a bend's complex
tensors: 1e-4 for a bent TM0 radiating 5000 dB/cm with 3 % of its energy in
the layers), and the PML in the energy-velocity form
(there the plain areas are used); both are of the order of the mode's energy
share in the PML (:attr:`Mode.pml_fraction`), negligible for guided modes.
For PML and radiation modes the value is computed the same way but means
little.

Lossy modes: the complex ratio is ``d beta / d k0`` with complex beta; the
group index reported is its real part, ``Re(neff) - lambda d Re(neff) /
d lambda``, the group index of the propagating phase (``c / v_g`` with ``v_g =
d omega / d Re beta``).
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence

import numpy as np
from numpy.typing import NDArray

from tessaline.engine.pml import Stretch, pml_stretch
from tessaline.engine.problem import EngineSettings, Problem
from tessaline.engine.vectors import start_vector
from tessaline.grids.grid import COMPONENTS, Grid, component_on_centres
from tessaline.grids.units import ETA0
from tessaline.modes.mode_set import DeferredValue, Mode
from tessaline.structure.raster import MaterialGrid

ComplexArray = NDArray[np.complex128]
FloatArray = NDArray[np.float64]
RasterAt = Callable[[float], MaterialGrid]


#: Relative wavelength step of the central difference of the dispersive
#: rasters: the truncation error (delta^2 times the third derivative of eps,
#: about 1e-9 relative for Sellmeier glasses and silicon) and the rounding
#: error (1e-16 / delta) are both far below the 1e-6 the group index needs.
DISPERSION_STEP = 1e-4

#: Largest relative asymmetry ``|A_i T_ij - A_j T_ji|`` of the weighted raster
#: still treated as symmetric: rounding of the averaging and of a rotation
#: is about 1e-15; a real asymmetry (different pixels at an interface) is O(1).
ASYMMETRY_TOLERANCE = 1e-12

#: Largest relative distance between a mode's index and that of the
#: transposed solve taken as the same eigenvalue (the two are equal up to the
#: eigen tolerance 1e-10; the next mode of a guide is 1e-4 away or more).
LEFT_MATCH = 1e-7

#: Relative offset of the single-mode solves' shift from the mode's index:
#: a shift on a real eigenvalue of a lossless closed problem would make the
#: shifted matrix singular to rounding, and 1e-9 still converges at once.
SHIFT_OFFSET = 1e-9
#: Krylov dimension of those solves: started from the mode itself, with the
#: shift within 1e-9 of its eigenvalue, the first Arnoldi cycle converges it
#: (measured on the tilted lithium niobate strip's four modes); a larger
#: space only adds shift-invert solves.
SINGLE_KRYLOV = 6

#: Largest |off-diagonal| / |diagonal| of a z-coupling tensor component still
#: taken as zero when choosing the reciprocity form (rotations give exact
#: zeros up to rounding of cos and sin, about 1e-16).
Z_COUPLING_TOLERANCE = 1e-12


_E = ("ex", "ey", "ez")
_H = ("hx", "hy", "hz")
# Signs of the mirror P that maps a forward mode to the backward one.
_E_SIGNS = (1.0, 1.0, -1.0)
_H_SIGNS = (-1.0, -1.0, 1.0)


@dataclasses.dataclass(frozen=True, eq=False)
class MaterialDerivatives:
    """``d(omega eps)/d omega`` and ``d(omega mu)/d omega`` of every rasterised sample.

    Attributes
    ----------
    eps, mu : ndarray, complex, shape (3, 3, nx, ny)
        Same layout as :class:`~tessaline.structure.raster.MaterialGrid` (component
        ``[i, j]`` at the position of field component ``i``); equal to the
        raster's own tensors for constant materials.
    dispersive : bool
        Whether the rasters at neighbouring wavelengths were differenced.
    """

    eps: ComplexArray
    mu: ComplexArray
    dispersive: bool


def material_derivatives(raster: MaterialGrid, wavelength: float, raster_at: RasterAt | None = None,
                         delta: float = DISPERSION_STEP) -> MaterialDerivatives:
    """The frequency derivatives of the raster's tensors, ``T - lambda dT/dlambda``.

    Parameters
    ----------
    raster : MaterialGrid
        The raster the modes were solved on, at `wavelength`.
    wavelength : float
        Vacuum wavelength in micrometres.
    raster_at : callable, optional
        ``raster_at(wavelength)`` gives the raster of the same structure and
        grid at another wavelength; None for constant materials, whose
        derivatives are the tensors themselves.
    delta : float
        Relative wavelength step of the central difference.

    Returns
    -------
    MaterialDerivatives
    """
    if raster_at is None:
        return MaterialDerivatives(raster.eps, raster.mu, False)
    if not (isinstance(delta, float) and 0.0 < delta < 0.1):
        raise ValueError(f"delta must be a relative wavelength step between 0 and 0.1, got {delta!r}")
    low, high = raster_at(wavelength * (1.0 - delta)), raster_at(wavelength * (1.0 + delta))
    if low.grid != raster.grid or high.grid != raster.grid:
        raise ValueError("raster_at must rasterise on the grid of the modes")
    # lambda dT/dlambda = (T(l+) - T(l-)) / (2 delta).
    eps = raster.eps - (high.eps - low.eps) / (2.0 * delta)
    mu = raster.mu - (high.mu - low.mu) / (2.0 * delta)
    return MaterialDerivatives(eps, mu, True)


def position_areas(grid: Grid, component: str, pmc: tuple[bool, bool] = (False, False)) -> FloatArray:
    """Area the discretisation associates with a component's position, shape (nx, ny), um^2.

    The cell width along an axis on which the component sits on cell centres,
    the distance between neighbouring centres (``Grid.steps()`` backward
    steps) where it sits on cell edges. On a magnetic low wall the first edge
    owns only the half cell inside the window (``pmc`` per axis): the
    backward difference there is ``2 f[0] / dlb[0]``, the negative transpose
    of the forward one under the weight ``dlb[0] / 2``.
    """
    dlf_x, dlf_y, dlb_x, dlb_y = grid.steps()
    on_x, on_y = component_on_centres(component)
    wx, wy = (dlf_x if on_x else dlb_x.copy()), (dlf_y if on_y else dlb_y.copy())
    if pmc[0] and not on_x:
        wx[0] *= 0.5
    if pmc[1] and not on_y:
        wy[0] *= 0.5
    return np.outer(wx, wy)


def stretched_areas(stretch: Stretch, grid: Grid, component: str, pmc: tuple[bool, bool]) -> ComplexArray:
    """Position areas times the stretch of both axes: the weights of the stretched operator."""
    sx, sy = stretch.at(component)
    result: ComplexArray = position_areas(grid, component, pmc) * np.outer(sx, sy)
    return result


def couples_z(tensor: ComplexArray) -> bool:
    """Whether a (3, 3, nx, ny) tensor couples the longitudinal component to the transverse ones."""
    scale = float(np.max(np.abs(tensor[2, 2]))) if tensor.size else 0.0
    limit = Z_COUPLING_TOLERANCE * max(scale, 1.0)
    return any(float(np.max(np.abs(tensor[i, j]))) > limit for i, j in ((0, 2), (1, 2), (2, 0), (2, 1)))


@dataclasses.dataclass(frozen=True)
class EngineSetup:
    """What the engine problem of the modes was built with, to solve the transposed problem alike.

    Attributes
    ----------
    tensorial : bool
    pmc, pml_low : (bool, bool)
    npml : (int, int)
    k0 : float
        Vacuum wavenumber in 1/um (the derivative matrices are scaled by 1/k0).
    omega : float or None
        The omega the PML conductivity was divided by (None without PML).
    """

    tensorial: bool
    pmc: tuple[bool, bool]
    npml: tuple[int, int]
    pml_low: tuple[bool, bool]
    k0: float
    omega: float | None


def _transposed(tensor: ComplexArray, grid: Grid, components: tuple[str, str, str],
                pmc: tuple[bool, bool], stretch: Stretch | None) -> ComplexArray:
    """``T'_ij = A_j T_ji / A_i``: the weighted transpose of a rasterised tensor
    (with the stretched areas inside a PML)."""
    areas = [position_areas(grid, c, pmc) if stretch is None else stretched_areas(stretch, grid, c, pmc) for c in components]
    out = np.empty_like(tensor)
    for i in range(3):
        for j in range(3):
            out[i, j] = tensor[j, i] * (areas[j] / areas[i])
    return out


def is_weighted_symmetric(raster: MaterialGrid, pmc: tuple[bool, bool] = (False, False),
                          stretch: Stretch | None = None) -> bool:
    """Whether ``A_i T_ij = A_j T_ji`` for eps and mu at every cell: then the
    mirrored mode is the left vector and no transposed solve is needed."""
    for tensor, names in ((raster.eps, _E), (raster.mu, _H)):
        flipped = _transposed(tensor, raster.grid, names, pmc, stretch)
        scale = max(float(np.max(np.abs(tensor))), 1.0)
        if float(np.max(np.abs(flipped - tensor))) > ASYMMETRY_TOLERANCE * scale:
            return False
    return True


def _single_modes(modes: Sequence[Mode], raster: MaterialGrid, eps: ComplexArray, mu: ComplexArray,
                  setup: EngineSetup, opposite: bool) -> list[Mode | None]:
    """One engine solve for one mode per mode, shifted to its index, on the given tensors."""
    problem = Problem(raster.grid, eps, mu, tensorial=setup.tensorial, pmc=setup.pmc, npml=setup.npml,
                      pml_low=setup.pml_low, derivative_scale=1.0 / setup.k0, omega=setup.omega)
    out: list[Mode | None] = []
    try:
        for mode in modes:
            forward = _flux_sign(mode, setup.pmc) > 0
            direction = "+" if forward != opposite else "-"
            shift = float(mode.neff.real) * (1.0 + SHIFT_OFFSET)
            try:
                # Started from the mode itself (or its mirror image for the left
                # vector), which holds the wanted vector up to the share of the
                # other modes, so that a restart or two converge it.
                start = start_vector([mode], raster.grid, setup.tensorial, direction)
                solution = problem.solve(1, shift, direction, settings=EngineSettings(krylov_dim=SINGLE_KRYLOV),
                                         initial_vector=start).solution
            except (RuntimeError, ValueError):  # no clean vector: the caller falls back to the mode itself
                out.append(None)
                continue
            if solution.count == 0 or abs(solution.neffs[0] - mode.neff) > LEFT_MATCH * abs(mode.neff):
                out.append(None)
                continue
            fields = {name: solution.fields[name][0] for name in COMPONENTS}
            out.append(dataclasses.replace(mode, neff=complex(solution.neffs[0]), **fields))
    finally:
        problem.release()
    return out


def exact_pairs(modes: Sequence[Mode], raster: MaterialGrid, setup: EngineSetup,
                stretch: Stretch | None = None) -> list[tuple[Mode, Mode] | None]:
    """Right and left vectors of each mode of a raster that is not weighted-symmetric.

    The left vector is the opposite-direction mode of the weighted-transposed
    raster at the mode's index. The right one is solved again alone: the
    engine makes the modes of one request orthogonal under the Lorentz
    product, which the modes of a non-symmetric problem are not, so a mode
    returned after others carries a share of them. Two engine solves per
    mode, each shifted to its own index; None where a solve does not return
    a mode at that index.
    """
    eps_t = _transposed(raster.eps, raster.grid, _E, setup.pmc, stretch)
    mu_t = _transposed(raster.mu, raster.grid, _H, setup.pmc, stretch)
    rights = _single_modes(modes, raster, raster.eps, raster.mu, setup, opposite=False)
    lefts = _single_modes(modes, raster, eps_t, mu_t, setup, opposite=True)
    return [None if r is None or l is None else (r, l) for r, l in zip(rights, lefts)]


def _flux_sign(mode: Mode, pmc: tuple[bool, bool]) -> float:
    """+1 for a mode carrying its power towards +z, -1 towards -z."""
    grid = mode.grid
    flux = np.sum(position_areas(grid, "ex", pmc) * mode.ex * np.conj(mode.hy)
                  - position_areas(grid, "ey", pmc) * mode.ey * np.conj(mode.hx))
    return -1.0 if flux.real < 0 else 1.0


def _forward(f: ComplexArray, axis: int, steps: FloatArray, pmc: bool) -> ComplexArray:
    """``(f[i+1] - f[i]) / dlf[i]`` along `axis`, zero beyond the last cell; on an
    electric low wall the first value does not enter (the engine's Dxf)."""
    g = np.moveaxis(f, axis, 0)
    out = np.zeros_like(g)
    if g.shape[0] > 1:
        out[:-1] = g[1:]
        out[1:] -= g[1:]
        if pmc:
            out[0] -= g[0]
        out /= np.reshape(steps, (-1,) + (1,) * (g.ndim - 1))
    return np.moveaxis(out, 0, axis)


def _backward(f: ComplexArray, axis: int, steps: FloatArray, pmc: bool) -> ComplexArray:
    """``(f[i] - f[i-1]) / dlb[i]`` along `axis`; at the low edge ``2 f[0] / dlb[0]``
    on a magnetic wall and 0 on an electric one (the engine's Dxb)."""
    g = np.moveaxis(f, axis, 0)
    out = np.zeros_like(g)
    if g.shape[0] > 1:
        out[1:] = g[1:] - g[:-1]
        out[0] = 2.0 * g[0] if pmc else 0.0
        out /= np.reshape(steps, (-1,) + (1,) * (g.ndim - 1))
    return np.moveaxis(out, 0, axis)


def _stretch_term(grid: Grid, stretch: Stretch, pmc: tuple[bool, bool], e: list[ComplexArray],
                  h: list[ComplexArray], le: list[ComplexArray], lh: list[ComplexArray], k0: float) -> complex:
    """The omega-derivative of the PML's stretched derivative rows paired with the two vectors.

    ``d(D/s)/dk0 = share / k0 * D/s`` row by row; each curl row is split into
    its x- and its y-derivative part, each with the share of its own axis at
    the row's position. Returned without the factor ``i eta0`` of H'.
    """
    dlf_x, dlf_y, dlb_x, dlb_y = grid.steps()

    def d(f: ComplexArray, axis: int, forward: bool, row: str) -> ComplexArray:
        steps = (dlf_x, dlf_y)[axis] if forward else (dlb_x, dlb_y)[axis]
        raw = (_forward if forward else _backward)(f, axis, steps, pmc[axis])
        s_axis = stretch.at(row)[axis]
        share = stretch.omega_share(row)[axis]
        shape = (-1, 1) if axis == 0 else (1, -1)
        return raw * np.reshape(share / s_axis, shape) / k0

    ex, ey, ez = e
    hx, hy, hz = h
    total = 0j
    # Rows of the curl of H (at the E positions), paired with the left E.
    rows_h = {"ex": d(hz, 1, False, "ex"), "ey": -d(hz, 0, False, "ey"),
              "ez": d(hy, 0, False, "ez") - d(hx, 1, False, "ez")}
    # Rows of the curl of E (at the H positions), paired with the left H.
    rows_e = {"hx": d(ez, 1, True, "hx"), "hy": -d(ez, 0, True, "hy"),
              "hz": d(ey, 0, True, "hz") - d(ex, 1, True, "hz")}
    for i, name in enumerate(_E):
        total += np.sum(stretched_areas(stretch, grid, name, pmc) * le[i] * rows_h[name])
    for i, name in enumerate(_H):
        total += np.sum(stretched_areas(stretch, grid, name, pmc) * lh[i] * rows_e[name])
    return complex(total)


def group_index_of(mode: Mode, derivatives: MaterialDerivatives, left: Mode | None = None,
                   pmc: tuple[bool, bool] = (False, False), stretch: Stretch | None = None) -> complex:
    """The complex ``d beta / d k0`` of one mode (see the module notes).

    Parameters
    ----------
    mode : Mode
        A mode of the discrete problem whose material derivatives are given.
    derivatives : MaterialDerivatives
        From :func:`material_derivatives` on the mode's raster.
    left : Mode, optional
        The opposite-direction mode of the weighted-transposed raster at the
        same index (:func:`exact_pairs`), the exact left vector of a raster
        that is not weighted-symmetric. By default the mirrored mode itself
        (reciprocity form), or its complex conjugate for media that couple z
        to x or y (energy-velocity form).
    pmc : (bool, bool)
        Magnetic low walls along x and y, as solved (:func:`position_areas`).
    stretch : Stretch, optional
        The PML of the solve (:func:`tessaline.engine.pml.pml_stretch`): the weights become the
        stretched areas and the omega-dependence of the stretch is added, so
        that the PML cells count exactly too. Not used with the
        energy-velocity form. Without it the PML cells enter with their plain
        areas (an error of the order of the mode's PML share).

    Returns
    -------
    complex
        Its real part is the group index, positive for a mode whose power
        and phase travel the same way (in either direction along z); NaN
        when the mode carries no flux.
    """
    grid = mode.grid
    if derivatives.eps.shape[2:] != grid.shape:
        raise ValueError(f"material derivatives of shape {derivatives.eps.shape[2:]} do not fit the mode's grid "
                         f"{grid.shape}; compute them on the raster the mode was solved on")
    e = [mode.field(c) for c in _E]
    h = [mode.field(c) for c in _H]
    conjugated = False
    if left is not None:
        le, lh = [left.field(c) for c in _E], [left.field(c) for c in _H]
    elif couples_z(derivatives.eps) or couples_z(derivatives.mu):
        # The left vector of a Hermitian problem: conj(E), conj(H') = -i eta0 conj(H).
        le, lh = [np.conj(v) for v in e], [-np.conj(v) for v in h]
        conjugated = True
    else:
        le = [sign * v for sign, v in zip(_E_SIGNS, e)]
        lh = [sign * v for sign, v in zip(_H_SIGNS, h)]
    if conjugated:
        stretch = None

    def areas(component: str) -> FloatArray | ComplexArray:
        return position_areas(grid, component, pmc) if stretch is None else stretched_areas(stretch, grid, component, pmc)

    energy = 0j
    for i in range(3):
        # The row of component i at its own position, paired with the E_j and
        # H_j of the same cell as the operator pairs them; H' = i eta0 H.
        d_e = sum(derivatives.eps[i, j] * e[j] for j in range(3))
        d_h = sum(derivatives.mu[i, j] * h[j] for j in range(3))
        energy += np.sum(areas(_E[i]) * le[i] * d_e) - ETA0**2 * np.sum(areas(_H[i]) * lh[i] * d_h)
    if stretch is not None:
        energy -= 1j * ETA0 * _stretch_term(grid, stretch, pmc, e, h, le, lh, 2.0 * np.pi / mode.wavelength)
    # The beta-derivative of the operator paired with the two vectors: the flux.
    flux = ETA0 * np.sum(areas("ex") * (le[0] * h[1] - lh[1] * e[0]) - areas("ey") * (le[1] * h[0] - lh[0] * e[1]))
    if flux == 0 or not np.isfinite(flux):
        return complex(float("nan"), float("nan"))
    # A backward mode has the same positive neff and dispersion as the forward
    # one: its group index is taken along its own direction.
    return complex(_flux_sign(mode, pmc) * energy / flux)


def group_index(mode: Mode, raster: MaterialGrid, raster_at: RasterAt | None = None,
                walls: tuple[str, str] = ("electric", "electric"), setup: EngineSetup | None = None) -> float:
    """Group index ``c / v_g`` of one solved mode.

    Parameters
    ----------
    mode : Mode
        A mode solved on `raster`.
    raster : MaterialGrid
        The raster the mode was solved on (``ModeSet.structure``).
    raster_at : callable, optional
        ``raster_at(wavelength)``: the same structure rasterised at another
        wavelength, for dispersive materials (for example
        :meth:`ModeSolver.raster_at`); without it the raster's materials are
        taken as constant.
    walls : (str, str)
        The low-x and low-y wall kinds the mode was solved with (ignored with
        `setup`, which carries them).
    setup : EngineSetup, optional
        The engine settings of the solve. With them the value is the solver's
        own (:attr:`Mode.group_index`: the PML counted exactly, exact vectors
        for a raster that is not weighted-symmetric); without them the PML
        cells enter with their plain areas and the mode and its mirror stand
        in for the vectors (errors of the order of the mode's PML share and
        of first order in the raster's asymmetry).

    Returns
    -------
    float
        ``Re(neff) - lambda d Re(neff)/d lambda`` of the discrete problem.

    Examples
    --------
    >>> from tessaline import ModeSolver, examples
    >>> solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(60))
    >>> modes = solver.solve(1.55)  # doctest: +SKIP
    >>> group_index(modes[0], modes.structure)  # doctest: +SKIP
    4.08...
    """
    if not isinstance(mode, Mode):
        raise TypeError(f"mode must be a Mode, got {mode!r}")
    if not isinstance(raster, MaterialGrid):
        raise TypeError(f"raster must be the MaterialGrid the mode was solved on (ModeSet.structure), got {raster!r}")
    if raster.grid != mode.grid:
        raise ValueError("the raster's grid is not the mode's grid; pass the raster the mode was solved on")
    if setup is not None:
        if not isinstance(setup, EngineSetup):
            raise TypeError(f"setup must be an EngineSetup or None, got {setup!r}")
        return with_group_index([mode], raster, raster_at, setup)[0].group_index
    if not (isinstance(walls, (tuple, list)) and len(walls) == 2 and all(w in ("electric", "magnetic") for w in walls)):
        raise ValueError(f"walls must be a pair of 'electric' or 'magnetic', got {walls!r}")
    pmc = (walls[0] == "magnetic", walls[1] == "magnetic")
    return float(group_index_of(mode, material_derivatives(raster, mode.wavelength, raster_at), pmc=pmc).real)


def with_group_index(modes: Sequence[Mode], raster: MaterialGrid, raster_at: RasterAt | None = None,
                     setup: EngineSetup | None = None) -> list[Mode]:
    """Copies of `modes` (all of one solve on `raster`) with :attr:`Mode.group_index` filled in.

    The material derivatives are computed once for all modes (two extra
    rasterisations for a dispersive structure, none for a constant one).
    With `setup` (the walls, PML and omega of the solve) the PML counts
    exactly (:func:`tessaline.engine.pml.pml_stretch`), and a raster that is not weighted-symmetric
    (off-diagonal pairs on a non-uniform grid, where the areas of the two
    positions they couple differ) or that couples z to x or y gets exact
    right and left vectors from two engine solves per mode
    (:func:`exact_pairs`); without it, or where those solves find no match,
    the mode and its mirror (or its conjugate) stand in, first-order in the
    asymmetry and in the PML share. The exact vectors are solved the first
    time each mode's group index is read.
    """
    if not modes:
        return []
    derivatives = material_derivatives(raster, modes[0].wavelength, raster_at)
    pmc = setup.pmc if setup is not None else (False, False)
    stretch = pml_stretch(raster, setup.npml, setup.pml_low, setup.omega) if setup is not None else None
    z_coupled = couples_z(raster.eps) or couples_z(raster.mu)
    if setup is not None and (z_coupled or not is_weighted_symmetric(raster, pmc, stretch)):
        # Two engine solves per mode, each costing about a factorisation: left
        # to the first read of the mode's group index, so that a solve whose
        # caller never reads it does not pay for them.
        return [dataclasses.replace(mode, group_index=ExactPairGroupIndex(mode, raster, derivatives, setup, stretch))
                for mode in modes]
    return [dataclasses.replace(mode, group_index=float(group_index_of(mode, derivatives, None, pmc, stretch).real))
            for mode in modes]


class ExactPairGroupIndex(DeferredValue):
    """The group index of a mode of a raster that is not weighted-symmetric,
    from its exact right and left vectors (:func:`exact_pairs`), computed when
    first read; where a vector solve finds no match, the mode and its mirror
    (or conjugate) stand in."""

    def __init__(self, mode: Mode, raster: MaterialGrid, derivatives: MaterialDerivatives, setup: EngineSetup,
                 stretch: Stretch | None) -> None:
        super().__init__()
        self._inputs: tuple[Mode, MaterialGrid, MaterialDerivatives, EngineSetup, Stretch | None] | None = (
            mode, raster, derivatives, setup, stretch)

    def compute(self) -> float:
        assert self._inputs is not None  # resolve() computes once
        mode, raster, derivatives, setup, stretch = self._inputs
        pair = exact_pairs([mode], raster, setup, stretch)[0]
        right, left = pair if pair is not None else (mode, None)
        value = float(group_index_of(right, derivatives, left, setup.pmc, stretch).real)
        self._inputs = None  # the raster and the fields are no longer needed
        return value
