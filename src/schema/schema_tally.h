// The counts behind the schema summary, and the changes one stored batch
// makes to them.
//
// A SchemaTally keeps, for nodes and for edges, each kind (label or edge
// type) in first-appearance order with its number of records and, per
// property name, how many of those records carry it. Counting carriers lets a
// name go when its last carrier is deleted or rewritten without it, so the
// summary stays exact under deletes without a rescan.
//
// A SchemaDelta collects the records a batch removes and adds while it is
// staged; the cache applies it once the batch is stored (a batch that is not
// stored drops its delta with it). A writer that cannot tell what a record
// replaced marks the delta inexact, and applying it makes the cache recount.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/node.h"
#include "storage/stored_tallies.h"

namespace zudizid::schema {

struct SchemaInfo;

// The counts are stored as they are (storage/stored_tallies.h).
using KindCounts = storage::KindCounts;
using SideCounts = storage::SideCounts;

struct SchemaTally {
  SideCounts nodes, edges;

  // The summary callers see: kinds in order, names with at least one carrier.
  SchemaInfo info() const;
};

class SchemaDelta {
 public:
  void node_added(const Node& node) { change(nodes_, node.label, node.properties, +1); }
  void node_removed(const Node& node) { change(nodes_, node.label, node.properties, -1); }
  void edge_added(const Edge& edge) { change(edges_, edge.edge_type, edge.properties, +1); }
  void edge_removed(const Edge& edge) { change(edges_, edge.edge_type, edge.properties, -1); }
  // What was replaced is unknown: applying the delta makes the cache recount.
  void mark_inexact() { exact_ = false; }

  bool exact() const { return exact_; }
  // Whether the batch may change the edge side: it adds or removes an
  // edge record, or what it replaced is unknown.
  bool moves_edges() const { return !exact_ || !edges_.order.empty(); }
  bool empty() const { return exact_ && nodes_.order.empty() && edges_.order.empty(); }

  // Applies the changes to `tally`; false (with `tally` unusable) when they
  // take a count below zero, which only a tally that missed a record allows.
  bool apply_to(SchemaTally& tally) const;
  // The same for the edge side alone.
  bool apply_to_edges(SideCounts& edges) const { return exact_ && apply_side(edges_, edges); }

 private:
  struct KindChange {
    std::int64_t records = 0;
    std::unordered_map<std::string, std::int64_t> names;
  };
  struct Side {
    std::vector<std::string> order;  // kinds in the order first touched
    std::unordered_map<std::string, KindChange> kinds;
  };
  static void change(Side& side, const std::string& kind, const PropertyMap& properties, std::int64_t by);
  static bool apply_side(const Side& side, SideCounts& counts);

  Side nodes_, edges_;
  bool exact_ = true;
};

}  // namespace zudizid::schema
