// RunApplier: the stages of commit/commit_stages.h over one graph's state,
// from the check before the log to the clocks stored after the batch:
//
//   check   a commit whose edges would lack an endpoint is refused before
//           anything is logged
//   stage   a run of logged commits -> a StagedRun (apply.h): one write set,
//           every memory change journaled; nothing stored
//   store   a StagedRun -> the run's answer, stored as one Kelm batch
//   drop    a StagedRun that will not be stored -> its memory changes taken
//           back
//   persist_clocks  both clocks stored, never lowered
//
// and the same for single writes (apply_write_op, stage_write_ahead,
// log_records). It reaches only what it is given (state, clocks, hooks,
// log, write stop); the committer owns all of them and this, and hands the
// group `stages()`. Every call is made under the commit lock.
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "commit/apply.h"
#include "commit/commit_group.h"
#include "commit/commit_stages.h"
#include "commit/staging_hooks.h"
#include "commit/write_op.h"
#include "commit/write_stop.h"
#include "state/graph_state.h"
#include "wal/wal.h"

namespace zudizid::commit {

class RunApplier {
 public:
  RunApplier(graph::GraphState& state, Clocks& clocks, const StagingHooks& hooks, wal::Wal* wal, WriteStop& stop)
      : state_(state), clocks_(clocks), hooks_(hooks), wal_(wal), stop_(stop) {}

  // The group's stages: these functions and the handles given.
  GroupStages stages(std::mutex& commit_lock, common::VisibilityLock* visibility, common::SideThread* staging_thread);

  // Refuses a commit whose edges would lack an endpoint when it is applied
  // after the stored state plus `pending`.
  DbResult<void> check(const CommitWrites& writes, const PendingNodes& pending) const;
  // Stages a run into a StagedRun, every memory change journaled; null
  // when writes stand stopped. How staging ended is in the run.
  std::unique_ptr<StagedCommits> stage(std::span<const LoggedCommit> commits);
  // Stores a run whose records are durable as one store batch: all of them
  // are stored, or none. `staged` is what stage made of the same run (null:
  // staged here first). When staging failed (an allocation failure too),
  // nothing of the run stays in memory, an Abort record is logged after each
  // one's Commit so that no replay redoes them, and the failure is their
  // answer. When the batch fails to store, or the Aborts fail to log, the
  // failure is logged for the commit it came from (the first one when the
  // batch itself fails), the others are logged as not applied, and writes
  // stop until the graph is reopened (the log redoes what it holds then).
  // With writes stopped already, nothing is stored and what staging changed
  // in memory is taken back.
  DbResult<void> store(std::span<const LoggedCommit> commits, std::unique_ptr<StagedCommits> staged);
  // The same for commits that are in the log already (the replay at open):
  // a run that fails to stage is not aborted (it is committed: the open
  // fails and the next one tries again).
  DbResult<void> store_replayed(std::span<const LoggedCommit> commits);
  void drop(std::unique_ptr<StagedCommits> staged);
  // A clock already stored at least at its value (by a commit batch or an
  // earlier call) needs no write; stored clocks never go down.
  DbResult<void> persist_clocks();

  // ---- single writes (commit/write_op.h)
  DbResult<void> apply_write_op(const WriteOp& op) { return apply().apply_write_op(op); }
  // A single write staged now and finished later, as a logged write alone
  // in its group is (Apply::stage_write_ahead).
  CommitGroup::Finish stage_write_ahead(const WriteOp& op) { return apply().stage_write_ahead(op); }
  // The log records of a single write logged as a commit of its own (a
  // delete), drawing its transaction id and timestamp; none for the others.
  std::vector<wal::WalRecord> log_records(const WriteOp& op);

 private:
  Apply apply() { return Apply(state_, clocks_, hooks_); }
  // `abort_unstaged`: a run that fails to stage is aborted (abort_run)
  // rather than only answered with the failure.
  DbResult<void> finish(std::span<const LoggedCommit> commits, StagedRun* staged, bool abort_unstaged);
  // A run whose staging failed with `failure`: logs the Abort of each of
  // its commits and returns the failure, or stops writes when that fails.
  DbResult<void> abort_run(std::span<const LoggedCommit> commits, const DbError& failure);

  graph::GraphState& state_;
  Clocks& clocks_;
  const StagingHooks& hooks_;
  wal::Wal* wal_;  // null for a committer without a log
  WriteStop& stop_;
};

}  // namespace zudizid::commit
