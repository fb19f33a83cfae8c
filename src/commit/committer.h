// Committer: the commit module of one open graph. It owns the logical
// clocks, the write-ahead log, the lock manager, the registry of active
// transactions, the write applier (its queue and thread), the staging
// thread and the write stop, and applies every write to the graph's state
// (state/graph_state.h) through the apply step (commit/apply.h).
// Shared by every handle of the graph; dropping the last handle closes the
// queue for its receiver, and the applier thread ends.
//
// The write applier: one thread per open graph ("zudizid-applier") that
// applies every committed write set and every single write operation.
// Per batch (up to 16 queued messages, taken without waiting for more):
// under the state's storage_write_lock (the commit lock), commits draw their
// commit timestamps in queue order; the log records of the batch's commits
// are appended with one write and one fsync; then the messages are applied
// in queue order as new record versions (each run of consecutive commits as
// one store batch) and answered on their one-shot channels; the clocks are
// persisted once per batch.
//
// A commit that carries a validation step is validated after every earlier
// commit of the batch has been applied (the commit-order contract of
// commit/commit_group.h): commits gathered before it are logged and applied
// first, so validated commits may split a batch into several appends.
//
// A committer that finds the queue empty and the applier idle applies its
// commit itself, the same way, as a batch of one (see the turns of
// applier_queue.h): a lone committer then pays no thread hand-off. So does a
// lone single write waited for at once (submit_write). A committer that
// queues reads the leaves its writes will touch first (read_ahead), so the
// applier finds them in memory. Once the applier has ended, every writer
// applies its own writes the same way (commit_in_order).
//
// A commit is answered exactly once, only after it is applied. Once its
// Commit record is durable and it is applied it is answered as committed; if
// applying it fails, the graph stops accepting writes: that commit, and
// every later write, fails with the stop's error (write_stop), and the log
// redoes the commit at the next open.
//
// Lock order: the commit lock (the state's storage_write_lock), then the
// log's file and position locks (inside Wal::append_batch), then the
// state's visibility lock, then the adjacency sides
// (state/graph_state.h). Nobody waits for the applier's reply while
// holding any of these: the applier takes them all. A writer that holds a
// read view (a statement that commits) lets it go while its write is
// applied and answered, and takes a new one after (common::ViewPause).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "commit/active_transactions.h"
#include "commit/applier_queue.h"
#include "commit/apply.h"
#include "commit/commit_group.h"
#include "commit/staging_hooks.h"
#include "commit/transaction_committer.h"
#include "commit/write_op.h"
#include "common/oneshot.h"
#include "common/side_thread.h"
#include "state/graph_state.h"
#include "lock_manager/lock_manager.h"
#include "wal/wal.h"

namespace zudizid::commit {

class Committer final : public Pipeline,
                        public TransactionCommitter,
                        public std::enable_shared_from_this<Committer> {
 public:
  struct Options {
    std::shared_ptr<graph::GraphState> state;
    std::shared_ptr<wal::Wal> wal;
    uint64_t next_tx_id = 1;
    uint64_t next_timestamp = 1;
    lock_manager::LockManagerOptions lock_options;
    // Without it, every writer applies its own writes under the commit lock.
    bool start_applier = true;
    // Run after every applier batch, the commit lock held (the graph's log
    // checkpoint).
    std::function<void(Committer&)> after_batch;
    // Called by the apply step as it stages (tests make staging fail).
    StagingHooks staging_hooks{};
  };
  // Starts the applier thread; when it cannot be started the queue is
  // closed for senders, and writers apply their own writes.
  static std::shared_ptr<Committer> open(Options options);

  explicit Committer(Options options);
  ~Committer() override;
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // ---- the transaction side (transaction_committer.h)
  // The two logical clocks; begin and commit draw with one fetch-and-add.
  std::atomic<uint64_t>& next_tx_id() override { return clocks_.next_tx_id; }
  std::atomic<uint64_t>& next_timestamp() override { return clocks_.next_timestamp; }
  ActiveTransactions& active_transactions() override { return active_; }
  lock_manager::LockManager& lock_manager() override { return lock_manager_; }
  // Logs and applies one commit in commit order (the contract of
  // commit_group.h) and returns its result; blocks until then.
  DbResult<void> submit_commit(CommitRequest request) override;
  DbResult<void> append_abort(uint64_t tx_id) override;
  DbResult<void> store_clocks() override;

  // ---- single writes
  // One single write operation, applied in queue order with the commits
  // (see commit/write_op.h). Like a lone commit, it is applied on the
  // caller's thread when nothing is queued and nobody applies.
  DbResult<void> submit_write(WriteOp op);
  // A single write in flight (applier_queue.h).
  PendingWrite send_write(WriteOp op);

  // ---- the pipeline (commit_group.h)
  std::mutex& commit_lock() override { return state_->storage_write_lock; }
  common::VisibilityLock* visibility_lock() override { return &state_->visibility; }
  wal::Wal& wal() override { return *wal_; }
  // A clock already stored at least at its value (by a commit batch or an
  // earlier call) needs no write; stored clocks never go down.
  DbResult<void> persist_clocks() override;
  // Applies commits whose records are durable as one store batch: all of
  // them are stored, or none. When staging them fails (an allocation
  // failure too), nothing of them stays in memory, an Abort record is
  // logged after each one's Commit so that no replay redoes them, and the
  // failure is their answer. When the batch fails to store, or the Aborts
  // fail to log, the failure is logged for the commit it came from (the
  // first one when the batch itself fails), the others are logged as not
  // applied, and writes stop until the graph is reopened (the log redoes
  // what it holds then).
  DbResult<void> apply_commits(std::span<const LoggedCommit> commits) override;
  // The same for commits that are in the log already (the replay at open),
  // under the commit lock, which the caller must not hold. A run that fails
  // to stage is not aborted (it is committed: the open fails and the next
  // one tries again); the result is that failure, or the one that stopped
  // writes.
  DbResult<void> apply_logged(std::span<const LoggedCommit> commits);
  // Staging ahead: a run is staged into a write set on the staging thread
  // while its records sync, with every memory change recorded; apply_staged
  // stores the set as apply_commits would, and drop_staged takes the memory
  // changes back.
  common::SideThread* staging_thread() override { return &staging_thread_; }
  std::unique_ptr<StagedCommits> stage_commits(std::span<const LoggedCommit> commits) override;
  DbResult<void> apply_staged(std::span<const LoggedCommit> commits, std::unique_ptr<StagedCommits> staged) override;
  void drop_staged(std::unique_ptr<StagedCommits> staged) override;
  // Refuses, before anything is logged, a commit whose edges would lack an
  // endpoint when it is applied after the stored state plus `pending`.
  DbResult<void> check_applicable(const CommitWrites& writes, const PendingNodes& pending) const override;
  std::optional<DbError> write_stop() const override { return queue_->write_stop(); }
  void stop_writes(const DbError& cause) { queue_->stop_writes(cause); }

  // A single write staged now and finished later, as a logged write alone
  // in its group is (Apply::stage_write_ahead); the caller holds the commit
  // lock.
  CommitGroup::Finish stage_write_ahead(const WriteOp& op) { return apply_step().stage_write_ahead(op); }
  // Brings the leaves a commit's writes touch into the cache (reads only).
  void read_ahead(const CommitWrites& writes) const;

  graph::GraphState& state() const { return *state_; }
  const std::shared_ptr<graph::GraphState>& shared_state() const { return state_; }
  Clocks& clocks() { return clocks_; }
  // The applier's queue (tests pause it, take its turn, count what waits).
  ApplierQueue& queue() const { return *queue_; }
  const std::shared_ptr<ApplierQueue>& shared_queue() const { return queue_; }
  // The hooks this committer's apply step runs (a reopen carries them on).
  const StagingHooks& staging_hooks() const { return staging_hooks_; }

 private:
  // Applies one batch of messages as the applier does (under the commit
  // lock) and answers each. The caller holds the queue's turn.
  static void apply_batch(std::vector<ApplierMessage>& batch);
  // apply_batch's gathering of `batch` into `group` and its flush, with
  // `flushing` set once the flush begins.
  static void gather_and_flush(Committer& c, CommitGroup& group, std::vector<ApplierMessage>& batch, bool& flushing);
  // The thread body; returns when the queue is closed and drained.
  static void run_applier(const std::shared_ptr<ApplierQueue>& queue);
  // Runs `message` on this thread as the applier would, a batch of one, for
  // a caller that took the queue's turn; ends the turn.
  void apply_alone(ApplierMessage message);
  // The apply step over this graph's state.
  Apply apply_step() { return Apply(*state_, clocks_, staging_hooks_); }
  // The log records of a single write logged as a commit of its own.
  std::vector<wal::WalRecord> log_records(const WriteOp& op);
  // apply_commits and apply_staged: the write-stop check, staging the run
  // unless `staged` holds it staged already, storing it, and a failure
  // (returned as well). `abort_unstaged`: a run that fails to stage is
  // aborted (abort_run) rather than only answered with the failure.
  DbResult<void> finish_commits(std::span<const LoggedCommit> commits, StagedRun* staged, bool abort_unstaged = true);
  // A run whose staging failed with `failure`: logs the Abort of each of
  // its commits and returns the failure, or stops writes when that fails.
  DbResult<void> abort_run(std::span<const LoggedCommit> commits, const DbError& failure);

  std::shared_ptr<graph::GraphState> state_;
  Clocks clocks_;
  lock_manager::LockManager lock_manager_;
  std::shared_ptr<wal::Wal> wal_;
  ActiveTransactions active_;
  std::function<void(Committer&)> after_batch_;
  StagingHooks staging_hooks_;
  std::shared_ptr<ApplierQueue> queue_;
  common::SideThread staging_thread_{"zudizid-stage"};
};

}  // namespace zudizid::commit
