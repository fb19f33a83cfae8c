"""EXPLAIN and PROFILE of FIND over every road, one statement of each shape
(node filter, index seek, one and two hops either way, far-end seed, join,
a join closing a cycle, quantified path, path program, GROUP BY, HAVING,
count, algorithm call, ORDER BY LIMIT, ORDER BY a count no column gives,
EXPORT): EXPLAIN
names each operator of the plan (a node pattern's filter and projection,
applied as the scan reads, stay on the scan's line), PROFILE gives each
operator the rows it produced (counted here in Python over the same data)
and its own time, and the own times add up to the statement's."""
import csv
import io
import json
import re

import pytest

N = 50  # L nodes n00..n49, age = i, grp = i % 5; one E edge i -> i + 1


@pytest.fixture(scope="module")
def chain():
    import zudizid

    g = zudizid.Graph.in_memory()
    tx = g.begin_transaction()
    ids = [tx.add_node("L", {"name": f"n{i:02d}", "age": i, "grp": i % 5}) for i in range(N)]
    tx.commit()
    tx = g.begin_transaction()
    for i in range(N - 1):
        tx.add_edge(ids[i], ids[i + 1], "E", {})
    tx.commit()
    g.execute_zql("CREATE INDEX ON L(name)")
    yield g
    g.close()


AGES = range(N)
EDGES = [(i, i + 1) for i in range(N - 1)]


def hops_from(starts, length):
    """Paths of exactly `length` forward E hops from each start."""
    return [s for s in starts for _ in [0] if s + length < N]


def degree(i):
    return sum(1 for s, t in EDGES if i in (s, t))


NO_ID = "00000000-0000-4000-8000-000000000000"

# (statement, its operators top first with the rows each produced). EXPLAIN
# draws these lines and PROFILE measures these operators: one operator per
# line on every road, a node pattern's on-read filter and projection and the
# steps the planner fused into a scan (named on its line after a comma)
# included in the line of the operator that runs them.
CASES = [
    # The node road. The label is every node: its scan walks the records in
    # key order and builds the rows as it reads, WHERE tested on each record.
    ("FIND n.name FROM (n:L) WHERE n.age > 10", [("LABEL SCAN", sum(a > 10 for a in AGES))]),
    ("FIND n.age FROM (n:L) WHERE n.name = 'n07'", [("INDEX SEEK", 1)]),
    ("FIND n.age FROM (n:L {name: 'n07'})", [("INDEX SEEK", 1)]),
    (f"FIND n.name FROM (n:L) WHERE n.id = '{NO_ID}'", [("ID SEEK", 0)]),
    ("FIND count(*) FROM (n:L)", [("AGGREGATE", 1), ("LABEL COUNT", 1)]),
    ("FIND n.name FROM (n:L) LIMIT 2", [("LIMIT", 2), ("LABEL SCAN", 2)]),
    ("FIND n.name FROM (n:L) WHERE n.age < 5 ORDER BY n.name DESC", [("SORT", 5), ("LABEL SCAN", 5)]),
    ("FIND DISTINCT n.grp FROM (n:L) ORDER BY n.grp LIMIT 3 OFFSET 1",
     [("TOP-K", 3), ("DISTINCT", 5), ("LABEL SCAN", N)]),
    # The top-k kept by the scan as it reads (fused), and by an operator of
    # its own over a scan with an inline map.
    ("FIND n.name FROM (n:L) WHERE n.age > 3 ORDER BY n.name DESC LIMIT 3", [("LABEL SCAN", 3)]),
    ("FIND n.name FROM (n:L {grp: 1}) ORDER BY n.age DESC LIMIT 3", [("TOP-K", 3), ("LABEL SCAN", N // 5)]),
    # Aggregates folded into the scan, and over a filtered scan.
    ("FIND n.grp, count(n) AS c, max(n.age) AS m FROM (n:L) GROUP BY n.grp", [("LABEL SCAN", 5)]),
    ("FIND count(n) AS c, avg(n.age) AS a FROM (n:L)", [("LABEL SCAN", 1)]),
    ("FIND n.grp, count(n) AS c FROM (n:L) WHERE n.age >= 20 GROUP BY n.grp ORDER BY n.grp",
     [("SORT", 5), ("AGGREGATE", 5), ("LABEL SCAN", N - 20)]),
    # Algorithm calls: as a condition, projected over a filtered scan, and
    # projected over every node (folded into the scan).
    ("FIND n.name, degree(n) AS d FROM (n:L) WHERE degree(n) > 1",
     [("PROJECT", sum(degree(i) > 1 for i in AGES)), ("ALGORITHM CALL", sum(degree(i) > 1 for i in AGES)),
      ("LABEL SCAN", N)]),
    ("FIND n.name, pagerank(n) AS pr FROM (n:L) WHERE n.age < 20",
     [("PROJECT", 20), ("ALGORITHM CALL", 20), ("LABEL SCAN", 20)]),
    ("FIND n.name, pagerank(n) AS pr FROM (n:L)", [("LABEL SCAN", N)]),
    # The hop road.
    ("FIND a.name, b.name FROM (a:L)-[:E]->(b) WHERE a.age > 10",
     [("PROJECT", len([e for e in EDGES if e[0] > 10])),
      ("FILTER", len([e for e in EDGES if e[0] > 10])), ("EXPAND", len([e for e in EDGES if e[0] > 10])),
      ("LABEL SCAN", N)]),
    ("FIND a.name, b.name FROM (a:L)<-[:E]-(b) WHERE a.age >= 40",
     [("PROJECT", len([e for e in EDGES if e[1] >= 40])), ("FILTER", len([e for e in EDGES if e[1] >= 40])),
      ("EXPAND", len([e for e in EDGES if e[1] >= 40])), ("LABEL SCAN", N)]),
    # Seeded at the far end by the index on name.
    ("FIND a.name FROM (a)-[:E]->(b:L) WHERE b.name = 'n30'",
     [("PROJECT", 1), ("FILTER", 1), ("EXPAND", 1), ("INDEX SEEK", 1)]),
    ("FIND a.grp, count(b) AS c FROM (a:L)-[:E]->(b) GROUP BY a.grp",
     [("AGGREGATE", len({s % 5 for s, _ in EDGES})), ("EXPAND", len(EDGES)), ("LABEL SCAN", N)]),
    # Counted without building a binding.
    ("FIND count(*) FROM (a:L)-[:E]->(b)", [("AGGREGATE", 1), ("EXPAND", len(EDGES)), ("LABEL SCAN", N)]),
    # Grouped by the far end, the top groups kept as they are made.
    ("FIND b.name, count(a) AS c FROM (a:L)-[:E]->(b) GROUP BY b.name ORDER BY c DESC LIMIT 2",
     [("TOP-K", 2), ("AGGREGATE", 2), ("EXPAND", len(EDGES)), ("LABEL SCAN", N)]),
    ("FIND a.name, b.name FROM (a:L)-[:E]->(b) WHERE a.age > 10 ORDER BY b.name LIMIT 3",
     [("TOP-K", 3), ("PROJECT", len([e for e in EDGES if e[0] > 10])),
      ("FILTER", len([e for e in EDGES if e[0] > 10])), ("EXPAND", len([e for e in EDGES if e[0] > 10])),
      ("LABEL SCAN", N)]),
    # The linear road.
    ("FIND a.name, c.name FROM (a:L)-[:E]->(b)-[:E]->(c) WHERE a.age < 20",
     [("PATH PIPELINE", len(hops_from([a for a in AGES if a < 20], 2))),
      ("EXPAND", len(hops_from([a for a in AGES if a < 20], 2))), ("LABEL SCAN", N)]),
    ("FIND c.name FROM (c:L)<-[:E]-(b)<-[:E]-(a) WHERE c.age > 44",
     [("PATH PIPELINE", len([c for c in AGES if c > 44 and c >= 2])),
      ("EXPAND", len([c for c in AGES if c > 44 and c >= 2])), ("LABEL SCAN", N)]),
    ("FIND b.name FROM (a:L)-[:E]->{1,3}(b) WHERE a.age = 45",
     [("PATH PIPELINE", sum(45 + k < N for k in (1, 2, 3))), ("EXPAND", sum(45 + k < N for k in (1, 2, 3))),
      ("LABEL SCAN", N)]),
    # The join road.
    ("FIND a.name, c.name FROM (a:L)-[:E]->(b), (b)-[:E]->(c) WHERE a.age < 10",
     [("PATH PIPELINE", 10), ("HASH JOIN", 10), ("EXPAND", 10), ("LABEL SCAN", N), ("EXPAND", 10),
      ("ID SEEK", 10)]),
    # Three patterns that close a cycle (a chain closes none).
    ("FIND a.name FROM (a:L)-[:E]->(b), (b)-[:E]->(c), (a)-[:E]->(c) WHERE a.age < 10",
     [("PATH PIPELINE", 0), ("HASH JOIN", 0), ("HASH JOIN", 10), ("EXPAND", 10), ("LABEL SCAN", N),
      ("EXPAND", 10), ("ID SEEK", 10), ("EXPAND", 10), ("ID SEEK", 10)]),
    # An algorithm condition beside a property condition.
    ("FIND n.name FROM (n:L) WHERE n.grp = 4 AND degree(n) > 1",
     [("ALGORITHM CALL", sum(a % 5 == 4 and degree(a) > 1 for a in AGES)), ("LABEL SCAN", N // 5)]),
    # Ordered by a count no column gives: the top groups are kept as they
    # are made, as for a projected count.
    ("FIND b.grp FROM (a:L)-[:E]->(b) GROUP BY b.grp ORDER BY count(a) DESC, b.grp LIMIT 2",
     [("TOP-K", 2), ("AGGREGATE", 2), ("EXPAND", len(EDGES)), ("LABEL SCAN", N)]),
    ("FIND b.grp, count(a) AS c FROM (a:L)-[:E]->(b) GROUP BY b.grp ORDER BY c DESC, b.grp LIMIT 2 EXPORT CSV",
     [("TOP-K", 2), ("AGGREGATE", 2), ("EXPAND", len(EDGES)), ("LABEL SCAN", N)]),
    ("FIND b.grp, sum(a.age) AS s, max(a.age) AS m FROM (a:L)-[:E]->(b) GROUP BY b.grp HAVING s > 240",
     [("AGGREGATE", sum(sum(s for s, t in EDGES if t % 5 == g) > 240 for g in range(5))), ("EXPAND", len(EDGES)),
      ("LABEL SCAN", N)]),
    ("FIND n.grp, max(n.age) - min(n.age) AS spread FROM (n:L) GROUP BY n.grp HAVING count(*) > 9",
     [("LABEL SCAN", 5)]),
    # A quantified path to a far end named by the index, its start filtered;
    # a path program; two-hop ends written out as JSON lines.
    ("FIND DISTINCT a.name FROM (a:L)-[:E]->{1,3}(b:L {name: 'n30'}) WHERE a.age > 27",
     [("DISTINCT", 2), ("PATH PIPELINE", 2), ("EXPAND", 2), ("LABEL SCAN", N)]),
    ("FIND path.result FROM (a:L {name: 'n10'})-[:E]->{1,3}(b) INIT 't = 0' GATHER 't = t + target.age' RETURN 't'",
     [("PATH PIPELINE", 3), ("EXPAND", 3), ("INDEX SEEK", 1)]),
    ("FIND DISTINCT c.name FROM (a:L {name: 'n10'})-[:E]->(b)-[:E]->(c) EXPORT JSON WITH jsonl = true",
     [("DISTINCT", 1), ("PATH PIPELINE", 1), ("EXPAND", 1), ("INDEX SEEK", 1)]),
]

def plain_rows(result):
    """The rows and columns of a plain run; of an EXPORT, as its text (CSV
    with a header, or JSON lines) gives them."""
    if result.kind != "export":
        return list(result.query), list(result.query.columns)
    text = result.content
    if text.startswith("{"):
        rows = [json.loads(line) for line in text.splitlines() if line]
        return rows, list(rows[0]) if rows else []
    lines = list(csv.reader(io.StringIO(text)))
    return lines[1:], lines[0]


LINE = re.compile(r"\u2192 ([A-Z][A-Z -]*?): ")
PROFILE = re.compile(r"^Profile: (.+?) \| rows=(\d+) \| time=(\d+\.\d{3})ms$", re.M)


@pytest.mark.parametrize("zql,profiled", CASES, ids=[c[0] for c in CASES])
def test_profile_measures_the_operators_explain_draws(chain, zql, profiled):
    plan = chain.execute_zql("EXPLAIN " + zql).explain
    p = chain.execute_zql("PROFILE " + zql).profile
    # The same tree, then one line per operator that ran: the lines EXPLAIN
    # draws, each with the rows it produced.
    assert p.plan.startswith(plan.split("\nCost note")[0]), p.plan
    lines = PROFILE.findall(p.plan)
    assert LINE.findall(plan) == [name for name, _, _ in lines], (plan, p.plan)
    assert [(name, int(rows)) for name, rows, _ in lines] == profiled, p.plan
    # A plain run gives the rows PROFILE's run gave: the top operator's.
    rows, columns = plain_rows(chain.execute_zql(zql))
    assert p.rows_returned == len(rows) == int(lines[0][1])
    assert p.columns == columns
    if " EXPORT " in zql:
        # The rows written out are the rows of the statement without EXPORT.
        plain = chain.execute_zql(zql.split(" EXPORT ")[0]).query
        as_text = [{c: str(v) for c, v in zip(columns, r.values() if isinstance(r, dict) else r)} for r in rows]
        assert as_text == [{c: str(r[c]) for c in columns} for r in plain]
    times = [float(ms) for _, _, ms in lines]
    assert all(t >= 0 for t in times)
    # Own times: nested operators are not counted twice (each printed value
    # is rounded to 0.001 ms).
    assert sum(times) <= p.execution_ms + 0.0005 * len(times), p.plan


REFUSED = [
    "FIND b.name FROM (a:L)-[:E]->{3,2}(b)",
    "FIND b.name FROM (a:L)-[:E]->{0,2}(b)",
    "FIND a.name FROM (a:L)-[:E]->(b), (b)-[:E]->{3,2}(c)",
    "FIND x.name FROM (n:L)",
    "FIND n.name FROM (n:L) WHERE m.age > 1",
    "FIND nosuch(n) FROM (n:L)",
    "FIND n.name FROM (n:L) WHERE nosuch(n.age) > 1",
    "FIND n.name FROM (n:L) WHERE sum(n.age) > 1",
    "FIND n.name FROM (n:L) HAVING n.age > 1",
    "FIND n.age % 2, count(n) FROM (n:L) GROUP BY n.age % 2",
    "FIND count(*) FROM (a:L)-[:E]->(b)-[:E]->(c)",
    "FIND count(*) FROM (a:L)-[:E]->(b), (b)-[:E]->(c)",
    "FIND n.name FROM (n:L) AT TIMESTAMP 5",
]


@pytest.mark.parametrize("zql", REFUSED)
def test_explain_refuses_what_a_run_refuses(chain, zql):
    errors = []
    for road in ("", "EXPLAIN ", "PROFILE "):
        with pytest.raises(RuntimeError) as refused:
            chain.execute_zql(road + zql)
        errors.append((type(refused.value), str(refused.value)))
    assert errors[0] == errors[1] == errors[2], errors


ESTIMATED = re.compile(r"Estimated Rows: ~(\d+)")


@pytest.mark.parametrize("zql,one_row", [
    ("FIND count(*) FROM (n:L) WHERE n.age > 3", True),
    ("FIND count(n), avg(n.age) FROM (n:L)", True),
    ("FIND count(*) FROM (a:L)-[:E]->(b) WHERE a.age > 3", True),
    ("FIND max(b.age) + 1 FROM (a:L)-[:E]->(b)", True),
    # Keys without GROUP BY: one group per key.
    ("FIND n.grp, count(n) FROM (n:L)", False),
    ("FIND a.name, count(b) FROM (a:L)-[:E]->(b)", False),
    ("FIND a.name, count(b) FROM (a:L)-[:E]->(b) GROUP BY a.name", False),
])
def test_estimates_follow_the_tree(chain, zql, one_row):
    # An aggregate without keys gives one row; the top line's estimate is
    # the plan's, and a node pattern's WHERE narrows its scan's line.
    plan = chain.execute_zql("EXPLAIN " + zql).explain
    estimated = int(ESTIMATED.search(plan).group(1))
    top = int(re.search(r"rows=~(\d+)", plan).group(1))
    assert estimated == top, plan
    assert (estimated == 1) == one_row, plan
    scan = chain.execute_zql("EXPLAIN FIND n.name FROM (n:L) WHERE n.age > 3").explain
    assert 0 < int(ESTIMATED.search(scan).group(1)) < N, scan


@pytest.mark.parametrize("zql", [c[0] for c in CASES], ids=[c[0] for c in CASES])
def test_operator_times_add_up_to_the_statement(chain, zql):
    # The root's scope is open for the whole run, so the operators' own
    # times make up the statement's execution time (planning excluded).
    # A busy machine can preempt between the clock and the root's scope:
    # one run of a few within 10% is enough.
    gaps = []
    for _ in range(5):
        p = chain.execute_zql("PROFILE " + zql).profile
        times = [float(ms) for _, _, ms in PROFILE.findall(p.plan)]
        slack = 0.0005 * len(times)
        gaps.append((sum(times), p.execution_ms))
        if 0.9 * p.execution_ms - slack <= sum(times) <= p.execution_ms + slack:
            return
    pytest.fail(f"operator times vs execution_ms: {gaps}")


def test_own_times_make_up_most_of_a_long_scan():
    import zudizid

    g = zudizid.Graph.in_memory()
    tx = g.begin_transaction()
    for i in range(20000):
        tx.add_node("P", {"age": i % 97, "name": f"p{i}"})
    tx.commit()
    p = g.execute_zql("PROFILE FIND n.name FROM (n:P) WHERE n.age > 50 ORDER BY n.name LIMIT 5").profile
    times = [float(ms) for _, _, ms in PROFILE.findall(p.plan)]
    assert sum(times) <= p.execution_ms + 0.0005 * len(times)
    # The scan, filter and ordering are nearly all of the work: a loose
    # bound, not a timing.
    assert sum(times) >= 0.2 * p.execution_ms, p.plan
    g.close()


@pytest.mark.parametrize("projection, notes", [
    ("community(n)", ["community()"]),
    ("COMMUNITY(n)", ["community()"]),
    ("n.name, community_fast(n) AS c", ["community_fast()"]),
    ("community(n), community_fast(n)", ["community()", "community_fast()"]),
    ("leiden(n)", ["leiden()"]),
    ("n.name", []),
])
def test_cost_notes_name_the_functions_the_query_calls(chain, projection, notes):
    zql = f"FIND {projection} FROM (n:L)"
    for road in ("EXPLAIN ", "PROFILE "):
        result = chain.execute_zql(road + zql)
        plan = result.explain if road == "EXPLAIN " else result.profile.plan
        assert re.findall(r"\nCost note: (\w+\(\))", plan) == notes, plan


READS = re.compile(r"\nProfile: edge records read=(\d+)$")


def test_profile_counts_the_edge_records_a_statement_reads(tmp_path):
    # A hop learns each edge's type and far end from memory, after commits
    # and after a clean reopen alike; only a statement that asks for an
    # edge's properties reads edge records, one per edge it tests.
    import zudizid

    path = str(tmp_path / "g")
    g = zudizid.Graph.open(path)
    tx = g.begin_transaction()
    ids = [tx.add_node("L", {"name": f"n{i}"}) for i in range(6)]
    for i in range(5):
        tx.add_edge(ids[i], ids[i + 1], "E" if i % 2 == 0 else "F", {"w": i})
    tx.add_edge(ids[0], ids[2], "E", {"w": 9})
    tx.commit()
    g.execute_zql("CREATE INDEX ON L(name)")
    cases = [
        ("FIND count(*) FROM (a:L {name: 'n0'})-[:E]->(b)", 0),
        ("FIND a.name FROM (a:L)-[:E]->(b:L {name: 'n2'})", 0),
        ("FIND b.name FROM (a:L {name: 'n2'})<-[]-(b)", 0),
        ("FIND c.name FROM (a:L)-[:F]->(b)-[:E]->(c)", 0),
        ("FIND b.name FROM (a:L {name: 'n0'})-[r:E]->(b) WHERE r.w = 9", 2),
    ]
    for reopened in (False, True):
        if reopened:
            g.close()
            g = zudizid.Graph.open(path)
        for zql, reads in cases:
            p = g.execute_zql("PROFILE " + zql).profile
            assert [int(n) for n in READS.findall(p.plan)] == [reads], (reopened, zql, p.plan)
    g.close()
