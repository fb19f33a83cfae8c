"""A statement run again after the schema, an index or the data changed
answers and plans as it would on a graph opened fresh on the same data.

Statements are kept between runs by their text and by their shape (the text
with its string literals taken out), so each shape below runs first with
one literal, twice, and after the change with the same literal and with
another one (the kept shape filled in). A change is an index created or
dropped, a new label carrying the property the statement looks for, or
writes that make another pattern end the cheaper seed. The reference is
the same graph closed and reopened, asked with texts it has never seen
(trailing spaces make a new text and a new shape)."""
import pytest

N = 60
CITIES = ["Oslo", "Lima", "Pune", "Kyiv", "Quito", "Turku"]

# Each shape has one name literal, {0}; ORDER BY shapes compare in order.
SHAPES = [
    "FIND n.name, n.age FROM (n:Person {{name: '{0}'}})",
    "FIND n.name FROM (n:Person) WHERE n.name = '{0}'",
    "FIND n.name FROM (n:Person) WHERE n.city = 'Oslo' AND n.name != '{0}'",
    "FIND count(*) FROM (a:Person {{name: '{0}'}})-[:KNOWS]->(b)",
    "FIND a.name FROM (a:Person)-[:KNOWS]->(b:Person {{name: '{0}'}})",
    "FIND a.name FROM (a)-[:KNOWS]->(b {{name: '{0}'}})",
    "FIND b.name FROM (a:Person)-[:KNOWS]->(b) WHERE a.name = '{0}'",
    "FIND a.name FROM (a:Person {{city: 'Oslo'}})-[:KNOWS]->(b:Person {{name: '{0}'}})",
    "FIND DISTINCT c.name FROM (a:Person {{name: '{0}'}})-[:KNOWS]->(b)-[:KNOWS]->(c)",
    "FIND DISTINCT c.name FROM (a:Person {{name: '{0}'}})-[:KNOWS]->(b), (c:Person)-[:KNOWS]->(b)",
    "FIND DISTINCT b.name FROM (a:Person {{name: '{0}'}})-[:KNOWS]->{{1,3}}(b)",
    "FIND n.city, count(n) AS c FROM (n:Person) WHERE n.name != '{0}' GROUP BY n.city",
    "FIND n.name, n.age FROM (n:Person) WHERE n.name != '{0}' ORDER BY n.age DESC, n.name LIMIT 5",
]


def build(g, indexes):
    tx = g.begin_transaction()
    ids = [tx.add_node("Person", {"name": f"p{i}", "age": i % 7, "city": CITIES[i % 6]}) for i in range(N)]
    tx.commit()
    tx = g.begin_transaction()
    for i in range(N):
        tx.add_edge(ids[i], ids[(i + 1) % N], "KNOWS")
        tx.add_edge(ids[i], ids[(i * 7 + 3) % N], "KNOWS")
    tx.commit()
    for prop in indexes:
        g.execute_zql(f"CREATE INDEX ON Person({prop})")
    return ids


def new_label(g, ids):
    """Robot nodes carrying the names asked for, with KNOWS edges both ways."""
    tx = g.begin_transaction()
    for name in ("p3", "p11"):
        r = tx.add_node("Robot", {"name": name, "age": 1})
        tx.add_edge(r, ids[5], "KNOWS")
        tx.add_edge(ids[7], r, "KNOWS")
    tx.commit()


def flip_seed(g, ids):
    """Many more Persons named p3 and p11 (none in Oslo): the city end of a
    pattern becomes the cheaper seed."""
    tx = g.begin_transaction()
    for i in range(300):
        n = tx.add_node("Person", {"name": "p3" if i % 2 else "p11", "age": 2, "city": "Lima"})
        tx.add_edge(ids[i % N], n, "KNOWS")
    tx.commit()


def rewrite(g, ids):
    """Ages and cities moved, an edge removed by deleting its source's node."""
    for i in range(0, N, 4):
        g.upsert("Person", "name", {"name": f"p{i}", "age": (i * 3) % 11, "city": "Oslo"})
    g.execute_zql("DELETE (n:Person {name: 'p9'})")


CHANGES = {
    "create index": ([], lambda g, ids: g.execute_zql("CREATE INDEX ON Person(name)")),
    "drop index": (["name"], lambda g, ids: g.execute_zql("DROP INDEX Person_name")),
    "new label": (["name"], new_label),
    "seed flips": (["name", "city"], flip_seed),
    "rows rewritten": (["name"], rewrite),
}


def answer(g, text):
    result = g.execute_zql(text)
    columns = [c for c in result.query.columns if not c.endswith(".id")]
    rows = [tuple(row.get(c) for c in columns) for row in result]
    return columns, rows if "ORDER BY" in text else sorted(rows, key=repr)


def plan(g, text):
    return g.execute_zql("EXPLAIN " + text).explain


@pytest.mark.parametrize("change", list(CHANGES))
def test_statement_after_change_equals_fresh_graph(tmp_path, change):
    import zudizid

    indexes, apply = CHANGES[change]
    path = str(tmp_path / "g")
    g = zudizid.Graph.open(path)
    ids = build(g, indexes)
    before = {}
    for shape in SHAPES:
        text = shape.format("p3")
        for _ in range(2):
            answer(g, text)
            before[shape] = plan(g, text)
    apply(g, ids)
    reused = {(s, lit): (answer(g, s.format(lit)), plan(g, s.format(lit))) for s in SHAPES for lit in ("p3", "p11")}
    g.close()

    g = zudizid.Graph.open(path)
    try:
        for k, (shape, lit) in enumerate(reused):
            fresh_text = shape.format(lit) + " " * (k + 1)
            fresh = (answer(g, fresh_text), plan(g, fresh_text))
            assert reused[(shape, lit)] == fresh, (change, shape, lit)
    finally:
        g.close()
    # Each change moves some plan, or the kept statements were never put to the test.
    assert any(reused[(s, "p3")][1] != before[s] for s in SHAPES), change
    if change == "seed flips":
        flipped = SHAPES[7]
        assert reused[(flipped, "p3")][1] != before[flipped], "the change was meant to move the seed"
