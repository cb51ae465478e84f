"""Command line: ``python -m tessaline`` or ``tessaline``.

Solves the built-in silicon strip (0.5 x 0.22 um silicon in silica), prints the
table of its guided modes and saves a PNG of the fundamental mode.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Sequence


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tessaline",
        description="Solve the modes of the built-in silicon strip waveguide (0.5 x 0.22 um Si in SiO2), "
                    "print them and save a picture of the fundamental mode.",
    )
    parser.add_argument("--wavelength", type=float, default=1.55, help="vacuum wavelength in um (default 1.55)")
    parser.add_argument("--cells", type=int, default=100,
                        help="grid resolution: cells per side of the 3 x 3 um window (default 100)")
    parser.add_argument("--modes", type=int, default=2,
                        help="number of modes (default 2: TE0 and TM0); 0 finds all guided modes")
    parser.add_argument("--output", default="tessaline_mode.png",
                        help="PNG file for the fundamental mode (default tessaline_mode.png)")
    parser.add_argument("--no-plot", action="store_true", help="do not write the PNG")
    parser.add_argument("--quiet", action="store_true", help="no progress messages")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; returns the process exit status."""
    args = _parser().parse_args(argv)
    from tessaline import examples
    from tessaline.solver import solve

    start = time.perf_counter()

    def progress(text: str) -> None:
        if not args.quiet:
            print(f"[{time.perf_counter() - start:6.2f} s] {text}", file=sys.stderr, flush=True)

    if args.cells < 1:
        print("tessaline: --cells must be a positive number of cells", file=sys.stderr)
        return 2
    if args.modes < 0:
        print("tessaline: --modes must be 0 (all guided modes) or a positive count", file=sys.stderr)
        return 2
    structure = examples.silicon_strip()
    try:
        grid = examples.strip_grid(args.cells)
        modes = solve(structure, grid, args.wavelength, args.modes or None, progress=progress)
    except (TypeError, ValueError) as error:
        print(f"tessaline: {error}", file=sys.stderr)
        return 2
    print(f"Silicon strip {examples.STRIP_CORE[0]} x {examples.STRIP_CORE[1]} um (n = 3.48 in n = 1.444), "
          f"wavelength {args.wavelength:g} um")
    print(modes.table())
    if not args.no_plot and len(modes):
        try:
            import matplotlib

            matplotlib.use("Agg")
            from tessaline.plot import save_mode_png
        except ImportError:
            print("tessaline: matplotlib is not installed, so no PNG was written "
                  "(pip install tessaline[plot])", file=sys.stderr)
            return 0
        save_mode_png(modes[0], args.output, structure=structure)
        print(f"saved {modes[0].label} |E| to {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
