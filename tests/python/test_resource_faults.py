"""Running out of disk space or address space: errors, never an abort, and
nothing acknowledged lost.

A full disk is a small tmpfs mounted for the test (root only; skipped where
mounting is not allowed). An address-space limit is set with RLIMIT_AS in a
child interpreter, so that the child, not the test run, meets it.
"""
import collections
import errno
import os
import re
import subprocess
import sys
import textwrap

import pytest

import zudizid

import crash_checks

# ---------------------------------------------------------------- disk full


@pytest.fixture
def small_disk(tmp_path):
    """A 64 MB tmpfs, unmounted after the test."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(mount_point)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=False)


def fill_disk(path, leave):
    """A file taking all the free space of `path` but `leave` bytes (all of
    it when the disk runs out first)."""
    filler = os.path.join(path, "filler")
    st = os.statvfs(path)
    with open(filler, "wb", buffering=0) as f:
        try:
            f.write(b"\0" * max(0, st.f_bavail * st.f_frsize - leave))
        except OSError as full:
            if full.errno != errno.ENOSPC:
                raise
    return filler


def commit_until_failure(g, limit=10_000):
    """Commits one padded Person node at a time; returns the acknowledged
    (id, i) pairs, the first failure and the (id, i) of the failed commit."""
    acked = []
    pad = "x" * 20_000
    for i in range(limit):
        tx = g.begin_transaction()
        node_id = tx.add_node("Person", {"i": i, "rank": -i, "pad": pad, "body": f"word{i} common"})
        try:
            tx.commit()
        except RuntimeError as failure:
            return acked, failure, (node_id, i)
        acked.append((node_id, i))
    pytest.fail(f"{limit} commits of 20 kB fitted on a 64 MB disk")


def check_reads(g, expected):
    """Exactly the expected nodes are counted, scanned and found by id; returns
    those the hash index on i does not find."""
    assert g.node_count() == len(expected)
    assert g.get_label_count("Person") == len(expected)
    scanned = sorted(r["n.i"] for r in g.execute_zql("FIND n.i FROM (n:Person)"))
    assert scanned == sorted(i for _, i in expected)
    for node_id, i in (expected[0], expected[len(expected) // 2], expected[-1]):
        assert [r["n.i"] for r in g.execute_zql(f"FIND n.i FROM (n) WHERE n.id = '{node_id}'")] == [i]
    return [i for _, i in expected if [r["n.i"] for r in g.execute_zql(f"FIND n.i FROM (n:Person) WHERE n.i = {i}")] != [i]]


def test_disk_full_keeps_acknowledged_commits_readable_and_recoverable(small_disk):
    path = str(small_disk / "db")
    g = zudizid.Graph.open(path)
    g.create_index("Person", "i", "hash")
    filler = fill_disk(str(small_disk), leave=6 * 1024 * 1024)
    acked, failure, failed = commit_until_failure(g)
    assert acked, "the disk was full before the first commit"
    assert "No space left on device" in str(failure), failure
    # While the disk is full, every acknowledged commit, and nothing else, is
    # counted and readable.
    assert check_reads(g, acked) == []
    try:
        g.close()
    except RuntimeError as closing:
        check_close_failure(closing)
    os.unlink(filler)

    # A commit whose records reached the log is there after the reopen, even
    # though it was refused when applying it failed.
    logged = str(failure).startswith("Writes stopped: applying a logged commit failed")
    expected = acked + [failed] if logged else acked
    g = zudizid.Graph.open(path)
    try:
        # The commits redone from the log at the open reach the hash index too.
        assert check_reads(g, expected) == []
        tx = g.begin_transaction()
        tx.add_node("Person", {"i": -1})
        tx.commit()
        assert g.node_count() == len(expected) + 1
    finally:
        g.close()


# A close that failed on a full disk: first what was not done, where the
# acknowledged commits are and what to do, then the engine's own text.
CLOSE_FAILURE = re.compile(
    r"close: (?P<undone>the store was not flushed|the write-ahead log was not checkpointed"
    r"|the clean-close lists were not stored)[^;]*; "
    r"(?P<kept>the write-ahead log|the store was flushed and) holds every acknowledged commit[^:]*: "
    r"open the graph again once space is freed[^:]*: (?P<engine>(Storage|IO) .*)",
    re.S)


def check_close_failure(closing):
    """Checks the text of a close that failed on a full disk; returns what
    it says was not done, and where the acknowledged commits are kept."""
    facts = CLOSE_FAILURE.fullmatch(str(closing))
    assert facts, closing
    assert "No space left on device" in facts["engine"], closing
    return facts["undone"], facts["kept"]


def stop_writes_on_full_disk(g, disk):
    """Fills the disk, then commits until writes stop; returns the filler and
    the commits the reopen must find (the refused one was logged)."""
    filler = fill_disk(str(disk), leave=6 * 1024 * 1024)
    acked, failure, failed = commit_until_failure(g)
    failure, failed = stop_writes(g, acked, failure, failed)
    assert str(failure).startswith("Writes stopped"), failure
    return filler, acked + [failed]


def fill_disk_when_idle(g, disk):
    """Commits a few nodes while the disk has room, then takes all of it."""
    acked = []
    for i in range(5):
        tx = g.begin_transaction()
        acked.append((tx.add_node("Person", {"i": i, "rank": -i, "pad": "x" * 20_000, "body": f"word{i}"}), i))
        tx.commit()
    return fill_disk(str(disk), leave=0), acked


def close_by_exit(g):
    # The close's error replaces the one passing through the block.
    try:
        with g:
            raise KeyError("inside the block")
    except RuntimeError as closing:
        assert isinstance(closing.__context__, KeyError)
        raise


@pytest.mark.parametrize("fill", [stop_writes_on_full_disk, fill_disk_when_idle], ids=["writes-stopped", "idle"])
@pytest.mark.parametrize("close", [zudizid.Graph.close, close_by_exit], ids=["close", "exit"])
def test_close_on_a_full_disk_says_what_was_not_done_and_the_reopen_recovers_every_commit(small_disk, fill, close):
    path = str(small_disk / "db")
    g = zudizid.Graph.open(path)
    g.create_index("Person", "i", "hash")
    filler, expected = fill(g, small_disk)
    with pytest.raises(RuntimeError) as closing:
        close(g)
    assert check_close_failure(closing.value) == ("the store was not flushed", "the write-ahead log")
    # The failed close closed the graph: a second close does nothing.
    assert g.close() is None
    with pytest.raises(RuntimeError, match="^Graph is closed$"):
        g.node_count()

    os.unlink(filler)
    g = zudizid.Graph.open(path)
    try:
        assert check_reads(g, expected) == []
        crash_checks.check_answers_as_scan(g)
    finally:
        g.close()


def text_hits(g, text):
    return {h["node_id"] for h in g.search_hybrid(text=text, k=100_000)}


def stop_writes(g, acked, failure, failed, tries=200):
    """While the disk is full, commits small nodes until one is refused after
    its log record was written (the store or an index, not the log, ran
    out), which stops writes. Returns the last failure and failed commit."""
    for i in range(tries):
        if str(failure).startswith("Writes stopped"):
            break
        tx = g.begin_transaction()
        j = 100_000 + i
        node_id = tx.add_node("Person", {"i": j, "rank": -j, "pad": "y" * 200, "body": f"word{j} common"})
        try:
            tx.commit()
            acked.append((node_id, j))
        except RuntimeError as refused:
            failure, failed = refused, (node_id, j)
    return failure, failed


def test_disk_full_then_space_returns_and_writes_resume_without_a_reopen(small_disk):
    path = str(small_disk / "db")
    g = zudizid.Graph.open(path)
    g.create_index("Person", "i", "hash")
    g.create_index("Person", "rank", "btree")
    g.create_index("Person", "body", "fulltext")
    # Begun before the disk fills, open across the stop: it holds the graph.
    held = g.begin_transaction()
    held.add_node("Person", {"i": -3, "rank": 3, "pad": "", "body": "held"})
    filler = fill_disk(str(small_disk), leave=6 * 1024 * 1024)
    acked, failure, failed = commit_until_failure(g)
    assert acked, "the disk was full before the first commit"
    failure, failed = stop_writes(g, acked, failure, failed)
    # The store or the full-text index ran out of space for a logged commit.
    assert str(failure).startswith("Writes stopped: applying a logged commit failed"), failure
    # The full-text index finds every acknowledged commit and never the
    # refused one; a scan may already show the logged commit when only its
    # index update failed, and nothing else.
    assert text_hits(g, "common") == {node_id for node_id, _ in acked}
    assert text_hits(g, f"word{failed[1]}") == set()
    scanned = {r["n.id"] for r in g.execute_zql("FIND n.id FROM (n:Person)")}
    assert {node_id for node_id, _ in acked} <= scanned <= {node_id for node_id, _ in acked + [failed]}

    # While the disk is full, a write after the stop says why writes do not
    # resume and what to do: first the transaction that still holds the
    # graph, then the full disk. Nothing changes: reads go on.
    with pytest.raises(RuntimeError) as err:
        g.upsert("Person", "i", {"i": -4})
    assert str(err.value).startswith("Writes stopped") and "still holds the graph" in str(err.value), err.value
    with pytest.raises(RuntimeError, match="^Writes stopped"):
        held.commit()
    with pytest.raises(RuntimeError) as err:
        g.upsert("Person", "i", {"i": -4})
    assert str(err.value).startswith("Writes stopped") and "free space, then write again" in str(err.value), err.value
    assert text_hits(g, "common") == {node_id for node_id, _ in acked}
    assert g.get_label_count("Person") == len(scanned)
    os.unlink(filler)

    # The next write goes through without the user reopening the graph: the
    # graph reopens itself and the open applies the logged commit whole.
    tx = g.begin_transaction()
    after = tx.add_node("Person", {"i": -1, "rank": 1, "pad": "", "body": "after common"})
    tx.commit()
    assert g.upsert("Person", "i", {"i": -2, "rank": 2, "pad": "", "body": "upserted common"})[0] == "created"
    expected = acked + [failed, (after, -1), (None, -2)]

    def check(g):
        assert g.node_count() == g.get_label_count("Person") == len(expected)
        scanned = sorted(r["n.i"] for r in g.execute_zql("FIND n.i FROM (n:Person)"))
        assert scanned == sorted(i for _, i in expected)
        common = {r["n.id"] for r in g.execute_zql("FIND n.id, n.body FROM (n:Person)") if "common" in r["n.body"]}
        assert text_hits(g, "common") == common
        crash_checks.check_answers_as_scan(g)

    check(g)
    g.close()
    g = zudizid.Graph.open(path)
    try:
        check(g)
    finally:
        g.close()


def test_searches_find_every_acknowledged_document_while_the_disk_is_full(small_disk, monkeypatch):
    """Commits go on until the log cannot take one; the index's background
    flush (every 20 changes) finds no room for its files meanwhile, and
    every search, on any thread, still finds each acknowledged document
    and none other; after space returns and a reopen, the same."""
    import concurrent.futures

    monkeypatch.setenv("ZUDIZID_FULLTEXT_FLUSH", "20")
    path = str(small_disk / "db")
    g = zudizid.Graph.open(path)
    g.create_index("Person", "body", "fulltext")
    filler = fill_disk(str(small_disk), leave=6 * 1024 * 1024)
    acked, failure, failed = commit_until_failure(g)
    assert acked, "the disk was full before the first commit"
    expected = {node_id for node_id, _ in acked}

    def own_words(part):
        return [[h["node_id"] for h in g.search_hybrid(text=f"word{i}", k=3)] == [node_id] for node_id, i in part]

    assert text_hits(g, "common") == expected
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        answers = list(pool.map(own_words, [acked[k::4] for k in range(4)]))
    assert all(all(a) for a in answers)
    try:
        g.close()
    except RuntimeError as closing:
        check_close_failure(closing)
    os.unlink(filler)
    logged = str(failure).startswith("Writes stopped: applying a logged commit failed")
    g = zudizid.Graph.open(path)
    try:
        assert text_hits(g, "common") == expected | ({failed[0]} if logged else set())
        crash_checks.check_answers_as_scan(g)
    finally:
        g.close()


# ---------------------------------------------------------------- address space

CHILD = textwrap.dedent(
    """
    import resource, sys
    import zudizid

    path, operation, limit = sys.argv[1], sys.argv[2], int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    def run():
        g = zudizid.Graph.open(path)
        try:
            if operation == "load":
                for i in range(10):
                    tx = g.begin_transaction()
                    for j in range(50):
                        tx.add_node("Doc", {"i": 1000 + i * 50 + j, "body": "alpha beta gamma"})
                    tx.commit()
            g.node_count()
            g.execute_zql("FIND n.i FROM (n:Doc) WHERE n.i = 3")
        finally:
            g.close()

    try:
        run()
        print("ok")
    except MemoryError as e:
        print("MemoryError", e)
    except RuntimeError as e:
        print("RuntimeError", e)
    """
)


def prepare(path, fulltext):
    g = zudizid.Graph.open(path)
    if fulltext:
        g.create_index("Doc", "body", "fulltext")
    tx = g.begin_transaction()
    for i in range(100):
        tx.add_node("Doc", {"i": i, "body": f"alpha beta {i}"})
    tx.commit()
    g.close()


# Limits under which the engine cannot start its threads or allocate its
# buffers (100 MB), or runs short part of the way (the others: the threads
# start, then a pool, a flush or the full-text writer runs out). Each child
# answers "ok" or an error naming memory, and exits normally.
CASES = [(100, "open", True), (100, "load", False), (300, "load", True), (450, "load", True), (600, "load", True)]
# More rounds outside CI: ZUDIZID_MEMORY_ROUNDS=20.
ROUNDS = int(os.environ.get("ZUDIZID_MEMORY_ROUNDS", "1"))


@pytest.mark.parametrize("fulltext", [False, True], ids=["plain", "fulltext"])
def test_address_space_limit_raises_memory_errors_and_never_aborts(tmp_path, fulltext):
    path = str(tmp_path / "db")
    prepare(path, fulltext)
    for _ in range(ROUNDS):
        for limit_mb, operation, may_succeed in CASES:
            # Generous: under a heavy load a child has taken a minute.
            child = subprocess.run([sys.executable, "-c", CHILD, path, operation, str(limit_mb << 20)],
                                   capture_output=True, text=True, timeout=600)
            case = f"{operation} under {limit_mb} MB: rc {child.returncode}, {child.stdout!r} {child.stderr[-500:]!r}"
            assert child.returncode == 0, case
            out = child.stdout.strip()
            # An error naming memory: MemoryError, or the engine's own text
            # ("... out of memory", "failed to allocate critical IO buffer").
            assert (out == "ok" and may_succeed) or out.startswith("MemoryError") or (
                out.startswith("RuntimeError") and ("memory" in out or "allocate" in out)), case
    # The database opens intact without the limit: every acknowledged load
    # is there whole, and the index answers as the scan.
    g = zudizid.Graph.open(path)
    try:
        ids = sorted(r["n.i"] for r in g.execute_zql("FIND n.i FROM (n:Doc)"))
        assert g.node_count() == g.get_label_count("Doc") == len(ids)
        assert ids[:100] == list(range(100))
        # Each load commits ids 1000 + 50 b .. + 49 as commit b: a commit is
        # there whole or not at all, as often as a child acknowledged it.
        copies = collections.Counter(ids[100:])
        for b in range(10):
            assert len({copies[1000 + 50 * b + j] for j in range(50)}) == 1, f"commit {b} is there in part"
        if fulltext:
            # A search returns at most 1000 hits; past that many nodes it
            # must return that many, all of them stored nodes.
            hits = {h["node_id"] for h in g.search_hybrid(text="alpha", k=len(ids) + 10)}
            assert len(hits) == min(len(ids), 1000)
            assert hits <= {r["n.id"] for r in g.execute_zql("FIND n.id FROM (n:Doc)")}
    finally:
        g.close()


def test_module_thread_locals_fit_beside_other_extensions():
    """The module's thread-locals live in the static TLS block (common/static_tls.h),
    which every module of the process shares: the block stays small, holds no
    variable with a destructor, and the module imports after numpy and scipy
    have loaded theirs."""
    tls = subprocess.run(["readelf", "-lW", zudizid.__file__], capture_output=True, text=True)
    if tls.returncode != 0:
        pytest.skip("readelf is not available")
    sizes = [int(line.split()[5], 16) for line in tls.stdout.splitlines() if line.split()[:1] == ["TLS"]]
    assert sizes and sizes[0] <= 256, tls.stdout
    # No thread-local has a destructor: the C library registers one with an
    # allocation on each thread's first touch and ends the process when that
    # fails ("failed to register TLS destructor: out of memory").
    symbols = subprocess.run(["nm", "-D", "--undefined-only", zudizid.__file__], capture_output=True, text=True)
    assert symbols.returncode != 0 or "__cxa_thread_atexit" not in symbols.stdout, "a thread_local has a destructor"
    code = "import numpy, scipy.sparse, scipy.linalg; import zudizid; print('imported')"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.stdout.strip() == "imported", done.stderr[-500:]
