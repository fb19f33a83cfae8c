#include "query/planner/plan_stats.h"

#include "graph/graph.h"
#include "graph/node_count.h"
#include "graph/schema_queries.h"
#include "index/index_manager.h"

namespace zudizid::query::planner {

std::optional<uint64_t> GraphPlannerStats::label_count(std::string_view label) const {
  if (auto kept = graph::kept_label_count(graph_, label)) return *kept == 0 ? std::nullopt : kept;
  if (!graph_.labels().loaded()) return std::nullopt;
  return graph_.labels().count(label);
}

uint64_t GraphPlannerStats::total_nodes() const {
  if (auto kept = graph::kept_total_nodes(graph_)) return *kept;
  if (graph_.labels().loaded()) return graph_.labels().total();
  auto counted = graph::count_current_nodes(graph_);
  return counted ? *counted : 0;
}

std::optional<uint64_t> GraphPlannerStats::total_edges() const {
  // The write counters, while they are exact: recounting reads every record.
  if (!graph_.record_counts().exact.load(std::memory_order_acquire)) return std::nullopt;
  return graph_.record_counts().edges.load();
}

std::optional<IndexSize> GraphPlannerStats::index_size(std::string_view label, std::string_view property) const {
  const index::IndexManager* indexes = graph_.index_manager();
  if (!indexes) return std::nullopt;
  auto size = indexes->value_index_size(label, property);
  if (!size) return std::nullopt;
  return IndexSize{size->entries, size->distinct_keys, size->type == index::IndexType::BTree};
}

std::optional<uint64_t> GraphPlannerStats::equal_count(std::string_view label, std::string_view property,
                                                       const PropertyValue& value) const {
  const index::IndexManager* indexes = graph_.index_manager();
  if (!indexes) return std::nullopt;
  auto ids = indexes->equal_ids(label, property, value);
  if (!ids) return std::nullopt;
  return ids->size();
}

}  // namespace zudizid::query::planner
