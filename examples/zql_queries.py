"""ZQL in a few statements: write with ADD, read with FIND over patterns,
quantified paths and aggregates, change with UPDATE, explain a plan, export
CSV. Run: PYTHONPATH=build/src/python:examples python3 examples/zql_queries.py"""
import zudizid

import packages


def show(graph, text):
    print(f"\n> {text}")
    for row in graph.execute_zql(text):
        print("  ", {k: v for k, v in row.items() if k != "n.id"})


def main():
    with zudizid.Graph.in_memory() as graph:
        packages.load(graph)
        print(graph.execute_zql("ADD (p:Package {name: 'nala', section: 'admin', installed_size: 900})").summary)
        show(graph, "FIND n.name FROM (n:Package) WHERE n.section = 'admin' AND n.installed_size > 1000 ORDER BY n.name")
        show(graph, "FIND a.name FROM (a:Package)-[:DEPENDS]->(b:Package {name: 'libc6'}) ORDER BY a.name")
        show(graph, "FIND DISTINCT a.name FROM (a:Package)-[:DEPENDS]->{1,3}(b:Package {name: 'apt'}) ORDER BY a.name")
        show(graph, "FIND n.section, count(*) AS packages FROM (n:Package) ORDER BY packages DESC")
        print(graph.execute_zql("UPDATE (p:Package {name: 'nala'}) SET p.version = '0.12'").summary)
        graph.execute_zql("CREATE INDEX ON Package(name)")
        print(graph.execute_zql("EXPLAIN FIND n.version FROM (n:Package) WHERE n.name = 'nala'").explain)
        print(graph.execute_zql("FIND n.name, n.version FROM (n:Package) WHERE n.section = 'libs' "
                                "ORDER BY n.name EXPORT CSV").content)


if __name__ == "__main__":
    main()
