// The handle's secondary-index operations: create, drop and list the indexes
// of its registry, ask it for ids and sizes, read and install the class
// hierarchy. The registry does the work (naming, the metadata file, filling
// from current nodes); these only reach it through the handle, which may
// lack one (then creating and dropping fail, the list is empty and every
// question has no answer).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "index/index_manager.h"
#include "index/index_metadata.h"
#include "index/index_query.h"
#include "index/index_type.h"
#include "index/taxonomy.h"

namespace zudizid::graph {

// Returns the index name "{label}_{property}"; "Index {} already exists"
// when that name is taken.
DbResult<std::string> create_index(Graph& graph, std::string_view label, std::string_view property,
                                   index::IndexType type);

// An absent name is no error; the metadata file is rewritten either way.
DbResult<void> drop_index(Graph& graph, std::string_view name);

// Every user-created index's record (the built-in "_taxonomy" has none), in
// no promised order. Never fails.
std::vector<index::IndexMetadata> list_indexes(const Graph& graph);

// Whether the handle has a registry at all.
bool has_index_registry(const Graph& graph);

// IndexManager::equal_ids: the ids a complete value index on exactly
// (label, property) lists under `value`; none when no such index answers.
std::optional<std::vector<Uuid>> index_equal_ids(const Graph& graph, std::string_view label,
                                                 std::string_view property, const PropertyValue& value);

// IndexManager::value_index_size, the planner's estimate.
std::optional<index::IndexManager::ValueIndexSize> index_size(const Graph& graph, std::string_view label,
                                                              std::string_view property);

// IndexManager::get of the named index; none when it fails (an unknown
// name, an index still being created).
std::optional<std::vector<Uuid>> query_index(const Graph& graph, std::string_view name, const index::IndexQuery& query);

// IndexManager::get_taxonomy: the class hierarchy as a read-only snapshot;
// null when no index holds one.
std::shared_ptr<const taxonomy::TaxonomyIndex> class_hierarchy(const Graph& graph);

// IndexManager::register_taxonomy: installs `hierarchy` as "_taxonomy".
void install_class_hierarchy(Graph& graph, taxonomy::TaxonomyIndex hierarchy);

}  // namespace zudizid::graph
