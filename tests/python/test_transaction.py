"""zudizid.Transaction and Graph.begin_transaction."""
import gc
import inspect
import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zudizid
from crash_checks import check_answers_as_scan, crash_rounds

G = zudizid.Graph
T = zudizid.Transaction
UUID_V4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
CLOSED = "Transaction already committed or rolled back"
ISOLATION_HINT = "Use 'read_uncommitted' | 'read_committed' | 'repeatable_read' | 'serializable'"

needs_counts = pytest.mark.skipif(not hasattr(G, "node_count"), reason="needs Graph.node_count")


def wal_size(path):
    """The log's length up to its last record: zeros preallocated past it
    are not written records."""
    with open(os.path.join(path, "zovov.wal"), "rb") as f:
        return len(f.read().rstrip(b"\0"))


def test_signatures_and_docstrings():
    assert str(inspect.signature(G.begin_transaction)) == "(self, /, isolation=None)"
    assert str(inspect.signature(T.add_node)) == "(self, /, label, properties)"
    assert str(inspect.signature(T.add_edge)) == "(self, /, source, target, edge_type, properties=None)"
    assert str(inspect.signature(T.commit)) == "(self, /)"
    assert str(inspect.signature(T.rollback)) == "(self, /)"
    assert T.__doc__ == "Python wrapper for Transaction"
    assert T.commit.__doc__ == "Commit the transaction"
    doc = G.begin_transaction.__doc__
    assert doc.startswith("Begin a transaction\n\nReturns:\n    Transaction: Active transaction\n\nExample:\n")
    assert "    >>> tx.commit()\nBegin a transaction.\n\n" in doc
    for name in ("read_uncommitted", "read_committed", "repeatable_read", "serializable"):
        assert f'"{name}"' in doc


@pytest.mark.parametrize("isolation", [None, "read_uncommitted", "read_committed", "REPEATABLE_READ",
                                       "Serializable", "SERIALIZABLE"])
def test_every_isolation_name_commits(graph, isolation):
    for tx in (graph.begin_transaction(isolation), graph.begin_transaction(isolation=isolation)):
        assert repr(tx) == "<Transaction: active>"
        tx.add_node("Person", {"name": "Alice"})
        tx.commit()
        assert repr(tx) == "<Transaction: closed>"


@pytest.mark.parametrize("name, shown", [
    ("Read-Committed", "read-committed"),
    ("", ""),
    (" serializable", " serializable"),
    ("SERİALIZABLE", "serİalizable"),  # only ASCII capitals fold
])
def test_unknown_isolation_name(graph, name, shown):
    with pytest.raises(ValueError) as err:
        graph.begin_transaction(name)
    assert str(err.value) == f"Invalid isolation level '{shown}'. {ISOLATION_HINT}"


def test_argument_errors_come_before_the_handle(graph):
    with pytest.raises(TypeError) as err:
        graph.begin_transaction(1)
    assert "while processing 'isolation'" in err.value.__notes__
    with pytest.raises(TypeError):
        graph.begin_transaction(isolation="serializable", level=1)
    graph.close()
    with pytest.raises(TypeError):
        graph.begin_transaction(1)
    # the name is examined only after the transaction has begun
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        graph.begin_transaction("nope")


@needs_counts
def test_commit_publishes_buffered_writes(graph):
    tx = graph.begin_transaction()
    a = tx.add_node("Person", {"name": "Alice"})
    b = tx.add_node(label="Person", properties={})
    e = tx.add_edge(a, b, "KNOWS", {"since": 2020})
    f = tx.add_edge(source=b, target=a, edge_type="KNOWS", properties=None)
    ids = {a, b, e, f}
    assert len(ids) == 4 and all(UUID_V4.match(i) for i in ids)
    assert graph.node_count() == 0, "nothing is visible before commit"
    tx.commit()
    assert graph.node_count() == 2
    if hasattr(G, "get_stats"):
        assert graph.get_stats()["total_edges"] == "2"


@needs_counts
def test_rollback_discards_writes_and_logs_nothing(db_path):
    g = G.open(db_path)
    before = wal_size(db_path)
    tx = g.begin_transaction("serializable")
    a = tx.add_node("Person", {"name": "Alice"})
    tx.add_edge(a, a, "SELF")
    assert tx.rollback() is None
    assert repr(tx) == "<Transaction: closed>"
    assert wal_size(db_path) == before
    assert g.node_count() == 0
    g.close()
    g = G.open(db_path)
    assert g.node_count() == 0
    g.close()


def test_closed_transaction_refuses_every_call(graph):
    committed = graph.begin_transaction()
    committed.commit()
    rolled_back = graph.begin_transaction()
    rolled_back.rollback()
    node = "00000000-0000-4000-8000-000000000000"
    for tx in (committed, rolled_back):
        for call in (tx.commit, tx.rollback, lambda: tx.add_node("P", {}),
                     lambda: tx.add_edge(node, node, "T"), lambda: tx.add_edge("bad", "bad", "T")):
            with pytest.raises(RuntimeError) as err:
                call()
            assert str(err.value) == CLOSED
        # argument conversion comes first
        with pytest.raises(TypeError) as err:
            tx.add_node(5, {})
        assert "while processing 'label'" in err.value.__notes__
        with pytest.raises(TypeError):
            tx.add_node("P", None)
        assert repr(tx) == "<Transaction: closed>"


@pytest.mark.parametrize("value", [True, False, 0, -1, 2**63 - 1, -2**63, 2**70, 1.5, "", "é",
                                   None, b"", b"\x00\xff", bytearray(b"ab"), [1, 2, 3], [], (0, 255), [True]])
def test_accepted_property_values(graph, value):
    tx = graph.begin_transaction()
    tx.add_node("P", {"k": value})
    tx.add_edge(tx.add_node("P", {}), tx.add_node("P", {}), "T", {"k": value})
    tx.commit()


@pytest.mark.skipif(not hasattr(G, "delete"), reason="needs Graph.delete")
@pytest.mark.parametrize("value, stored, not_stored", [
    (None, None, ""),
    (True, True, 1),
    (2**70, float(2**70), None),
    (bytearray(b"\x01\x02"), b"\x01\x02", "\x01\x02"),
    ([1, 2, 3], b"\x01\x02\x03", None),
    ([], b"", None),
])
def test_stored_values(graph, value, stored, not_stored):
    """Graph.delete finds a node by an exact property value: it probes what
    was committed."""
    tx = graph.begin_transaction()
    node_id = tx.add_node("Tx", {"x": value})
    tx.commit()
    assert graph.delete("Tx", "x", not_stored) is None
    assert graph.delete("Tx", "x", stored) == node_id


@pytest.mark.parametrize("value", [[256], [-1], ["a"], [1.0], {"a": 1}, {1, 2}, object(), 10**400])
def test_unsupported_property_values_name_their_key(graph, value):
    tx = graph.begin_transaction()
    for call in (lambda: tx.add_node("P", {"ok": 1, "bad key": value}),
                 lambda: tx.add_edge(tx.add_node("P", {}), tx.add_node("P", {}), "T", {"bad key": value})):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == "Unsupported property type for key 'bad key'"
    assert repr(tx) == "<Transaction: active>"
    tx.commit()


def unloggable(value):
    return f"Serialization error: JSON serialize error: property `k`: non-finite float {value} cannot be logged"


@needs_counts
def test_non_finite_float_is_refused_where_it_enters(graph):
    """The write-ahead log cannot hold NaN or an infinity: the value is refused
    by the call that brings it, and the transaction keeps its other writes."""
    tx = graph.begin_transaction()
    a = tx.add_node("P", {"ok": 1})
    b = tx.add_node("P", {"ok": 2})
    for bad, shown in ((float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf")):
        with pytest.raises(ValueError) as err:
            tx.add_node("P", {"ok": 3, "k": bad})
        assert str(err.value) == unloggable(shown)
        with pytest.raises(ValueError) as err:
            tx.add_edge(a, b, "T", {"k": bad})
        assert str(err.value) == unloggable(shown)
    assert repr(tx) == "<Transaction: active>"
    tx.add_edge(a, b, "T", {"k": 1.5})
    tx.commit()
    assert graph.node_count() == 2
    assert graph.get_edge_type_count("T") == 1


def test_property_names_must_be_text(graph):
    tx = graph.begin_transaction()
    with pytest.raises(TypeError):
        tx.add_node("P", {1: "x"})
    with pytest.raises(TypeError) as err:
        tx.add_node("P", ["x"])
    assert "while processing 'properties'" in err.value.__notes__
    with pytest.raises(TypeError) as err:
        tx.add_edge("a", "b", "T", ["x"])
    assert "while processing 'properties'" in err.value.__notes__
    tx.commit()


def test_edge_endpoints_are_parsed_not_looked_up(graph):
    tx = graph.begin_transaction()
    with pytest.raises(ValueError, match="^Invalid source UUID: "):
        tx.add_edge("nope", "also nope", "T")
    with pytest.raises(ValueError, match="^Invalid target UUID: "):
        tx.add_edge("00000000-0000-0000-0000-000000000001", "nope", "T")
    hyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8"
    for text in (hyphenated, hyphenated.replace("-", ""), "{" + hyphenated + "}", "urn:uuid:" + hyphenated,
                 hyphenated.upper()):
        assert UUID_V4.match(tx.add_edge(text, hyphenated, "KNOWS"))
    assert repr(tx) == "<Transaction: active>"
    tx.rollback()


@needs_counts
def test_transaction_outlives_graph_close(db_path):
    g = G.open(db_path)
    tx = g.begin_transaction()
    g.close()
    tx.add_node("P", {"n": 1})
    tx.commit()
    g = G.open(db_path)
    assert g.node_count() == 1
    g.close()


@needs_counts
def test_dropping_an_open_transaction_rolls_it_back(db_path):
    g = G.open(db_path)
    before = wal_size(db_path)
    tx = g.begin_transaction("serializable")
    tx.add_node("P", {"dropped": True})
    del tx
    gc.collect()
    assert wal_size(db_path) == before, "an abandoned transaction writes nothing"
    # Later transactions, at every level, begin and commit normally.
    for level in ("serializable", None):
        tx = g.begin_transaction(level)
        tx.add_node("P", {"kept": True})
        tx.commit()
    assert g.node_count() == 2
    g.close()
    g = G.open(db_path)
    assert g.node_count() == 2
    g.close()


def acknowledged_before_sigkill(script, path, target, ready=False):
    """Runs `script` on `path` in a child that prints one line per
    acknowledged commit (after a first "ready" line when `ready`), kills it
    with SIGKILL once `target` lines came (or 30 s passed) and returns every
    line it printed."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", script, path], stdout=subprocess.PIPE, text=True, env=env)
    acked = []
    try:
        assert not ready or child.stdout.readline().strip() == "ready"
        deadline = time.monotonic() + 30
        while len(acked) < target and time.monotonic() < deadline:
            line = child.stdout.readline()
            if not line:
                break
            acked.append(line.strip())
    finally:
        child.send_signal(signal.SIGKILL)
        rest = child.stdout.read()
        child.wait()
    return acked + rest.split()


CHILD = textwrap.dedent(
    """
    import sys, zudizid
    g = zudizid.Graph.open(sys.argv[1])
    i = 0
    while True:
        tx = g.begin_transaction()
        node_id = tx.add_node("Crash", {"i": i})
        tx.commit()
        print(node_id, flush=True)
        i += 1
    """
)


@needs_counts
def test_acknowledged_commits_survive_sigkill(db_path):
    """A child commits one node per transaction and prints each id once
    commit returns; it is killed mid-stream, and every printed id must be in
    the reopened database."""
    for round_ in range(crash_rounds(2)):
        target = random.randint(5, 60)
        acked = acknowledged_before_sigkill(CHILD, db_path, target)
        assert len(acked) >= min(target, 5), "the child committed nothing"
        g = G.open(db_path)
        count = g.node_count()
        check_answers_as_scan(g)
        g.close()
        # Every commit adds one node; commits are acknowledged in order.
        total = count if round_ == 0 else count - first
        assert total >= len(acked), f"round {round_}: {len(acked)} acknowledged, {total} stored"
        assert all(UUID_V4.match(i) for i in acked)
        if round_ == 0:
            first = count


GROUP_CHILD = textwrap.dedent(
    """
    import sys, threading, zudizid
    g = zudizid.Graph.open(sys.argv[1])
    tx = g.begin_transaction()
    anchor = tx.add_node("Anchor", {})
    tx.commit()
    print("ready", flush=True)
    lock = threading.Lock()

    def work(t):
        for i in range(1_000_000):
            tx = g.begin_transaction()
            n = tx.add_node("Crash", {"k": f"{t}-{i}"})
            tx.add_edge(n, anchor, "TO", {})
            tx.commit()
            with lock:
                print(f"{t}-{i}", flush=True)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    """
)


@needs_counts
def test_acknowledged_group_commits_survive_sigkill(db_path):
    """Eight threads of a child commit a node and an edge each, so that the
    applier stores several commits as one batch; the child is killed at a
    random moment (also between a group's log append and its batch), and the
    reopened database holds every acknowledged node and edge."""
    for round_ in range(crash_rounds(3)):
        path = os.path.join(db_path, f"round{round_}")
        acked = acknowledged_before_sigkill(GROUP_CHILD, path, random.randint(20, 400), ready=True)
        assert len(acked) >= 20, "the child committed too little"
        g = G.open(path)
        stored = {row["n.k"] for row in g.execute_zql("FIND n.k FROM (n:Crash)")}
        edges = int(g.get_stats()["total_edges"])
        check_answers_as_scan(g)
        g.close()
        missing = [k for k in acked if k not in stored]
        assert not missing, f"round {round_}: {len(missing)} of {len(acked)} acknowledged commits lost"
        assert edges >= len(acked), f"round {round_}: {len(acked)} acknowledged, {edges} edges"


LARGE_CHILD = textwrap.dedent(
    """
    import os, signal, sys, zudizid
    sys.path.insert(0, sys.argv[2])
    from test_transaction import large_values
    g = zudizid.Graph.open(sys.argv[1])
    tx = g.begin_transaction()
    a = tx.add_node("Large", large_values())
    b = tx.add_node("Large", {"k": 2})
    tx.add_edge(a, b, "TO", {"b": large_values()["b"]})
    tx.commit()
    print(a, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
    """
)


def large_values():
    # Every byte value; a string with runs of plain text broken by characters
    # the log escapes, and text beyond ASCII.
    n = 3_000_000
    b = (bytes(range(256)) * (n // 256 + 1))[:n]
    s = ("plain text " * 40 + 'a "quote", a \\ and \n\t\x01 é ✓ 𝄞 ') * (n // 500)
    return {"b": b, "s": s}


def test_large_values_commit_whole_and_replay_whole_after_a_kill(db_path):
    """Large values written by one commit read back equal, through the
    process that wrote them (killed right after) and through the log's
    replay at the next open."""
    done = subprocess.run([sys.executable, "-c", LARGE_CHILD, db_path, os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == -signal.SIGKILL, done.stderr
    node = done.stdout.strip()
    want = large_values()
    # The log holds them as Python's json reads them: bytes as their values.
    with open(os.path.join(db_path, "zovov.wal"), "rb") as f:
        log = f.read()
    at, logged = 8, {}
    while at + 12 <= len(log) and (n := int.from_bytes(log[at:at + 8], "little")):
        (kind, body), = json.loads(log[at + 12:at + 12 + n]).items()
        logged.setdefault(kind, []).append(body)
        at += 12 + n
    inserted = {b["node"]["id"]: b["node"]["properties"] for b in logged["InsertNode"]}
    assert inserted[node] == {"b": list(want["b"]), "s": want["s"]}
    assert [e["edge"]["properties"] for e in logged["InsertEdge"]] == [{"b": list(want["b"])}]
    g = G.open(db_path)
    row = g.execute_zql(f"FIND n.b, n.s, e.b FROM (n:Large)-[e:TO]->(m:Large) WHERE n.id = '{node}'")
    assert len(row) == 1
    assert row[0]["n.b"] == want["b"] and row[0]["n.s"] == want["s"] and row[0]["e.b"] == want["b"]
    check_answers_as_scan(g)
    g.close()
