"""The type stub zudizid.pyi describes the module as it is, strictly: the same
public names on both sides; every method with the module's own signature
(parameters, defaults, static or not) as `help()` shows it; every attribute
a data descriptor of the class; and the value types, index kinds and
result types the stub names are the ones the module accepts and returns."""
import ast
import os
import pydoc

import pytest

import zudizid

STUB = os.path.join(os.path.dirname(__file__), "..", "..", "src", "python", "zudizid.pyi")
DUNDERS = {"__enter__", "__exit__", "__len__", "__getitem__", "__iter__", "__init__"}
# Names the stub defines for type checkers only (aliases, not in the module).
STUB_ONLY = {"Value", "LoaderValue"}


def stub_tree():
    return ast.parse(open(STUB, encoding="utf-8").read())


def stub_classes():
    return [n for n in stub_tree().body if isinstance(n, ast.ClassDef)]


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


def is_static(fn):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def stub_parameters(fn):
    """([positional-only names], [(name, default text or None)]), self left out."""
    args = fn.args
    assert not (args.kwonlyargs or args.vararg or args.kwarg), fn.name
    plain = args.posonlyargs + args.args
    defaults = [None] * (len(plain) - len(args.defaults)) + [ast.unparse(d) for d in args.defaults]
    named = [(a.arg, d) for a, d in zip(plain, defaults) if a.arg != "self"]
    only = {a.arg for a in args.posonlyargs}
    return [n for n, _ in named if n in only], [(n, d) for n, d in named if n not in only]


def help_line(name, fn):
    """The signature line `help()` prints for a method, as the stub has it."""
    only, named = stub_parameters(fn)
    params = ([] if is_static(fn) else ["self"]) + only
    params = (params + ["/"] if params else []) + [n if d is None else f"{n}={d}" for n, d in named]
    return f"{name}({', '.join(params)})"


def test_same_public_names_on_both_sides():
    tree = stub_tree()
    classes = {n.name for n in tree.body if isinstance(n, ast.ClassDef)}
    assigned = {n.target.id for n in tree.body if isinstance(n, ast.AnnAssign)}
    aliases = {t.id for n in tree.body if isinstance(n, ast.Assign) for t in n.targets}
    assert classes | {"__version__"} == set(zudizid.__all__)
    assert assigned == {"__all__", "__version__"}
    assert aliases == STUB_ONLY and not any(hasattr(zudizid, name) for name in STUB_ONLY)
    for cls in stub_classes():
        assert set(stub_members(cls)) == module_members(getattr(zudizid, cls.name)), cls.name


def test_every_method_has_the_module_signature_as_help_shows_it():
    checked = 0
    for cls in stub_classes():
        real = getattr(zudizid, cls.name)
        text = pydoc.render_doc(real, renderer=pydoc.plaintext).replace("\n |  ", "\n")
        for name, fn in stub_members(cls).items():
            if fn is None:
                attribute = vars(real)[name]
                assert type(attribute).__name__ in ("getset_descriptor", "member_descriptor"), (cls.name, name)
                assert "\n" + name + "\n" in text.split("Data descriptors defined here:")[1], (cls.name, name)
                continue
            if name == "__init__":
                assert real.__text_signature__ == "()" and stub_parameters(fn) == ([], []), cls.name
                continue
            assert is_static(fn) == isinstance(vars(real)[name], staticmethod), f"{cls.name}.{name}"
            line = help_line(name, fn).replace('"', "'")
            assert "\n" + line + "\n" in text.replace('"', "'"), f"{cls.name}.{name}: help() lacks {line}"
            checked += 1
    assert checked > 60


def test_every_stub_entry_has_an_english_summary():
    for node in ast.walk(stub_tree()):
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            doc = ast.get_docstring(node)
            assert doc and "\n" not in doc.strip(), node.name


def alias_members(name):
    node = next(n for n in stub_tree().body if isinstance(n, ast.Assign) and n.targets[0].id == name)
    members = []
    def walk(expr):
        if isinstance(expr, ast.BinOp):
            walk(expr.left)
            walk(expr.right)
        else:
            members.append(ast.unparse(expr))
    walk(node.value)
    return set(members)


SAMPLES = {"None": None, "bool": True, "int": -7, "float": 2.5, "str": "é", "bytes": b"\x00\xff",
           "bytearray": bytearray(b"ab"), "list[int]": [0, 255]}
REFUSED = {"dict": {"a": 1}, "list[str]": ["a"], "list of ints above 255": [256], "set": {1}, "object": object()}


def writers(graph):
    tx = graph.begin_transaction()
    loader = graph.bulk_loader(100)
    return {
        "Value": [lambda v: tx.add_node("P", {"v": v}),
                  lambda v: graph.upsert("P", "k", {"k": "key", "v": v}),
                  lambda v: graph.delete("P", "k", v)],
        "LoaderValue": [lambda v: loader.add_node("P", {"v": v})],
    }


@pytest.mark.parametrize("alias", sorted(STUB_ONLY))
def test_value_aliases_are_what_the_writers_accept(graph, alias):
    members = alias_members(alias)
    assert members <= set(SAMPLES)
    for write in writers(graph)[alias]:
        for kind, sample in SAMPLES.items():
            if kind in members:
                write(sample)
            else:
                with pytest.raises(TypeError):
                    write(sample)
        for kind, sample in REFUSED.items():
            with pytest.raises(TypeError):
                write(sample)


def test_index_kinds_and_stats_are_what_the_stub_says(graph):
    create = next(f for f in stub_members(next(c for c in stub_classes() if c.name == "Graph")).values()
                  if f is not None and f.name == "create_index")
    kinds = [e.value for e in create.args.args[-1].annotation.slice.elts]
    assert kinds == ["hash", "btree", "fulltext"]
    for i, kind in enumerate(kinds):
        assert graph.create_index("P", f"p{i}", kind) == f"P_p{i}"
    for refused in ("taxonomy", "Hash", ""):
        with pytest.raises(ValueError, match="Invalid index type"):
            graph.create_index("P", "q", refused)
    stats = graph.get_stats()
    assert set(stats) == {"total_nodes", "total_edges", "avg_degree"}
    assert all(isinstance(v, str) for v in stats.values())


def test_marker_file_ships_beside_the_stub():
    assert os.path.exists(os.path.join(os.path.dirname(STUB), "py.typed"))
