// A child process appends commits to the log and reports each acknowledged
// one; the parent kills it with SIGKILL at a random moment and reopens the
// log. Every acknowledged commit must be there, whole, and the open must
// succeed (a kill can leave only a torn tail, never damage in the middle).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "tests/support/crash_child.h"
#include "wal/wal.h"
#include "wal_test_util.h"

namespace zudizid::wal {
namespace {

using ::zudizid::testing::CrashChild;

std::vector<WalRecord> commit_batch(std::uint64_t tx) {
  Node n{common::Uuid::new_v4(), "Crash", {{"tx", PropertyValue::integer(static_cast<std::int64_t>(tx))},
                                           {"pad", PropertyValue::string(std::string(300 + tx % 700, 'x'))}},
         NodeKind::Individual};
  return {WalRecord(Begin{tx, tx}), WalRecord(InsertNode{tx, n}), WalRecord(Commit{tx, tx + 1})};
}

[[noreturn]] void child(const std::filesystem::path& path, int report_fd) {
  auto wal = Wal::open(path);
  if (!wal) _exit(2);
  for (std::uint64_t tx = 1;; ++tx) {
    if (!(*wal)->append_batch(commit_batch(tx))) _exit(3);
    if (::write(report_fd, &tx, sizeof tx) != sizeof tx) _exit(4);
  }
}

TEST(WalCrash, AcknowledgedCommitsSurviveSigkill) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < ::zudizid::testing::crash_rounds(5); ++round) {
    SCOPED_TRACE(round);
    testing::TempDir dir;
    auto path = dir.path() / "zovov.wal";
    auto writer = CrashChild::fork([&](int report_fd) { child(path, report_fd); });
    ASSERT_TRUE(writer.started());
    writer.wait_for_kill_moment(std::chrono::milliseconds(20 + rng() % 150));
    const int status = writer.kill();
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with status " << status;
    std::uint64_t acked = 0;
    for (std::uint64_t tx : writer.reports<std::uint64_t>()) acked = tx;

    auto wal = Wal::open(path);
    ASSERT_TRUE(wal) << wal.error().display();
    auto records = (*wal)->read_all();
    ASSERT_TRUE(records);
    ASSERT_GE(records->size(), 3 * acked);
    for (std::uint64_t t = 1; t <= acked; ++t) {
      const auto* commit = (*records)[3 * t - 1].get_if<Commit>();
      ASSERT_NE(commit, nullptr) << "tx " << t;
      EXPECT_EQ(commit->tx_id, t);
    }
    EXPECT_EQ((*wal)->position(), testing::read_log(path).size());
  }
}

}  // namespace
}  // namespace zudizid::wal
