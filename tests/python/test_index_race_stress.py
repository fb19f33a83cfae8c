"""Keyed upserts while an index on their key is created and dropped in a loop.

Seven threads upsert twenty keys each of their own; an eighth creates and
drops hash and B-tree indexes on (U, key). Every key must end with exactly one
node and nothing may raise. ZUDIZID_INDEX_RACE_SECONDS sets how long the race
runs (two seconds by default; 60 for a long run by hand).
"""
import os
import threading
import time

import zudizid

RACE_SECONDS = float(os.environ.get("ZUDIZID_INDEX_RACE_SECONDS", "2"))
UPSERTERS = 7
KEYS = 20


def test_upserts_keep_one_node_per_key_while_indexes_come_and_go():
    g = zudizid.Graph.in_memory()
    stop = threading.Event()
    errors = []
    rounds = [0] * UPSERTERS

    def upserts(t):
        try:
            i = 0
            while not stop.is_set():
                for k in range(KEYS):
                    g.upsert("U", "key", {"key": f"k{t}-{k}", "v": i})
                i += 1
                rounds[t] = i
        except Exception as e:  # the race must raise nothing
            errors.append(repr(e))

    def indexes():
        try:
            n = 0
            while not stop.is_set():
                assert g.create_index("U", "key", ("hash", "btree")[n % 2]) == "U_key"
                g.drop_index("U_key")
                n += 1
        except Exception as e:
            errors.append(repr(e))

    threads = [threading.Thread(target=upserts, args=(t,)) for t in range(UPSERTERS)]
    threads.append(threading.Thread(target=indexes))
    for t in threads:
        t.start()
    time.sleep(RACE_SECONDS)
    stop.set()
    for t in threads:
        t.join()

    assert errors == []
    assert min(rounds) > 0
    assert g.node_count() == UPSERTERS * KEYS
    # One node per key: each delete finds exactly one, and then none.
    for t in range(UPSERTERS):
        for k in range(KEYS):
            assert g.delete("U", "key", f"k{t}-{k}") is not None
            assert g.delete("U", "key", f"k{t}-{k}") is None
    g.close()
