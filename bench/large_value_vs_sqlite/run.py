#!/usr/bin/python3
"""One large property value against SQLite: a 10 MB bytes value and a 10 MB
str, each written by one commit and read back.

Each step runs in a fresh child process, so its peak resident memory is the
step's own: the figure printed is the child's peak RSS minus its RSS after
the import (and, for reads, after the open). Steps:
  commit     one transaction adding a node L{blob: value} (SQLite: one
             INSERT into t(blob), WAL, synchronous=FULL, one COMMIT)
  find-prop  FIND n.blob FROM (n:L)        (SQLite: SELECT blob FROM t)
  find-node  FIND n FROM (n:L), a node's id (SQLite: SELECT rowid FROM t)
  by-id      FIND n.blob FROM (n:L) WHERE n.id = '<id>'   (SQLite: by rowid)
Every answer is checked against the value written. Prints the median over
--runs of the seconds and the peak RSS added (MB) of ours and SQLite, and
the ratio of the times (ours / SQLite).

usage: PYTHONPATH=build/src/python bench/large_value_vs_sqlite/run.py
       [--mb 10] [--runs 3]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, sqlite3, sys, time
import zudizid

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

system, kind, step, path, mb = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
n = mb * 1_000_000
# Built without garbage the steps' allocations could reuse.
value = (bytes(range(256)) * (n // 256 + 1))[:n] if kind == "bytes" else ("abcdefghij" * (n // 10))

if system == "ours":
    g = zudizid.Graph.open(path)
    node = None
    if step != "commit":
        with open(path + ".id") as f:
            node = f.read()
    # Warm: the first commit and the first query start pools and buffers.
    tx = g.begin_transaction()
    tx.add_node("W", {"x": 1})
    tx.commit()
    g.execute_zql("FIND n.x FROM (n:W)")
    base = rss_mb(); reset_peak()
    t = time.perf_counter()
    if step == "commit":
        tx = g.begin_transaction()
        node = tx.add_node("L", {"blob": value})
        tx.commit()
        got = value
    elif step == "find-prop":
        got = g.execute_zql("FIND n.blob FROM (n:L)")[0]["n.blob"]
    elif step == "find-node":
        # A node cell is its id: the value is read with the record, not returned.
        got = g.execute_zql("FIND n FROM (n:L)")[0]["n"]
        assert got == node
        got = value
    else:
        got = g.execute_zql(f"FIND n.blob FROM (n:L) WHERE n.id = '{node}'")[0]["n.blob"]
    secs = time.perf_counter() - t
    peak = peak_mb() - base
    g.close()
    if step == "commit":
        with open(path + ".id", "w") as f:
            f.write(node)
else:
    db = sqlite3.connect(path + ".sqlite", isolation_level=None)
    db.execute("PRAGMA journal_mode=WAL"); db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE IF NOT EXISTS t(blob)")
    base = rss_mb(); reset_peak()
    t = time.perf_counter()
    if step == "commit":
        db.execute("BEGIN"); db.execute("INSERT INTO t(blob) VALUES (?)", (value,)); db.execute("COMMIT")
        got = value
    elif step == "find-prop":
        got = db.execute("SELECT blob FROM t").fetchall()[0][0]
    elif step == "find-node":
        assert db.execute("SELECT rowid FROM t").fetchall() == [(1,)]
        got = value
    else:
        got = db.execute("SELECT blob FROM t WHERE rowid = 1").fetchall()[0][0]
    secs = time.perf_counter() - t
    peak = peak_mb() - base
    db.close()
assert type(got) is type(value) and got == value, (step, type(got))
print(json.dumps({"secs": secs, "peak_mb": peak}))
"""

STEPS = ["commit", "find-prop", "find-node", "by-id"]


def run_child(system, kind, step, path, mb):
    done = subprocess.run([sys.executable, "-c", CHILD, system, kind, step, path, str(mb)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{system} {kind} {step} failed:\n{done.stderr}")
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    print(f"{'value':6} {'step':10} {'ours s':>8} {'sqlite s':>9} {'ratio':>7} {'ours MB':>8} {'sqlite MB':>9}")
    for kind in ("bytes", "str"):
        figures = {(s, sys_): [] for s in STEPS for sys_ in ("ours", "sqlite")}
        for _ in range(args.runs):
            folder = tempfile.mkdtemp(prefix="large_value_")
            try:
                path = os.path.join(folder, "db")
                for step in STEPS:
                    for system in ("ours", "sqlite"):
                        figures[(step, system)].append(run_child(system, kind, step, path, args.mb))
            finally:
                shutil.rmtree(folder)
        for step in STEPS:
            ours, peer = figures[(step, "ours")], figures[(step, "sqlite")]
            t_ours = statistics.median(f["secs"] for f in ours)
            t_peer = statistics.median(f["secs"] for f in peer)
            m_ours = statistics.median(f["peak_mb"] for f in ours)
            m_peer = statistics.median(f["peak_mb"] for f in peer)
            print(f"{kind:6} {step:10} {t_ours:8.3f} {t_peer:9.3f} {t_ours / max(t_peer, 1e-6):7.1f} "
                  f"{m_ours:8.1f} {m_peer:9.1f}", flush=True)


if __name__ == "__main__":
    main()
