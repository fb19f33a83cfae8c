/*
 * Carries a transaction from its start timestamp to commit or rollback, buffering its writes in
 * memory so that the store sees none of them before the commit. Commit turns the buffers and the
 * recorded deletions into one CommitRequest for the committer; rollback drops them. Reads go to
 * the SnapshotReader, and the two upper levels also note what they read in the shared tracking,
 * against which a Serializable commit is validated. Each way out of the Active state releases the
 * transaction's locks and takes it off the active list.
 */
#include "transaction/transaction.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "common/log.h"
#include "transaction/validation.h"

namespace zudizid::transaction {

namespace {
constexpr const char* kTarget = "zudizid::transaction";

// A node without the property never matches, whatever value is asked for.
bool matches(const Node& node, std::string_view label, std::string_view property, const PropertyValue& value) {
  if (node.label != label) return false;
  const PropertyValue* v = find_property(node, property);
  return v != nullptr && *v == value;
}
}  // namespace

// Uses the secondary index when there is one and otherwise scans the label. Ids from the index are
// only candidates, so each record is loaded and tested again.
DbResult<std::vector<Node>> committed_nodes_by_property(SnapshotReader& reader, std::string_view label,
                                                      std::string_view property, const PropertyValue& value) {
  if (auto ids = reader.indexed_node_ids(label, property, value)) {
    // The label lists its nodes in id order.
    std::sort(ids->begin(), ids->end());
    // unique drops only neighbouring repeats and so depends on the sort: ids b, a, b become a, b,
    // b and then a, b. Otherwise an id listed twice would return its node twice.
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
    std::vector<Node> kept;
    for (const NodeId& id : *ids) {
      auto node = reader.get_node(id);
      if (!node) {
        // A candidate without a current record is simply no match; any other read error fails the
        // whole search.
        if (node.error().kind() == DbError::Kind::NodeNotFound) continue;
        return std::unexpected(std::move(node.error()));
      }
      if (matches(*node, label, property, value)) kept.push_back(std::move(*node));
    }
    return kept;
  }
  return reader.get_nodes_by_property(label, property, value);
}

// The default loads every node of the label and keeps the matches, so its cost grows with the
// label and not with the result.
DbResult<std::vector<Node>> SnapshotReader::get_nodes_by_property(std::string_view label, std::string_view property,
                                                                   const PropertyValue& value) {
  auto nodes = get_nodes_by_label(label);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  std::vector<Node> kept;
  for (Node& n : *nodes) {
    if (matches(n, label, property, value)) kept.push_back(std::move(n));
  }
  return kept;
}

Transaction::Transaction(std::shared_ptr<Committer> committer, std::shared_ptr<SnapshotReader> reader,
                         std::uint64_t tx_id, std::uint64_t start_timestamp)
    : committer_(std::move(committer)), reader_(std::move(reader)), tx_id_(tx_id), start_timestamp_(start_timestamp) {}

std::unique_ptr<Transaction> Transaction::begin(std::shared_ptr<Committer> committer,
                                                std::shared_ptr<SnapshotReader> reader) {
  std::uint64_t tx_id = committer->next_tx_id().fetch_add(1);
  // fetch_add hands out the old value: with the counter at 7 this transaction starts at 7 and the
  // next draw gets 8.
  std::uint64_t start = committer->next_timestamp().fetch_add(1);
  ZLOG(Info, "zudizid::graph", "Starting transaction {} at t={}", tx_id, start);
  committer->active_transactions().insert(tx_id, start);
  return std::unique_ptr<Transaction>(new Transaction(std::move(committer), std::move(reader), tx_id, start));
}

Transaction::~Transaction() {
  if (state_ == TransactionState::Active) {
    ZLOG(Warn, kTarget, "Transaction {} dropped without commit - auto-rollback", tx_id_);
    state_ = TransactionState::RolledBack;
    // An abandoned transaction must not keep its nodes locked for the life
    // of the graph.
    committer_->lock_manager().release_all(tx_id_);
  }
  // Also runs for a transaction that has ended and already removed its id, so removing an absent
  // id has to stay harmless.
  committer_->active_transactions().remove(tx_id_);
}

DbResult<void> Transaction::add_node(Node node) {
  if (state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  // The lock comes before any tracking or buffering, so a refused lock leaves the transaction
  // unchanged and still active. The other levels lock nothing here.
  if (isolation_ == IsolationLevel::Serializable) {
    auto locked = committer_->lock_manager().acquire(tx_id_, node.id, lock_manager::LockMode::Write);
    if (!locked) return std::unexpected(std::move(locked.error()));
  }
  {
    // The validation closure built at commit works on this same tracking, whose write set, read
    // set and scan records each have a mutex of their own.
    std::unique_lock lock(tracking_->write_mu);
    tracking_->write_set.insert(node.id);
  }
  // Copied out first, because the node is moved into the map under this id. A second add of the
  // same id replaces the buffered record.
  NodeId id = node.id;
  buffered_nodes_.insert_or_assign(id, std::move(node));
  return {};
}

DbResult<void> Transaction::add_edge(Edge edge) {
  if (state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  EdgeId id = edge.id;
  buffered_edges_.insert_or_assign(id, std::move(edge));
  return {};
}

// Whether the node exists is not checked here: commit_request loads its record and fails the
// commit if there is none. Under Serializable the write lock is also taken only then.
DbResult<void> Transaction::delete_node(const NodeId& id) {
  if (state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  deleted_nodes_.insert(id);
  buffered_nodes_.erase(id);
  return {};
}

DbResult<void> Transaction::delete_edge(const EdgeId& id) {
  if (state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  deleted_edges_.insert(id);
  buffered_edges_.erase(id);
  return {};
}

// Sees committed records only, not the transaction's buffered writes or deletions, and records
// nothing for validation.
DbResult<std::vector<Node>> Transaction::get_nodes_by_property(std::string_view label, std::string_view property,
                                                             const PropertyValue& value) {
  return committed_nodes_by_property(*reader_, label, property, value);
}

// Equality covers the recorded set too, so the same query with a different result is kept as a
// second record. One lock spans the search and the append, so two equal records cannot both get
// in.
void Transaction::record_scan(ScanRecord record) {
  std::unique_lock lock(tracking_->scan_mu);
  for (const ScanRecord& r : tracking_->scan_records) {
    if (r == record) return;
  }
  tracking_->scan_records.push_back(std::move(record));
}

// At the snapshot levels the first search for a predicate fixes its ids and later ones reuse them.
// If it found a and b and another transaction then commits a matching c, a repeat still considers
// only a and b. Each id is read through get_node, which applies this transaction's own changes and
// the start timestamp.
DbResult<std::vector<Node>> Transaction::find_nodes_by_property(std::string_view label, std::string_view property,
                                                              const PropertyValue& value) {
  if (state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  if (isolation_ == IsolationLevel::ReadUncommitted || isolation_ == IsolationLevel::ReadCommitted) {
    return get_nodes_by_property(label, property, value);
  }

  // Unset means the predicate has not been searched yet. An empty set is a search that found
  // nothing, and it is reused like any other.
  std::optional<NodeIdSet> ids;
  {
    std::shared_lock lock(tracking_->scan_mu);
    for (const ScanRecord& r : tracking_->scan_records) {
      const auto* p = std::get_if<PredicateScan>(&r);
      if (p != nullptr && p->label == label && p->property == property && p->value == value) {
        ids = p->ids;
        break;
      }
    }
  }
  if (!ids) {
    auto committed = get_nodes_by_property(label, property, value);
    if (!committed) return std::unexpected(std::move(committed.error()));
    NodeIdSet found;
    for (const Node& n : *committed) found.insert(n.id);
    // Records the ids as the committed state gave them, before the filter below, because
    // validation repeats the read against the committed state and has to compare like with like.
    record_scan(PredicateScan{std::string(label), std::string(property), value.clone(), found});
    ids = std::move(found);
  }

  std::vector<Node> kept;
  for (const NodeId& id : *ids) {
    auto node = get_node(id);
    if (!node) continue;  // locked, deleted or not visible: not part of the result
    // Tested again because the version visible here may differ from the committed record that put
    // the id in the set: a buffered rewrite, or the node as of the start, can have another label
    // or value.
    if (matches(*node, label, property, value)) kept.push_back(std::move(*node));
  }
  return kept;
}

DbResult<Node> Transaction::get_node(const NodeId& id) {
  const bool snapshot = isolation_ == IsolationLevel::RepeatableRead || isolation_ == IsolationLevel::Serializable;
  if (isolation_ == IsolationLevel::Serializable) {
    auto locked = committer_->lock_manager().acquire(tx_id_, id, lock_manager::LockMode::Read);
    if (!locked) return std::unexpected(std::move(locked.error()));
  }
  if (snapshot) {
    // Noted before the lookup, so an id that turns out to be missing or deleted is in the read set
    // as well.
    std::unique_lock lock(tracking_->read_mu);
    tracking_->read_set.insert(id);
  }
  // The transaction's own changes come first: a deletion hides the node, then a buffered record
  // stands in for it, and only then is the reader asked.
  if (deleted_nodes_.contains(id)) return std::unexpected(node_not_found(id));
  if (auto it = buffered_nodes_.find(id); it != buffered_nodes_.end()) return it->second;
  // The lower levels see the committed state now; the snapshot levels as of
  // the start timestamp.
  return snapshot ? reader_->get_node_version_at(id, start_timestamp_) : reader_->get_node(id);
}

// Locks at every isolation level, unlike add_node; the lock goes with the others in release_all.
DbResult<void> Transaction::lock_for_write(const NodeId& id) {
  return committer_->lock_manager().acquire(tx_id_, id, lock_manager::LockMode::Write);
}

// The tracked reads, writes and scans stay as they are.
void Transaction::clear_writes() {
  buffered_nodes_.clear();
  buffered_edges_.clear();
  deleted_nodes_.clear();
  deleted_edges_.clear();
}

// Leaves state_ to the caller; if it stayed Active, the destructor would report an auto-rollback
// and release the locks again.
void Transaction::end_in_memory() {
  committer_->lock_manager().release_all(tx_id_);
  committer_->active_transactions().remove(tx_id_);
}

// Takes the transaction over, so it is destroyed whatever the outcome. A refused lock, a missing
// record or a refusal by the committer all end it as RolledBack, and it cannot be retried.
DbResult<void> Transaction::commit(std::unique_ptr<Transaction> tx) {
  if (tx->state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  auto result = tx->commit_inner();
  if (!result) {
    tx->end_in_memory();
    tx->state_ = TransactionState::RolledBack;
  }
  return result;
}

DbResult<void> Transaction::commit_inner() {
  ZLOG(Info, kTarget, "Committing transaction {} (isolation: {}", tx_id_, isolation_level_name(isolation_));
  auto request = commit_request();
  if (!request) return std::unexpected(std::move(request.error()));
  // Locks stay held across the submission and go only in end_committed or, on failure, in commit.
  if (auto submitted = committer_->submit_commit(std::move(*request)); !submitted) return submitted;
  end_committed();
  return {};
}

DbResult<CommitRequest> Transaction::commit_request() {
  const bool serializable = isolation_ == IsolationLevel::Serializable;
  if (serializable) {
    // delete_node takes no lock, so it is taken here, ahead of the loop that reads the records, so
    // that each node is read under its lock.
    for (const NodeId& id : deleted_nodes_) {
      auto locked = committer_->lock_manager().acquire(tx_id_, id, lock_manager::LockMode::Write);
      if (!locked) return std::unexpected(std::move(locked.error()));
    }
  }

  CommitRequest request;
  CommitWrites& w = request.writes;
  for (const NodeId& id : deleted_nodes_) {
    auto node = reader_->get_node(id);
    // One deleted node without a current record fails the whole commit. These reads come before
    // the buffers are moved from, since they can still fail.
    if (!node) return std::unexpected(std::move(node.error()));
    w.deleted_nodes.emplace_back(id, std::move(*node));
  }
  // The whole edge goes into the log, so that replay can redo the deletion.
  for (const EdgeId& id : deleted_edges_) {
    auto edge = reader_->get_edge(id);
    if (!edge) return std::unexpected(std::move(edge.error()));
    w.deleted_edges.emplace_back(id, std::move(*edge));
  }
  // The buffered writes move into the request: a transaction whose commit
  // returns is over either way (committed, or rolled back on failure), so
  // nothing reads them again, and a large value is not held twice.
  w.nodes.reserve(buffered_nodes_.size());
  w.edges.reserve(buffered_edges_.size());
  for (auto& [_, node] : buffered_nodes_) w.nodes.push_back(std::move(node));
  for (auto& [_, edge] : buffered_edges_) w.edges.push_back(std::move(edge));
  buffered_nodes_.clear();
  buffered_edges_.clear();
  w.tx_id = tx_id_;
  w.start_timestamp = start_timestamp_;

  // A validation step makes a CommitGroup flush everything gathered before it, so the other levels
  // leave it unset and can share a batch.
  if (serializable) {
    // Runs in commit order under the commit exclusion, so no commit can
    // land between the tests and this commit's timestamp. The reader
    // outlives it: this transaction waits for the commit's answer.
    request.validate = [reader = reader_.get(), tracking = tracking_, deleted = deleted_nodes_,
                        start = start_timestamp_]() {
      // The closure shares the tracked sets but holds its own copies of the deletions and the
      // start timestamp.
      return validate_serializable(*reader, *tracking, deleted, start);
    };
  }
  return request;
}

void Transaction::end_committed() {
  committer_->lock_manager().release_all(tx_id_);
  state_ = TransactionState::Committed;
  committer_->active_transactions().remove(tx_id_);
  ZLOG(Info, kTarget, "Transaction {} committed successfully", tx_id_);
}

// Fails only for a transaction that is not active. If the Abort record or the clocks cannot be
// written, that is logged and the rollback still succeeds.
DbResult<void> Transaction::rollback_async(std::unique_ptr<Transaction> tx) {
  if (tx->state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  const std::uint64_t id = tx->tx_id_;
  ZLOG(Info, kTarget, "Rolling back transaction {} (async, writing WAL Abort)", id);
  // Nothing waits for the Abort to be durable: without it, recovery leaves
  // the transaction out all the same, as it has no Commit record.
  auto appended = tx->committer_->append_abort(id);
  if (!appended) {
    ZLOG(Warn, kTarget, "Transaction {}: failed to write WAL Abort record: {} — rollback still applied in memory", id,
         error_text(appended.error()));
  }
  tx->clear_writes();
  tx->state_ = TransactionState::RolledBack;
  tx->committer_->lock_manager().release_all(id);
  DbResult<void> persisted = tx->committer_->store_clocks();
  if (!persisted) {
    ZLOG(Warn, kTarget, "Transaction {}: failed to persist logical clocks on rollback: {}", id,
         error_text(persisted.error()));
  }
  tx->committer_->active_transactions().remove(id);
  if (appended) ZLOG(Info, kTarget, "Transaction {} rolled back (async, WAL Abort written)", id);
  return {};
}

// Does nothing on a transaction that has ended, so it can be called twice. The object lives on as
// RolledBack, where the static forms consume theirs.
void Transaction::rollback() {
  if (state_ != TransactionState::Active) return;
  clear_writes();
  state_ = TransactionState::RolledBack;
  end_in_memory();
}

// Consumes the transaction and reports an inactive one as an error, where rollback returns
// silently. It stores no clocks, unlike rollback_async.
DbResult<void> Transaction::rollback_sync(std::unique_ptr<Transaction> tx) {
  if (tx->state_ != TransactionState::Active) return std::unexpected(transaction_not_active());
  const std::uint64_t id = tx->tx_id_;
  ZLOG(Info, kTarget, "Rolling back transaction {} (sync, WAL Abort NOT written — use rollback_async() when possible)",
       id);
  tx->rollback();
  ZLOG(Info, kTarget, "Transaction {} rolled back (sync)", id);
  return {};
}

}  // namespace zudizid::transaction
