#include "graph/stats.h"

#include <fmt/format.h>

namespace zudizid::graph {

DbResult<GraphStats> gather_stats(schema::SchemaCache& cache, index::RecordSource& source) {
  GraphStats stats;
  // One read of the counts: the figures agree with each other.
  auto read = cache.read(source, [&](const schema::SchemaTally& t) {
    stats.total_nodes = t.nodes.total;
    stats.total_edges = t.edges.total;
    for (const auto& [label, c] : t.nodes.kinds) {
      stats.label_counts.emplace(label, c.records);
      for (const auto& [name, carriers] : c.names) {
        stats.property_cardinality[fmt::format("{}_{}", label, name)] = c.records / 2;
      }
    }
    for (const auto& [type, c] : t.edges.kinds) stats.edge_type_counts.emplace(type, c.records);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  if (stats.total_nodes != 0) {
    stats.avg_degree = static_cast<double>(stats.total_edges) / static_cast<double>(stats.total_nodes);
  }
  return stats;
}

std::string format_avg_degree(double avg_degree) { return fmt::format("{:.2f}", avg_degree); }

namespace {

std::optional<std::uint64_t> count_of(const std::unordered_map<std::string, std::uint64_t>& counts,
                                      std::string_view kind) {
  auto it = counts.find(std::string(kind));
  if (it == counts.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::uint64_t> PlanningStats::label_count(std::string_view label) const {
  return count_of(label_counts, label);
}

std::optional<std::uint64_t> PlanningStats::edge_type_count(std::string_view type) const {
  return count_of(edge_type_counts, type);
}

const index::IndexManager::ValueIndexStats* PlanningStats::index_on(std::string_view label,
                                                                   std::string_view property) const {
  for (const auto& index : indexes) {
    if (index.label == label && index.property == property) return &index;
  }
  return nullptr;
}

void fill_counts(const schema::SchemaTally& counts, PlanningStats& stats) {
  stats.total_nodes = counts.nodes.total;
  stats.total_edges = counts.edges.total;
  for (const auto& [label, c] : counts.nodes.kinds) stats.label_counts.emplace(label, c.records);
  for (const auto& [type, c] : counts.edges.kinds) stats.edge_type_counts.emplace(type, c.records);
}

}  // namespace zudizid::graph
