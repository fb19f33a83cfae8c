// Epoch reclamation: what is retired is freed exactly once, and never while
// a thread pinned before the retirement still holds its guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
