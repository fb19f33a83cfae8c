/*
 * Builds key and value pairs for bulk loading and installs them in the tree they belong to. A pair
 * does not say which tree it is for, so the caller must keep edge records apart from node records
 * and adjacency lists and hand each batch to the matching load function. The edge check reads the
 * same tree that the edge load writes.
 */
#include "storage/load_writes.h"

#include "kv/kelm.h"
#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"

namespace zudizid::storage {

LoadWrite node_record_write(const common::Uuid& id, std::vector<uint8_t> record) {
  return {kelm::IVec::from_slice(keys::node(id)), kelm::IVec::from_vec(std::move(record))};
}

// The side is chosen by the key alone; the list's bytes are stored as given.
LoadWrite adjacency_list_write(bool outgoing, const common::Uuid& node, std::vector<uint8_t> list) {
  return {kelm::IVec::from_slice(outgoing ? keys::out_adjacency(node) : keys::in_adjacency(node)),
          kelm::IVec::from_vec(std::move(list))};
}

LoadWrite edge_record_write(const common::Uuid& id, std::vector<uint8_t> record) {
  return {kelm::IVec::from_slice(keys::edge(id)), kelm::IVec::from_vec(std::move(record))};
}

DbResult<void> load_node_and_list_writes(const Storage& storage, LoadWrites writes) {
  if (auto r = kelm::apply_load_batch(engine_of(storage).default_tree(), std::move(writes)); !r) {
    return std::unexpected(DbError(r.error()));
  }
  return {};
}

DbResult<void> load_edge_writes(const Storage& storage, LoadWrites writes) {
  // The tree is opened before the batch is applied, so a failure here installs nothing.
  auto tree = engine_of(storage).open_tree(keys::kEdgesTree);
  if (!tree) return std::unexpected(DbError(tree.error()));
  if (auto r = kelm::apply_load_batch(*tree, std::move(writes)); !r) return std::unexpected(DbError(r.error()));
  return {};
}

DbResult<void> visit_edges_stored(const Storage& storage, const std::unordered_set<common::Uuid>& ids,
                                  const std::function<DbResult<void>(const common::Uuid& id, bool stored)>& visit) {
  auto tree = engine_of(storage).open_tree(keys::kEdgesTree);
  if (!tree) return std::unexpected(DbError(tree.error()));
  for (const common::Uuid& id : ids) {
    auto stored = tree->contains_key(kelm::Tree::as_bytes(keys::edge(id)));
    if (!stored) return std::unexpected(DbError(stored.error()));
    // A failure returned by the visitor also ends the walk and is passed on unchanged.
    if (auto r = visit(id, *stored); !r) return r;
  }
  return {};
}

}  // namespace zudizid::storage
