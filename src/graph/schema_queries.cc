/*
 * Answers schema questions from the counts held in the graph's schema cache, in two styles. The
 * get_ functions open a read view and go through the cache's reading calls, passing on any error.
 * The kept_ functions take no view and use read_if_current, so they return nullopt rather than
 * wait for a recount. Label questions look at the tally's node side and edge type questions at its
 * edge side, through the same two lookup helpers.
 */
#include "graph/schema_queries.h"

#include "common/visibility.h"
#include "state/graph_state.h"

namespace zudizid::graph {

namespace {

// `pick` of the summary's counts, read in place.
template <class T, class Pick>
DbResult<T> read_counts(Graph& graph, Pick pick) {
  // `pick` runs inside the cache's read callback and its result is stored by value, so nothing
  // returned refers to the tally once the read ends. The view is declared before the read and so
  // outlives it.
  T out{};
  common::ReadView view(graph.state().visibility);
  auto r = graph.state().schema_cache->read(graph, [&](const schema::SchemaTally& t) { out = pick(t); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::uint64_t records_of(const schema::SideCounts& side, std::string_view kind) {
  auto it = side.kinds.find(std::string(kind));
  return it == side.kinds.end() ? 0 : it->second.records;
}

// Only the names are copied; the count stored beside each is dropped. An unknown kind returns
// early with an empty list, so asking about it adds no entry.
std::vector<std::string> names_of(const schema::SideCounts& side, std::string_view kind) {
  std::vector<std::string> out;
  auto it = side.kinds.find(std::string(kind));
  if (it == side.kinds.end()) return out;
  out.reserve(it->second.names.size());
  for (const auto& [name, carriers] : it->second.names) out.push_back(name);
  return out;
}

}  // namespace

// Each call reads one view of the graph (common/visibility.h): counts of
// whole commits only.
DbResult<schema::SchemaInfo> get_schema(Graph& graph) {
  common::ReadView view(graph.state().visibility);
  return graph.state().schema_cache->get_schema(graph);
}

DbResult<std::vector<std::string>> get_labels(Graph& graph) {
  return read_counts<std::vector<std::string>>(graph, [](const schema::SchemaTally& t) { return t.nodes.order; });
}

DbResult<std::vector<std::string>> get_edge_types(Graph& graph) {
  return read_counts<std::vector<std::string>>(graph, [](const schema::SchemaTally& t) { return t.edges.order; });
}

DbResult<std::vector<std::string>> get_label_properties(Graph& graph, std::string_view label) {
  return read_counts<std::vector<std::string>>(graph,
                                               [&](const schema::SchemaTally& t) { return names_of(t.nodes, label); });
}

DbResult<std::uint64_t> get_label_count(Graph& graph, std::string_view label) {
  return read_counts<std::uint64_t>(graph, [&](const schema::SchemaTally& t) { return records_of(t.nodes, label); });
}

DbResult<std::vector<std::string>> get_edge_type_properties(Graph& graph, std::string_view edge_type) {
  return read_counts<std::vector<std::string>>(graph,
                                               [&](const schema::SchemaTally& t) { return names_of(t.edges, edge_type); });
}

DbResult<std::uint64_t> get_edge_type_count(Graph& graph, std::string_view edge_type) {
  return read_counts<std::uint64_t>(graph,
                                    [&](const schema::SchemaTally& t) { return records_of(t.edges, edge_type); });
}

DbResult<void> rebuild_schema(Graph& graph) {
  common::ReadView view(graph.state().visibility);
  return graph.state().schema_cache->rebuild(graph);
}

DbResult<GraphStats> get_stats(Graph& graph) {
  common::ReadView view(graph.state().visibility);
  // The view is held until gather_stats returns, so all its figures are taken under the same one.
  return gather_stats(*graph.state().schema_cache, graph);
}

std::optional<std::uint64_t> kept_label_count(const Graph& graph, std::string_view label) {
  std::optional<std::uint64_t> out;
  // `out` is set only if the callback runs, which keeps "no current summary" (nullopt) apart from
  // "no such label" (0).
  graph.state().schema_cache->read_if_current([&](const schema::SchemaTally& t) { out = records_of(t.nodes, label); });
  return out;
}

std::optional<std::uint64_t> kept_total_nodes(const Graph& graph) {
  std::optional<std::uint64_t> out;
  graph.state().schema_cache->read_if_current([&](const schema::SchemaTally& t) { out = t.nodes.total; });
  return out;
}

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> kept_labels_carrying(const Graph& graph,
                                                                                      std::string_view property) {
  std::optional<std::vector<std::pair<std::string, std::uint64_t>>> out;
  graph.state().schema_cache->read_if_current([&](const schema::SchemaTally& t) {
    // The list is created before the loop, so a current summary in which no label carries the
    // property gives an empty list, not nullopt.
    auto& labels = out.emplace();
    const std::string name(property);
    for (const std::string& label : t.nodes.order) {
      const auto kind = t.nodes.kinds.find(label);
      // A label in `order` may lack an entry in `kinds` or have no records left; both are passed
      // over.
      if (kind == t.nodes.kinds.end() || kind->second.records == 0) continue;
      const auto carriers = kind->second.names.find(name);
      if (carriers == kind->second.names.end() || carriers->second == 0) continue;
      // The number paired with the label is its whole node count, not the number of carriers: if 3
      // of 100 nodes with a label have the property, the pair holds 100.
      labels.emplace_back(label, kind->second.records);
    }
  });
  return out;
}

}  // namespace zudizid::graph
