// The periodic flusher: passes, draining on stop, and failure handling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "kv/flusher/flusher.h"
#include "tests/support/thread_start_fault.h"

namespace kelm::flusher {
namespace {

using namespace std::chrono_literals;

struct Counters {
  std::atomic<int> rolls{0}, cleans{0}, syncs{0}, errors{0};
  std::atomic<uint64_t> to_roll{0};  // bytes the next rolls report, one roll each
  std::atomic<int> roll_errno{0}, sync_errno{0};
  std::atomic<bool> clean_progress{false};
  // The hook that throws std::bad_alloc: 1 roll, 2 clean, 3 sync (0: none).
  std::atomic<int> throws_in{0};
  std::mutex error_mu;
  std::string last_error;  // the display of the last error recorded

  Hooks hooks() {
    return Hooks{
        [this]() -> Result<uint64_t> {
          ++rolls;
          if (throws_in == 1) throw std::bad_alloc();
          if (int e = roll_errno.load()) return std::unexpected(Error::io(zudizid::common::IoError::from_os(e)));
          uint64_t n = to_roll.load();
          if (n) --to_roll;
          return n ? 1 : 0;
        },
        [this]() -> Result<bool> {
          ++cleans;
          if (throws_in == 2) throw std::bad_alloc();
          if (clean_progress) std::this_thread::sleep_for(2ms);
          return clean_progress.load();
        },
        [this]() -> IoResult<void> {
          ++syncs;
          if (throws_in == 3) throw std::bad_alloc();
          if (int e = sync_errno.load()) return std::unexpected(zudizid::common::IoError::from_os(e));
          return {};
        },
        [this](const Error& e) {
          std::lock_guard lock(error_mu);
          last_error = e.display();
          ++errors;
        },
    };
  }
};

// Waits until `done` holds, for at most 20 s: the flusher runs on its own
// thread, which a loaded machine may leave waiting far past its period.
template <class Pred>
bool wait_for(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(Flusher, EachPassRollsCleansAndSyncs) {
  Counters c;
  auto f = Flusher::start(10, c.hooks());
  ASSERT_TRUE(f);
  EXPECT_TRUE(wait_for([&] { return c.syncs.load() >= 3; }));
  (*f)->stop();
  EXPECT_GE(c.rolls.load(), 3);
  EXPECT_GE(c.cleans.load(), 3);  // at least one step per pass, even with nothing to clean
  EXPECT_GE(c.syncs.load(), 3);
  EXPECT_EQ((*f)->state(), FlusherState::Stopped);
}

TEST(Flusher, StopDuringSleepDrainsUntilARollSealsNothing) {
  Counters c;
  auto f = Flusher::start(60'000, c.hooks());  // one pass, then a long sleep
  ASSERT_TRUE(f);
  ASSERT_TRUE(wait_for([&] { return c.syncs.load() >= 1; }));
  const int rolls = c.rolls, syncs = c.syncs;
  ASSERT_EQ(rolls, 1);
  (*f)->stop();  // the pass before the sleep sealed nothing: no further roll
  EXPECT_EQ(c.rolls.load(), 1);

  Counters d;
  d.to_roll = 3;
  auto g = Flusher::start(60'000, d.hooks());
  ASSERT_TRUE(g);
  ASSERT_TRUE(wait_for([&] { return d.syncs.load() >= 1; }));
  (*g)->stop();  // rolls again until one seals nothing, without syncing
  EXPECT_EQ(d.rolls.load(), 4);
  EXPECT_EQ(d.syncs.load(), syncs);
}

TEST(Flusher, RollErrorStopsTheThreadAndStopOnlyJoins) {
  Counters c;
  c.roll_errno = EIO;
  auto f = Flusher::start(5, c.hooks());
  ASSERT_TRUE(f);
  EXPECT_TRUE(wait_for([&] { return (*f)->state() == FlusherState::Stopped; }));
  std::this_thread::sleep_for(20ms);  // four periods: a live thread would roll again
  EXPECT_EQ(c.rolls.load(), 1);
  (*f)->stop();
}

TEST(Flusher, SyncFailureStopsTheLog) {
  Counters c;
  c.sync_errno = EIO;
  auto f = Flusher::start(5, c.hooks());
  ASSERT_TRUE(f);
  EXPECT_TRUE(wait_for([&] { return c.errors.load() >= 1; }));
  (*f)->stop();
  EXPECT_GE(c.errors.load(), 1);
}

TEST(Flusher, CleaningTakesAtMostHalfAPeriod) {
  Counters c;
  c.clean_progress = true;
  auto f = Flusher::start(40, c.hooks());
  ASSERT_TRUE(f);
  EXPECT_TRUE(wait_for([&] { return c.rolls.load() >= 3; }));
  (*f)->stop();
  // Each pass may clean for about 20 ms in 2 ms steps; far fewer than an
  // unbounded loop would manage.
  EXPECT_GE(c.rolls.load(), 3);
  EXPECT_LE(c.cleans.load(), c.rolls.load() * 15);
}

// A pass that runs out of memory, in any hook, neither ends the process nor
// leaves stop() waiting: the log is stopped with an error naming memory and
// the thread ends.
TEST(Flusher, AHookThatRunsOutOfMemoryStopsTheLogAndTheThread) {
  for (int hook : {1, 2, 3}) {
    SCOPED_TRACE(hook);
    Counters c;
    c.throws_in = hook;
    auto f = Flusher::start(5, c.hooks());
    ASSERT_TRUE(f);
    EXPECT_TRUE(wait_for([&] { return (*f)->state() == FlusherState::Stopped; }));
    EXPECT_EQ(c.errors.load(), 1);
    {
      std::lock_guard lock(c.error_mu);
      EXPECT_NE(c.last_error.find("out of memory"), std::string::npos) << c.last_error;
    }
    (*f)->stop();
  }
}

// A flusher whose thread cannot start is an error naming memory, returned at
// once: nothing waits for a thread that is not there.
TEST(Flusher, ThreadThatCannotStartIsAnErrorNotAHang) {
  Counters c;
  zudizid::testing::ThreadStartFault fault;
  const auto before = std::chrono::steady_clock::now();
  auto f = Flusher::start(5, c.hooks());
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().display().find("out of memory"), std::string::npos) << f.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(c.rolls.load(), 0);
}

}  // namespace
}  // namespace kelm::flusher
