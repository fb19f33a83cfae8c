"""Model test: random FIND statements over a random graph against SQLite over
the same data. The translation to SQL carries FIND's rules:

- a property is absent, Null or a value; a comparison with an absent side, or
  with arithmetic that has no value (over Null, or by zero), is false, while
  Null is a value that orders below every other and equals Null;
- numbers order before strings (SQLite's own order for untyped columns);
- ORDER BY puts rows lacking the column last ascending, first descending;
- grouped values keep their kind, groups come in value order, Null first.

Equality is only generated between integer expressions, so the model holds
whatever Int/Float equality says.

Expressions (arithmetic, unary minus, a function call: degree(n), 1 for every
P node) stand in projections, ORDER BY, aggregate arguments, HAVING and
WHERE; aggregates stand in ORDER BY and HAVING written out,
and every statement runs on the node road and, rewritten, on the single hop
(n:P)-[t:T]->(h:Q) (every P node has one edge to the hub; a grouping also
read from the hub, so that n is the far end) and on the path
machine (the hop with path_sum('w') >= 0 in WHERE, true for every edge):
each road must give SQLite's answer. ZQL_MODEL_STATEMENTS raises the count."""
import os
import random
import sqlite3

import pytest

import zudizid

N_NODES = 80
N_STATEMENTS = int(os.environ.get("ZQL_MODEL_STATEMENTS", "2000"))
KEYS = ["x", "y", "zz", "a b"]


def make_data(rnd):
    rows = []
    for i in range(N_NODES):
        def pick(values):
            r = rnd.random()
            return ("absent", None) if r < 0.15 else ("null", None) if r < 0.25 else ("value", rnd.choice(values))
        rows.append({
            "name": f"p{i:03d}",
            "a": pick(list(range(-5, 15))),
            "b": pick([k * 0.5 for k in range(-8, 20)]),
            # c is on every node (Null on some): min and max of it always have a value
            "c": ("null", None) if rnd.random() < 0.1 else ("value", rnd.randrange(6)),
            "k": pick(KEYS),
        })
    return rows


def zql_value(v):
    if isinstance(v, str):
        return f"'{v}'"
    return f"({v!r})" if v < 0 else repr(v)


@pytest.fixture(scope="module")
def model():
    rnd = random.Random(59)
    data = make_data(rnd)
    g = zudizid.Graph.in_memory()
    db = sqlite3.connect(":memory:")
    # Untyped columns: SQLite then compares numbers and texts without
    # converting either, numbers first.
    db.execute("CREATE TABLE p(name, a, a_has, b, b_has, c, c_has, k, k_has)")
    for row in data:
        props = [f"name: '{row['name']}'"]
        sql = [row["name"]]
        for p in "abck":
            state, v = row[p]
            if state != "absent":
                props.append(f"{p}: {'null' if state == 'null' else repr(v) if p != 'k' else zql_value(v)}")
            sql += [v, int(state != "absent")]
        g.execute_zql(f"ADD (n:P {{{', '.join(props)}}})")
        db.execute("INSERT INTO p VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", sql)
    # The pattern roads: one edge from every P node to the hub.
    tx = g.begin_transaction()
    hub = tx.add_node("Q", {"name": "hub"})
    tx.commit()
    ids = [r["n"] for r in g.execute_zql("FIND n FROM (n:P)")]
    tx = g.begin_transaction()
    for i, node in enumerate(ids):
        tx.add_edge(node, hub, "T", {"w": i % 2 if i % 3 else float(i % 2)})
    tx.commit()
    yield g, db, rnd
    g.close()


# ---- expressions: (zql, sql value, sql "has a value", kind)

def has_value(col):
    return f"({col}_has = 1)"


def numeric(rnd, depth, ints_only):
    r = rnd.random()
    if depth == 0 or r < 0.35:
        props = ["a", "c"] if ints_only else ["a", "b", "c"]
        if rnd.random() < 0.7:
            p = rnd.choice(props)
            # a Null property is a value, but no number: arithmetic over it
            # has none
            return f"n.{p}", p, has_value(p), "int" if p != "b" else "num"
        if not ints_only and rnd.random() < 0.15:
            # a function call: every P node has one edge, to the hub
            return "degree(n)", "1.0", "1", "num"
        if ints_only or rnd.random() < 0.6:
            v = rnd.randrange(-4, 12)
            return zql_value(v), zql_value(v), "1", "int"
        v = rnd.randrange(-6, 20) * 0.5
        return zql_value(v), zql_value(v), "1", "num"
    if r < 0.45:
        z, s, h, kind = numeric(rnd, depth - 1, ints_only)
        return f"-({z})", f"(-({s}))", f"({h} AND {s} IS NOT NULL)", kind
    ops = ["+", "-", "*"] + ([] if ints_only else ["/"])
    op = rnd.choice(ops)
    lz, ls, lh, lk = numeric(rnd, depth - 1, ints_only)
    rz, rs, rh, rk = numeric(rnd, depth - 1, ints_only)
    kind = "int" if lk == rk == "int" and op != "/" else "num"
    has = f"({lh} AND {rh} AND {ls} IS NOT NULL AND {rs} IS NOT NULL)"
    if op == "/":
        return f"({lz} / {rz})", f"(CAST({ls} AS REAL) / {rs})", f"({has} AND {rs} != 0)", "num"
    return f"({lz} {op} {rz})", f"({ls} {op} {rs})", has, kind


def cmp3(ls, rs):
    # FIND's order with Null lowest, in SQL (where Null is SQL NULL).
    return (f"(CASE WHEN {ls} IS NULL AND {rs} IS NULL THEN 0 WHEN {ls} IS NULL THEN -1 WHEN {rs} IS NULL THEN 1 "
            f"WHEN {ls} < {rs} THEN -1 WHEN {ls} > {rs} THEN 1 ELSE 0 END)")


SQL_OP = {"=": "=", "!=": "!=", "<": "<", "<=": "<=", ">": ">", ">=": ">="}


def comparison(rnd):
    r = rnd.random()
    if r < 0.2:
        op = rnd.choice(list(SQL_OP))
        lit = rnd.choice(KEYS + ["b", "zzz"])
        return f"n.k {op} '{lit}'", f"({has_value('k')} AND {cmp3('k', repr(lit))} {SQL_OP[op]} 0)"
    if r < 0.3:
        p = rnd.choice("abck")
        op = rnd.choice(["=", "!="])
        return f"n.{p} {op} null", f"({has_value(p)} AND {cmp3(p, 'NULL')} {op} 0)"
    ints_only = rnd.random() < 0.5
    op = rnd.choice(list(SQL_OP) if ints_only else ["<", "<=", ">", ">="])
    lz, ls, lh, _ = numeric(rnd, 2, ints_only)
    rz, rs, rh, _ = numeric(rnd, 1, ints_only)
    return f"{lz} {op} {rz}", f"({lh} AND {rh} AND {cmp3(ls, rs)} {SQL_OP[op]} 0)"


def condition(rnd, depth=2):
    r = rnd.random()
    if depth == 0 or r < 0.4:
        return comparison(rnd)
    if r < 0.5:
        z, s = condition(rnd, depth - 1)
        return f"!({z})", f"(NOT {s})"
    lz, ls = condition(rnd, depth - 1)
    rz, rs = condition(rnd, depth - 1)
    op = rnd.choice(["AND", "OR"])
    return f"({lz} {op} {rz})", f"({ls} {op} {rs})"


def where(rnd):
    if rnd.random() < 0.15:
        return "", ""
    z, s = condition(rnd)
    return f" WHERE {z}", f" WHERE COALESCE({s}, 0)"


def limit(rnd):
    if rnd.random() < 0.6:
        return ""
    n = rnd.randrange(0, 12)
    return f" LIMIT {n}" + (f" OFFSET {rnd.randrange(0, 8)}" if rnd.random() < 0.5 else "")


def sql_limit(zql_limit):
    if not zql_limit:
        return ""
    parts = zql_limit.split()
    return f" LIMIT {parts[1]}" + (f" OFFSET {parts[3]}" if len(parts) > 2 else "")


# ---- statements: (zql, sql, columns, ordered)

COLUMNS = ["n.name", "n.a", "n.b", "n.c", "n.k"]


def row_statement(rnd):
    wz, ws = where(rnd)
    if rnd.random() < 0.3:
        return (f"FIND n.name, n.a, n.b, n.c, n.k FROM (n:P){wz}",
                f"SELECT name, a, b, c, k FROM p{ws}", COLUMNS, False)
    items_z, items_s = [], []
    for p in rnd.sample("abck", rnd.randrange(1, 3)):
        desc = rnd.random() < 0.5
        items_z.append(f"n.{p}{' DESC' if desc else ''}")
        # absent last ascending (first descending); Null lowest among values
        items_s.append(f"({p}_has = 0){' DESC' if desc else ''}, {p}{' DESC' if desc else ''}")
    lim = limit(rnd)
    return (f"FIND n.name, n.a, n.b, n.c, n.k FROM (n:P){wz} ORDER BY {', '.join(items_z)}, n.name{lim}",
            f"SELECT name, a, b, c, k FROM p{ws} ORDER BY {', '.join(items_s)}, name{sql_limit(lim)}", COLUMNS, True)


def group_statement(rnd):
    wz, ws = where(rnd)
    having_z, having_s = "", ""
    r = rnd.random()
    if r < 0.3:
        x = rnd.randrange(0, 20)
        having_z, having_s = f" HAVING c > {x}", f" HAVING count(*) > {x}"
    elif r < 0.5:
        x = rnd.randrange(-10, 40)
        having_z, having_s = f" HAVING s >= {x} AND c > 1", f" HAVING total(a) >= {x} AND count(*) > 1"
    explicit = rnd.random() < 0.7
    group = " GROUP BY n.k" if explicit else ""
    cols = ["n.k", "c", "s", "lo", "hi", "m"]
    select = "SELECT k, count(*), total(a), min(c), max(c), avg(b) FROM p"
    if rnd.random() < 0.4:
        lim = limit(rnd)
        return (f"FIND n.k, count(n) AS c, sum(n.a) AS s, min(n.c) AS lo, max(n.c) AS hi, avg(n.b) AS m "
                f"FROM (n:P){wz}{group}{having_z if explicit else ''} ORDER BY c DESC, n.k{lim}",
                f"{select}{ws} GROUP BY k{having_s if explicit else ''} ORDER BY count(*) DESC, k{sql_limit(lim)}",
                cols, True)
    return (f"FIND n.k, count(n) AS c, sum(n.a) AS s, min(n.c) AS lo, max(n.c) AS hi, avg(n.b) AS m "
            f"FROM (n:P){wz}{group}{having_z if explicit else ''}",
            f"{select}{ws} GROUP BY k{having_s if explicit else ''} ORDER BY k", cols, True)


def other_statement(rnd):
    wz, ws = where(rnd)
    if rnd.random() < 0.5:
        return (f"FIND DISTINCT n.k FROM (n:P){wz}", f"SELECT DISTINCT k FROM p{ws}", ["n.k"], False)
    return (f"FIND count(n) AS c, sum(n.b) AS s FROM (n:P){wz}", f"SELECT count(*), total(b) FROM p{ws}",
            ["c", "s"], True)


def value_expr(rnd, ints_only):
    """An expression as a FIND column: (zql, sql value or NULL, sql "has a value")."""
    z, s, h, _ = numeric(rnd, 2, ints_only)
    if z == "degree(n)":
        # an algorithm call standing alone as a column groups the node road's
        # rows (one per node, absent keys as null): kept inside arithmetic
        z, s = "(degree(n) * 1)", "(1.0 * 1)"
    return z, f"(CASE WHEN {h} THEN {s} END)", h


def expr_statement(rnd):
    wz, ws = where(rnd)
    finds_z, finds_s, cols = ["n.name"], ["name"], ["n.name"]
    for i in range(rnd.randrange(1, 3)):
        z, s, _ = value_expr(rnd, rnd.random() < 0.5)
        finds_z.append(f"{z} AS e{i}")
        finds_s.append(s)
        cols.append(f"e{i}")
    items_z, items_s = [], []
    for _ in range(rnd.randrange(1, 3)):
        desc = " DESC" if rnd.random() < 0.5 else ""
        z, s, h = value_expr(rnd, rnd.random() < 0.5)
        items_z.append(f"{z}{desc}")
        # absent last ascending (first descending)
        items_s.append(f"(CASE WHEN {h} THEN 0 ELSE 1 END){desc}, {s}{desc}")
    lim = limit(rnd)
    return (f"FIND {', '.join(finds_z)} FROM (n:P){wz} ORDER BY {', '.join(items_z)}, n.name{lim}",
            f"SELECT {', '.join(finds_s)} FROM p{ws} ORDER BY {', '.join(items_s)}, name{sql_limit(lim)}", cols, True)


def aggregate_expr_statement(rnd):
    # integer arguments: sums are exact in any order
    wz, ws = where(rnd)
    (sz, ss, _), (az, as_, _) = value_expr(rnd, True), value_expr(rnd, True)
    return (f"FIND n.k, sum({sz}) AS s, avg({az}) AS m, count(n) AS c FROM (n:P){wz} GROUP BY n.k "
            f"ORDER BY c DESC, n.k",
            f"SELECT k, total({ss}), avg({as_}), count(*) FROM p{ws} GROUP BY k ORDER BY count(*) DESC, k",
            ["n.k", "s", "m", "c"], True)


def exact_expr(rnd):
    """A numeric expression whose sums are exact in any order (no division)."""
    while True:
        z, s, h = value_expr(rnd, False)
        if "/" not in z:
            return z, s, h


SCORED = [("degree(n)", "1.0"), ("-degree(n)", "-1.0"), ("(degree(n) * 2 + 3)", "5.0"), ("-(degree(n) - 4)", "3.0")]


def group_order_statement(rnd):
    # Aggregates written out in ORDER BY and HAVING (not by alias), over
    # expression arguments; min and max over an algorithm call, which has a
    # value on every node. (HAVING admits properties inside an aggregate
    # only when they are grouped.)
    wz, ws = where(rnd)
    (sz, ss, _), (az, as_, _) = exact_expr(rnd), exact_expr(rnd)
    (mz, ms), (xz, xs) = rnd.choice(SCORED), rnd.choice(SCORED)
    desc = rnd.random() < 0.5
    order_z, order_s = rnd.choice([
        (f"count(n){' DESC' if desc else ''}", f"count(*){' DESC' if desc else ''}"),
        ("-count(n)", "-count(*)"),
        (f"sum({sz}){' DESC' if desc else ''}", f"total({ss}){' DESC' if desc else ''}"),
        (f"-sum({sz}) + count(n)", f"-total({ss}) + count(*)"),
    ])
    having_z, having_s = "", ""
    if rnd.random() < 0.5:
        x = rnd.randrange(-5, 15)
        having_z, having_s = rnd.choice([
            (f" HAVING count(n) + 1 > {x}", f" HAVING count(*) + 1 > {x}"),
            (f" HAVING -count(n) * 2 <= {zql_value(-x)}", f" HAVING -count(*) * 2 <= {zql_value(-x)}"),
            (f" HAVING max({xz}) * count(n) >= {x}", f" HAVING max({xs}) * count(*) >= {x}"),
        ])
    lim = limit(rnd)
    return (f"FIND n.k, sum({sz}) AS s, avg({az}) AS m, min({mz}) AS lo, max({xz}) AS hi, count(n) AS c "
            f"FROM (n:P){wz} GROUP BY n.k{having_z} ORDER BY {order_z}, n.k{lim}",
            f"SELECT k, total({ss}), avg({as_}), min({ms}), max({xs}), count(*) FROM p{ws} GROUP BY k{having_s} "
            f"ORDER BY {order_s}, k{sql_limit(lim)}",
            ["n.k", "s", "m", "lo", "hi", "c"], True)


def count_order_statement(rnd):
    # Groups ordered by a count that no column gives, the count projected
    # or not.
    wz, ws = where(rnd)
    d = " DESC" if rnd.random() < 0.5 else ""
    lim = limit(rnd)
    projected = rnd.random() < 0.5
    return (f"FIND n.k{', count(*) AS c' if projected else ''} FROM (n:P){wz} GROUP BY n.k "
            f"ORDER BY count(n){d}, n.k{lim}",
            f"SELECT k{', count(*)' if projected else ''} FROM p{ws} GROUP BY k ORDER BY count(*){d}, k{sql_limit(lim)}",
            ["n.k", "c"] if projected else ["n.k"], True)


HOP = "FROM (n:P)-[t:T]->(h:Q)"
# The hop read from the hub: n is its far end, so a grouping by n's values
# groups far nodes.
FAR = "FROM (h:Q)<-[t:T]-(n:P)"


def on_roads(zql):
    """The statement on each road that takes it: node, single hop (both ways
    for a grouping), path machine."""
    out = {"node": zql, "hop": zql.replace("FROM (n:P)", HOP)}
    if "GROUP BY" in zql:
        out["far"] = zql.replace("FROM (n:P)", FAR)
    if "GROUP BY" not in zql and "count(" not in zql:  # the path machine takes no aggregates
        path = zql.replace("FROM (n:P)", HOP)
        path = (path.replace(" WHERE ", " WHERE path_sum('w') >= 0 AND ", 1) if " WHERE " in path
                else path.replace(HOP, HOP + " WHERE path_sum('w') >= 0"))
        out["path"] = path
    return out


def sort_key(row):
    return tuple((v is None, type(v).__name__ == "str", v if v is not None else 0) for v in row)


def test_find_agrees_with_sqlite(model):
    g, db, rnd = model
    makers = ([row_statement] * 5 + [group_statement] * 3 + [other_statement] * 2 + [expr_statement] * 4 +
              [aggregate_expr_statement] * 2 + [group_order_statement] * 2 + [count_order_statement])
    mismatches = []
    for _ in range(N_STATEMENTS):
        zql, sql, columns, ordered = rnd.choice(makers)(rnd)
        want = [tuple(r) for r in db.execute(sql)]
        for road, statement in on_roads(zql).items():
            try:
                got = [tuple(row.get(c) for c in columns) for row in g.execute_zql(statement)]
            except RuntimeError as e:
                raise AssertionError(f"{road}: {statement}") from e
            # groups of the hop road come in arrival order unless ORDER BY says
            if not ordered or (road != "node" and "ORDER BY" not in statement):
                got, expected = sorted(got, key=sort_key), sorted(want, key=sort_key)
            else:
                expected = want
            if got != expected:
                mismatches.append((road, statement, sql, got[:5], expected[:5]))
    assert not mismatches, f"{len(mismatches)} runs differ; first: {mismatches[0]}"
