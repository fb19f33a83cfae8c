// The stored adjacency lists of a run of nodes, read in one ordered pass:
// a writer that is about to store many lists compares them with what is
// there first and skips those stored as they are.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "common/uuid.h"
#include "storage/adjacency_entry.h"

namespace zudizid::storage {

class Storage;

// visit(i, list) for each i in [0, count) whose node node_at(i) has a stored
// list on the side, from one ordered read of the key range from node_at(0)
// to node_at(count - 1); node_at must ascend. False when a read failed: the
// pass stops there, after what it visited.
bool visit_stored_adjacency_lists(const Storage& storage, bool outgoing, size_t count,
                                  const std::function<const common::Uuid&(size_t)>& node_at,
                                  const std::function<void(size_t i, std::span<const uint8_t> list)>& visit);

// The same pass telling, for each i whose node has a stored list, whether
// that list holds exactly the bytes storing `list_at(i)` would write:
// stored_as_is(i) for each that does. False when a read failed.
bool visit_lists_stored_as_is(const Storage& storage, bool outgoing, size_t count,
                              const std::function<const common::Uuid&(size_t)>& node_at,
                              const std::function<std::span<const AdjacencyEntry>(size_t)>& list_at,
                              const std::function<void(size_t i)>& stored_as_is);

}  // namespace zudizid::storage
