// SnapshotReader: the committed state a transaction reads and a
// Serializable commit validates against. The graph implements it over its
// stored records; tests give their own.
//
// Every read sees committed data only, as it is when the call runs, except
// get_node_version_at, which reads the node as of a timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "transaction/types.h"

namespace zudizid::transaction {

class SnapshotReader {
 public:
  virtual ~SnapshotReader() = default;

  // The current record of a node; NodeNotFound when there is none.
  virtual DbResult<Node> get_node(const NodeId& id) = 0;
  // Current nodes whose label equals `label` byte for byte.
  virtual DbResult<std::vector<Node>> get_nodes_by_label(std::string_view label) = 0;
  // Those of get_nodes_by_label's nodes whose property `property` equals
  // `value` (PropertyValue equality), in its order; it fails where
  // get_nodes_by_label fails. The default filters get_nodes_by_label.
  virtual DbResult<std::vector<Node>> get_nodes_by_property(std::string_view label, std::string_view property,
                                                            const PropertyValue& value);
  // The node as of timestamp `t` (time travel over its versions).
  virtual DbResult<Node> get_node_version_at(const NodeId& id, std::uint64_t t) = 0;
  // Commit timestamp of the node's last committed write, if any.
  virtual std::optional<std::uint64_t> last_commit_timestamp(const NodeId& id) = 0;
  virtual DbResult<std::vector<Node>> scan_current_nodes() = 0;
  virtual DbResult<std::vector<NodeId>> lookup_property_index(std::string_view property,
                                                            const PropertyValue& value) = 0;
  // Ids that include every current node of `label` whose `property` equals
  // `value`, from a secondary index on (label, property) kept in step with
  // every write; none when there is no such index (callers then scan the
  // label). May list other nodes too: callers re-check the records.
  virtual std::optional<std::vector<NodeId>> indexed_node_ids(std::string_view /*label*/,
                                                              std::string_view /*property*/,
                                                              const PropertyValue& /*value*/) {
    return std::nullopt;
  }
  virtual DbResult<std::vector<Edge>> scan_edges() = 0;
  // The edge record; EdgeNotFound when there is none.
  virtual DbResult<Edge> get_edge(const EdgeId& id) = 0;
};

}  // namespace zudizid::transaction
