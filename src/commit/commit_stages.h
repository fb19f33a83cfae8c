// The stages of a commit, and the values each hands the next:
//
//   CommitRequest --admit--> a checked entry of the group (its commit
//     timestamp drawn, its log records encoded into the group's frames)
//   the group's frames --log--> durable (one append: one write, one fsync)
//   a run of LoggedCommits --stage--> StagedCommits (store writes gathered,
//     memory changed and journaled; nothing stored)
//   StagedCommits --store--> the run's answer (one store batch; visible)
//   --persist_clocks--> the clocks stored
//
// A CommitGroup (commit/commit_group.h) drives them in that order and
// never calls back into its owner: what the stages need (the clock, the
// log, the write stop, the visibility lock, the staging thread, the stage
// functions) is handed to it as a GroupStages when it is made. The
// committer of a graph owns all of it (commit/committer.h); the stages
// after the log over a graph's state are commit/run_applier.h's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "commit/commit_writes.h"
#include "commit/write_stop.h"
#include "common/side_thread.h"
#include "common/visibility.h"
#include "wal/wal.h"

namespace zudizid::commit {

// Runs the Serializable validation of one commit against the committed
// state; empty for the levels that are not validated.
using CommitValidator = std::function<DbResult<void>()>;

struct CommitRequest {
  CommitWrites writes;
  CommitValidator validate;
};

// A commit whose log records are durable, and its commit timestamp.
struct LoggedCommit {
  const CommitWrites* writes = nullptr;
  std::uint64_t commit_ts = 0;
};

// A run of commits staged but not stored; the stage functions' own type.
class StagedCommits {
 public:
  virtual ~StagedCommits() = default;
};

// Node existence (node id -> exists) implied by writes accepted for logging
// or applying but not applied yet.
using PendingNodes = std::unordered_map<common::Uuid, bool>;
// Notes what `writes` does to nodes: deletions first, then the written nodes.
void note_pending(const CommitWrites& writes, PendingNodes& pending);

struct GroupStages {
  // Refuses, before anything is logged, a commit that could not be applied
  // after the committed state plus `pending`. Empty: none is refused.
  using Check = std::function<DbResult<void>(const CommitWrites& writes, const PendingNodes& pending)>;
  // Stages a run whose records are durable or being synced. Null when
  // there is nothing to stage (writes stand stopped). Empty: runs are
  // staged by `store` itself.
  using Stage = std::function<std::unique_ptr<StagedCommits>(std::span<const LoggedCommit> run)>;
  // Stores a run whose records are durable, as new versions in commit order
  // (staged first when `staged` is null), so that its commits become
  // visible together; the answer of every commit of the run. A failure
  // means none of them is applied: aborted (none will be redone), or left
  // to the next open, which redoes what the stored state lacks, while
  // writes stand stopped.
  using Store = std::function<DbResult<void>(std::span<const LoggedCommit> run, std::unique_ptr<StagedCommits> staged)>;
  // Takes back what staging changed in memory, for a run that will not be
  // stored. Empty: staging changes nothing in memory.
  using Drop = std::function<void(std::unique_ptr<StagedCommits> staged)>;
  // Stores both clocks (never lowering them); callers hold `commit_lock`.
  using PersistClocks = std::function<DbResult<void>()>;

  // The exclusion that serialises commits (and every writer of stored data).
  std::mutex* commit_lock = nullptr;
  // The clock commit timestamps are drawn from, one fetch-and-add each.
  std::atomic<std::uint64_t>* timestamps = nullptr;
  wal::Wal* wal = nullptr;
  // Null: writes never stop.
  const WriteStop* write_stop = nullptr;
  // Held exclusively while what a flush applies changes what readers reach;
  // null when readers need none.
  common::VisibilityLock* visibility = nullptr;
  // Where a run is staged while its records sync; null: nothing is staged
  // ahead.
  common::SideThread* staging_thread = nullptr;

  Check check;
  Stage stage;
  Store store;
  Drop drop;
  PersistClocks persist_clocks;

  std::optional<DbError> stopped() const { return write_stop != nullptr ? write_stop->get() : std::nullopt; }
};

}  // namespace zudizid::commit
