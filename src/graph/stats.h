// Planner statistics gathered from the schema cache: per-label and per-type
// counts, a crude distinct-value estimate per (label, property), totals and
// the average degree (edges per node, each edge counted once).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/index_manager.h"
#include "index/record_source.h"
#include "schema/schema_cache.h"
#include "storage/db_error.h"

namespace zudizid::graph {

struct GraphStats {
  std::unordered_map<std::string, std::uint64_t> label_counts;
  std::unordered_map<std::string, std::uint64_t> edge_type_counts;
  // "{label}_{property}" -> label count / 2 (integer division).
  std::unordered_map<std::string, std::uint64_t> property_cardinality;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  double avg_degree = 0.0;
};

// Only a failing schema snapshot is an error; a label whose property names
// cannot be read contributes no cardinality entries.
DbResult<GraphStats> gather_stats(schema::SchemaCache& cache, index::RecordSource& source);

// The average degree as reported to callers: fixed point, two decimals.
std::string format_avg_degree(double avg_degree);

// What query planning estimates from, read once per statement
// (graph/schema_queries.h, planning_stats): the kept counts of the schema
// summary and the sizes of the hash and B-tree indexes. Nothing is scanned
// while the counts are kept; a copy, so later writes do not reach it.
struct PlanningStats {
  std::unordered_map<std::string, std::uint64_t> label_counts;
  std::unordered_map<std::string, std::uint64_t> edge_type_counts;
  std::uint64_t total_nodes = 0;
  std::uint64_t total_edges = 0;
  std::vector<index::IndexManager::ValueIndexStats> indexes;

  // Current nodes of `label`; none when no node carries it.
  std::optional<std::uint64_t> label_count(std::string_view label) const;
  // Current edges of `type`; none when no edge has it.
  std::optional<std::uint64_t> edge_type_count(std::string_view type) const;
  // The index answering lookups on exactly (label, property); null without one.
  const index::IndexManager::ValueIndexStats* index_on(std::string_view label, std::string_view property) const;
};

// Fills the counts of `stats` from the summary's counts.
void fill_counts(const schema::SchemaTally& counts, PlanningStats& stats);

}  // namespace zudizid::graph
