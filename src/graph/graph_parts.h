// GraphParts: what a Graph handle is built from (Graph::build), by graph
// open (graph/open.h) or by tests. Kept apart from graph/graph.h because
// its members are storage types held by value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "commit/staging_hooks.h"
#include "graph/graph.h"
#include "state/adjacency_names.h"
#include "graph/node_walk.h"
#include "state/label_map.h"
#include "lock_manager/lock_manager.h"
#include "storage/storage.h"

namespace zudizid::index {
class IndexManager;
}
namespace zudizid::wal {
class Wal;
}

namespace zudizid::graph {

struct GraphParts {
  std::shared_ptr<storage::Storage> storage;
  std::shared_ptr<wal::Wal> wal;
  std::shared_ptr<index::IndexManager> index_manager;  // optional
  storage::Adjacency adjacency;
  uint64_t next_tx_id = 1;
  uint64_t next_timestamp = 1;
  lock_manager::LockManagerOptions lock_options;
  // Without it, every writer applies its own writes under storage_write_lock.
  bool start_applier = true;
  // Every list of `adjacency` is stored with these bytes (loaded from the
  // store); otherwise the first flush_adjacency writes them all.
  bool adjacency_stored = false;
  // The label map as a clean close stored it; otherwise build walks the
  // node records, unless the open walked them already (`walked_nodes`:
  // what that walk found, or why it failed).
  std::optional<LabelMap::Lists> labels;
  std::optional<DbResult<WalkedNodes>> walked_nodes;
  // The tables the known entries of `adjacency` were numbered by; a fresh
  // one when absent (then every entry must be unknown).
  std::shared_ptr<AdjacencyNames> names;
  // What the apply step calls as it stages (tests make staging fail).
  commit::StagingHooks staging_hooks{};
};

}  // namespace zudizid::graph
