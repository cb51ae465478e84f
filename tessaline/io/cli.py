"""Command line: ``python -m tessaline`` or ``tessaline``.

Two commands, on the built-in silicon strip (0.5 x 0.22 um silicon in silica)
or on a structure file (TOML or JSON, see :mod:`tessaline.io.structure_file`):

* ``tessaline [solve] [FILE] [--wavelength 1.55] ...`` (the default) solves it
  and prints the table of its guided modes; with ``--output mode.png`` it
  saves a picture of the fundamental mode and with ``--save modes.npz`` the
  mode set (:meth:`ModeSet.save <tessaline.modes.ModeSet.save>`: ``.npz``,
  ``.h5``);
* ``tessaline sweep [FILE] [--wavelengths 1.5:1.6:11]`` tracks its modes
  through a wavelength range (the file's ``[sweep]`` table by default) and
  prints neff and the group index of every track; with ``--output`` it saves
  a figure of both and with ``--save`` the sweep (``.npz``, ``.h5``: a
  sweep file that ``tessaline.load`` reads back) or its tracks as ``.csv``
  (losses within their truncation floor as ``<floor``, as the table prints them).

Nothing is written unless asked for: without ``--output`` and ``--save`` a
command only prints, so it can be run again in the same directory.
``--no-plot`` is still accepted for scripts that pass it: it writes no
figure, even with ``--output``. Command-line ``--wavelength``, ``--modes``
and ``--wavelengths`` override the file's values. The file is read and
checked (lengths in nanometres among its mistakes), and the output files
are checked, before any solve: the directory must exist, an existing file
is kept unless ``--force``, and the suffix picks the format. Every output
is written whole or not at all (:func:`tessaline.io.atomic.write_atomically`):
a failed write leaves the old file as it was, a symbolic link at the output
path is replaced rather than written through, and without ``--force`` a file
that appeared at the path during the solve is kept. Every error of ours, a
failed write among them, is one line on stderr with exit status 2; text from
a structure file is shown with its control characters escaped.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, BinaryIO

from tessaline.io.structure_file import MAX_CELLS_PER_AXIS, MAX_GRID_CELLS, MAX_SWEEP_POINTS, escape_controls

EXIT_USAGE = 2  # bad arguments, as argparse exits with
EXIT_INTERRUPTED = 130  # 128 + SIGINT, what a shell reports for a program ended by Ctrl-C


class _CommandError(Exception):
    """A mistake on the command line, reported as one line with exit status 2."""


DEFAULT_CELLS = 100  # cells per side of the built-in strip's 3 x 3 um window: about 1% on neff
DEFAULT_WAVELENGTH = 1.55  # um, the telecom C band the built-in strip is designed for
DEFAULT_SOLVE_MODES = 2  # TE0 and TM0, the built-in strip's guided modes at 1.55 um
DEFAULT_WAVELENGTHS = "1.5:1.6:11"  # the built-in sweep: 10 nm steps across the C band
FIGURE_DPI = 120  # dots per inch: sharp on a screen without a large raster file


def _common(parser: argparse.ArgumentParser, saved: str) -> None:
    parser.add_argument("file", nargs="?", default=None,
                        help="structure file (.toml or .json; see tessaline.io.structure_file); "
                             "by default the built-in silicon strip")
    parser.add_argument("--cells", type=int, default=None,
                        help=f"grid resolution of the built-in strip: cells per side of its 3 x 3 um window "
                             f"(default {DEFAULT_CELLS}); a structure file gives its own grid")
    parser.add_argument("--output", default=None,
                        help="write the figure to this file, whose suffix picks the format (.png, .pdf, .svg ...); "
                             "without it no figure is written")
    parser.add_argument("--save", default=None, help=f"write the results to this file ({saved})")
    parser.add_argument("--force", action="store_true", help="overwrite existing output files")
    parser.add_argument("--no-plot", action="store_true",
                        help="write no figure, even with --output (without --output none is written anyway; kept "
                             "for scripts that pass it)")
    parser.add_argument("--quiet", action="store_true", help="no progress messages")


def _solve_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessaline",
        description="Solve the modes of a structure file's waveguide, or of the built-in silicon strip "
                    "(0.5 x 0.22 um Si in SiO2), print them and, with --output, save a picture of the fundamental "
                    "mode.",
        epilog="Commands: 'tessaline [solve] ...' (this one, the default) and 'tessaline sweep ...' (modes tracked "
               "through a wavelength range; see 'tessaline sweep --help').",
    )
    parser.add_argument("--wavelength", type=float, default=None,
                        help=f"vacuum wavelength in um (default: the file's, else {DEFAULT_WAVELENGTH})")
    parser.add_argument("--modes", type=int, default=None,
                        help=f"number of modes (default: the file's num_modes, else {DEFAULT_SOLVE_MODES} for the "
                             f"strip: TE0 and TM0); 0 finds all guided modes")
    _common(parser, "the mode set: .npz, or .h5/.hdf5 with h5py")
    return parser


def _sweep_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessaline sweep",
        description="Track the modes of a structure file's waveguide, or of the built-in silicon strip, through "
                    "a wavelength range, print neff and the group index of each and, with --output, save a figure "
                    "of both.",
    )
    parser.add_argument("--wavelengths", default=None,
                        help=f"START:STOP:COUNT (evenly spaced, um) or a comma-separated list (default: the file's "
                             f"[sweep], else {DEFAULT_WAVELENGTHS})")
    parser.add_argument("--modes", type=int, default=None,
                        help="number of modes tracked (default: the file's num_modes, else 0: every guided mode, "
                             "including those that appear)")
    _common(parser, "the sweep: .npz, or .h5/.hdf5 with h5py, read back by tessaline.load; or its tracks as .csv")
    parser.add_argument("--workers", type=int, default=1, help="worker processes (default 1: this process)")
    return parser


def _wavelengths(text: str) -> list[float]:
    """START:STOP:COUNT or a comma-separated list, in micrometres."""
    import numpy as np

    try:
        if ":" in text:
            parts = text.split(":")
            if len(parts) != 3:
                raise ValueError
            start, stop, count = float(parts[0]), float(parts[1]), int(parts[2])
            if not 1 <= count <= MAX_SWEEP_POINTS:
                raise _CommandError(f"--wavelengths {text}: the count must be from 1 to {MAX_SWEEP_POINTS} (each "
                                    f"wavelength is a full solve)")
            return [float(w) for w in np.linspace(start, stop, count)]
        wavelengths = [float(part) for part in text.split(",") if part.strip()]
        if len(wavelengths) > MAX_SWEEP_POINTS:
            raise _CommandError(f"--wavelengths: {len(wavelengths)} wavelengths are more than {MAX_SWEEP_POINTS} "
                                f"(each is a full solve)")
        return wavelengths
    except ValueError:
        raise _CommandError(f"--wavelengths {text!r}: give START:STOP:COUNT such as 1.5:1.6:11, or a "
                            f"comma-separated list such as 1.5,1.55,1.6") from None


def _requested_figure(args: argparse.Namespace) -> str | None:
    """The figure's format when ``--output`` asks for one (and ``--no-plot`` does not refuse it), else None."""
    if args.output is None or args.no_plot:
        return None
    return _figure_format(args.output, args.force)


def _figure_format(output: str, force: bool) -> str:
    """The format of `output` from its suffix, after checking it can be written; before any solve."""
    path = Path(output)
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.figure import Figure
    except ImportError:
        raise _CommandError("matplotlib is not installed, so no figure can be written (pip install "
                            "tessaline[plot]); leave out --output to write none") from None
    supported = sorted(Figure().canvas.get_supported_filetypes())
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in supported:
        raise _CommandError(f"cannot write {output!r}: the suffix picks the format, one of "
                            f"{', '.join('.' + s for s in supported)}")
    _check_writable(output, force)
    return suffix


@contextlib.contextmanager
def _writing(path: str) -> Iterator[None]:
    """Turns a failed write of `path` into one line naming it and the cause."""
    from tessaline.io.atomic import describe_os_error

    try:
        yield
    except FileExistsError:
        raise _CommandError(f"{path!r} was created during the run; pass --force to overwrite it") from None
    except OSError as error:
        # Named by the output path, not by the temporary file the error may carry.
        if error.errno is None:
            raise _CommandError(f"cannot write {path!r}: {error}") from None
        raise _CommandError(describe_os_error(OSError(error.errno, error.strerror, path))) from None


def _write_output(path: str, write: Callable[[BinaryIO], None], force: bool) -> None:
    """Writes `path` whole through `write(handle)` or not at all; without `force` an existing file is kept."""
    from tessaline.io.atomic import write_atomically

    with _writing(path):
        write_atomically(path, write, overwrite=force)


def _save_figure(figure: Any, path: str, fmt: str, force: bool) -> None:
    """Writes a matplotlib figure in format `fmt`, then closes it."""
    import matplotlib.pyplot as plt

    def write(handle: BinaryIO) -> None:
        try:
            figure.savefig(handle, dpi=FIGURE_DPI, format=fmt)
        except RuntimeError as error:  # a backend's missing tool, such as LaTeX for .pgf
            raise _CommandError(f"cannot write {path!r}: {error}") from None

    try:
        _write_output(path, write, force)
    finally:
        plt.close(figure)


def _save_mode(mode: Any, structure: Any, output: str, fmt: str, force: bool) -> None:
    from tessaline.plot.modes import plot_mode

    # The plot sizes and lays out its own figure (zoomed to the mode, colour bar with its unit).
    figure = plot_mode(mode, structure=structure).figure
    _save_figure(figure, output, fmt, force)


def _save_modes(modes: Any, path: str, force: bool) -> None:
    """Writes a mode set whole or not at all; without `force` an existing file, also one created during the
    run, is kept."""
    from tessaline.io.files import save

    with _writing(path):
        save(modes, path, overwrite=force)


def _progress(quiet: bool) -> Any:
    start = time.perf_counter()

    def report(text: str) -> None:
        print(f"[{time.perf_counter() - start:6.2f} s] {text}", file=sys.stderr, flush=True)

    return None if quiet else report


def _save_format(path: str | None, force: bool, suffixes: Sequence[str]) -> str | None:
    """The suffix of the results file `path` after checking it can be written; before any solve."""
    if path is None:
        return None
    target = Path(path)
    suffix = target.suffix.lower()
    if suffix not in suffixes:
        raise _CommandError(f"cannot write {path!r}: the suffix picks the format, one of {', '.join(suffixes)}")
    if suffix in (".h5", ".hdf5"):
        try:
            import h5py  # noqa: F401
        except ImportError:
            raise _CommandError(f"cannot write {path!r}: HDF5 files need h5py (pip install tessaline[hdf5]); "
                                f"save to a .npz file instead") from None
    _check_writable(path, force)
    return suffix


def _check_writable(output: str, force: bool) -> None:
    """Refuses an output file that cannot be written, or that exists without --force."""
    path = Path(output)
    directory = path.parent
    if not directory.is_dir():
        raise _CommandError(f"cannot write {output!r}: the directory {str(directory)!r} does not exist")
    if not os.access(directory, os.W_OK):
        raise _CommandError(f"cannot write {output!r}: the directory {str(directory)!r} is not writable")
    if path.is_dir() and not path.is_symlink():  # a link, even to a directory, is replaced
        raise _CommandError(f"cannot write {output!r}: it is a directory")
    if os.path.lexists(path) and not force:  # a dangling link is a name taken too
        raise _CommandError(f"{output!r} exists; pass --force to overwrite it")


def _check_counts(args: argparse.Namespace) -> None:
    if args.cells is not None and args.cells < 1:
        raise _CommandError("--cells must be a positive number of cells")
    if args.cells is not None and (args.cells > MAX_CELLS_PER_AXIS or args.cells**2 > MAX_GRID_CELLS):
        raise _CommandError(f"--cells {args.cells}: the built-in strip's grid would have {args.cells}^2 cells, more "
                            f"than the {MAX_GRID_CELLS:.3g} a solve can hold in memory")
    if args.modes is not None and args.modes < 0:
        raise _CommandError("--modes must be 0 (all guided modes) or a positive count")
    if args.cells is not None and args.file is not None:
        raise _CommandError(f"--cells sets the built-in strip's grid; {args.file} gives its grid in its [grid] table")


def _read_file(path: str) -> Any:
    from tessaline.io.structure_file import read

    return read(path)


def _file_solver(description: Any, wavelength: float | None = None) -> Any:
    """The ModeSolver of a structure file; what it refuses is the [solve] table's mistake.

    With a `wavelength` (one solve) dispersive materials are checked there first,
    so that a material outside its range is named before anything is built. The
    solver keeps the dispersive structure: the group index needs the materials'
    dispersion, which a structure taken at one wavelength has lost.
    """
    from tessaline.solver.mode_solver import ModeSolver

    structure, grid = description.build_structure(), description.build_grid()
    if wavelength is not None and structure.is_dispersive:
        try:
            structure.at(wavelength)
        except (TypeError, ValueError) as error:
            raise _CommandError(f"{description.source}: wavelength {wavelength:g} um: "
                                f"{' '.join(str(error).split())}") from None
    try:
        return ModeSolver(structure, grid, **description.solver_options())
    except (TypeError, ValueError) as error:
        raise _CommandError(f"{description.source}: solve: {' '.join(str(error).split())}") from None


def _solve(args: argparse.Namespace) -> int:
    from tessaline import examples

    _check_counts(args)
    description = None if args.file is None else _read_file(args.file)
    fmt = _requested_figure(args)
    saved = _save_format(args.save, args.force, tuple(_mode_set_suffixes()))
    if description is None:
        from tessaline.solver.mode_solver import ModeSolver

        structure = examples.silicon_strip()
        solver = ModeSolver(structure, examples.strip_grid(args.cells or DEFAULT_CELLS))
        wavelength = DEFAULT_WAVELENGTH if args.wavelength is None else args.wavelength
        options: dict[str, Any] = {"num_modes": DEFAULT_SOLVE_MODES if args.modes is None else args.modes or None}
        heading = (f"Silicon strip {examples.STRIP_CORE[0]} x {examples.STRIP_CORE[1]} um (n = 3.48 in n = 1.444), "
                   f"wavelength {wavelength:g} um")
    else:
        wavelength = description.wavelength if args.wavelength is None else args.wavelength
        if wavelength is None:
            raise _CommandError(f"{args.file}: wavelength: missing; a solve needs wavelength = ... in the file or "
                                f"--wavelength (its [sweep] table is for 'tessaline sweep')")
        options = description.solve_options()
        if args.modes is not None:
            options["num_modes"] = args.modes or None
        solver = _file_solver(description, wavelength)
        structure = description.build_structure()
        heading = f"{escape_controls(description.name)} ({escape_controls(args.file)}), wavelength {wavelength:g} um"
    modes = solver.solve(wavelength, progress=_progress(args.quiet), **options)
    print(heading)
    print(modes.table())
    if fmt is not None and len(modes):
        _save_mode(modes[0], structure, args.output, fmt, args.force)
        print(f"saved {modes[0].label} |E| to {escape_controls(args.output)}")
    elif fmt is not None:
        print(f"no mode to plot: {escape_controls(args.output)} not written")
    if saved is not None:
        _save_modes(modes, args.save, args.force)
        print(f"saved {len(modes)} modes to {escape_controls(args.save)}")
    return 0


def _mode_set_suffixes() -> list[str]:
    from tessaline.io.files import SUFFIXES

    return list(SUFFIXES)


def _sweep(args: argparse.Namespace) -> int:
    from tessaline import examples

    _check_counts(args)
    if args.workers < 1:
        raise _CommandError("--workers must be at least 1")
    description = None if args.file is None else _read_file(args.file)
    if args.wavelengths is not None:
        wavelengths = _wavelengths(args.wavelengths)
    elif description is None:
        wavelengths = _wavelengths(DEFAULT_WAVELENGTHS)
    elif description.sweep is None:
        raise _CommandError(f"{args.file}: sweep: missing; give a [sweep] table (start, stop, count) or "
                            f"--wavelengths START:STOP:COUNT")
    else:
        wavelengths = list(description.sweep.wavelengths())
    fmt = _requested_figure(args)
    saved = _save_format(args.save, args.force, (*_mode_set_suffixes(), ".csv"))
    if description is None:
        from tessaline.solver.mode_solver import ModeSolver

        solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(args.cells or DEFAULT_CELLS))
        options: dict[str, Any] = {"num_modes": args.modes or None}
        heading = f"Silicon strip {examples.STRIP_CORE[0]} x {examples.STRIP_CORE[1]} um (n = 3.48 in n = 1.444)"
    else:
        for key in ("accuracy", "include_unguided"):
            if key in description.options.given:
                raise _CommandError(f"{args.file}: solve.{key}: a sweep does not take it; leave it out for "
                                    f"'tessaline sweep'")
        every = description.solve_options()
        options = {"num_modes": every["num_modes"] if args.modes is None else args.modes or None,
                   "neff_guess": every["neff_guess"], "direction": every["direction"]}
        solver = _file_solver(description)
        heading = f"{escape_controls(description.name)} ({escape_controls(args.file)})"
    # On a terminal the progress bar shows the points; elsewhere one line each.
    lines = None if args.quiet or sys.stderr.isatty() else _progress(False)
    result = solver.sweep(wavelengths, progress=lines, progress_bar=False if args.quiet else None,
                          workers=args.workers, **options)
    print(f"{heading}, {len(wavelengths)} wavelengths from {wavelengths[0]:g} to {wavelengths[-1]:g} um")
    print(result.table())
    for note in result.notes:
        print(f"note: {escape_controls(note)}")
    if fmt is not None and result.tracks:
        _save_figure(result.plot(), args.output, fmt, args.force)
        print(f"saved neff and group index to {escape_controls(args.output)}")
    elif fmt is not None:
        print(f"no track to plot: {escape_controls(args.output)} not written")
    if saved is not None:
        _save_sweep(result, args.save, saved, args.force)
        print(f"saved {result.tracks} tracks at {result.points} wavelengths to {escape_controls(args.save)}")
    return 0


def _save_sweep(result: Any, path: str, suffix: str, force: bool) -> None:
    """Writes the sweep as CSV (losses as the table prints them) or as a sweep file that
    ``tessaline.load`` reads back; whole or not at all, an existing file kept without `force`."""
    if suffix == ".csv":
        _write_output(path, result.to_csv, force)
        return
    with _writing(path):
        result.save(path, overwrite=force)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the process exit status."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["sweep"]:
        run, parser = _sweep, _sweep_parser()
        arguments = arguments[1:]
    else:
        run, parser = _solve, _solve_parser()
        if arguments[:1] == ["solve"]:
            arguments = arguments[1:]
    args = parser.parse_args(arguments)
    from tessaline.sweep.result import SweepError

    try:
        status = run(args)
        sys.stdout.flush()  # a table that cannot be written fails here, not at the interpreter's exit
        return status
    except (_CommandError, TypeError, ValueError, MemoryError, SweepError) as error:
        return _report(error)
    except BrokenPipeError:
        # The reader of the table went away (`tessaline ... | head`): not an error of ours.
        # Point stdout at nothing so that the interpreter's final flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except OSError as error:  # stdout on a full disk, say; the writes of files say more themselves
        return _report(error)
    except KeyboardInterrupt:
        # Ctrl-C: the user knows why; one line, and the shell's status for a SIGINT.
        print("tessaline: interrupted", file=sys.stderr)
        return EXIT_INTERRUPTED


def _report(error: BaseException) -> int:
    """Prints `error` as one line on stderr, its control characters escaped; the exit status."""
    text = escape_controls(" ".join(str(error).split()))  # line breaks become spaces, other controls escapes
    print(f"tessaline: {text}", file=sys.stderr)
    return EXIT_USAGE

