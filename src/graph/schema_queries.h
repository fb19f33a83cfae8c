// Schema questions answered from the handle's schema cache (a full rebuild
// first while it is stale). Unknown labels and types give 0 and empty lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/stats.h"

namespace zudizid::graph {

DbResult<schema::SchemaInfo> get_schema(Graph& graph);
DbResult<std::vector<std::string>> get_labels(Graph& graph);
DbResult<std::vector<std::string>> get_edge_types(Graph& graph);
DbResult<std::vector<std::string>> get_label_properties(Graph& graph, std::string_view label);
DbResult<std::uint64_t> get_label_count(Graph& graph, std::string_view label);
DbResult<std::vector<std::string>> get_edge_type_properties(Graph& graph, std::string_view edge_type);
DbResult<std::uint64_t> get_edge_type_count(Graph& graph, std::string_view edge_type);
DbResult<void> rebuild_schema(Graph& graph);
DbResult<GraphStats> get_stats(Graph& graph);

// Figures for estimates from the kept summary, read without any scan: none
// while a recount is due (until the first reader after open or after a bulk
// load has counted), when the caller falls back to what it has. A label no
// node carries has 0.
std::optional<std::uint64_t> kept_label_count(const Graph& graph, std::string_view label);
std::optional<std::uint64_t> kept_total_nodes(const Graph& graph);
// The labels some of whose nodes carry `property`, each with its number of
// nodes, in first-appearance order; none while a recount is due.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> kept_labels_carrying(const Graph& graph,
                                                                                      std::string_view property);

}  // namespace zudizid::graph
