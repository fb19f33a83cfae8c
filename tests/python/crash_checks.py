"""What a crash test checks after every reopen, besides the records it
expects: every hash, B-tree and full-text index answers as a scan of its
label does; an upsert keyed by a hash- or B-tree-indexed property, of a node
whose value no other node of its label has, with the node's own properties,
answers ("unchanged", that node) (what an acknowledged upsert re-run must
answer); and get_stats, get_label_count and get_edge_type_count equal what
ZQL finds.

    g = zudizid.Graph.open(path)
    check_answers_as_scan(g)

crash_rounds(ci) is the number of rounds a crash test runs: `ci`, unless
ZUDIZID_CRASH_ROUNDS names another."""
import os

SEARCH_LIMIT = 1000  # the most hits a full-text search returns
# A label of this many nodes is large enough that the planner seeks an
# index for an equality on it (a smaller one may be scanned, which would
# check nothing of the index).
SEEK_LABEL_MIN = 50
UPSERTS_MOST = 1000  # keyed upserts checked per index, spread over its label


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


def seeks(g, statement, name):
    """Whether the plan of `statement` seeks the index `name`."""
    plan = g.execute_zql("EXPLAIN " + statement).explain
    return "INDEX SEEK" in plan and name in plan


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
            statement = f"FIND n.id AS id FROM (n:{label}) WHERE n.{prop} = {literal(value)}"
            if len(covered) >= SEEK_LABEL_MIN:
                assert seeks(g, statement, name), f"{name}: no seek of {value!r}"
            found = {dict(r)["id"] for r in g.execute_zql(statement)}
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
        statement = f"FIND n.id AS id FROM (n:{label}) WHERE n.{prop} >= {lo} AND n.{prop} <= {hi}"
        if len(covered) >= SEEK_LABEL_MIN:
            assert seeks(g, statement, name), f"{name}: no seek of the range {lo}..{hi}"
        found = {dict(r)["id"] for r in g.execute_zql(statement)}
        assert found == covered, f"{name}: range {lo}..{hi} finds {len(found)} of {len(covered)}"


def node_properties(g, label):
    """{id: properties} of every node of `label`."""
    props = g.get_label_properties(label)
    columns = "".join(f", n.{p} AS p{i}" for i, p in enumerate(props))
    nodes = {}
    for row in g.execute_zql(f"FIND n.id AS id{columns} FROM (n:{label})"):
        row = dict(row)
        nodes[row["id"]] = {p: row[f"p{i}"] for i, p in enumerate(props) if row[f"p{i}"] is not None}
    return nodes


def check_keyed_upserts(g, name, label, prop, nodes):
    """Upserts keyed by `prop` of the nodes whose value of it is theirs alone
    (nor shared with a numeric twin, which "=" matches too) find the node
    and answer "unchanged"."""
    uses = {}
    for props in nodes.values():
        value = props.get(prop)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            value = float(value)
        uses[repr(value)] = uses.get(repr(value), 0) + 1
    keyed = []
    for node_id, props in nodes.items():
        value = props.get(prop)
        if value is None or value != value:  # absent, or NaN: no upsert finds it
            continue
        numeric = isinstance(value, (int, float)) and not isinstance(value, bool)
        if uses[repr(float(value) if numeric else value)] == 1:
            keyed.append((node_id, props))
    for node_id, props in keyed[::max(1, len(keyed) // UPSERTS_MOST)]:
        outcome = g.upsert(label, prop, props)
        assert outcome == ("unchanged", node_id), f"{name}: upsert of {props[prop]!r} answers {outcome}"


def check_answers_as_scan(g):
    # get_stats first, as the open left the schema summary.
    stats = g.get_stats()
    nodes = zql_count(g, "FIND count(n) AS c FROM (n)")
    edges = zql_count(g, "FIND count(e) AS c FROM (a)-[e]->(b)")
    assert (stats["total_nodes"], stats["total_edges"]) == (str(nodes), str(edges)), f"get_stats {stats}"
    total = 0
    for label in g.get_labels():
        count = g.get_label_count(label)
        assert count == zql_count(g, f"FIND count(n) AS c FROM (n:{label})"), f"label {label}"
        total += count
    assert total == zql_count(g, "FIND count(n) AS c FROM (n)"), "labels miss nodes"
    for edge_type in g.get_edge_types():
        count = g.get_edge_type_count(edge_type)
        assert count == zql_count(g, f"FIND count(e) AS c FROM (a)-[e:{edge_type}]->(b)"), f"edge type {edge_type}"
    indexes = g.list_indexes()
    for name, label, prop, kind in indexes:
        check_index(g, name, label, prop, kind)
    before = zql_count(g, "FIND count(n) AS c FROM (n)")
    for name, label, prop, kind in indexes:
        if kind in ("Hash", "BTree"):
            check_keyed_upserts(g, name, label, prop, node_properties(g, label))
    assert zql_count(g, "FIND count(n) AS c FROM (n)") == before, "the upserts wrote nodes"
