// CommitGroup: the one commit path. Both the write applier (many commits per
// group) and own application (a committer whose applier has ended, one
// commit) run every commit through it. It drives the stages of
// commit/commit_stages.h in order, each handing the next a value, and calls
// nothing but them and the handles it was given:
//
//   std::lock_guard lock(*stages.commit_lock);
//   CommitGroup group(stages);
//   group.add_commit(request, [&](DbResult<void> r) { result = std::move(r); });
//   group.flush();
//   stages.persist_clocks();   // the caller's choice of when, and of what to log
//
// admit (add_commit): when the commit carries a validation step, everything
// gathered so far is flushed (logged and applied) first, then the write
// stop and the validation run; then `check` against the committed state
// plus what the group holds; then the commit timestamp is drawn and the
// commit's log records are encoded into the group's frames. A commit
// refused by any of these is answered at once and nothing of it is logged.
//
// flush(), on what admit gathered:
//   log: the frames of every gathered entry go out with one append (one
//     write, one fsync). A group of commits alone, on stages with a staging
//     thread, is staged there (`stage`) while the fsync runs; so is a
//     logged step alone that has a staged form (a delete sent on its own).
//     A failed write stages nothing.
//   staged ahead: stored once durable (`store`), or dropped (`drop`) when
//     the append failed; every entry is answered with that one result.
//   else, in the order the entries were added: each run of consecutive
//     commits is staged and stored (`stage`, then `store`: the graph stores
//     the run as one batch) and answered with what `store` returns, or with
//     the append's failure, and nothing applied, when the append failed;
//     each step by running it unless writes are stopped (a logged step only
//     once its records are durable).
// Readers see a flush whole or not at all: from the first change staging
// makes in memory to the last answer, the group holds the visibility lock
// exclusively (staged ahead, that begins while the records sync; else once
// they are durable).
//
// Rules: the caller holds *stages.commit_lock for the group's whole life and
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commit/commit_stages.h"
#include "wal/wal.h"

namespace zudizid::commit {

class CommitGroup {
 public:
  using Done = std::move_only_function<void(DbResult<void>)>;
  using Step = std::move_only_function<DbResult<void>()>;
  // A logged step's staged form: staged while its records sync, it returns
  // the finisher, which stores what was staged and gives the step's result
  // once they are durable (true), or takes it back when the append failed
  // or writes stopped (false).
  using Finish = std::move_only_function<DbResult<void>(bool durable)>;
  using StageAhead = std::move_only_function<Finish()>;

  struct Options {
    // Put before the log's error text when the group's append fails; empty:
    // the log's error as it is.
    std::string append_failure_prefix;
    // Told the size of every append (commits, records).
    std::function<void(std::size_t commits, std::size_t records)> on_append;
  };

  // `stages` outlives the group.
  explicit CommitGroup(const GroupStages& stages, Options options = {});
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  void add_commit(CommitRequest& request, Done done);
  // Work that is not logged, ordered among the commits (the applier's single
  // write operations). `node_writes` (node id -> exists afterwards) is what
  // the step will do to nodes, for the checks of later commits.
  void add_step(Step step, Done done, const PendingNodes& node_writes = {});
  // A step logged as a commit of its own: `records` (checked for the log
  // here, the step refused when they cannot be logged) go out with the
  // group's append; the step runs in its place once they are durable, and
  // is answered with the append's failure, not run, when it fails.
  // `ahead`, when given, is the same step in two halves, used when the step
  // is alone in its group on stages with a staging thread.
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
  // What admit gathered: the entries and their records, encoded.
  struct Checked {
    std::vector<Entry> entries;
    wal::FrameBatch frames;
    std::size_t commits = 0;
  };
  // What the log stage made of it: the append's result and, when the
  // entries were staged ahead while it synced, what staging made.
  struct Logged {
    enum class Ahead { none, run, step };
    std::vector<Entry> entries;
    DbResult<std::uint64_t> appended = 0;
    Ahead ahead = Ahead::none;
    std::vector<LoggedCommit> run;          // Ahead::run: the group's commits
    std::unique_ptr<StagedCommits> staged;  // and what `stage` made of them
    Finish finish_step;                     // Ahead::step: the step's finisher
  };

  Logged log(Checked checked, common::Publish& publish);
  // Stores or drops what was staged ahead, and answers every entry.
  void finish_staged(Logged logged);
  // Applies the entries in order and answers each.
  void apply_in_order(Logged logged);
  DbError append_failure(const DbError& failure) const;

  const GroupStages& stages_;
  Options options_;
  Checked checked_;
  PendingNodes pending_;
};

// Applies one commit on the calling thread through a CommitGroup of its own:
// under commit_lock, validate, draw the commit timestamp, append its log
// records with one append, apply, and persist the clocks. A failed
// validation or append is the result and leaves nothing applied. Once the
// append succeeded the commit is durable and succeeds: a failed apply is
// logged as an error, a failed clock persist as a warning.
DbResult<void> commit_in_order(const GroupStages& stages, CommitRequest request);

}  // namespace zudizid::commit
