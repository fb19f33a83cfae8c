// PlannerStats: the numbers the planner estimates from.
//
//   GraphPlannerStats stats(graph);
//   stats.label_count("Person");                  // 100000, none for an unknown label
//   stats.index_size("Person", "name");           // {entries 100000, distinct 100000}
//   stats.equal_count("Package", "section", v);   // 6703: ids the index lists under v
//   stats.hop_edges(ids, HopSide::Incoming);      // 41210: entries of their incoming lists
//
// Every figure is an estimate: a writer may change the graph between two
// calls, and nothing here takes a lock across calls. Implementations must be
// cheap (no scan of records); the planner asks them once per statement.
#pragma once

#include <cstdint>
#include <optional>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.h"

#include "storage/property_value.h"

namespace zudizid::graph {
class Graph;
}

namespace zudizid::query::planner {

// A hash or B-tree index on one (label, property).
struct IndexSize {
  uint64_t entries = 0;        // (value, node) pairs
  uint64_t distinct_keys = 0;  // distinct values
  bool ordered = false;        // a B-tree: answers ranges too
};

// The adjacency side a hop from a node reads: its outgoing list, its
// incoming list, or both (an undirected hop).
enum class HopSide { Outgoing, Incoming, Both };

// A label some of whose nodes carry a property, and its number of nodes.
struct LabelCarriers {
  std::string label;
  uint64_t nodes = 0;
};

class PlannerStats {
 public:
  virtual ~PlannerStats() = default;
  // Current nodes carrying `label`; none when no node carries it.
  virtual std::optional<uint64_t> label_count(std::string_view label) const = 0;
  virtual uint64_t total_nodes() const = 0;
  // Current edges, when known without counting them; a hop's fan-out is
  // estimated as edges per node.
  virtual std::optional<uint64_t> total_edges() const { return std::nullopt; }
  // The index that answers lookups on exactly (label, property); none
  // without one.
  virtual std::optional<IndexSize> index_size(std::string_view label, std::string_view property) const = 0;
  // The nodes that index lists under `value`; none without an index.
  virtual std::optional<uint64_t> equal_count(std::string_view label, std::string_view property,
                                              const PropertyValue& value) const = 0;
  // Every label whose nodes carry `property` (a node of any other label
  // lacks it); none when that is not known without reading records.
  virtual std::optional<std::vector<LabelCarriers>> labels_carrying(std::string_view) const { return std::nullopt; }
  // The ids equal_count counts, in the index's order; none without an index
  // or when they are not kept.
  virtual std::optional<std::vector<common::Uuid>> equal_id_list(std::string_view, std::string_view,
                                                                 const PropertyValue&) const {
    return std::nullopt;
  }
  // The adjacency entries (edges of every type) on `side` of `ids`, a
  // self-loop once per side; none when that is not known without reading
  // records.
  virtual std::optional<uint64_t> hop_edges(const std::vector<common::Uuid>&, HopSide) const { return std::nullopt; }
};

// The statistics of what the graph holds now: the kept schema summary's
// counts while they are current (graph/schema_queries.h, kept_label_count),
// else the label map's sizes (counted records when the map could not be
// loaded), and the registered indexes' sizes.
class GraphPlannerStats final : public PlannerStats {
 public:
  explicit GraphPlannerStats(const graph::Graph& graph) : graph_(graph) {}
  std::optional<uint64_t> label_count(std::string_view label) const override;
  uint64_t total_nodes() const override;
  std::optional<uint64_t> total_edges() const override;
  std::optional<IndexSize> index_size(std::string_view label, std::string_view property) const override;
  std::optional<uint64_t> equal_count(std::string_view label, std::string_view property,
                                      const PropertyValue& value) const override;
  std::optional<std::vector<LabelCarriers>> labels_carrying(std::string_view property) const override;
  std::optional<std::vector<common::Uuid>> equal_id_list(std::string_view label, std::string_view property,
                                                         const PropertyValue& value) const override;
  std::optional<uint64_t> hop_edges(const std::vector<common::Uuid>& ids, HopSide side) const override;

 private:
  const graph::Graph& graph_;
};

// The planner's statistics, keeping the id lists of the index equalities it
// counts: the seed it picks then reads them without a second lookup.
class SeedStats final : public PlannerStats {
 public:
  explicit SeedStats(const graph::Graph& graph) : graph_(graph), base_(graph) {}
  std::optional<uint64_t> label_count(std::string_view label) const override { return base_.label_count(label); }
  uint64_t total_nodes() const override { return base_.total_nodes(); }
  std::optional<uint64_t> total_edges() const override { return base_.total_edges(); }
  std::optional<IndexSize> index_size(std::string_view label, std::string_view property) const override {
    return base_.index_size(label, property);
  }
  std::optional<std::vector<LabelCarriers>> labels_carrying(std::string_view property) const override {
    return base_.labels_carrying(property);
  }
  std::optional<uint64_t> equal_count(std::string_view label, std::string_view property,
                                      const PropertyValue& value) const override {
    const auto* ids = equal_ids(label, property, value);
    return ids ? std::optional<uint64_t>(ids->size()) : std::nullopt;
  }
  std::optional<std::vector<common::Uuid>> equal_id_list(std::string_view label, std::string_view property,
                                                         const PropertyValue& value) const override {
    const auto* ids = equal_ids(label, property, value);
    return ids ? std::optional<std::vector<common::Uuid>>(*ids) : std::nullopt;
  }
  std::optional<uint64_t> hop_edges(const std::vector<common::Uuid>& ids, HopSide side) const override {
    return base_.hop_edges(ids, side);
  }
  // The ids the index on (label, property) lists under `value`, read once.
  const std::vector<common::Uuid>* equal_ids(std::string_view label, std::string_view property,
                                             const PropertyValue& value) const;

 private:
  struct Kept {
    std::string label, property;
    PropertyValue value;
    std::optional<std::vector<common::Uuid>> ids;
  };
  const graph::Graph& graph_;
  GraphPlannerStats base_;
  mutable std::deque<Kept> kept_;
};

}  // namespace zudizid::query::planner
