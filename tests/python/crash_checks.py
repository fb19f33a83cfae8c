"""What a crash test checks after every reopen, besides the records it
expects: every hash, B-tree and full-text index answers as a scan of its
label does, and get_label_count / get_edge_type_count equal what ZQL finds.

    g = zudizid.Graph.open(path)
    check_answers_as_scan(g)

crash_rounds(ci) is the number of rounds a crash test runs: `ci`, unless
ZUDIZID_CRASH_ROUNDS names another."""
import os

SEARCH_LIMIT = 1000  # the most hits a full-text search returns


def crash_rounds(ci):
    n = int(os.environ.get("ZUDIZID_CRASH_ROUNDS") or 0)
    return n if n > 0 else ci


def zql_count(g, text):
    (row,) = [dict(r) for r in g.execute_zql(text)]
    (value,) = row.values()
    return value


def literal(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    return repr(value)


def check_index(g, name, label, prop, kind):
    """The index `name` on (label, prop) answers as the label's scan does."""
    by_value = {}
    for row in g.execute_zql(f"FIND n.id AS id, n.{prop} AS v FROM (n:{label})"):
        row = dict(row)
        if row["v"] is not None:
            by_value.setdefault((type(row["v"]).__name__, row["v"]), set()).add(row["id"])
    covered = set().union(*by_value.values()) if by_value else set()
    for (_, value), ids in by_value.items():
        if kind in ("Hash", "BTree"):
            found = {dict(r)["id"] for r in g.execute_zql(
                f"FIND n.id AS id FROM (n:{label}) WHERE n.{prop} = {literal(value)}")}
            assert found == ids, f"{name}: seek of {value!r} finds {len(found)} of {len(ids)}"
        elif kind == "FullText" and isinstance(value, str):
            hits = {h["node_id"] for h in g.search_hybrid(text=value, k=SEARCH_LIMIT, text_index=name)}
            if len(ids) < SEARCH_LIMIT:
                assert ids <= hits, f"{name}: search of {value!r} misses {len(ids - hits)}"
            else:
                assert len(hits) == SEARCH_LIMIT, f"{name}: search of {value!r} finds {len(hits)}"
            assert hits <= covered, f"{name}: search of {value!r} finds nodes outside the label"
    ints = [v for (t, v) in by_value if t == "int"]
    if kind == "BTree" and ints and len(ints) == len(by_value):
        lo, hi = min(ints), max(ints)
        found = {dict(r)["id"] for r in g.execute_zql(
            f"FIND n.id AS id FROM (n:{label}) WHERE n.{prop} >= {lo} AND n.{prop} <= {hi}")}
        assert found == covered, f"{name}: range {lo}..{hi} finds {len(found)} of {len(covered)}"


def check_answers_as_scan(g):
    total = 0
    for label in g.get_labels():
        count = g.get_label_count(label)
        assert count == zql_count(g, f"FIND count(n) AS c FROM (n:{label})"), f"label {label}"
        total += count
    assert total == zql_count(g, "FIND count(n) AS c FROM (n)"), "labels miss nodes"
    for edge_type in g.get_edge_types():
        count = g.get_edge_type_count(edge_type)
        assert count == zql_count(g, f"FIND count(e) AS c FROM (a)-[e:{edge_type}]->(b)"), f"edge type {edge_type}"
    for name, label, prop, kind in g.list_indexes():
        check_index(g, name, label, prop, kind)
