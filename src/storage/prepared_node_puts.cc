/*
 * Computes keys and encoded records for a group of nodes without touching the store, then replays
 * them into a write set. The constructor fills a layout that later calls only read, matching nodes
 * by position and properties by iteration order. preload comes first, so that the staging calls
 * for each node find their keys already read. Where the layout has no usable entry, staging falls
 * back to the storage call that computes it afresh.
 */
#include "storage/prepared_node_puts.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kv/kelm.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/write_set.h"

namespace zudizid::storage {

struct PreparedNodePuts::Layout {
  // Per node, in order: its record key, and its record as stored (none: it
  // does not encode).
  std::vector<std::string> record_keys;
  std::vector<std::optional<kelm::IVec>> records;
  // The property-index key of every property, node after node, each node's
  // properties in their order (empty: the value is not indexed); node i's
  // keys are [first_list[i], first_list[i + 1]).
  std::vector<std::string> list_keys;
  std::vector<size_t> first_list;
  // Every record key and list key in ascending key order: i below
  // record_keys.size() names record_keys[i], any other list_keys[i - that].
  std::vector<uint32_t> read_order;

  std::span<const std::string> lists_of(size_t node) const {
    return std::span(list_keys).subspan(first_list[node], first_list[node + 1] - first_list[node]);
  }
};

PreparedNodePuts::PreparedNodePuts(std::span<const Node> nodes) {
  auto layout = std::make_unique<Layout>();
  Layout& p = *layout;
  p.record_keys.reserve(nodes.size());
  p.records.reserve(nodes.size());
  p.first_list.reserve(nodes.size() + 1);
  size_t properties = 0;
  for (const Node& node : nodes) properties += node.properties.size();
  p.list_keys.reserve(properties);
  for (const Node& node : nodes) {
    p.record_keys.push_back(keys::node(node.id));
    auto record = node.to_msgpack();
    // A failed encoding is kept as an empty slot, so positions still match the nodes and
    // put_record can raise the error when that node is staged.
    p.records.push_back(record ? std::optional<kelm::IVec>(kelm::IVec::from_vec(std::move(*record))) : std::nullopt);
    p.first_list.push_back(p.list_keys.size());
    for (const auto& [name, value] : node.properties) {
      // A value that is not indexed still takes a slot, as an empty key, because
      // add_to_property_index pairs keys with properties by counting.
      p.list_keys.push_back(keys::property_index(name, value).value_or(std::string()));
    }
  }
  // The closing offset gives the last node an end: nodes with 2 and 3 properties yield 0, 2, 5, so
  // lists_of(1) covers keys 2 to 4.
  p.first_list.push_back(p.list_keys.size());

  const size_t n = p.record_keys.size();
  auto key_of = [&](uint32_t i) -> const std::string& { return i < n ? p.record_keys[i] : p.list_keys[i - n]; };
  p.read_order.reserve(n + p.list_keys.size());
  for (uint32_t i = 0; i < n + p.list_keys.size(); ++i) {
    if (!key_of(i).empty()) p.read_order.push_back(i);
  }
  // Nodes sharing a value have equal list keys, and each stays in the order as its own entry.
  std::sort(p.read_order.begin(), p.read_order.end(), [&](uint32_t a, uint32_t b) { return key_of(a) < key_of(b); });
  layout_ = std::move(layout);
}

// Defined here because destroying the layout needs its complete type, which the header only
// declares. A moved-from object holds no layout, so it may only be assigned to or destroyed.
PreparedNodePuts::PreparedNodePuts(PreparedNodePuts&&) noexcept = default;
PreparedNodePuts& PreparedNodePuts::operator=(PreparedNodePuts&&) noexcept = default;
PreparedNodePuts::~PreparedNodePuts() = default;

// Compares counts, not ids or contents; the caller must pass the same nodes in the same order.
bool PreparedNodePuts::fits(std::span<const Node> nodes) const {
  return layout_->record_keys.size() == nodes.size() && layout_->first_list.size() == nodes.size() + 1;
}

DbResult<void> PreparedNodePuts::preload(WriteSet& w) const {
  const Layout& p = *layout_;
  // Two nodes with 5 properties in all reserve 3 * 2 + 5 = 11 entries; values without an index key
  // are counted too.
  if (auto r = w.reserve(3 * p.record_keys.size() + p.list_keys.size()); !r) return r;
  std::vector<WriteSet::AheadKey> ahead;
  ahead.reserve(p.read_order.size());
  const size_t records = p.record_keys.size();
  for (uint32_t i : p.read_order) {
    ahead.push_back(i < records ? WriteSet::AheadKey{p.record_keys[i], false}
                                : WriteSet::AheadKey{p.list_keys[i - records], true});
  }
  return w.preload(ahead);
}

DbResult<void> PreparedNodePuts::put_record(const Storage& storage, WriteSet& w, const Node& node, size_t at) const {
  const std::optional<kelm::IVec>& record = layout_->records[at];
  return record ? storage.put_node_record(w, node.id, *record) : storage.put_node(w, node);
}

bool PreparedNodePuts::held_alike(const Node* old, const std::string& name, const PropertyValue& value) {
  if (old == nullptr) return false;
  auto it = old->properties.find(name);
  return it != old->properties.end() && it->second.kind() == value.kind() && it->second == value;
}

DbResult<void> PreparedNodePuts::add_to_property_index(const Storage& storage, WriteSet& w, const Node& node,
                                                       size_t at, const Node* old) const {
  auto list_keys = layout_->lists_of(at);
  if (list_keys.size() == node.properties.size()) {
    size_t i = 0;
    // Keys are matched by position, so the map must iterate exactly as it did in the constructor.
    // The index advances before the skip below, which keeps later pairs aligned.
    for (const auto& [name, value] : node.properties) {
      const std::string& key = list_keys[i++];
      if (key.empty() || held_alike(old, name, value)) continue;
      if (auto r = storage.add_to_index_list(w, key, node.id); !r) return r;
    }
    return {};
  }
  // Reached when the property count differs from the prepared one: the prepared keys are ignored
  // and storage derives each key from name and value.
  for (const auto& [name, value] : node.properties) {
    if (held_alike(old, name, value)) continue;
    if (auto r = storage.add_to_property_index(w, name, value, node.id); !r) return r;
  }
  return {};
}

}  // namespace zudizid::storage
