// The write-ahead log's checkpoint: once every logged commit is applied and
// the store is durable, the log's records are dropped, so that an open
// replays only what was logged after the last checkpoint.
//
// It runs at a clean close and, on the write applier's thread, after a
// batch that leaves the log at or above the checkpoint size. Order: the
// clocks are stored, the store flushed (fsync), and only then is the log
// replaced by one that holds its header alone (written beside it, synced,
// renamed over it, the directory synced). A crash before the rename leaves
// the old log, whose replay finds every commit already stored; a crash after
// it leaves the short log over a durable store.
//
// A graph whose writes are stopped (a logged commit failed to apply) keeps
// its log: only the replay at the next open can redo that commit.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/graph.h"

namespace zudizid::graph {

// The log size at which the applier checkpoints.
inline constexpr std::uint64_t kDefaultWalCheckpointBytes = 64ull << 20;

// Sets the size at which the applier checkpoints, for every graph of the
// process (tests use small sizes).
void set_wal_checkpoint_bytes(std::uint64_t bytes);
std::uint64_t wal_checkpoint_bytes();

// Checkpoints the graph's log. The caller holds graph.committer().commit_lock(): no
// commit is between its log append and its apply. `store_flushed`, when
// given, is set once the store is durable: a failure after that point left
// every applied commit in the store.
DbResult<void> checkpoint_wal_locked(Graph& graph, bool* store_flushed = nullptr);

// Takes the commit lock and checkpoints.
DbResult<void> checkpoint_wal(Graph& graph, bool* store_flushed = nullptr);

// After an applier batch (commit lock held): checkpoints when the log has
// reached the checkpoint size; a failure is logged, and the log kept.
void checkpoint_wal_if_large(Graph& graph);

// Packs each side's lists into one arena (AdjacencyMap::compact) when the
// entries no list uses (ranges left by lists that outgrew them, spare room
// of lists grown one entry at a time) reach a quarter of those in use and
// at least kCompactFromUnused. A checkpoint ends with it. Takes each side's
// exclusive lock in turn.
inline constexpr std::size_t kCompactFromUnused = 256;
void compact_adjacency(GraphState& state);

}  // namespace zudizid::graph
