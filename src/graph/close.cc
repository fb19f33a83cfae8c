#include "graph/close.h"

#include "common/log.h"
#include "graph/checkpoint.h"
#include "graph/state_stamp.h"

namespace zudizid::graph {

DbResult<void> close_graph(Graph& graph) {
  ZLOG(Info, "zudizid::graph", "🔒 Closing ZudizID database...");
  if (auto r = graph.flush_adjacency(); !r) return r;
  ZLOG(Debug, "zudizid::graph", "  ✓ Adjacency indices flushed");

  // Every append syncs its own records; this only waits for one in progress.
  graph.wal().flush();
  ZLOG(Debug, "zudizid::graph", "  ✓ WAL flushed");
  // The clocks go to the store now rather than when the applier ends, so
  // that the stamp read below is what the next open finds.
  if (auto r = graph.persist_clocks(); !r) return r;

  const kelm::Tree& tree = graph.storage()->db().default_tree();
  if (auto r = kelm::Tree::wait_flush(tree.flush_async_job()); !r) {
    return std::unexpected(DbError::message("Storage flush failed: " + r.error().display()));
  }
  ZLOG(Debug, "zudizid::graph", "  ✓ Storage flushed");
  // Everything logged is now in the durable store.
  if (auto r = checkpoint_wal(graph); !r) return r;
  ZLOG(Debug, "zudizid::graph", "  ✓ WAL checkpointed");

  // Every write is stored now: full-text indexes on disk record that they
  // match this state, so the next open keeps them instead of refilling.
  // Failing that only costs the next open a refill.
  index::IndexManager* indexes = graph.index_manager();
  if (indexes && indexes->index_dir()) {
    auto stamp = stored_state_stamp(*graph.storage());
    auto marked = stamp ? indexes->mark_fulltext_in_step(*stamp) : DbResult<void>(std::unexpected(stamp.error()));
    if (!marked) ZLOG(Warn, "zudizid::graph", "Full-text indexes will be refilled at the next open: {}", marked.error().display());
  }
  ZLOG(Info, "zudizid::graph", "✅ Database closed successfully");
  return {};
}

}  // namespace zudizid::graph
