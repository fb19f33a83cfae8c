"""similar_to and hybrid in a ZQL WHERE find their reference node by its
name however the node was written: bulk-loaded nodes keep no property index
entries, yet they are found."""
import pytest

import zudizid


def write(g, how, name, text, vector):
    if how == "transaction":
        tx = g.begin_transaction()
        node_id = tx.add_node("Doc", {"name": name, "body": text})
        tx.commit()
    else:
        loader = g.bulk_loader(100)
        node_id = loader.add_node("Doc", {"name": name, "body": text})
        loader.finish()
    g.add_node_embedding(node_id, vector, "m")


@pytest.mark.parametrize("how", ["transaction", "bulk"])
def test_reference_node_found_for_every_write_path(tmp_path, how):
    g = zudizid.Graph.open(str(tmp_path / "g"))
    try:
        for name, text, vec in [
            ("alpha", "red apple", [1.0, 0.0, 0.0]),
            ("beta", "green apple", [0.9, 0.1, 0.0]),
            ("gamma", "blue sky", [0.0, 0.0, 1.0]),
        ]:
            write(g, how, name, text, vec)
        g.create_index("Doc", "body", "fulltext")
        rows = g.execute_zql("FIND n.name FROM (n:Doc) WHERE similar_to(n, 'alpha', 'm') LIMIT 2")
        assert sorted(r["n.name"] for r in rows) == ["alpha", "beta"]
        rows = g.execute_zql("FIND n.name FROM (n:Doc) WHERE hybrid(n, 'apple', 'alpha', 'm') LIMIT 2")
        assert sorted(r["n.name"] for r in rows) == ["alpha", "beta"]
        with pytest.raises(Exception, match="similar_to: reference node 'delta' not found"):
            g.execute_zql("FIND n.name FROM (n:Doc) WHERE similar_to(n, 'delta', 'm')")
    finally:
        g.close()
