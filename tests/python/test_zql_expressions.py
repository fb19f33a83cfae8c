"""Expressions in FIND projections, ORDER BY and aggregate arguments give
the same answer on every road that can take a statement: the node road
(with and without an index for the planner to seek in), the single hop and
the path machine (a path function in WHERE sends the hop there). The
expected answers are computed in Python over the same data."""
import pytest

import zudizid

N = 50


def weight(i):
    # Int and Float weights, all >= 0, so path_sum('w') >= 0 holds on every hop.
    return i % 3 if i % 2 else float(i % 3)


def make_graph(index):
    g = zudizid.Graph.in_memory()
    tx = g.begin_transaction()
    ids = [tx.add_node("L", {"age": i, "name": f"p{i:02d}", "g": i % 7}) for i in range(N)]
    tx.commit()
    # A ring: every node has exactly one outgoing edge, so the hop roads give
    # one binding per node, as the node road gives one row per node.
    tx = g.begin_transaction()
    for i in range(N):
        tx.add_edge(ids[i], ids[(i + 1) % N], "E", {"w": weight(i)})
    tx.commit()
    if index:
        g.execute_zql("CREATE INDEX ON L(age) TYPE btree")
    return g


@pytest.fixture(scope="module")
def graphs():
    gs = [make_graph(False), make_graph(True)]
    yield gs
    for g in gs:
        g.close()


def run(g, statement):
    r = g.execute_zql(statement)
    return r.query.columns, [dict(row) for row in r]


def roads(find, tail, path=True):
    """The statement on each road: node pattern, single hop, path machine."""
    out = {
        "node": f"FIND {find} FROM (n:L) WHERE n.age >= 0{tail}",
        "hop": f"FIND {find} FROM (n:L)-[r:E]->(m) WHERE n.age >= 0{tail}",
    }
    if path:
        out["path"] = f"FIND {find} FROM (n:L)-[r:E]->(m) WHERE n.age >= 0 AND path_sum('w') >= 0{tail}"
    return out


AGES = list(range(N))


def name(a):
    return f"p{a:02d}"


# (FIND list, tail, columns, rows, whether the path road takes it)
CASES = [
    ("n.age + 1 AS x", " ORDER BY n.age LIMIT 3", ["x"], [{"x": a + 1} for a in AGES[:3]], True),
    ("n.age", " ORDER BY -n.age LIMIT 3", ["n.age"], [{"n.age": a} for a in (49, 48, 47)], True),
    ("n.age", " ORDER BY -n.age", ["n.age"], [{"n.age": a} for a in reversed(AGES)], True),
    ("n.name, n.age * 1024 AS bytes", " ORDER BY n.name DESC LIMIT 4", ["n.name", "bytes"],
     [{"n.name": name(a), "bytes": a * 1024} for a in (49, 48, 47, 46)], True),
    ("n.name, n.age + 1", " ORDER BY n.name LIMIT 2", ["n.name", "expr_1"],
     [{"n.name": name(a), "expr_1": a + 1} for a in (0, 1)], True),
    ("n.name", " ORDER BY n.age % 7, n.name LIMIT 10", ["n.name"],
     [{"n.name": name(a)} for a in sorted(AGES, key=lambda a: (a % 7, name(a)))[:10]], True),
    ("n.name, -n.age AS neg, n.age / 2 AS half", " ORDER BY neg LIMIT 2", ["n.name", "neg", "half"],
     [{"n.name": name(a), "neg": -a, "half": a / 2} for a in (49, 48)], True),
    ("n.name, n.age * 2 - 1 AS y", " ORDER BY n.age * 2 - 1 DESC LIMIT 2", ["n.name", "y"],
     [{"n.name": name(a), "y": 2 * a - 1} for a in (49, 48)], True),
    ("DISTINCT n.age % 7 AS rem", " ORDER BY rem", ["rem"], [{"rem": r} for r in range(7)], True),
    ("n.name, n.missing + 1 AS z", " ORDER BY n.name LIMIT 1", ["n.name", "z"], [{"n.name": "p00"}], True),
    # aggregates: the node road and the single hop (the path road refuses them)
    ("sum(n.age * 2) AS s, max(-n.age) AS m, min(n.age % 7 - 3) AS lo", "", ["s", "m", "lo"],
     [{"s": float(2 * sum(AGES)), "m": 0, "lo": -3}], False),
    ("n.g, count(*) AS c", " GROUP BY n.g ORDER BY count(*) DESC, n.g DESC LIMIT 3", None,
     [{"n.g": 0, "c": 8}, {"n.g": 6, "c": 7}, {"n.g": 5, "c": 7}], False),
    ("n.g, count(*)", " GROUP BY n.g ORDER BY count(*) DESC, n.g DESC LIMIT 2", None,
     [{"n.g": 0, "count": 8}, {"n.g": 6, "count": 7}], False),
    ("n.g, sum(n.age + 1) AS s", " GROUP BY n.g ORDER BY s DESC LIMIT 1", None,
     [max(({"n.g": g, "s": float(sum(a + 1 for a in AGES if a % 7 == g))} for g in range(7)),
          key=lambda r: r["s"])], False),
    # expressions holding aggregates, computed per group
    ("n.g, count(*) + 1 AS c", " GROUP BY n.g ORDER BY n.g LIMIT 2", None,
     [{"n.g": 0, "c": 9}, {"n.g": 1, "c": 8}], False),
    ("-count(*) AS m, max(n.age) - min(n.age) AS span, count(*) * 2", "", ["m", "span", "expr_2"],
     [{"m": -N, "span": N - 1, "expr_2": 2 * N}], False),
    # without GROUP BY the plain columns are the groups, on every road
    ("n.g, count(*) AS c", " ORDER BY n.g LIMIT 2", None, [{"n.g": 0, "c": 8}, {"n.g": 1, "c": 7}], False),
    ("n.g % 2 AS odd, count(*) AS c", " ORDER BY odd", None,
     [{"odd": r, "c": sum(1 for a in AGES if a % 7 % 2 == r)} for r in (0, 1)], False),
    # ORDER BY an aggregate, or an expression of one, that no column gives
    ("n.g", " GROUP BY n.g ORDER BY count(*) DESC, n.g LIMIT 3", None,
     [{"n.g": 0}, {"n.g": 1}, {"n.g": 2}], False),
    ("n.g, sum(n.age) AS s", " GROUP BY n.g ORDER BY sum(n.age) * -1 LIMIT 2", None,
     [{"n.g": 0, "s": 196.0}, {"n.g": 6, "s": 189.0}], False),
    ("n.g, count(*) AS c", " GROUP BY n.g HAVING count(*) - 7 > 0", None, [{"n.g": 0, "c": 8}], False),
]


@pytest.mark.parametrize("find, tail, columns, want, on_path", CASES, ids=[c[0] + c[1] for c in CASES])
def test_every_road_gives_the_computed_answer(graphs, find, tail, columns, want, on_path):
    for g in graphs:
        for road, statement in roads(find, tail, on_path).items():
            got_columns, got = run(g, statement)
            # grouped rows carry the group's id beside their columns
            got = [{k: v for k, v in row.items() if not k.endswith(".id")} for row in got]
            assert got == want, (road, statement)
            if columns is not None:
                assert got_columns == columns, (road, statement)


def test_limit_without_order_gives_values(graphs):
    for g in graphs:
        for road, statement in roads("n.age + 1 AS x", " LIMIT 3").items():
            _, got = run(g, statement)
            assert len(got) == 3 and all(set(r) == {"x"} and 1 <= r["x"] <= N for r in got), (road, got)


def test_algorithm_values_in_expressions(graphs):
    for g in graphs:
        _, plain = run(g, "FIND n.name, degree(n) AS d, pagerank(n) AS pr FROM (n:L)")
        score = {r["n.name"]: (r["d"], r["pr"]) for r in plain}
        assert len(score) == N
        for road, statement in roads("n.name, degree(n) + n.age AS x, pagerank(n) * 2 AS p2",
                                     " ORDER BY n.name").items():
            _, got = run(g, statement)
            want = [{"n.name": name(a), "x": score[name(a)][0] + a, "p2": score[name(a)][1] * 2} for a in AGES]
            assert got == want, road
        # ORDER BY a score: the order of the scores, ties by name
        for road, statement in roads("n.name", " ORDER BY -degree(n) - n.age, n.name LIMIT 3").items():
            _, got = run(g, statement)
            order = sorted(AGES, key=lambda a: (-score[name(a)][0] - a, name(a)))[:3]
            assert got == [{"n.name": name(a)} for a in order], road


def test_aggregate_arguments_score_algorithm_calls(graphs):
    # An algorithm call inside an aggregate's argument is scored per member
    # on every road that aggregates (the path machine takes no aggregates).
    g = graphs[0]
    _, plain = run(g, "FIND n.age, degree(n) AS d FROM (n:L)")
    degree = {r["n.age"]: r["d"] for r in plain}
    want = [{"n.g": k, "s": sum(degree[a] * 2 + a for a in AGES if a % 7 == k),
             "lo": min(-degree[a] for a in AGES if a % 7 == k), "c": sum(1 for a in AGES if a % 7 == k)}
            for k in range(7)]
    find = "n.g, sum(degree(n) * 2 + n.age) AS s, min(-degree(n)) AS lo, count(n) AS c"
    for road, statement in roads(find, " GROUP BY n.g ORDER BY n.g", path=False).items():
        got = [{k: v for k, v in r.items() if k != "n.id"} for r in run(g, statement)[1]]
        assert got == want, road


def test_value_standing_alone_in_where_holds_only_when_true(graphs):
    # A value that is no Bool (Int, String, Null) standing alone in WHERE is
    # false on the node and hop roads, never an error; a WHERE that uses path
    # functions keeps the path road's stricter rule and refuses it.
    g = graphs[0]
    for tail, ages in [(" AND n.name", []), (" AND (n.age < 2 OR n.g)", [0, 1]),
                       (" AND (null OR n.age = 5)", [5]), (" AND !(n.age > 1 AND n.name)", AGES)]:
        for road, statement in roads("n.age", tail + " ORDER BY n.age", path=False).items():
            assert run(g, statement)[1] == [{"n.age": a} for a in ages], (road, tail)
        path = roads("n.age", tail + " ORDER BY n.age")["path"]
        with pytest.raises(RuntimeError, match="Path-aware WHERE expression must evaluate to Bool, got "):
            run(g, path)


def test_node_variable_is_its_own_group_key(graphs):
    g = graphs[0]
    _, by_name = run(g, "FIND n.name, pagerank(n) AS pr FROM (n:L)")
    _, by_node = run(g, "FIND n, n.name, pagerank(n) AS pr FROM (n:L)")
    assert len(by_node) == N
    assert all(r["n"] == r["n.id"] for r in by_node)
    assert sorted((r["n.name"], r["pr"]) for r in by_node) == sorted((r["n.name"], r["pr"]) for r in by_name)
    columns, counted = run(g, "FIND n, count(*) AS c FROM (n:L)")
    assert columns == ["n.id", "n", "c"] and len(counted) == N and all(r["c"] == 1 for r in counted)
    # The single hop groups by the node as well: one row per node, its
    # out-edges counted (one each on the ring).
    _, hop = run(g, "FIND n, count(*) AS c FROM (n:L)-[r:E]->(m)")
    assert sorted(r["n"] for r in hop) == sorted(r["n"] for r in counted) and all(r["c"] == 1 for r in hop)
    _, hop_names = run(g, "FIND n.name, count(m) AS c FROM (n:L)-[r:E]->(m) WHERE n.age < 3")
    assert sorted((r["n.name"], r["c"]) for r in hop_names) == [(name(a), 1) for a in range(3)]


def test_path_where_compares_and_scores_like_every_road(graphs):
    g = graphs[0]
    tx = g.begin_transaction()
    a, b, c = (tx.add_node("X", {"name": s}) for s in "abc")
    tx.commit()
    tx = g.begin_transaction()
    tx.add_edge(a, b, "F", {"w": 1})
    tx.add_edge(b, c, "F", {"w": 1.0})
    tx.commit()
    both = [{"x.name": "a", "y.name": "b"}, {"x.name": "b", "y.name": "c"}]
    for where in ("r.w = 1", "r.w = 1 AND path_sum('w') > 0", "r.w = 1.0 AND path_sum('w') = 1"):
        _, got = run(g, f"FIND x.name, y.name FROM (x:X)-[r:F]->(y) WHERE {where} ORDER BY x.name")
        assert got == both, where
    # algorithm calls in a path-aware WHERE, as the single hop applies them
    hop = "FIND n.name FROM (n:L)-[r:E]->(m) WHERE degree(n) >= 1 AND r.w > 0 ORDER BY n.name"
    path = "FIND n.name FROM (n:L)-[r:E]->(m) WHERE degree(n) >= 1 AND path_sum('w') > 0 ORDER BY n.name"
    linear = "FIND n.name FROM (n:L)-[r:E]->(m)-[s:E]->(k) WHERE degree(n) >= 1 AND r.w > 0 ORDER BY n.name"
    want = run(g, hop)[1]
    assert want == [{"n.name": name(i)} for i in AGES if weight(i) > 0]
    assert run(g, path)[1] == want
    assert run(g, linear)[1] == want


def test_unknown_function_refused_on_every_road(graphs):
    for road, statement in roads("n.name, median(n.age) + 1 AS x", "").items():
        with pytest.raises(RuntimeError, match="Unknown function in FIND: median"):
            graphs[0].execute_zql(statement)


def test_order_by_expression_keeps_the_wildcard_row_whole(graphs):
    for g in graphs:
        for road, statement in roads("*", " ORDER BY -n.age LIMIT 1").items():
            _, got = run(g, statement)
            assert len(got) == 1 and got[0]["n.age"] == 49 and got[0]["n.name"] == "p49", (road, got)
