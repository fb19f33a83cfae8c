"""Relationship patterns through FIND: matched paths, their order and the
PROFILE counters against a Python enumeration over networkx multigraphs
(self-loops, parallel edges, cycles); the single-hop road's rows, LIMIT and
aggregation (against sqlite3 GROUP BY/HAVING); joins of several patterns;
the refusals; every table run with and without an index on the start
property."""
import ast
import contextlib
import itertools
import math
import random
import sqlite3
import subprocess
import sys
from collections import Counter, deque

import networkx as nx
import pytest

import zudizid

DIRS = {"->": "out", "<-": "in", "<->": "both"}


def rows(result):
    return [dict(r) for r in result]


# ---- a seeded multigraph, in the graph and in networkx

def random_multigraph(seed, n=9, m=26):
    rng = random.Random(seed)
    g = nx.MultiDiGraph()
    for i in range(n):
        g.add_node(i, label=rng.choice(["L", "M"]), k=rng.randrange(3))
    for _ in range(m):
        s = rng.randrange(n)
        t = s if rng.random() < 0.15 else rng.randrange(n)
        g.add_edge(s, t, type=rng.choice(["R", "S"]), w=rng.randrange(2))
    # a parallel edge and a 2-cycle for sure
    g.add_edge(0, 1, type="R", w=1)
    g.add_edge(0, 1, type="R", w=1)
    g.add_edge(1, 0, type="R", w=0)
    return g


def load(graph, nxg):
    """Loads `nxg`; returns (ids by node, edges in insertion order as (id, s, t, data))."""
    tx = graph.begin_transaction()
    ids = {v: tx.add_node(d["label"], {"k": d["k"], "name": f"v{v}"}) for v, d in nxg.nodes(data=True)}
    tx.commit()
    edges = []
    for s, t, d in nxg.edges(data=True):
        edges.append((add_edge(graph, ids[s], ids[t], d["type"], {"w": d["w"]}), s, t, d))
    return ids, edges


def add_edge(graph, s, t, etype, props):
    """One edge per commit: adjacency lists follow the order of commits."""
    tx = graph.begin_transaction()
    e = tx.add_edge(s, t, etype, props)
    tx.commit()
    return e


class Reference:
    """The matching rules written out plainly: start nodes in id order,
    edges in the order they were added (outgoing, then incoming), a
    quantified hop breadth-first per path with per-path cycle pruning."""

    def __init__(self, nxg, ids, edges):
        self.g, self.ids, self.edges = nxg, ids, edges

    def node_ok(self, v, label, props):
        d = self.g.nodes[v]
        return (label is None or d["label"] == label) and all(d.get(k) == x for k, x in props.items())

    def hop_edges(self, v, direction):
        out = [(e, t) for e, s, t, _ in self.edges if s == v]
        inc = [(e, s) for e, s, t, _ in self.edges if t == v]
        return {"out": out, "in": inc, "both": out + inc}[direction]

    def edge_ok(self, eid, rtype, props):
        d = next(d for e, _, _, d in self.edges if e == eid)
        return (rtype is None or d["type"] == rtype) and all(d.get(k) == x for k, x in props.items())

    def match(self, start, hops, counters):
        """hops: [(direction, type, props, (min, max) or None, (label, props))]."""
        starts = sorted((v for v in self.g if self.node_ok(v, *start)), key=lambda v: self.ids[v])
        frontier = [([v], []) for v in starts]
        for direction, rtype, rprops, quant, (label, props) in hops:
            nxt = []
            for nodes, edges in frontier:
                if quant is None:
                    for e, far in self.hop_edges(nodes[-1], direction):
                        if self.edge_ok(e, rtype, rprops) and self.node_ok(far, label, props):
                            nxt.append((nodes + [far], edges + [e]))
                    continue
                lo, hi = quant
                queue = deque([(nodes, edges, {nodes[-1]}, 0)])
                while queue:
                    ns, es, seen, depth = queue.popleft()
                    counters["frontier_states_visited"] += 1
                    if depth >= hi:
                        continue
                    for e, far in self.hop_edges(ns[-1], direction):
                        if not self.edge_ok(e, rtype, rprops):
                            continue
                        if far in seen:
                            counters["cycle_prunes"] += 1
                            continue
                        d = depth + 1
                        counters["max_depth_observed"] = max(counters["max_depth_observed"], d)
                        if d >= lo and self.node_ok(far, label, props):
                            nxt.append((ns + [far], es + [e]))
                        if d < hi:
                            queue.append((ns + [far], es + [e], seen | {far}, d))
            frontier = nxt
        return [(tuple(self.ids[v] for v in ns), tuple(es)) for ns, es in frontier]


def pattern_text(start, hops, names=True):
    def node(var, label, props):
        inner = var + (f":{label}" if label else "")
        if props:
            inner += " {" + ", ".join(f"{k}: {v}" for k, v in props.items()) + "}"
        return f"({inner})"

    text = node("a" if names else "", *start)
    for i, (direction, rtype, rprops, quant, end) in enumerate(hops):
        body = (f":{rtype}" if rtype else "") + (" {" + ", ".join(f"{k}: {v}" for k, v in rprops.items()) + "}"
                                                 if rprops else "")
        q = "" if quant is None else f"{{{quant[0]},{quant[1]}}}"
        left, right = {"out": ("-", "->"), "in": ("<-", "-"), "both": ("-", "-")}[direction]
        if direction == "both":
            left, right = "<-", "->"
        text += f"{left}[{body}]{right}{q}" + node(f"n{i}" if names else "", *end)
    return text


QUANTS = [None, (1, 1), (1, 3), (2, 2)]  # {3,2} is refused: see REFUSALS


def pattern_cases():
    cases = []
    for direction, quant in itertools.product(DIRS.values(), QUANTS):
        cases.append(((None, {}), [(direction, None, {}, quant, (None, {}))]))
        cases.append((("L", {"k": 1}), [(direction, "R", {}, quant, ("M", {}))]))
        cases.append(((None, {}), [(direction, "R", {"w": 1}, quant, (None, {"k": 0}))]))
    cases.append(((None, {"k": 2}), [("out", None, {}, None, (None, {})), ("both", "S", {}, (1, 2), ("L", {}))]))
    return cases


@pytest.fixture(scope="module", params=[(1, None), (2, None), (2, "HASH")])
def multigraph(request):
    seed, index = request.param
    nxg = random_multigraph(seed)
    g = zudizid.Graph.in_memory()
    ids, edges = load(g, nxg)
    if index:
        g.execute_zql(f"CREATE INDEX ON L(k) TYPE {index}")
    yield g, Reference(nxg, ids, edges)
    g.close()


def test_paths_order_and_counters_equal_the_reference(multigraph):
    g, ref = multigraph
    for start, hops in pattern_cases():
        counters = {"frontier_states_visited": 0, "cycle_prunes": 0, "max_depth_observed": 0}
        want = ref.match(start, hops, counters)
        linear = len(hops) > 1 or hops[0][3] is not None
        if linear:
            r = g.execute_zql(f"PROFILE FIND path.nodes, path.edges FROM {pattern_text(start, hops)}")
            got = [(tuple(n["id"] for n in row["path.nodes"]), tuple(e["id"] for e in row["path.edges"]))
                   for row in g.execute_zql(f"FIND path.nodes, path.edges FROM {pattern_text(start, hops)}")]
            metrics = r.profile.path_metrics
            assert metrics == {"bindings_examined": len(want), "bindings_emitted": len(want), **counters}, hops
        else:
            text = pattern_text(start, hops).replace("[", "[r", 1)
            r = g.execute_zql(f"PROFILE FIND a, r, n0 FROM {text}")
            assert r.profile.path_metrics is None
            got = [((row["a"], row["n0"]), (row["r"],)) for row in g.execute_zql(f"FIND a, r, n0 FROM {text}")]
        assert got == want, pattern_text(start, hops)


def unread_statements():
    """Statements that name neither the middle nodes nor the edges, on every
    road: their edges and nodes are bound without records where the graph
    knows enough."""
    out = []
    for arrow, end in itertools.product(["-[:R]->", "<-[]-", "<-[:S]->", "-[]-"], ["(b)", "(b:M)"]):
        out += [f"FIND count(*) FROM (a:L {{k: 1}}){arrow}{end}",
                f"FIND a.name FROM (a:L){arrow}{end}",
                f"FIND a.name FROM (a){arrow}(b:M {{k: 0}})",
                f"FIND DISTINCT c.name FROM (a:L){arrow}{end}{arrow}(c)",
                f"FIND c.name FROM (a:M){arrow}()-[:R]->{{1,2}}(c)",
                f"FIND a.name, c.name FROM (a:L){arrow}{end}, (c:M){arrow}(b)"]
    return out


def test_unread_edges_and_nodes_across_a_reopen(tmp_path):
    # A reopen loads the lists as edge ids alone: the first statements read
    # the records (and teach the lists their ends), the next ones take the
    # ends from memory. Every answer stays the one before the close.
    nxg = random_multigraph(3)
    statements = unread_statements()
    with contextlib.closing(zudizid.Graph.open(str(tmp_path / "g"))) as g:
        load(g, nxg)
        g.execute_zql("CREATE INDEX ON M(k)")
        want = [rows(g.execute_zql(q)) for q in statements]
    assert sum(1 for w in want if w and w != [{"count": 0}]) > len(statements) // 2
    with contextlib.closing(zudizid.Graph.open(str(tmp_path / "g"))) as g:
        for _ in range(2):
            assert [rows(g.execute_zql(q)) for q in statements] == want


# ---- the single-hop road: a small social graph, with and without an index

PEOPLE = [("ann", 31, "Oslo"), ("bob", 25, "Lima"), ("cid", 47, "Oslo"), ("dan", 25, None), ("eve", 38, "Lima")]
KNOWS = [("ann", "bob", 3), ("ann", "cid", 1), ("bob", "cid", 2), ("cid", "ann", 5), ("dan", "ann", 1),
         ("eve", "eve", 4), ("bob", "dan", None), ("ann", "bob", 7)]


def social(graph):
    tx = graph.begin_transaction()
    ids = {}
    for name, age, city in PEOPLE:
        props = {"name": name, "age": age}
        if city:
            props["city"] = city
        ids[name] = tx.add_node("Person", props)
    tx.commit()
    for s, t, w in KNOWS:
        add_edge(graph, ids[s], ids[t], "KNOWS", {} if w is None else {"w": w})
    return ids


HOP_CASES = [
    ("FIND b.name FROM (a:Person {name: 'ann'})-[:KNOWS]->(b)", [{"b.name": "bob"}, {"b.name": "cid"},
                                                                   {"b.name": "bob"}]),
    ("FIND b.name AS who, r.w FROM (a:Person)<-[r:KNOWS]-(b) WHERE a.name = 'ann' ORDER BY r.w",
     [{"who": "dan", "r.w": 1}, {"who": "cid", "r.w": 5}]),
    ("FIND b.name FROM (a:Person {name: 'eve'})<-[:KNOWS]->(b)", [{"b.name": "eve"}, {"b.name": "eve"}]),
    ("FIND a.name, b.name FROM (a:Person)-[:KNOWS {w: 2}]->(b:Person {city: 'Oslo'})",
     [{"a.name": "bob", "b.name": "cid"}]),
    ("FIND DISTINCT b.name FROM (a:Person {name: 'ann'})-[:KNOWS]->(b) ORDER BY b.name DESC",
     [{"b.name": "cid"}, {"b.name": "bob"}]),
    ("FIND b.name FROM (a:Person)-[r:KNOWS]->(b) WHERE a.name = 'ann' AND (r.w > 2 OR b.age >= 40)",
     [{"b.name": "bob"}, {"b.name": "cid"}, {"b.name": "bob"}]),
    ("FIND m.name FROM ()-[:KNOWS]->(m) WHERE m.age > 40", [{"m.name": "cid"}, {"m.name": "cid"}]),
    ("FIND b.name FROM (a:Person)-[:KNOWS]->(b) WHERE a.name = 'bob' LIMIT 1 OFFSET 1", [{"b.name": "dan"}]),
    ("FIND DISTINCT b.name FROM (a:Person)-[:KNOWS]->(b) WHERE a.name = 'ann' LIMIT 2",
     [{"b.name": "bob"}, {"b.name": "cid"}]),
    ("FIND b.name FROM (a:Person)-[:KNOWS]->(b) WHERE a.name = 'ann' AND a.age + 1 = 32 ORDER BY b.age LIMIT 1",
     [{"b.name": "bob"}]),
    # aggregation over bindings
    ("FIND a.name, count(*) AS c, sum(r.w) AS s, min(r.w) AS lo, max(b.name) AS hi FROM (a:Person)-[r:KNOWS]->(b) "
     "GROUP BY a.name HAVING count(*) > 1 ORDER BY a.name",
     [{"a.name": "ann", "c": 3, "s": 11.0, "lo": 1, "hi": "cid"}, {"a.name": "bob", "c": 2, "s": 2.0, "lo": 2,
                                                                    "hi": "dan"}]),
    ("FIND count(*) AS c, sum(r.w) AS s, avg(r.w) AS m, max(r.w) AS hi FROM (a:Person {name: 'zed'})-[r:KNOWS]->(b)",
     [{"c": 0, "s": 0.0, "m": None, "hi": None}]),
    ("FIND b.city, count(r) AS c FROM (a:Person)-[r:KNOWS]->(b) WHERE a.name = 'ann' GROUP BY b.city",
     [{"b.city": "Lima", "c": 2}, {"b.city": "Oslo", "c": 1}]),
    ("FIND count(b.city) AS c FROM (a:Person)-[:KNOWS]->(b) WHERE a.name = 'bob'", [{"c": 1}]),
    ("FIND a.name, count(*) AS c FROM (a:Person)-[:KNOWS]->(b) GROUP BY a.name, a.age HAVING a.age + 1 > 40",
     [{"a.name": "cid", "c": 1}]),
]


@contextlib.contextmanager
def social_graph(index):
    """The social graph, with an index of type `index` on Person.name (or none)."""
    g = zudizid.Graph.in_memory()
    try:
        social(g)
        if index:
            g.execute_zql(f"CREATE INDEX ON Person(name) TYPE {index}")
        yield g
    finally:
        g.close()


@pytest.mark.parametrize("index", [None, "HASH", "BTREE"])
def test_single_hop_table(index):
    with social_graph(index) as g:
        for zql, want in HOP_CASES:
            assert rows(g.execute_zql(zql)) == want, zql


COUNTED_HOPS = [
    "(a:Person {name: 'ann'})-[:KNOWS]->(b)",
    "(a:Person {name: 'eve'})<-[:KNOWS]->(b)",
    "(a:Person)<-[:KNOWS]-(b)",
    "(a:Person)-[:KNOWS {w: 2}]->(b:Person {city: 'Oslo'})",
    "(a:Person)-[:KNOWS]->(b:Person)",
    "(a:Person {name: 'zed'})-[:KNOWS]->(b)",
    "()-[]->(m)",
]


@pytest.mark.parametrize("index", [None, "HASH"])
def test_hop_count_equals_bindings(index):
    # count(*) alone is answered without building bindings; it must agree
    # with the bindings the same pattern lists.
    with social_graph(index) as g:
        for pattern in COUNTED_HOPS:
            listed = len(g.execute_zql(f"FIND * FROM {pattern}"))
            assert rows(g.execute_zql(f"FIND count(*) FROM {pattern}")) == [{"count": listed}], pattern
            assert rows(g.execute_zql(f"FIND count(*) AS c, count() AS d FROM {pattern} ORDER BY c LIMIT 1")) == [
                {"c": listed, "d": listed}], pattern


FAR_GROUPED_HOPS = [
    "(a)-[r]->(b)",            # both types in one list
    "(a)-[r:R]->(b:L)",
    "(a:M)<-[r]-(b)",
    "(a {k: 1})-[r:S]-(b)",     # sources read for their property
    "(a)<-[r]->(b:M)",
]


@pytest.mark.parametrize("reopen", [False, True])
def test_hops_grouped_by_the_far_end_count_as_the_bindings(tmp_path, reopen):
    """A hop grouped by far-end properties counts, per group, the bindings
    the same hop lists ungrouped: in memory and after a clean reopen (far
    ends then come from the stored lists)."""
    nxg = random_multigraph(5, n=40, m=220)
    for v in nxg.nodes:
        nxg.nodes[v]["name"] = f"n{v % 7}"  # far nodes share names: groups merge them
    path = str(tmp_path / "g")
    g = zudizid.Graph.open(path)
    tx = g.begin_transaction()
    ids = {v: tx.add_node(d["label"], {"k": d["k"], "name": d["name"]}) for v, d in nxg.nodes(data=True)}
    tx.commit()
    for s, t, d in nxg.edges(data=True):
        add_edge(g, ids[s], ids[t], d["type"], {"w": d["w"]})
    if reopen:
        g.close()
        g = zudizid.Graph.open(path)
    with contextlib.closing(g):
        for hop in FAR_GROUPED_HOPS:
            bound = Counter((r["b.name"], r["b.k"]) for r in g.execute_zql(f"FIND b.name, b.k FROM {hop}"))
            want = sorted((n, k, c, c, c) for (n, k), c in bound.items())
            got = sorted((r["b.name"], r["b.k"], r["c"], r["e"], r["s"]) for r in g.execute_zql(
                f"FIND b.name, b.k, count(*) AS c, count(r) AS e, count(a) AS s FROM {hop} GROUP BY b.name, b.k"))
            assert got == want, hop
            top = rows(g.execute_zql(f"FIND b.name, count(*) AS c FROM {hop} GROUP BY b.name "
                                     "ORDER BY c DESC, b.name LIMIT 3"))
            by_name = Counter(r["b.name"] for r in g.execute_zql(f"FIND b.name FROM {hop}"))
            assert top == [{"b.name": n, "c": c} for n, c in sorted(by_name.items(), key=lambda x: (-x[1], x[0]))[:3]]


# ORDER BY ... LIMIT over far-end groups against the same statement without
# LIMIT, sliced: counts tie across the cut, keys mix Int 1, Float 1.0, text
# and absent values.
FAR_GROUPED_TOP = [
    ("b.v, count(*) AS c", "b.v", "c DESC", 2, 0),           # ties at the cut: group order decides
    ("b.v, count(*) AS c", "b.v", "c DESC", 3, 1),
    ("b.v, count(*) AS c", "b.v", "c, b.v DESC", 4, 2),
    ("b.v, count(r) AS c", "b.v", "b.v, c DESC", 3, 0),
    ("b.v, b.k, count(a) AS c", "b.v, b.k", "c DESC, b.k", 5, 3),
    ("count(*) AS c, b.v", "b.v", "c DESC", 0, 0),
    ("b.v, count(*) AS c", "b.v", "c DESC", 3, 50),          # OFFSET past every group
    ("b.v, count(*) AS c", "b.v", "b.nosuch, c", 2, 1),      # an item no column gives
    ("b.v, count(*) AS c", "b.v", "c DESC", 50, 0),          # LIMIT past every group
]


def test_far_end_groups_ordered_and_limited_as_the_whole_list_sliced():
    g = zudizid.Graph.in_memory()
    rng = random.Random(13)  # counts by v: 23, 22, 22, 21, 16, 16
    values = [1, 1.0, 2, "x", "y", None]  # None: no property
    tx = g.begin_transaction()
    nodes = []
    for i in range(30):
        props = {"k": i % 3}
        v = values[i % len(values)]
        if v is not None:
            props["v"] = v
        nodes.append(tx.add_node("N", props))
    for _ in range(120):
        tx.add_edge(rng.choice(nodes), rng.choice(nodes), "E", {})
    tx.commit()
    with contextlib.closing(g):
        for projected, keys, order, limit, offset in FAR_GROUPED_TOP:
            stmt = f"FIND {projected} FROM (a)-[r:E]->(b) GROUP BY {keys} ORDER BY {order}"
            whole = rows(g.execute_zql(stmt))
            assert len(whole) >= 5, stmt
            got = rows(g.execute_zql(f"{stmt} LIMIT {limit} OFFSET {offset}"))
            want = whole[offset:offset + limit]
            # Int 1 and Float 1.0 are two groups, told apart by their type.
            assert [(type(r.get("b.v")), r) for r in got] == [(type(r.get("b.v")), r) for r in want], stmt


@pytest.mark.parametrize("reopen", [False, True])
def test_far_end_groups_over_many_sources(tmp_path, reopen):
    """Grouped by a far-end value over more start nodes than the hop reads
    the lists of at once (some without edges): keys of several kinds or
    absent, a far node deleted, edges added after a clean reopen. Each hop's
    groups come with the counts and in the order of first arrival of the
    bindings it lists ungrouped, and its top-k is the whole ordered list's
    head."""
    nxg = random_multigraph(11, n=300, m=900)
    kinds = [lambda v: f"n{v % 9}", lambda v: v % 4, lambda v: float(v % 4), lambda v: None]
    path = str(tmp_path / "g")
    g = zudizid.Graph.open(path)
    tx = g.begin_transaction()
    ids = {}
    for v, d in nxg.nodes(data=True):
        props = {"k": d["k"], "i": v}
        value = kinds[v % len(kinds)](v)
        if value is not None:
            props["v"] = value
        ids[v] = tx.add_node(d["label"], props)
    tx.commit()
    edges = list(nxg.edges(data=True))
    for s, t, d in edges[:800]:
        add_edge(g, ids[s], ids[t], d["type"], {"w": d["w"]})
    if reopen:
        g.close()
        g = zudizid.Graph.open(path)
    for s, t, d in edges[800:]:
        add_edge(g, ids[s], ids[t], d["type"], {"w": d["w"]})
    g.execute_zql("DELETE (n {i: 7})")
    with contextlib.closing(g):
        for hop in FAR_GROUPED_HOPS:
            arrivals = Counter()
            for r in g.execute_zql(f"FIND b.v FROM {hop}"):
                arrivals[(type(r.get("b.v")), r.get("b.v"))] += 1
            stmt = f"FIND b.v, count(*) AS c, count(a) AS s FROM {hop} GROUP BY b.v"
            got = [((type(r.get("b.v")), r.get("b.v")), r["c"], r["s"]) for r in g.execute_zql(stmt)]
            assert got == [(key, c, c) for key, c in arrivals.items()], hop
            whole = rows(g.execute_zql(f"{stmt} ORDER BY c DESC"))
            top = rows(g.execute_zql(f"{stmt} ORDER BY c DESC LIMIT 4 OFFSET 1"))
            assert [(type(r.get("b.v")), r) for r in top] == [(type(r.get("b.v")), r) for r in whole[1:5]], hop


@pytest.mark.parametrize("seed", [5, 6])
def test_hop_aggregation_matches_sqlite(seed):
    rng = random.Random(seed)
    g = zudizid.Graph.in_memory()
    db = sqlite3.connect(":memory:")
    try:
        tx = g.begin_transaction()
        people = [(f"p{i:02d}", rng.choice(["Oslo", "Lima", "Pune"])) for i in range(30)]
        ids = [tx.add_node("P", {"name": n, "city": c}) for n, c in people]
        edges = [(rng.randrange(30), rng.randrange(30), rng.randrange(-5, 20)) for _ in range(200)]
        for s, t, w in edges:
            tx.add_edge(ids[s], ids[t], "E", {"w": w})
        tx.commit()
        db.execute("CREATE TABLE p(i INT, name TEXT, city TEXT)")
        db.executemany("INSERT INTO p VALUES (?, ?, ?)", [(i, n, c) for i, (n, c) in enumerate(people)])
        db.execute("CREATE TABLE e(seq INT, s INT, t INT, w INT)")
        db.executemany("INSERT INTO e VALUES (?, ?, ?, ?)", [(k, *e) for k, e in enumerate(edges)])
        join = "FROM e JOIN p AS a ON a.i = e.s JOIN p AS b ON b.i = e.t"
        cases = [
            ("FIND a.city, b.city, count(*) AS c, sum(r.w) AS s, min(r.w) AS lo, max(r.w) AS hi, avg(r.w) AS m "
             "FROM (a:P)-[r:E]->(b:P) GROUP BY a.city, b.city HAVING count(*) >= 15 ORDER BY c DESC, a.city, b.city",
             f"SELECT a.city, b.city, count(*) AS c, total(w), min(w), max(w), avg(w) {join} GROUP BY a.city, b.city "
             "HAVING count(*) >= 15 ORDER BY c DESC, a.city, b.city"),
            ("FIND a.name, sum(r.w) AS s FROM (a:P)-[r:E]->(b:P) WHERE r.w > 3 GROUP BY a.name "
             "HAVING count(*) > 3 AND count(*) < 9 ORDER BY a.name",
             f"SELECT a.name, total(w) {join} WHERE w > 3 GROUP BY a.name HAVING count(*) > 3 AND count(*) < 9 "
             "ORDER BY a.name"),
            ("FIND count(*) AS c, max(b.name) AS hi FROM (a:P {name: 'p03'})-[r:E]->(b:P)",
             f"SELECT count(*), max(b.name) {join} WHERE a.name = 'p03'"),
        ]
        for index in [None, "HASH"]:
            if index:
                g.execute_zql(f"CREATE INDEX ON P(name) TYPE {index}")
            for zql, sql in cases:
                got = [tuple(r.values()) for r in g.execute_zql(zql)]
                want = [tuple(r) for r in db.execute(sql)]
                assert len(got) == len(want) and all(g_ == pytest.approx(w_) for g_, w_ in zip(got, want)), zql
            # groups come in the order of their first binding
            got = [r["a.name"] for r in g.execute_zql("FIND a.name, count(*) AS c FROM (a:P)-[r:E]->(b:P) "
                                                        "GROUP BY a.name")]
            arrivals = [r["a.name"] for r in g.execute_zql("FIND a.name FROM (a:P)-[r:E]->(b:P)")]
            assert got == list(dict.fromkeys(arrivals))
    finally:
        g.close()
        db.close()


def test_limit_stops_the_single_hop():
    g = zudizid.Graph.in_memory()
    try:
        tx = g.begin_transaction()
        hub = tx.add_node("H", {"name": "hub"})
        for i in range(2000):
            tx.add_edge(hub, tx.add_node("X", {"i": i}), "E", {})
        tx.commit()
        assert len(rows(g.execute_zql("FIND b.i FROM (a:H)-[:E]->(b) LIMIT 3"))) == 3
        assert rows(g.execute_zql("FIND b.i FROM (a:H)-[:E]->(b) LIMIT 0")) == []
        assert len(rows(g.execute_zql("FIND b.i FROM (a:H)-[:E]->(b) WHERE b.i >= 1990"))) == 10
    finally:
        g.close()


# ---- joins

JOIN_CASES = [
    # shared node b
    ("FIND a.name, c.name FROM (a:Person)-[:KNOWS]->(b), (b)-[:KNOWS]->(c) WHERE a.name = 'ann'",
     [("ann", "cid"), ("ann", "dan"), ("ann", "ann"), ("ann", "cid"), ("ann", "dan")]),
    # name clash: r an edge in one pattern, a node in the other
    ("FIND a.name FROM (a:Person)-[r:KNOWS]->(b), (r:Person)", []),
    # no shared name: the product, running list first
    ("FIND a.name, x.name FROM (a:Person {name: 'dan'})-[:KNOWS]->(b), (x:Person) WHERE x.age < 30 ORDER BY x.name",
     [("dan", "bob"), ("dan", "dan")]),
    # node-only patterns
    ("FIND a.name, b.name FROM (a:Person {city: 'Lima'}), (b:Person {age: 25}) ORDER BY a.name, b.name",
     [("bob", "bob"), ("bob", "dan"), ("eve", "bob"), ("eve", "dan")]),
    ("FIND a.name FROM (a:Person), (a:Person {city: 'Oslo'}) ORDER BY a.name", [("ann",), ("cid",)]),
    # a first pattern without matches: the second is still evaluated (and may fail)
    ("FIND a.name FROM (a:Nobody)-[:KNOWS]->(b), (c:Person)", []),
]


@pytest.mark.parametrize("index", [None, "HASH", "BTREE"])
def test_join_table(index):
    with social_graph(index) as g:
        for zql, want in JOIN_CASES:
            assert [tuple(r.values()) for r in g.execute_zql(zql)] == want, zql


# ---- refusals

E = "Query execution error: "
REFUSALS = [
    ("FIND count(*) FROM (a)-[:KNOWS]->(b), (c)", E + "Pattern aggregations for multi-pattern queries are not supported yet"),
    ("FIND path_sum('w') FROM (a)-[:KNOWS]->(b), (c)",
     E + "Path reducers (path_sum, path_min, path_max, path_avg) are not supported in multi-pattern queries in Path "
         "Queries F3"),
    ("FIND path_eval('1') FROM (a)-[:KNOWS]->(b), (c)",
     E + "INIT/GATHER/path_eval are not supported in multi-pattern queries in Path Queries F4-B"),
    ("FIND a.name FROM (a)-[:KNOWS]->(b), (c) RETURN '1'",
     "Semantic validation error: RETURN requires a path pattern with at least one relationship in Path Queries F4-C"),
    ("FIND count(*) FROM (a)-[:KNOWS]->(b)-[:KNOWS]->(c)",
     E + "Pattern aggregations for multi-hop queries are not supported yet"),
    ("FIND count(*) FROM (a)-[:KNOWS]->{1,1}(b)", E + "Pattern aggregations for multi-hop queries are not supported yet"),
    ("FIND b.name FROM (a)-[:KNOWS]->{1,2}(b) ORDER BY path_sum('w')",
     "Semantic validation error: Path reducers (path_sum, path_min, path_max, path_avg) are not supported in ORDER BY "
     "in Path Queries F3"),
    ("FIND a.name, median(r.w) FROM (a)-[r:KNOWS]->(b) GROUP BY a.name",
     E + "Unsupported aggregation for relationship patterns: median"),
    ("FIND b.name FROM (a)-[r:KNOWS]->(b) WHERE foo(b.name) = 1", E + "Unknown function in WHERE: foo"),
    ("FIND b.name FROM (a)-[:KNOWS]->{0,2}(b)",
     E + "Zero-hop quantifiers ({0} or {0,n}) are not supported in Path Queries F1; min must be >= 1"),
    ("FIND b.name FROM (a)-[r:KNOWS]->{1,2}(b)",
     E + "Relationship variables on quantified hops are not supported in Path Queries F1"),
    # A lower bound above the upper one is refused, wherever the hop stands.
    ("FIND b.name FROM (a)-[:KNOWS]->{3,1}(b)",
     E + "Quantifier {3,1} has its lower bound above its upper bound; min must be <= max"),
    ("FIND a.name FROM (a:Person)-[:KNOWS]->{2,1}(b:Person)",
     E + "Quantifier {2,1} has its lower bound above its upper bound; min must be <= max"),
    ("FIND c.name FROM (a)-[:KNOWS]->(b)-[:KNOWS]->{3,2}(c) LIMIT 1",
     E + "Quantifier {3,2} has its lower bound above its upper bound; min must be <= max"),
    ("FIND b.name FROM (a)<-[:KNOWS]-{3,1}(b)",
     E + "Quantifier {3,1} has its lower bound above its upper bound; min must be <= max"),
]


def test_refusals(graph):
    social(graph)
    for zql, message in REFUSALS:
        with pytest.raises(RuntimeError) as err:
            graph.execute_zql(zql)
        assert str(err.value) == message, zql


# ---- K10 with {1,9} under an address-space limit

K10_CHILD = """
import itertools, resource, zudizid
with open("/proc/self/status") as f:
    vm = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (vm + (3 << 30), vm + (3 << 30)))
g = zudizid.Graph.in_memory()
tx = g.begin_transaction()
ks = [tx.add_node("K", {"name": f"k{i}"}) for i in range(10)]
for s, t in itertools.permutations(ks, 2):
    tx.add_edge(s, t, "E", {})
tx.commit()
print(len(g.execute_zql("FIND b.name FROM (a:K {name: 'k0'})-[:E]->{1,9}(b)")))
try:
    g.execute_zql("FIND b.name FROM (a:K)-[:E]->{1,9}(b)")
    print("no error")
except RuntimeError as e:
    print(e)
print(g.execute_zql("PROFILE FIND b.name FROM (a:K)-[:E]->{1,9}(b) LIMIT 10").profile.path_metrics)
"""


def test_k10_under_a_memory_limit():
    """In a child process whose address space may grow by 3 GB: every path
    of K10 from one start (986,409) is returned, from all starts the query
    fails with its message, and LIMIT 10 expands only a few states."""
    child = subprocess.run([sys.executable, "-c", K10_CHILD], capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-2000:]
    full, everything, metrics = child.stdout.strip().split("\n")
    assert int(full) == sum(math.perm(9, d) for d in range(1, 10))
    assert everything == ("Query execution error: Path query keeps more than 1000000 rows; add a LIMIT without "
                          "ORDER BY or DISTINCT, or narrow the pattern")
    metrics = ast.literal_eval(metrics)
    assert metrics["bindings_examined"] == 10 and metrics["frontier_states_visited"] <= 3
