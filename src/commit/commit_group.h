// CommitGroup: the one commit pipeline. Both the write applier (many
// commits per group) and own application (a committer whose applier has
// ended, one commit) run every commit through it, over a Pipeline (below;
// commit::Committer is the graph's):
//
//   std::lock_guard lock(host.commit_lock());
//   CommitGroup group(host);
//   group.add_commit(request, [&](DbResult<void> r) { result = std::move(r); });
//   group.flush();
//   host.persist_clocks();   // the caller's choice of when, and of what to log
//
// Per commit, in add_commit: when it carries a validation step, everything
// gathered so far is flushed (logged and applied) first, then the host's
// write stop and the validation run; then the host's applicability check
// against the committed state plus what the group holds; then the commit
// timestamp is drawn and the commit's log records are built and checked. A
// commit refused by any of these is answered at once and nothing of it is
// logged.
//
// flush(): the records of every gathered commit go to the log with one
// append (one write, one fsync). If the append fails, every gathered commit
// is answered with that failure and nothing is applied. A group of commits
// alone, on a host with a staging thread, is staged there while the fsync
// runs (host.stage_commits) and then applied from what was staged
// (host.apply_staged), or dropped (host.drop_staged) when the append
// fails; so is a logged step alone that has a staged form (a delete sent
// on its own); a failed write stages nothing. Otherwise the
// gathered entries are applied in the order they were added: each run of
// consecutive commits through one host.apply_commits call (the graph stores
// the run as one batch), answered once the run is applied with what that
// call returns: committed; or the failure, when the host aborted the run
// (it could not stage it) or writes stand stopped (it could not store it:
// no read would find the commits, and the next open redoes them from the
// log); each step by running it
// unless the host's writes are stopped (a logged step only once its records
// are durable).
//
// Rules: the caller holds host.commit_lock() for the group's whole life and
// flushes before dropping it (entries left unflushed are never answered).
// Every answer is given exactly once, on the caller's thread.
//
// Commit ordering contract (Committer::submit_commit, commit_in_order):
//   A commit's `validate` step (when present) runs while the exclusion that
//   serialises commits (`commit_lock`) is held, after every commit that
//   drew an earlier commit timestamp has been applied and recorded its node
//   commit timestamps, and immediately before this commit's timestamp is
//   drawn. A write applier that groups commits therefore applies the commits
//   gathered so far before it validates the next one. When `validate`
//   fails, nothing of the commit is logged or applied and the failure is the
//   commit's result. This keeps validation and timestamp assignment atomic:
//   no other commit can slip in between.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "commit/commit_writes.h"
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

// A run of commits a pipeline staged while their log records were being
// synced (Pipeline::stage_commits); the pipeline's own type.
class StagedCommits {
 public:
  virtual ~StagedCommits() = default;
};

// Node existence (node id -> exists) implied by writes accepted for logging
// or applying but not applied yet.
using PendingNodes = std::unordered_map<common::Uuid, bool>;
// Notes what `writes` does to nodes: deletions first, then the written nodes.
void note_pending(const CommitWrites& writes, PendingNodes& pending);

// What a CommitGroup logs through and applies to.
class Pipeline {
 public:
  virtual ~Pipeline() = default;

  // The exclusion that serialises commits (and every writer of stored data).
  virtual std::mutex& commit_lock() = 0;
  // The lock a flush holds exclusively while what it applies changes what
  // readers reach (common/visibility.h); null when readers need none.
  virtual common::VisibilityLock* visibility_lock() { return nullptr; }
  // The clock commit timestamps are drawn from, one fetch-and-add each.
  virtual std::atomic<std::uint64_t>& next_timestamp() = 0;
  virtual wal::Wal& wal() = 0;
  // Stores both clocks (never lowering them); callers hold commit_lock().
  virtual DbResult<void> persist_clocks() = 0;
  // Applies logged commits, in the order given (their commit order), as new
  // versions. A pipeline may store them together, so that they become
  // visible together. Returns the answer of every commit of the run: a
  // failure when none of them is applied, either aborted by the pipeline
  // (none will be redone) or left to the next open, which redoes what the
  // stored state lacks, while writes stand stopped (write_stop).
  virtual DbResult<void> apply_commits(std::span<const LoggedCommit> commits) = 0;
  // Staging ahead: while the records of a run of commits (and nothing else)
  // are being synced, the group runs stage_commits on the staging thread,
  // then hands its result to apply_staged once the records are durable, or
  // to drop_staged when the append fails. A staged run stores nothing;
  // drop_staged takes back whatever staging changed in memory. Without a
  // staging thread (the default) nothing is staged ahead.
  virtual common::SideThread* staging_thread() { return nullptr; }
  virtual std::unique_ptr<StagedCommits> stage_commits(std::span<const LoggedCommit> /*commits*/) { return nullptr; }
  // As apply_commits; `staged` is what stage_commits made of the same commits.
  virtual DbResult<void> apply_staged(std::span<const LoggedCommit> commits,
                                      std::unique_ptr<StagedCommits> /*staged*/) {
    return apply_commits(commits);
  }
  virtual void drop_staged(std::unique_ptr<StagedCommits> /*staged*/) {}
  // Refuses, before anything is logged, a commit that could not be applied
  // after the committed state plus `pending`. None by default.
  virtual DbResult<void> check_applicable(const CommitWrites& /*writes*/, const PendingNodes& /*pending*/) const {
    return {};
  }
  // The error that has ended every write, if any. None by default.
  virtual std::optional<DbError> write_stop() const { return std::nullopt; }
};

class CommitGroup {
 public:
  using Done = std::move_only_function<void(DbResult<void>)>;
  using Step = std::move_only_function<DbResult<void>()>;

  struct Options {
    // Put before the log's error text when the group's append fails; empty:
    // the log's error as it is.
    std::string append_failure_prefix;
    // Told the size of every append (commits, records).
    std::function<void(std::size_t commits, std::size_t records)> on_append;
  };

  explicit CommitGroup(Pipeline& host, Options options = {});
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  void add_commit(CommitRequest& request, Done done);
  // Work that is not logged, ordered among the commits (the applier's single
  // write operations). `node_writes` (node id -> exists afterwards) is what
  // the step will do to nodes, for the applicability checks of later commits.
  void add_step(Step step, Done done, const PendingNodes& node_writes = {});
  // A step logged as a commit of its own: `records` (checked for the log
  // here, the step refused when they cannot be logged) go out with the
  // group's append; the step runs in its place once they are durable, and
  // is answered with the append's failure, not run, when it fails.
  //
  // `ahead`, when given, is the same step in two halves, for a group that
  // holds this step alone on a host with a staging thread: `ahead` stages it
  // there while the records sync and returns the finisher, which stores
  // what was staged and gives the step's result once they are durable
  // (true), or takes it back when the append failed or writes stopped
  // (false). Otherwise `step` runs as above.
  using Finish = std::move_only_function<DbResult<void>(bool durable)>;
  using StageAhead = std::move_only_function<Finish()>;
  void add_logged_step(std::vector<wal::WalRecord> records, Step step, Done done,
                       const PendingNodes& node_writes = {}, StageAhead ahead = nullptr);
  void flush();

 private:
  struct Entry {
    CommitRequest* commit = nullptr;  // or a step
    std::uint64_t commit_ts = 0;
    Step step;
    bool logged = false;  // a step whose records are in the append
    Done done;
    StageAhead ahead;     // a logged step's staged form, if it has one
  };

  Pipeline& host_;
  Options options_;
  std::vector<Entry> entries_;
  wal::FrameBatch frames_;  // the records of the entries, encoded
  std::size_t commits_ = 0;
  PendingNodes pending_;
};

// Applies one commit on the calling thread through a CommitGroup of its own:
// under commit_lock, validate, draw the commit timestamp, append its log
// records with one append, apply, and persist the clocks. A failed
// validation or append is the result and leaves nothing applied. Once the
// append succeeded the commit is durable and succeeds: a failed apply is
// logged as an error, a failed clock persist as a warning.
DbResult<void> commit_in_order(Pipeline& host, CommitRequest request);

}  // namespace zudizid::commit
