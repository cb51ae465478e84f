"""Plots with the Agg backend: every quantity draws the right data, outlines, index profiles, grids of modes;
the zoom to the mode, units on every axis and colour bar, panels that do not overlap, sweep figures."""

import errno
import itertools

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt

from tessaline import (
    Circle,
    Grid,
    Material,
    ModeSolver,
    Profile,
    Rectangle,
    Structure,
    examples,
    load,
    rasterize,
    solve,
    sweep_geometry,
)
from tessaline.modes.mode_set import replaced
from tessaline.plot.modes import (
    PARTS,
    QUANTITIES,
    mode_image,
    mode_window,
    plot_index,
    plot_mode,
    plot_mode_fields,
    plot_modes,
    save_mode_png,
    structure_window,
)
from tessaline.plot.sweep import plot_sweep

STRIP = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48)),
                                    Circle((0.55, 0.3), 0.1, Material(2.0))])


@pytest.fixture(scope="module")
def modes():
    return solve(STRIP, Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(40, 32)), 1.55, 2)


@pytest.fixture(autouse=True)
def _close_figures():
    yield
    plt.close("all")


def _shown(ax, grid):
    """The values of the image drawn into `ax` on `grid`, shape (nx, ny)."""
    values = np.ma.getdata(ax.collections[0].get_array())
    return values.reshape(grid.shape[::-1]).T


def _image_axes(fig):
    return [ax for ax in fig.axes if ax.collections and ax.get_label() != "<colorbar>"]


def _centred(mode, name):
    return mode.at_centres(name)


def _expected(mode, quantity, part):
    e = [_centred(mode, c) for c in ("ex", "ey", "ez")]
    h = [_centred(mode, c) for c in ("hx", "hy", "hz")]
    if quantity == "|E|":
        return np.sqrt(sum(np.abs(c) ** 2 for c in e))
    if quantity == "|H|":
        return np.sqrt(sum(np.abs(c) ** 2 for c in h))
    if quantity == "intensity":
        return sum(np.abs(c) ** 2 for c in e)
    if quantity == "sz":
        return np.real(e[0] * np.conj(h[1]) - e[1] * np.conj(h[0]))
    values = _centred(mode, quantity)
    return {"abs": np.abs, "real": np.real, "imag": np.imag, "phase": np.angle}[part](values)


CASES = [(q, None) for q in ("|E|", "|H|", "intensity", "sz")] + [
    (c, p) for c in ("ex", "ey", "ez", "hx", "hy", "hz") for p in PARTS]


@pytest.mark.parametrize("quantity, part", CASES)
def test_every_quantity_draws_its_own_data(modes, quantity, part):
    mode = modes[0]
    ax = plot_mode(mode, quantity, part=part, structure=STRIP)
    shown = _shown(ax, mode.grid)
    expected = _expected(mode, quantity, part)
    if part == "phase":
        # Blank (masked NaN) where the component is negligible, the phase elsewhere.
        magnitude = np.abs(_centred(mode, quantity))
        drawn = magnitude > 1e-3 * magnitude.max()
        assert np.array_equal(np.isfinite(shown), drawn)
        assert np.allclose(shown[drawn], expected[drawn], rtol=0, atol=1e-15)
    else:
        assert np.allclose(shown, expected, rtol=1e-15, atol=0)
    assert len(ax.lines) == len(STRIP.shapes)  # the outlines
    assert ax.figure.axes[-1].get_ylabel()  # the colour bar says what is shown


@pytest.mark.parametrize("component", ["ez", "hz", "ex"])
def test_a_component_is_drawn_as_its_magnitude_by_default(modes, component):
    mode = modes[0]
    ax = plot_mode(mode, component)
    assert np.array_equal(_shown(ax, mode.grid), np.abs(mode.at_centres(component)))
    image, label = mode_image(mode, f"|{component}|")
    assert np.array_equal(image, np.abs(mode.at_centres(component))) and label.startswith("|")


def test_the_poynting_flux_integrates_to_the_normalised_power(modes):
    for mode in modes:
        sz, _ = mode_image(mode, "sz")
        # Unit power flux; the interpolation to the centres changes the sum slightly.
        assert abs(float(np.sum(mode.grid.cell_areas() * sz))) == pytest.approx(1.0, abs=0.03)


@pytest.mark.parametrize("quantity, part, message", [
    ("|S|", None, r"unknown quantity '\|S\|'; use one of '\|E\|', '\|H\|', 'intensity', 'sz', 'ex'"),
    ("exx", None, "use one of"),
    ("ez", "angle", r"unknown part 'angle'; use one of 'abs', 'real', 'imag', 'phase'"),
    ("|E|", "real", "applies to a field component"),
    ("|ez|", "phase", "already a magnitude"),
])
def test_bad_quantities_and_parts_list_the_valid_ones(modes, quantity, part, message):
    with pytest.raises(ValueError, match=message):
        plot_mode(modes[0], quantity, part=part)
    with pytest.raises(ValueError, match=message):
        mode_image(modes[0], quantity, part)


def test_the_valid_quantities_all_draw(modes):
    for quantity in QUANTITIES:
        plot_mode(modes[1], quantity)


@pytest.mark.parametrize("component, index", [("xx", 0), ("yy", 1), ("zz", 2)])
def test_the_index_profile_shows_the_raster_at_each_components_pixels(component, index):
    grid = Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(20, 16))
    raster = rasterize(STRIP, grid)
    for source, given in ((STRIP, grid), (raster, None)):
        ax = plot_index(source, given, component=component)
        mesh = ax.collections[0]
        shown = np.ma.getdata(mesh.get_array()).reshape(16, 20).T
        assert np.array_equal(shown, np.real(np.sqrt(raster.eps[index, index])))
        assert len(ax.lines) == len(STRIP.shapes)


def test_the_index_profile_of_a_graded_background():
    grid = Grid.uniform((-1.0, 1.0), (-1.0, 1.0), cells=(10, 10))
    graded = Structure(Profile(lambda x, y: 1.5 + 0.1 * x))
    ax = plot_index(graded, grid, quantity="eps")
    shown = np.ma.getdata(ax.collections[0].get_array()).reshape(10, 10).T
    x, _ = grid.positions("ex")
    assert np.allclose(shown, np.broadcast_to(((1.5 + 0.1 * x) ** 2)[:, None], (10, 10)), rtol=1e-15)


@pytest.mark.parametrize("arguments, options, error, message", [
    ((STRIP,), {}, ValueError, "needs the grid"),
    (("strip", None), {}, TypeError, "Structure"),
    ((STRIP, Grid.uniform((-1, 1), (-1, 1), cells=4)), {"component": "xy"}, ValueError, "'xx', 'yy', 'zz'"),
    ((STRIP, Grid.uniform((-1, 1), (-1, 1), cells=4)), {"quantity": "index"}, ValueError, "'n', 'k', 'eps'"),
])
def test_bad_index_plots_are_refused(arguments, options, error, message):
    with pytest.raises(error, match=message):
        plot_index(*arguments, **options)


def test_a_grid_of_modes_and_a_figure_of_one_mode(modes):
    fig = plot_modes(modes, "ey", part="real", columns=1)
    drawn = _image_axes(fig)
    assert len(drawn) == len(modes)
    for ax, mode in zip(drawn, modes):
        assert np.array_equal(_shown(ax, mode.grid), np.real(mode.at_centres("ey")))
        assert len(ax.lines) == len(STRIP.shapes)  # outlines from the mode set's raster
    fig = plot_mode_fields(modes[0])
    assert len(_image_axes(fig)) == 6
    with pytest.raises(ValueError, match="no mode"):
        plot_modes(modes.__class__([], modes.grid, 1.55, "", "diagonal", 0.0, 1.0))
    with pytest.raises(ValueError, match="columns"):
        plot_modes(modes, columns=0)


def test_existing_callers_keep_working(modes, tmp_path):
    path = tmp_path / "mode.png"
    save_mode_png(modes[0], str(path), structure=STRIP)
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    ax = modes.plot(1, "ex", part="imag")
    assert np.array_equal(_shown(ax, modes.grid), np.imag(modes[1].at_centres("ex")))
    assert len(ax.lines) == len(STRIP.shapes)
    assert len(_image_axes(modes.plot_all())) == len(modes)


def test_a_mode_set_read_from_a_file_plots_with_its_outlines(modes, tmp_path):
    loaded = load(modes.save(tmp_path / "modes.npz"))
    ax = loaded.plot(0)
    assert np.array_equal(_shown(ax, loaded.grid), mode_image(modes[0], "|E|")[0])
    assert len(ax.lines) == len(STRIP.shapes)
    for line, shape in zip(ax.lines, STRIP.shapes):
        assert np.array_equal(np.column_stack(line.get_data()), shape.outline())



# A silicon strip in a window sixteen times its width: drawn whole, the mode is a dot.
CORE = Rectangle((0, 0), (0.5, 0.22), Material(3.48))
SMALL_CORE = Structure(Material(1.444), [CORE])
LARGE_WINDOW = Grid.refined((-4.0, 4.0), (-4.0, 4.0), coarse=0.2, fine=0.04, x_intervals=[(-0.25, 0.25)],
                            y_intervals=[(-0.11, 0.11)])


@pytest.fixture(scope="module")
def small_modes():
    return solve(SMALL_CORE, LARGE_WINDOW, 1.55, 2)


def _limits(ax):
    return tuple(ax.get_xlim()), tuple(ax.get_ylim())


def _flux_share(mode, limits):
    """Share of the mode's |Sz| on the cells whose centres lie inside `limits`."""
    ex, ey, hx, hy = (mode.at_centres(c) for c in ("ex", "ey", "hx", "hy"))
    power = np.abs(np.real(ex * np.conj(hy) - ey * np.conj(hx))) * mode.grid.cell_areas()
    (x0, x1), (y0, y1) = limits
    x, y = mode.grid.x_centres, mode.grid.y_centres
    inside = ((x >= x0) & (x <= x1))[:, None] & ((y >= y0) & (y <= y1))[None, :]
    return float(power[inside].sum() / power.sum())


def _largest_outside(mode, limits):
    """Largest |E| on the cells whose centres lie outside `limits`, over its peak."""
    magnitude = np.sqrt(sum(np.abs(mode.at_centres(c)) ** 2 for c in ("ex", "ey", "ez")))
    (x0, x1), (y0, y1) = limits
    x, y = mode.grid.x_centres, mode.grid.y_centres
    inside = ((x >= x0) & (x <= x1))[:, None] & ((y >= y0) & (y <= y1))[None, :]
    return float(magnitude[~inside].max() / magnitude.max())


# Each draws the small modes and returns its image axes and the modes they show.
DRAWERS = {
    "plot_mode": lambda m, path, **kw: ([plot_mode(m[0], structure=SMALL_CORE, **kw)], [m[0]]),
    "ModeSet.plot": lambda m, path, **kw: ([m.plot(1, "hz", part="real", **kw)], [m[1]]),
    "plot_modes": lambda m, path, **kw: (_image_axes(plot_modes(m, "sz", **kw)), list(m)),
    "plot_mode_fields": lambda m, path, **kw: (_image_axes(plot_mode_fields(m[1], structure=SMALL_CORE, **kw)),
                                               [m[1]]),
    "save_mode_png": lambda m, path, **kw: (_image_axes(save_mode_png(m[0], path, **kw)), [m[0]]),
}


@pytest.mark.parametrize("drawer", DRAWERS.values(), ids=DRAWERS)
def test_a_small_mode_in_a_large_window_is_shown_where_its_power_is(small_modes, drawer, tmp_path):
    (cx0, cx1, cy0, cy1), (wx, wy) = CORE.bounds(), (LARGE_WINDOW.x_span, LARGE_WINDOW.y_span)
    axes, shown = drawer(small_modes, tmp_path / "mode.png")
    for ax in axes:
        (x0, x1), (y0, y1) = _limits(ax)
        assert x0 < cx0 and cx1 < x1 and y0 < cy0 and cy1 < y1  # the core shows whole
        assert x1 - x0 < (wx[1] - wx[0]) / 3 and y1 - y0 < (wy[1] - wy[0]) / 3
        # A panel of a set shows every mode of it whole, so that the panels compare: nearly all the
        # power, and no field left out that would still show (a tenth of the peak of |E|).
        assert all(_flux_share(mode, _limits(ax)) > 0.99 for mode in shown)
        assert all(_largest_outside(mode, _limits(ax)) < 0.1 for mode in shown)
        assert ax.get_aspect() == 1.0
    axes, _ = drawer(small_modes, tmp_path / "full.png", window="full")
    assert [_limits(ax) for ax in axes] == [(wx, wy)] * len(axes)


def test_the_zoom_follows_the_mode_not_the_window_centre():
    # The same strip off-centre in a wide window: the zoomed window moves with it.
    shifted = Rectangle((2.0, -0.5), (0.5, 0.22), Material(3.48))
    grid = Grid.refined((-4.0, 4.0), (-2.0, 2.0), coarse=0.2, fine=0.04, x_intervals=[(1.75, 2.25)],
                        y_intervals=[(-0.61, -0.39)])
    mode = solve(Structure(Material(1.444), [shifted]), grid, 1.55, 1)[0]
    (x0, x1), (y0, y1) = mode_window(mode)
    assert 1.0 < x0 < 1.75 and 2.25 < x1 < 3.0 and -1.5 < y0 < -0.61 and -0.39 < y1 < 0.5


def _rectangle(x0, x1, y0, y1):
    return Rectangle(((x0 + x1) / 2, (y0 + y1) / 2), (x1 - x0, y1 - y0), Material(2.0))


# Shapes next to the strip's TM0 (outlines only: its power box is about 1.4 um square) and what
# of them the zoomed window must show.
FEATURES = {
    # A block reaching past the bare zoomed window: shown whole along x.
    "block at the edge": (_rectangle(0.5, 1.5, -0.05, 0.05), "x"),
    # A slab across the window near the top of the mode: shown through its thickness only.
    "slab across the window": (_rectangle(-6.0, 6.0, 0.6, 1.3), "y"),
    # A substrate running out of the window at the bottom, no taller than a few times the mode:
    # not drawn into the zoom all the same.
    "substrate": (_rectangle(-6.0, 6.0, -6.0, -0.2), ""),
    # A slab ending inside the window but far wider than the mode: left out too.
    "wide slab inside": (_rectangle(-3.5, 3.5, -0.2, -0.15), ""),
    "shape far away": (_rectangle(3.0, 3.5, 3.0, 3.5), ""),
}


@pytest.mark.parametrize("shape, whole", FEATURES.values(), ids=FEATURES)
def test_the_zoom_keeps_features_near_the_mode_whole_but_not_a_slab_or_substrate(small_modes, shape, whole):
    mode = small_modes[1]
    bare = mode_window(mode)
    limits = mode_window(mode, Structure(Material(1.444), [CORE, shape]))
    x0, x1, y0, y1 = shape.bounds()
    for axis, (lo, hi) in (("x", (x0, x1)), ("y", (y0, y1))):
        shown = limits["xy".index(axis)]
        if axis in whole:
            assert shown[0] <= lo and hi <= shown[1]
        else:
            assert shown == bare["xy".index(axis)]


@pytest.mark.parametrize("fields", ["zero", "nan"])
def test_a_mode_without_power_flux_is_shown_in_its_whole_window(small_modes, fields):
    mode = small_modes[0]
    value = 0.0 if fields == "zero" else np.nan
    blank = replaced(mode, **{c: np.full_like(mode.ex, value) for c in ("ex", "ey", "ez", "hx", "hy", "hz")})
    assert mode_window(blank) == (LARGE_WINDOW.x_span, LARGE_WINDOW.y_span)


def test_a_mode_in_a_cell_or_two_is_shown_with_the_cells_around_it(small_modes):
    # A mode squeezed into one cell: the window still spans several cells each way.
    mode = small_modes[0]
    spot = np.zeros_like(mode.ex)
    ix, iy = np.unravel_index(np.argmax(np.abs(mode.ex)), mode.ex.shape)
    spot[ix, iy] = 1.0
    point = replaced(mode, ex=spot, ey=np.zeros_like(spot), hx=np.zeros_like(spot), hy=spot)
    (x0, x1), (y0, y1) = mode_window(point)
    x_cells = np.count_nonzero((LARGE_WINDOW.x_centres > x0) & (LARGE_WINDOW.x_centres < x1))
    y_cells = np.count_nonzero((LARGE_WINDOW.y_centres > y0) & (LARGE_WINDOW.y_centres < y1))
    assert 6 <= x_cells <= 12 and 6 <= y_cells <= 12


RIB_GRID = Grid.uniform((-6.0, 6.0), (-2.0, 2.5), cells=(120, 45))
RIDGE = _rectangle(-0.4, 0.4, 0.1, 0.3)
RIB = Structure(Material(1.0), [_rectangle(-7.0, 7.0, -3.0, 0.0), _rectangle(-7.0, 7.0, 0.0, 0.1), RIDGE])


@pytest.mark.parametrize("source", ["structure", "raster"])
def test_an_index_plot_is_shown_around_the_shapes_inside_the_window(source):
    given = (RIB, RIB_GRID) if source == "structure" else (rasterize(RIB, RIB_GRID), None)
    (x0, x1), (y0, y1) = _limits(plot_index(*given))
    # The ridge whole, the slab under it through its thickness, a little substrate; not the whole width.
    assert x0 < -0.4 and 0.4 < x1 and x1 - x0 < 2.0
    assert -0.5 < y0 < 0.0 and 0.3 < y1 < 1.0
    assert _limits(plot_index(*given, window="full")) == (RIB_GRID.x_span, RIB_GRID.y_span)
    # A graded profile has no shape to zoom to.
    graded = Structure(Profile(lambda x, y: 1.5 + 0.1 * x))
    assert _limits(plot_index(graded, RIB_GRID)) == (RIB_GRID.x_span, RIB_GRID.y_span)


@pytest.mark.parametrize("call, error", [
    (lambda m, path: plot_mode(m[0], window="zoom"), ValueError),
    (lambda m, path: plot_mode(m[0], window=None), TypeError),
    (lambda m, path: plot_modes(m, window="structure"), ValueError),
    (lambda m, path: plot_mode_fields(m[0], window=True), TypeError),
    (lambda m, path: save_mode_png(m[0], path, window="all"), ValueError),
    (lambda m, path: plot_index(RIB, RIB_GRID, window="mode"), ValueError),
])
def test_an_unknown_window_is_refused_by_name(modes, tmp_path, call, error):
    with pytest.raises(error, match="window"):
        call(modes, tmp_path / "mode.png")
    assert not (tmp_path / "mode.png").exists()
    assert plt.get_fignums() == []  # refused before a figure is made


@pytest.mark.parametrize("call, message", [
    (lambda m: mode_window("TE0"), "mode must be a Mode"),
    (lambda m: plot_mode(m, window="full"), "mode must be a Mode"),
    (lambda m: structure_window(RIB, (-1.0, 1.0)), "grid must be a Grid"),
])
def test_the_windows_of_what_is_not_a_mode_or_a_grid_are_refused(modes, call, message):
    with pytest.raises(TypeError, match=message):
        call(modes)


LABELS = [
    ("|E|", None, "|E| (V/µm at 1 W)"),
    ("|H|", None, "|H| (A/µm at 1 W)"),
    ("intensity", None, "|E|² (V²/µm² at 1 W)"),
    ("sz", None, "Sz (W/µm² at 1 W)"),
    ("ex", None, "|Ex| (V/µm at 1 W)"),
    ("ey", "real", "Re Ey (V/µm at 1 W)"),
    ("hz", "imag", "Im Hz (A/µm at 1 W)"),
    ("ez", "phase", "arg Ez (rad)"),
]
INDEX_LABELS = [("n", "xx", "n = Re √εxx"), ("k", "yy", "κ = Im √εyy"), ("eps", "zz", "Re εzz")]


def _colour_bars(fig):
    return [ax for ax in fig.axes if ax.get_label() == "<colorbar>"]


def _assert_framed_in_micrometres(fig):
    for ax in _image_axes(fig):
        assert (ax.get_xlabel(), ax.get_ylabel()) == ("x (µm)", "y (µm)")


@pytest.mark.parametrize("quantity, part, label", LABELS)
def test_every_mode_plot_labels_its_axes_and_colour_bar_with_units(modes, quantity, part, label):
    for fig in (plot_mode(modes[0], quantity, part=part).figure, plot_modes(modes, quantity, part=part)):
        _assert_framed_in_micrometres(fig)
        assert [bar.get_ylabel() for bar in _colour_bars(fig)] == [label] * len(_image_axes(fig))


def test_the_panels_of_one_mode_carry_each_their_own_unit(modes):
    fig = plot_mode_fields(modes[0], ("|E|", "hy", "sz", "ez"), part="phase")
    _assert_framed_in_micrometres(fig)
    assert [bar.get_ylabel() for bar in _colour_bars(fig)] == [
        "|E| (V/µm at 1 W)", "arg Hy (rad)", "Sz (W/µm² at 1 W)", "arg Ez (rad)"]


@pytest.mark.parametrize("quantity, component, label", INDEX_LABELS)
def test_an_index_plot_labels_its_axes_and_says_which_permittivity_it_shows(quantity, component, label):
    fig = plot_index(RIB, RIB_GRID, quantity=quantity, component=component).figure
    _assert_framed_in_micrometres(fig)
    assert [bar.get_ylabel() for bar in _colour_bars(fig)] == [label]


@pytest.fixture(scope="module")
def wavelength_sweep():
    return ModeSolver(examples.silicon_strip(), examples.strip_grid(30)).sweep([1.5, 1.55, 1.6], num_modes=2)


@pytest.fixture(scope="module")
def width_sweep():
    return sweep_geometry(examples.silicon_strip, [0.45, 0.5, 0.55], examples.strip_grid(30), 1.55, num_modes=1,
                          parameter_name="width")


@pytest.fixture(scope="module")
def half_window_mode():
    """A strip's TE0 solved on the half x >= 0 of its window: a tall, narrow picture."""
    grid = Grid.uniform((-3.0, 3.0), (-3.0, 3.0), cells=(60, 60))
    return solve(SMALL_CORE, grid, 1.55, 1, symmetry=("even", None))[0]


@pytest.fixture(scope="module")
def tall_modes():
    """The modes of a strip standing on end, their power five times taller than wide: the
    zoomed window is grown sideways to fit a panel."""
    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.3, 4.0), Material(3.48))])
    grid = Grid.refined((-2.0, 2.0), (-4.0, 4.0), coarse=0.2, fine=0.05, x_intervals=[(-0.15, 0.15)])
    return solve(strip, grid, 1.55, 2)


def _overlapping(fig):
    """Pairs of parts of a drawn figure (axes with their labels, the suptitle) whose boxes
    intersect, and parts reaching out of the figure."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    parts = [(ax.get_title() or ax.get_label() or "axes", ax.get_tightbbox(renderer))
             for ax in fig.axes if ax.get_visible()]
    heading = fig._suptitle  # the figure's title text (a public getter only from matplotlib 3.8)
    if heading is not None and heading.get_text():
        parts.append(("suptitle", heading.get_window_extent(renderer)))
    clashes = [(a, b) for (a, box_a), (b, box_b) in itertools.combinations(parts, 2) if box_a.overlaps(box_b)]
    # A pixel of slack for the rounding of text extents at the figure's edge.
    outside = [name for name, box in parts if box.x0 < -1 or box.y0 < -1 or box.x1 > fig.bbox.x1 + 1
               or box.y1 > fig.bbox.y1 + 1]
    return clashes + outside


FIGURES = {
    "fields of a mode": lambda f: plot_mode_fields(f["modes"][0], structure=STRIP),
    "fields of a small mode": lambda f: plot_mode_fields(f["small"][1], columns=2),
    "modes in a row": lambda f: plot_modes(f["small"], "ey", part="real"),
    "modes in a column": lambda f: plot_modes(f["modes"], columns=1, window="full"),
    "half window": lambda f: plot_mode(f["half"]).figure,
    "tall modes": lambda f: plot_modes(f["tall"]),
    "tall mode": lambda f: plot_mode(f["tall"][1], "ey", part="imag").figure,
    "index": lambda f: plot_index(RIB, RIB_GRID).figure,
    "wavelength sweep": lambda f: plot_sweep(f["wavelength"]),
    "width sweep": lambda f: plot_sweep(f["width"], parameter_unit="µm"),
}


@pytest.mark.parametrize("draw", FIGURES.values(), ids=FIGURES)
def test_titles_labels_and_colour_bars_of_a_figure_do_not_overlap(modes, small_modes, half_window_mode, tall_modes,
                                                                 wavelength_sweep, width_sweep, draw):
    fig = draw({"modes": modes, "small": small_modes, "half": half_window_mode, "tall": tall_modes,
                "wavelength": wavelength_sweep, "width": width_sweep})
    assert _overlapping(fig) == []


@pytest.mark.parametrize("sweep, unit, xlabel", [
    ("wavelength", None, "wavelength (µm)"),
    ("wavelength", "um", "wavelength (µm)"),
    ("width", None, "width"),
    ("width", "µm", "width (µm)"),
    ("width", "nm", "width (nm)"),
])
def test_a_sweep_figure_names_the_swept_parameter_and_its_unit(wavelength_sweep, width_sweep, sweep, unit, xlabel):
    result = wavelength_sweep if sweep == "wavelength" else width_sweep
    fig = plot_sweep(result, parameter_unit=unit)
    assert [ax.get_xlabel() for ax in fig.axes] == [xlabel] * len(fig.axes)
    assert [ax.get_ylabel() for ax in fig.axes] == ["neff", "group index"][:len(fig.axes)]
    assert result.plot(parameter_unit=unit).axes[0].get_xlabel() == xlabel


@pytest.mark.parametrize("unit, error, message", [
    ("nm", ValueError, "parameter_unit 'nm' does not apply: a wavelength sweep's parameter is the vacuum "
                       "wavelength in µm"),
    (1e-6, TypeError, "parameter_unit must be a str"),
])
def test_a_wrong_unit_for_a_wavelength_sweep_is_refused(wavelength_sweep, unit, error, message):
    with pytest.raises(error, match=message):
        plot_sweep(wavelength_sweep, parameter_unit=unit)
    assert plt.get_fignums() == []


@pytest.mark.parametrize("write", [
    lambda f, path: save_mode_png(f["modes"][0], path),
    lambda f, path: plot_sweep(f["wavelength"], path),
], ids=["save_mode_png", "plot_sweep"])
def test_a_figure_that_cannot_be_written_raises_and_is_closed(modes, wavelength_sweep, tmp_path, write):
    with pytest.raises(OSError) as raised:
        write({"modes": modes, "wavelength": wavelength_sweep}, tmp_path / "missing" / "figure.png")
    assert raised.value.errno == errno.ENOENT
    assert plt.get_fignums() == []


@pytest.mark.parametrize("dpi", [0, -72, float("nan"), "high", True])
def test_save_mode_png_refuses_a_resolution_that_is_not_a_positive_number(modes, tmp_path, dpi):
    with pytest.raises(ValueError, match="dpi must be a positive number"):
        save_mode_png(modes[0], tmp_path / "mode.png", dpi=dpi)
    assert plt.get_fignums() == []
