// The visibility lock: writers publish whole, readers never wait on
// themselves (nested views, views carried to pool work, a view let go while
// its holder waits for a writer).
#include "common/visibility.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/parallel.h"
#include "common/side_thread.h"

namespace zudizid::common {
namespace {

using namespace std::chrono_literals;

// A writer that waits for the lock the whole time the body runs: with a
// writer-preferring lock, any new shared hold taken meanwhile would wait
// behind it for ever.
template <class Body>
void with_waiting_writer(VisibilityLock& lock, Body body) {
  std::atomic<bool> published{false};
  std::thread writer([&] {
    Publish publish(&lock);
    publish.begin();
    published = true;
  });
  std::this_thread::sleep_for(20ms);  // the writer is queued by now (or soon: either way the body must finish)
  body();
  writer.join();
  EXPECT_TRUE(published);
}

TEST(Visibility, HoldsOfTheSameThreadOrItsWorkNeverWaitBehindAWriter) {
  VisibilityLock lock;
  struct Case {
    const char* name;
    void (*inside)(VisibilityLock&);
  };
  const Case cases[] = {
      {"nested view", [](VisibilityLock& l) {
         ReadView inner(l);
         EXPECT_TRUE(l.held());
       }},
      {"views in pool work", [](VisibilityLock& l) {
         std::atomic<int> held{0};
         parallel_for(64, [&](size_t) {
           ReadView inner(l);
           held += l.held() ? 1 : 0;
         });
         EXPECT_EQ(held.load(), 64);
       }},
      {"view on the side thread", [](VisibilityLock& l) {
         SideThread side("test-side");
         bool held = false;
         side.start([&] {
           ReadView inner(l);
           held = l.held();
         });
         side.finish();
         EXPECT_TRUE(held);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadView outer(lock);
    std::thread writer_queued([&] {
      Publish publish(&lock);
      publish.begin();
    });
    std::this_thread::sleep_for(20ms);
    c.inside(lock);
    // The writer can only go once the outer view is let go: pause it.
    {
      ViewPause pause;
      EXPECT_FALSE(lock.held());
      writer_queued.join();
    }
    EXPECT_TRUE(lock.held());
  }
  EXPECT_FALSE(lock.held());
}

TEST(Visibility, APauseLetsAWriterPublishAndTheViewComesBack) {
  VisibilityLock lock;
  ReadView view(lock);
  with_waiting_writer(lock, [&] {
    ViewPause pause;
    std::this_thread::sleep_for(20ms);
  });
  EXPECT_TRUE(lock.held());
}

TEST(Visibility, ReadersSeeEveryPublishWhole) {
  // The writer changes two counters in steps; a reader under a view must
  // always find them equal, also from pool work of its statement.
  VisibilityLock lock;
  std::atomic<long> a{0}, b{0};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::atomic<int> started{0};
  constexpr int kReaders = 3;
  std::thread writer([&] {
    while (started.load() < kReaders) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) {
      Publish publish(&lock);
      publish.begin();
      a.fetch_add(1);
      std::this_thread::yield();
      b.fetch_add(1);
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      ++started;
      do {
        ReadView view(lock);
        const long first = a.load();
        parallel_for(4, [&](size_t) {
          if (a.load() != first || b.load() != first) ++torn;
        });
        ++reads;
      } while (!stop);
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zudizid::common
