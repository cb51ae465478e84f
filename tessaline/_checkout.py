"""Importing the package from the root of its source checkout.

``python -m tessaline`` (or ``import tessaline``) run in the checkout's root
directory finds the source tree's ``tessaline/`` first, since the current
directory leads ``sys.path``; that tree holds no compiled extension, and the
package's ``from tessaline import _core`` failed with Python's "partially
initialized module (most likely due to a circular import)" message. The
source package instead hands over to the installed copy further along the
path: it loads that copy under the package's name, so that every later import
(``tessaline.__main__`` included) comes from the installed package.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from pathlib import Path
from types import ModuleType


def installed_package(name: str, source_file: str, error: ImportError) -> ModuleType:
    """Loads the installed package `name` found on ``sys.path`` outside the
    directory holding the source package at `source_file`, and makes it the
    package's module; raises ImportError when there is none."""
    source = Path(source_file).resolve().parent
    elsewhere = [entry for entry in sys.path if Path(entry or ".").resolve() != source.parent]
    spec = importlib.machinery.PathFinder.find_spec(name, elsewhere)
    if spec is None or spec.origin is None or spec.loader is None or Path(spec.origin).resolve().parent == source:
        raise ImportError(f"{name} at {source} has no compiled extension ({error}); it looks like the source "
                          f"checkout: install the package (pip install .) and run it from another directory, "
                          f"or put the installed copy on PYTHONPATH") from error
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[name]
        raise
    return module
