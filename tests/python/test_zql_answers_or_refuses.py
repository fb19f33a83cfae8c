"""Statements that used to give a wrong answer, or do nothing, without an
error: each now answers right or refuses with a message."""
import json

import pytest

E = "Query execution error: "
V = "Semantic validation error: "


def run(graph, text):
    return list(graph.execute_zql(text))


def refusal(graph, text):
    with pytest.raises(RuntimeError) as err:
        graph.execute_zql(text)
    return str(err.value)


def values(graph, prop, label="P"):
    return {r["n.name"]: r.get(f"n.{prop}") for r in run(graph, f"FIND n.name, n.{prop} FROM (n:{label})")}


# ---- an algorithm condition in WHERE holds on every road

@pytest.fixture
def hub(graph):
    graph.execute_zql("ADD (a:P {name: 'hub', k: 1})-[:E]->(b:P {name: 'x', k: 1})")
    graph.execute_zql("ADD (a:P {name: 'y', k: 2})")
    return graph


@pytest.mark.parametrize("text, names", [
    ("FIND n.name FROM (n:P) WHERE degree(n) > 0.5", {"hub", "x"}),
    ("FIND n.name, degree(n) AS d FROM (n:P) WHERE degree(n) > 0.5", {"hub", "x"}),
    ("FIND n.name, count(n) AS c FROM (n:P) WHERE degree(n) > 0.5 GROUP BY n.name", {"hub", "x"}),
    # the other side of the OR reads a property the row does not project
    ("FIND n.name FROM (n:P) WHERE degree(n) > 0.5 OR n.k = 2", {"hub", "x", "y"}),
    ("FIND n.name FROM (n:P) WHERE !(degree(n) > 0.5) AND n.k = 2", {"y"}),
])
def test_algorithm_condition_on_every_road(hub, text, names):
    assert {r["n.name"] for r in run(hub, text)} == names


def test_algorithm_condition_before_aggregates(hub):
    assert run(hub, "FIND count(n) AS c FROM (n:P) WHERE degree(n) > 0.5") == [{"c": 2}]
    rows = run(hub, "FIND n.k, count(n) AS c FROM (n:P) WHERE degree(n) > 0.5 GROUP BY n.k")
    assert [(r["n.k"], r["c"]) for r in rows] == [(1, 2)]


# ---- UPDATE evaluates its SET values per node

@pytest.fixture
def ab(graph):
    graph.execute_zql("ADD (n:P {name: 'a', x: 1, y: 5})")
    graph.execute_zql("ADD (n:P {name: 'b', x: 2})")
    return graph


@pytest.mark.parametrize("text, updated, prop, want", [
    ("UPDATE (n:P) SET n.x = n.x + 10 WHERE n.name = 'b'", 1, "x", {"a": 1, "b": 12}),
    ("UPDATE (n:P) SET n.y = n.x", 2, "y", {"a": 1, "b": 2}),
    ("UPDATE (n:P) SET n.x = 5 + 5", 2, "x", {"a": 10, "b": 10}),
    ("UPDATE (n:P) SET n.x = -n.x * 2.5 WHERE n.x > 1", 1, "x", {"a": 1, "b": -5.0}),
    ("UPDATE (n:P) SET n.s = n.name, n.t = n.x > 1", 2, "t", {"a": False, "b": True}),
    # every value is evaluated over the node as it was: a swap
    ("UPDATE (n:P) SET n.x = n.y, n.y = n.x WHERE n.name = 'a'", 1, "y", {"a": 1, "b": None}),
])
def test_update_evaluates_values(ab, text, updated, prop, want):
    r = ab.execute_zql(text)
    assert r.write["nodes_updated"] == updated
    assert values(ab, prop) == want


def test_update_of_edges_reads_the_edge(graph):
    graph.execute_zql("ADD (a:P {name: 'a'})-[:E {w: 3}]->(b:P {name: 'b'})")
    r = graph.execute_zql("UPDATE (a:P)-[r:E]->(b:P) SET r.w = r.w * 2, a.seen = a.name")
    assert (r.write["edges_updated"], r.write["nodes_updated"]) == (1, 1)
    assert run(graph, "FIND r.w FROM (a:P)-[r:E]->(b:P)") == [{"r.w": 6}]
    assert values(graph, "seen") == {"a": "a", "b": None}


@pytest.mark.parametrize("text, message", [
    ("UPDATE (n:P) SET n.x = lower(n.name)", E + "Unknown function in SET: lower"),
    ("UPDATE (n:P) SET n.x = count(n)",
     E + "UPDATE SET n.x cannot use the call count(): a value is made of literals, operators and properties of n"),
    ("UPDATE (n:P) SET n.x = m.x",
     E + "UPDATE SET n.x cannot use the variable m: a value is made of literals, operators and properties of n"),
    # b has no y: nothing lands, a's change included
    ("UPDATE (n:P) SET n.x = n.y + 1", None),
    ("UPDATE (n:P) SET n.x = n.name * 2", None),
    ("UPDATE (n:P) SET n.x = n.x / 0", None),
])
def test_update_refuses_what_it_cannot_evaluate(ab, text, message):
    got = refusal(ab, text)
    if message is None:
        assert got.startswith(E + "UPDATE SET n.x has no value for ")
        assert got.endswith(": a property it reads is absent or its arithmetic fails")
    else:
        assert got == message
    assert values(ab, "x") == {"a": 1, "b": 2}


# ---- unknown functions and wrong argument counts are refused everywhere

@pytest.mark.parametrize("text, message", [
    ("FIND SUM(n.x) FROM (n:P)", E + "Unknown function in FIND: SUM"),
    ("FIND lower(n.name) FROM (n:P)", E + "Unknown function in FIND: lower"),
    ("FIND n.name, length(n.name) AS l FROM (n:P)", E + "Unknown function in FIND: length"),
    ("FIND n.name FROM (n:P) ORDER BY lower(n.name)", E + "Unknown function in ORDER BY: lower"),
    ("FIND n.k, count(n) FROM (n:P) GROUP BY lower(n.k)", E + "Unknown function in GROUP BY: lower"),
    ("FIND n.k, count(n) FROM (n:P) GROUP BY n.k HAVING Count(n) > 1", E + "Unknown function in HAVING: Count"),
    ("FIND n FROM (n:P) WHERE lower(n.name) = 'a'", E + "Unknown function in WHERE: lower"),
    ("FIND n FROM (n:P) WHERE hybrid('zzzz')", E + "Wrong number of arguments in WHERE: hybrid() takes 4, got 1"),
    ("FIND n FROM (n:P) WHERE similar_to(n)", E + "Wrong number of arguments in WHERE: similar_to() takes 2 to 3, got 1"),
    ("FIND n FROM (n:P) WHERE has_embedding(n)", E + "Wrong number of arguments in WHERE: has_embedding() takes 2, got 1"),
    ("FIND n.name FROM (n:P) WHERE degree() > 1", E + "Wrong number of arguments in WHERE: degree() takes 1, got 0"),
    ("FIND sum(n.x, n.y) FROM (n:P)", E + "Wrong number of arguments in FIND: sum() takes 0 to 1, got 2"),
    ("FIND all(n, n) FROM (n:P)", E + "Wrong number of arguments in FIND: all() takes 1, got 2"),
    ("FIND a.name, lower(b.name) FROM (a:P)-[:E]->(b:P)", E + "Unknown function in FIND: lower"),
    ("DELETE (n:P) WHERE instanceof(n)", E + "Wrong number of arguments in WHERE: instanceof() takes 2, got 1"),
])
def test_unknown_functions_and_arity_refused(hub, text, message):
    assert refusal(hub, text) == message
    assert len(run(hub, "FIND n FROM (n:P)")) == 3


def test_algorithm_names_in_any_case_project(hub):
    rows = run(hub, "FIND n.name, Degree(n) AS d FROM (n:P) ORDER BY n.name")
    assert [(r["n.name"], r["d"]) for r in rows] == [("hub", 1.0), ("x", 1.0), ("y", 0.0)]


# ---- HAVING reads projection aliases

def test_having_on_an_alias(graph):
    for k in [1, 1, 1, 2]:
        graph.execute_zql(f"ADD (n:P {{k: {k}}})-[:E]->(m:P {{k: 0}})")
    by_alias = run(graph, "FIND n.k, count(n) AS c FROM (n:P) GROUP BY n.k HAVING c > 3")
    assert [(r["n.k"], r["c"]) for r in by_alias] == [(0, 4)]
    assert by_alias == run(graph, "FIND n.k, count(n) AS c FROM (n:P) GROUP BY n.k HAVING count(n) > 3")
    assert [(r["n.k"], r["s"]) for r in run(graph, "FIND n.k, sum(n.k) AS s FROM (n:P) GROUP BY n.k HAVING s >= 2")] \
        == [(1, 3.0), (2, 2.0)]
    hops = run(graph, "FIND a.k, count(*) AS c FROM (a:P)-[:E]->(b:P) GROUP BY a.k HAVING c > 1")
    assert [(r["a.k"], r["c"]) for r in hops] == [(1, 3)]


# ---- GROUP BY keeps its values and orders them as ORDER BY does

def test_group_values_keep_their_kind(graph):
    for size in [30, 100, 41, None, 41]:
        graph.execute_zql("ADD (n:P)" if size is None else f"ADD (n:P {{size: {size}}})")
    rows = run(graph, "FIND n.size, count(n) AS c FROM (n:P) GROUP BY n.size")
    assert [(r["n.size"], r["c"]) for r in rows] == [(None, 1), (30, 1), (41, 2), (100, 1)]
    assert all(len(r["n.id"]) == 36 for r in rows)
    implicit = run(graph, "FIND n.size AS s, count(n) AS c FROM (n:P)")
    assert [r["s"] for r in implicit] == [None, 30, 41, 100]
    exported = graph.execute_zql("FIND n.size, count(n) AS c FROM (n:P) GROUP BY n.size EXPORT JSON").content
    assert [(r["n.size"], r["c"]) for r in json.loads(exported)] == [(None, 1), (30, 1), (41, 2), (100, 1)]


# ---- a variable the pattern does not bind is refused

@pytest.mark.parametrize("text, message", [
    ("FIND x.name FROM (n:P)", "Variable 'x' in FIND not found in pattern"),
    ("FIND x.* FROM (n:P)", "Variable 'x' in FIND not found in pattern"),
    ("FIND all(x) FROM (n:P)", "Variable 'x' in FIND not found in pattern"),
    ("FIND n.name FROM (n:P) WHERE x.k = 1", "Variable 'x' in WHERE not found in pattern"),
    ("FIND n.name FROM (:P) WHERE m.k = 1", "Variable 'm' in WHERE not found in pattern"),
    ("FIND n.name FROM (n:P) ORDER BY x.k", "Variable 'x' in ORDER BY not found in pattern"),
    ("FIND n.k, count(n) FROM (n:P) GROUP BY x.k", "Variable 'x' in GROUP BY not found in pattern"),
    ("FIND n.k, count(n) AS c FROM (n:P) GROUP BY n.k HAVING d > 1", "Variable 'd' in HAVING not found in pattern"),
    ("FIND a.name FROM (a:P)-[r:E]->(b:P) WHERE z.w = 1", "Variable 'z' in WHERE not found in pattern"),
])
def test_unbound_variables_refused(hub, text, message):
    assert refusal(hub, text) == V + message


def test_bound_names_still_answer(hub):
    assert len(run(hub, "FIND n.name AS nm FROM (n:P) ORDER BY nm")) == 3
    assert len(run(hub, "FIND n.name FROM (:P) WHERE n.k = 1")) == 2
    assert len(run(hub, "FIND b.name FROM (:P)-[:E]->(b:P)")) == 1


# ---- a large literal in WHERE

def test_large_literal_matches(graph):
    big = "z" * (1 << 20)
    graph.execute_zql(f"ADD (n:P {{name: '{big}'}})")
    for i in range(200):
        graph.execute_zql(f"ADD (n:P {{name: 'p{i}'}})")
    assert len(run(graph, f"FIND n FROM (n:P) WHERE n.name = '{big}'")) == 1
    assert len(run(graph, f"FIND n FROM (n:P) WHERE n.name < '{big}' AND n.name != 'p1'")) == 199
