"""Notebook views: the HTML of mode sets, modes and sweeps shows the printed tables, captions and notes,
and escapes whatever text they hold."""

import dataclasses
from concurrent.futures import Executor, Future
from html.parser import HTMLParser

import pytest

from tessaline import Grid, Material, ModeSolver, Rectangle, Structure, SweepError, examples, solve, sweep_geometry
from tessaline.modes.mode_set import replaced

# Every element the views may contain: plain tables, paragraphs and lists, nothing that runs or styles.
ALLOWED_TAGS = {"table", "caption", "thead", "tbody", "tr", "th", "td", "p", "br", "ul", "li"}
HOSTILE = "<script>alert('x')</script> & <img src=x onerror=alert(1)>"


@dataclasses.dataclass
class Table:
    caption: str = ""
    header: list = dataclasses.field(default_factory=list)
    rows: list = dataclasses.field(default_factory=list)


class _View(HTMLParser):
    """The tables, paragraph lines and list items of a view, as text, and every tag it opens."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.tags, self.tables, self.lines, self.items = [], [], [], []
        self._cell, self._where = None, None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "table":
            self.tables.append(Table())
        elif tag == "tr":
            self.tables[-1].rows.append([])
        elif tag in ("th", "td", "caption", "li"):
            self._cell, self._where = "", tag
        elif tag == "p":
            self.lines.append("")
            self._where = "p"
        elif tag == "br":
            self.lines.append("")

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        elif self._where == "p":
            self.lines[-1] += data

    def handle_endtag(self, tag):
        if tag in ("th", "td"):
            self.tables[-1].rows[-1].append(self._cell)
        elif tag == "caption":
            self.tables[-1].caption = self._cell
        elif tag == "li":
            self.items.append(self._cell)
        elif tag == "thead":
            self.tables[-1].header = self.tables[-1].rows.pop()
        if tag in ("th", "td", "caption", "li", "p"):
            self._cell, self._where = None, None


def view(obj):
    parsed = _View(obj._repr_html_())
    assert set(parsed.tags) <= ALLOWED_TAGS, set(parsed.tags) - ALLOWED_TAGS
    return parsed


def printed(table_text, rows):
    """The cells of the first `rows` rows of a printed mode table, and the lines under it."""
    lines = table_text.splitlines()
    return [line.split() for line in lines[2:2 + rows]], lines[3 + rows:]


@pytest.fixture(scope="module")
def strip_modes():
    """The strip's TE0 and TM0 with a note (a PML mode left out); both losses lie within their floors."""
    modes = ModeSolver(examples.silicon_strip(), examples.strip_grid(40)).solve(1.70)
    assert modes.notes and not any(m.loss_resolved for m in modes)
    return modes


@pytest.fixture(scope="module")
def bend_like_modes(strip_modes):
    """The strip's modes as a bend's with extrapolated indices would be: the table's extra columns."""
    modes = [replaced(m, bend_radius=5.0, field_shift=0.01 * (k + 1), neff_error=3e-9, loss_floor_db_per_cm=0.0)
             for k, m in enumerate(strip_modes)]
    return dataclasses.replace(strip_modes, modes=modes)


@pytest.mark.parametrize("which", ["strip_modes", "bend_like_modes"])
def test_a_mode_set_shows_its_printed_table_and_notes(request, which):
    modes = request.getfixturevalue(which)
    parsed = view(modes)
    (table,) = parsed.tables
    rows, under = printed(modes.table(), len(modes))
    assert table.rows == rows  # every label, index and loss to the printed digits
    assert [row[0] for row in table.rows] == ["TE0", "TM0"]
    assert ("<" in table.rows[0][4]) == (which == "strip_modes")  # "<floor" where the loss is within it
    assert ("neff error" in table.header) == ("dB/90deg" in table.header) == (which == "bend_like_modes")
    assert table.caption == "silicon strip: 2 modes at 1.7 um"
    assert parsed.lines + parsed.items == under  # the solve's description, then the notes
    assert parsed.items[:len(modes.notes)] == modes.notes


def test_a_mode_shows_its_row_and_what_it_is(strip_modes):
    tm0 = strip_modes.by_label("TM0")
    parsed = view(tm0)
    (table,) = parsed.tables
    rows, _ = printed(strip_modes.table(), len(strip_modes))
    assert table.caption == "mode TM0" and table.rows == [rows[1]]
    assert parsed.lines[0].startswith("guided mode, TM, wavelength 1.7 um")
    assert parsed.lines[1] == repr(tm0.grid)
    assert parsed.items and parsed.items[0].startswith("loss <x: within the truncation floor")


def test_an_empty_mode_set_says_so(strip_modes):
    parsed = view(dataclasses.replace(strip_modes, modes=[]))
    assert parsed.tables[0].rows == [["(no mode)"]] and parsed.tables[0].caption.endswith("0 modes at 1.7 um")


class _LosingExecutor(Executor):
    def submit(self, fn, /, *args, **kwargs):
        future: Future = Future()
        future.set_exception(RuntimeError("worker lost"))
        return future


@pytest.fixture(scope="module")
def wavelength_sweep():
    return ModeSolver(examples.silicon_strip(), examples.strip_grid(40)).sweep([1.70, 1.72, 1.74], num_modes=2)


@pytest.fixture(scope="module")
def width_sweep():
    """TE1 and TM1 appear on the way (two notes), so their cells before are empty."""
    return sweep_geometry(examples.silicon_strip, [0.40, 0.55, 0.70], examples.strip_grid(36), 1.55,
                          parameter_name="width")


def _printed_blocks(result):
    """The cells of a printed sweep table: its effective indices and, if printed, the group indices."""
    lines = result.table().splitlines()
    if "group index from the curve:" not in lines:
        return [line.split() for line in lines[1:]], []
    split = lines.index("group index from the curve:")
    return [line.split() for line in lines[1:split]], [line.split() for line in lines[split + 1:]]


@pytest.mark.parametrize("which, tables", [("wavelength_sweep", 2), ("width_sweep", 1)])
def test_a_sweep_shows_its_printed_tables_and_notes(request, which, tables):
    result = request.getfixturevalue(which)
    parsed = view(result)
    assert len(parsed.tables) == tables
    neff, ng = _printed_blocks(result)
    assert parsed.tables[0].rows == neff
    assert parsed.tables[0].header[1:] == list(result.labels)
    if ng:
        assert parsed.tables[1].rows == ng and parsed.tables[1].caption == "group index from the curve"
    assert parsed.items == list(result.notes)
    if which == "width_sweep":
        assert parsed.tables[0].caption == "effective index: width sweep at 1.55 um, 3 points, 4 tracks"
        assert parsed.tables[0].rows[0][3:] == ["-", "-"] and len(parsed.items) == 2


def test_a_partial_sweep_says_which_points_are_missing():
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(40))
    with pytest.raises(SweepError) as caught:
        solver.sweep([1.70, 1.72, 1.74, 1.76], num_modes=2, executor=_LosingExecutor(), workers=2)
    parsed = view(caught.value.partial)
    assert parsed.items[-1] == "2 of 4 points not solved"
    assert [row[1] for row in parsed.tables[0].rows[2:]] == ["-", "-"]


def test_hostile_names_labels_and_notes_are_shown_as_text():
    strip = Structure(Material(1.444), [Rectangle((0, 0), (0.5, 0.22), Material(3.48))], name=HOSTILE)
    modes = solve(strip, Grid.uniform((-1.0, 1.0), (-0.8, 0.8), cells=(40, 32)), 1.55, 1)
    hostile = dataclasses.replace(modes, modes=[replaced(modes[0], label=HOSTILE)], notes=[HOSTILE + " note"])
    parsed = view(hostile)
    assert parsed.tables[0].caption.startswith(HOSTILE + ":")
    assert parsed.tables[0].rows[0][0] == HOSTILE and HOSTILE + " note" in parsed.items
    assert view(hostile[0]).tables[0].caption == f"mode {HOSTILE}"
    sweep = ModeSolver(examples.silicon_strip(), examples.strip_grid(40)).sweep([1.70, 1.72], num_modes=1)
    odd = dataclasses.replace(sweep, parameter_name=HOSTILE, labels=(HOSTILE,), notes=(HOSTILE,))
    parsed = view(odd)
    assert parsed.tables[0].header == [HOSTILE, HOSTILE] and parsed.items == [HOSTILE]
    assert parsed.tables[0].caption.startswith(f"effective index: {HOSTILE} sweep")
