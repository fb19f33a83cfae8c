"""ZQL values as users write them: numbers equal across Int and Float, string
escapes, DROP INDEX of an unknown name, the size of a parse error, and large
bytes values under a memory limit."""
import json
import os
import subprocess
import sys

import pytest

import zudizid

BIG = 2**53 + 1  # no double holds it


def rows(graph, text):
    return [dict(r) for r in graph.execute_zql(text)]


@pytest.fixture
def sizes(graph):
    for name, size in [("i", "7164"), ("f", "7164.0"), ("big", str(BIG)), ("frac", "7164.5"), ("neg0", "-0.0")]:
        graph.execute_zql(f"ADD (n:P {{name: '{name}', size: {size}}})")
    return graph


def names(graph, text):
    return sorted(r["n.name"] for r in rows(graph, text))


@pytest.mark.parametrize("index", [None, "HASH", "BTREE"])
@pytest.mark.parametrize("text, want", [
    ("FIND n.name FROM (n:P) WHERE n.size = 7164.0", ["f", "i"]),
    ("FIND n.name FROM (n:P) WHERE n.size = 7164", ["f", "i"]),
    ("FIND n.name FROM (n:P) WHERE 7164 = n.size", ["f", "i"]),
    ("FIND n.name FROM (n:P) WHERE n.size != 7164", ["big", "frac", "neg0"]),
    ("FIND n.name FROM (n:P) WHERE n.size <= 7164.0 AND n.size >= 7164", ["f", "i"]),
    ("FIND n.name FROM (n:P {size: 7164.0})", ["f", "i"]),
    ("FIND n.name FROM (n:P {size: 7164})", ["f", "i"]),
    ("FIND n.name FROM (n:P) WHERE n.size = 0", ["neg0"]),
    # Exact beyond 2^53: the Int is one above the nearest double.
    (f"FIND n.name FROM (n:P) WHERE n.size = {BIG}", ["big"]),
    (f"FIND n.name FROM (n:P) WHERE n.size = {BIG - 1}.0", []),
    (f"FIND n.name FROM (n:P) WHERE n.size > {BIG - 1}.0", ["big"]),
])
def test_numbers_equal_across_int_and_float(sizes, index, text, want):
    if index:
        sizes.execute_zql(f"CREATE INDEX ON P(size) TYPE {index}")
    assert names(sizes, text) == want


def test_distinct_and_relationship_maps_compare_numbers_by_value(sizes):
    got = rows(sizes, "FIND DISTINCT n.size FROM (n:P) WHERE n.size < 7164.5")
    assert sorted(r["n.size"] for r in got) == [0, 7164]
    sizes.execute_zql("ADD (a:Q {name: 'a'})-[:R {w: 2}]->(b:Q {w: 3.0})")
    assert len(rows(sizes, "FIND a.name FROM (a:Q)-[:R {w: 2.0}]->(b:Q {w: 3})")) == 1


@pytest.mark.parametrize("literal, stored", [
    (r"'Rhonda D\'Vine'", "Rhonda D'Vine"),
    (r'"say \"hi\""', 'say "hi"'),
    (r"'tab\there'", "tab\there"),
    (r"'a\nb\rc'", "a\nb\rc"),
    (r"'back\\slash'", "back\\slash"),
    (r"'both \' and \"'", None),  # \" is no escape between single quotes
    (r"""'both \' and "'""", "both ' and \""),
    (r'''"both ' and \""''', "both ' and \""),
])
def test_string_escapes_are_decoded(graph, literal, stored):
    if stored is None:
        with pytest.raises(RuntimeError, match="^Query parse error: Parse error: "):
            graph.execute_zql(f"ADD (n:S {{v: {literal}}})")
        return
    graph.execute_zql(f"ADD (n:S {{v: {literal}}})")
    assert [r["n.v"] for r in rows(graph, "FIND n.v FROM (n:S)")] == [stored]
    assert len(rows(graph, f"FIND n.v FROM (n:S) WHERE n.v = {literal}")) == 1
    assert len(rows(graph, f"FIND n.v FROM (n:S {{v: {literal}}})")) == 1


def test_drop_index_refuses_an_unknown_name(graph):
    with pytest.raises(RuntimeError, match="^Index error: Index not found: no_such_index$"):
        graph.execute_zql("DROP INDEX no_such_index")
    graph.execute_zql("CREATE INDEX ON P(size) TYPE HASH")
    assert graph.execute_zql("DROP INDEX P_size").message == "Index dropped: P_size"
    with pytest.raises(RuntimeError, match="^Index error: Index not found: P_size$"):
        graph.execute_zql("DROP INDEX P_size")


def test_drop_fulltext_index_removes_its_directory(db_path):
    g = zudizid.Graph.open(db_path)
    try:
        g.execute_zql("ADD (n:Doc {text: 'hello world'})")
        g.execute_zql("CREATE INDEX ON Doc(text) TYPE FULLTEXT")
        directory = os.path.join(db_path, "indexes", "fulltext_Doc_text")
        assert os.path.isdir(directory)
        g.execute_zql("DROP INDEX Doc_text")
        assert not os.path.exists(directory)
    finally:
        g.close()


@pytest.mark.parametrize("prefix, suffix", [("", ""), ("x" * 4_000_000, ""), ("", "y" * 4_000_000),
                                            ("é" * 1_000_000, "z" * 1_000_000)])
def test_parse_error_quotes_a_window_around_the_column(graph, prefix, suffix):
    text = f"FIND n FROM (n:P) WHERE n.s = '{prefix}' ??? '{suffix}'"
    with pytest.raises(RuntimeError) as err:
        graph.execute_zql(text)
    message = str(err.value)
    assert len(message) < 1000
    lines = message.split("\n")
    column = len(f"FIND n FROM (n:P) WHERE n.s = '{prefix}' ") + 1
    assert lines[0] == f"Query parse error: Parse error:  --> 1:{column}"
    quoted, underline = lines[2][len("1 | "):], lines[3][len("  | "):]
    # The caret stands under the first character the grammar refused.
    assert quoted[len(underline) - len("^---")] == "?"
    assert ("\u2026" in quoted) == bool(prefix or suffix)


BIG_VALUES_CHILD = """
import resource, sys, zudizid
path = sys.argv[1]
value = bytes(range(256)) * 40_000
text = "\u00e9" * 5_000_000
with zudizid.Graph.open(path) as g:
    tx = g.begin_transaction()
    tx.add_node("P", {"b": value, "s": text, "k": 1})
    tx.commit()
g = zudizid.Graph.open(path)
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (400 << 20), vm + (400 << 20)))
for zql in ("FIND n.b FROM (n:P)", "FIND n.b, n.s FROM (n:P) WHERE n.k = 1", "FIND n.b FROM (n:P {k: 1}) LIMIT 1"):
    rows = [dict(r) for r in g.execute_zql(zql)]
    assert len(rows) == 1 and rows[0]["n.b"] == value, zql
    assert rows[0].get("n.s", text) == text, zql
tx = g.begin_transaction()
tx.add_node("P", {"b": value[::-1], "k": 2})
tx.commit()
rows = [dict(r) for r in g.execute_zql("FIND n.b FROM (n:P {k: 2})")]
assert rows == [{"n.b": value[::-1]}]
g.close()
print("ok")
"""


def test_ten_megabyte_bytes_read_and_written_under_a_memory_limit(tmp_path):
    """A 10 MB bytes property (and a 10 MB str beside it), read back through
    ZQL from the store and committed, in a child whose address space may
    grow by 400 MB: each value takes memory of the order of its size."""
    child = subprocess.run([sys.executable, "-c", BIG_VALUES_CHILD, str(tmp_path / "db")], capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    assert child.stdout.strip() == "ok"


ROUND_TRIP_CHILD = """
import json, os, signal, sys, zudizid
path, kill = sys.argv[1], sys.argv[2] == "kill"
with open(sys.argv[3]) as f:
    values = json.load(f)
g = zudizid.Graph.open(path)
ids = []
for k, hexed in enumerate(values):
    tx = g.begin_transaction()
    ids.append(tx.add_node("P", {"b": bytes.fromhex(hexed), "k": k}))
    tx.commit()
print(json.dumps(ids), flush=True)
if kill:
    os.kill(os.getpid(), signal.SIGKILL)
g.close()
"""

# Byte values as stored: below 128 one element each, 128 and above two.
BYTE_VALUES = [b"", b"\0", b"\x7f", b"\x80", b"\xff", bytes(range(256)), bytes(range(255, -1, -1)) * 3,
               bytes([128, 0, 255, 127]) * 1000, bytes(range(256)) * 12_000]


@pytest.mark.parametrize("end", ["close", "kill"])
def test_bytes_values_round_trip_through_commit_reopen_and_reads(tmp_path, end):
    """Bytes written by commits read back equal after a clean close and
    after a kill (the log replayed): through ZQL over the label, by id, and
    together with another property."""
    path, values = str(tmp_path / "db"), tmp_path / "values.json"
    values.write_text(json.dumps([v.hex() for v in BYTE_VALUES]))
    child = subprocess.run([sys.executable, "-c", ROUND_TRIP_CHILD, path, end, str(values)], capture_output=True,
                           text=True, timeout=600)
    assert child.returncode == (-9 if end == "kill" else 0), child.stderr[-2000:]
    ids = json.loads(child.stdout)
    with zudizid.Graph.open(path) as g:
        by_k = {r["n.k"]: r["n.b"] for r in g.execute_zql("FIND n.k, n.b FROM (n:P)")}
        assert by_k == dict(enumerate(BYTE_VALUES))
        for k, (node, value) in enumerate(zip(ids, BYTE_VALUES)):
            assert rows(g, f"FIND n.b FROM (n:P) WHERE n.id = '{node}'") == [{"n.b": value}], k
            assert rows(g, f"FIND n.b FROM (n:P {{k: {k}}})") == [{"n.b": value}], k
        assert {r["n"] for r in g.execute_zql("FIND n FROM (n:P)")} == set(ids)
