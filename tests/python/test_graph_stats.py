"""Graph.node_count and Graph.get_stats."""
import inspect

import pytest

import zudizid
from graph_fill import fill

G = zudizid.Graph


def test_signatures_and_docstrings():
    assert str(inspect.signature(G.node_count)) == "(self, /)"
    assert str(inspect.signature(G.get_stats)) == "(self, /)"
    assert G.node_count.__doc__ == "Get node count"
    doc = G.get_stats.__doc__
    assert doc.startswith("Get query planner statistics\n\nReturns:\n    dict: Statistics about the graph\n\nExample:\n")
    assert ">>> stats = graph.get_stats()" in doc
    assert "Total nodes" in doc and "Avg degree" in doc


def test_empty_database_values_are_text(graph):
    assert graph.node_count() == 0
    # all three values are str, avg_degree with exactly two decimals
    assert graph.get_stats() == {"total_nodes": "0", "total_edges": "0", "avg_degree": "0.00"}


@pytest.mark.parametrize(
    "n_nodes, edges, avg",
    [
        (3, [(0, 1)], "0.33"),
        (2, [(0, 1)], "0.50"),
        (3, [(0, 1), (1, 2), (2, 0), (0, 2)], "1.33"),
        (1, [(0, 0)], "1.00"),  # a self-loop counts once
    ],
)
def test_avg_degree_counts_each_edge_once(graph, n_nodes, edges, avg):
    fill(graph, [("N", {"i": i}) for i in range(n_nodes)], [(s, d, "E", {}) for s, d in edges])
    assert graph.node_count() == n_nodes
    assert graph.get_stats() == {"total_nodes": str(n_nodes), "total_edges": str(len(edges)), "avg_degree": avg}


def test_node_count_and_stats_follow_writes(graph):
    fill(graph, [("A", {}), ("B", {})], [(0, 1, "E", {})])
    assert graph.get_stats()["total_nodes"] == "2"  # builds the cache
    fill(graph, [("C", {})])
    assert graph.node_count() == 3
    assert graph.get_stats()["total_nodes"] == "3"
    graph.rebuild_schema()
    assert graph.get_stats() == {"total_nodes": "3", "total_edges": "1", "avg_degree": "0.33"}


def test_node_count_includes_bulk_loaded_nodes_at_once(graph):
    if not hasattr(graph, "bulk_loader"):
        pytest.skip("Graph.bulk_loader is not available in this build")
    assert graph.get_stats()["total_nodes"] == "0"
    loader = graph.bulk_loader(2)
    for i in range(5):
        loader.add_node("Bulk", {"i": i})
    loader.finish()
    assert graph.node_count() == 5
    assert graph.get_stats()["total_nodes"] == "5"
    graph.rebuild_schema()
    assert graph.get_stats()["total_nodes"] == "5"


@pytest.mark.parametrize("method", ["node_count", "get_stats"])
def test_arguments_and_closed_graph(method):
    g = G.in_memory()
    with pytest.raises(TypeError):
        getattr(g, method)(1)
    g.close()
    with pytest.raises(TypeError):  # argument matching comes before the handle
        getattr(g, method)(1)
    with pytest.raises(RuntimeError, match=r"^Graph is closed$"):
        getattr(g, method)()


def test_counts_survive_reopen(db_path):
    with G.open(db_path) as g:
        fill(g, [("P", {"name": "a"}), ("P", {"name": "b"})], [(0, 1, "KNOWS", {})])
    with G.open(db_path) as g:
        assert g.node_count() == 2
        assert g.get_stats() == {"total_nodes": "2", "total_edges": "1", "avg_degree": "0.50"}


# A child writes to the graph at argv[1] and ends without closing it, as a
# crash would: "commits" through transactions (the log holds them), "bulk"
# through a bulk loader (nothing logged).
CHILD = """
import os, sys
import zudizid
g = zudizid.Graph.open(sys.argv[1])
if sys.argv[2] == "commits":
    tx = g.begin_transaction()
    ids = [tx.add_node("Q", {"q": i}) for i in range(4)]
    tx.add_edge(ids[0], ids[1], "R", {"w": 1})
    tx.commit()
else:
    loader = g.bulk_loader(3)
    ids = [loader.add_node("B", {"b": i}) for i in range(7)]
    for a, b in zip(ids, ids[1:]):
        loader.add_edge(a, b, "S")
    loader.finish()
os._exit(0)
"""


def child_writes(path, mode):
    import subprocess
    import sys

    subprocess.run([sys.executable, "-c", CHILD, str(path), mode], check=True, timeout=120)


@pytest.mark.parametrize(
    "path",
    ["commit", "bulk", "clean reopen", "crash after commits", "crash after a bulk load"],
)
def test_stats_equal_zql_counts_after_every_path(db_path, path):
    from crash_checks import check_answers_as_scan

    with G.open(db_path) as g:
        fill(g, [("P", {"a": 1}), ("P", {}), ("C", {"c": 2})], [(0, 1, "K", {"w": 1}), (1, 2, "L", {})])
        if path == "commit":
            fill(g, [("P", {"b": 3})], [(0, 0, "K", {})])
            check_answers_as_scan(g)
        elif path == "bulk":
            loader = g.bulk_loader(2)
            ids = [loader.add_node("B", {"b": i}) for i in range(5)]
            loader.add_edge(ids[0], ids[1], "S")
            loader.finish()
            check_answers_as_scan(g)
    if path.startswith("crash"):
        child_writes(db_path, "commits" if path.endswith("commits") else "bulk")
    with G.open(db_path) as g:
        check_answers_as_scan(g)
