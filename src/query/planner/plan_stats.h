// PlannerStats: the numbers the planner estimates from.
//
//   GraphPlannerStats stats(graph);
//   stats.label_count("Person");                  // 100000, none for an unknown label
//   stats.index_size("Person", "name");           // {entries 100000, distinct 100000}
//   stats.equal_count("Package", "section", v);   // 6703: ids the index lists under v
//
// Every figure is an estimate: a writer may change the graph between two
// calls, and nothing here takes a lock across calls. Implementations must be
// cheap (no scan of records); the planner asks them once per statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

 private:
  const graph::Graph& graph_;
};

}  // namespace zudizid::query::planner
