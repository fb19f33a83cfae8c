// The process-wide IO pool and the one-shot completion slot.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/oneshot.h"
#include "kv/io_pool/io_pool.h"
#include "tests/support/thread_start_fault.h"

namespace kelm {
namespace {

std::set<std::string> thread_names() {
  std::set<std::string> names;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(f, n);
    names.insert(n);
  }
  closedir(d);
  return names;
}

template <class Pred>
bool eventually(Pred p) {
  for (int i = 0; i < 500; ++i) {
    if (p()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return p();
}

TEST(ThreadPool, PermanentThreadsAreNamedAndJobsReturnResults) {
  auto w = io_pool::spawn([] { return 7 * 6; });
  EXPECT_EQ(w.wait(), 42);
  for (int i = 0; i < 7; ++i)
    EXPECT_TRUE(eventually([&] { return thread_names().count("kelm-io-" + std::to_string(i)) == 1; })) << i;
  EXPECT_GE(io_pool::stats().next_thread_number, 7u);
}

// An exception escaping a job (an allocation failing on an IO thread) must
// not end the process: the job is dropped, its waiter sees no answer, and
// the pool goes on.
TEST(ThreadPool, AJobThatThrowsIsDroppedAndThePoolGoesOn) {
  auto thrown = io_pool::spawn([]() -> int { throw std::bad_alloc(); });
  EXPECT_FALSE(thrown.wait().has_value());
  auto after = io_pool::spawn([] { return 5; });
  EXPECT_EQ(after.wait(), 5);
}

TEST(ThreadPool, GrowsOnlyWhenEightJobsWaitOnABusyPool) {
  io_pool::ensure_started();
  std::atomic<bool> release{false};
  std::atomic<size_t> running{0};
  auto block = [&] {
    ++running;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
  };
  std::vector<zudizid::common::OneShot<int>::Receiver> waits;
  // Occupy every thread the pool has.
  const size_t threads = io_pool::stats().total_threads;
  for (size_t i = 0; i < threads; ++i) waits.push_back(io_pool::spawn(block));
  ASSERT_TRUE(eventually([&] { return running.load() == threads; }));
  const size_t before = io_pool::stats().next_thread_number;

  for (int i = 0; i < 7; ++i) waits.push_back(io_pool::spawn([] { return 1; }));
  EXPECT_EQ(io_pool::stats().next_thread_number, before) << "7 queued jobs never start a thread";
  waits.push_back(io_pool::spawn([] { return 1; }));
  EXPECT_EQ(io_pool::stats().next_thread_number, before + 1);
  EXPECT_TRUE(eventually([&] { return thread_names().count("kelm-io-" + std::to_string(before)) == 1; }));

  release = true;
  for (auto& w : waits) EXPECT_TRUE(w.wait());
}

// No IO thread can start: a job runs on its submitter rather than waiting in
// a queue nobody serves. (In a fresh copy of the binary, where the pool has
// not started.)
TEST(ThreadPool, JobsRunOnTheSubmitterWhenNoThreadCanStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        zudizid::testing::ThreadStartFault fault;
        const auto submitter = std::this_thread::get_id();
        auto rx = io_pool::spawn([] { return std::this_thread::get_id(); });
        std::exit(rx.wait() == submitter && io_pool::stats().total_threads == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelm
