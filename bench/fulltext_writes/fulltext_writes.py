"""Keyed writes into a label with a full-text index, against the same writes
into the same label without one.

    PYTHONPATH=build/src/python python3 bench/fulltext_writes/fulltext_writes.py

Two databases of `--nodes` Doc nodes (`key`, hash-indexed, and a `body` of
a dozen Zipf-drawn words), loaded outside the figures; one also has a
full-text index on `body`. On each, in the same order: `--upserts` upserts by
key that rewrite an existing node's body (median per call), `--deletes`
deletes by key (median per call), and `upsert_many` of `--many` requests
(half rewrite, half create; the whole call). Each call commits durably
before it returns. `--runs` (3) alternates the two databases, built anew
each run, and each row prints the median of the runs' figures. The ratio is
with the index / without it. Then the
searches right after the writes find what they wrote (a check, not a
figure), and the close, which writes the full-text index's files, is
printed beside it.

Run it on a quiet machine; it is not part of CI.
"""
import argparse
import os
import random
import shutil
import statistics
import tempfile
import time

import zudizid


def words(rng, n):
    return " ".join(f"w{min(int(rng.paretovariate(1.1)), 5000)}" for _ in range(n))


def build(path, nodes, fulltext, seed):
    rng = random.Random(seed)
    g = zudizid.Graph.open(path)
    with g.bulk_loader(10_000) as loader:
        for i in range(nodes):
            loader.add_node("Doc", {"key": i, "body": words(rng, 12)})
    g.create_index("Doc", "key", "hash")
    if fulltext:
        g.create_index("Doc", "body", "fulltext")
    return g


def run(path, args, fulltext):
    g = build(path, args.nodes, fulltext, 5)
    rng = random.Random(9)
    up = []
    for n in range(args.upserts):
        key = rng.randrange(args.nodes)
        body = f"fresh{n} " + words(rng, 11)
        t = time.perf_counter()
        g.upsert("Doc", "key", {"key": key, "body": body})
        up.append(time.perf_counter() - t)
    dels = []
    gone = rng.sample(range(args.nodes), args.deletes)
    for key in gone:
        t = time.perf_counter()
        g.delete("Doc", "key", key)
        dels.append(time.perf_counter() - t)
    requests = []
    for n in range(args.many):
        key = rng.randrange(args.nodes) if n % 2 == 0 else args.nodes + n
        requests.append({"label": "Doc", "key": "key", "props": {"key": key, "body": f"many{n} " + words(rng, 11)}})
    t = time.perf_counter()
    g.upsert_many(requests)
    many = time.perf_counter() - t
    if fulltext:
        # Found at once, before any flush to the index's files.
        assert len(g.search_hybrid(text=f"many{args.many - 1}", k=5)) == 1
        assert len(g.search_hybrid(text=f"fresh{args.upserts - 1}", k=5)) == 1
    t = time.perf_counter()
    g.close()
    close = time.perf_counter() - t
    return statistics.median(up), statistics.median(dels), many, close


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=20_000)
    ap.add_argument("--upserts", type=int, default=1000)
    ap.add_argument("--deletes", type=int, default=200)
    ap.add_argument("--many", type=int, default=1000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    plains, indexeds = [], []
    for r in range(args.runs):
        root = tempfile.mkdtemp(prefix="fulltext_writes-", dir=os.environ.get("BENCH_DIR"))
        try:
            plains.append(run(os.path.join(root, "plain"), args, False))
            indexeds.append(run(os.path.join(root, "fulltext"), args, True))
        finally:
            shutil.rmtree(root, ignore_errors=True)
    plain = [statistics.median(col) for col in zip(*plains)]
    indexed = [statistics.median(col) for col in zip(*indexeds)]
    print(f"{'row':38} {'full-text':>12} {'without':>12} {'ratio':>7}")
    for name, a, b, unit in (("upsert by key (median)", indexed[0], plain[0], "ms"),
                             ("delete by key (median)", indexed[1], plain[1], "ms"),
                             (f"upsert_many of {args.many}", indexed[2], plain[2], "s")):
        scale = 1000 if unit == "ms" else 1
        print(f"{name:38} {a * scale:10.3f}{unit:>2} {b * scale:10.3f}{unit:>2} {a / b:6.2f}x")
    print(f"close after the writes: {indexed[3]:.3f} s with the index, {plain[3]:.3f} s without")


if __name__ == "__main__":
    main()
