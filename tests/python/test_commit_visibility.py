"""Readers in Python threads see whole commits while another thread commits.

One writer commits groups of K `Batch` nodes chained by K - 1 `NEXT` edges in
one transaction, sets `v` on a whole group with UPDATE, deletes a whole group
with DELETE, upserts `Keyed` nodes linked into a group and deletes them by
key. Readers call execute_zql, get_label_count, to_arrow and search_hybrid
and check that each saw whole groups: counts in multiples of K, every group
with all its members and one `v`, and where one statement reads the label
twice, the same groups both times. ZUDIZID_STRESS_SCALE lengthens the script
(1 by default).
"""
import collections
import os
import random
import struct
import threading

import zudizid

K = 20
MAX_GROUPS = 6
ROUNDS = 60 * max(1, int(os.environ.get("ZUDIZID_STRESS_SCALE", "1")))


def arrow_rows(stream):
    """The row count of an Arrow IPC stream's one record batch, from its framing."""
    pos = 0
    while True:
        marker, size = struct.unpack_from("<Ii", stream, pos)
        assert marker == 0xFFFFFFFF and size > 0, "no record batch in the stream"
        meta = stream[pos + 8:pos + 8 + size]

        def field(table, slot, fmt):
            vtable = table - struct.unpack_from("<i", meta, table)[0]
            at = 4 + 2 * slot
            if at >= struct.unpack_from("<H", meta, vtable)[0]:
                return None
            off = struct.unpack_from("<H", meta, vtable + at)[0]
            if not off:
                return None
            if fmt == "offset":
                return table + off + struct.unpack_from("<I", meta, table + off)[0]
            return struct.unpack_from("<" + fmt, meta, table + off)[0]

        root = struct.unpack_from("<I", meta, 0)[0]
        if field(root, 1, "B") == 3:  # a RecordBatch message: its length is the row count
            return field(field(root, 2, "offset"), 0, "q") or 0
        pos += 8 + size + (field(root, 3, "q") or 0)


def test_readers_see_whole_commits():
    g = zudizid.Graph.in_memory()
    g.create_index("Batch", "body", "fulltext")
    group_of = {}  # node id -> group, filled before the node's commit
    faults = []
    done = threading.Event()

    def fault(what):
        if len(faults) < 200:
            faults.append(what)

    def writer():
        rng = random.Random(94)
        groups, keyed, v = [], [], 0
        try:
            for r in range(ROUNDS):
                tx = g.begin_transaction()
                ids = []
                for i in range(K):
                    ids.append(tx.add_node("Batch", {"g": r, "i": i, "uid": r * K + i, "v": 0, "body": "alpha"}))
                    group_of[ids[-1]] = r
                for a, b in zip(ids, ids[1:]):
                    tx.add_edge(a, b, "NEXT")
                tx.commit()
                groups.append(r)
                if rng.random() < 0.5:
                    v += 1
                    g.execute_zql(f"UPDATE (n:Batch {{g: {rng.choice(groups)}}}) SET n.v = {v}")
                target = rng.choice(groups)
                links = [{"type": "LINK", "target_label": "Batch", "target_key": "uid",
                          "target_key_value": target * K + i} for i in (0, K - 1)]
                g.upsert("Keyed", "key", {"key": r}, links=links)
                keyed.append(r)
                if len(keyed) > 4:
                    g.delete("Keyed", "key", keyed.pop(rng.randrange(len(keyed))))
                if len(groups) > MAX_GROUPS:
                    g.execute_zql(f"DELETE (n:Batch {{g: {groups.pop(rng.randrange(len(groups)))}}})")
        except Exception as e:  # the writer must not fail
            fault(f"writer: {e!r}")
        finally:
            done.set()

    def zql_count():
        c = g.execute_zql("FIND count(*) AS c FROM (n:Batch)").query[0]["c"]
        if c % K:
            fault(f"execute_zql count: {c} nodes")

    def zql_rows():
        members = {}
        for row in g.execute_zql("FIND n.g AS g, n.i AS i, n.v AS v FROM (n:Batch)").query:
            members.setdefault(row["g"], []).append((row["i"], row["v"]))
        for grp, seen in members.items():
            if sorted(i for i, _ in seen) != list(range(K)) or len({v for _, v in seen}) != 1:
                fault(f"execute_zql rows: group {grp} seen as {len(seen)} members")

    def zql_twice():
        rows = g.execute_zql(f"FIND a.g AS ga, b.g AS gb FROM (a:Batch {{i: 0}}), (b:Batch {{i: {K - 1}}})").query
        heads, tails = {r["ga"] for r in rows}, {r["gb"] for r in rows}
        if heads != tails:
            fault(f"execute_zql label read twice: {sorted(heads)} vs {sorted(tails)}")

    def label_count():
        c = g.get_label_count("Batch")
        if c % K:
            fault(f"get_label_count: {c}")

    def arrow():
        n = arrow_rows(g.to_arrow("Batch"))
        if n % K:
            fault(f"to_arrow: {n} rows")

    def hybrid():
        counts = {}
        for hit in g.search_hybrid(text="alpha", label="Batch", k=200):
            grp = group_of[hit["node_id"]]
            counts[grp] = counts.get(grp, 0) + 1
        for grp, n in counts.items():
            if n != K:
                fault(f"search_hybrid: group {grp} with {n} hits")

    probes = [zql_count, zql_rows, zql_twice, label_count, arrow, hybrid]
    reads = [0] * 3

    def reader(t):
        k = t
        try:
            while not done.is_set():
                probes[k % len(probes)]()
                k += 1
                reads[t] += 1
        except Exception as e:  # reads must not fail either
            fault(f"reader: {e!r}")

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader, args=(t,)) for t in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    g.close()

    assert min(reads) > 0
    kinds = collections.Counter(f.split(":")[0] for f in faults)
    assert not faults, f"reads saw parts of commits: {dict(kinds)}; first: {faults[:5]}"


def test_knn_nodes_sees_whole_deletes():
    """Groups of K nodes, each with a vector, are deleted one group per
    commit while readers ask knn_nodes for every point of the model: each
    answer holds a whole group or none of it, and never a group whose
    delete had returned before the call began."""
    g = zudizid.Graph.in_memory()
    groups = 40 * max(1, int(os.environ.get("ZUDIZID_STRESS_SCALE", "1")))
    rng = random.Random(99)
    group_of = {}
    for r in range(groups):
        tx = g.begin_transaction()
        ids = [tx.add_node("Batch", {"g": r, "i": i}) for i in range(K)]
        tx.commit()
        for node in ids:
            g.add_node_embedding(node, [rng.uniform(0.5, 1.0) for _ in range(8)], "m")
            group_of[node] = r
    everything = groups * K
    query = [1.0] * 8
    assert len(g.knn_nodes(query, everything, "m")) == everything  # builds the index
    gone = []  # groups whose delete has returned
    faults = []
    done = threading.Event()

    def writer():
        try:
            for r in rng.sample(range(groups), groups):
                g.execute_zql(f"DELETE (n:Batch {{g: {r}}})")
                gone.append(r)
        except Exception as e:  # the writer must not fail
            faults.append(f"writer: {e!r}")
        finally:
            done.set()

    def reader():
        try:
            while not done.is_set():
                before = set(gone)
                counts = collections.Counter(group_of[node] for node, _ in g.knn_nodes(query, everything, "m"))
                for grp, n in counts.items():
                    if n != K:
                        faults.append(f"group {grp} with {n} hits")
                    if grp in before:
                        faults.append(f"group {grp} answered after its delete")
        except Exception as e:
            faults.append(f"reader: {e!r}")

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert g.knn_nodes(query, everything, "m") == []
    g.close()
    assert not faults, f"knn_nodes saw parts of commits: {faults[:5]}"
