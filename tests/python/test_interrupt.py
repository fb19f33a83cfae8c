"""Ctrl-C stops a long Graph call: the call raises KeyboardInterrupt within a
second, leaves nothing of its work behind, and the graph stays usable."""
import signal
import subprocess
import sys
import textwrap
import time

import pytest

def interrupt_child(source, db_path, wait, timeout, before_ready=()):
    """Runs `source` as a child Python on `db_path`; once it prints the lines
    `before_ready` and then "ready", waits `wait` seconds and sends SIGINT.
    Returns the time the signal was sent and the child's remaining output
    split into words per line, with its stderr; the child must exit 0."""
    # The child starts with SIGINT at its default, whatever the runner
    # inherited (a shell's background job ignores it), so Python installs
    # its own handler as it does in a terminal.
    child = subprocess.Popen([sys.executable, "-c", source, db_path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        for expected in [*before_ready, ["ready"]]:
            assert child.stdout.readline().split() == expected, child.stderr.read()
        time.sleep(wait)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
    assert child.returncode == 0, err
    return sent, [line.split() for line in out.splitlines()], (out, err)


# 50k nodes, 200k random edges: betweenness over them takes seconds.
RANDOM_GRAPH = """
            loader = g.bulk_loader(100_000)
            ids = [loader.add_node("N", {}) for _ in range(50_000)]
            rng = random.Random(7)
            for _ in range(200_000):
                loader.add_edge(ids[rng.randrange(len(ids))], ids[rng.randrange(len(ids))], "E")
            loader.finish()
"""

# Each case: what the child builds first, the long call, what it prints
# afterwards (the graph as the interrupted call left it, then proof that
# it still works), what that must read, and how long the parent waits
# before it sends SIGINT: well inside the call on a quiet machine, where
# the shorter calls take about half a second. A signal that comes before
# the call has begun interrupts it all the same.
CASES = {
    "betweenness": dict(
        setup=RANDOM_GRAPH,
        call='g.execute_zql("FIND n.id, betweenness(n) FROM (n)")',
        after="""
            print("count", list(g.execute_zql("FIND count(n) AS c FROM (n:N)"))[0]["c"])
        """,
        expect=[["count", "50000"]],
        wait=1.5,
    ),
    # A full-text fill of 300k documents: under a second on a quiet machine
    # with many cores, so the signal comes soon after "ready".
    "create_index": dict(
        setup="""
            loader = g.bulk_loader(100_000)
            for i in range(300_000):
                loader.add_node("Doc", {"text": f"word{i % 977} other{i % 131} token{i}", "k": i})
            loader.finish()
        """,
        call='g.create_index("Doc", "text", "fulltext")',
        after="""
            print("indexes", len(g.list_indexes()))
            print("created", g.create_index("Doc", "k", "hash"))
            print("found", len(g.execute_zql("FIND n.k FROM (n:Doc) WHERE n.k = 12")))
        """,
        expect=[["indexes", "0"], ["created", "Doc_k"], ["found", "1"]],
        wait=0.05,
    ),
    # The first search of a model builds its vector index: about half a
    # second for 10k vectors. Nothing half built is kept: the next search builds anew.
    "knn_nodes": dict(
        setup="""
            loader = g.bulk_loader(100_000)
            ids = [loader.add_node("V", {"i": i}) for i in range(10_000)]
            loader.finish()
            rng = random.Random(3)
            for node in ids:
                g.add_node_embedding(node, [rng.random() for _ in range(48)], "m")
        """,
        call='g.knn_nodes([0.5] * 48, 5, "m")',
        after="""
            print("hits", len(g.knn_nodes([0.5] * 48, 5, "m")))
        """,
        expect=[["hits", "5"]],
        wait=0.1,
    ),
    # Reading two million triples takes about half a second, and the import writes
    # nothing before it has read them all.
    "import_turtle": dict(
        setup="""
            lines = ["@prefix ex: <http://example.org/> .", "@prefix owl: <http://www.w3.org/2002/07/owl#> .",
                     "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .", "ex:Thing rdf:type owl:Class ."]
            lines += [f'ex:s{i} ex:note "v{i}" .' for i in range(2_000_000)]
            text = "\\n".join(lines)
        """,
        call="g.import_turtle(text)",
        after="""
            print("nodes", list(g.execute_zql("FIND count(n) AS c FROM (n)"))[0]["c"])
            print("classes", g.import_turtle("\\n".join(lines[:4]))["classes_added"])
        """,
        expect=[["nodes", "0"], ["classes", "1"]],
        wait=0.1,
    ),
    # A chain of 100k classes: the import works out its records for about
    # a third of a second on a quiet machine, then writes them for seconds.
    # A signal in the first part stops it with nothing stored, in memory or
    # on disk, and a later import works as on a new graph. The bound leaves
    # room for a loaded machine; a stop only at the end takes five seconds.
    "import_turtle_chain": dict(
        setup="""
            lines = ["@prefix ex: <http://example.org/> .", "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> ."]
            lines += [f"ex:C{i} rdfs:subClassOf ex:C{i + 1} ." for i in range(100_000)]
            text = "\\n".join(lines)
            def shape():
                edges = list(g.execute_zql("FIND count(e) AS c FROM (a)-[e]->(b)"))[0]["c"]
                print("shape", g.node_count(), len(g.get_labels()), len(g.get_edge_types()), edges)
        """,
        call="g.import_turtle(text)",
        after="""
            shape()
            g.close()
            g = zudizid.Graph.open(sys.argv[1])
            shape()
            print("imported", *g.import_turtle("\\n".join(lines[:5])).values())
            shape()
            print("below", len(g.execute_zql("FIND c FROM (c) WHERE subClassOf(c, 'C3')")))
        """,
        expect=[["shape", "0", "0", "0", "0"], ["shape", "0", "0", "0", "0"], ["imported", "0", "3", "0", "0"],
                ["shape", "4", "4", "1", "3"], ["below", "3"]],
        wait=0.1,
        bound=2.0,
    ),
}

# Hash and B-tree fills of the same 300k documents: a tenth of a second or
# two on a quiet machine with many cores, so the signal comes at once (the
# child is inside its `try` before it says "ready"). The index is not listed after
# the interrupted fill; made again, it answers as a scan of the records does.
for kind, condition, want in (("hash", "n.k = 12", [12]), ("btree", "n.k >= 299990", list(range(299990, 300000)))):
    CASES[f"create_{kind}_index"] = dict(
        setup=CASES["create_index"]["setup"],
        call=f'g.create_index("Doc", "k", "{kind}")',
        after=f"""
            print("indexes", len(g.list_indexes()))
            print("created", g.create_index("Doc", "k", "{kind}"))
            found = [r["n.k"] for r in g.execute_zql("FIND n.k FROM (n:Doc) WHERE {condition}")]
            print("found", sorted(found) == {want})
        """,
        expect=[["indexes", "0"], ["created", "Doc_k"], ["found", "True"]],
        wait=0.02,
    )

# The hook stays between calls; Python's handler set again after one
# replaces it, and the next call puts it back in front.
CASES["handler_set_again"] = dict(CASES["betweenness"], setup=RANDOM_GRAPH + """
            import signal
            g.execute_zql("FIND count(n) AS c FROM (n:N)")
            signal.signal(signal.SIGINT, signal.default_int_handler)
""")

CHILD = """
import random, sys, time
import zudizid

g = zudizid.Graph.open(sys.argv[1])
{setup}
try:
    print("ready", flush=True)
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
{after}
g.close()
print("closed", flush=True)
"""


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_a_long_call(case, db_path):
    c = CASES[case]
    source = CHILD.format(setup=textwrap.dedent(c["setup"]), call=c["call"], after=textwrap.dedent(c["after"]))
    sent, lines, output = interrupt_child(source, db_path, c["wait"], timeout=120)
    assert lines[0][0] == "interrupted", output
    assert float(lines[0][1]) - sent < c.get("bound", 1.0), output
    assert lines[1:] == c["expect"] + [["closed"]], output


# A long statement (betweenness over 10k nodes: seconds) under SIGINT
# handlers other than Python's own. The parent sends SIGINT soon after the
# call began; the child prints how the call ended, when, and what it saw.
HANDLED_CHILD = """
import random, signal, sys, time
import zudizid

g = zudizid.Graph.open(sys.argv[1])
loader = g.bulk_loader(100_000)
ids = [loader.add_node("N", {{}}) for _ in range(10_000)]
rng = random.Random(7)
for _ in range(40_000):
    loader.add_edge(ids[rng.randrange(len(ids))], ids[rng.randrange(len(ids))], "E")
loader.finish()
seen = []
{install}
print("ready", flush=True)
try:
    g.execute_zql("FIND n.id, betweenness(n) FROM (n)")
    print("finished", time.monotonic(), flush=True)
except BaseException as e:
    print("raised", type(e).__name__, time.monotonic(), flush=True)
print("handler ran", len(seen), flush=True)
print("count", list(g.execute_zql("FIND count(n) AS c FROM (n:N)"))[0]["c"], flush=True)
g.close()
"""

# install: the handler set before the call; ends: how the call ends.
HANDLERS = {
    # A handler that returns: the statement is not stopped.
    "returns": ("signal.signal(signal.SIGINT, lambda s, f: seen.append(s))", ["finished"]),
    # A handler that raises stops the statement with its own exception.
    "raises": ("def stop(s, f):\n    seen.append(s)\n    raise LookupError('stop')\n"
               "signal.signal(signal.SIGINT, stop)", ["raised", "LookupError"]),
    "ignored": ("signal.signal(signal.SIGINT, signal.SIG_IGN)", ["finished"]),
}


@pytest.mark.parametrize("case", sorted(HANDLERS))
def test_other_sigint_handlers_decide_the_outcome(case, db_path):
    install, ends = HANDLERS[case]
    sent, lines, output = interrupt_child(HANDLED_CHILD.format(install=install), db_path, 0.3, timeout=300)
    assert lines[0][:-1] == ends, output
    ended = float(lines[0][-1])
    # The signal reached the call while it ran; a stopping handler stops it soon.
    assert ended > sent, output
    if ends[0] == "raised":
        assert ended - sent < 1.0, output
    assert lines[1:] == [["handler", "ran", "0" if case == "ignored" else "1"], ["count", "10000"]], output


# After a hooked call, interrupted or not, Python's own handler is in force
# again: a Ctrl-C in plain Python code raises KeyboardInterrupt. A statement
# started by a signal handler that runs as a hooked call begins (the nested
# call) answers as any other.
AFTER_CHILD = """
import os, signal, sys, time
import zudizid

g = zudizid.Graph.open(sys.argv[1])
g.execute_zql("ADD (n:D {k: 1})")
g.execute_zql("ADD (n:D {k: 2})")
nested = []
signal.signal(signal.SIGALRM, lambda s, f: nested.append(len(g.execute_zql("FIND n.k FROM (n:D) WHERE n.k = 2"))))
os.kill(os.getpid(), signal.SIGALRM)
print("outer", len(g.execute_zql("FIND n.k FROM (n:D)")), "nested", nested, flush=True)
print("ready", flush=True)
try:
    time.sleep(60)
    print("slept", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
g.close()
"""


def test_python_handler_is_back_after_a_call(db_path):
    sent, lines, output = interrupt_child(AFTER_CHILD, db_path, 0.2, timeout=60,
                                          before_ready=[["outer", "2", "nested", "[1]"]])
    assert lines[0][0] == "interrupted" and float(lines[0][1]) - sent < 1.0, output
