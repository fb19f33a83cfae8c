"""The type stub zudizid.pyi describes the module as it is: the same public
names on both sides, and every signature the module states in
`__text_signature__` written the same way in the stub."""
import ast
import inspect
import os

import pytest

import zudizid

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "src", "python", "zudizid.pyi")
DUNDERS = {"__enter__", "__exit__", "__len__", "__getitem__", "__iter__", "__init__"}


def stub_tree():
    return ast.parse(open(STUB, encoding="utf-8").read())


def public(name):
    return not name.startswith("_") or name in DUNDERS


def stub_members(cls):
    """name -> FunctionDef or None (for an annotated attribute)."""
    out = {}
    for item in cls.body:
        if isinstance(item, ast.FunctionDef):
            out[item.name] = item
        elif isinstance(item, ast.AnnAssign):
            out[item.target.id] = None
    return out


def module_members(cls):
    """Public names of the class; __init__ only for a class that can be made from Python."""
    names = {name for name in vars(cls) if public(name) and name != "__init__"}
    if cls.__text_signature__ is not None:
        names.add("__init__")
    return names


def stub_signature(fn):
    """The parameter list as the module would write it in __text_signature__."""
    args = fn.args
    params = [a.arg for a in args.args]
    defaults = [None] * (len(params) - len(args.defaults)) + list(args.defaults)
    parts = []
    for name, default in zip(params, defaults):
        if name == "self":
            name = "$self"
        parts.append(name if default is None else f"{name}={ast.unparse(default)}".replace("'", '"'))
    return "(" + ", ".join(parts) + ")"


def module_signature(value):
    sig = getattr(value, "__text_signature__", None)
    return sig.replace(", /", "") if sig else None


def test_same_public_names_on_both_sides():
    tree = stub_tree()
    classes = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    assigned = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    assert classes | {"__version__"} == set(zudizid.__all__)
    assert "__version__" in assigned
    for cls in tree.body:
        if isinstance(cls, ast.ClassDef):
            assert set(stub_members(cls)) == module_members(getattr(zudizid, cls.name)), cls.name


def test_every_stated_signature_matches_the_stub():
    checked = 0
    for cls in (n for n in stub_tree().body if isinstance(n, ast.ClassDef)):
        real = getattr(zudizid, cls.name)
        for name, fn in stub_members(cls).items():
            if fn is None:
                assert isinstance(vars(real)[name], type(zudizid.Inference.rule)), (cls.name, name)
                continue
            value = real if name == "__init__" else getattr(real, name)
            expected = module_signature(value)
            if expected is None:
                continue
            if name == "__init__":
                expected = "($self)" if expected == "()" else expected
            assert stub_signature(fn) == expected, f"{cls.name}.{name}"
            checked += 1
    assert checked > 50


def test_every_stub_entry_has_an_english_summary():
    for node in ast.walk(stub_tree()):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            doc = ast.get_docstring(node)
            assert doc and "\n" not in doc.strip(), node.name


def test_marker_file_ships_beside_the_stub():
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))
