"""The package's modules import one way only: no circle among them, not even
one that only a type checker follows, and capi and _loader at the bottom."""
from __future__ import annotations

import ast
from pathlib import Path
from typing import Dict, List, Optional

import pytest

from conftest import PKG_ROOT

Graph = Dict[str, List[str]]


def import_graph(package: Path) -> Graph:
    """Each module of package to the modules of package it imports, read from
    the source: every import statement counts, at any depth, those under
    TYPE_CHECKING and inside functions too."""
    names = {p.stem for p in package.glob("*.py")}
    graph: Graph = {}
    for path in sorted(package.glob("*.py")):
        deps = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
            if isinstance(node, ast.ImportFrom) and node.level == 1:
                # "from .x import y" names x; "from . import x, y" names x and y.
                deps.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                parts = node.module.split(".")
                if parts[0] == package.name:
                    deps.update(parts[1:2] or [a.name for a in node.names])
            elif isinstance(node, ast.Import):
                for a in node.names:
                    parts = a.name.split(".")
                    if parts[0] == package.name:
                        deps.update(parts[1:2])
        graph[path.stem] = sorted(d for d in deps if d in names and d != path.stem)
    return graph


def find_cycle(graph: Graph) -> Optional[List[str]]:
    """A circle of imports in graph, as the modules along it, or None."""
    on_path: List[str] = []
    finished = set()

    def visit(m: str) -> Optional[List[str]]:
        on_path.append(m)
        for d in graph.get(m, []):
            if d in on_path:
                return on_path[on_path.index(d):] + [d]
            if d not in finished:
                found = visit(d)
                if found:
                    return found
        on_path.pop()
        finished.add(m)
        return None

    for m in graph:
        if m not in finished:
            found = visit(m)
            if found:
                return found
    return None


def test_the_package_imports_one_way() -> None:
    graph = import_graph(PKG_ROOT / "ktv32")
    assert "__init__" in graph and "capi" in graph, graph
    assert find_cycle(graph) is None, f"import circle: {' -> '.join(find_cycle(graph) or [])}"


def test_capi_and_the_loader_are_at_the_bottom() -> None:
    graph = import_graph(PKG_ROOT / "ktv32")
    assert graph["_loader"] == []
    assert graph["capi"] == ["_loader"]


# Small packages, each with a circle written one of the ways a circle can be
# written, or with none: the check above is only as good as its reading of them.
CYCLE_CASES = [
    ("plain", {"a": "from .b import x\n", "b": "from .a import y\n"}, True),
    ("type checking only", {
        "a": "from .b import x\n",
        "b": "from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .a import y\n",
    }, True),
    ("inside a function", {"a": "from . import b\n", "b": "def f():\n    from .a import y\n"}, True),
    ("absolute", {"a": "import pkg.b\n", "b": "from pkg.c import z\n", "c": "from pkg import a\n"}, True),
    ("through three", {"a": "from .b import x\n", "b": "from .c import x\n", "c": "from . import a\n"}, True),
    ("one way", {"a": "from .b import x\nfrom . import c\n", "b": "from .c import z\n", "c": "import os\n"}, False),
]


@pytest.mark.parametrize("files,cyclic", [c[1:] for c in CYCLE_CASES], ids=[c[0] for c in CYCLE_CASES])
def test_the_check_sees_every_circle(tmp_path, files, cyclic) -> None:
    pkg = tmp_path / "pkg"
    pkg.mkdir()
    (pkg / "__init__.py").write_text("")
    for name, text in files.items():
        (pkg / f"{name}.py").write_text(text)
    found = find_cycle(import_graph(pkg))
    assert (found is not None) == cyclic, found
