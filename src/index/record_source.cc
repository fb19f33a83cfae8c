/*
 * Supplies the default reads of RecordSource, all resting on scan_current_nodes. One scan serves
 * many pairs in indexed_values, while label_values first narrows the nodes to one label; both
 * build their entries through indexed_values_of.
 */
#include "index/record_source.h"

namespace zudizid::index {

DbResult<std::vector<Node>> RecordSource::get_nodes_by_label(
    std::string_view label) {
  auto all = scan_current_nodes();
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<Node> out;
  for (auto& n : *all) {
    if (n.label == label) out.push_back(std::move(n));
  }
  return out;
}

std::vector<RecordSource::ValueEntries> indexed_values_of(const std::vector<Node>& nodes,
                                                          std::span<const RecordSource::LabelProperty> wanted) {
  // One list per pair, made up front, so a pair that matches no node keeps an empty list at its
  // position.
  std::vector<RecordSource::ValueEntries> out(wanted.size());
  for (const Node& node : nodes) {
    for (size_t w = 0; w < wanted.size(); ++w) {
      // The loop goes on after a match, since several pairs may share a label.
      if (node.label != wanted[w].label) continue;
      auto value = node.properties.find(wanted[w].property);
      if (value != node.properties.end()) out[w].emplace_back(value->second.clone(), node.id);
    }
  }
  return out;
}

DbResult<std::vector<RecordSource::ValueEntries>> RecordSource::indexed_values(std::span<const LabelProperty> wanted) {
  auto nodes = scan_current_nodes();
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  return indexed_values_of(*nodes, wanted);
}

DbResult<RecordSource::LabelValues> RecordSource::label_values(const LabelProperty& pair) {
  auto nodes = get_nodes_by_label(pair.label);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  LabelValues out;
  // Counts nodes without the property too: 5 nodes, 3 of them with it, give 5 here and 3 entries.
  out.nodes = nodes->size();
  out.entries = std::move(indexed_values_of(*nodes, std::span(&pair, 1))[0]);
  return out;
}

}  // namespace zudizid::index
