"""A program that uses the module's API as a newcomer would, for the type
checkers to read. Exactly two lines are wrong, each marked so at its end;
at run time both raise, and everything else runs."""
from typing import TYPE_CHECKING

import zudizid

if TYPE_CHECKING:
    from zudizid import Value


def first_name(result: zudizid.ZqlResult) -> str:
    for row in result:
        return str(row["p.name"])
    return ""


with zudizid.Graph.in_memory() as graph:
    tx = graph.begin_transaction("serializable")
    raw: "Value" = b"\x00\x01"
    alice = tx.add_node("Person", {"name": "Alice", "age": 31, "photo": raw, "score": 0.5, "nick": None})
    bob = tx.add_node("Person", {"name": "Bob", "tags": [1, 2]})
    tx.add_edge(alice, bob, "KNOWS", {"since": 2020})
    tx.commit()
    name: str = graph.create_index("Person", "name", "btree")
    try:
        graph.create_index("Person", "age", "taxonomy")  # wrong: not an index kind
    except ValueError:
        pass
    stats = graph.get_stats()
    degree: float = float(stats["avg_degree"])
    result = graph.execute_zql("FIND p.name FROM (p:Person) WHERE p.age > 30")
    assert result.kind == "query" and result.query is not None and first_name(result) == "Alice"
    columns: list[str] = result.query.columns
    outcome, node_id = graph.upsert("Person", "name", {"name": "Carol"}, vector=[0.1, 0.2], model="m")
    hits = graph.knn_nodes([0.1, 0.2], 1, "m")
    best_id, distance = hits[0]
    with graph.bulk_loader(100) as loader:
        loader.add_node("City", {"name": "Oslo", "people": 700000})
    found = graph.search_hybrid(vector=[0.1, 0.2], model="m", k=3, props={"name": "Carol"})
    indexes: list[tuple[str, str, str, str]] = graph.list_indexes()
    tx2 = graph.begin_transaction()
    try:
        tx2.add_node("Person", {"address": {"city": "Oslo"}})  # wrong: a dict is no property value
    except TypeError:
        tx2.rollback()
    reasoner = zudizid.ELReasoner()
    reasoner.register_class(alice, "Person")
    derived: list[zudizid.Inference] = reasoner.classify_all()
    print(name, degree, columns, outcome, node_id == best_id, len(found), len(indexes), len(derived))
