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

CommitGroup::CommitGroup(const GroupStages& stages, Options options)
    : stages_(stages), options_(std::move(options)) {}

void CommitGroup::add_commit(CommitRequest& request, Done done) {
  if (request.validate) {
    // Validation reads the committed state: everything ahead of this commit
    // must be applied first.
    if (!checked_.entries.empty()) flush();
    if (auto stop = stages_.stopped()) return done(std::unexpected(*stop));
    if (auto valid = request.validate(); !valid) return done(std::move(valid));
  } else if (auto stop = stages_.stopped()) {
    return done(std::unexpected(*stop));
  }
  if (stages_.check) {
    if (auto ok = stages_.check(request.writes, pending_); !ok) return done(std::move(ok));
  }
  const std::uint64_t commit_ts = stages_.timestamps->fetch_add(1);
  // A record the log cannot carry fails its own commit, not the group's.
  if (auto added = add_commit_frames(request.writes, commit_ts, checked_.frames); !added) {
    return done(std::move(added));
  }
  note_pending(request.writes, pending_);
  checked_.entries.push_back(Entry{&request, commit_ts, nullptr, false, std::move(done), nullptr});
  ++checked_.commits;
}

void CommitGroup::add_step(Step step, Done done, const PendingNodes& node_writes) {
  for (const auto& [id, exists] : node_writes) pending_[id] = exists;
  checked_.entries.push_back(Entry{nullptr, 0, std::move(step), false, std::move(done), nullptr});
}

void CommitGroup::add_logged_step(std::vector<wal::WalRecord> records, Step step, Done done,
                                  const PendingNodes& node_writes, StageAhead ahead) {
  const wal::FrameBatch::Mark start = checked_.frames.mark();
  for (const wal::WalRecord& r : records) {
    if (auto added = checked_.frames.add(r); !added) {
      checked_.frames.rewind(start);
      return done(std::move(added));
    }
  }
  for (const auto& [id, exists] : node_writes) pending_[id] = exists;
  checked_.entries.push_back(Entry{nullptr, 0, std::move(step), true, std::move(done), std::move(ahead)});
}

void CommitGroup::flush() {
  Checked checked = std::exchange(checked_, Checked{});
  pending_.clear();
  if (checked.entries.empty()) return;
  // Held exclusively from the first change a stage makes in memory to the
  // last answer (begun by `log` when it stages ahead).
  common::Publish publish(stages_.visibility);
  Logged logged = log(std::move(checked), publish);
  if (logged.ahead != Logged::Ahead::none) return finish_staged(std::move(logged));
  publish.begin();
  apply_in_order(std::move(logged));
}

CommitGroup::Logged CommitGroup::log(Checked checked, common::Publish& publish) {
  Logged out;
  out.entries = std::move(checked.entries);
  wal::FrameBatch& frames = checked.frames;
  if (frames.empty()) return out;
  // A group of commits alone, or of one logged step with a staged form, is
  // staged on the staging thread while its records sync.
  const bool lone_step = out.entries.size() == 1 && out.entries.front().logged && out.entries.front().ahead;
  const bool commits_alone = checked.commits == out.entries.size() && stages_.stage;
  common::SideThread* side = lone_step || commits_alone ? stages_.staging_thread : nullptr;
  if (side != nullptr && !lone_step) {
    out.run.reserve(out.entries.size());
    for (Entry& e : out.entries) out.run.push_back(LoggedCommit{&e.commit->writes, e.commit_ts});
  }
  // Once written, the frames' bytes are released (before the sync, and
  // before staging starts): the text of a large value is not held while
  // the commit is staged and stored.
  out.appended = stages_.wal->append_batch(frames, [&] {
    frames.release_bytes();
    if (side == nullptr) return;
    publish.begin();
    if (lone_step) {
      out.ahead = Logged::Ahead::step;
      side->start([&] { out.finish_step = out.entries.front().ahead(); });
    } else {
      out.ahead = Logged::Ahead::run;
      side->start([&] { out.staged = stages_.stage(out.run); });
    }
  });
  if (out.ahead != Logged::Ahead::none) side->finish();
  if (options_.on_append) options_.on_append(checked.commits, frames.records());
  return out;
}

void CommitGroup::finish_staged(Logged logged) {
  if (logged.ahead == Logged::Ahead::step) {
    Entry& e = logged.entries.front();
    if (!logged.appended) {
      (void)logged.finish_step(false);
      e.done(std::unexpected(append_failure(logged.appended.error())));
    } else if (auto stop = stages_.stopped()) {
      (void)logged.finish_step(false);
      e.done(std::unexpected(*stop));
    } else {
      e.done(logged.finish_step(true));
    }
    return;
  }
  DbResult<void> answer;
  if (logged.appended) {
    answer = stages_.store(logged.run, std::move(logged.staged));
  } else {
    if (stages_.drop) stages_.drop(std::move(logged.staged));
    answer = std::unexpected(append_failure(logged.appended.error()));
  }
  for (Entry& e : logged.entries) e.done(answer);
}

void CommitGroup::apply_in_order(Logged logged) {
  std::vector<Entry>& entries = logged.entries;
  // Each run of consecutive commits is staged and stored as one (the stages
  // may store it as one batch) and answered once it is stored; a step runs
  // after the commits ahead of it.
  std::vector<LoggedCommit> run;
  std::size_t run_start = 0;
  auto apply_run = [&](std::size_t end) {
    DbResult<void> answer;
    if (!run.empty()) answer = stages_.store(run, stages_.stage ? stages_.stage(run) : nullptr);
    run.clear();
    for (std::size_t i = run_start; i < end; ++i) entries[i].done(answer);
  };
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.commit == nullptr) {
      apply_run(i);
      run_start = i + 1;
      if (e.logged && !logged.appended) {
        e.done(std::unexpected(append_failure(logged.appended.error())));
      } else if (auto stop = stages_.stopped()) {
        e.done(std::unexpected(*stop));
      } else {
        e.done(e.step());
      }
      continue;
    }
    if (!logged.appended) {
      e.done(std::unexpected(append_failure(logged.appended.error())));
      run_start = i + 1;
      continue;
    }
    // From here the Commit record is durable: the transaction is committed
    // whatever follows, and the next open redoes what the stored state lacks.
    run.push_back(LoggedCommit{&e.commit->writes, e.commit_ts});
  }
  apply_run(entries.size());
}

DbError CommitGroup::append_failure(const DbError& failure) const {
  return options_.append_failure_prefix.empty() ? failure
                                                : DbError::message(options_.append_failure_prefix + failure.display());
}

DbResult<void> commit_in_order(const GroupStages& stages, CommitRequest request) {
  std::lock_guard lock(*stages.commit_lock);
  DbResult<void> result;
  CommitGroup group(stages);
  group.add_commit(request, [&](DbResult<void> r) { result = std::move(r); });
  group.flush();
  if (result && stages.persist_clocks) {
    if (auto persisted = stages.persist_clocks(); !persisted) {
      ZLOG(Warn, kGroupTarget, "Transaction {}: failed to persist logical clocks after commit: {}", request.writes.tx_id,
           persisted.error().display());
    }
  }
  return result;
}

}  // namespace zudizid::commit
