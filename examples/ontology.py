"""Turtle import, taxonomy queries with instanceOf, and the EL reasoner fed
with the imported class hierarchy."""
import zudizid

TURTLE = """
@prefix : <http://example.org/debian#> .
@prefix owl: <http://www.w3.org/2002/07/owl#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
:Software a owl:Class .
:Package rdfs:subClassOf :Software .
:Library rdfs:subClassOf :Package .
:SharedLibrary rdfs:subClassOf :Library .
:libc6 a :SharedLibrary ; :version "2.36" .
:apt a :Package ; :version "2.6.1" .
"""


def main():
    with zudizid.Graph.in_memory() as graph:
        print(graph.import_turtle(TURTLE))
        for cls in ("Software", "Library"):
            rows = graph.execute_zql(f"FIND n.iri FROM (n) WHERE instanceOf(n, '{cls}')")
            print(f"instances of {cls}:", sorted(r["n.iri"] for r in rows))
        reasoner = zudizid.ELReasoner()
        label_of = {}  # class node id -> class name; individuals (which carry an iri) are left out
        for label in graph.get_labels():
            for row in graph.execute_zql(f"FIND c, c.iri FROM (c:{label})"):
                if "c.iri" not in row:
                    reasoner.register_class(row["c"], label)
                    label_of[row["c"]] = label
        for row in graph.execute_zql("FIND a, b FROM (a)-[:subClassOf]->(b)"):
            reasoner.assert_subclass(row["a"], row["b"])
        reasoner.classify_all()
        shared = next(node for node, label in label_of.items() if label == "SharedLibrary")
        print("SharedLibrary is below:", sorted({label_of[c] for c in reasoner.superclasses(shared)}))
        print("derived pairs:", reasoner.derived_count())


if __name__ == "__main__":
    main()
