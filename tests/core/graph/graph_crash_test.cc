// A child process commits transactions and reports each acknowledged commit;
// after SIGKILL at a random moment, every acknowledged commit is in the
// write-ahead log and readable by its scanner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "graph_fixture.h"
#include "tests/support/crash_child.h"

namespace zudizid::graph::testing {
namespace {

using ::zudizid::testing::CrashChild;

[[noreturn]] void run_child(const std::filesystem::path& dir, int report_fd) {
  Graph g = make_graph(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0;; ++k) {
        auto tx = g.begin_transaction();
        const uint64_t tx_id = tx->tx_id();
        (void)tx->add_node(node(t * 10000 + k % 10000, {{"k", PropertyValue::integer(k)}}));
        if (transaction::Transaction::commit(std::move(tx))) {
          // One write per acknowledged commit; 8 bytes fit in a pipe atomically.
          if (::write(report_fd, &tx_id, sizeof tx_id) != sizeof tx_id) ::_exit(3);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  ::_exit(0);
}

// The child: a fresh process (exec of this test binary), so that no thread
// state of the parent is inherited.
TEST(Crash, Child) {
  const char* dir = std::getenv("ZUDIZID_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  run_child(dir, CrashChild::kReportFd);
}

TEST(Crash, AcknowledgedCommitsSurviveSigkill) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < ::zudizid::testing::crash_rounds(3); ++round) {
    TempDir dir;
    auto child = CrashChild::spawn("Crash.Child", {{"ZUDIZID_CRASH_DIR", dir.path().string()}});
    ASSERT_TRUE(child.started());
    // Kill at a random moment once commits are flowing.
    child.read_until([](std::string_view r) { return r.size() >= sizeof(uint64_t); });
    child.wait_for_kill_moment(std::chrono::milliseconds(rng() % 300));
    const int status = child.kill();
    std::set<uint64_t> acknowledged;
    for (uint64_t tx_id : child.reports<uint64_t>()) acknowledged.insert(tx_id);

    int fd = ::open((dir.path() / "zovov.wal").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto scan = wal::Wal::scan(fd);
    ::close(fd);
    ASSERT_TRUE(scan) << scan.error().display();
    std::set<uint64_t> committed;
    for (const auto& r : scan->records) {
      if (const auto* c = r.get_if<wal::Commit>()) committed.insert(c->tx_id);
    }
    for (uint64_t id : acknowledged) EXPECT_TRUE(committed.contains(id)) << "tx " << id << " acknowledged, not logged";
    EXPECT_GT(acknowledged.size(), 0u) << "child status " << status << ", log records " << scan->records.size();
    // The log reopens (a torn tail is cut) with every logged commit.
    auto reopened = wal::Wal::open(dir.path() / "zovov.wal");
    ASSERT_TRUE(reopened) << reopened.error().display();
    EXPECT_GE((*reopened)->read_all()->size(), scan->records.size());
  }
}

}  // namespace
}  // namespace zudizid::graph::testing
