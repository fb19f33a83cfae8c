"""Full-text search: a full-text index on the package descriptions, then
words, boolean operators, phrases and a property filter through
Graph.search_hybrid."""
import zudizid

import packages


def main():
    with zudizid.Graph.in_memory() as graph:
        ids = packages.load(graph)
        name = {node: package for package, node in ids.items()}
        print(graph.create_index("Package", "description", "fulltext"))
        for text, where in (("library", None), ("package AND manager", None), ("package -manager", None),
                            ('"package manager"', None), ('"package manager"', {"section": "admin"}),
                            ('"package man"*', None)):
            hits = graph.search_hybrid(text=text, label="Package", props=where, k=10)
            print(f"{text:22} {str(where or ''):22}", sorted(name[h["node_id"]] for h in hits))


if __name__ == "__main__":
    main()
