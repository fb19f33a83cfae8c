"""Every function on every road: a call is accepted or refused the same way,
and gives the same value, whether FIND runs it over one node pattern, a
single hop, a join of two patterns or the path pipeline (a hop with a path
reducer in its WHERE), wherever the road can take it. The functions and
their arity come from one registry; this table is what that promises."""
import pytest

import zudizid

E = "Query execution error: "
V = "Semantic validation error: "

# n ranges over a, b and c on every road: each has an outgoing E edge, and
# so does each far end.
ROADS = {
    "node": "FROM (n:L)",
    "hop": "FROM (n:L)-[r:E]->(m:L)",
    "join": "FROM (n:L)-[r:E]->(m:L), (m)-[s:E]->(o:L)",
    "path": "FROM (n:L)-[r:E]->(m:L)",
}
PATH_ONLY = "path_sum('w') > -1000"  # true on every path; sends the hop down the path pipeline


@pytest.fixture(scope="module")
def g():
    graph = zudizid.Graph.in_memory()
    tx = graph.begin_transaction()
    ids = {n: tx.add_node("L", {"name": n, "k": i + 1}) for i, n in enumerate("abc")}
    for i, (s, t) in enumerate([("a", "b"), ("b", "c"), ("c", "a"), ("a", "c")]):
        tx.add_edge(ids[s], ids[t], "E", {"w": i + 1})
    tx.commit()
    graph.add_node_embedding(ids["a"], [1.0, 0.0], "m")
    graph.add_node_embedding(ids["b"], [0.0, 1.0], "m")
    yield graph
    graph.close()


def answer(graph, text):
    try:
        return list(graph.execute_zql(text))
    except RuntimeError as e:
        return str(e)


def where_text(road, condition):
    if road == "path":
        condition = f"{condition} AND {PATH_ONLY}"
    return f"FIND n.name {ROADS[road]} WHERE {condition}"


def projection_text(road, expr, alias="AS v"):
    tail = f" WHERE {PATH_ONLY}" if road == "path" else ""
    return f"FIND n.name, {expr} {alias} {ROADS[road]}{tail}"


def by_name(rows, column):
    """name -> value, every row of one name agreeing."""
    out = {}
    for r in rows:
        value = r.get(column, "<absent>")
        assert out.setdefault(r["n.name"], value) == value, rows
    return out


# ---- WHERE: the names each condition keeps, or its refusal

WHERE = [
    ("degree(n) > 2.5", {"a", "c"}),
    ("DEGREE(n) > 2.5", {"a", "c"}),  # algorithm names match in any case
    ("pagerank(n) > 0", {"a", "b", "c"}),
    ("has_embedding(n, 'm')", {"a", "b"}),
    ("!has_embedding(n, 'm')", {"c"}),
    ("Has_Embedding(n, 'm') AND n.k > 1", {"b"}),
    ("has_embedding(n, 'zz')", set()),
    ("instanceof(n, 'C')", set()),
    ("subclassof(n, 'C')", set()),
    ("n.k + 1 > 2", {"b", "c"}),
    ("-n.k < -2", {"c"}),
    ("n.k % 2 = 1.0", {"a", "c"}),
    ("foo(n)", E + "Unknown function in WHERE: foo"),
    ("has_embedding(n)", E + "Wrong number of arguments in WHERE: has_embedding() takes 2, got 1"),
    ("degree(n, 1) > 0", E + "Wrong number of arguments in WHERE: degree() takes 1, got 2"),
    ("similar_to(n)", E + "Wrong number of arguments in WHERE: similar_to() takes 2 to 3, got 1"),
    ("count(n) > 1", V + "Aggregation functions not allowed in WHERE clause. Use HAVING instead."),
    ("SUM(n.k) > 1", V + "Aggregation functions not allowed in WHERE clause. Use HAVING instead."),
]


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("condition, want", WHERE)
def test_where_on_every_road(g, road, condition, want):
    got = answer(g, where_text(road, condition))
    if isinstance(want, str):
        assert got == want
    else:
        assert isinstance(got, list), got
        assert {r["n.name"] for r in got} == want


# ---- projections: each function's column and values, or its refusal

DEGREE = {"a": 3.0, "b": 2.0, "c": 3.0}
NO_ALGORITHM_PROJECTION = {
    "join": E + "Pattern aggregations for multi-pattern queries are not supported yet",
    "path": E + "Pattern aggregations for multi-hop queries are not supported yet",
}

PROJECTIONS = [
    ("n.k + 1", {"a": 2, "b": 3, "c": 4}, {}),
    ("-n.k * 2", {"a": -2, "b": -4, "c": -6}, {}),
    ("has_embedding(n, 'm')", {"a": True, "b": True, "c": False}, {}),
    ("HAS_EMBEDDING(n, 'm')", {"a": True, "b": True, "c": False}, {}),
    ("instanceof(n, 'C')", {"a": False, "b": False, "c": False}, {}),
    ("degree(n)", DEGREE, NO_ALGORITHM_PROJECTION),
    ("Degree(n)", DEGREE, NO_ALGORITHM_PROJECTION),
    ("foo(n)", E + "Unknown function in FIND: foo", {}),
    ("has_embedding(n, 'm', 1)", E + "Wrong number of arguments in FIND: has_embedding() takes 2, got 3", {}),
    ("degree()", E + "Wrong number of arguments in FIND: degree() takes 1, got 0", {}),
]


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("expr, want, by_road", PROJECTIONS)
def test_projection_on_every_road(g, road, expr, want, by_road):
    want = by_road.get(road, want)
    got = answer(g, projection_text(road, expr))
    if isinstance(want, str):
        assert got == want
    else:
        assert isinstance(got, list), got
        assert by_name(got, "v") == want


@pytest.mark.parametrize("road", list(ROADS))
def test_unaliased_scalar_has_its_column(g, road):
    got = answer(g, projection_text(road, "has_embedding(n, 'm')", alias=""))
    assert isinstance(got, list), got
    assert by_name(got, "expr_1") == {"a": True, "b": True, "c": False}


# ---- aggregates: the node road and the hop road bind them alike

AGGREGATES = [
    ("count(n)", None),
    ("COUNT(n)", E + "Unknown function in FIND: COUNT"),
    ("Sum(n.k)", E + "Unknown function in FIND: Sum"),
    ("count(n, 1)", E + "Wrong number of arguments in FIND: count() takes 0 to 1, got 2"),
    ("max(n.k, n.k)", E + "Wrong number of arguments in FIND: max() takes 0 to 1, got 2"),
]


@pytest.mark.parametrize("road", ["node", "hop"])
@pytest.mark.parametrize("call, refusal", AGGREGATES)
def test_aggregates_bind_alike(g, road, call, refusal):
    got = answer(g, f"FIND n.name, {call} AS c {ROADS[road]} GROUP BY n.name")
    if refusal:
        assert got == refusal
    else:
        assert isinstance(got, list) and {r["n.name"] for r in got} == {"a", "b", "c"}


def test_registry_names_one_table(g):
    """Each function's name is known in every clause of every road; an
    unknown one is refused naming its clause."""
    for clause, text in [
        ("ORDER BY", "FIND n.name FROM (n:L) ORDER BY nope(n)"),
        ("GROUP BY", "FIND n.name, count(n) FROM (n:L) GROUP BY nope(n)"),
        ("ORDER BY", "FIND n.name FROM (n:L)-[r:E]->(m:L) ORDER BY nope(n)"),
    ]:
        assert answer(g, text) == E + f"Unknown function in {clause}: nope"


# ---- shortestPath outside FIND reads the query's one computed value

@pytest.mark.parametrize("road", list(ROADS))
def test_shortest_path_in_where_and_order_by(g, road):
    ids = {r["n.name"]: r["n.id"] for r in g.execute_zql("FIND n.name, n.id FROM (n:L)")}
    for source, target, hops in [("a", "c", 1.0), ("c", "b", 2.0), ("b", "a", 2.0)]:
        call = f"shortestPath('{ids[source]}', '{ids[target]}')"
        assert {r["n.name"] for r in answer(g, where_text(road, f"{call} = {hops}"))} == {"a", "b", "c"}, call
        assert answer(g, where_text(road, f"{call} = {hops + 1}")) == [], call
    call = f"shortestPath('{ids['c']}', '{ids['b']}')"
    tail = f" WHERE {PATH_ONLY}" if road == "path" else ""
    got = answer(g, f"FIND n.name {ROADS[road]}{tail} ORDER BY {call}, n.name")
    assert isinstance(got, list) and sorted({r["n.name"] for r in got}) == ["a", "b", "c"], got


# ---- GROUP BY keys: stored values only, refused alike on every road

@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("key", ["degree(n)", "has_embedding(n, 'm')", "n.k + 1", "-n.k", "n.k % 2"])
@pytest.mark.parametrize("label", ["L", "Missing"])
def test_group_by_a_computed_key_is_refused_on_every_road(g, road, key, label):
    # the hop road used to group by arithmetic and the node road refuse it;
    # the node road answered an empty match with no rows
    tail = f" WHERE {PATH_ONLY}" if road == "path" else ""
    text = f"FIND count(n) AS c {ROADS[road]}{tail} GROUP BY {key}".replace("(n:L)", f"(n:{label})")
    assert answer(g, text) == E + "GROUP BY only supports property expressions"


# ---- vector searches and all() in WHERE: the node road searches, the
# pattern roads refuse alike

def search_refusal(name):
    return E + f"{name}() in WHERE is supported only over a single node pattern"


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("condition, want, refusal", [
    ("similar_to(n, 'a', 'm')", {"a", "b"}, search_refusal("similar_to")),
    ("similar_to(n, 'a', 'm') AND n.k > 1", {"b"}, search_refusal("similar_to")),
    ("Similar_To(n, 'a', 'm') OR n.k = 3", {"a", "b", "c"}, search_refusal("Similar_To")),
    ("hybrid(n, 'x', 'a', 'm')", E + "Unknown function in WHERE: hybrid", search_refusal("hybrid")),
    ("all(n)", E + "Unknown function in WHERE: all", E + "Unknown function in WHERE: all"),
])
def test_vector_search_in_where(g, road, condition, want, refusal):
    if road == "node" and condition.startswith("hybrid"):
        # the node road runs the search, which needs a full-text index
        assert answer(g, where_text(road, condition)).startswith("Index error: search_hybrid: no full-text index")
        return
    got = answer(g, where_text(road, condition))
    want = want if road == "node" else refusal
    if isinstance(want, str):
        assert got == want
    else:
        assert isinstance(got, list), got
        assert {r["n.name"] for r in got} == want


# ---- write statements: WHERE takes what FIND's WHERE takes and changes
# exactly what FIND matches

WRITE_PATTERNS = {"node": "(n:L)", "hop": "(n:L)-[r:E]->(m:L)"}
WRITE_WHERE = [
    ("degree(n) > 2.5", ["node", "hop"]),
    ("DEGREE(n) > 2.5 OR n.k = 2", ["node", "hop"]),
    ("pagerank(n) > 0 AND n.k > 1", ["node", "hop"]),
    ("degree(m) < 2.5", ["hop"]),
    ("degree(m) < 2.5 AND r.w > 1", ["hop"]),
    ("has_embedding(n, 'm') AND clustering(n) >= 0", ["node", "hop"]),
    ("has_embedding(m, 'm')", ["hop"]),
    ("similar_to(n, 'a', 'm')", ["node", "hop"]),
    ("nope(n) > 1", ["node", "hop"]),
    ("degree(n, 1) > 1", ["node", "hop"]),
]


@pytest.fixture
def fresh():
    graph = zudizid.Graph.in_memory()
    tx = graph.begin_transaction()
    ids = {n: tx.add_node("L", {"name": n, "k": i + 1}) for i, n in enumerate("abc")}
    for i, (s, t) in enumerate([("a", "b"), ("b", "c"), ("c", "a"), ("a", "c")]):
        tx.add_edge(ids[s], ids[t], "E", {"w": i + 1})
    tx.commit()
    graph.add_node_embedding(ids["a"], [1.0, 0.0], "m")
    graph.add_node_embedding(ids["b"], [0.0, 1.0], "m")
    yield graph
    graph.close()


@pytest.mark.parametrize("statement", ["UPDATE", "DELETE"])
@pytest.mark.parametrize("limit", ["", " LIMIT 1", " LIMIT 1 OFFSET 1"])
@pytest.mark.parametrize("road, condition", [(r, c) for c, roads in WRITE_WHERE for r in roads])
def test_write_where_changes_what_find_matches(fresh, statement, limit, road, condition):
    pattern = WRITE_PATTERNS[road]
    found = answer(fresh, f"FIND n.name, n.id FROM {pattern} WHERE {condition}{limit}".replace(
        "FIND n.name, n.id", "FIND n.name, n.id" + (", r.id" if road == "hop" else "")))
    text = f"SET n.x = 1 " if statement == "UPDATE" else ""
    got = answer(fresh, f"{statement} {pattern} {text}WHERE {condition}{limit}")
    if isinstance(found, str):
        assert got == found.replace("in FIND", "in WHERE")
        return
    assert not isinstance(got, str), got
    if statement == "UPDATE":
        changed = {r["n.name"] for r in fresh.execute_zql("FIND n.name FROM (n:L) WHERE n.x = 1")}
        assert changed == {r["n.name"] for r in found}
    elif road == "node":
        left = {r["n.name"] for r in fresh.execute_zql("FIND n.name FROM (n:L)")}
        assert left == {"a", "b", "c"} - {r["n.name"] for r in found}
    else:
        left = {r["r.id"] for r in fresh.execute_zql("FIND r.id FROM (n:L)-[r:E]->(m:L)")}
        assert len(left) == 4 - len(found) and not left & {r["r.id"] for r in found}
