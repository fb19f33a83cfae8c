"""Vectors: store embeddings under a model name, find nearest neighbours,
and fuse a text search with a vector search by reciprocal rank."""
import zudizid

import packages

# Toy 3-d "embeddings": (management, libraries, security)
VECTORS = {"apt": [0.9, 0.1, 0.1], "dpkg": [0.8, 0.2, 0.0], "aptitude": [0.9, 0.0, 0.1],
           "libc6": [0.1, 0.9, 0.0], "zlib1g": [0.0, 0.8, 0.1], "unattended-upgrades": [0.3, 0.0, 0.9]}


def main():
    with zudizid.Graph.in_memory() as graph:
        ids = packages.load(graph)
        name = {node: package for package, node in ids.items()}
        for package, vector in VECTORS.items():
            graph.add_node_embedding(ids[package], vector, "toy-3d")
        print("nearest to a library-like vector:")
        for node, distance in graph.knn_nodes([0.0, 1.0, 0.0], 3, "toy-3d"):
            print(f"  {name[node]:12} cosine distance {distance:.3f}")
        graph.create_index("Package", "description", "fulltext")
        print("hybrid 'package' + security-like vector:")
        for hit in graph.search_hybrid(text="package", vector=[0.2, 0.0, 1.0], model="toy-3d", k=4):
            print(f"  {name[hit['node_id']]:20} score {hit['score']:.5f} text {hit['text_rank']} vector {hit['vector_rank']}")


if __name__ == "__main__":
    main()
