"""A full-text index across reopens: a closed graph's index is kept as
stored (no refill), equal scores come in node-id order, and an index caught
by a crash is refilled and answers as before."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import zudizid
from crash_checks import check_answers_as_scan
from graph_fill import fill

from test_search_hybrid import bm25_scores

WORDS = ["cat", "dog", "bird", "fish", "lion", "mouse"]
QUERIES = ["cat", "dog OR bird", "lion", "lion OR cat OR mouse", "mouse"]


def corpus(n):
    # Few distinct texts: most scores are shared by many documents.
    return [" ".join(WORDS[(i * j) % len(WORDS)] for j in range(1 + i % 3)) for i in range(n)]


def top10(graph):
    return {q: [h["node_id"] for h in graph.search_hybrid(text=q, k=10)] for q in QUERIES}


def segment_ids(path):
    (meta,) = [
        json.load(open(os.path.join(root, "meta.json")))
        for root, _, files in os.walk(path)
        if "meta.json" in files and "fulltext_" in root
    ]
    return sorted(s["segment_id"] for s in meta["segments"])


def build(path, n):
    """n documents, the index filled over them in one commit, then three more
    written one by one (a segment each): a few segments, none merged."""
    g = zudizid.Graph.open(path)
    texts = corpus(n + 3)
    ids = []
    for start in range(0, n, 5000):
        ids += fill(g, [("Doc", {"body": t}) for t in texts[start:min(n, start + 5000)]])
    g.create_index("Doc", "body", "fulltext")
    for t in texts[n:]:
        ids += fill(g, [("Doc", {"body": t})])
    g.close()
    return ids, texts


def test_same_top10_across_reopens_ties_by_node_id(tmp_path):
    path = str(tmp_path / "db")
    ids, texts = build(path, 1200)
    segments = segment_ids(path)
    first = None
    for _ in range(5):
        g = zudizid.Graph.open(path)
        answers = top10(g)
        g.close()
        assert segment_ids(path) == segments  # kept, not refilled
        if first is None:
            first = answers
        assert answers == first
    # Within the list, equal BM25 scores come in ascending node-id order
    # (the hyphenated lower-case text sorts as the 16 bytes do).
    by_id = dict(zip(ids, range(len(ids))))
    for q, hits in first.items():
        scores = bm25_scores(texts, q.split(" OR "))
        ranked = sorted(((-scores[i], ids[i]) for i in scores))[:10]
        assert [by_id[h] for h in hits] == [by_id[i] for _, i in ranked], q


def test_writes_after_a_kept_index_reach_it(tmp_path):
    path = str(tmp_path / "db")
    build(path, 600)
    g = zudizid.Graph.open(path)
    (new,) = fill(g, [("Doc", {"body": "zebra"})])
    assert [h["node_id"] for h in g.search_hybrid(text="zebra")] == [new]
    g.close()
    g = zudizid.Graph.open(path)
    assert [h["node_id"] for h in g.search_hybrid(text="zebra")] == [new]
    g.close()


CHILD = textwrap.dedent(
    """
    import sys, zudizid
    g = zudizid.Graph.open(sys.argv[1])
    print("opened", flush=True)
    sys.stdin.read()
    """
)


def killed_child(path, delay):
    """Opens `path` in a child and kills it with SIGKILL after `delay` seconds
    (during its open) or, with delay None, once it has opened."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env
    )
    try:
        if delay is None:
            assert child.stdout.readline().strip() == "opened"
        else:
            time.sleep(delay)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()


def test_sigkill_during_a_refill(tmp_path):
    path = str(tmp_path / "db")
    build(path, 20_000)
    g = zudizid.Graph.open(path)
    expected = top10(g)
    g.close()
    kept = segment_ids(path)
    # Killed once open: the index is no longer known to be in step.
    killed_child(path, None)
    rng = random.Random(61)
    for _ in range(3):
        # The open that follows refills; kill it part way.
        killed_child(path, rng.uniform(0.05, 0.6))
    g = zudizid.Graph.open(path)
    assert top10(g) == expected
    assert sum(1 for _ in g.search_hybrid(text="cat OR dog OR bird OR fish OR lion OR mouse", k=100)) == 100
    check_answers_as_scan(g)
    g.close()
    assert segment_ids(path) != kept  # it was refilled
    g = zudizid.Graph.open(path)
    assert top10(g) == expected
    g.close()
