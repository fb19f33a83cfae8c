"""A forked child: a graph the parent opened fails every call there at once
and nothing the child does reaches the parent's files, while graphs the child
opens itself work as in any process."""
import gc
import multiprocessing
import os
import re
import select
import signal

import pytest

import zudizid

G = zudizid.Graph
FORKED = re.compile(r"^Graph was opened in process (\d+); it cannot be used in a forked process \(pid (\d+)\)$")
CHILD_TIMEOUT = 60  # seconds; a child that takes longer has hung


def child_calls(held):
    """Tries every call in the child; returns {call: outcome}. `held` holds
    the child's only references to the objects: they are freed here too."""
    g, tx, loader = held
    calls = {
        "node_count": g.node_count,
        "execute_zql": lambda: g.execute_zql("FIND n.name FROM (n:Person)"),
        "begin_transaction": g.begin_transaction,
        "tx.add_node": lambda: tx.add_node("Person", {"name": "child"}),
        "tx.commit": tx.commit,
        "loader.add_node": lambda: loader.add_node("Person", {"name": "bulk"}),
        "loader.finish": loader.finish,
        "loader.__enter__": loader.__enter__,
        "close": g.close,
        "__exit__": lambda: g.__exit__(None, None, None),
    }
    outcomes = {}
    for name, call in calls.items():
        try:
            call()
            outcomes[name] = "returned"
        except RuntimeError as e:
            m = FORKED.match(str(e))
            ok = m and int(m.group(1)) == os.getppid() and int(m.group(2)) == os.getpid()
            outcomes[name] = "refused" if ok else f"RuntimeError: {e}"
        except Exception as e:  # noqa: BLE001 - reported to the parent
            outcomes[name] = f"{type(e).__name__}: {e}"
    # Freeing the objects in the child must not touch the parent's engine
    # (dropping the last handle would flush and join threads the child lacks).
    del g, tx, loader, calls
    held.clear()
    gc.collect()
    return outcomes


def in_os_fork(job):
    """Runs job() in a child made by os.fork; returns its result (a repr-able
    value), failing the test if the child hangs."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child
        os.close(r)
        try:
            text = repr(job())
        except BaseException as e:  # noqa: BLE001
            text = repr({"child": f"{type(e).__name__}: {e}"})
        os.write(w, text.encode())
        os._exit(0)
    os.close(w)
    try:
        data = b""
        while True:
            ready, _, _ = select.select([r], [], [], CHILD_TIMEOUT)
            if not ready:
                os.kill(pid, signal.SIGKILL)
                pytest.fail("the forked child hung")
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(r)
        os.waitpid(pid, 0)
    return eval(data.decode())  # noqa: S307 - our own child's repr of a dict of str


def _mp_child(job, queue):
    queue.put(job())


def in_multiprocessing(job):
    """in_os_fork through multiprocessing's fork start."""
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    p = ctx.Process(target=_mp_child, args=(job, queue))
    p.start()
    p.join(CHILD_TIMEOUT)
    if p.is_alive():
        p.kill()
        p.join()
        pytest.fail("the multiprocessing child hung")
    assert p.exitcode == 0
    return queue.get(timeout=CHILD_TIMEOUT)


def add_person(g, name):
    tx = g.begin_transaction()
    tx.add_node("Person", {"name": name})
    tx.commit()


def names(g):
    return sorted(row["n.name"] for row in g.execute_zql("FIND n.name FROM (n:Person)"))


@pytest.mark.parametrize("fork", [in_os_fork, in_multiprocessing])
@pytest.mark.parametrize("committed_before", [False, True])
def test_forked_child_is_refused_and_parent_data_stays(db_path, fork, committed_before):
    g = G.open(db_path)
    g.create_index("Person", "name")
    if committed_before:
        add_person(g, "before")
    tx = g.begin_transaction()
    tx.add_node("Person", {"name": "parent-open"})
    loader = g.bulk_loader(10)
    held = [g, tx, loader]
    del g, tx, loader

    outcomes = fork(lambda: child_calls(held))
    g, tx, loader = held
    assert outcomes == {name: "refused" for name in outcomes}, outcomes
    assert len(outcomes) == 10

    # The parent's objects still work: its transaction, loader and graph.
    tx.commit()
    loader.add_node("Person", {"name": "bulk"})
    loader.finish()
    add_person(g, "after")
    g.close()

    want = sorted(["parent-open", "bulk", "after"] + (["before"] if committed_before else []))
    with G.open(db_path) as g:
        assert names(g) == want
        assert g.node_count() == len(want)
        # The index answers as the scan does.
        for name in want:
            found = g.execute_zql(f"FIND n.name FROM (n:Person) WHERE n.name = '{name}'")
            assert [row["n.name"] for row in found] == [name]
        assert g.list_indexes() == [("Person_name", "Person", "name", "Hash")]



def own_graph_round(path):
    """Opens a new graph at `path` and drives every shared pool of the module
    on it: commits and the close's flush (the engine's IO pool), a bulk load
    and an index build (the data-parallel pool), queries (the blocking pool,
    when a Python SIGINT handler stands). Returns what a reopen reads."""
    with G.open(path) as h:
        h.create_index("Person", "name")
        add_person(h, "one")
        loader = h.bulk_loader(500)
        ids = [loader.add_node("Person", {"name": f"bulk{i}"}) for i in range(2000)]
        for a, b in zip(ids, ids[1:]):
            loader.add_edge(a, b, "KNOWS")
        assert loader.finish()["edges"] == 1999
        add_person(h, "two")
        first = names(h)
    with G.open(path) as h:
        found = [row["n.name"] for row in h.execute_zql("FIND n.name FROM (n:Person) WHERE n.name = 'two'")]
        return first == names(h), h.node_count(), found, len(h.execute_zql("FIND b.name FROM (a:Person)-[:KNOWS]->(b)"))


@pytest.mark.parametrize("fork", [in_os_fork, in_multiprocessing])
def test_forked_child_uses_graphs_of_its_own(tmp_path, fork):
    # A handler of Python's own sends queries through the blocking pool.
    previous = signal.signal(signal.SIGINT, lambda *_: None)
    try:
        want = (True, 2002, ["two"], 1999)
        # The parent has every pool running (and busy threads idle) at fork.
        g = G.open(str(tmp_path / "parent"))
        assert own_graph_round(str(tmp_path / "warm")) == want
        add_person(g, "parent")

        assert fork(lambda: own_graph_round(str(tmp_path / "child"))) == want
        # The child's pools were its own: the parent's still serve it.
        add_person(g, "after")
        assert names(g) == ["after", "parent"]
        g.close()
        assert own_graph_round(str(tmp_path / "after")) == want
    finally:
        signal.signal(signal.SIGINT, previous)
