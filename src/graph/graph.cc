#include "graph/graph.h"

#include <algorithm>
#include <array>
#include <optional>

#include "commit/apply.h"
#include "commit/committer.h"
#include "transaction/transaction.h"
#include "common/log.h"
#include "graph/adjacency_load.h"
#include "graph/checkpoint.h"
#include "graph/graph_parts.h"
#include "graph/lists_current.h"
#include "graph/node_count.h"
#include "graph/node_walk.h"
#include "graph/vector/index_cache.h"
#include "schema/schema_cache.h"
#include "schema/store_scan.h"
#include "storage/record_scans.h"
#include "storage/storage_lists.h"

namespace zudizid::graph {

namespace {
constexpr const char* kHandleTarget = "zudizid::graph";
}  // namespace

DbResult<std::uint64_t> load_labels(LabelMap& labels, const storage::Storage& storage, schema::SideCounts* tally) {
  auto walked = walk_nodes(storage);
  if (!walked) return std::unexpected(std::move(walked.error()));
  labels.load(std::move(walked->labels));
  if (tally) *tally = std::move(walked->kinds);
  return walked->records;
}

Graph Graph::build(GraphParts parts) {
  Graph g;
  g.state_ = std::make_shared<GraphState>();
  GraphState& st = *g.state_;
  st.storage = std::move(parts.storage);
  st.outgoing_adjacency.map = std::move(parts.adjacency.outgoing);
  st.incoming_adjacency.map = std::move(parts.adjacency.incoming);
  st.outgoing_adjacency.all_unstored = !parts.adjacency_stored && !st.outgoing_adjacency.map.empty();
  st.incoming_adjacency.all_unstored = !parts.adjacency_stored && !st.incoming_adjacency.map.empty();
  st.schema_cache =
      std::make_shared<schema::SchemaCache>([storage = st.storage] { return schema::tally_store(*storage); });
  st.index_manager = std::move(parts.index_manager);
  st.embedding_indexes = std::make_shared<EmbeddingIndexCache>();
  st.adjacency_names = parts.names ? std::move(parts.names) : std::make_shared<AdjacencyNames>();
  g.committer_ = commit::Committer::open({
      .state = g.state_,
      .wal = std::move(parts.wal),
      .next_tx_id = parts.next_tx_id,
      .next_timestamp = parts.next_timestamp,
      .lock_options = parts.lock_options,
      .start_applier = parts.start_applier,
      // The log is checkpointed on the applier's thread once it is large.
      .after_batch =
          [](commit::Committer& c) {
            Graph graph;
            graph.state_ = c.shared_state();
            graph.committer_ = c.shared_from_this();
            checkpoint_wal_if_large(graph);
          },
      .staging_hooks = std::move(parts.staging_hooks),
  });
  if (parts.labels) {
    st.labels.assign(*parts.labels);
  } else {
    // The walk counts the schema's node side too: an open after a crash
    // takes it (with the edge side of its read of the edges) as the summary
    // of the store before its replay.
    DbResult<WalkedNodes> walked = parts.walked_nodes ? std::move(*parts.walked_nodes) : walk_nodes(*st.storage);
    if (!walked) {
      ZLOG(Warn, kHandleTarget, "Label lookups will scan every node: {}", walked.error().display());
    } else {
      st.labels.load(std::move(walked->labels));
      st.record_counts.walked_nodes = walked->records;
      st.schema_cache->hold_walked_nodes(std::move(walked->kinds));
    }
  }
  return g;
}

// ---------------------------------------------------------------- writes

std::optional<DbError> Graph::write_stop() const { return committer_->write_stop(); }

void Graph::stop_writes(const DbError& cause) { committer_->stop_writes(cause); }

DbResult<void> Graph::submit_write(WriteOp op) { return committer_->submit_write(std::move(op)); }

Graph::PendingWrite Graph::send_write(WriteOp op) { return committer_->send_write(std::move(op)); }

DbResult<void> Graph::unindex_property(std::string_view property, const PropertyValue& value, const Uuid& node) {
  return submit_write(WriteOp{WriteOp::UnindexProperty{std::string(property), value.clone(), node}});
}

std::unique_ptr<transaction::Transaction> Graph::begin_transaction() const {
  return transaction::Transaction::begin(committer_, std::make_shared<Graph>(*this));
}

std::atomic<uint64_t>& Graph::next_timestamp() const { return committer_->next_timestamp(); }

DbResult<void> Graph::flush_adjacency() {
  std::lock_guard write(state_->storage_write_lock);
  {
    // Only holders of storage_write_lock change the maps and their marks:
    // what is read here stays current until the marks are cleared below.
    std::shared_lock out_lock(state_->outgoing_adjacency.mu);
    std::shared_lock in_lock(state_->incoming_adjacency.mu);
    if (auto r = store_unstored_adjacency(*state_->storage, state_->outgoing_adjacency, state_->incoming_adjacency);
        !r) {
      return r;
    }
  }
  {
    std::unique_lock out_lock(state_->outgoing_adjacency.mu);
    std::unique_lock in_lock(state_->incoming_adjacency.mu);
    state_->outgoing_adjacency.mark_stored();
    state_->incoming_adjacency.mark_stored();
  }
  // Every list is stored as it is now: the mark says so, for an open after
  // a crash (not while writes are stopped: memory may hold a logged commit
  // the store lacks).
  if (!write_stop()) {
    if (auto r = store_lists_mark_locked(*state_, committer_->wal().position()); !r) return r;
  }
  ZLOG(Info, kHandleTarget, "Flushed {} nodes to disk", state_->outgoing_adjacency.map.size());
  return {};
}

}  // namespace zudizid::graph
