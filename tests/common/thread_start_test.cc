// Threads that cannot start (no memory for a stack, the thread limit): every
// owner of a thread copes, through the seam of common/thread_start.h. The
// data-parallel pool runs the work on the caller, the runtime and the side
// thread answer or run it themselves, and nothing ends in std::terminate or
// waits for a thread that is not there.
#include "common/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "common/runtime.h"
#include "common/side_thread.h"
#include "tests/support/thread_start_fault.h"

namespace zudizid::common {
namespace {

using testing::ThreadStartFault;

// Runs `body` in a fresh copy of this test binary (gtest's threadsafe death
// test style re-executes it), where no pool has started yet; body returns
// whether all went well, and the copy exits with 0 then.
template <class Body>
void in_fresh_process(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadStart, RefusedStartIsAnErrorNamingMemory) {
  ThreadStartFault fault;
  try {
    start_thread("never", [] {}).join();
    FAIL() << "the start went ahead";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(is_out_of_memory(e));
    EXPECT_NE(thread_start_error(e).display().find("out of memory"), std::string::npos) << thread_start_error(e).display();
  }
  EXPECT_EQ(fault.refused(), 1);
}

// No worker can start: every item, nested calls' too, runs once on the
// caller. Once starts succeed again (after the pool's pause), workers join.
TEST(ParallelFor, RunsOnTheCallerWhenNoWorkerCanStart) {
  in_fresh_process([] {
    const auto caller = std::this_thread::get_id();
    std::vector<std::atomic<int>> hits(4000);
    std::atomic<size_t> elsewhere{0};
    {
      ThreadStartFault fault;
      parallel_for(100, [&](size_t outer) {
        parallel_for(40, [&](size_t inner) {
          hits[outer * 40 + inner].fetch_add(1);
          if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
        });
      });
      if (fault.refused() == 0) return false;
    }
    for (auto& h : hits)
      if (h.load() != 1) return false;
    if (elsewhere.load() != 0) return false;
    if (parallel_detail::pool_threads() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::atomic<size_t> on_workers{0};
    parallel_for(4000, [&](size_t) {
      if (std::this_thread::get_id() != caller) on_workers.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    return on_workers.load() > 0;
  });
}

// Some workers start, then starts fail: the call runs with what it has. With
// two CPUs the pool wants one worker, which the fault lets start.
TEST(ParallelFor, RunsWithTheWorkersThatStarted) {
  in_fresh_process([] {
    ThreadStartFault fault(1);
    std::vector<std::atomic<int>> hits(5000);
    parallel_for(hits.size(), [&](size_t i) { hits[i].fetch_add(1); });
    for (auto& h : hits)
      if (h.load() != 1) return false;
    return parallel_detail::pool_threads() <= 2 || fault.refused() > 0;
  });
}

// An exception in an item (std::bad_alloc when memory runs out) reaches the
// caller once the pieces under way are done; the pool serves on.
TEST(ParallelFor, AnItemsExceptionReachesTheCaller) {
  for (size_t n : {2u, 100u, 10000u}) {
    std::atomic<size_t> ran{0};
    EXPECT_THROW(parallel_for(n, [&](size_t i) {
                   ran.fetch_add(1);
                   if (i == n / 2) throw std::bad_alloc();
                 }),
                 std::bad_alloc)
        << n;
    EXPECT_GE(ran.load(), 1u);
    // Nested: the inner call's throw crosses the outer call too.
    EXPECT_THROW(parallel_for(8, [&](size_t o) {
                   parallel_for(n, [&](size_t i) {
                     if (o == 3 && i == 0) throw std::runtime_error("inner");
                   });
                 }),
                 std::runtime_error);
    std::atomic<size_t> after{0};
    parallel_for(n, [&](size_t) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), n);
  }
}

TEST(SideThread, RunsTheJobOnTheOwnerWhenItsThreadCannotStart) {
  SideThread side("zudizid-test");
  ThreadStartFault fault;
  std::thread::id ran_on;
  side.start([&] { ran_on = std::this_thread::get_id(); });
  side.finish();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  side.start([] { throw std::runtime_error("staging failed"); });
  EXPECT_THROW(side.finish(), std::runtime_error);
  EXPECT_GT(fault.refused(), 0);
}

// The runtime is built without threads; a task that needs a thread and gets
// none is refused with an error naming memory, never left queued unserved.
TEST(Runtime, RefusesATaskNoThreadCanServe) {
  in_fresh_process([] {
    ThreadStartFault fault;
    Runtime& rt = Runtime::get();
    for (bool blocking : {false, true}) {
      try {
        std::atomic<bool> ran{false};
        if (blocking)
          rt.spawn_blocking([&] { ran = true; });
        else
          rt.spawn([&] { ran = true; });
        return false;
      } catch (const std::system_error& e) {
        if (!is_out_of_memory(e)) return false;
      }
    }
    return fault.refused() >= 2;
  });
}

}  // namespace
}  // namespace zudizid::common
