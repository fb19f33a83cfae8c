#include "graph/graph.h"
#include "schema/store_scan.h"

#include <algorithm>

#include "common/cancel.h"
#include "common/log.h"
#include "graph/applier/applier.h"
#include "graph/node_count.h"
#include "graph/vector/index_cache.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::graph {

namespace {
constexpr const char* kTarget = "zudizid::graph";

// Runs `message` on this thread as the applier would, a batch of one, for a
// caller that took the queue's turn; ends the turn. The message (and the
// graph handle it carries) is dropped after the turn, outside every lock.
void apply_alone(applier::ApplierQueue& queue, applier::ApplierMessage message) {
  std::vector<applier::ApplierMessage> own;
  own.push_back(std::move(message));
  applier::apply_batch(own);
  queue.end_turn();
}
}  // namespace

DbResult<void> load_labels(LabelMap& labels, const storage::Storage& storage) {
  return labels.load([&storage](const LabelMap::NodeSeen& seen) { return walk_current_nodes(storage, seen); });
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
  g.next_tx_id_ = std::make_shared<std::atomic<uint64_t>>(parts.next_tx_id);
  g.next_timestamp_ = std::make_shared<std::atomic<uint64_t>>(parts.next_timestamp);
  g.lock_manager_ = std::make_shared<lock_manager::LockManager>(parts.lock_options);
  st.schema_cache =
      std::make_shared<schema::SchemaCache>([storage = st.storage] { return schema::tally_store(*storage); });
  g.wal_ = std::move(parts.wal);
  st.index_manager = std::move(parts.index_manager);
  g.applier_ = parts.start_applier ? applier::spawn_write_applier() : applier::closed_write_applier();
  g.active_transactions_ = std::make_shared<transaction::ActiveTransactions>();
  st.embedding_indexes = std::make_shared<EmbeddingIndexCache>();
  g.persisted_clocks_ = std::make_shared<PersistedClocks>();
  g.staging_thread_ = std::make_shared<common::SideThread>("zudizid-stage");
  st.adjacency_names = parts.names ? std::move(parts.names) : std::make_shared<AdjacencyNames>();
  if (parts.labels) {
    st.labels.assign(*parts.labels);
  } else if (auto loaded = load_labels(st.labels, *st.storage); !loaded) {
    ZLOG(Warn, kTarget, "Label lookups will scan every node: {}", loaded.error().display());
  }
  return g;
}

// ---------------------------------------------------------------- writes

std::optional<DbError> Graph::write_stop() const { return applier_->queue().write_stop(); }

void Graph::stop_writes(const DbError& cause) { applier_->queue().stop_writes(cause); }

DbResult<void> Graph::submit_write(WriteOp op) {
  // A write once sent runs to its end: nothing it runs on this thread
  // (an apply in the applier's turn) sees the statement's cancel token.
  common::CancelScope uncancelled(nullptr);
  if (auto stop = write_stop()) return std::unexpected(*stop);
  applier::ApplierQueue& queue = applier_->queue();
  if (!queue.try_take_turn()) return send_write(std::move(op)).wait();
  // Nothing queued and nobody applying: as a lone committer does, this
  // thread applies its own write as the applier would, a batch of one, and
  // saves both hand-offs.
  auto [tx, rx] = applier::Reply::make();
  apply_alone(queue, {std::move(op), clone(), std::move(tx)});
  PendingWrite answered;
  answered.reply_.emplace(std::move(rx));
  return answered.wait();
}

Graph::PendingWrite Graph::send_write(WriteOp op) {
  // A write once sent runs to its end: nothing it runs on this thread
  // (an apply in the applier's turn) sees the statement's cancel token.
  common::CancelScope uncancelled(nullptr);
  PendingWrite pending;
  if (auto stop = write_stop()) {
    pending.ready_ = std::unexpected(*stop);
    return pending;
  }
  auto [tx, rx] = applier::Reply::make();
  auto back = applier_->queue().send({std::move(op), clone(), std::move(tx)});
  if (back) {
    // The applier has ended: apply it here, as the applier would (logged
    // the same way).
    std::vector<applier::ApplierMessage> own;
    own.push_back(std::move(*back));
    back.reset();
    applier::apply_batch(own);
  }
  pending.reply_.emplace(std::move(rx));
  return pending;
}

DbResult<void> Graph::PendingWrite::wait() {
  if (ready_) return std::move(*ready_);
  auto result = reply_->wait();
  if (!result) return std::unexpected(DbError::concurrency("write applier dropped the operation"));
  return std::move(*result);
}

DbResult<void> Graph::unindex_property(std::string_view property, const PropertyValue& value, const Uuid& node) {
  return submit_write(WriteOp{WriteOp::UnindexProperty{std::string(property), value.clone(), node}});
}

DbResult<void> Graph::submit_commit(transaction::CommitRequest request) {
  // A write once sent runs to its end: nothing it runs on this thread
  // (an apply in the applier's turn) sees the statement's cancel token.
  common::CancelScope uncancelled(nullptr);
  if (auto stop = write_stop()) return std::unexpected(*stop);
  auto [tx, rx] = applier::Reply::make();
  applier::ApplierQueue& queue = applier_->queue();
  if (queue.try_take_turn()) {
    // Nothing queued and nobody applying: this thread applies its own commit
    // as the applier would, a batch of one, and saves both hand-offs.
    apply_alone(queue, {std::move(request), clone(), std::move(tx)});
  } else {
    read_ahead(request.writes);
    if (auto back = queue.send({std::move(request), clone(), std::move(tx)})) {
      // The applier has ended: run the commit through a pipeline of its
      // own, under storage_write_lock, as the applier would.
      transaction::CommitRequest own = std::get<transaction::CommitRequest>(std::move(back->payload));
      back.reset();
      return transaction::commit_in_order(*this, std::move(own));
    }
  }
  auto result = rx.wait();
  if (!result) return std::unexpected(DbError::concurrency("write applier dropped the commit"));
  return std::move(*result);
}

void Graph::read_ahead(const transaction::CommitWrites& w) const {
  // The applier applies one commit after another; a committer that waits
  // for it reads its commit's leaves meanwhile, on its own thread, so that
  // the apply finds them in memory.
  std::vector<Uuid> nodes, edges;
  nodes.reserve(w.nodes.size() + 2 * w.edges.size());
  edges.reserve(w.edges.size());
  for (const Node& n : w.nodes) nodes.push_back(n.id);
  for (const Edge& e : w.edges) {
    nodes.push_back(e.source);
    nodes.push_back(e.target);
    edges.push_back(e.id);
  }
  // A new node is usually an endpoint of the commit's edges too.
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  state_->storage->read_ahead(nodes, edges);
}

DbResult<void> Graph::apply_commit(const transaction::CommitWrites& w, uint64_t commit_ts) {
  const transaction::LoggedCommit one{&w, commit_ts};
  apply_commits({&one, 1});
  return {};
}

void Graph::apply_commits(std::span<const transaction::LoggedCommit> commits) { finish_commits(commits, nullptr); }

DbResult<void> Graph::check_applicable(const transaction::CommitWrites& w,
                                       const transaction::PendingNodes& pending) const {
  transaction::PendingNodes own;
  transaction::note_pending(w, own);
  auto exists = [&](const Uuid& id) -> DbResult<bool> {
    if (auto it = own.find(id); it != own.end()) return it->second;
    if (auto it = pending.find(id); it != pending.end()) return it->second;
    return state_->storage->node_exists(id);
  };
  for (const Edge& e : w.edges) {
    for (const Uuid& end : {e.source, e.target}) {
      auto present = exists(end);
      if (!present) return std::unexpected(std::move(present.error()));
      if (!*present) return std::unexpected(DbError::node_not_found(end.to_string()));
    }
  }
  return {};
}

DbResult<void> Graph::persist_clocks() {
  // A clock already stored at least at its value (by a commit batch or an
  // earlier call) needs no write; stored clocks never go down.
  const uint64_t ts = next_timestamp_->load();
  if (ts > persisted_clocks_->timestamp.load()) {
    if (auto r = state_->storage->store_counter_max(storage::keys::kNextTimestamp, ts); !r) return r;
    PersistedClocks::raise(persisted_clocks_->timestamp, ts);
  }
  const uint64_t tx = next_tx_id_->load();
  if (tx > persisted_clocks_->tx_id.load()) {
    if (auto r = state_->storage->store_counter_max(storage::keys::kNextTxId, tx); !r) return r;
    PersistedClocks::raise(persisted_clocks_->tx_id, tx);
  }
  return {};
}

DbResult<void> Graph::store_record_counts() {
  if (!state_->record_counts.exact) {
    if (auto r = recount_records_locked(); !r) return r;
  }
  storage::WriteSet w(state_->storage->db());
  if (auto r = w.put("", storage::keys::kNodeCount, records::encode_counter(state_->record_counts.nodes)); !r) return r;
  if (auto r = w.put("", storage::keys::kEdgeCount, records::encode_counter(state_->record_counts.edges)); !r) return r;
  if (auto r = w.apply(); !r) return r;
  state_->record_counts.stored = true;
  return {};
}

DbResult<void> Graph::remove_state_keys(storage::WriteSet& w) {
  for (std::string_view key : {storage::keys::kNodeCount, storage::keys::kEdgeCount, storage::keys::kCleanClose}) {
    if (auto r = w.remove("", key); !r) return r;
  }
  return {};
}

DbResult<void> Graph::drop_stored_record_counts() {
  if (!state_->record_counts.stored) return {};
  storage::WriteSet w(state_->storage->db());
  if (auto r = remove_state_keys(w); !r) return r;
  if (auto r = w.apply(); !r) return r;
  if (auto r = state_->storage->db().flush(); !r) return std::unexpected(DbError(r.error()));
  state_->record_counts.stored = false;
  return {};
}

}  // namespace zudizid::graph
