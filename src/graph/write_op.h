// WriteOp: one single write operation sent to the write applier (or applied
// directly when it has ended). Not logged: only commits reach the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "storage/node.h"
#include "storage/property_value.h"

namespace zudizid::graph {

struct PreparedNodes;  // graph/prepared_nodes.h

struct WriteOp {
  // Adds or replaces the current record; unless `skip_indexing`, the
  // property index and the secondary indexes drop the replaced record's
  // entries and take the new ones.
  struct PutNode {
    Node node;
    bool skip_indexing = false;
  };
  // Several node puts staged into one store batch: stored as the same puts
  // sent one by one would leave them, applied all or none.
  struct PutNodes {
    std::vector<Node> nodes;
    // Optional: the group's keys and records computed ahead by the sender
    // (prepare_put_nodes); without it the applier computes them.
    std::shared_ptr<const PreparedNodes> prepared = nullptr;
  };
  // Adds (or re-puts) an edge; its next version is valid from `timestamp`.
  struct PutEdge {
    Edge edge;
    uint64_t timestamp = 0;
  };
  // Several edge puts staged in order into one store batch: stored as the
  // same puts sent one by one would leave them, applied all or none.
  struct PutEdges {
    std::vector<PutEdge> edges;
  };
  // Deletes a node with its incident edges.
  struct DeleteNode {
    Uuid node_id;
  };
  // Deletes an edge, closing its version at `timestamp`.
  struct DeleteEdge {
    Uuid edge_id;
    uint64_t timestamp = 0;
  };
  struct IndexProperty {
    std::string property;
    PropertyValue value;
    Uuid node_id;
  };
  struct UnindexProperty {
    std::string property;
    PropertyValue value;
    Uuid node_id;
  };

  std::variant<PutNode, PutNodes, PutEdge, PutEdges, DeleteNode, DeleteEdge, IndexProperty, UnindexProperty> op;
};

}  // namespace zudizid::graph
