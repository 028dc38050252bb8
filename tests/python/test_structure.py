"""The package's modules as a structure: their imports form no circle, and none uses another's
private names (``from .x import _name``, ``x._name``), read from the source by an AST walk.

Imports under ``if TYPE_CHECKING:`` are left out: they never run. A private module of the
package's own (a native part such as ``_tolerant``) is a module, not a private name.
"""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[2] / "python" / "stripemark_cli"


def _modules():
    """Dotted name: (path, is a package) of every module of the package's source; native
    parts by their stubs."""
    found = {}
    for path in sorted(PACKAGE.rglob("*.py*")):
        if path.suffix not in (".py", ".pyi") or "__pycache__" in path.parts:
            continue
        parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
        package = parts[-1] == "__init__"
        name = ".".join(parts[:-1] if package else parts)
        if path.suffix == ".py" or name not in found:
            found[name] = (path, package)
    return found


def _running(tree):
    """The nodes of ``tree`` that run, leaving out the bodies of ``if TYPE_CHECKING:``."""
    stack = [tree]
    while stack:
        node = stack.pop()
        yield node
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and "TYPE_CHECKING" in ast.unparse(child.test):
                stack.extend(child.orelse)
            else:
                stack.append(child)


def _graph():
    """Each module's imports of the package's modules, and the private names it takes from
    them ([(module, module.name)])."""
    modules = _modules()
    edges, private = {}, []
    for name, (path, package) in modules.items():
        if path.suffix == ".pyi":
            continue
        nodes = list(_running(ast.parse(path.read_text(encoding="utf-8"))))
        here = name.split(".") if package else name.split(".")[:-1]
        bound = {}
        for node in nodes:
            if isinstance(node, ast.ImportFrom):
                if node.level:
                    base = here[:len(here) - (node.level - 1)]
                    target = ".".join(base + ([node.module] if node.module else []))
                elif (node.module or "").split(".")[0] == "stripemark_cli":
                    target = node.module
                else:
                    continue
                for alias in node.names:
                    whole = f"{target}.{alias.name}"
                    if whole in modules:
                        edges.setdefault(name, set()).add(whole)
                        bound[alias.asname or alias.name] = whole
                        continue
                    edges.setdefault(name, set()).add(target)
                    if alias.name.startswith("_") and not alias.name.startswith("__"):
                        private.append((name, whole))
            elif isinstance(node, ast.Import):
                for alias in node.names:
                    if alias.name in modules:
                        edges.setdefault(name, set()).add(alias.name)
        for node in nodes:
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and node.value.id in bound and node.attr.startswith("_")
                    and not node.attr.startswith("__")
                    and f"{bound[node.value.id]}.{node.attr}" not in modules):
                private.append((name, f"{bound[node.value.id]}.{node.attr}"))
    # A module's own package is imported before it, whatever it names: no edge of a circle.
    for name, targets in edges.items():
        targets.discard(name.rsplit(".", 1)[0])
        targets.discard("stripemark_cli")
    return modules, edges, private


def _circles(edges):
    circles, done, path = [], set(), []

    def visit(node):
        path.append(node)
        for target in sorted(edges.get(node, ())):
            if target in path:
                circles.append(path[path.index(target):] + [target])
            elif target not in done:
                visit(target)
        path.pop()
        done.add(node)

    for node in sorted(edges):
        if node not in done:
            visit(node)
    return circles


def test_the_walk_sees_the_package():
    # A walk that found nothing would pass the checks below for nothing.
    modules, edges, _ = _graph()
    assert {"stripemark_cli.cli", "stripemark_cli.step", "stripemark_cli.builds",
            "stripemark_cli.formats", "stripemark_cli.formats.hdf5"} <= set(modules)
    assert "stripemark_cli.step" in edges["stripemark_cli.cli"]
    assert "stripemark_cli.step" in edges["stripemark_cli.builds"]
    assert "stripemark_cli.formats.hdf5" in edges["stripemark_cli.formats"]


def test_imports_form_no_circle():
    _, edges, _ = _graph()
    assert _circles(edges) == []


def test_no_module_uses_another_modules_private_names():
    _, _, private = _graph()
    assert private == []


@pytest.mark.parametrize("source, circle, taken", [
    ("from .b import _hidden\n", False, ["a.b._hidden"]),
    ("from . import b\nb._hidden()\n", False, ["a.b._hidden"]),
    ("from .b import shown\n", True, []),
    ("from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from .b import shown\n", False, []),
], ids=["private-name", "private-attribute", "circle", "typing-only"])
def test_the_walk_finds_what_it_looks_for(tmp_path, monkeypatch, source, circle, taken):
    package = tmp_path / "a"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "m.py").write_text(source)
    (package / "b.py").write_text("from .m import x\n" if circle else "")
    monkeypatch.setitem(globals(), "PACKAGE", package)
    _, edges, private = _graph()
    assert bool(_circles(edges)) == circle
    assert [whole for _, whole in private] == taken
