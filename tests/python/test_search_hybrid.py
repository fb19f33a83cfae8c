"""Full-text indexes and Graph.search_hybrid."""
import pytest

import zudizid
from graph_fill import fill

TEXTS = ["the big cat", "a big dog", "cat food", "dog and cat", "nothing here"]


def make(graph):
    ids = fill(graph, [("Doc", {"body": t}) for t in TEXTS])
    assert graph.create_index("Doc", "body", "fulltext") == "Doc_body"
    return ids


def text_hits(graph, text, **kw):
    return [h["node_id"] for h in graph.search_hybrid(text=text, k=10, **kw)]


def test_in_memory_query_ranks_and_shapes():
    g = zudizid.Graph.in_memory()
    ids = make(g)
    hits = g.search_hybrid(text="cat")
    assert {h["node_id"] for h in hits} == {ids[0], ids[2], ids[3]}
    for rank, h in enumerate(hits):
        assert list(h) == ["node_id", "score", "text_rank", "vector_rank"]
        assert h["text_rank"] == rank and h["vector_rank"] is None
        assert h["score"] == pytest.approx(1 / (60 + rank), rel=1e-6)
    assert set(text_hits(g, '"big cat"')) == {ids[0]}
    assert set(text_hits(g, "cat -dog")) == {ids[0], ids[2]}
    assert g.search_hybrid(text="cat", k=0) == []
    with pytest.raises(RuntimeError, match="Failed to parse query: Syntax Error: a AND"):
        g.search_hybrid(text="a AND")
    with pytest.raises(RuntimeError, match="provide at least one of"):
        g.search_hybrid()
    with pytest.raises(ValueError):
        g.search_hybrid(text="cat", vector=[1.0, 0.0])


def test_no_fulltext_index():
    g = zudizid.Graph.in_memory()
    with pytest.raises(RuntimeError, match="no full-text index exists"):
        g.search_hybrid(text="cat")


def test_reopen_keeps_the_index(tmp_path):
    path = str(tmp_path / "db")
    g = zudizid.Graph.open(path)
    ids = make(g)
    g.close()
    g = zudizid.Graph.open(path)
    assert set(text_hits(g, "dog")) == {ids[1], ids[3]}
    g.close()


def bm25_scores(texts, query_terms):
    """BM25 in float32 straight from the texts (short texts: the field length
    is the token count), terms added in query order; {index: score}."""
    import numpy as np

    f = np.float32
    docs = [t.split() for t in texts]
    n_docs = len(docs)
    avg = f(sum(len(d) for d in docs)) / f(n_docs)
    scores = {}
    for term in query_terms:
        holders = [i for i, d in enumerate(docs) if term in d]
        n = len(holders)
        idf = np.log((f(n_docs - n) + f(0.5)) / (f(n) + f(0.5)) + f(1.0), dtype=np.float32)
        weight = f(2.2) * idf
        for i in holders:
            tf = f(docs[i].count(term))
            norm = ((f(len(docs[i])) * f(0.75)) / avg + f(0.25)) * f(1.2)
            scores[i] = scores.get(i, f(0.0)) + (tf / (norm + tf)) * weight
    return scores


def assert_ranks_by_bm25(graph, ids, texts, query, k):
    """The text ranking lists the k best BM25 scores, best first (equal
    scores in any order)."""
    expected = bm25_scores(texts, query.split(" OR "))
    by_id = {ids[i]: s for i, s in expected.items()}
    hits = graph.search_hybrid(text=query, k=k)
    assert [h["text_rank"] for h in hits] == list(range(len(hits)))
    assert [by_id[h["node_id"]] for h in hits] == sorted(expected.values(), reverse=True)[:k]


def test_fill_commits_once_and_matches_per_node_inserts(tmp_path):
    import json
    import os

    words = ["alpha", "beta", "gamma", "delta", "eps"]

    def text(i):
        return f"{words[i % 5]} {words[(i * 7) % 5]} n{i % 97}" + " pad" * (i % 4)

    queries = ["alpha OR n3", "n5", "beta OR pad OR n96"]
    n = 100_000
    texts = [text(i) for i in range(n)]
    path = str(tmp_path / "db")
    g = zudizid.Graph.open(path)
    ids = fill(g, [("Doc", {"body": t}) for t in texts])
    g.create_index("Doc", "body", "fulltext")
    for q in queries:
        assert_ranks_by_bm25(g, ids, texts, q, 50)
    # The fill commits once: one segment per indexing worker, not per node.
    metas = [json.load(open(os.path.join(r, "meta.json"))) for r, _, fs in os.walk(path) if "meta.json" in fs]
    (meta,) = [m for m in metas if isinstance(m, dict) and "segments" in m]
    assert 1 <= len(meta["segments"]) <= 8
    assert sum(s["max_doc"] for s in meta["segments"]) == n
    g.close()

    # The same nodes written one commit each (index first) rank alike. Each
    # commit adds a segment, so this side keeps to 500 nodes (seconds).
    small = texts[:500]
    a = zudizid.Graph.in_memory()
    a_ids = fill(a, [("Doc", {"body": t}) for t in small])
    a.create_index("Doc", "body", "fulltext")
    b = zudizid.Graph.in_memory()
    b.create_index("Doc", "body", "fulltext")
    b_ids = [fill(b, [("Doc", {"body": t})])[0] for t in small]
    for q in queries:
        assert_ranks_by_bm25(a, a_ids, small, q, 40)
        assert_ranks_by_bm25(b, b_ids, small, q, 40)


def test_deleted_nodes_never_come_back(db_path):
    """After deletes, no search_hybrid call (text, vector or both) names a
    deleted node, before and after a reopen, and live nodes still fill k."""
    import math

    g = zudizid.Graph.open(db_path)
    n = 40
    ids = fill(g, [("Doc", {"k": i, "body": "cat " * (1 + i % 5) + f"w{i}"}) for i in range(n)])
    g.create_index("Doc", "body", "fulltext")
    for i, node in enumerate(ids):
        g.add_node_embedding(node, [math.cos(math.radians(i)), math.sin(math.radians(i))], "m")
    calls = [dict(text="cat"), dict(vector=[1.0, 0.0], model="m"), dict(text="cat", vector=[1.0, 0.0], model="m")]
    for kw in calls:  # rankings cached before the deletes
        assert len(g.search_hybrid(k=5, **kw)) == 5
    gone = {ids[i] for i in range(0, n, 3)} | {ids[4]}
    for i, node in enumerate(ids):
        if node in gone:
            assert g.delete("Doc", "k", i) == node

    def check(graph):
        for kw in calls:
            for k in (1, 5, 20, 100):
                hits = [h["node_id"] for h in graph.search_hybrid(k=k, **kw)]
                assert not gone & set(hits), (kw, k)
                assert len(hits) == min(k, n - len(gone)), (kw, k)

    check(g)
    g.close()
    g = zudizid.Graph.open(db_path)
    check(g)
    g.close()


def test_single_word_prefix_is_refused():
    g = zudizid.Graph.in_memory()
    make(g)
    message = "Failed to parse query: The phrase '\"librar\"' does not produce at least two terms using the tokenizer '\"default\"'"
    for text in ("librar*", "cat librar*"):
        with pytest.raises(RuntimeError) as e:
            g.search_hybrid(text=text)
        assert str(e.value) == "Index error: " + message
    # A quoted two-word text followed by a star is a phrase prefix.
    assert set(text_hits(g, '"big ca"*')) == {g.search_hybrid(text='"big cat"')[0]["node_id"]}


def test_props_match_nodes_of_every_write_path(tmp_path):
    """The property filter reads the nodes' records: bulk-loaded nodes (no
    property index) match as transaction-written and upserted ones do."""
    import math

    g = zudizid.Graph.open(str(tmp_path / "db"))
    g.create_index("Doc", "lang", "hash")
    g.create_index("Doc", "body", "fulltext")
    loader = g.bulk_loader(100)
    bulk = [loader.add_node("Doc", {"body": f"cat {i}", "lang": "en" if i % 2 else "fr", "n": 5}) for i in range(6)]
    loader.finish()
    tx = g.begin_transaction()
    txn = [tx.add_node("Doc", {"body": "cat", "lang": lang, "n": 5}) for lang in ("en", "fr")]
    tx.commit()
    en = {bulk[i] for i in range(1, 6, 2)} | {txn[0]}
    for i, node in enumerate(bulk + txn):
        g.add_node_embedding(node, [math.cos(i / 3), math.sin(i / 3)], "m")
    cases = [dict(text="cat"), dict(vector=[1.0, 0.0], model="m"), dict(text="cat", vector=[0.0, 1.0], model="m")]
    for kw in cases:
        got = {h["node_id"] for h in g.search_hybrid(k=50, props={"lang": "en"}, **kw)}
        assert got == en, kw
        got = {h["node_id"] for h in g.search_hybrid(k=50, label="Doc", props={"lang": "en", "n": 5}, **kw)}
        assert got == en, kw
        # A value the property index cannot hold selects nothing.
        assert g.search_hybrid(k=50, props={"lang": b"en"}, **kw) == [], kw
        assert g.search_hybrid(k=50, props={"lang": "de"}, **kw) == [], kw
    g.close()


@pytest.mark.parametrize(
    "vector, message",
    [
        ([0.0, 0.0], "search_hybrid: vector is a zero vector; the cosine distance cannot rank by it"),
        ([float("nan"), 1.0], "search_hybrid: vector: "),
        ([float("inf"), 1.0], "search_hybrid: vector: "),
        ([1e30, 1.0], "search_hybrid: vector: "),
        ([1.0, 0.0, 1.0], "HnswIndex(m): query dimension 3 != index dimension 2"),
    ],
)
def test_bad_query_vectors_are_refused_as_knn_nodes_refuses_them(vector, message):
    g = zudizid.Graph.in_memory()
    (node,) = fill(g, [("Doc", {"body": "cat"})])
    g.add_node_embedding(node, [1.0, 0.0], "m")
    with pytest.raises(ValueError) as hybrid:
        g.search_hybrid(vector=vector, model="m")
    with pytest.raises(ValueError) as knn:
        g.knn_nodes(vector, 1, "m")
    assert str(hybrid.value).startswith(message)
    assert str(hybrid.value).removeprefix("search_hybrid: vector") == str(knn.value).removeprefix(
        "knn_nodes: query_vector"
    )


@pytest.mark.parametrize(
    "rrf_k, shown",
    [(float("nan"), "nan"), (0.0, "0"), (-0.0, "-0"), (-1.0, "-1"), (-60, "-60"), (float("inf"), "inf"),
     (1e300, "1e+300"), (1e-300, "1e-300")],
)
def test_bad_rrf_k_is_refused_with_the_value_given(rrf_k, shown):
    g = zudizid.Graph.in_memory()
    make(g)
    with pytest.raises(ValueError) as error:
        g.search_hybrid(text="cat", rrf_k=rrf_k)
    assert str(error.value) == f"search_hybrid: rrf_k must be a positive finite number, got {shown}"
    assert g.search_hybrid(text="cat", rrf_k=1e-3)


@pytest.mark.parametrize("flag", [True, False])
def test_bool_rrf_k_is_a_type_error(flag):
    g = zudizid.Graph.in_memory()
    make(g)
    with pytest.raises(TypeError, match="not bool") as error:
        g.search_hybrid(text="cat", rrf_k=flag)
    assert error.value.__notes__ == ["while processing 'rrf_k'"]


def test_filtered_text_ranking_reaches_past_the_first_1000_hits():
    """k=900 over 3,000 text matches of which 1,000 pass the filter: the
    ranking is the filtered BM25 ranking, not the filter applied to the
    index's 1,000 best hits."""
    g = zudizid.Graph.in_memory()
    texts, props = [], []
    for i in range(3500):
        # Scores vary with the count of "cat" and the length; the last 500
        # texts do not match at all.
        words = ["cat"] * (1 + i % 4) if i < 3000 else []
        texts.append(" ".join(words + [f"w{i % 11}"] * (i % 5)) or "dog")
        # The filter admits every third match: many of them lie below the
        # index's first 1,000 hits.
        props.append({"body": texts[-1], "grp": "a" if i % 3 == 1 else "b", "n": i})
    ids = fill(g, [("Doc", p) for p in props])
    g.create_index("Doc", "body", "fulltext")
    scores = bm25_scores(texts, ["cat"])
    ranking = sorted((-s, ids[i], i) for i, s in scores.items())
    admitted = [node for _, node, i in ranking if props[i]["grp"] == "a"]
    assert len(scores) == 3000 and len(admitted) == 1000
    unfiltered = [node for _, node, _ in ranking]
    for filt, expected in [
        (dict(props={"grp": "a"}), admitted),
        (dict(label="Doc", props={"grp": "a"}), admitted),
        (dict(label="Doc"), unfiltered[:1000]),
        ({}, unfiltered[:1000]),
    ]:
        for k in (900, 1200):
            hits = g.search_hybrid(text="cat", k=k, **filt)
            assert [h["node_id"] for h in hits] == expected[:k], (filt, k)
            assert [h["text_rank"] for h in hits] == list(range(min(k, len(expected))))
            assert [h["score"] for h in hits] == pytest.approx([1 / (60 + r) for r in range(len(hits))], rel=1e-6)


def bench_workload(num_docs):
    """The Zipf documents and queries of bench/fulltext_search."""
    import os
    import sys

    bench = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench", "fulltext_search")
    sys.path.insert(0, bench)
    try:
        from fulltext_search import workload
    finally:
        sys.path.remove(bench)
    return workload(num_docs)


def test_bench_queries_rank_as_bm25_with_ties_by_node_id(tmp_path):
    """The benchmark's top-10 lists equal BM25 computed from the texts, equal
    scores in node-id order, whichever way the index was written: filled over
    stored nodes, written commit by commit, and kept across a reopen."""
    texts, queries = bench_workload(3000)
    queries = [" OR ".join(q) for q in queries[:150]]
    filled, written = str(tmp_path / "filled"), str(tmp_path / "written")
    g = zudizid.Graph.open(filled)
    ids_filled = fill(g, [("Doc", {"body": t}) for t in texts])
    g.create_index("Doc", "body", "fulltext")
    h = zudizid.Graph.open(written)
    h.create_index("Doc", "body", "fulltext")
    ids_written = []
    for start in range(0, len(texts), 700):
        ids_written += fill(h, [("Doc", {"body": t}) for t in texts[start:start + 700]])

    scores = {q: bm25_scores(texts, q.split(" OR ")) for q in queries}

    def check(graph, ids):
        for q in queries:
            expected = [node for _, node in sorted((-s, ids[i]) for i, s in scores[q].items())[:10]]
            assert [hit["node_id"] for hit in graph.search_hybrid(text=q, k=10)] == expected, q

    check(g, ids_filled)
    check(h, ids_written)
    g.close()
    h.close()
    g = zudizid.Graph.open(filled)
    check(g, ids_filled)
    g.close()
