"""A full-text index across reopens: a closed graph's index is kept as
stored (no refill), equal scores come in node-id order, and an index caught
by a crash is refilled and answers as before."""
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import zudizid
from crash_checks import check_answers_as_scan, crash_rounds
from graph_fill import fill

from test_search_hybrid import bm25_scores

WORDS = ["cat", "dog", "bird", "fish", "lion", "mouse"]
QUERIES = ["cat", "dog OR bird", "lion", "lion OR cat OR mouse", "mouse"]


def corpus(n):
    # Few distinct texts: most scores are shared by many documents.
    return [" ".join(WORDS[(i * j) % len(WORDS)] for j in range(1 + i % 3)) for i in range(n)]


def top10(graph):
    return {q: [h["node_id"] for h in graph.search_hybrid(text=q, k=10)] for q in QUERIES}


def segment_ids(path):
    (meta,) = [
        json.load(open(os.path.join(root, "meta.json")))
        for root, _, files in os.walk(path)
        if "meta.json" in files and "fulltext_" in root
    ]
    return sorted(s["segment_id"] for s in meta["segments"])


def build(path, n):
    """n documents, the index filled over them in one commit, then three more
    written one by one (a segment each): a few segments, none merged."""
    g = zudizid.Graph.open(path)
    texts = corpus(n + 3)
    ids = []
    for start in range(0, n, 5000):
        ids += fill(g, [("Doc", {"body": t}) for t in texts[start:min(n, start + 5000)]])
    g.create_index("Doc", "body", "fulltext")
    for t in texts[n:]:
        ids += fill(g, [("Doc", {"body": t})])
    g.close()
    return ids, texts


def test_same_top10_across_reopens_ties_by_node_id(tmp_path):
    path = str(tmp_path / "db")
    ids, texts = build(path, 1200)
    segments = segment_ids(path)
    first = None
    for _ in range(5):
        g = zudizid.Graph.open(path)
        answers = top10(g)
        g.close()
        assert segment_ids(path) == segments  # kept, not refilled
        if first is None:
            first = answers
        assert answers == first
    # Within the list, equal BM25 scores come in ascending node-id order
    # (the hyphenated lower-case text sorts as the 16 bytes do).
    by_id = dict(zip(ids, range(len(ids))))
    for q, hits in first.items():
        scores = bm25_scores(texts, q.split(" OR "))
        ranked = sorted(((-scores[i], ids[i]) for i in scores))[:10]
        assert [by_id[h] for h in hits] == [by_id[i] for _, i in ranked], q


def test_writes_after_a_kept_index_reach_it(tmp_path):
    path = str(tmp_path / "db")
    build(path, 600)
    g = zudizid.Graph.open(path)
    (new,) = fill(g, [("Doc", {"body": "zebra"})])
    assert [h["node_id"] for h in g.search_hybrid(text="zebra")] == [new]
    g.close()
    g = zudizid.Graph.open(path)
    assert [h["node_id"] for h in g.search_hybrid(text="zebra")] == [new]
    g.close()


CHILD = textwrap.dedent(
    """
    import sys, zudizid
    g = zudizid.Graph.open(sys.argv[1])
    print("opened", flush=True)
    sys.stdin.read()
    """
)


def killed_child(path, delay):
    """Opens `path` in a child and kills it with SIGKILL after `delay` seconds
    (during its open) or, with delay None, once it has opened."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env
    )
    try:
        if delay is None:
            assert child.stdout.readline().strip() == "opened"
        else:
            time.sleep(delay)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()


def test_sigkill_during_a_refill(tmp_path):
    path = str(tmp_path / "db")
    build(path, 20_000)
    g = zudizid.Graph.open(path)
    expected = top10(g)
    g.close()
    kept = segment_ids(path)
    # Killed once open: the index is no longer known to be in step.
    killed_child(path, None)
    rng = random.Random(61)
    for _ in range(crash_rounds(3)):
        # The open that follows refills; kill it part way.
        killed_child(path, rng.uniform(0.05, 0.6))
    g = zudizid.Graph.open(path)
    assert top10(g) == expected
    assert sum(1 for _ in g.search_hybrid(text="cat OR dog OR bird OR fish OR lion OR mouse", k=100)) == 100
    check_answers_as_scan(g)
    g.close()
    assert segment_ids(path) != kept  # it was refilled
    g = zudizid.Graph.open(path)
    assert top10(g) == expected
    g.close()



WRITER = textwrap.dedent(
    """
    import json, sys, zudizid
    g = zudizid.Graph.open(sys.argv[1])
    marker, start, size = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    for n in range(1_000_000):
        # A word of its own for each commit: one search lists all of it.
        tx = g.begin_transaction()
        ids = [tx.add_node("Doc", {"body": f"{marker}n{n} z{start + i}"}) for i in range(size)]
        tx.commit()
        # Found at once: the commit has reached the index when it returns.
        found = {h["node_id"] for h in g.search_hybrid(text=" OR ".join(f"z{start + i}" for i in range(size)), k=size)}
        print(json.dumps({"ids": ids, "found": len(found & set(ids))}), flush=True)
        start += size
    """
)


def check_against_records(g):
    """Each word's search lists exactly the nodes whose text holds it in a
    scan of the records; returns the records {id: text}."""
    docs = {row["n.id"]: row["n.body"] for row in map(dict, g.execute_zql("FIND n.id, n.body FROM (n:Doc)"))}
    assert g.get_label_count("Doc") == len(docs)
    commits = {text.split()[0] for text in docs.values() if text.startswith("zebra")}
    for word in WORDS + sorted(commits):
        holders = {node for node, text in docs.items() if word in text.split()}
        hits = [h["node_id"] for h in g.search_hybrid(text=word, k=len(holders) + 5)]
        assert sorted(hits) == sorted(holders), word
    return docs


def test_sigkill_after_acknowledged_commits_into_an_indexed_label(tmp_path):
    """A transaction into an indexed label is found by a search as soon as
    its commit returns, and after a SIGKILL (whatever the index's files
    held) the reopened index lists what the records hold, acknowledged
    commits included."""
    path = str(tmp_path / "db")
    build(path, 600)
    rounds = crash_rounds(2)
    rng = random.Random(83)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    start = 0
    for r in range(rounds):
        # The first round stops right after one commit of 1,000; later ones
        # after a few commits of 50, the last perhaps mid-commit.
        size = 1000 if r == 0 else 50
        child = subprocess.Popen([sys.executable, "-c", WRITER, path, f"zebra{r}", str(start), str(size)],
                                 stdout=subprocess.PIPE, text=True, env=env)
        acknowledged = []
        try:
            for _ in range(1 if r == 0 else rng.randint(1, 4)):
                acknowledged.append(json.loads(child.stdout.readline()))
            if r > 0:
                time.sleep(rng.uniform(0, 0.05))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        assert [b["found"] for b in acknowledged] == [len(b["ids"]) for b in acknowledged]
        g = zudizid.Graph.open(path)
        docs = check_against_records(g)
        check_answers_as_scan(g)
        g.close()
        for batch in acknowledged:
            assert set(batch["ids"]) <= docs.keys()
        start += 100_000


@pytest.mark.parametrize("earlier", [None, "2\n"])
def test_an_index_of_an_earlier_format_is_refilled_once(tmp_path, earlier):
    path = str(tmp_path / "db")
    build(path, 300)
    g = zudizid.Graph.open(path)
    expected = top10(g)
    g.close()
    (index_dir,) = [root for root, _, files in os.walk(path) if "meta.json" in files and "fulltext_" in root]
    # A directory without a format version holds the first format.
    os.remove(os.path.join(index_dir, "zudizid_format"))
    if earlier is not None:
        with open(os.path.join(index_dir, "zudizid_format"), "w") as f:
            f.write(earlier)
    kept = segment_ids(path)
    g = zudizid.Graph.open(path)
    assert top10(g) == expected
    g.close()
    refilled = segment_ids(path)
    assert refilled != kept
    with open(os.path.join(index_dir, "zudizid_format")) as f:
        assert f.read() == "3\n"
    g = zudizid.Graph.open(path)
    assert top10(g) == expected
    g.close()
    assert segment_ids(path) == refilled  # once: the next open keeps it


def test_a_commit_is_found_in_full_as_it_returns_and_a_failed_one_not_at_all(tmp_path):
    """1,000 documents committed into an indexed label of 2,000: a search
    right after commit() lists every one; a commit that fails lists none."""
    path = str(tmp_path / "db")
    build(path, 2000)
    g = zudizid.Graph.open(path)
    tx = g.begin_transaction()
    ids = [tx.add_node("Doc", {"body": f"cat fresh{i} fresh"}) for i in range(1000)]
    tx.commit()
    assert sorted(h["node_id"] for h in g.search_hybrid(text="fresh", k=1000)) == sorted(ids)
    assert [h["node_id"] for h in g.search_hybrid(text="fresh999", k=5)] == [ids[999]]
    tx = g.begin_transaction()
    for i in range(50):
        tx.add_node("Doc", {"body": f"stale{i} stale"})
    tx.add_edge(ids[0], "00000000-0000-4000-8000-000000000000", "LINKS")
    try:
        tx.commit()
    except Exception:
        pass
    else:
        raise AssertionError("a commit with an edge to a missing node succeeded")
    assert g.search_hybrid(text="stale", k=100) == []
    check_answers_as_scan(g)
    g.close()


def index_files(path):
    (root,) = [root for root, _, files in os.walk(path) if "meta.json" in files and "fulltext_" in root]
    return root, [f for f in os.listdir(root) if f != "zudizid_format"]


def test_index_files_that_do_not_read_back_are_refilled(tmp_path):
    """Commits between clean closes leave their files unsynced, so a machine
    crash may leave them short or zeroed: whether the index was kept at a
    clean close or caught mid-session, such files are started over and
    refilled at open, and the searches answer as a scan does."""
    path = str(tmp_path / "db")
    build(path, 3000)
    g = zudizid.Graph.open(path)
    expected = top10(g)
    g.close()
    root, files = index_files(path)
    damages = [
        ("zeroed meta.json", lambda: open(os.path.join(root, "meta.json"), "r+b").write(b"\0" * 64)),
        ("segment files cut short", lambda: [os.truncate(os.path.join(root, f), 3) for f in os.listdir(root)
                                             if f.endswith((".idx", ".term", ".store"))]),
        ("segment files removed", lambda: [os.remove(os.path.join(root, f)) for f in os.listdir(root)
                                           if f.endswith(".fieldnorm")]),
    ]
    for what, damage in damages:
        damage()
        g = zudizid.Graph.open(path)
        assert top10(g) == expected, what
        check_answers_as_scan(g)
        g.close()
        # Refilled in step: the next open keeps it as it is.
        g = zudizid.Graph.open(path)
        assert top10(g) == expected, what
        g.close()


# ------------------------------------------------ searchable before the files


def keyed_graph(path):
    g = zudizid.Graph.open(path)
    g.create_index("Doc", "key", "hash")
    g.create_index("Doc", "body", "fulltext")
    return g


def test_an_acknowledged_document_is_found_by_the_next_search_from_any_thread(tmp_path):
    """Each upsert, rewrite and delete is seen by the next search on other
    threads as soon as it returns, whether its document is still in memory
    or already in the index's files (a background flush every 16 changes),
    and again after a clean reopen."""
    import threading

    path = str(tmp_path / "db")
    g = keyed_graph(path)
    done = []
    lock = threading.Condition()
    misses = []

    def reader():
        seen = 0
        while True:
            with lock:
                lock.wait_for(lambda: len(done) > seen)
                upto = list(done[seen:])
            for kind, key, node_id in upto:
                hits = [h["node_id"] for h in g.search_hybrid(text=f"u{key}", k=5)]
                expected = [] if kind == "deleted" else [node_id]
                if kind != "end" and hits != expected:
                    misses.append((kind, key, hits))
                if kind == "end":
                    return
            seen += len(upto)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for i in range(200):
            _, node_id = g.upsert("Doc", "key", {"key": i, "body": f"first u{i}"})
            if i % 3 == 1:
                # Rewritten: the old text goes, the new one comes.
                _, node_id = g.upsert("Doc", "key", {"key": i, "body": f"second u{i}"})
            if i % 5 == 2:
                g.delete("Doc", "key", i)
                kind = "deleted"
            else:
                kind = "written"
            with lock:
                done.append((kind, i, node_id))
                lock.notify_all()
    finally:
        with lock:
            done.append(("end", None, None))
            lock.notify_all()
        for t in threads:
            t.join()
    assert misses == []
    expected = {i for i in range(200) if i % 5 != 2}
    def live(g):
        return {r["n.key"] for r in g.execute_zql("FIND n.key FROM (n:Doc)")}
    assert live(g) == expected
    assert len(g.search_hybrid(text="second", k=1000)) == len([i for i in expected if i % 3 == 1])
    g.close()
    g = zudizid.Graph.open(path)
    assert len(g.search_hybrid(text="first OR second", k=1000)) == len(expected)
    assert len(g.search_hybrid(text="second", k=1000)) == len([i for i in expected if i % 3 == 1])
    check_answers_as_scan(g)
    g.close()


FLUSHED_WRITER = textwrap.dedent(
    """
    import json, sys, zudizid
    g = zudizid.Graph.open(sys.argv[1])
    marker = sys.argv[2]
    for n in range(1_000_000):
        # Twenty keys a call: half new, half written over from the call
        # before; every fifth call deletes a key too.
        keys = [f"{marker}x{n}x{i}" for i in range(10)] + [f"{marker}x{n - 1}x{i}" for i in range(10) if n > 0]
        out = g.upsert_many([{"label": "Doc", "key": "key", "props": {"key": k, "body": f"{marker}c{n} w{k}"}}
                             for k in keys])
        if n % 5 == 4:
            g.delete("Doc", "key", keys[0])
        found = {h["node_id"] for h in g.search_hybrid(text=f"{marker}c{n}", k=100)}
        expected = {node for (_, node), k in zip(out, keys) if not (n % 5 == 4 and k == keys[0])}
        print(json.dumps({"n": n, "ok": found == expected}), flush=True)
    """
)


def check_text_against_records(g):
    """Each node's own word is found for exactly that node, and every word of
    a call lists exactly the nodes whose text holds it."""
    docs = {r["n.id"]: r["n.body"] for r in g.execute_zql("FIND n.id, n.body FROM (n:Doc)")}
    by_word = {}
    for node, text in docs.items():
        for word in text.split():
            by_word.setdefault(word, set()).add(node)
    for word, holders in by_word.items():
        hits = {h["node_id"] for h in g.search_hybrid(text=word, k=len(holders) + 5)}
        assert hits == holders, word
    return docs


def test_sigkill_at_any_step_of_a_background_flush_loses_no_acknowledged_document(tmp_path):
    """A writer whose index flushes to its files every 50 changes, in the
    background, is killed at a random moment (so at every step of a flush
    over the rounds: indexing, segment files, meta.json, the reload); each
    call it acknowledged was found at once, and after the reopen every
    search answers as the records do. ZUDIZID_CRASH_ROUNDS=1000 runs the
    long form."""
    rounds = crash_rounds(6)
    rng = random.Random(7)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), ZUDIZID_FULLTEXT_FLUSH="50")
    acknowledged = 0
    for r in range(rounds):
        # A fresh database every 30 rounds keeps each check's cost bounded
        # in the long form.
        if r % 30 == 0:
            path = str(tmp_path / f"db{r}")
            keyed_graph(path).close()
        child = subprocess.Popen([sys.executable, "-c", FLUSHED_WRITER, path, f"r{r}"],
                                 stdout=subprocess.PIPE, text=True, env=env)
        calls = []
        try:
            calls.append(json.loads(child.stdout.readline()))
            time.sleep(rng.uniform(0, 0.3))
        finally:
            child.send_signal(signal.SIGKILL)
            out, _ = child.communicate()
        calls += [json.loads(line) for line in out.splitlines() if line.endswith("}")]
        assert all(c["ok"] for c in calls), calls
        acknowledged += len(calls)
        # A second round opens what the first left, replays, and is killed
        # in turn: only every few rounds does the checker reopen.
        if r % 3 == 2 or r == rounds - 1:
            g = zudizid.Graph.open(path)
            docs = check_text_against_records(g)
            # Call n's text stays on the keys of call n - 1 it wrote over
            # (and on its own until the next call writes over them).
            for c in calls[1:]:
                word = f"r{r}c{c['n']}"
                assert any(word in text.split() for text in docs.values()), word
            check_answers_as_scan(g)
            g.close()
    assert acknowledged >= rounds
