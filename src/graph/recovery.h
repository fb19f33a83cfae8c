// The store-facing steps of recovery: clock restoration from the store,
// replay of committed log records through the apply step of a live commit,
// and the adjacency rebuild after a crash.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "graph/graph.h"
#include "graph/open.h"
#include "graph/recovery_analysis.h"
#include "storage/storage.h"

namespace zudizid::graph {

// The largest "ts:" key and versioned-edge timestamp (or valid_to), when
// "meta:next_timestamp" is not stored.
DbResult<std::optional<std::uint64_t>> largest_stored_timestamp(const storage::Storage& storage);

// What a replay applied: the number of records, and whether any of them
// wrote or removed an edge record (an edge put or delete, a node delete).
struct Replayed {
  std::uint64_t applied = 0;
  bool edges_changed = false;
};

// Replays the committed transactions newer than the stored replay mark, in
// log order: each one's records, less what the store already reflects (a
// node whose current version is as new as the commit, an edge stored or
// deleted since, an edge whose endpoint is gone, a node or edge already
// deleted), become the writes of its commit, applied at its commit
// timestamp through Committer::apply_logged, so every secondary index,
// count and the schema summary take them. The indexes must be loaded first.
DbResult<Replayed> replay_wal(Graph& graph, std::span<const wal::WalRecord> records);

// Rebuilds both adjacency maps from the edges and writes them back, under
// the storage write lock. `ahead`: the maps adjacency_from_edges gave for
// the edges stored now, when the caller has them already.
DbResult<void> rebuild_adjacency(Graph& graph, std::optional<storage::Adjacency> ahead = std::nullopt);

// The rebuild when the graph's maps already are the lists of the edges
// stored now (the open built them from the edges before a replay that
// changed no edge): they are written back as a rebuild writes them, with
// its log message, and nothing is read again.
DbResult<void> keep_rebuilt_adjacency(Graph& graph);

// Makes the store durable and records the replay mark.
DbResult<void> mark_replayed(Graph& graph, std::uint64_t through);

}  // namespace zudizid::graph
