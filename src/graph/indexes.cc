/*
 * Forwards index and class hierarchy calls on a graph to the index manager held in the graph's
 * state. Each call fetches that pointer anew and tests it for null before use, since a graph may
 * have no registry. Changes to indexes then fail with an index error, while reads give an empty
 * result.
 */
#include "graph/indexes.h"
#include "index/index_manager.h"

#include "state/graph_state.h"

namespace zudizid::graph {

namespace {

DbError no_registry() { return DbError::index("This database has no index registry"); }

}  // namespace

DbResult<std::string> create_index(Graph& graph, std::string_view label, std::string_view property,
                                   index::IndexType type) {
  index::IndexManager* registry = graph.state().index_manager.get();
  if (!registry) return std::unexpected(no_registry());
  return registry->create_index(graph, label, property, type);
}

DbResult<void> drop_index(Graph& graph, std::string_view name) {
  index::IndexManager* registry = graph.state().index_manager.get();
  if (!registry) return std::unexpected(no_registry());
  return registry->drop_index(name);
}

// An empty list means either no registry or no indexes; has_index_registry tells the two apart.
std::vector<index::IndexMetadata> list_indexes(const Graph& graph) {
  index::IndexManager* registry = graph.state().index_manager.get();
  if (!registry) return {};
  return registry->list();
}

bool has_index_registry(const Graph& graph) { return graph.state().index_manager != nullptr; }

// Without a registry the result is nullopt, which is not an empty list: no index was asked, so it
// does not say that no node matches.
std::optional<std::vector<Uuid>> index_equal_ids(const Graph& graph, std::string_view label,
                                                 std::string_view property, const PropertyValue& value) {
  const index::IndexManager* registry = graph.state().index_manager.get();
  if (!registry) return std::nullopt;
  return registry->equal_ids(label, property, value);
}

std::optional<index::IndexManager::ValueIndexSize> index_size(const Graph& graph, std::string_view label,
                                                              std::string_view property) {
  const index::IndexManager* registry = graph.state().index_manager.get();
  if (!registry) return std::nullopt;
  return registry->value_index_size(label, property);
}

std::optional<std::vector<Uuid>> query_index(const Graph& graph, std::string_view name,
                                             const index::IndexQuery& query) {
  const index::IndexManager* registry = graph.state().index_manager.get();
  if (!registry) return std::nullopt;
  auto found = registry->get(name, query);
  // The reason for a failed query is dropped here, so callers see the same nullopt as without a
  // registry.
  if (!found) return std::nullopt;
  return std::move(*found);
}

// The caller shares ownership, so the hierarchy stays alive while the pointer is held. Null
// without a registry.
std::shared_ptr<const taxonomy::TaxonomyIndex> class_hierarchy(const Graph& graph) {
  const index::IndexManager* registry = graph.state().index_manager.get();
  return registry ? registry->get_taxonomy() : nullptr;
}

// Takes the hierarchy by value and moves it into the registry; without one it is discarded
// silently.
void install_class_hierarchy(Graph& graph, taxonomy::TaxonomyIndex hierarchy) {
  if (index::IndexManager* registry = graph.state().index_manager.get())
    registry->register_taxonomy(std::move(hierarchy));
}

}  // namespace zudizid::graph
