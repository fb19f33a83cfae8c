// WriteOp: one single write operation sent to the write applier (or applied
// directly when it has ended).
//
// Durability: a node or edge delete is logged as a commit of its own (Begin,
// the delete, Commit) in the group's one append, before it is applied, so it
// is durable once answered; the replay at open applies what it reads from
// the log as commits (Committer::apply_logged), not as write operations.
// The other writes are not logged: the groups of puts come from the Turtle
// import, which flushes the store before it reports success, and the
// property-index entries follow the records, whose commits are logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "storage/node.h"
#include "storage/property_value.h"

namespace zudizid::storage {
class PreparedNodePuts;  // storage/prepared_node_puts.h
}  // namespace zudizid::storage

namespace zudizid::commit {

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
    std::shared_ptr<const storage::PreparedNodePuts> prepared = nullptr;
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
  // False for a write that is already in the log.
  bool log = true;
};

// Attaches the storage::PreparedNodePuts of its group to a PutNodes
// operation; any other operation is left as it is. The applier stages a
// prepared group exactly as an unprepared one (it prepares that itself): a
// sender that prepares while its previous group is applied keeps this work
// off the applier, which every writer waits for.
//
//   WriteOp op{WriteOp::PutNodes{std::move(nodes)}};
//   prepare_put_nodes(op);          // on the sender's thread
//   graph.send_write(std::move(op));
void prepare_put_nodes(WriteOp& op);

}  // namespace zudizid::commit
