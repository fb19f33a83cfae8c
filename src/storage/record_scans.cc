/*
 * Turns parallel key-range walks of the store into callbacks that get typed records or ids. Node
 * scans walk the node prefix of the default tree and filter out keys that are not current records;
 * edge scans walk a whole tree of their own, looked up first without being created. The lambdas
 * hold the caller's visit by reference and run it on several threads at once, so a visitor keeps
 * its state apart by the range index r.
 */
#include "storage/record_scans.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "storage/engine_access.h"
#include "storage/key_ranges.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::storage {

DbResult<void> scan_node_records(const Storage& storage, const NodeRecordVisit& visit) {
  return parallel_visit(engine_of(storage).default_tree(), keys::kNodePrefix,
                        [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
                          // Returning success passes over this key and lets the range go on; only
                          // an error would end it.
                          if (!keys::is_current_node_key(key)) return {};
                          return visit(r, NodeRecord(value));
                        });
}

DbResult<void> scan_node_record_ids(const Storage& storage, const IdVisit& visit) {
  return parallel_visit(engine_of(storage).default_tree(), keys::kNodePrefix,
                        [&](size_t r, std::string_view key, std::span<const uint8_t>) -> DbResult<void> {
                          if (!keys::is_current_node_key(key)) return {};
                          // The id is the key text after the prefix. The value is never decoded,
                          // so a damaged record still yields its id, and a key that does not parse
                          // is passed over.
                          if (auto id = common::Uuid::parse(key.substr(keys::kNodePrefix.size()))) return visit(r, *id);
                          return {};
                        });
}

DbResult<void> scan_edge_records(const Storage& storage, const EdgeRecordVisit& visit) {
  return scan_edge_records_if_any(storage, visit);
}

DbResult<void> scan_edge_records_if_any(const Storage& storage, const EdgeRecordVisit& visit) {
  auto tree = existing_tree(storage, keys::kEdgesTree);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // No such tree means no edges: success, with visit never called.
  if (!*tree) return {};
  return parallel_visit(**tree, "", [&](size_t r, std::string_view, std::span<const uint8_t> value) { return visit(r, EdgeRecord(value)); });
}

DbResult<void> scan_edge_records_once(const Storage& storage, const EdgeRecordVisit& visit) {
  auto tree = existing_tree(storage, keys::kEdgesTree);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!*tree) return {};
  // Differs from scan_edge_records_if_any only in the cache argument; order and failures are the
  // same.
  return parallel_visit(
      **tree, "", [&](size_t r, std::string_view, std::span<const uint8_t> value) { return visit(r, EdgeRecord(value)); },
      ReadCache::Once);
}

DbResult<void> scan_edge_record_ids(const Storage& storage, const IdVisit& visit) {
  auto tree = existing_tree(storage, keys::kEdgesTree);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!*tree) return {};
  return parallel_visit(**tree, "", [&](size_t r, std::string_view key, std::span<const uint8_t>) -> DbResult<void> {
    // Edge keys carry no prefix, so the whole key has to parse as an id.
    if (auto id = common::Uuid::parse(key)) return visit(r, *id);
    return {};
  });
}

DbResult<void> scan_edge_records_with_ids(const Storage& storage, const KeyedRecordVisit& visit) {
  auto tree = existing_tree(storage, keys::kEdgesTree);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (!*tree) return {};
  return parallel_visit(**tree, "", [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
    const auto id = common::Uuid::parse(key);
    // The pointer is to the local above, so a visitor that needs the id after the call has to copy
    // it.
    return visit(r, id ? &*id : nullptr, EdgeRecord(value));
  });
}

DbResult<void> scan_adjacency_lists(const Storage& storage, bool outgoing, const ListPlace& place, ReadCache cache) {
  const std::string_view prefix = outgoing ? keys::kOutAdjacencyPrefix : keys::kInAdjacencyPrefix;
  return parallel_visit_in_place(
      engine_of(storage).default_tree(), prefix,
      [&](size_t r, std::string_view key, std::span<const uint8_t> value) -> DbResult<void> {
        auto node = common::Uuid::parse(key.substr(prefix.size()));
        if (!node) return {};
        // The decoder reports the entry count n before it writes, so place can size the list's
        // destination and return where the entries start.
        return records::decode_adjacency_entries(value, [&](size_t n) { return place(r, *node, n); });
      },
      cache);
}

}  // namespace zudizid::storage
