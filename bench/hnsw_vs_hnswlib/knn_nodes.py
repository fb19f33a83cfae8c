#!/usr/bin/python3
"""knn_nodes against hnswlib, both called from Python one query at a time.

The clustered data of run.py (50 Gaussian clusters by default, cosine) is stored as
node embeddings of one model; the first knn_nodes call builds the model's
index and later calls search it. hnswlib builds its own index of the same
vectors (M=16, ef_construction=200, every core, as run.py) and answers each
query with knn_query at a fixed ef. Per round, in alternating order:

  build   the first knn_nodes call (reads the stored vectors, builds the
          index, answers one query) against hnswlib's init_index + add_items
  query   mean wall time of one call over all queries, after the first,
          with recall@k against the exact cosine neighbours; also the
          calling thread's CPU time per call ("cpu"), which a busy machine
          inflates less (both answer on the calling thread)

and the medians over the rounds with the ratios ours / hnswlib (lower is
better). The query vectors go to knn_nodes as Python lists and to hnswlib as
numpy rows, each made before the clock starts.

usage: PYTHONPATH=build/src/python knn_nodes.py [--n 50000] [--dim 64]
       [--queries 1000] [--rounds 3] [--hnswlib-ef 64]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np
import hnswlib

import zudizid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import ground_truth, make_data  # noqa: E402

MODEL = "bench-knn"


def load_graph(data):
    """An in-memory graph with one node per row and its vector under MODEL;
    returns the graph and node id -> row."""
    g = zudizid.Graph.in_memory()
    loader = g.bulk_loader(10_000)
    ids = [loader.add_node("Item", {"i": i}) for i in range(len(data))]
    loader.finish()
    rows = data.tolist()
    for node, row in zip(ids, rows):
        g.add_node_embedding(node, row, MODEL)
    return g, {node: i for i, node in enumerate(ids)}


def recall(found, gt):
    k = gt.shape[1]
    return sum(len(set(f[:k]) & set(g)) for f, g in zip(found, gt)) / gt.size


def round_ours(data, queries, gt, k):
    g, row_of = load_graph(data)
    qs = queries.tolist()
    try:
        t0 = time.perf_counter()
        g.knn_nodes(qs[0], k, MODEL)
        build = time.perf_counter() - t0
        answers = []
        t0, c0 = time.perf_counter(), time.thread_time()
        for q in qs:
            answers.append(g.knn_nodes(q, k, MODEL))
        per_query, cpu = (time.perf_counter() - t0) / len(qs), (time.thread_time() - c0) / len(qs)
    finally:
        g.close()
    found = [[row_of[node] for node, _ in hits] for hits in answers]
    return build, per_query, recall(found, gt), cpu


def round_hnswlib(data, queries, gt, k, m, efc, ef):
    t0 = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=data.shape[1])
    index.init_index(max_elements=len(data), M=m, ef_construction=efc, random_seed=7)
    index.add_items(data, np.arange(len(data)), num_threads=-1)
    build = time.perf_counter() - t0
    index.set_ef(ef)
    rows = [queries[i:i + 1] for i in range(len(queries))]
    labels = []
    t0, c0 = time.perf_counter(), time.thread_time()
    for q in rows:
        labels.append(index.knn_query(q, k=k, num_threads=1)[0][0])
    per_query, cpu = (time.perf_counter() - t0) / len(rows), (time.thread_time() - c0) / len(rows)
    return build, per_query, recall([list(l) for l in labels], gt), cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50_000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--clusters", type=int, default=50)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--m", type=int, default=16, help="hnswlib's M")
    ap.add_argument("--efc", type=int, default=200, help="hnswlib's ef_construction")
    ap.add_argument("--hnswlib-ef", type=int, default=64)
    ap.add_argument("--only", choices=["ours", "hnswlib"], help="run one side alone")
    args = ap.parse_args()

    data, queries = make_data(args.n, args.queries, args.dim, args.clusters)
    gt = ground_truth(data, queries, args.k)
    print(f"knn_nodes: {args.n} x {args.dim} from {args.clusters} Gaussian clusters, {args.queries} queries, "
          f"k={args.k}; hnswlib M={args.m}, ef_construction={args.efc}, ef={args.hnswlib_ef}; "
          f"load average {os.getloadavg()[0]:.1f}")
    ours, peer = [], []
    for r in range(args.rounds):
        sides = ["ours", "hnswlib"] if r % 2 == 0 else ["hnswlib", "ours"]
        for side in sides:
            if args.only and side != args.only:
                continue
            if side == "ours":
                ours.append(round_ours(data, queries, gt, args.k))
                b, q, rc, cpu = ours[-1]
            else:
                peer.append(round_hnswlib(data, queries, gt, args.k, args.m, args.efc, args.hnswlib_ef))
                b, q, rc, cpu = peer[-1]
            print(f"  round {r + 1} {side:8} build {b:6.2f} s  query {q * 1e3:7.4f} ms (cpu {cpu * 1e3:7.4f} ms)"
                  f"  recall@{args.k} {rc:.4f}")
            sys.stdout.flush()

    def med(rows, i):
        return statistics.median(x[i] for x in rows)

    print(f"load average {os.getloadavg()[0]:.1f}")
    if ours:
        print(f"ours     build {med(ours, 0):6.2f} s  query {med(ours, 1) * 1e3:7.4f} ms (cpu {med(ours, 3) * 1e3:7.4f} ms)"
              f"  recall {med(ours, 2):.4f}")
    if peer:
        print(f"hnswlib  build {med(peer, 0):6.2f} s  query {med(peer, 1) * 1e3:7.4f} ms (cpu {med(peer, 3) * 1e3:7.4f} ms)"
              f"  recall {med(peer, 2):.4f}")
    if ours and peer:
        print(f"ratio ours/hnswlib: build {med(ours, 0) / med(peer, 0):.2f}, query {med(ours, 1) / med(peer, 1):.2f} "
              f"(cpu {med(ours, 3) / med(peer, 3):.2f}); "
              f"recall ours {med(ours, 2):.4f} vs {med(peer, 2):.4f}")


if __name__ == "__main__":
    main()
