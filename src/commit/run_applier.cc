#include "commit/run_applier.h"

#include "common/log.h"
#include "storage/storage.h"

namespace zudizid::commit {

namespace {

constexpr const char* kRunTarget = "zudizid::graph";

DbError logged_commit_stop(const DbError& cause) {
  return DbError::message("Writes stopped: applying a logged commit failed: " + cause.display() + kStopAdvice);
}

// A record that carries only its id: what a logged delete carries when the
// stored record is gone or does not fit the log.
Node node_with_id(const common::Uuid& id) {
  Node node;
  node.id = id;
  return node;
}
Edge edge_with_id(const common::Uuid& id) {
  Edge edge;
  edge.id = id;
  return edge;
}

}  // namespace

GroupStages RunApplier::stages(std::mutex& commit_lock, common::VisibilityLock* visibility,
                               common::SideThread* staging_thread) {
  GroupStages s;
  s.commit_lock = &commit_lock;
  s.timestamps = &clocks_.next_timestamp;
  s.wal = wal_;
  s.write_stop = &stop_;
  s.visibility = visibility;
  s.staging_thread = staging_thread;
  s.check = [this](const CommitWrites& w, const PendingNodes& pending) { return check(w, pending); };
  s.stage = [this](std::span<const LoggedCommit> run) { return stage(run); };
  s.store = [this](std::span<const LoggedCommit> run, std::unique_ptr<StagedCommits> staged) {
    return store(run, std::move(staged));
  };
  s.drop = [this](std::unique_ptr<StagedCommits> staged) { drop(std::move(staged)); };
  s.persist_clocks = [this] { return persist_clocks(); };
  return s;
}

DbResult<void> RunApplier::check(const CommitWrites& w, const PendingNodes& pending) const {
  PendingNodes own;
  note_pending(w, own);
  auto exists = [&](const Uuid& id) -> DbResult<bool> {
    if (auto it = own.find(id); it != own.end()) return it->second;
    if (auto it = pending.find(id); it != pending.end()) return it->second;
    return state_.storage->node_exists(id);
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

std::unique_ptr<StagedCommits> RunApplier::stage(std::span<const LoggedCommit> commits) {
  if (commits.empty() || stop_.get()) return nullptr;
  auto run = std::make_unique<StagedRun>(*state_.storage);
  run->staged = apply().stage_run(commits, *run);
  return run;
}

DbResult<void> RunApplier::store(std::span<const LoggedCommit> commits, std::unique_ptr<StagedCommits> staged) {
  return finish(commits, static_cast<StagedRun*>(staged.get()), /*abort_unstaged=*/true);
}

DbResult<void> RunApplier::store_replayed(std::span<const LoggedCommit> commits) {
  return finish(commits, nullptr, /*abort_unstaged=*/false);
}

void RunApplier::drop(std::unique_ptr<StagedCommits> staged) {
  if (staged != nullptr) apply().take_back(static_cast<StagedRun*>(staged.get())->undo);
}

DbResult<void> RunApplier::persist_clocks() {
  const uint64_t ts = clocks_.next_timestamp.load();
  if (ts > clocks_.persisted_timestamp.load()) {
    if (auto r = state_.storage->store_counter_max(storage::Storage::Counter::NextTimestamp, ts); !r) return r;
    Clocks::raise(clocks_.persisted_timestamp, ts);
  }
  const uint64_t tx = clocks_.next_tx_id.load();
  if (tx > clocks_.persisted_tx_id.load()) {
    if (auto r = state_.storage->store_counter_max(storage::Storage::Counter::NextTxId, tx); !r) return r;
    Clocks::raise(clocks_.persisted_tx_id, tx);
  }
  return {};
}

std::vector<wal::WalRecord> RunApplier::log_records(const WriteOp& op) {
  // The deleted record rides along as a commit's delete carries it; the
  // replay needs only its id, so a record the log cannot carry is logged
  // bare.
  const bool node_delete = std::holds_alternative<WriteOp::DeleteNode>(op.op);
  if (!op.log || !(node_delete || std::holds_alternative<WriteOp::DeleteEdge>(op.op))) return {};
  std::optional<wal::WalRecord> change;
  const std::uint64_t tx_id = clocks_.next_tx_id.fetch_add(1);
  if (node_delete) {
    const auto* del = std::get_if<WriteOp::DeleteNode>(&op.op);
    Node node = node_with_id(del->node_id);
    if (auto stored = state_.storage->get_node(del->node_id)) node = std::move(*stored);
    change.emplace(wal::DeleteNode{tx_id, del->node_id, std::move(node)});
    if (!change->validate_for_log()) change.emplace(wal::DeleteNode{tx_id, del->node_id, node_with_id(del->node_id)});
  } else {
    const auto* del = std::get_if<WriteOp::DeleteEdge>(&op.op);
    Edge edge = edge_with_id(del->edge_id);
    if (auto stored = state_.storage->get_edge(del->edge_id)) edge = std::move(*stored);
    change.emplace(wal::DeleteEdge{tx_id, del->edge_id, std::move(edge)});
    if (!change->validate_for_log()) change.emplace(wal::DeleteEdge{tx_id, del->edge_id, edge_with_id(del->edge_id)});
  }
  const std::uint64_t ts = clocks_.next_timestamp.fetch_add(1);
  std::vector<wal::WalRecord> records;
  records.reserve(3);
  records.push_back(wal::Begin{tx_id, ts});
  records.push_back(std::move(*change));
  records.push_back(wal::Commit{tx_id, ts});
  return records;
}

DbResult<void> RunApplier::finish(std::span<const LoggedCommit> commits, StagedRun* staged, bool abort_unstaged) {
  if (commits.empty()) return {};
  Apply apply = this->apply();
  auto not_applied = [&](size_t skip, const DbError& stop) {
    for (size_t i = 0; i < commits.size(); ++i) {
      if (i == skip) continue;
      ZLOG(Error, kRunTarget, "Commit of transaction {} at t={} is logged but not applied: writes are stopped ({})",
           commits[i].writes->tx_id, commits[i].commit_ts, stop.display());
    }
  };
  if (auto stop = stop_.get()) {
    // Nothing of the run is stored: what staging it ahead changed in
    // memory goes too, as if it had never been staged.
    if (staged != nullptr) apply.take_back(staged->undo);
    not_applied(commits.size(), *stop);
    return std::unexpected(*stop);
  }
  std::unique_ptr<StagedRun> own;
  if (staged == nullptr) {
    own = std::make_unique<StagedRun>(*state_.storage);
    staged = own.get();
    staged->staged = apply.stage_run(commits, *staged);
  }
  // Staging took back what it changed in memory: unless the run is aborted,
  // the next open would redo it, and later commits would build on a state
  // without it meanwhile. A replayed run is not aborted: the open fails.
  if (!staged->staged) {
    return abort_unstaged ? abort_run(commits, staged->staged.error()) : std::unexpected(staged->staged.error());
  }
  DbResult<void> applied = apply.store_run(*staged);
  if (applied) return {};
  // The Commit records are durable, so the transactions are committed and
  // the log redoes them at the next open; the stored state now lags the
  // log, so no further write may build on it.
  const LoggedCommit& at = commits[staged->failed];
  ZLOG(Error, kRunTarget,
       "Commit of transaction {} at t={} is logged but applying it failed: {}; the graph accepts no further "
       "writes until it is reopened",
       at.writes->tx_id, at.commit_ts, applied.error().display());
  stop_.stop(logged_commit_stop(applied.error()));
  if (auto stop = stop_.get()) not_applied(staged->failed, *stop);
  return std::unexpected(stop_.get().value_or(applied.error()));
}

DbResult<void> RunApplier::abort_run(std::span<const LoggedCommit> commits, const DbError& failure) {
  std::vector<wal::WalRecord> aborts;
  aborts.reserve(commits.size());
  for (const LoggedCommit& c : commits) aborts.emplace_back(wal::Abort{c.writes->tx_id});
  if (auto appended = wal_->append_batch(aborts); !appended) {
    ZLOG(Error, kRunTarget,
         "Applying a run of {} logged commits failed: {}; their Abort records failed too: {}; the graph accepts no "
         "further writes until it is reopened",
         commits.size(), failure.display(), appended.error().display());
    stop_.stop(logged_commit_stop(failure));
    return std::unexpected(failure);
  }
  for (const LoggedCommit& c : commits) {
    ZLOG(Error, kRunTarget, "Commit of transaction {} at t={} failed to apply and is aborted: {}", c.writes->tx_id,
         c.commit_ts, failure.display());
  }
  return std::unexpected(failure);
}

}  // namespace zudizid::commit
