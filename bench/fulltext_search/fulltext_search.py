"""Full-text search through the Python module against SQLite FTS5.

100,000 Zipf documents as nodes; times Graph.create_index(..., "fulltext")
(which fills the index over the stored nodes with one commit) against an FTS5
build of the same texts (inserts and one commit), then 1,000 top-10 queries
(500 of one term, 500 of two terms OR-ed) through Graph.search_hybrid(text=...,
k=10) against FTS5's `ORDER BY rank LIMIT 10` loop. Both stores are on disk.
Prints the medians and the ratios ours / FTS5, and the time to open the
graph again after a close, its full-text index kept as stored (no refill).
Then transactions of 1, 10, 100 and 1,000 documents written into a label of
20,000 with a full-text index, against the same into a label without one
(taken in turn, the ratio per pair), and 1,000 against an FTS5 table of
20,000 rows taking them in one transaction.

    PYTHONPATH=build/src/python python3 bench/fulltext_search/fulltext_search.py [num_docs] [runs]
"""
import math
import os
import random
import shutil
import sqlite3
import statistics
import sys
import tempfile
import time

import zudizid


def zipf_rank(rng, n):
    return min(int(math.exp(rng.random() * math.log(n + 1.0))) - 1, n - 1)


def workload(num_docs, seed=7):
    rng = random.Random(seed)
    docs = [" ".join(f"t{zipf_rank(rng, 50000)}" for _ in range(4 + rng.randrange(30))) for _ in range(num_docs)]
    queries = []
    for q in range(1000):
        terms = [f"t{zipf_rank(rng, 5000)}"]
        if q % 2:
            terms.append(f"t{zipf_rank(rng, 5000)}")
        queries.append(terms)
    return docs, queries


def run_ours(root, docs, queries):
    path = os.path.join(root, "graph")
    g = zudizid.Graph.open(path)
    tx = g.begin_transaction()
    for t in docs:
        tx.add_node("Doc", {"body": t})
    tx.commit()
    started = time.perf_counter()
    g.create_index("Doc", "body", "fulltext")
    build = time.perf_counter() - started
    started, hits = time.perf_counter(), 0
    for terms in queries:
        hits += len(g.search_hybrid(text=" OR ".join(terms), k=10))
    search = time.perf_counter() - started
    first = g.search_hybrid(text=" OR ".join(queries[0]), k=10)
    g.close()
    # The first open after the load replays its logged commit; the second
    # is a plain open of stored data and a kept index.
    g = zudizid.Graph.open(path)
    g.close()
    started = time.perf_counter()
    g = zudizid.Graph.open(path)
    reopen = time.perf_counter() - started
    assert g.search_hybrid(text=" OR ".join(queries[0]), k=10) == first
    g.close()
    shutil.rmtree(path)
    return build, search, hits, reopen


def run_fts5(root, docs, queries):
    path = os.path.join(root, "fts.db")
    db = sqlite3.connect(path)

    started = time.perf_counter()
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    db.executemany("INSERT INTO docs(body) VALUES (?)", ((t,) for t in docs))
    db.commit()
    build_s = time.perf_counter() - started
    started, hits = time.perf_counter(), 0
    for terms in queries:
        hits += len(db.execute("SELECT rowid FROM docs WHERE docs MATCH ? ORDER BY rank LIMIT 10",
                               (" OR ".join(terms),)).fetchall())
    search = time.perf_counter() - started
    db.close()
    os.remove(path)
    return build_s, search, hits


TX_SIZES = (1, 10, 100, 1000)


def run_write_tx(root, docs, reps):
    """Seconds of transactions adding 1, 10, 100 and 1,000 of docs[20000:]
    to a graph of docs[:20000] as Doc nodes, with and without a full-text
    index on the label: {(size, indexed): [seconds]}. The two graphs take
    their commits in turn, so that both see the machine alike; a search
    right after each commit into the indexed label lists all of it."""
    graphs = {}
    for indexed in (True, False):
        g = zudizid.Graph.open(os.path.join(root, f"graph-tx-{indexed}"))
        tx = g.begin_transaction()
        for t in docs[:20000]:
            tx.add_node("Doc", {"body": t})
        tx.commit()
        if indexed:
            g.create_index("Doc", "body", "fulltext")
        graphs[indexed] = g
    times = {}
    for size in TX_SIZES:
        for r in range(reps):
            for indexed, g in graphs.items():
                word = f"fresh{size}x{r}"
                started = time.perf_counter()
                tx = g.begin_transaction()
                ids = [tx.add_node("Doc", {"body": f"{t} {word}"}) for t in docs[20000:20000 + size]]
                tx.commit()
                times.setdefault((size, indexed), []).append(time.perf_counter() - started)
                if indexed:
                    assert sorted(h["node_id"] for h in g.search_hybrid(text=word, k=size)) == sorted(ids)
    for indexed, g in graphs.items():
        g.close()
        shutil.rmtree(os.path.join(root, f"graph-tx-{indexed}"))
    return times


def run_fts5_tx(root, docs):
    path = os.path.join(root, "fts-tx.db")
    db = sqlite3.connect(path)
    db.execute("CREATE VIRTUAL TABLE docs USING fts5(body)")
    db.executemany("INSERT INTO docs(body) VALUES (?)", ((t,) for t in docs[:20000]))
    db.commit()
    started = time.perf_counter()
    db.executemany("INSERT INTO docs(body) VALUES (?)", ((f"{t} fresh{i}",) for i, t in enumerate(docs[20000:21000])))
    db.commit()
    took = time.perf_counter() - started
    db.close()
    os.remove(path)
    return took


def main():
    num_docs = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    docs, queries = workload(num_docs)
    ours, fts5 = [], []
    root = tempfile.mkdtemp(prefix="fulltext-search-py-")
    try:
        for _ in range(runs):
            ours.append(run_ours(root, docs, queries))
            fts5.append(run_fts5(root, docs, queries))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    ob, os_ = statistics.median(r[0] for r in ours), statistics.median(r[1] for r in ours)
    fb, fs = statistics.median(r[0] for r in fts5), statistics.median(r[1] for r in fts5)
    print(f"documents: {num_docs}, 1000 top-10 queries, median of {runs} runs")
    print(f"create_index fill  {ob:8.3f} s   fts5 build {fb:8.3f} s   ours/fts5 {ob / fb:.3f}x (target <= 2.0)")
    print(f"search_hybrid loop {os_:8.3f} s   fts5 loop  {fs:8.3f} s   ours/fts5 {os_ / fs:.3f}x (target <= 1.0)"
          f"   hits {ours[0][2]} / {fts5[0][2]}")
    print(f"open with the full-text index kept {statistics.median(r[3] for r in ours):8.3f} s")

    docs, _ = workload(21000, seed=11)
    root = tempfile.mkdtemp(prefix="fulltext-tx-py-")
    try:
        times = run_write_tx(root, docs, max(runs, 5))
        fts5_tx = statistics.median(run_fts5_tx(root, docs) for _ in range(runs))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"transactions into a label of 20,000 documents, with and without a full-text index,"
          f" taken in turn, median of {max(runs, 5)}")
    for size in TX_SIZES:
        with_index, without = times[(size, True)], times[(size, False)]
        ratio = statistics.median(a / b for a, b in zip(with_index, without))
        target = "   (target <= 3.0)" if size == 1000 else ""
        print(f"{size:5d} documents  indexed {statistics.median(with_index):8.3f} s   no index"
              f" {statistics.median(without):8.3f} s   indexed/none {ratio:.3f}x{target}")
    print(f"1,000 documents into an FTS5 table of 20,000 {fts5_tx:8.3f} s   ours/fts5"
          f" {statistics.median(times[(1000, True)]) / fts5_tx:.3f}x")

if __name__ == "__main__":
    main()
