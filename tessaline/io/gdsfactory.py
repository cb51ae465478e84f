"""Cross-sections from gdsfactory: a layout cut along a line, or a cross-section, over a layer stack.

:func:`structure_from_gdsfactory` turns a gdsfactory ``Component`` cut along a
straight line of the layout (``x = const`` or ``y = const``), or a
``CrossSection`` (its sections: widths, offsets and layers), into a
:class:`~tessaline.structure.geometry.Structure`. A gdsfactory ``LayerStack``
says what each layer becomes: every ``LayerLevel`` whose layer crosses the
cut gives one shape per interval of the cut, extruded from ``zmin`` to
``zmin + thickness`` with the level's sidewall angle, in the level's
material.

Axes and units: gdsfactory lengths are micrometres, as tessaline's are, and
are used unchanged, signs included. The layout's coordinate along the cut
becomes tessaline's x (the layout's y for a cut ``x = const``, the layout's x
for ``y = const``) and the stack's z tessaline's y, ``z = 0`` at ``y = 0``. A
cross-section is a straight along the layout's x, cut across: gdsfactory
puts a positive section offset on the right of the path, at the layout's -y,
so a section with offset ``o`` is centred on ``x = -o``.

gdsfactory is an optional dependency (``pip install tessaline[gdsfactory]``),
imported only when a conversion runs.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from types import ModuleType
from typing import Any

import numpy as np
from numpy.typing import NDArray

from tessaline.structure import material_library
from tessaline.structure.geometry import Polygon, Rectangle, Shape, Structure
from tessaline.structure.materials import AIR, Material, as_material

FloatArray = NDArray[np.float64]

INSTALL_HINT = "pip install tessaline[gdsfactory]"

# A straight of any length has its cross-section all along it; one micrometre keeps the cell small.
CROSS_SECTION_LENGTH = 1.0

GDSFACTORY_MATERIALS: dict[str, Material] = {
    "si": material_library.SI,
    "silicon": material_library.SI,
    "sio2": material_library.SIO2,
    "silica": material_library.SIO2,
    "oxide": material_library.SIO2,
    "sin": material_library.SI3N4,
    "si3n4": material_library.SI3N4,
    "nitride": material_library.SI3N4,
    "inp": material_library.INP,
    "au": material_library.AU,
    "gold": material_library.AU,
    "ag": material_library.AG,
    "silver": material_library.AG,
    "air": AIR,
}
"""gdsfactory material names (matched without regard to case) and the tessaline materials they become.

============================================  =====================================================
gdsfactory ``LayerLevel.material``            tessaline material
============================================  =====================================================
``si``, ``silicon``                           :data:`~tessaline.structure.material_library.SI`
``sio2``, ``silica``, ``oxide``               :data:`~tessaline.structure.material_library.SIO2`
``sin``, ``si3n4``, ``nitride``               :data:`~tessaline.structure.material_library.SI3N4`
``inp``                                       :data:`~tessaline.structure.material_library.INP`
``au``, ``gold``; ``ag``, ``silver``          :data:`~tessaline.structure.material_library.AU`, ``AG``
``air``                                       :data:`~tessaline.structure.materials.AIR` (n = 1)
============================================  =====================================================

The library materials are dispersive: a structure holding them is solved at
the wavelength of the solve. Any other name (``ge``, ``Aluminum``, ``TiN``,
an anisotropic crystal, whose orientation a name cannot give) is passed
through ``materials=``.
"""


@dataclass(frozen=True)
class Cut:
    """A straight line of the layout: ``axis = position`` (micrometres), with ``axis`` ``"x"`` or ``"y"``."""

    axis: str
    position: float

    def __str__(self) -> str:
        return f"{self.axis} = {self.position:g} um"


def structure_from_gdsfactory(source: Any, layer_stack: Any, *, x: float | None = None, y: float | None = None,
                              materials: Mapping[str, Material | complex] | None = None,
                              background: Material | complex | str = "sio2", name: str | None = None) -> Structure:
    """The tessaline cross-section of a gdsfactory component cut along a line, or of a cross-section.

    Parameters
    ----------
    source : gdsfactory.Component, gdsfactory.CrossSection or cross-section spec
        A component, cut along the line given by `x` or `y`; or a cross-section
        (a ``CrossSection``, the name of one of the active PDK's, or a
        function returning one, such as ``gf.cross_section.rib``), taken as a
        straight along the layout's x and cut across.
    layer_stack : gdsfactory.technology.LayerStack
        The levels the layers become. A level whose layer does not cross the
        cut, or whose thickness is zero, is left out; every other level needs a
        material (see `materials`). Each interval of the cut becomes a
        rectangle from ``zmin`` to ``zmin + thickness``, or with a
        ``sidewall_angle`` (degrees from the vertical; positive narrows the
        shape towards +z, as an etched ridge) a trapezoid whose width at
        ``zmin + width_to_z * thickness`` is the layout's. Levels are painted by
        ``mesh_order``, gdsfactory's priority: lower mesh orders are painted
        later and cover higher ones where they overlap (of equal orders, the
        later in the stack); a ``mesh_order`` in a level's ``info`` overrides its
        field, as gdsfactory reads it.
    x, y : float, optional
        For a component, exactly one of them: the line ``x = const`` or
        ``y = const`` of the layout (micrometres) to cut along. Tessaline's x
        is then the layout's y or x respectively. Not taken with a cross-section.
    materials : mapping of str to Material, index or dispersion model, optional
        Materials by gdsfactory name, looked up before
        :data:`GDSFACTORY_MATERIALS` (an exact key first, then one equal
        without regard to case).
    background : Material, complex or str, default ``"sio2"``
        The cladding wherever no level is: a material, an index, or a
        material name looked up as the levels' are.
    name : str, optional
        The structure's name; by default the component's and the cut, or the
        cross-section's.

    Returns
    -------
    Structure
        The levels' shapes over the background, lengths in micrometres.

    Raises
    ------
    ImportError
        gdsfactory is not installed.
    TypeError
        `source` is not a component or a cross-section spec, `layer_stack` not
        a ``LayerStack``, a cut not a number, `materials` not a mapping of names
        to materials, a level's ``mesh_order`` not a number, or `name` not a
        string.
    ValueError
        No gdsfactory PDK is active; a component without exactly one of `x`
        and `y`, or a cross-section with one; a cut that is not finite or lies
        outside the component; no level crossing the cut; a crossing level
        with no material, or one neither `materials` nor the table knows; a
        level whose layer the PDK does not have; a ``sidewall_angle`` of 90
        degrees or more, a ``width_to_z`` outside [0, 1], or an angle that
        closes an interval before the level's top or bottom; a level with a
        ``bias`` or ``z_to_bias`` (not supported: draw the biased shape).

    Examples
    --------
    >>> import gdsfactory as gf  # doctest: +SKIP
    >>> from gdsfactory.technology import LayerLevel, LayerStack  # doctest: +SKIP
    >>> gf.gpdk.PDK.activate()  # doctest: +SKIP
    >>> stack = LayerStack(layers={"core": LayerLevel(layer="WG", thickness=0.22, zmin=0.0, material="si")})
    >>> strip = structure_from_gdsfactory(gf.cross_section.strip(width=0.5), stack)  # doctest: +SKIP
    """
    gf = _gdsfactory()
    _require_pdk(gf)
    if not isinstance(layer_stack, gf.technology.LayerStack):
        raise TypeError(f"layer_stack must be a gdsfactory LayerStack, got {type(layer_stack).__name__}")
    if name is not None and not isinstance(name, str):
        raise TypeError(f"name must be a str, got {name!r}")
    lookup = _material_overrides(materials)
    component, cut, label = _component_and_cut(gf, source, x, y)
    shapes: list[Shape] = []
    for level_name, level in _painting_order(layer_stack):
        intervals = _level_intervals(gf, component, level_name, level, cut)
        if intervals:
            _check_supported(level_name, level)
            material = _level_material(level_name, level, lookup)
            shapes.extend(_extrude(level_name, level, a, b, material) for a, b in intervals)
    if not shapes:
        raise ValueError(f"no layer of the layer stack crosses {label}: its levels are "
                         f"{_describe_levels(layer_stack)} and the component has layers {_component_layers(component)}")
    cladding = _resolve_material(background, lookup, "background") if isinstance(background, str) else \
        as_material(background, "background")
    return Structure(cladding, shapes, name=name if name is not None else label)


def _gdsfactory() -> ModuleType:
    try:
        import gdsfactory
    except ImportError as error:
        raise ImportError(f"the gdsfactory bridge needs gdsfactory: {INSTALL_HINT}") from error
    return gdsfactory


def _require_pdk(gf: ModuleType) -> None:
    """Layer names, cross-section names and straights all come from the active PDK."""
    try:
        gf.get_active_pdk()
    except ValueError as error:
        raise ValueError(f"no gdsfactory PDK is active, and layers are looked up in it: activate one before "
                         f"converting (gf.gpdk.PDK.activate() for gdsfactory's generic PDK); gdsfactory says: "
                         f"{error}") from error


def _coordinate(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a number in micrometres, got {value!r}")
    try:
        position = float(value)
    except OverflowError:  # a Python integer beyond double precision
        raise ValueError(f"{name} must be finite, got {value!r}") from None
    if not math.isfinite(position):
        raise ValueError(f"{name} must be finite, got {value!r}")
    return position


def _component_and_cut(gf: ModuleType, source: Any, x: object, y: object) -> tuple[Any, Cut, str]:
    """The component to cut, the line, and a description of both for names and messages."""
    if isinstance(source, gf.Component):
        if (x is None) == (y is None):
            raise ValueError("a component is cut along a line of its layout: pass exactly one of x= (the line "
                             "x = const) and y= (the line y = const), in micrometres")
        cut = Cut("x", _coordinate(x, "x")) if x is not None else Cut("y", _coordinate(y, "y"))
        _check_inside(source, cut)
        return source, cut, f"component {source.name!r} at {cut}"
    if x is not None or y is not None:
        raise ValueError("x= and y= cut a component; a cross-section is already one (pass it without them)")
    section = _cross_section(gf, source)
    straight = gf.components.straight(length=CROSS_SECTION_LENGTH, cross_section=section)
    return straight, Cut("x", CROSS_SECTION_LENGTH / 2), f"cross-section {section.name!r}"


def _cross_section(gf: ModuleType, source: Any) -> Any:
    if isinstance(source, gf.CrossSection):
        return source
    if not (isinstance(source, (str, dict)) or callable(source)):
        raise TypeError(f"source must be a gdsfactory Component, a CrossSection, a cross-section name or a function "
                        f"returning one, got {type(source).__name__}")
    section = gf.get_cross_section(source)
    if not isinstance(section, gf.CrossSection):
        raise TypeError(f"source {source!r} gave a {type(section).__name__}, not a gdsfactory CrossSection")
    return section


def _check_inside(component: Any, cut: Cut) -> None:
    box = component.dbbox()
    if box.empty():
        raise ValueError(f"component {component.name!r} has no shapes to cut")
    low, high = (box.left, box.right) if cut.axis == "x" else (box.bottom, box.top)
    if not low <= cut.position <= high:
        raise ValueError(f"the cut {cut} lies outside component {component.name!r}, which spans {cut.axis} from "
                         f"{low:g} to {high:g} um")


def _painting_order(layer_stack: Any) -> list[tuple[str, Any]]:
    """Levels from the highest mesh order to the lowest, so that the lowest is painted last and wins."""
    orders = {name: _mesh_order(name, level) for name, level in layer_stack.layers.items()}
    return sorted(layer_stack.layers.items(), key=lambda item: orders[item[0]], reverse=True)


def _mesh_order(level_name: str, level: Any) -> float:
    """The level's priority as gdsfactory reads it: a ``mesh_order`` in its info first."""
    order = (level.info or {}).get("mesh_order", level.mesh_order)
    if isinstance(order, bool) or not isinstance(order, (int, float, np.integer, np.floating)):
        raise TypeError(f"layer stack level {level_name!r} has mesh_order {order!r}; it must be a number")
    return float(order)


def _level_intervals(gf: ModuleType, component: Any, level_name: str, level: Any,
                     cut: Cut) -> list[tuple[float, float]]:
    """The intervals (micrometres, along the cut) where the level's layer covers the cut line."""
    if level.thickness == 0:
        return []
    try:
        region = level.layer.get_shapes(component).merged()
    except ValueError as error:
        raise ValueError(f"layer stack level {level_name!r} has layer {level.layer}, which the active PDK "
                         f"({gf.get_active_pdk().name}) does not have") from error
    dbu = component.kcl.dbu
    position = cut.position / dbu
    crossings = [_crossings(contour, cut.axis, position) for polygon in region.each() for contour in
                 _contours(polygon)]
    along = np.sort(np.concatenate(crossings)) if crossings else np.empty(0)
    # The polygons of a merged region do not overlap: the sorted crossings pair up into intervals.
    return [(_in_micrometres(a, dbu), _in_micrometres(b, dbu)) for a, b in along.reshape(-1, 2) if b > a]


def _contours(polygon: Any) -> list[FloatArray]:
    """The hull and the holes of a layout polygon, each an ``(m, 2)`` array in database units."""
    contours = [list(polygon.each_point_hull())] + [list(polygon.each_point_hole(n)) for n in range(polygon.holes())]
    return [np.array([(p.x, p.y) for p in points], dtype=float) for points in contours if points]


def _crossings(points: FloatArray, axis: str, position: float) -> FloatArray:
    """Where a closed contour's edges cross the line ``axis = position``, as the other coordinate.

    An edge counts when its ends lie on opposite sides, a point on the line
    counting as below it, so that a cut along a polygon's edge takes the
    polygon beyond it, and each crossing is counted once.
    """
    u, v = (points[:, 0], points[:, 1]) if axis == "x" else (points[:, 1], points[:, 0])
    u_next, v_next = np.roll(u, -1), np.roll(v, -1)
    crossing = (u > position) != (u_next > position)
    u0, u1, v0, v1 = u[crossing], u_next[crossing], v[crossing], v_next[crossing]
    result: FloatArray = v0 + (position - u0) * (v1 - v0) / (u1 - u0)
    return result


def _in_micrometres(value: float, dbu: float) -> float:
    """A coordinate in database units, in micrometres.

    Divided by the whole number of units per micrometre where there is one,
    so that 205 units of a 1 nm grid are the double nearest 0.205, as a
    hand-written 0.205 is (205 * 0.001 is not).
    """
    per_micrometre = round(1.0 / dbu)
    if per_micrometre > 0 and abs(per_micrometre * dbu - 1.0) < 1e-12:
        return value / per_micrometre
    return value * dbu


def _level_material(level_name: str, level: Any, lookup: dict[str, Material]) -> Material:
    if level.material is None:
        raise ValueError(f"layer stack level {level_name!r} crosses the cut but has no material; give the level "
                         f"one (LayerLevel(material=...))")
    return _resolve_material(level.material, lookup, f"layer stack level {level_name!r}")


def _material_overrides(materials: object) -> dict[str, Material]:
    if materials is None:
        return {}
    if not isinstance(materials, Mapping):
        raise TypeError(f"materials must be a mapping of gdsfactory material names to Materials, got "
                        f"{type(materials).__name__}")
    lookup: dict[str, Material] = {}
    for key, value in materials.items():
        if not isinstance(key, str):
            raise TypeError(f"materials keys must be gdsfactory material names (str), got {key!r}")
        lookup[key] = as_material(value, f"materials[{key!r}]")
    return lookup


def _resolve_material(material_name: str, lookup: dict[str, Material], what: str) -> Material:
    """The user's material first (exact name, then without regard to case), then the table's."""
    if material_name in lookup:
        return lookup[material_name]
    folded = material_name.casefold()
    for key, material in lookup.items():
        if key.casefold() == folded:
            return material
    if folded in GDSFACTORY_MATERIALS:
        return GDSFACTORY_MATERIALS[folded]
    raise ValueError(f"{what} has material {material_name!r}, which tessaline does not know: pass "
                     f"materials={{{material_name!r}: Material(...)}} (a Material, a refractive index or a "
                     f"dispersion model), or name one of {', '.join(sorted(GDSFACTORY_MATERIALS))}")


def _extrude(level_name: str, level: Any, a: float, b: float, material: Material) -> Shape:
    """The interval ``[a, b]`` of the cut extruded through the level: a rectangle, or a trapezoid with a sidewall."""
    z_low, z_high = level.bounds
    angle = float(level.sidewall_angle)
    if angle == 0.0:
        return Rectangle(((a + b) / 2, (z_low + z_high) / 2), (b - a, z_high - z_low), material)
    slope = math.tan(math.radians(angle))
    reference = level.zmin + level.width_to_z * level.thickness
    # Each side moves inwards by this much at the bottom and at the top of the level.
    inset_low, inset_high = (z_low - reference) * slope, (z_high - reference) * slope
    if b - a - 2 * max(inset_low, inset_high) <= 0:
        raise ValueError(f"layer stack level {level_name!r}: a sidewall angle of {angle:g} degrees closes the "
                         f"{b - a:g} um wide interval from {a:g} to {b:g} um before the level's "
                         f"{'top' if inset_high > inset_low else 'bottom'}")
    return Polygon([(a + inset_low, z_low), (b - inset_low, z_low), (b - inset_high, z_high),
                    (a + inset_high, z_high)], material)


def _check_supported(level_name: str, level: Any) -> None:
    if not abs(level.sidewall_angle) < 90.0:
        raise ValueError(f"layer stack level {level_name!r} has sidewall_angle {level.sidewall_angle:g}; it is "
                         f"measured from the vertical in degrees and must lie between -90 and 90")
    if not 0.0 <= level.width_to_z <= 1.0:
        raise ValueError(f"layer stack level {level_name!r} has width_to_z {level.width_to_z:g}; it places the "
                         f"layout's width between zmin (0) and zmin + thickness (1)")
    bias = level.bias
    if bias is not None and any(value != 0 for value in np.ravel(bias)):
        raise ValueError(f"layer stack level {level_name!r} has bias {bias!r}, which this bridge does not apply; "
                         f"draw the biased shape in the layout instead")
    if level.z_to_bias is not None and any(value != 0 for value in level.z_to_bias[1]):
        raise ValueError(f"layer stack level {level_name!r} has z_to_bias, which this bridge does not apply; "
                         f"use sidewall_angle for a straight slanted wall")


def _describe_levels(layer_stack: Any) -> str:
    return ", ".join(f"{name!r} (layer {level.layer})" for name, level in layer_stack.layers.items()) or "none"


def _component_layers(component: Any) -> list[tuple[int, int]]:
    return [tuple(layer) for layer in component.layers]
