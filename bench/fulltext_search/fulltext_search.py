"""Full-text search through the Python module against SQLite FTS5 and Xapian.

Two corpora: 100,000 Zipf documents, and the short descriptions of Debian's
packages (apt's Packages index on this machine, about 63,000; skipped when
there is none) with 1,000 queries of words drawn from them. Each as nodes;
times Graph.create_index(..., "fulltext")
(which fills the index over the stored nodes with one commit) against an FTS5
build of the same texts (inserts and one commit), then 1,000 top-10 queries
(500 of one term, 500 of two terms OR-ed) through Graph.search_hybrid(text=...,
k=10) against FTS5's `ORDER BY rank LIMIT 10` loop; Xapian's build (one
commit) and BM25 get_mset(0, 10) loop are printed beside them. All stores are
on disk. Prints the medians and the ratios ours / FTS5, and the time to open
the graph again after a close, its full-text index kept as stored (no
refill), against the same open after the index is dropped.
Then transactions of 1, 10, 100 and 1,000 documents written into a label of
20,000 with a full-text index, against the same into a label without one
(taken in turn, the ratio per pair), and 1,000 against an FTS5 table of
20,000 rows taking them in one transaction.

    PYTHONPATH=build/src/python /usr/bin/python3 bench/fulltext_search/fulltext_search.py \
        [num_docs] [runs] [--corpus=zipf|packages|both] [--no-tx]
"""
import glob
import re
import subprocess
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

try:
    import xapian
except ImportError:  # python3-xapian is installed by scripts/install-deps
    xapian = None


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


def package_workload(seed=7):
    """(descriptions, queries) from apt's Packages index, or None."""
    found = sorted(glob.glob("/var/lib/apt/lists/*_main_binary-amd64_Packages.lz4"), key=os.path.getsize)
    if not found:
        return None
    text = subprocess.run(["lz4cat", found[-1]], check=True, capture_output=True).stdout.decode("utf-8")
    docs = re.findall(r"^Description: (.*)$", text, re.M)
    rng = random.Random(seed)
    words = [[w for w in re.findall(r"[a-z]+", d.lower()) if len(w) >= 3] for d in docs]
    queries = []
    while len(queries) < 1000:
        picked = [w for w in (rng.choice(words) for _ in range(1 + len(queries) % 2)) if w]
        if len(picked) == 1 + len(queries) % 2:
            queries.append([rng.choice(w) for w in picked])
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
    g.drop_index("Doc_body")
    g.close()
    g = zudizid.Graph.open(path)
    g.close()
    started = time.perf_counter()
    g = zudizid.Graph.open(path)
    bare = time.perf_counter() - started
    g.close()
    shutil.rmtree(path)
    return build, search, hits, reopen, bare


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


def run_xapian(root, docs, queries):
    path = os.path.join(root, "xapian")
    started = time.perf_counter()
    db = xapian.WritableDatabase(path, xapian.DB_CREATE_OR_OVERWRITE)
    gen = xapian.TermGenerator()
    for t in docs:
        d = xapian.Document()
        gen.set_document(d)
        gen.index_text(t)
        db.add_document(d)
    db.commit()
    build_s = time.perf_counter() - started
    enquire = xapian.Enquire(db)
    enquire.set_weighting_scheme(xapian.BM25Weight())
    started, hits = time.perf_counter(), 0
    for terms in queries:
        enquire.set_query(xapian.Query(xapian.Query.OP_OR, [t.lower() for t in terms]))
        hits += enquire.get_mset(0, 10).size()
    search = time.perf_counter() - started
    db.close()
    shutil.rmtree(path)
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


def compare(name, docs, queries, runs):
    ours, fts5, xap = [], [], []
    root = tempfile.mkdtemp(prefix="fulltext-search-py-")
    try:
        for _ in range(runs):
            ours.append(run_ours(root, docs, queries))
            fts5.append(run_fts5(root, docs, queries))
            if xapian is not None:
                xap.append(run_xapian(root, docs, queries))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    def med(rows, i):
        return statistics.median(r[i] for r in rows)

    ob, os_, fb, fs = med(ours, 0), med(ours, 1), med(fts5, 0), med(fts5, 1)
    print(f"{name}: {len(docs)} documents, 1000 top-10 queries, median of {runs} runs")
    xb = xs = ""
    if xap:
        xb = f"   xapian build {med(xap, 0):8.3f} s   ours/xapian {ob / med(xap, 0):.3f}x"
        xs = f"   xapian loop {med(xap, 1):8.3f} s   ours/xapian {os_ / med(xap, 1):.3f}x   xapian hits {xap[0][2]}"
    print(f"  create_index fill  {ob:8.3f} s   fts5 build {fb:8.3f} s   ours/fts5 {ob / fb:.3f}x (target <= 1.0){xb}")
    print(f"  search_hybrid loop {os_:8.3f} s   fts5 loop  {fs:8.3f} s   ours/fts5 {os_ / fs:.3f}x (target <= 0.1)"
          f"   hits {ours[0][2]} / {fts5[0][2]}{xs}")
    print(f"  open with the full-text index kept {med(ours, 3):8.3f} s   without it {med(ours, 4):8.3f} s"
          f"   cost {med(ours, 3) - med(ours, 4):+.3f} s (target <= 0.2)")


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    corpus = next((f.split("=", 1)[1] for f in flags if f.startswith("--corpus=")), "both")
    num_docs = int(args[0]) if len(args) > 0 else 100_000
    runs = int(args[1]) if len(args) > 1 else 3
    if xapian is None:
        print("python3-xapian is missing: no Xapian figures")
    if corpus in ("zipf", "both"):
        docs, queries = workload(num_docs)
        compare("zipf", docs, queries, runs)
    if corpus in ("packages", "both"):
        packages = package_workload()
        if packages is None:
            print("packages: no apt Packages index on this machine; skipped")
        else:
            compare("packages", *packages, runs)
    if "--no-tx" in flags:
        return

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
