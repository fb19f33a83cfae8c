#!/usr/bin/python3
"""Deleting a hub node with all its edges, against SQLite.

For each size n: one Hub node with n outgoing edges to n Leaf nodes, loaded
into ZudizID with the bulk loader and into SQLite (node(id, label, k),
edge(id, src, dst, type), indexes on both edge ends, WAL, synchronous=FULL).
Timed: deleting the hub and its edges, one durable write each: ZudizID's
`Graph.delete("Hub", "k", 0)` (a logged delete); SQLite one transaction
deleting the hub's edges and the hub. Each system runs in a child process of
its own per size and run, which reports the seconds of the delete and the
growth of its peak resident memory during it (VmHWM after the delete minus
VmRSS before it). Prints the medians over --runs of both, and the ratios
ours / SQLite (memory against at least 1 MB: SQLite's bounded page cache
hardly grows).

usage: PYTHONPATH=build/src/python bench/hub_delete_vs_sqlite/run.py
       [--sizes 100000,300000,1000000] [--runs 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

CHILD = r'''
import json, os, sqlite3, sys, time
system, n, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0

if system == "zudizid":
    import zudizid
    g = zudizid.Graph.open(path)
    loader = g.bulk_loader(50_000)
    hub = loader.add_node("Hub", {"k": 0})
    for i in range(n):
        loader.add_edge(hub, loader.add_node("Leaf", {"i": i}), "LINK")
    loader.finish()
    before = status("VmRSS")
    # Peak memory from here on: reset the high-water mark where the kernel lets us.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    t = time.perf_counter()
    g.delete("Hub", "k", 0)
    seconds = time.perf_counter() - t
    assert g.get_edge_type_count("LINK") == 0 and g.node_count() == n
    g.close()
else:
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE node(id INTEGER PRIMARY KEY, label TEXT, k INTEGER)")
    con.execute("CREATE TABLE edge(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, type TEXT)")
    con.execute("CREATE INDEX node_k ON node(label, k)")
    con.execute("CREATE INDEX edge_src ON edge(src)")
    con.execute("CREATE INDEX edge_dst ON edge(dst)")
    con.execute("BEGIN")
    con.execute("INSERT INTO node VALUES (0, 'Hub', 0)")
    con.executemany("INSERT INTO node VALUES (?, 'Leaf', ?)", ((i + 1, i) for i in range(n)))
    con.executemany("INSERT INTO edge VALUES (?, 0, ?, 'LINK')", ((i, i + 1) for i in range(n)))
    con.execute("COMMIT")
    before = status("VmRSS")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    t = time.perf_counter()
    con.execute("BEGIN")
    (hub,) = con.execute("SELECT id FROM node WHERE label = 'Hub' AND k = 0").fetchone()
    con.execute("DELETE FROM edge WHERE src = ? OR dst = ?", (hub, hub))
    con.execute("DELETE FROM node WHERE id = ?", (hub,))
    con.execute("COMMIT")
    seconds = time.perf_counter() - t
    assert con.execute("SELECT count(*) FROM edge").fetchone()[0] == 0
    con.close()
print(json.dumps({"seconds": seconds, "memory": max(0, status("VmHWM") - before)}))
'''


def run(system, n):
    with tempfile.TemporaryDirectory(prefix="hub-delete-") as d:
        path = os.path.join(d, "db" if system == "zudizid" else "db.sqlite")
        done = subprocess.run([sys.executable, "-c", CHILD, system, str(n), path], capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit(f"{system} n={n} failed: {done.stderr[-2000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", default="100000,300000,1000000")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    print(f"{'edges':>9} {'ours s':>8} {'sqlite s':>9} {'ratio':>7} {'ours MB':>8} {'sqlite MB':>10} {'ratio':>7} {'ours B/edge':>12}")
    for n in (int(s) for s in args.sizes.split(",")):
        ours = [run("zudizid", n) for _ in range(args.runs)]
        peer = [run("sqlite", n) for _ in range(args.runs)]
        s_ours = statistics.median(r["seconds"] for r in ours)
        s_peer = statistics.median(r["seconds"] for r in peer)
        m_ours = statistics.median(r["memory"] for r in ours)
        m_peer = statistics.median(r["memory"] for r in peer)
        print(f"{n:>9} {s_ours:>8.2f} {s_peer:>9.2f} {s_ours / s_peer:>6.1f}x {m_ours / 2**20:>8.0f} "
              f"{m_peer / 2**20:>10.0f} {m_ours / max(m_peer, 2**20):>6.0f}x {m_ours / n:>12.0f}", flush=True)


if __name__ == "__main__":
    main()
