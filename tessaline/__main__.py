"""Command line: ``python -m tessaline`` or ``tessaline``.

Two commands on the built-in silicon strip (0.5 x 0.22 um silicon in silica):

* ``tessaline [solve] [--wavelength 1.55] ...`` (the default) solves it, prints
  the table of its guided modes and saves a picture of the fundamental mode;
* ``tessaline sweep --wavelengths 1.5:1.6:11`` tracks its modes through a
  wavelength range, prints neff and the group index of every track, and saves
  a figure of both.

Output files are checked before any solve: the directory must exist, an
existing file is kept unless ``--force``, and the suffix picks the format
among those matplotlib can write. Every error of ours is one line on stderr
with exit status 2.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any

EXIT_USAGE = 2  # bad arguments, as argparse exits with


class _CommandError(Exception):
    """A mistake on the command line, reported as one line with exit status 2."""


def _common(parser: argparse.ArgumentParser, output: str) -> None:
    parser.add_argument("--cells", type=int, default=100,
                        help="grid resolution: cells per side of the 3 x 3 um window (default 100)")
    parser.add_argument("--output", default=output,
                        help=f"figure file; the suffix picks the format (.png, .pdf, .svg ...; default {output})")
    parser.add_argument("--force", action="store_true", help="overwrite an existing output file")
    parser.add_argument("--no-plot", action="store_true", help="do not write the figure")
    parser.add_argument("--quiet", action="store_true", help="no progress messages")


def _solve_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessaline",
        description="Solve the modes of the built-in silicon strip waveguide (0.5 x 0.22 um Si in SiO2), "
                    "print them and save a picture of the fundamental mode.",
        epilog="Commands: 'tessaline [solve] ...' (this one, the default) and 'tessaline sweep ...' (modes tracked "
               "through a wavelength range; see 'tessaline sweep --help').",
    )
    parser.add_argument("--wavelength", type=float, default=1.55, help="vacuum wavelength in um (default 1.55)")
    parser.add_argument("--modes", type=int, default=2,
                        help="number of modes (default 2: TE0 and TM0); 0 finds all guided modes")
    _common(parser, "tessaline_mode.png")
    return parser


def _sweep_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessaline sweep",
        description="Track the modes of the built-in silicon strip through a wavelength range, print neff and "
                    "the group index of each, and save a figure of both.",
    )
    parser.add_argument("--wavelengths", default="1.5:1.6:11",
                        help="START:STOP:COUNT (evenly spaced, um) or a comma-separated list (default 1.5:1.6:11)")
    parser.add_argument("--modes", type=int, default=0,
                        help="number of modes tracked (default 0: every guided mode, including those that appear)")
    _common(parser, "tessaline_sweep.png")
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
            if count < 1:
                raise _CommandError(f"--wavelengths {text}: the count must be at least 1")
            return [float(w) for w in np.linspace(start, stop, count)]
        return [float(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise _CommandError(f"--wavelengths {text!r}: give START:STOP:COUNT such as 1.5:1.6:11, or a "
                            f"comma-separated list such as 1.5,1.55,1.6") from None


def _figure_format(output: str, force: bool) -> str:
    """The format of `output` from its suffix, after checking it can be written; before any solve."""
    path = Path(output)
    try:
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.figure import Figure
    except ImportError:
        raise _CommandError("matplotlib is not installed, so no figure can be written (pip install "
                            "tessaline[plot]); pass --no-plot to skip it") from None
    supported = sorted(Figure().canvas.get_supported_filetypes())
    suffix = path.suffix.lower().lstrip(".")
    if suffix not in supported:
        raise _CommandError(f"cannot write {output!r}: the suffix picks the format, one of "
                            f"{', '.join('.' + s for s in supported)}")
    directory = path.parent
    if not directory.is_dir():
        raise _CommandError(f"cannot write {output!r}: the directory {str(directory)!r} does not exist")
    if not os.access(directory, os.W_OK):
        raise _CommandError(f"cannot write {output!r}: the directory {str(directory)!r} is not writable")
    if path.is_dir():
        raise _CommandError(f"cannot write {output!r}: it is a directory")
    if path.exists() and not force:
        raise _CommandError(f"{output!r} exists; pass --force to overwrite it")
    return suffix


def _save_mode(mode: Any, structure: Any, output: str, fmt: str) -> None:
    import matplotlib.pyplot as plt

    from tessaline.plot import plot_mode

    figure, ax = plt.subplots(figsize=(5.5, 4.5))
    try:
        plot_mode(mode, structure=structure, ax=ax)
        figure.tight_layout()
        figure.savefig(output, dpi=120, format=fmt)
    finally:
        plt.close(figure)


def _progress(quiet: bool) -> Any:
    start = time.perf_counter()

    def report(text: str) -> None:
        print(f"[{time.perf_counter() - start:6.2f} s] {text}", file=sys.stderr, flush=True)

    return None if quiet else report


def _solve(args: argparse.Namespace) -> int:
    from tessaline import examples
    from tessaline.solver import solve

    if args.cells < 1:
        raise _CommandError("--cells must be a positive number of cells")
    if args.modes < 0:
        raise _CommandError("--modes must be 0 (all guided modes) or a positive count")
    fmt = None if args.no_plot else _figure_format(args.output, args.force)
    structure = examples.silicon_strip()
    grid = examples.strip_grid(args.cells)
    modes = solve(structure, grid, args.wavelength, args.modes or None, progress=_progress(args.quiet))
    print(f"Silicon strip {examples.STRIP_CORE[0]} x {examples.STRIP_CORE[1]} um (n = 3.48 in n = 1.444), "
          f"wavelength {args.wavelength:g} um")
    print(modes.table())
    if fmt is not None and len(modes):
        _save_mode(modes[0], structure, args.output, fmt)
        print(f"saved {modes[0].label} |E| to {args.output}")
    return 0


def _sweep(args: argparse.Namespace) -> int:
    from tessaline import examples
    from tessaline.solver import ModeSolver

    if args.cells < 1:
        raise _CommandError("--cells must be a positive number of cells")
    if args.modes < 0:
        raise _CommandError("--modes must be 0 (all guided modes) or a positive count")
    if args.workers < 1:
        raise _CommandError("--workers must be at least 1")
    wavelengths = _wavelengths(args.wavelengths)
    fmt = None if args.no_plot else _figure_format(args.output, args.force)
    solver = ModeSolver(examples.silicon_strip(), examples.strip_grid(args.cells))
    # On a terminal the progress bar shows the points; elsewhere one line each.
    lines = None if args.quiet or sys.stderr.isatty() else _progress(False)
    result = solver.sweep(wavelengths, args.modes or None, progress=lines,
                          progress_bar=False if args.quiet else None, workers=args.workers)
    print(f"Silicon strip {examples.STRIP_CORE[0]} x {examples.STRIP_CORE[1]} um (n = 3.48 in n = 1.444), "
          f"{len(wavelengths)} wavelengths from {wavelengths[0]:g} to {wavelengths[-1]:g} um")
    print(result.table())
    for note in result.notes:
        print(f"note: {note}")
    if fmt is not None and result.tracks:
        result.plot(args.output, fmt=fmt)
        print(f"saved neff and group index to {args.output}")
    return 0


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
    from tessaline.sweep import SweepError

    try:
        return run(args)
    except (_CommandError, TypeError, ValueError, MemoryError, SweepError) as error:
        text = " ".join(str(error).split())  # one line, whatever the message holds
        print(f"tessaline: {text}", file=sys.stderr)
        return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
