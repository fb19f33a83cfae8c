/*
 * Copies the schema cache's tally into planner statistics inside one read callback, then derives
 * the average degree from the copied totals.
 */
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
        // The estimate depends on the label's count alone: 7 records give 3 for each of its
        // property names, and 1 record gives 0.
        stats.property_cardinality[fmt::format("{}_{}", label, name)] = c.records / 2;
      }
    }
    for (const auto& [type, c] : t.edges.kinds) stats.edge_type_counts.emplace(type, c.records);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  // Without nodes the average stays 0.0 instead of dividing by zero.
  if (stats.total_nodes != 0) {
    stats.avg_degree = static_cast<double>(stats.total_edges) / static_cast<double>(stats.total_nodes);
  }
  return stats;
}

std::string format_avg_degree(double avg_degree) { return fmt::format("{:.2f}", avg_degree); }

}  // namespace zudizid::graph
