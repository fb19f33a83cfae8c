// The commit group drives the stages it is handed, in one direction: each
// case shows the order of the stage calls and every entry's answer for one
// shape of group.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commit/commit_group.h"
#include "wal_test_dir.h"

namespace zudizid::commit {
namespace {

struct Staged final : StagedCommits {};

// Stages that record what the group asks of them. `fail_store`: the first
// store fails and stops writes, as a store that could not write its batch.
class RecordingStages {
 public:
  explicit RecordingStages(bool fail_store) : fail_store_(fail_store) {
    auto opened = wal::Wal::open(dir_.path() / "zovov.wal");
    EXPECT_TRUE(opened);
    wal_ = std::move(*opened);
    stages_.commit_lock = &lock_;
    stages_.timestamps = &clock_;
    stages_.wal = wal_.get();
    stages_.write_stop = &stop_;
    stages_.visibility = &visibility_;
    stages_.staging_thread = &side_;
    stages_.stage = [this](std::span<const LoggedCommit> run) -> std::unique_ptr<StagedCommits> {
      const bool ahead = std::this_thread::get_id() != owner_;
      trace.push_back(fmt::format("stage {}{}", timestamps(run), ahead ? " ahead" : ""));
      return std::make_unique<Staged>();
    };
    stages_.store = [this](std::span<const LoggedCommit> run, std::unique_ptr<StagedCommits> staged) -> DbResult<void> {
      trace.push_back(fmt::format("store {}{}", timestamps(run), staged ? " staged" : ""));
      if (auto stopped = stop_.get()) return std::unexpected(*stopped);
      if (fail_store_) {
        stop_.stop(DbError::message("stopped"));
        return std::unexpected(DbError::message("store failed"));
      }
      return {};
    };
    stages_.drop = [this](std::unique_ptr<StagedCommits>) { trace.push_back("drop"); };
  }

  // Runs a group of `shape` ('c' a commit, 'v' a validated commit, 's' a
  // step) and returns each entry's answer ("ok" or the error's text).
  std::vector<std::string> run(const std::string& shape) {
    std::vector<CommitRequest> requests(shape.size());
    std::vector<std::string> answers(shape.size(), "unanswered");
    std::lock_guard lock(lock_);
    CommitGroup group(stages_);
    for (std::size_t i = 0; i < shape.size(); ++i) {
      auto done = [&answers, i](DbResult<void> r) { answers[i] = r ? "ok" : r.error().display(); };
      requests[i].writes.tx_id = i + 1;
      if (shape[i] == 's') {
        group.add_step([this] { return trace.push_back("step"), DbResult<void>(); }, done);
        continue;
      }
      if (shape[i] == 'v') {
        requests[i].validate = [this] { return trace.push_back("validate"), DbResult<void>(); };
      }
      group.add_commit(requests[i], done);
    }
    group.flush();
    return answers;
  }

  std::vector<std::string> trace;

 private:
  static std::string timestamps(std::span<const LoggedCommit> run) {
    std::vector<std::uint64_t> ts;
    for (const LoggedCommit& c : run) ts.push_back(c.commit_ts);
    return fmt::format("{}", fmt::join(ts, ","));
  }

  wal::testing::TempDir dir_;
  std::unique_ptr<wal::Wal> wal_;
  std::mutex lock_;
  std::atomic<std::uint64_t> clock_{1};
  WriteStop stop_;
  common::VisibilityLock visibility_;
  common::SideThread side_{"zudizid-stage"};
  const std::thread::id owner_ = std::this_thread::get_id();
  bool fail_store_;
  GroupStages stages_;
};

TEST(CommitGroupStages, EachShapeRunsItsStagesInOrder) {
  struct Case {
    const char* name;
    std::string shape;
    bool fail_store;
    std::vector<std::string> trace;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"commits alone are staged while their records sync", "cc", false,
       {"stage 1,2 ahead", "store 1,2 staged"}, {"ok", "ok"}},
      {"a step splits the runs, each staged then stored", "csc", false,
       {"stage 1", "store 1 staged", "step", "stage 2", "store 2 staged"}, {"ok", "ok", "ok"}},
      {"a validated commit waits for the ones ahead of it", "cv", false,
       {"stage 1 ahead", "store 1 staged", "validate", "stage 2 ahead", "store 2 staged"}, {"ok", "ok"}},
      {"a failed store answers its run, and the stop the rest", "cs", true,
       {"stage 1", "store 1 staged"}, {"store failed", "stopped"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingStages stages(c.fail_store);
    EXPECT_EQ(stages.run(c.shape), c.answers);
    EXPECT_EQ(stages.trace, c.trace);
  }
}

}  // namespace
}  // namespace zudizid::commit
