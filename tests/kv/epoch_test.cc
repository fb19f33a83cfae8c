// Epoch reclamation: what is retired is freed exactly once, and never while
// a thread pinned before the retirement still holds its guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kv/epoch/epoch.h"

namespace kelm {
namespace {

struct Counted {
  std::atomic<int>* freed;
  ~Counted() { freed->fetch_add(1); }
};

// Drains this thread's retire list until `freed` reaches `want` (other
// threads of the test binary may hold a pin for a moment).
void drain_until(const std::atomic<int>& freed, int want) {
  for (int i = 0; i < 2000 && freed.load() < want; ++i) {
    Guard::flush_thread();
    if (freed.load() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(Epoch, ALongPinnedSectionFreesEverythingItRetiredOnceItEnds) {
  // Many more retirements than one collection step, all inside one pin, as
  // a large write batch makes them; the tags of the later ones are newer.
  for (const int n : {1, 63, 64, 65, 20000}) {
    std::atomic<int> freed{0};
    {
      auto guard = pin();
      for (int i = 0; i < n; ++i) guard.retire(new Counted{&freed});
      EXPECT_EQ(freed.load(), 0) << n;
    }
    drain_until(freed, n);
    EXPECT_EQ(freed.load(), n) << n;
    for (int i = 0; i < 8; ++i) Guard::flush_thread();
    EXPECT_EQ(freed.load(), n) << n << ": freed twice";
  }
}

// A thread that retired much inside one pin (a large write batch) frees
// almost none of it itself afterwards: the reads it makes next collect on
// the same thread, and must not pay for the write's garbage.
TEST(Epoch, ALargeRetirementIsFreedOffTheRetiringThread) {
  struct Noted {
    std::atomic<int>* freed;
    std::atomic<int>* here;
    std::thread::id retirer;
    ~Noted() {
      freed->fetch_add(1);
      if (std::this_thread::get_id() == retirer) here->fetch_add(1);
    }
  };
  constexpr int n = 20000;
  std::atomic<int> freed{0}, here{0};
  const uint64_t background_before = reclaimed_in_background();
  {
    auto guard = pin();
    for (int i = 0; i < n; ++i) guard.retire(new Noted{&freed, &here, std::this_thread::get_id()});
  }
  // Reads on this thread: pins and unpins, each collecting now and then.
  for (int i = 0; i < 2000 && freed.load() < n; ++i) {
    for (int k = 0; k < 64; ++k) auto g = pin();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drain_until(freed, n);
  EXPECT_EQ(freed.load(), n);
  EXPECT_LT(here.load(), 1024);
  EXPECT_GE(reclaimed_in_background() - background_before, static_cast<uint64_t>(n - 1024));
}

// Deferred tasks and plain items retired alike inside one long pin: every
// plain item goes to the reclaimer in the hand-offs, every task runs once, on
// the retiring thread, in the order retired, after the pin ends.
TEST(Epoch, TasksRetiredAmongPlainItemsRunOnTheirThreadInOrder) {
  constexpr int n = 30000;
  std::atomic<int> freed{0};
  std::vector<int> ran;
  bool elsewhere = false;
  const std::thread::id me = std::this_thread::get_id();
  const uint64_t background_before = reclaimed_in_background();
  {
    auto guard = pin();
    for (int i = 0; i < n; ++i) {
      if (i % 3 == 0) {
        guard.defer([&ran, &elsewhere, me, i] {
          ran.push_back(i);
          elsewhere |= std::this_thread::get_id() != me;
        });
      } else {
        guard.retire(new Counted{&freed});
      }
    }
  }
  for (int i = 0; i < 2000 && (ran.size() < n / 3 || freed.load() < n - n / 3); ++i) {
    Guard::flush_thread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(freed.load(), n - n / 3);
  ASSERT_EQ(ran.size(), static_cast<size_t>(n / 3));
  for (size_t k = 0; k < ran.size(); ++k) ASSERT_EQ(ran[k], static_cast<int>(3 * k));
  EXPECT_FALSE(elsewhere);
  EXPECT_GE(reclaimed_in_background() - background_before, static_cast<uint64_t>(n - n / 3 - 1024));
}

TEST(Epoch, RetiredItemsOutliveAReaderPinnedBeforeThem) {
  std::atomic<bool> pinned{false}, release{false};
  std::thread reader([&] {
    auto guard = pin();
    pinned = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!pinned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::atomic<int> freed{0};
  {
    auto guard = pin();
    for (int i = 0; i < 1000; ++i) guard.retire(new Counted{&freed});
  }
  for (int i = 0; i < 16; ++i) Guard::flush_thread();
  EXPECT_EQ(freed.load(), 0);

  release = true;
  reader.join();
  drain_until(freed, 1000);
  EXPECT_EQ(freed.load(), 1000);
}

}  // namespace
}  // namespace kelm
