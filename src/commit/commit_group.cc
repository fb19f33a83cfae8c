#include "commit/commit_group.h"

#include "common/log.h"

namespace zudizid::commit {

namespace {
constexpr const char* kGroupTarget = "zudizid::transaction";
}  // namespace

void note_pending(const CommitWrites& w, PendingNodes& pending) {
  for (const auto& [id, _] : w.deleted_nodes) pending[id] = false;
  for (const Node& n : w.nodes) pending[n.id] = true;
}

CommitGroup::CommitGroup(Pipeline& host, Options options) : host_(host), options_(std::move(options)) {}

void CommitGroup::add_commit(CommitRequest& request, Done done) {
  if (request.validate) {
    // Validation reads the committed state: everything ahead of this commit
    // must be applied first.
    if (!entries_.empty()) flush();
    if (auto stop = host_.write_stop()) return done(std::unexpected(*stop));
    if (auto valid = request.validate(); !valid) return done(std::move(valid));
  } else if (auto stop = host_.write_stop()) {
    return done(std::unexpected(*stop));
  }
  if (auto ok = host_.check_applicable(request.writes, pending_); !ok) return done(std::move(ok));
  const std::uint64_t commit_ts = host_.next_timestamp().fetch_add(1);
  // A record the log cannot carry fails its own commit, not the group's.
  if (auto added = add_commit_frames(request.writes, commit_ts, frames_); !added) return done(std::move(added));
  note_pending(request.writes, pending_);
  entries_.push_back(Entry{&request, commit_ts, nullptr, false, std::move(done), nullptr});
  ++commits_;
}

void CommitGroup::add_step(Step step, Done done, const PendingNodes& node_writes) {
  for (const auto& [id, exists] : node_writes) pending_[id] = exists;
  entries_.push_back(Entry{nullptr, 0, std::move(step), false, std::move(done), nullptr});
}

void CommitGroup::add_logged_step(std::vector<wal::WalRecord> records, Step step, Done done,
                                  const PendingNodes& node_writes, StageAhead ahead) {
  const wal::FrameBatch::Mark start = frames_.mark();
  for (const wal::WalRecord& r : records) {
    if (auto added = frames_.add(r); !added) {
      frames_.rewind(start);
      return done(std::move(added));
    }
  }
  for (const auto& [id, exists] : node_writes) pending_[id] = exists;
  entries_.push_back(Entry{nullptr, 0, std::move(step), true, std::move(done), std::move(ahead)});
}

void CommitGroup::flush() {
  std::vector<Entry> entries = std::move(entries_);
  wal::FrameBatch frames = std::move(frames_);
  const std::size_t commits = commits_;
  entries_.clear();
  frames_ = wal::FrameBatch();
  commits_ = 0;
  pending_.clear();

  // A group of commits alone, or of one logged step with a staged form,
  // is staged on the host's staging thread while its records are synced,
  // and applied from what was staged.
  const bool lone_step = entries.size() == 1 && entries.front().logged && entries.front().ahead;
  common::SideThread* side = commits == entries.size() || lone_step ? host_.staging_thread() : nullptr;
  std::vector<LoggedCommit> ahead;
  std::unique_ptr<StagedCommits> staged;
  Finish finish_step;
  bool staging = false;
  // Readers see the group's changes all at once, or none of them: from the
  // first change staging makes in memory to the last answer, the group
  // holds the host's visibility lock exclusively. Staged ahead, that begins
  // while the records sync; else once they are durable.
  common::Publish publish(host_.visibility_lock());
  DbResult<std::uint64_t> appended = 0;
  if (!frames.empty()) {
    // Once written, the frames' bytes are released (before the sync, and
    // before staging starts): the text of a large value is not held while
    // the commit is staged and stored.
    if (side != nullptr && lone_step) {
      appended = host_.wal().append_batch(frames, [&] {
        frames.release_bytes();
        staging = true;
        publish.begin();
        side->start([&] { finish_step = entries.front().ahead(); });
      });
      if (staging) side->finish();
    } else if (side != nullptr) {
      ahead.reserve(entries.size());
      for (Entry& e : entries) ahead.push_back(LoggedCommit{&e.commit->writes, e.commit_ts});
      appended = host_.wal().append_batch(frames, [&] {
        frames.release_bytes();
        staging = true;
        publish.begin();
        side->start([&] { staged = host_.stage_commits(ahead); });
      });
      if (staging) side->finish();
    } else {
      appended = host_.wal().append_batch(frames, [&] { frames.release_bytes(); });
    }
    if (options_.on_append) options_.on_append(commits, frames.records());
  }
  auto append_failure = [&] {
    const DbError& failure = appended.error();
    return options_.append_failure_prefix.empty()
               ? failure
               : DbError::message(options_.append_failure_prefix + failure.display());
  };
  if (staging && lone_step) {
    Entry& e = entries.front();
    if (!appended) {
      (void)finish_step(false);
      e.done(std::unexpected(append_failure()));
    } else if (auto stop = host_.write_stop()) {
      (void)finish_step(false);
      e.done(std::unexpected(*stop));
    } else {
      e.done(finish_step(true));
    }
    return;
  }
  if (staging) {
    DbResult<void> answer;
    if (appended) {
      answer = host_.apply_staged(ahead, std::move(staged));
    } else {
      host_.drop_staged(std::move(staged));
      answer = std::unexpected(append_failure());
    }
    for (Entry& e : entries) e.done(answer);
    return;
  }
  // Each run of consecutive commits is applied in one call (the host may
  // store it as one batch) and answered once it is applied; a step runs
  // after the commits ahead of it.
  publish.begin();
  std::vector<LoggedCommit> run;
  std::size_t run_start = 0;
  auto apply_run = [&](std::size_t end) {
    DbResult<void> answer;
    if (!run.empty()) answer = host_.apply_commits(run);
    run.clear();
    for (std::size_t i = run_start; i < end; ++i) entries[i].done(answer);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.commit == nullptr) {
      apply_run(i);
      run_start = i + 1;
      if (e.logged && !appended) {
        e.done(std::unexpected(append_failure()));
      } else if (auto stop = host_.write_stop()) {
        e.done(std::unexpected(*stop));
      } else {
        e.done(e.step());
      }
      continue;
    }
    if (!appended) {
      e.done(std::unexpected(append_failure()));
      run_start = i + 1;
      continue;
    }
    // From here the Commit record is durable: the transaction is committed
    // whatever follows, and the next open redoes what the stored state lacks.
    run.push_back(LoggedCommit{&e.commit->writes, e.commit_ts});
  }
  apply_run(entries.size());
}

DbResult<void> commit_in_order(Pipeline& host, CommitRequest request) {
  std::lock_guard lock(host.commit_lock());
  DbResult<void> result;
  CommitGroup group(host);
  group.add_commit(request, [&](DbResult<void> r) { result = std::move(r); });
  group.flush();
  if (result) {
    if (auto persisted = host.persist_clocks(); !persisted) {
      ZLOG(Warn, kGroupTarget, "Transaction {}: failed to persist logical clocks after commit: {}", request.writes.tx_id,
           persisted.error().display());
    }
  }
  return result;
}

}  // namespace zudizid::commit
