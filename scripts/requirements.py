"""Prints the pip requirements of the named groups, read from pyproject.toml,
one per line, so that the set-up scripts and the package metadata share one list.

Groups: ``build`` (the build system's requirements and the tools the build
runs without isolation), ``runtime`` (the package's dependencies), and any
optional extra by its name (``plot``, ``test``, ...).

Usage: python3 scripts/requirements.py build runtime plot
"""

import sys
import tomllib
from pathlib import Path

# Built without build isolation (so that the build directory is reused), the
# build finds CMake and Ninja in the environment instead of fetching them.
BUILD_TOOLS = ("cmake>=3.24", "ninja")


def requirements(groups: list[str]) -> list[str]:
    project = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
    extras = project["project"].get("optional-dependencies", {})
    chosen: list[str] = []
    for group in groups:
        if group == "build":
            chosen += [*project["build-system"]["requires"], *BUILD_TOOLS]
        elif group == "runtime":
            chosen += project["project"]["dependencies"]
        elif group in extras:
            chosen += extras[group]
        else:
            raise SystemExit(f"requirements: unknown group {group!r}; known: build, runtime, {', '.join(extras)}")
    return list(dict.fromkeys(chosen))


if __name__ == "__main__":
    print("\n".join(requirements(sys.argv[1:])))
