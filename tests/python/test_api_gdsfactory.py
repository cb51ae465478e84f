"""The gdsfactory bridge: real gdsfactory components, cross-sections and layer stacks.

Each converted structure is compared, raster against raster, with the same
cross-section written by hand with Rectangle and Polygon: the eps and mu
arrays must be identical, not close.
"""

import math
import os
import textwrap
from pathlib import Path

import gdsfactory as gf
import numpy as np
import pytest
from child_process import run_child
from gdsfactory.technology import LayerLevel, LayerStack

from tessaline.grids.grid import Grid
from tessaline.io.gdsfactory import GDSFACTORY_MATERIALS, structure_from_gdsfactory
from tessaline.structure import material_library
from tessaline.structure.geometry import Polygon, Rectangle, Structure
from tessaline.structure.materials import AIR, Material
from tessaline.structure.raster import rasterize

gf.gpdk.PDK.activate()

SI, SIO2, SI3N4 = material_library.SI, material_library.SIO2, material_library.SI3N4
# Uneven steps, so that no shape edge falls on a cell edge by accident and every pixel kind is exercised.
GRID = Grid(np.cumsum(np.r_[-1.2, np.full(23, 0.1) + 0.003 * np.arange(23)]),
            np.cumsum(np.r_[-0.4, np.full(19, 0.05) + 0.001 * np.arange(19)]))
REPO = Path(__file__).resolve().parents[2]


def stack(**levels):
    return LayerStack(layers={name: LayerLevel(**fields) for name, fields in levels.items()})


def core(**fields):
    """A 220 nm silicon level on the waveguide layer, with the given fields changed."""
    return {"layer": "WG", "thickness": 0.22, "zmin": 0.0, "material": "si", **fields}


STRIP = stack(core=core())
RIB = stack(core=core(), slab=core(layer="SLAB90", thickness=0.09))


def raster(structure):
    return rasterize(structure.at(1.55), GRID)


def strip_cross_section(**fields):
    return gf.cross_section.strip(width=0.5, **fields)


def rotated_straight():
    """The offset straight turned a quarter turn about the origin: it runs along the layout's y, its section at x = +0.75."""
    component = gf.Component()
    component.add_ref(gf.components.straight(length=10.0, cross_section=offset_section())).rotate(90)
    return component


def offset_section():
    return gf.cross_section.cross_section(width=0.5, offset=0.75, layer="WG")


def trapezoid(bottom, top, height, z0=0.0):
    """A symmetric trapezoid on the axis: `bottom` and `top` are half-widths."""
    return Polygon([(-bottom, z0), (bottom, z0), (top, z0 + height), (-top, z0 + height)], SI)


SLOPE_10 = math.tan(math.radians(10.0))
SLOPE_NEGATIVE = math.tan(math.radians(-15.0))

CASES = [
    # id, source, cut, layer stack, the shapes written by hand
    ("strip component", lambda: gf.components.straight(length=10.0, cross_section=strip_cross_section()),
     {"x": 5.0}, STRIP, [Rectangle((0.0, 0.11), (0.5, 0.22), SI)]),
    ("strip cross-section", strip_cross_section, {}, STRIP, [Rectangle((0.0, 0.11), (0.5, 0.22), SI)]),
    ("strip by name", lambda: "strip", {}, STRIP, [Rectangle((0.0, 0.11), (0.5, 0.22), SI)]),
    # 205 database units times 0.001 um is not the double nearest 0.205: the conversion has to divide.
    ("strip of 410 database units", lambda: gf.cross_section.strip(width=0.41), {}, STRIP,
     [Rectangle((0.0, 0.11), (0.41, 0.22), SI)]),
    # gdsfactory puts a positive offset on the right of the path: a straight along x has it at y = -0.75.
    ("offset section", offset_section, {}, STRIP, [Rectangle((-0.75, 0.11), (0.5, 0.22), SI)]),
    ("offset component", lambda: gf.components.straight(length=10.0, cross_section=offset_section()), {"x": 2.0},
     STRIP, [Rectangle((-0.75, 0.11), (0.5, 0.22), SI)]),
    ("rotated layout, cut along y", rotated_straight, {"y": 5.0}, STRIP, [Rectangle((0.75, 0.11), (0.5, 0.22), SI)]),
    ("taper, slanted layout edges", lambda: gf.components.taper(length=10.0, width1=0.5, width2=1.5),
     {"x": 5.0}, STRIP, [Rectangle((0.0, 0.11), (1.0, 0.22), SI)]),
    ("rib", lambda: gf.cross_section.rib(width=0.5), {}, RIB,
     [Rectangle((0.0, 0.11), (0.5, 0.22), SI), Rectangle((0.0, 0.045), (6.5, 0.09), SI)]),
    ("rib component", lambda: gf.components.straight(length=4.0, cross_section=gf.cross_section.rib(width=0.5)),
     {"x": 1.0}, RIB, [Rectangle((0.0, 0.11), (0.5, 0.22), SI), Rectangle((0.0, 0.045), (6.5, 0.09), SI)]),
    ("sidewall, mask width at mid-height", strip_cross_section, {},
     stack(core=core(sidewall_angle=10.0, width_to_z=0.5)),
     [trapezoid(0.25 + 0.11 * SLOPE_10, 0.25 - 0.11 * SLOPE_10, 0.22)]),
    ("sidewall, mask width at the bottom", strip_cross_section, {},
     stack(core=core(sidewall_angle=10.0)), [trapezoid(0.25, 0.25 - 0.22 * SLOPE_10, 0.22)]),
    ("negative sidewall widens upwards", strip_cross_section, {},
     stack(core=core(sidewall_angle=-15.0, width_to_z=1.0)), [trapezoid(0.25 + 0.22 * SLOPE_NEGATIVE, 0.25, 0.22)]),
    ("slanted rib on a raised slab", lambda: gf.cross_section.rib(width=0.5), {},
     stack(core=core(zmin=0.25, sidewall_angle=10.0), slab=core(layer="SLAB90", zmin=0.25, thickness=0.09)),
     [trapezoid(0.25, 0.25 - 0.22 * SLOPE_10, 0.22, z0=0.25), Rectangle((0.0, 0.295), (6.5, 0.09), SI)]),
]


@pytest.mark.parametrize("source, cut, layer_stack, shapes", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_rasterises_as_the_structure_written_by_hand(source, cut, layer_stack, shapes):
    converted = structure_from_gdsfactory(source(), layer_stack, **cut)
    by_hand = Structure(SIO2, shapes)
    assert [type(shape) for shape in converted.shapes] == [type(shape) for shape in by_hand.shapes]
    got, expected = raster(converted), raster(by_hand)
    assert np.array_equal(got.eps, expected.eps)
    assert np.array_equal(got.mu, expected.mu)


def test_a_ring_cut_through_its_centre_gives_both_arms():
    # The ring is one polygon of many slanted edges: the cut meets four of them, in two intervals.
    ring = structure_from_gdsfactory(gf.components.ring(radius=5.0, width=0.5), STRIP, x=0.0)
    bounds = np.array([shape.bounds() for shape in ring.shapes])
    np.testing.assert_allclose(bounds, [[-5.25, -4.75, 0.0, 0.22], [4.75, 5.25, 0.0, 0.22]], atol=1e-3)


CLADDED = {"core": core(), "cap": core(thickness=0.3, zmin=0.1, material="sin")}


@pytest.mark.parametrize(
    "core_order, cap_order, cap_info, on_top",
    [
        (1, 2, {}, SI),  # lower mesh order wins
        (2, 1, {}, SI3N4),
        (1, 2, {"mesh_order": 0}, SI3N4),  # gdsfactory reads a mesh order in info first
        (3, 3, {}, SI3N4),  # equal orders: the stack's order, the later level on top
    ],
)
def test_lower_mesh_order_paints_over_higher(core_order, cap_order, cap_info, on_top):
    layers = stack(core=core(mesh_order=core_order), cap={**CLADDED["cap"], "mesh_order": cap_order, "info": cap_info})
    structure = structure_from_gdsfactory(strip_cross_section(), layers)
    overlap, core_only, cap_only = structure.material_at([0.0, 0.0, 0.0], [0.15, 0.05, 0.35])
    assert structure.materials[overlap] is on_top
    assert (structure.materials[core_only], structure.materials[cap_only]) == (SI, SI3N4)


@pytest.mark.parametrize(
    "name, material",
    [("si", SI), ("Si", SI), ("silicon", SI), ("sio2", SIO2), ("SiO2", SIO2), ("oxide", SIO2), ("sin", SI3N4),
     ("Si3N4", SI3N4), ("nitride", SI3N4), ("InP", material_library.INP), ("air", AIR)],
)
def test_gdsfactory_material_names_map_to_the_library(name, material):
    structure = structure_from_gdsfactory(strip_cross_section(), stack(core=core(material=name)))
    assert structure.shapes[0].material is material


def test_every_table_entry_is_a_library_material_or_air():
    assert set(map(id, GDSFACTORY_MATERIALS.values())) <= set(map(id, [*material_library.MATERIALS.values(), AIR]))


@pytest.mark.parametrize(
    "level_material, materials, index",
    [
        ("si", {"si": Material(3.3)}, 3.3),
        ("si", {"SI": Material(3.3)}, 3.3),  # a user's key matches without regard to case too
        ("Si", {"si": Material(3.0), "Si": Material(3.1)}, 3.1),  # the exact key first
        ("ge", {"ge": 4.2}, 4.2),  # a name the table lacks, as a bare index
    ],
)
def test_user_materials_override_the_table(level_material, materials, index):
    structure = structure_from_gdsfactory(strip_cross_section(), stack(core=core(material=level_material)),
                                          materials=materials)
    assert structure.shapes[0].material.eps[0, 0] == pytest.approx(index**2)


@pytest.mark.parametrize(
    "background, materials, expected",
    [("sio2", None, SIO2), ("air", None, AIR), (1.444, None, None), ("clad", {"clad": AIR}, AIR)],
)
def test_background_is_a_material_an_index_or_a_name(background, materials, expected):
    structure = structure_from_gdsfactory(strip_cross_section(), STRIP, background=background, materials=materials)
    if expected is None:
        assert structure.background.eps[0, 0] == pytest.approx(1.444**2)
    else:
        assert structure.background is expected


def straight():
    return gf.components.straight(length=10.0, cross_section=strip_cross_section())


BAD_INPUT = [
    ("not a component", lambda: structure_from_gdsfactory(42, STRIP), TypeError, "source must be"),
    ("factory of a component", lambda: structure_from_gdsfactory(gf.components.straight, STRIP), TypeError,
     "not a gdsfactory CrossSection"),
    ("unknown cross-section name", lambda: structure_from_gdsfactory("no_such_xs", STRIP), ValueError, "no_such_xs"),
    ("stack not a LayerStack", lambda: structure_from_gdsfactory(straight(), {"core": core()}, x=5.0), TypeError,
     "layer_stack"),
    ("component without a cut", lambda: structure_from_gdsfactory(straight(), STRIP), ValueError, "exactly one of x="),
    ("component with two cuts", lambda: structure_from_gdsfactory(straight(), STRIP, x=5.0, y=0.0), ValueError,
     "exactly one of x="),
    ("cross-section with a cut", lambda: structure_from_gdsfactory(strip_cross_section(), STRIP, x=5.0), ValueError,
     "without them"),
    ("cut as text", lambda: structure_from_gdsfactory(straight(), STRIP, x="5"), TypeError, "x must be a number"),
    ("cut as a bool", lambda: structure_from_gdsfactory(straight(), STRIP, y=True), TypeError, "y must be a number"),
    ("cut not finite", lambda: structure_from_gdsfactory(straight(), STRIP, x=math.nan), ValueError, "finite"),
    ("huge integer cut", lambda: structure_from_gdsfactory(straight(), STRIP, x=10**400), ValueError, "finite"),
    ("cut outside", lambda: structure_from_gdsfactory(straight(), STRIP, x=20.0), ValueError,
     r"x = 20 um lies outside .* spans x from 0 to 10"),
    ("empty component", lambda: structure_from_gdsfactory(gf.Component(), STRIP, x=0.0), ValueError, "no shapes"),
    ("no level on the cut", lambda: structure_from_gdsfactory(strip_cross_section(), stack(slab=core(layer="SLAB90"))),
     ValueError, "no layer of the layer stack crosses cross-section 'strip'"),
    ("level without material", lambda: structure_from_gdsfactory(strip_cross_section(), stack(core=core(material=None))),
     ValueError, "'core' crosses the cut but has no material"),
    ("unknown material", lambda: structure_from_gdsfactory(strip_cross_section(), stack(core=core(material="ge"))),
     ValueError, r"materials=\{'ge': Material\(...\)\}.* name one of .*sio2"),
    ("layer the PDK lacks", lambda: structure_from_gdsfactory(strip_cross_section(), stack(core=core(layer="NOPE"))),
     ValueError, "layer NOPE, which the active PDK"),
    ("horizontal sidewall", lambda: structure_from_gdsfactory(strip_cross_section(),
                                                             stack(core=core(sidewall_angle=90.0))),
     ValueError, "between -90 and 90"),
    ("sidewall closing the top", lambda: structure_from_gdsfactory(strip_cross_section(),
                                                                  stack(core=core(sidewall_angle=60.0))),
     ValueError, "closes the 0.5 um wide interval .* top"),
    ("sidewall closing the bottom", lambda: structure_from_gdsfactory(
        strip_cross_section(), stack(core=core(sidewall_angle=-60.0, width_to_z=1.0))), ValueError, "bottom"),
    ("width_to_z beyond the level", lambda: structure_from_gdsfactory(
        strip_cross_section(), stack(core=core(sidewall_angle=5.0, width_to_z=1.5))), ValueError, "width_to_z"),
    ("bias", lambda: structure_from_gdsfactory(strip_cross_section(), stack(core=core(bias=0.01))), ValueError,
     "bias"),
    ("z_to_bias", lambda: structure_from_gdsfactory(
        strip_cross_section(), stack(core=core(z_to_bias=([0.0, 1.0], [0.0, -0.05])))), ValueError, "z_to_bias"),
    ("materials not a mapping", lambda: structure_from_gdsfactory(strip_cross_section(), STRIP,
                                                                 materials=[("si", 3.48)]), TypeError, "mapping"),
    ("material key not a name", lambda: structure_from_gdsfactory(strip_cross_section(), STRIP, materials={1: 3.48}),
     TypeError, "material names"),
    ("material value not a material", lambda: structure_from_gdsfactory(strip_cross_section(), STRIP,
                                                                       materials={"si": "3.48"}),
     TypeError, r"materials\['si'\]"),
    ("unknown background name", lambda: structure_from_gdsfactory(strip_cross_section(), STRIP, background="bcb"),
     ValueError, "background has material 'bcb'"),
    ("mesh order not a number", lambda: structure_from_gdsfactory(
        strip_cross_section(), stack(core=core(info={"mesh_order": "first"}))), TypeError, "mesh_order 'first'"),
    ("name not text", lambda: structure_from_gdsfactory(strip_cross_section(), STRIP, name=3), TypeError, "name"),
]


@pytest.mark.parametrize("call, error, message", [case[1:] for case in BAD_INPUT], ids=[case[0] for case in BAD_INPUT])
def test_bad_input_is_refused_with_a_clear_error(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_levels_off_the_cut_need_no_material():
    # gdsfactory's generic stack holds metal and germanium levels tessaline has no material for.
    from gdsfactory.gpdk.layer_stack import LAYER_STACK

    rib = structure_from_gdsfactory(gf.cross_section.rib(width=0.5), LAYER_STACK)
    assert [shape.material for shape in rib.shapes] == [SI, SI]


@pytest.mark.parametrize(
    "prelude, call, expected",
    [
        ("import sys; sys.modules['gdsfactory'] = None", "structure_from_gdsfactory(None, None)",
         "ImportError: the gdsfactory bridge needs gdsfactory: pip install tessaline[gdsfactory]"),
        ("import gdsfactory as gf", "structure_from_gdsfactory(gf.cross_section.strip(), None)",
         "ValueError: no gdsfactory PDK is active"),
    ],
    ids=["gdsfactory missing", "no PDK active"],
)
def test_a_fresh_interpreter_gets_the_missing_piece_named(prelude, call, expected):
    result = run_child(f"""
        {prelude}
        from tessaline.io.gdsfactory import structure_from_gdsfactory
        try:
            {call}
        except Exception as error:
            print(f"{{type(error).__name__}}: {{error}}")
    """)
    assert result.returncode == 0 and not result.hung, result.describe()
    assert expected in result.stdout, result.describe()


def test_example_solves_and_saves_its_figures(tmp_path):
    script = REPO / "examples" / "gdsfactory_cross_sections.py"
    if not script.is_file():
        pytest.skip("the examples are not beside the tests (an installed-only run)")
    result = run_child(textwrap.dedent(f"""
        import runpy
        runpy.run_path({str(script)!r}, run_name="__main__")
    """), cwd=tmp_path, env={**os.environ, "TESSALINE_EXAMPLE_OUTPUT": str(tmp_path / "figures"), "MPLBACKEND": "Agg"})
    assert result.returncode == 0 and not result.hung, result.describe()
    neff = {line.split()[0]: float(line.split()[-1]) for line in result.stdout.splitlines() if "TE0" in line}
    # Silicon strips and ribs at 1.55 um: TE0 between the oxide's index and silicon's.
    assert set(neff) == {"strip", "rib", "slanted"}
    assert all(1.444 < value < 3.48 for value in neff.values())
    assert neff["rib"] > neff["strip"], "the slab pulls the rib's TE0 up"
    assert sorted(path.name for path in (tmp_path / "figures").iterdir()) == [
        "gdsfactory_rib.png", "gdsfactory_slanted.png", "gdsfactory_strip.png"]
