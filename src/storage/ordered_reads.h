// Node records read by id in one ordered pass.
//
//   auto nodes = storage::node_records_of(storage, ids).collect();  // ids ascending
//
// "node:{id}" keys sort as the ids do, so reading ascending ids visits each
// tree leaf once instead of descending from the root per id.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "storage/cursor.h"
#include "storage/storage.h"

namespace zudizid::storage {

// The current records of `ids` (ascending), one decoded per step; an id
// without a record is skipped. A record that does not decode is the
// cursor's error. Ids out of order are still read, each with a descent.
Cursor<Node> node_records_of(const Storage& storage, std::vector<Uuid> ids);

// The stored bytes of the same records, read in the same way, each handed
// to `visit` undecoded (the bytes live for the call only). The first failure
// of a read or of `visit` ends the walk.
DbResult<void> visit_node_records_of(const Storage& storage, std::span<const Uuid> ids,
                                     const std::function<DbResult<void>(std::span<const uint8_t>)>& visit);

}  // namespace zudizid::storage
