"""SIGKILL while only the log made a child's writes durable (its profile
flushes the store every 3 s), into labels with a hash, a B-tree and a
full-text index: after each of two reopens every acknowledged write is
there, every index and count answers as a scan does (crash_checks), and
acknowledged upserts re-run answer "unchanged". A finished bulk load is
durable: a commit after it cannot survive without it."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zudizid
from crash_checks import check_answers_as_scan, crash_rounds, zql_count

WRITES, BULK, HUB = 20, 250, 8000

CHILD = textwrap.dedent(
    """
    import sys, zudizid
    path, mode = sys.argv[1], sys.argv[2]
    g = zudizid.Graph.open_with_profile(path, "mobile")

    def doc(prefix, i):
        return {"key": f"{prefix}{i}", "rank": i, "body": f"{prefix}word{i} shared"}

    if mode == "commits":
        previous = None
        for i in range(%(writes)d):
            tx = g.begin_transaction()
            node = tx.add_node("Doc", doc("doc", i))
            if previous:
                tx.add_edge(previous, node, "NEXT")
            tx.commit()
            previous = node
            print(i, flush=True)
    elif mode == "upserts":
        for i in range(%(writes)d):
            g.upsert("Item", "key", doc("item", i))
            print(i, flush=True)
    elif mode == "hub":
        loader = g.bulk_loader(1000)
        hub = loader.add_node("Bulk", doc("hub", 0))
        for i in range(%(hub)d):
            leaf = loader.add_node("Bulk", doc("leaf", i))
            loader.add_edge(hub, leaf, "CHAIN")
            if i %% 3 == 0:
                loader.add_edge(leaf, hub, "BACK")
        loader.finish()
        print("deleting", flush=True)
        g.delete("Bulk", "key", "hub0")
        print("deleted", flush=True)
    else:
        loader = g.bulk_loader(100)
        ids = [loader.add_node("Bulk", doc("bulk", i)) for i in range(%(bulk)d)]
        for a, b in zip(ids, ids[1:]):
            loader.add_edge(a, b, "CHAIN")
        loader.finish()
        print("finished", flush=True)
        if mode == "bulk":
            tx = g.begin_transaction()
            tx.add_node("Doc", doc("doc", 0))
            tx.commit()
            print("committed", flush=True)
    print("done", flush=True)
    sys.stdin.read()
    """
    % {"writes": WRITES, "bulk": BULK, "hub": HUB}
)


def indexed_database(path):
    with zudizid.Graph.open(path) as g:
        for label in ("Doc", "Item", "Bulk"):
            g.create_index(label, "key", "hash")
            g.create_index(label, "rank", "btree")
            if label != "Bulk":  # a full-text index commits each loaded node alone: slow
                g.create_index(label, "body", "fulltext")


def killed_once_done(path, mode):
    """Runs the child in `mode`, kills it with SIGKILL once it says it is
    done, and returns the lines it printed before."""
    # A small budget: the load spills in several flushes, each writing the
    # held batches of both buffers.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZUDIZID_LOADER_BUDGET="20000")
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    lines = []
    try:
        for line in child.stdout:
            if line.strip() == "done":
                break
            lines.append(line.strip())
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    return lines


def reopened_twice(path, expected, upserts=0):
    for _ in range(2):
        with zudizid.Graph.open(path) as g:
            for text, count in expected.items():
                assert zql_count(g, text) == count, text
            check_answers_as_scan(g)
            for i in range(upserts):
                props = {"key": f"item{i}", "rank": i, "body": f"itemword{i} shared"}
                assert g.upsert("Item", "key", props)[0] == "unchanged", i
            if upserts:
                assert g.get_label_count("Item") == upserts


@pytest.mark.parametrize("mode", ["commits", "upserts", "bulk", "bulk_finish"])
def test_sigkill_keeps_every_index_and_count_in_step(tmp_path, mode):
    for round_ in range(crash_rounds(1)):
        path = str(tmp_path / f"db{round_}")
        indexed_database(path)
        lines = killed_once_done(path, mode)
        if mode == "commits":
            assert len(lines) == WRITES
            expected = {"FIND count(n) AS c FROM (n:Doc)": WRITES,
                        "FIND count(e) AS c FROM (a)-[e:NEXT]->(b)": WRITES - 1}
        elif mode == "upserts":
            assert len(lines) == WRITES
            expected = {"FIND count(n) AS c FROM (n:Item)": WRITES}
        else:
            assert lines == (["finished", "committed"] if mode == "bulk" else ["finished"])
            expected = {"FIND count(n) AS c FROM (n:Bulk)": BULK,
                        "FIND count(e) AS c FROM (a)-[e:CHAIN]->(b)": BULK - 1,
                        "FIND count(n) AS c FROM (n:Doc)": 1 if mode == "bulk" else 0}
        reopened_twice(path, expected, WRITES if mode == "upserts" else 0)


def test_sigkill_during_a_hubs_delete_leaves_it_whole_or_gone(tmp_path):
    """A hub and its 10,667 edges deleted in one logged write, killed at a
    random moment of it (mostly once its log record is synced, so that the
    reopen redoes it over whatever of its batch the store kept): each
    reopen finds the hub with every edge or none of them, and every index,
    list and count as a scan of the records."""
    rng = random.Random(97)
    for round_ in range(crash_rounds(2)):
        path = str(tmp_path / f"db{round_}")
        indexed_database(path)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZUDIZID_LOADER_BUDGET="20000")
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, "hub"], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, env=env)
        try:
            for line in child.stdout:
                if line.strip() == "deleting":
                    break
            time.sleep(rng.uniform(0, 0.03))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        for _ in range(2):
            with zudizid.Graph.open(path) as g:
                hubs = zql_count(g, "FIND count(n) AS c FROM (n:Bulk) WHERE n.key = 'hub0'")
                assert zql_count(g, "FIND count(e) AS c FROM (a)-[e:CHAIN]->(b)") == HUB * hubs
                assert zql_count(g, "FIND count(e) AS c FROM (a)-[e:BACK]->(b)") == (HUB + 2) // 3 * hubs
                assert zql_count(g, "FIND count(n) AS c FROM (n:Bulk)") == HUB + hubs
                check_answers_as_scan(g)
