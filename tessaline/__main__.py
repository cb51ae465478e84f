"""Command-line entry: ``python -m tessaline``."""

from __future__ import annotations

import sys


def main(argv: list[str] | None = None) -> int:
    from tessaline import _core

    print("tessaline._core functions:", ", ".join(_core.__all__))
    print("UMFPACK backend available:", _core.has_umfpack_backend_py())
    return 0


if __name__ == "__main__":
    sys.exit(main())
