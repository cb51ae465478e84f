"""The package as a whole: its modules import each other without cycles, and its version is written once."""

import ast
import importlib
import importlib.metadata
from pathlib import Path

import tessaline

PACKAGE = Path(tessaline.__file__).parent


def _guarded_by_type_checking(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or \
        (isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING")


def _run_time_imports(tree: ast.AST) -> list[ast.Import | ast.ImportFrom]:
    """Every import statement, also inside functions, except those under ``if TYPE_CHECKING:``."""
    found: list[ast.Import | ast.ImportFrom] = []

    def visit(node: ast.AST) -> None:
        if isinstance(node, ast.If) and _guarded_by_type_checking(node):
            for child in node.orelse:
                visit(child)
            return
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.append(node)
        for child in ast.iter_child_nodes(node):
            visit(child)

    visit(tree)
    return found


def _module_names() -> set[str]:
    """Dotted names below the package (``grids.grid``; ``engine`` for a subpackage's __init__)."""
    names = {"_core", "_engine"}  # the compiled extensions
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        names.add(".".join(parts[:-1]) if parts[-1] == "__init__" and len(parts) > 1 else ".".join(parts))
    return names


def _target(name: str, modules: set[str]) -> str:
    """The package module a dotted import names (the longest known prefix; ``__init__`` for the package)."""
    parts = name.split(".")[1:]
    while parts and ".".join(parts) not in modules:
        parts.pop()
    return ".".join(parts) if parts else "__init__"


def _import_graph() -> dict[str, set[str]]:
    """Module name (``grids.grid``, ``engine`` for a subpackage, ``__init__`` for the package) -> the
    package modules it imports at run time, lazily inside functions too."""
    modules = _module_names()
    graph: dict[str, set[str]] = {}
    for path in PACKAGE.rglob("*.py"):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        own = ".".join(parts[:-1]) if parts[-1] == "__init__" and len(parts) > 1 else ".".join(parts)
        package = ".".join(("tessaline",) + parts[:-1])
        targets: set[str] = set()
        for node in _run_time_imports(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                dotted = [alias.name for alias in node.names]
            else:
                base = node.module or ""
                if node.level:
                    anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                    base = ".".join(anchor + ([node.module] if node.module else []))
                # "from tessaline.engine import bend" names the submodule when there is one.
                dotted = [f"{base}.{alias.name}" if f"{base}.{alias.name}"[len("tessaline."):] in modules
                          else base for alias in node.names]
            for name in dotted:
                if name.split(".")[0] == "tessaline":
                    targets.add(_target(name, modules))
        graph[own] = targets - {own}
    return graph


def test_the_import_graph_has_no_cycles():
    # A cycle works only as long as one side imports lazily, and breaks (a
    # partially initialised module) as soon as someone moves that import.
    # The package's own __init__ imports its modules; a module importing the
    # package back counts as a cycle too.
    graph = _import_graph()
    assert {"structure.geometry", "structure.raster", "grids.grid", "solver.mode_solver", "engine"} <= graph.keys()
    assert "grids.grid" in graph["structure.raster"]
    state: dict[str, str] = {}
    path: list[str] = []

    def visit(module: str) -> None:
        state[module] = "open"
        path.append(module)
        for target in sorted(graph.get(module, ())):
            if state.get(target) == "open":
                cycle = path[path.index(target):] + [target]
                raise AssertionError("import cycle: " + " -> ".join(cycle))
            if target not in state:
                visit(target)
        path.pop()
        state[module] = "done"

    for module in sorted(graph):
        if module not in state:
            visit(module)


def _distribution_of_the_imported_package() -> importlib.metadata.Distribution:
    """The installed distribution whose files include the tessaline being tested."""
    imported = Path(tessaline.__file__).resolve()
    for distribution in importlib.metadata.distributions(name="tessaline"):
        for file in distribution.files or ():
            if file.parts == ("tessaline", "__init__.py") and \
                    Path(str(distribution.locate_file(file))).resolve() == imported:
                return distribution
    # An editable install lists a redirect rather than the package's files.
    return importlib.metadata.distribution("tessaline")


def test_the_version_is_the_installed_distributions():
    # The build reads __version__ into the metadata; a version that is not in
    # normal form (PEP 440) would come out rewritten and differ here.
    assert tessaline.__version__ == _distribution_of_the_imported_package().version


def test_a_walk_of_the_package_imports_every_module():
    """Documentation tools and plugin loaders walk a package and import what they
    find; nothing inside it may look like a module that cannot be imported."""
    import pkgutil

    failures = []
    names = [info.name for info in pkgutil.walk_packages(tessaline.__path__, "tessaline.",
                                                          onerror=failures.append)]
    for name in names:
        try:
            importlib.import_module(name)
        except Exception as error:  # noqa: BLE001 - every failure is reported below
            failures.append(f"{name}: {type(error).__name__}: {error}")
    assert not failures
    assert {"tessaline._core", "tessaline._engine", "tessaline.io.cli"} <= set(names)
