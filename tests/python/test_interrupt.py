"""Ctrl-C stops a long statement: the call raises KeyboardInterrupt within a
second, and the graph stays usable."""
import signal
import subprocess
import sys
import time

CHILD = r"""
import random, sys, time
import zudizid

g = zudizid.Graph.open(sys.argv[1])
loader = g.bulk_loader(100_000)
ids = [loader.add_node("N", {}) for _ in range(50_000)]
rng = random.Random(7)
for _ in range(200_000):
    loader.add_edge(ids[rng.randrange(len(ids))], ids[rng.randrange(len(ids))], "E")
loader.finish()
print("ready", flush=True)
try:
    g.execute_zql("FIND n.id, betweenness(n) FROM (n)")
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
rows = list(g.execute_zql("FIND count(n) AS c FROM (n:N)"))
print("count", rows[0]["c"], flush=True)
g.close()
print("closed", flush=True)
"""


def test_ctrl_c_stops_whole_graph_betweenness(db_path):
    child = subprocess.Popen([sys.executable, "-c", CHILD, db_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().split() == ["ready"]
        time.sleep(1.5)  # well inside the betweenness run, which takes minutes
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    lines = [line.split() for line in out.splitlines()]
    assert lines[0][0] == "interrupted", (out, err)
    assert float(lines[0][1]) - sent < 1.0
    assert lines[1:] == [["count", "50000"], ["closed"]], (out, err)
    assert child.returncode == 0, err
