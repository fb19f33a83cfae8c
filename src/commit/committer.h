// Committer: the commit module of one open graph. It owns the logical
// clocks, the write-ahead log, the lock manager, the registry of active
// transactions, the write applier (its queue and thread), the staging
// thread, the write stop and the stages over the graph's state
// (state/graph_state.h) that every write runs through (commit/run_applier.h,
// over the apply step of commit/apply.h). It hands those stages to each
// commit group it makes (stages(), commit/commit_stages.h) and sits only at
// the path's two ends: it takes commits and single writes in, and answers
// them; nothing in the group calls back into it.
//
// The path of one commit:
//   Transaction::commit -> the request (CommitRequest) -> submit_commit ->
//   the applier's turn (this thread or the applier's) -> apply_batch ->
//   CommitGroup: admit -> log -> stage -> store -> the answer; then the
//   clocks persisted and the reply sent.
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
#include "commit/commit_stages.h"
#include "commit/run_applier.h"
#include "commit/staging_hooks.h"
#include "commit/transaction_committer.h"
#include "commit/write_op.h"
#include "commit/write_stop.h"
#include "common/oneshot.h"
#include "common/side_thread.h"
#include "state/graph_state.h"
#include "lock_manager/lock_manager.h"
#include "wal/wal.h"

namespace zudizid::commit {

class Committer final : public TransactionCommitter, public std::enable_shared_from_this<Committer> {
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

  // ---- what the commit path runs on
  // The exclusion that serialises commits (and every writer of stored data).
  std::mutex& commit_lock() { return state_->storage_write_lock; }
  common::VisibilityLock* visibility_lock() { return &state_->visibility; }
  wal::Wal& wal() { return *wal_; }
  // The stages every commit group of this graph runs (commit_stages.h).
  const GroupStages& stages() const { return stages_; }
  // Callers hold commit_lock() (RunApplier::persist_clocks).
  DbResult<void> persist_clocks() { return runs_.persist_clocks(); }
  // A run of logged commits through the stages after the log, the commit
  // lock held (RunApplier): staged and stored; staged ahead, then stored or
  // dropped.
  DbResult<void> apply_commits(std::span<const LoggedCommit> commits) { return runs_.store(commits, nullptr); }
  std::unique_ptr<StagedCommits> stage_commits(std::span<const LoggedCommit> commits) { return runs_.stage(commits); }
  DbResult<void> apply_staged(std::span<const LoggedCommit> commits, std::unique_ptr<StagedCommits> staged) {
    return runs_.store(commits, std::move(staged));
  }
  void drop_staged(std::unique_ptr<StagedCommits> staged) { runs_.drop(std::move(staged)); }
  // The replay at open: commits that are in the log already, stored under
  // the commit lock, which the caller must not hold, and the visibility
  // lock (RunApplier::store_replayed).
  DbResult<void> apply_logged(std::span<const LoggedCommit> commits);
  // A single write staged now and finished later, as a logged write alone
  // in its group is; the caller holds the commit lock.
  CommitGroup::Finish stage_write_ahead(const WriteOp& op) { return runs_.stage_write_ahead(op); }
  std::optional<DbError> write_stop() const { return stop_.get(); }
  void stop_writes(const DbError& cause) { stop_.stop(cause); }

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
  static void gather_and_flush(RunApplier& runs, const WriteStop& stop, CommitGroup& group,
                               std::vector<ApplierMessage>& batch, bool& flushing);
  // The thread body; returns when the queue is closed and drained.
  static void run_applier(const std::shared_ptr<ApplierQueue>& queue);
  // Runs `message` on this thread as the applier would, a batch of one, for
  // a caller that took the queue's turn; ends the turn.
  void apply_alone(ApplierMessage message);

  std::shared_ptr<graph::GraphState> state_;
  Clocks clocks_;
  lock_manager::LockManager lock_manager_;
  std::shared_ptr<wal::Wal> wal_;
  ActiveTransactions active_;
  std::function<void(Committer&)> after_batch_;
  StagingHooks staging_hooks_;
  WriteStop stop_;
  std::shared_ptr<ApplierQueue> queue_;
  common::SideThread staging_thread_{"zudizid-stage"};
  // Over the members above, which outlive them.
  RunApplier runs_;
  GroupStages stages_;
};

}  // namespace zudizid::commit
