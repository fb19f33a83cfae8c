"""Graph algorithms from ZQL: PageRank, degree, betweenness, communities and
shortest paths over the package dependency graph."""
import zudizid

import packages


def main():
    with zudizid.Graph.in_memory() as graph:
        ids = packages.load(graph)
        print("PageRank, top 5 (scores sum to less than 1: no dangling mass):")
        for row in graph.execute_zql("FIND n.name, pagerank(n) AS pr FROM (n:Package) ORDER BY pr DESC LIMIT 5"):
            print(f"  {row['n.name']:16} {row['pr']:.4f}")
        q = "FIND n.name, degree(n) AS d, betweenness(n) AS b FROM (n:Package) ORDER BY b DESC LIMIT 3"
        for row in graph.execute_zql(q):
            print(f"  {row['n.name']:16} degree {row['d']:.0f} betweenness {row['b']:.3f}")
        communities = {}
        for row in graph.execute_zql("FIND n.name, leiden(n) AS c FROM (n:Package)"):
            communities.setdefault(row["c"], []).append(row["n.name"])
        print("Leiden (CPM, gamma 0.1):", sorted(sorted(c) for c in communities.values()))
        q = f"FIND shortestPath('{ids['synaptic']}', '{ids['zlib1g']}') AS hops FROM (n:Package) LIMIT 1"
        print("synaptic -> zlib1g hops:", graph.execute_zql(q)[0]["hops"])


if __name__ == "__main__":
    main()
