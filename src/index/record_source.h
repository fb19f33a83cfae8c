// What the index layer and the schema cache read of the stored graph: full
// scans of the current nodes and of the edges. The storage layer (or the
// graph engine) implements it; tests implement it over in-memory fixtures.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/node.h"

namespace zudizid::index {

class RecordSource {
 public:
  virtual ~RecordSource() = default;
  // Every current node record, in key order.
  virtual DbResult<std::vector<Node>> scan_current_nodes() = 0;
  // Every edge record, in key order.
  virtual DbResult<std::vector<Edge>> scan_edges() = 0;
  // The current nodes whose label equals `label` byte for byte, in scan
  // order. The default filters scan_current_nodes.
  virtual DbResult<std::vector<Node>> get_nodes_by_label(std::string_view label);

  // A (label, property) pair and what a value index over it holds: the
  // value and node id of every current node of that label (byte for byte)
  // that has the property, in key order. Where a record names a property
  // twice, the last value counts, as in a decoded node.
  struct LabelProperty {
    std::string label, property;
  };
  using ValueEntries = std::vector<std::pair<PropertyValue, Uuid>>;
  // The entries of every pair of `wanted`, in its order, from one read of
  // the records scan_current_nodes reads; it fails where that scan fails.
  // The default runs that scan.
  virtual DbResult<std::vector<ValueEntries>> indexed_values(std::span<const LabelProperty> wanted);

  // What a value index over `pair` is filled with when it is created: its
  // entries, in get_nodes_by_label's order, and the number of nodes of the
  // label. Read beside writers, each node's entry is what its record gave
  // at some moment after the call began (never a state that no applied
  // write left). It fails where get_nodes_by_label fails; the default runs
  // it.
  struct LabelValues {
    ValueEntries entries;
    std::uint64_t nodes = 0;
  };
  virtual DbResult<LabelValues> label_values(const LabelProperty& pair);

  // Runs `step` between two writes and returns its result: no write is
  // applied while it runs, and every write applied before it has finished,
  // its index updates included. The default runs it at once (a source
  // nothing writes to).
  virtual DbResult<void> between_writes(const std::function<DbResult<void>()>& step) { return step(); }

  // A text naming the stored state of the graph (equal texts: the same
  // stored nodes), or none when the source cannot tell. The default: none.
  virtual DbResult<std::optional<std::string>> state_stamp() { return std::optional<std::string>{}; }

  // The entries of the hash index over `pair` as a clean close stored them,
  // when they are still exactly what indexed_values would give (modulo the
  // order of the keys); none otherwise, and then the index is filled from
  // the records. The default: none.
  virtual DbResult<std::optional<ValueEntries>> stored_hash_entries(const LabelProperty& pair) {
    (void)pair;
    return std::optional<ValueEntries>{};
  }
};

// indexed_values over nodes already read, in their order.
std::vector<RecordSource::ValueEntries> indexed_values_of(const std::vector<Node>& nodes,
                                                          std::span<const RecordSource::LabelProperty> wanted);

}  // namespace zudizid::index
