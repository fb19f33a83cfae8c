"""Bulk load, durable commits, keyed upserts and open time against SQLite.

    PYTHONPATH=build/src/python python3 bench/bulk_load_vs_peers/bulk_load_vs_peers.py \
        [--nodes 1000000] [--edges 5000000] [--commits 2000] [--upserts 200] \
        [--embeddings 200000] [--dim 128] [--only embeddings]

One seeded graph: Person nodes (name, age, city) and KNOWS edges whose
out-degrees follow a power law. ZudizID loads it through Graph.bulk_loader;
SQLite (WAL) through executemany with synchronous=OFF and an index on the
edges' endpoints. Then durable commits of one node and one edge on 1 and on
8 threads, ZudizID against SQLite in WAL mode with synchronous=FULL (one
fsync per commit); upsert by business key with a hash index on
(Person, name) against an indexed UPDATE with synchronous=FULL (both sync
once per call); the open time of the loaded database (in a new process)
after a clean close and after a process killed just after a commit, with
the RSS while open and the first node_count; and, unless --no-packages, the
open time of Debian's package graph written by transactions.
Prints times and the ratio ours / SQLite. Last, the embeddings row: 200k
seeded float32 vectors of 128 components stored by add_node_embedding
against Kùzu's COPY … BY COLUMN of the same vectors from an .npy pair
(--only embeddings runs it alone).
"""
import argparse
import glob
import json
import os
import random
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import zudizid

CITIES = ["Oslo", "Rome", "Lima", "Pune", "Kyiv", "Nuuk", "Baku", "Doha"]


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


OPEN_ONLY = """
import sys, time
import zudizid
t = time.perf_counter()
g = zudizid.Graph.open(sys.argv[1])
t = time.perf_counter() - t
with open("/proc/self/status") as f:
    rss = next(int(line.split()[1]) / 1024 for line in f if line.startswith("VmRSS:"))
c = time.perf_counter()
g.node_count()
c = time.perf_counter() - c
s = time.perf_counter()
g.get_stats()
s = time.perf_counter() - s
print(t, rss, c, s)
g.close()
"""

# Commits one node durably, then dies by SIGKILL: the next open recovers.
COMMIT_AND_DIE = """
import os, signal, sys
import zudizid
g = zudizid.Graph.open(sys.argv[1])
tx = g.begin_transaction()
tx.add_node("Crash", {"n": 1})
tx.commit()
os.kill(os.getpid(), signal.SIGKILL)
"""


def open_in_new_process(path, after_crash=False):
    """(seconds the open took, RSS in MB with the graph open, seconds of the
    first node_count and of the first get_stats) in a fresh process; with after_crash, the open follows a
    process killed right after a commit."""
    if after_crash:
        subprocess.run([sys.executable, "-c", COMMIT_AND_DIE, path], capture_output=True)
    out = subprocess.run([sys.executable, "-c", OPEN_ONLY, path], check=True, capture_output=True, text=True)
    t, rss, count, stats = out.stdout.split()
    return float(t), float(rss), float(count), float(stats)


def open_figures(label, path):
    """Median open time, RSS, first node_count and first get_stats over three opens."""
    opened = [open_in_new_process(path, after_crash=label.endswith("crash")) for _ in range(3)]
    print(f"  open {label}, in a new process: median {statistics.median(o[0] for o in opened):.3f} s; RSS while open "
          f"{statistics.median(o[1] for o in opened):.0f} MB; first node_count "
          f"{statistics.median(o[2] for o in opened) * 1000:.3f} ms; first get_stats "
          f"{statistics.median(o[3] for o in opened) * 1000:.3f} ms")


def package_database_by_transactions(root):
    """Debian's package graph written by transactions of 2,000 writes each
    (nodes first, then edges), closed cleanly; None without apt's index."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "algorithms_vs_igraph"))
    from packages import dependency_graph
    found = sorted(glob.glob("/var/lib/apt/lists/*_main_binary-amd64_Packages.lz4"), key=os.path.getsize)
    if not found:
        return None
    text = subprocess.run(["lz4cat", found[-1]], check=True, capture_output=True).stdout.decode("utf-8")
    names, edges = dependency_graph(text)
    path = os.path.join(root, "packages")
    g = zudizid.Graph.open(path)
    ids, per, count = [], 2000, 0
    t = time.perf_counter()
    for at in range(0, len(names), per):
        tx = g.begin_transaction()
        ids += [tx.add_node("Package", {"name": n}) for n in names[at:at + per]]
        tx.commit()
        count += 1
    for at in range(0, len(edges), per):
        tx = g.begin_transaction()
        for s, d in edges[at:at + per]:
            tx.add_edge(ids[s], ids[d], "DEPENDS")
        tx.commit()
        count += 1
    g.close()
    print(f"  package database: {len(names)} nodes, {len(edges)} edges in {count} transactions, "
          f"{time.perf_counter() - t:.1f} s")
    return path


def make_graph(n_nodes, n_edges, seed=7):
    rnd = random.Random(seed)
    nodes = [(f"p{i}", 18 + rnd.randrange(60), CITIES[rnd.randrange(len(CITIES))]) for i in range(n_nodes)]
    # Power-law out-degree: the source's rank is n * u^2.6 (u uniform), so
    # the busiest of 1M nodes has about 25k of 5M edges.
    edges = []
    for _ in range(n_edges):
        s = min(int(n_nodes * rnd.random() ** 2.6), n_nodes - 1)
        s = (s * 7919) % n_nodes  # spread the hubs over the id range
        edges.append((s, rnd.randrange(n_nodes)))
    return nodes, edges


def timed(body):
    t0 = time.perf_counter()
    out = body()
    return time.perf_counter() - t0, out


def load_zudizid(path, nodes, edges, batch=10000):
    g = zudizid.Graph.open(path)
    loader = g.bulk_loader(batch)
    t0 = time.perf_counter()
    ids = [loader.add_node("Person", {"name": n, "age": a, "city": c}) for n, a, c in nodes]
    t_nodes = time.perf_counter() - t0
    for s, d in edges:
        loader.add_edge(ids[s], ids[d], "KNOWS")
    loader.finish()
    return g, ids, t_nodes, time.perf_counter() - t0


def load_sqlite(path, nodes, edges):
    db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=OFF")
    db.execute("CREATE TABLE person (id INTEGER PRIMARY KEY, name TEXT, age INTEGER, city TEXT)")
    db.execute("CREATE TABLE knows (src INTEGER, dst INTEGER)")
    t0 = time.perf_counter()
    db.execute("BEGIN")
    db.executemany("INSERT INTO person VALUES (?, ?, ?, ?)", ((i, n, a, c) for i, (n, a, c) in enumerate(nodes)))
    db.executemany("INSERT INTO knows VALUES (?, ?)", edges)
    db.execute("CREATE INDEX knows_src ON knows (src)")
    db.execute("CREATE INDEX knows_dst ON knows (dst)")
    db.execute("COMMIT")
    return db, time.perf_counter() - t0


def commits_zudizid(g, ids, count, threads):
    per = count // threads

    def work(t):
        rnd = random.Random(t)
        for i in range(per):
            tx = g.begin_transaction()
            n = tx.add_node("Person", {"name": f"c{t}-{i}", "age": 30, "city": "Oslo"})
            tx.add_edge(n, ids[rnd.randrange(len(ids))], "KNOWS", {})
            tx.commit()

    return run_threads(work, threads)


def commits_sqlite(path, n_nodes, count, threads):
    per = count // threads

    def work(t):
        db = sqlite3.connect(path, isolation_level=None, timeout=60)
        db.execute("PRAGMA synchronous=FULL")
        rnd = random.Random(t)
        for i in range(per):
            db.execute("BEGIN IMMEDIATE")
            cur = db.execute("INSERT INTO person (name, age, city) VALUES (?, 30, 'Oslo')", (f"c{t}-{i}",))
            db.execute("INSERT INTO knows VALUES (?, ?)", (cur.lastrowid, rnd.randrange(n_nodes)))
            db.execute("COMMIT")
        db.close()

    return run_threads(work, threads)


def delete_person_sqlite(db, name):
    """The person named `name` and every knows row at either end, in one transaction."""
    db.execute("BEGIN IMMEDIATE")
    found = db.execute("SELECT id FROM person WHERE name = ?", (name,)).fetchone()
    if found:
        db.execute("DELETE FROM knows WHERE src = ?", found)
        db.execute("DELETE FROM knows WHERE dst = ?", found)
        db.execute("DELETE FROM person WHERE id = ?", found)
    db.execute("COMMIT")


def run_threads(work, threads):
    ts = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    t0 = time.perf_counter()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return time.perf_counter() - t0


def row(name, ours, peer, unit="s"):
    ratio = f"{ours / peer:8.2f}" if peer else "       -"
    print(f"{name:<44} {ours:9.3f} {unit:>2} {peer:9.3f} {unit:>2} {ratio}", flush=True)


def run_kuzu(root, nodes, edges, commits, ours_load, ours_commits):
    """Kùzu 0.11.3 (bench/zql_vs_kuzu/install-kuzu): COPY FROM CSV, then the same commits."""
    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists(os.path.join(here, "..", "zql_vs_kuzu", "node_modules", "kuzu")):
        print("  Kùzu: not installed (sh bench/zql_vs_kuzu/install-kuzu)")
        return
    with open(os.path.join(root, "person.csv"), "w") as f:
        f.writelines(f"{n},{a},{c}\n" for n, a, c in nodes)
    with open(os.path.join(root, "knows.csv"), "w") as f:
        f.writelines(f"{nodes[s][0]},{nodes[d][0]}\n" for s, d in edges)
    out = subprocess.run(["node", os.path.join(here, "kuzu_load.mjs"), root, str(len(nodes)), str(commits)],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"  Kùzu: failed: {out.stderr.strip()[-300:]}", file=sys.stderr)
        return
    k = json.loads(out.stdout.strip().splitlines()[-1])
    print(f"{'workload':<44} {'ZudizID':>12} {'Kùzu':>12} {'ratio':>8}")
    row("bulk load (Kùzu: COPY FROM CSV)", ours_load, k["load"])
    for threads in (1, 8):
        row(f"{commits} durable commits, {threads} thread(s)", ours_commits[threads], k["commits"][str(threads)])
    print(f"  (Kùzu RSS after load {k['rss_mb']:.0f} MB)")


def make_embeddings(count, dim, seed=11):
    """`count` seeded float32 vectors of `dim` components, uniform in [-1, 1)."""
    import numpy as np
    return np.random.default_rng(seed).uniform(-1.0, 1.0, (count, dim)).astype(np.float32)


def embeddings_zudizid(path, vectors, model="bench-128"):
    """Creates one Doc node (id, name) per vector with the bulk loader, then
    stores each vector with add_node_embedding, one call per node (the API
    has no batch form). Returns the seconds of the stores and of the close
    that follows them (the stores become durable at the key-value engine's
    next flush, which the close runs; Kùzu's COPY returns committed)."""
    g = zudizid.Graph.open(path)
    loader = g.bulk_loader(10000)
    ids = [loader.add_node("Doc", {"id": i, "name": f"d{i}"}) for i in range(len(vectors))]
    loader.finish()
    t0 = time.perf_counter()
    for node, vector in zip(ids, vectors):
        g.add_node_embedding(node, vector, model)
    took = time.perf_counter() - t0
    # Outside the figure: a sample of the stored vectors reads back exactly.
    for i in random.Random(13).sample(range(len(ids)), min(len(ids), 1000)):
        if g.get_node_embedding(ids[i], model) != vectors[i].tolist():
            raise SystemExit(f"node {ids[i]}: the stored vector differs from the one given")
    t_close, _ = timed(g.close)
    return took, t_close


def embeddings_kuzu(root, vectors):
    """Kùzu's COPY … BY COLUMN of the same vectors from an .npy pair written
    by numpy; its seconds, or None when Kùzu is not installed or fails."""
    import numpy as np
    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.exists(os.path.join(here, "..", "zql_vs_kuzu", "node_modules", "kuzu")):
        print("  Kùzu: not installed (sh bench/zql_vs_kuzu/install-kuzu)")
        return None
    np.save(os.path.join(root, "ids.npy"), np.arange(len(vectors), dtype=np.int64))
    np.save(os.path.join(root, "vecs.npy"), vectors)
    out = subprocess.run(["node", os.path.join(here, "kuzu_embeddings.mjs"), root, str(vectors.shape[1])],
                         capture_output=True, text=True)
    if out.returncode != 0:
        print(f"  Kùzu: failed: {out.stderr.strip()[-300:]}", file=sys.stderr)
        return None
    k = json.loads(out.stdout.strip().splitlines()[-1])
    if k["rows"] != len(vectors):
        print(f"  Kùzu: loaded {k['rows']} rows of {len(vectors)}", file=sys.stderr)
        return None
    return k["load"]


def run_embeddings(count, dim):
    """The embeddings row: `count` × `dim` float32 vectors stored by
    add_node_embedding against Kùzu's COPY … BY COLUMN of a FLOAT[dim] column."""
    vectors = make_embeddings(count, dim)
    root = tempfile.mkdtemp(prefix="zudizid-emb-bench-")
    try:
        ours, t_close = embeddings_zudizid(os.path.join(root, "zz"), vectors)
        peer = embeddings_kuzu(root, vectors)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print(f"{'workload':<44} {'ZudizID':>12} {'Kùzu':>12} {'ratio':>8}")
    label = f"{count} x {dim} embeddings (Kùzu: COPY BY COLUMN)"
    if peer is None:
        print(f"{label:<44} {ours:9.3f}  s")
    else:
        row(label, ours, peer)
    print(f"  (the vectors as numpy rows, one add_node_embedding per node; Kùzu: FLOAT[{dim}] column; "
          f"ZudizID's close after the stores, which flushes them: {t_close:.3f} s)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=1_000_000)
    ap.add_argument("--edges", type=int, default=5_000_000)
    ap.add_argument("--commits", type=int, default=2000)
    ap.add_argument("--upserts", type=int, default=200)
    ap.add_argument("--packages", action=argparse.BooleanOptionalAction, default=True,
                    help="also write Debian's package graph by transactions and time its open")
    ap.add_argument("--batch", type=int, default=10000,
                    help="the bulk loader's batch size (a flush per full buffer)")
    ap.add_argument("--load-only", action="store_true",
                    help="time the two loads alone and stop")
    ap.add_argument("--embeddings", type=int, default=200_000,
                    help="nodes given a vector in the embeddings row")
    ap.add_argument("--dim", type=int, default=128, help="the embeddings row's vector length")
    ap.add_argument("--only", choices=["embeddings"],
                    help="run this row alone")
    args = ap.parse_args()
    if args.only == "embeddings":
        print(f"embeddings: {args.embeddings} x {args.dim}; load average {os.getloadavg()[0]:.1f}")
        run_embeddings(args.embeddings, args.dim)
        return

    nodes, edges = make_graph(args.nodes, args.edges)
    data_rss = rss_mb()
    degree = {}
    for s, _ in edges:
        degree[s] = degree.get(s, 0) + 1
    print(f"graph: {len(nodes)} nodes, {len(edges)} edges, largest out-degree {max(degree.values())}; "
          f"loader batch {args.batch}; "
          f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'workload':<44} {'ZudizID':>12} {'SQLite':>12} {'ratio':>8}")
    root = tempfile.mkdtemp(prefix="zudizid-bulk-bench-")
    try:
        zpath, spath = os.path.join(root, "zz"), os.path.join(root, "peer.sqlite")
        g, ids, t_nodes, t_all = load_zudizid(zpath, nodes, edges, args.batch)
        t_stats, _ = timed(g.get_stats)
        print(f"  (first get_stats after the load: {t_stats * 1000:.3f} ms)")
        sdb, s_all = load_sqlite(spath, nodes, edges)
        print(f"  (ZudizID nodes alone {t_nodes:.3f} s; RSS after load {rss_mb():.0f} MB, "
              f"of which the generated graph's Python data {data_rss:.0f} MB)")
        row("bulk load", t_all, s_all)
        if args.load_only:
            g.close()
            sdb.close()
            return
        # Neither load syncs: the kernel writes both back later. That is done
        # here, so that the commits of one system do not wait behind the
        # write-back of the other's load.
        t_sync, _ = timed(os.sync)
        print(f"  (writing back both loads: {t_sync:.1f} s, in no figure)")
        commit_times = {}
        for threads in (1, 8):
            ours = commits_zudizid(g, ids, args.commits, threads)
            commit_times[threads] = ours
            peer = commits_sqlite(spath, len(nodes), args.commits, threads)
            row(f"{args.commits} durable commits, {threads} thread(s)", ours, peer)

        # Without an index an upsert finds its node by scanning the label.
        rnd = random.Random(5)
        scans = [nodes[rnd.randrange(len(nodes))] for _ in range(5)]
        t_scan, _ = timed(lambda: [g.upsert("Person", "name", {"name": n, "age": a + 1, "city": c}) for n, a, c in scans])
        print(f"  upsert without an index: {t_scan / len(scans) * 1000:.1f} ms per call, "
              f"{t_scan / len(scans) / len(nodes) * 1e9:.0f} ns per node of the label")
        g.create_index("Person", "name", "hash")
        sdb.execute("CREATE INDEX person_name ON person (name)")
        rnd = random.Random(3)
        picks = [nodes[rnd.randrange(len(nodes))] for _ in range(args.upserts)]
        # Each upsert is one durable commit (one WAL fsync), as each UPDATE
        # is with synchronous=FULL; the loading connection runs with
        # synchronous=OFF and syncs nothing.
        ours, _ = timed(lambda: [g.upsert("Person", "name", {"name": n, "age": a + 1, "city": c}) for n, a, c in picks])
        peer, _ = timed(lambda: [sdb.execute("UPDATE person SET age = ? WHERE name = ?", (a + 1, n)) for n, a, _ in picks])
        full = sqlite3.connect(spath, isolation_level=None)
        full.execute("PRAGMA synchronous=FULL")
        peer_full, _ = timed(lambda: [full.execute("UPDATE person SET age = ? WHERE name = ?", (a + 2, n))
                                      for n, a, _ in picks])
        full.close()
        per = 1000 / args.upserts
        row("upsert by indexed key, per call", ours * per, peer_full * per, "ms")
        print(f"  (SQLite with synchronous=OFF: {peer * per:.3f} ms per UPDATE)")
        ours_many, _ = timed(lambda: g.upsert_many([{"label": "Person", "key": "name",
                                                     "props": {"name": n, "age": a + 3, "city": c}}
                                                    for n, a, c in picks]))
        unchanged, _ = timed(lambda: [g.upsert("Person", "name", {"name": n, "age": a + 3, "city": c})
                                      for n, a, c in picks])
        print(f"  upsert_many: {ours_many * per:.3f} ms per item; unchanged upsert: {unchanged * per:.3f} ms per call")

        # A delete by key removes the node with its incoming and outgoing
        # edges, so SQLite deletes the person and its knows rows (both ends
        # indexed) in one durable transaction; half of the picks go this way,
        # the other half by the person row alone, printed beside it.
        gone = picks[: max(2, args.upserts // 2)]
        whole, alone = gone[0::2], gone[1::2]
        ours_del, _ = timed(lambda: [g.delete("Person", "name", n) for n, _, _ in whole])
        full = sqlite3.connect(spath, isolation_level=None)
        full.execute("PRAGMA synchronous=FULL")
        peer_del, _ = timed(lambda: [delete_person_sqlite(full, n) for n, _, _ in whole])
        peer_alone, _ = timed(lambda: [full.execute("DELETE FROM person WHERE name = ?", (n,)) for n, _, _ in alone])
        full.close()
        row("delete by indexed key, per call", ours_del * 1000 / len(whole), peer_del * 1000 / len(whole), "ms")
        print(f"  (SQLite deleting the person row alone: {peer_alone * 1000 / len(alone):.3f} ms per DELETE)")
        t_count, _ = timed(g.node_count)
        print(f"  node_count: {t_count * 1000:.1f} ms")
        g.close()
        sdb.close()
        # Each open runs in a process of its own, as a user's would: its RSS
        # is the open database's alone, without this process's graph data
        # and the load's heap.
        size = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(zpath) for f in fs)
        print(f"  the loaded database: {size / 1e6:.0f} MB on disk")
        open_figures("after a clean close", zpath)
        open_figures("after a crash", zpath)
        if args.packages:
            packages = package_database_by_transactions(root)
            if packages:
                open_figures("of the package database after a clean close", packages)
        run_kuzu(root, nodes, edges, args.commits, t_all, commit_times)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    run_embeddings(args.embeddings, args.dim)


if __name__ == "__main__":
    main()
