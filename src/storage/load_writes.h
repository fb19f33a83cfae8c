// Writes of many records installed as whole leaves: the bulk load's node and
// edge records and adjacency lists, and the open's rebuilt lists. A load
// overwrites what it finds without reading it, and runs of writes that fall
// into one leaf cost one page write each instead of one per key.
//
//   std::vector<storage::LoadWrite> writes;                       // built in parallel
//   writes[i] = storage::node_record_write(node.id, std::move(bytes));
//   if (auto r = storage::load_default_tree(storage, std::move(writes)); !r) ...
//
// Each batch is atomic; within one, a later write of a key replaces an
// earlier one. Building a write is independent of the store (any thread).
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "storage/db_error.h"
#include "storage/stored_value.h"

namespace zudizid::storage {

class Storage;

using LoadWrite = std::pair<StoredValue, StoredValue>;  // key, value
using LoadWrites = std::vector<LoadWrite>;

// The current node record of `id` (its to_msgpack bytes).
LoadWrite node_record_write(const common::Uuid& id, std::vector<uint8_t> record);
// The stored adjacency list of `node` on one side (its id-list bytes).
LoadWrite adjacency_list_write(bool outgoing, const common::Uuid& node, std::vector<uint8_t> list);
// The edge record of `id` (its to_msgpack bytes).
LoadWrite edge_record_write(const common::Uuid& id, std::vector<uint8_t> record);

// Node records and adjacency lists (the default tree).
DbResult<void> load_node_and_list_writes(const Storage& storage, LoadWrites writes);
// Edge records (the edges tree).
DbResult<void> load_edge_writes(const Storage& storage, LoadWrites writes);

// visit(id, stored) for each of `ids` in the set's order: whether an edge
// record of that id is stored. A failed read ends the walk and is the result.
DbResult<void> visit_edges_stored(const Storage& storage, const std::unordered_set<common::Uuid>& ids,
                                  const std::function<DbResult<void>(const common::Uuid& id, bool stored)>& visit);

}  // namespace zudizid::storage
