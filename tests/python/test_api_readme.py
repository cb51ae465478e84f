"""Every name the README gives exists in the package.

The README names objects by their dotted path (``tessaline.coupling.user_field(...)``,
``tessaline.sweep.follow``) in inline code and code blocks, imports names in its
example (``from tessaline.plot import save_mode_png``) and draws the package's
layout as a tree of folders and their modules. Each of these is one case here, named
after the README's own spelling, so a rename that leaves the README behind fails
with the entry to fix. The README is read from the source checkout next to these
tests; an installed-only run, without it, skips.
"""

from __future__ import annotations

import importlib
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
if not README.is_file():
    pytest.skip("README.md is not beside the tests (an installed-only run)", allow_module_level=True)

TEXT = README.read_text(encoding="utf-8")
FENCE = re.compile(r"^```[^\n]*\n(.*?)^```", re.DOTALL | re.MULTILINE)
BLOCKS = FENCE.findall(TEXT)
# Inline code spans of the prose; a span may run over a line break.
SPANS = re.findall(r"`([^`]+)`", FENCE.sub("", TEXT))
# A dotted name from the package, and whether the README calls it: `tessaline.load(path)`.
DOTTED = re.compile(r"(?<![\w.])(tessaline(?:\.[A-Za-z_]\w*)+)(\s*\()?")
FROM_IMPORT = re.compile(r"^\s*from\s+(tessaline(?:\.\w+)*)\s+import\s+(\([^)]*\)|[^\n#]+)", re.MULTILINE)
PLAIN_IMPORT = re.compile(r"^\s*import\s+(tessaline(?:\.\w+)*)", re.MULTILINE)
# One line of the layout tree: "  engine/   problem (Problem, EngineSettings), plan, ...; remarks".
TREE_FOLDER = re.compile(r"^ {2}(\w+)/\s+(.*)$", re.MULTILINE)
TREE_FILE = re.compile(r"^ {2}(\w+)\.py\s", re.MULTILINE)


def _dotted_names() -> dict[str, bool]:
    """Each dotted name of the README, mapped to whether it is written as a call anywhere."""
    called: dict[str, bool] = {}
    for chunk in SPANS + BLOCKS:
        for match in DOTTED.finditer(chunk):
            name = match.group(1)
            called[name] = called.get(name, False) or match.group(2) is not None
    for block in BLOCKS:
        for match in FROM_IMPORT.finditer(block):
            for imported in match.group(2).strip("()").split(","):
                imported = imported.split(" as ")[0].strip()
                if imported:
                    called.setdefault(f"{match.group(1)}.{imported}", False)
        for match in PLAIN_IMPORT.finditer(block):
            called.setdefault(match.group(1), False)
    return called


TREES = [block for block in BLOCKS if block.startswith("tessaline/\n")]


def _tree_block() -> str:
    """The layout tree (empty when the README has none, or several: see test_readme_draws_the_layout_once)."""
    return TREES[0] if len(TREES) == 1 else ""


def _tree_modules() -> dict[str, list[str]]:
    """Each folder of the layout tree and the modules its line names (the text before a ';',
    without parenthesised remarks)."""
    folders: dict[str, list[str]] = {}
    for folder, listing in TREE_FOLDER.findall(_tree_block()):
        listing = listing.split(";")[0]
        # Innermost remarks first; an unclosed "(" stays in the listing (and fails its test).
        while (shorter := re.sub(r"\([^()]*\)", "", listing)) != listing:
            listing = shorter
        folders[folder] = [name.strip() for name in listing.split(",") if name.strip() not in ("", "...")]
    return folders


def python_modules(package: str) -> set[str]:
    """The public Python modules and subpackages of an installed package (not its compiled libraries)."""
    folder = Path(importlib.import_module(package).__file__).parent  # type: ignore[arg-type]
    names = {path.stem for path in folder.glob("*.py")} | {path.parent.name for path in folder.glob("*/__init__.py")}
    return {name for name in names if not name.startswith("_")}


def resolve(dotted: str) -> object:
    """The object a dotted name refers to: the longest prefix that imports as a module,
    then attributes for the rest."""
    parts = dotted.split(".")
    for split in range(len(parts), 0, -1):
        try:
            found: object = importlib.import_module(".".join(parts[:split]))
        except ModuleNotFoundError as error:
            if error.name is None or not f"{dotted}.".startswith(f"{error.name}."):
                raise  # a module that exists but fails to import is a failure, not a shorter prefix
            continue
        for attribute in parts[split:]:
            found = getattr(found, attribute)
        return found
    raise AssertionError(f"{dotted}: not even its first part imports")


DOTTED_NAMES = _dotted_names()
TREE = _tree_modules()


@pytest.mark.parametrize("name", sorted(DOTTED_NAMES),
                         ids=[f"{n}()" if DOTTED_NAMES[n] else n for n in sorted(DOTTED_NAMES)])
def test_dotted_name_resolves(name: str) -> None:
    try:
        found = resolve(name)
    except AttributeError as error:
        pytest.fail(f"README.md names {name}, which the package does not have ({error})")
    if DOTTED_NAMES[name]:
        assert callable(found), f"README.md calls {name}(...), which is a {type(found).__name__}"


TREE_CASES = [(folder, module) for folder, modules in TREE.items() for module in modules]


@pytest.mark.parametrize(("folder", "module"), TREE_CASES, ids=[f"{f}/{m}" for f, m in TREE_CASES])
def test_tree_module_exists(folder: str, module: str) -> None:
    importlib.import_module(f"tessaline.{folder}.{module}")


@pytest.mark.parametrize("folder", sorted(TREE))
def test_tree_names_every_module_of_a_folder(folder: str) -> None:
    assert python_modules(f"tessaline.{folder}") - set(TREE[folder]) == set(), f"the layout tree's {folder}/ line leaves modules out"


def test_readme_draws_the_layout_once() -> None:
    assert len(TREES) == 1, "the README draws the package layout once, as a code block starting with 'tessaline/'"


def test_tree_names_every_folder_and_file() -> None:
    files = set(TREE_FILE.findall(_tree_block())) - {"__init__"}
    for name in files:
        importlib.import_module(f"tessaline.{name}")
    assert python_modules("tessaline") == set(TREE) | {name for name in files if not name.startswith("_")}
