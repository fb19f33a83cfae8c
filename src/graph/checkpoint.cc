#include "graph/checkpoint.h"

#include <atomic>
#include <mutex>
#include <new>

#include "commit/committer.h"
#include "common/log.h"
#include "graph/lists_current.h"
#include "graph/record_count_upkeep.h"
#include "storage/storage.h"
#include "wal/frame.h"

namespace zudizid::graph {

namespace {


std::atomic<std::uint64_t> wal_checkpoint_size{kDefaultWalCheckpointBytes};

}  // namespace

void set_wal_checkpoint_bytes(std::uint64_t bytes) { wal_checkpoint_size.store(bytes); }
std::uint64_t wal_checkpoint_bytes() { return wal_checkpoint_size.load(); }

DbResult<void> checkpoint_wal_locked(Graph& graph, bool* store_flushed) {
  if (auto stop = graph.write_stop()) {
    ZLOG(Warn, "zudizid::graph", "WAL checkpoint skipped: {}", stop->display());
    return {};
  }
  if (auto r = graph.committer().persist_clocks(); !r) return r;
  // The counts go into the same flush: they describe the store the log's
  // records are dropped against.
  if (auto r = store_record_counts(graph.state()); !r) return r;
  if (auto r = graph.state().storage->flush(); !r) return r;
  if (store_flushed) *store_flushed = true;
  // The log that follows starts empty: the lists are current as of its
  // header (or the mark goes, while a bulk load's lists lag).
  if (auto r = store_lists_mark_locked(graph.state(), wal::kLogHeaderSize); !r) return r;
  if (auto r = graph.committer().wal().restart(); !r) return r;
  compact_adjacency(graph.state());
  return {};
}

void compact_adjacency(GraphState& state) {
  for (AdjacencyLock* side : {&state.outgoing_adjacency, &state.incoming_adjacency}) {
    std::unique_lock lock(side->mu);
    const std::size_t unused = side->map.unused_entries();
    if (unused < kCompactFromUnused) continue;
    std::size_t used = 0;
    for (const auto& [node, list] : side->map) used += list.size();
    if (unused * 4 < used) continue;
    try {
      side->map.compact();
    } catch (const std::bad_alloc&) {
      // The lists stay as they are; only their memory is not packed.
      ZLOG(Warn, "zudizid::graph", "Adjacency lists not packed: out of memory");
    }
  }
}

DbResult<void> checkpoint_wal(Graph& graph, bool* store_flushed) {
  std::lock_guard lock(graph.committer().commit_lock());
  return checkpoint_wal_locked(graph, store_flushed);
}

void checkpoint_wal_if_large(Graph& graph) {
  if (graph.committer().wal().position() < wal_checkpoint_size.load()) return;
  if (auto r = checkpoint_wal_locked(graph); !r) {
    ZLOG(Warn, "zudizid::graph", "WAL checkpoint failed, the log is kept: {}", r.error().display());
  }
}

}  // namespace zudizid::graph
