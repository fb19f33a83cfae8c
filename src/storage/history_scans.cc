/*
 * Walks stored history and hands each item to a callback: the timestamp text of commit keys, or
 * decoded edge versions. Both loops stop at the first failed engine read and return it; the
 * callbacks return nothing, so they cannot end a walk.
 */
#include "storage/history_scans.h"

#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"

namespace zudizid::storage {

DbResult<void> visit_commit_timestamp_texts(const Storage& storage,
                                            const std::function<void(std::string_view text)>& visit) {
  // ';' is the byte right after ':', so this half-open range holds exactly the keys that begin
  // with "ts:".
  kelm::Iter it = engine_of(storage).default_tree().range(
      kelm::Bound::included(kelm::IVec::from_slice(std::string_view("ts:"))),
      kelm::Bound::excluded(kelm::IVec::from_slice(std::string_view("ts;"))));
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(DbError((*item).error()));
    visit((*item)->first.view().substr(keys::kTimestampPrefix.size()));
  }
  return {};
}

DbResult<void> visit_edge_versions(const Storage& storage,
                                   const std::function<void(DbResult<VersionedEdge>&& version)>& visit) {
  auto tree = engine_of(storage).open_tree(keys::kVersionedEdgesTree);
  if (!tree) return std::unexpected(DbError(tree.error()));
  kelm::Iter it = tree->iter();
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(DbError((*item).error()));
    visit(VersionedEdge::from_msgpack((*item)->second.bytes()));
  }
  return {};
}

}  // namespace zudizid::storage
