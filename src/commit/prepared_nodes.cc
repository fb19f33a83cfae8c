/*
 * Computes the keys and encoded records of a group of node puts from the nodes alone, without
 * reading the store, then sorts the indexes of the keys so that they can be visited in key order.
 */
#include "commit/prepared_nodes.h"

#include <algorithm>
#include <memory>

#include "storage/storage_keys.h"

namespace zudizid::commit {

PreparedNodes prepare_nodes(std::span<const Node> nodes) {
  PreparedNodes p;
  p.record_keys.reserve(nodes.size());
  p.records.reserve(nodes.size());
  p.first_list.reserve(nodes.size() + 1);
  size_t properties = 0;
  for (const Node& node : nodes) properties += node.properties.size();
  p.list_keys.reserve(properties);
  for (const Node& node : nodes) {
    p.record_keys.push_back(storage::keys::node(node.id));
    auto record = node.to_msgpack();
    p.records.push_back(record ? std::optional<kelm::IVec>(kelm::IVec::from_vec(std::move(*record))) : std::nullopt);
    p.first_list.push_back(p.list_keys.size());
    for (const auto& [name, value] : node.properties) {
      // A value without an index key still takes a slot, so keys stay aligned with the node's
      // properties.
      p.list_keys.push_back(storage::keys::property_index(name, value).value_or(std::string()));
    }
  }
  // The closing bound gives the last node an end too: nodes with 2 and 0 properties yield 0, 2, 2.
  p.first_list.push_back(p.list_keys.size());

  const size_t n = p.record_keys.size();
  // One index covers both vectors: with n = 2, index 3 is list_keys[1].
  auto key_of = [&](uint32_t i) -> const std::string& { return i < n ? p.record_keys[i] : p.list_keys[i - n]; };
  p.read_order.reserve(n + p.list_keys.size());
  for (uint32_t i = 0; i < n + p.list_keys.size(); ++i) {
    if (!key_of(i).empty()) p.read_order.push_back(i);
  }
  std::sort(p.read_order.begin(), p.read_order.end(), [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
  return p;
}

void prepare_put_nodes(WriteOp& op) {
  auto* puts = std::get_if<WriteOp::PutNodes>(&op.op);
  if (puts == nullptr) return;
  puts->prepared = std::make_shared<const PreparedNodes>(prepare_nodes(puts->nodes));
}

}  // namespace zudizid::commit
