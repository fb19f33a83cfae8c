#!/usr/bin/python3
"""Graph algorithms end to end on Debian's package dependency graph, against
igraph on the same edges.

The graph: one node per package or dependency name, one edge per distinct
(package, name it depends on) pair of Depends and Pre-Depends, alternatives
included. It is read from apt's Packages index on this machine
(/var/lib/apt/lists/*_main_binary-amd64_Packages[.lz4]) or from --packages;
with --synthetic N (or when neither exists) from the generator that
tests/python/test_debian_packages.py uses, with N stanzas.

Ours: the graph bulk-loaded into a database; for each algorithm a fresh open,
then `FIND n.name, <algorithm>(n) FROM (n)` through execute_zql with its rows
turned into Python dicts, timed on the first call (view built, algorithm
computed) and again (kept view and results); then, from another fresh open,
the algorithm alone (`FIND <algorithm>(n) FROM (n)`, one row) the same way. igraph: its graph built from
the edge list with our node ids as a vertex attribute (the id strings made
before the timing, as a user holds them), the algorithm, and rows as Python
dicts that carry each node's id beside its name. shortestPath:
the mean over --pairs random pairs of one query each, against igraph's
distances for the pair. Whole-graph betweenness runs only with
--betweenness (igraph needs about a quarter of an hour on the real graph).
--only NAME[,NAME...] runs just those algorithms (no shortestPath unless
named; the modularity loads only for community or community_fast when
named): `--only betweenness` measures it alone, `--only community` gives its
row and its five-load modularity.
Modularity of `community` is compared with igraph's first multilevel level,
that of `community_fast` with igraph's label propagation, both on the graph
taken undirected without repeated pairs, as the median of --loads loads (each
load draws new node ids, which order our nodes; igraph draws its own order
each run): all values and both medians are printed. Prints the load, absolute seconds
and every ratio ours / igraph (below 1 means ours is faster).

usage: packages.py [--packages PATH] [--synthetic N] [--pairs 100]
                   [--betweenness] [--only NAMES] [--loads 5] [--work DIR]
"""
import argparse
import glob
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import igraph as ig
import zudizid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def packages_text(a, work):
    if a.synthetic or not (a.packages or glob.glob("/var/lib/apt/lists/*_main_binary-amd64_Packages*")):
        sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
        from test_debian_packages import write_packages

        path = os.path.join(work, "Packages")
        write_packages(path, count=a.synthetic or 20_000)
        return open(path, encoding="utf-8").read(), f"synthetic ({a.synthetic or 20_000} stanzas)"
    path = a.packages or sorted(glob.glob("/var/lib/apt/lists/*_main_binary-amd64_Packages*"))[-1]
    if path.endswith(".lz4"):
        return subprocess.run(["lz4cat", path], check=True, capture_output=True).stdout.decode("utf-8"), path
    return open(path, encoding="utf-8").read(), path


def dependency_graph(text):
    """(names, edges): node names, and edges as index pairs."""
    index, edges = {}, set()

    def node(name):
        return index.setdefault(name, len(index))

    for stanza in text.split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
        if "Package" not in fields:
            continue
        source = node(fields["Package"])
        for field in ("Depends", "Pre-Depends"):
            for alternative in re.split(r"[,|]", fields.get(field, "")):
                name = alternative.strip().split(" ")[0].split(":")[0]
                if name and node(name) != source:
                    edges.add((source, node(name)))
    names = [None] * len(index)
    for name, i in index.items():
        names[i] = name
    return names, sorted(edges)


def timed(f):
    t = time.perf_counter()
    r = f()
    return r, time.perf_counter() - t


def load(db, names, edges):
    g = zudizid.Graph.open(db)
    loader = g.bulk_loader(100_000)
    ids = [loader.add_node("Package", {"name": n}) for n in names]
    for s, t in edges:
        loader.add_edge(ids[s], ids[t], "DEPENDS")
    loader.finish()
    g.close()
    return ids


def ours(db, algorithm):
    """(rows, first call seconds, second call seconds, the same two for the
    algorithm alone) from fresh opens. "Alone" is `FIND <algorithm>(n) FROM (n)`:
    one row (the mean), so the view, the computation and one pass over the
    values, without the per-node rows. Betweenness runs once (its computation
    takes minutes): the other three are NaN."""
    g = zudizid.Graph.open(db)
    query = f"FIND n.name, {algorithm}(n) FROM (n)"
    rows, first = timed(lambda: [dict(r) for r in g.execute_zql(query)])
    if algorithm == "betweenness":
        g.close()
        return rows, first, float("nan"), float("nan"), float("nan")
    _, again = timed(lambda: [dict(r) for r in g.execute_zql(query)])
    g.close()
    g = zudizid.Graph.open(db)
    alone = f"FIND {algorithm}(n) FROM (n)"
    _, alone_first = timed(lambda: [dict(r) for r in g.execute_zql(alone)])
    _, alone_again = timed(lambda: [dict(r) for r in g.execute_zql(alone)])
    g.close()
    return rows, first, again, alone_first, alone_again


def peer(names, ids, edges, algorithm):
    """(rows, seconds): igraph built from the list with the ids as a vertex
    attribute, the algorithm, rows as dicts of id, name and value."""
    def run():
        g = ig.Graph(n=len(names), edges=edges, directed=True, vertex_attrs={"id": ids})
        if algorithm == "degree":
            values = g.degree(mode="all")
        elif algorithm == "pagerank":
            values = g.pagerank(damping=0.85)
        elif algorithm == "clustering":
            values = g.as_undirected(mode="collapse").transitivity_local_undirected(mode="zero")
        elif algorithm == "betweenness":
            n = len(names)
            values = [2 * b / ((n - 1) * (n - 2)) for b in g.betweenness(directed=False)]
        elif algorithm == "community":
            values = g.as_undirected(mode="collapse").community_multilevel(return_levels=True)[0].membership
        elif algorithm == "community_fast":
            values = g.as_undirected(mode="collapse").community_label_propagation().membership
        elif algorithm == "leiden":
            values = g.as_undirected(mode="collapse").community_leiden(objective_function="CPM",
                                                                      resolution_parameter=0.1).membership
        held = g.vs["id"]
        return [{"n.id": held[i], "n.name": names[i], algorithm: v} for i, v in enumerate(values)]
    return timed(run)


def modularity(undirected, names, rows, column):
    position = {n: i for i, n in enumerate(names)}
    membership = [0] * len(names)
    for r in rows:
        membership[position[r["n.name"]]] = int(r[column])
    return undirected.modularity(membership)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--packages")
    ap.add_argument("--synthetic", type=int)
    ap.add_argument("--pairs", type=int, default=100)
    ap.add_argument("--betweenness", action="store_true")
    ap.add_argument("--loads", type=int, default=5)
    ap.add_argument("--only", help="comma-separated algorithms (shortestPath included) to run alone")
    ap.add_argument("--work")
    a = ap.parse_args()
    work = a.work or tempfile.mkdtemp(prefix="packages-vs-igraph-")
    os.makedirs(work, exist_ok=True)
    text, source = packages_text(a, work)
    names, edges = dependency_graph(text)
    db = os.path.join(work, "db")
    shutil.rmtree(db, ignore_errors=True)
    ids, load_seconds = timed(lambda: load(db, names, edges))
    # The ids as a user holds them: made once, outside every timing.
    id_texts = [str(i) for i in ids]
    print(f"graph: {source}: {len(names)} nodes, {len(edges)} edges; bulk load {load_seconds:.2f} s")

    undirected = ig.Graph(n=len(names), edges=edges).simplify()
    algorithms = ["degree", "pagerank", "clustering", "community", "community_fast", "leiden"]
    if a.betweenness:
        algorithms.append("betweenness")
    only = set(a.only.split(",")) if a.only else None
    if only:
        known = set(algorithms) | {"betweenness", "shortestPath"}
        if only - known:
            ap.error(f"unknown algorithms: {', '.join(sorted(only - known))}")
        algorithms = [x for x in dict.fromkeys(algorithms + ["betweenness"]) if x in only]
    lines = []
    # community / community_fast -> ([ours per load], [igraph per run])
    qualities = {"community": ([], []), "community_fast": ([], [])}
    for algorithm in algorithms:
        rows, first, again, alone_first, alone_again = ours(db, algorithm)
        peer_rows, peer_seconds = peer(names, id_texts, edges, algorithm)
        line = (f"{algorithm:15s} rows: ours first {first:7.3f} s again {again:7.3f} s; algorithm alone: first "
                f"{alone_first:7.3f} s again {alone_again:7.3f} s; igraph {peer_seconds:7.3f} s; ratios rows first "
                f"{first / peer_seconds:6.3f} again {again / peer_seconds:6.3f}, alone first "
                f"{alone_first / peer_seconds:6.3f} again {alone_again / peer_seconds:6.3f}")
        if algorithm in ("community", "community_fast"):
            q_ours = modularity(undirected, names, rows, algorithm)
            q_peer = modularity(undirected, names, peer_rows, algorithm)
            line += f"  modularity ours {q_ours:.4f} igraph {q_peer:.4f}"
            qualities[algorithm][0].append(q_ours)
            qualities[algorithm][1].append(q_peer)
        lines.append(line)
        print(line, flush=True)

    # Further loads: new ids, so another visiting order for `community` and
    # another node list order for `community_fast`.
    if only:
        qualities = {k: v for k, v in qualities.items() if k in only}
    for _ in range(1, a.loads if qualities else 0):
        shutil.rmtree(db, ignore_errors=True)
        ids = load(db, names, edges)
        id_texts = [str(i) for i in ids]
        g = zudizid.Graph.open(db)
        for algorithm, (ours_q, peer_q) in qualities.items():
            rows = [dict(r) for r in g.execute_zql(f"FIND n.name, {algorithm}(n) FROM (n)")]
            ours_q.append(modularity(undirected, names, rows, algorithm))
            peer_q.append(modularity(undirected, names, peer(names, id_texts, edges, algorithm)[0], algorithm))
        g.close()
    for algorithm, (ours_q, peer_q) in qualities.items():
        if not ours_q:
            continue
        peer_name = "multilevel first level" if algorithm == "community" else "label propagation"
        print(f"modularity {algorithm:15s} ours median {statistics.median(ours_q):.4f} "
              f"[{' '.join(f'{q:.4f}' for q in ours_q)}]; igraph {peer_name} median "
              f"{statistics.median(peer_q):.4f} [{' '.join(f'{q:.4f}' for q in peer_q)}]", flush=True)

    if only and "shortestPath" not in only:
        load_avg = os.getloadavg()
        print(f"load average {load_avg[0]:.1f} {load_avg[1]:.1f} {load_avg[2]:.1f} on {os.cpu_count()} cpus")
        if not a.work:
            shutil.rmtree(work)
        return
    rng = random.Random(1)
    pairs = [(rng.randrange(len(names)), rng.randrange(len(names))) for _ in range(a.pairs)]
    g = zudizid.Graph.open(db)
    distances, seconds = [], []
    for s, t in pairs:
        query = f"FIND shortestPath('{ids[s]}', '{ids[t]}') AS d FROM (n) WHERE n.id = '{ids[s]}'"
        rows, took = timed(lambda: [dict(r) for r in g.execute_zql(query)])
        distances.append(rows[0]["d"])
        seconds.append(took)
    g.close()

    def peer_paths():
        directed = ig.Graph(n=len(names), edges=edges, directed=True)
        return [directed.distances(s, t, mode="out")[0][0] for s, t in pairs]

    peer_distances, peer_seconds = timed(peer_paths)
    agree = sum((d == -1.0 and p == float("inf")) or d == p for d, p in zip(distances, peer_distances))
    rest = sum(seconds[1:]) / max(1, len(seconds) - 1)
    print(f"shortestPath    ours first query {1000 * seconds[0]:8.3f} ms (builds the view), then "
          f"{1000 * rest:7.3f} ms/query, {1000 * sum(seconds) / len(seconds):7.3f} ms/query over all {len(pairs)}; "
          f"igraph (graph built once) {1000 * peer_seconds / len(pairs):7.3f} ms/query; "
          f"ratio all {sum(seconds) / peer_seconds:7.3f}; distances agree {agree}/{len(pairs)}")
    load_avg = os.getloadavg()
    print(f"load average {load_avg[0]:.1f} {load_avg[1]:.1f} {load_avg[2]:.1f} on {os.cpu_count()} cpus (shared machine)")
    if not a.work:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
