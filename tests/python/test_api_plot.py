"""Plots with the Agg backend: every quantity draws the right data, outlines, index profiles, grids of modes."""

import numpy as np
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt

from tessaline import (
    Circle,
    Grid,
    Material,
    Profile,
    Rectangle,
    Structure,
    load,
    rasterize,
    solve,
)
from tessaline.plot.modes import (
    PARTS,
    QUANTITIES,
    mode_image,
    plot_index,
    plot_mode,
    plot_mode_fields,
    plot_modes,
    save_mode_png,
)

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
