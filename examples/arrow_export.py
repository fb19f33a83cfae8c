"""Arrow export: nodes of a label and all edges as Arrow IPC streams, read
back with pyarrow when it is installed, else saved to files."""
import os
import tempfile

import zudizid

import packages


def main():
    with zudizid.Graph.in_memory() as graph:
        packages.load(graph)
        nodes, edges = graph.to_arrow_complete("Package")
        try:
            import pyarrow as pa
        except ImportError:
            with tempfile.TemporaryDirectory(prefix="zudizid-arrow-") as folder:
                for file, data in (("packages.arrow", nodes), ("depends.arrow", edges)):
                    with open(os.path.join(folder, file), "wb") as out:
                        out.write(data)
                print(f"pyarrow is not installed; {len(nodes)} + {len(edges)} bytes of Arrow IPC written and read by "
                      "no one (see docs/arrow.md for the JavaScript reader)")
            return
        node_table = pa.ipc.open_stream(nodes).read_all()
        edge_table = pa.ipc.open_stream(edges).read_all()
        print(node_table.schema)
        print(edge_table.schema)
        print(edge_table.num_rows, "edges")


if __name__ == "__main__":
    main()
