// The executor's map: item order, errors, named pool threads, throwing tasks.
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "fulltext/core/executor.h"

namespace fendral::core {
namespace {

// Linux limits a thread name to 16 bytes including the terminator, so the buffer fits any name. It
// is zeroed first, so a failed call yields an empty string.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Executor, MapKeepsItemOrderOnEitherVariant) {
  std::vector<int> items(100);
  for (int i = 0; i < 100; ++i) items[i] = i;
  auto pool = Executor::multi_thread(4, "fendral-test-");
  ASSERT_TRUE(pool);
  // The braced list holds copies of the executors, so this also exercises a copied pool.
  for (const Executor& e : {Executor::single_thread(), *pool}) {
    auto squares = e.map<int>([](int i) -> Result<int> { return i * i; }, std::span<const int>(items));
    ASSERT_TRUE(squares);
    // Four threads may finish in any order, yet result i must belong to item i.
    for (int i = 0; i < 100; ++i) EXPECT_EQ((*squares)[i], i * i) << e.is_pool();
  }
}

TEST(Executor, SingleThreadStopsAtTheFirstErrorOnTheCaller) {
  std::vector<int> items{0, 1, 2, 3};
  std::vector<int> seen;
  const std::string caller = thread_name();
  auto r = Executor::single_thread().map<int>(
      [&](int i) -> Result<int> {
        EXPECT_EQ(thread_name(), caller);
        seen.push_back(i);
        // Items 1 and 2 fail with different texts. Getting "one", with seen ending at 1, proves
        // that item 2 was never run.
        if (i == 1) return fail(FendralError::system_error("one"));
        if (i == 2) return fail(FendralError::system_error("two"));
        return i;
      },
      std::span<const int>(items));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), FendralError::system_error("one").display());
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
}

TEST(Executor, PoolRunsOnNamedThreadsAndReportsFailures) {
  auto pool = Executor::multi_thread(3, "fendral-test-");
  ASSERT_TRUE(pool);
  std::vector<int> items(30, 0);
  std::mutex mu;
  std::set<std::string> names;
  auto ok = pool->map<int>(
      [&](int) -> Result<int> {
        // Several pool threads insert at once, and std::set needs the lock for that.
        std::lock_guard lock(mu);
        names.insert(thread_name());
        return 0;
      },
      std::span<const int>(items));
  ASSERT_TRUE(ok);
  // Names are the prefix plus an index from 0. Not all three have to appear, since a few threads
  // may take all the items.
  for (const auto& n : names) EXPECT_TRUE(n == "fendral-test-0" || n == "fendral-test-1" || n == "fendral-test-2") << n;

  // All items fail with the same text, so it does not matter which failure is reported.
  auto failed = pool->map<int>([](int) -> Result<int> { return fail(FendralError::system_error("bad")); },
                               std::span<const int>(items));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), FendralError::system_error("bad").display());

  // A task that throws delivers nothing; its pool thread lives on.
  std::vector<int> two{0, 1};
  auto thrown = pool->map<int>(
      [](int i) -> Result<int> {
        // Only item 1 throws. The caller gets a fixed internal error instead of the exception or
        // its text "task bug".
        if (i == 1) throw std::runtime_error("task bug");
        return i;
      },
      std::span<const int>(two));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().display(), FendralError::internal_error("One of the mapped execution failed.").display());
  EXPECT_TRUE(pool->map<int>([](int i) -> Result<int> { return i; }, std::span<const int>(two)));
}

}  // namespace
}  // namespace fendral::core
