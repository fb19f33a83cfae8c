// PreparedNodes: what staging a group of node puts (WriteOp::PutNodes)
// computes before it reads the store, done ahead of the write applier.
//
//   WriteOp op{WriteOp::PutNodes{std::move(nodes)}};
//   prepare_put_nodes(op);          // on the sender's thread
//   graph.send_write(std::move(op));
//
// The applier stages a prepared group exactly as an unprepared one (it
// prepares that itself): the same keys, the same record bytes, the same
// errors. A sender that prepares while its previous group is applied keeps
// this work off the applier, which every writer waits for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commit/write_op.h"
#include "kv/kelm.h"

namespace zudizid::commit {

struct PreparedNodes {
  // Per node, in order: its record key, and its record as stored (none: it
  // does not encode; staging encodes it again and fails as it would).
  std::vector<std::string> record_keys;
  std::vector<std::optional<kelm::IVec>> records;
  // The property-index key of every property, node after node, each node's
  // properties in their order (empty: the value is not indexed); node i's
  // keys are [first_list[i], first_list[i + 1]).
  std::vector<std::string> list_keys;
  std::vector<size_t> first_list;
  // Every record key and list key in ascending key order: i below
  // record_keys.size() names record_keys[i], any other list_keys[i - that].
  std::vector<uint32_t> read_order;

  // Whether this describes `nodes` (one entry per node).
  bool fits(std::span<const Node> nodes) const {
    return record_keys.size() == nodes.size() && first_list.size() == nodes.size() + 1;
  }
  std::span<const std::string> lists_of(size_t node) const {
    return std::span(list_keys).subspan(first_list[node], first_list[node + 1] - first_list[node]);
  }
};

PreparedNodes prepare_nodes(std::span<const Node> nodes);

// Attaches prepare_nodes of the group to a PutNodes operation; any other
// operation is left as it is.
void prepare_put_nodes(WriteOp& op);

}  // namespace zudizid::commit
