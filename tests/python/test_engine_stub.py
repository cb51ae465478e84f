"""The engine's type stub says what its functions take: names and defaults, from the runtime signatures."""

import ast
import inspect
from pathlib import Path

import pytest

import tessaline
from tessaline import _engine


def stub_functions():
    tree = ast.parse(Path(tessaline.__file__).with_name("_engine.pyi").read_text())
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    problem = next(node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "Problem")
    methods = {node.name: node for node in problem.body if isinstance(node, ast.FunctionDef)}
    return functions, methods


@pytest.mark.parametrize("name, runtime, in_class", [
    ("build_problem", _engine.build_problem, False),
    ("solve", _engine.Problem.solve, True),
    ("refine", _engine.Problem.refine, True),
])
def test_stub_matches_the_runtime_signature(name, runtime, in_class):
    functions, methods = stub_functions()
    node = (methods if in_class else functions)[name]
    parameters = [p for p in inspect.signature(runtime).parameters.values() if p.name != "self"]
    names = [a.arg for a in node.args.args if a.arg != "self"]
    assert names == [p.name for p in parameters]
    defaults = [ast.literal_eval(d) for d in node.args.defaults]
    assert defaults == [p.default for p in parameters if p.default is not inspect.Parameter.empty]
