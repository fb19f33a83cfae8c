#include "query/executor/operators/node_presence.h"
#include "storage/storage.h"

namespace zudizid::query::zql::executor::operators {

bool node_present(const graph::Graph& graph, const Uuid& id, const std::optional<std::string>& label) {
  // An empty result means the map cannot answer; a listed `false` is an answer and ends the check
  // here.
  if (auto listed = graph.label_lists(id, label ? std::optional<std::string_view>(*label) : std::nullopt))
    return *listed;
  if (!label) {
    auto decodes = graph.node_decodes(id);
    return decodes && *decodes;
  }
  auto node = graph.node(id);
  return node && node->label == *label;
}

Node id_only_node(const Uuid& id, const std::optional<std::string>& label) {
  return Node{id, label.value_or(std::string()), {}, NodeKind::Individual};
}

}  // namespace zudizid::query::zql::executor::operators
