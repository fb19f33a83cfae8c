/*
 * Looks a node up in the property index first and scans the current nodes only when the index
 * lists no id; an index error ends the search without a scan.
 */
#include "graph/reads.h"

#include <fmt/format.h>

#include "storage/property_index_text.h"
#include "storage/storage.h"

namespace zudizid::graph {

DbResult<Node> find_node_by_property(Graph& graph, std::string_view property, std::string_view value) {
  auto ids = graph.state().storage->lookup_property_index(property, PropertyValue::string(std::string(value)));
  if (!ids) return std::unexpected(std::move(ids.error()));
  if (!ids->empty()) return graph.get_node(ids->front());
  auto nodes = graph.scan_current_nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  const Node* found = nullptr;
  for (const auto& node : *nodes) {
    auto it = node.properties.find(std::string(property));
    if (it == node.properties.end() || storage::keys::value_text(it->second) != value) continue;
    // Keeps the smallest id whatever order the scan gives: matches 7, 3, 5 yield 3.
    if (found == nullptr || node.id < found->id) found = &node;
  }
  if (found == nullptr) {
    return std::unexpected(DbError(DbError::Kind::NodeNotFound, fmt::format("with property {}={}", property, value)));
  }
  // Returned by copy, as `found` points into the local `nodes`.
  return *found;
}

}  // namespace zudizid::graph
