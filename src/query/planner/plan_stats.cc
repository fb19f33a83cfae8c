/*
 * Answers the planner's size questions from counts and lists the graph holds, counting nodes only
 * as a last resort. GraphPlannerStats asks the graph afresh on each call and passes an absent
 * figure on as nullopt. SeedStats stores each index lookup in kept_, so counting an equality and
 * later reading its ids cost one lookup.
 */
#include "query/planner/plan_stats.h"

#include "graph/graph.h"
#include "graph/indexes.h"
#include "graph/node_count.h"
#include "graph/schema_queries.h"
#include "index/index_manager.h"

namespace zudizid::query::planner {

std::optional<uint64_t> GraphPlannerStats::label_count(std::string_view label) const {
  // A kept zero becomes nullopt, the interface's sign that no node carries the label; scan_rows
  // then estimates with total_nodes instead of 0.
  if (auto kept = graph::kept_label_count(graph_, label)) return *kept == 0 ? std::nullopt : kept;
  return graph_.label_count(label);
}

uint64_t GraphPlannerStats::total_nodes() const {
  if (auto kept = graph::kept_total_nodes(graph_)) return *kept;
  if (auto listed = graph_.label_count(std::nullopt)) return *listed;
  // Reached only when neither the kept summary nor the label map has a total. A failed count
  // becomes 0, not an error.
  auto counted = graph::count_current_nodes(graph_);
  return counted ? *counted : 0;
}

std::optional<uint64_t> GraphPlannerStats::total_edges() const {
  // The write counters, while they are exact: recounting reads every record.
  return graph_.kept_edge_count();
}

std::optional<IndexSize> GraphPlannerStats::index_size(std::string_view label, std::string_view property) const {
  auto size = graph::index_size(graph_, label, property);
  if (!size) return std::nullopt;
  // best_seek considers a range only on an index whose last field is true.
  return IndexSize{size->entries, size->distinct_keys, size->type == index::IndexType::BTree};
}

std::optional<uint64_t> GraphPlannerStats::equal_count(std::string_view label, std::string_view property,
                                                       const PropertyValue& value) const {
  auto ids = graph::index_equal_ids(graph_, label, property, value);
  // An index that lists nothing under the value gives 0, not nullopt.
  if (!ids) return std::nullopt;
  return ids->size();
}

std::optional<std::vector<LabelCarriers>> GraphPlannerStats::labels_carrying(std::string_view property) const {
  auto kept = graph::kept_labels_carrying(graph_, property);
  if (!kept) return std::nullopt;
  std::vector<LabelCarriers> out;
  out.reserve(kept->size());
  for (auto& [label, nodes] : *kept) out.push_back(LabelCarriers{std::move(label), nodes});
  return out;
}

std::optional<std::vector<common::Uuid>> GraphPlannerStats::equal_id_list(std::string_view label,
                                                                          std::string_view property,
                                                                          const PropertyValue& value) const {
  return graph::index_equal_ids(graph_, label, property, value);
}

// Both passes both tests below: a node with 3 outgoing and 2 incoming entries adds 5. An id given
// twice is counted twice.
std::optional<uint64_t> GraphPlannerStats::hop_edges(const std::vector<common::Uuid>& ids, HopSide side) const {
  // The in-memory adjacency's list lengths: no record is read.
  uint64_t entries = 0;
  for (const common::Uuid& id : ids) {
    if (side != HopSide::Incoming) entries += graph_.hop_count(true, id);
    if (side != HopSide::Outgoing) entries += graph_.hop_count(false, id);
  }
  return entries;
}

const std::vector<common::Uuid>* SeedStats::equal_ids(std::string_view label, std::string_view property,
                                                      const PropertyValue& value) const {
  // A stored entry without ids also matches, so a missing index is not looked up again. A list
  // stays as first read, even if the graph changes later.
  for (const Kept& k : kept_)
    if (k.label == label && k.property == property && k.value == value) return k.ids ? &*k.ids : nullptr;
  std::optional<std::vector<common::Uuid>> ids = graph::index_equal_ids(graph_, label, property, value);
  // Growing a deque at its end leaves its elements in place, so pointers returned earlier stay
  // valid as long as this object lives. A vector could move them.
  const Kept& k = kept_.emplace_back(Kept{std::string(label), std::string(property), value, std::move(ids)});
  return k.ids ? &*k.ids : nullptr;
}

}  // namespace zudizid::query::planner
