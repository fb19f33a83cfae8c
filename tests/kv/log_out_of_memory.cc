// The log writer and its flusher when memory runs out. Allocations on the
// test's thread fail on command through a replaced operator new (so this
// suite has a binary of its own): a released claim whose buffer cannot be
// handed to the writer, a roll that cannot get the next buffer, a flusher
// that cannot be set up. Each must end in an error naming memory, never in
// an exception, an abort, or a writer or waiter that waits for ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "kv/flusher/flusher.h"
#include "kv/pagecache/iobuf.h"
#include "tests/kv/log_test_util.h"

namespace {

// Allocations on this thread fail from the `t_fail_in`-th on (0: the next
// one) while it is not negative: memory, once short, stays short.
thread_local long t_fail_in = -1;

void* allocate(std::size_t n, std::size_t align) {
  if (t_fail_in == 0) throw std::bad_alloc();
  if (t_fail_in > 0) --t_fail_in;
  n = n ? n : 1;
  void* p = align == 0 ? std::malloc(n) : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  return p;
}

// Memory runs short for the lifetime of the object: the `after`-th
// allocation of this thread and every later one fail.
struct Shortage {
  explicit Shortage(long after) { t_fail_in = after; }
  ~Shortage() { t_fail_in = -1; }
};

}  // namespace

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
// The operators above allocate with malloc, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kelm::pagecache {
namespace {

bool names_memory(const Error& e) {
  const auto* io = e.get_if<Error::Io>();
  return io && io->error.kind() == zudizid::common::IoErrorKind::OutOfMemory;
}

// A running log with 4 kB segments on a scratch directory.
struct ScratchLog {
  ScratchLog() {
    file = std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
    config = testing::config_for(dir, 4096, file);
    log = testing::start_log(config);
  }
  ~ScratchLog() {
    if (log) log->shutdown();
  }
  // A claimed slot for an 8-byte message of page `pid`, accounted as the
  // page cache does before it completes one.
  Result<IoReservation> claim(PageId pid) {
    auto r = log->reserve(LogKind::Replace, pid, 8, testing::fill_with(std::vector<uint8_t>(8, 3)));
    if (!r) return r;
    if (auto a = testing::account(*log, pid, r->lsn(), r->pointer(), r->log_size()); !a)
      return std::unexpected(a.error());
    return r;
  }
  Result<void> write(PageId pid) {
    auto r = claim(pid);
    if (!r) return std::unexpected(r.error());
    if (auto c = r->complete(); !c) return std::unexpected(c.error());
    return {};
  }

  testing::TempDir dir;
  std::shared_ptr<testing::FaultyFile> file;
  LogConfig config;
  std::shared_ptr<IoBufs> log;
};

enum class Release { Complete, Abort, Drop };

// The last writer to leave a sealed buffer hands it to the writer; when that
// hand-off cannot be had the log stops, whichever way the claim ends, so
// that a flush answers instead of waiting for a write that never comes.
TEST(LogOutOfMemory, TheLastWriterLeavingASealedBufferWithoutMemoryStopsTheLog) {
  for (Release how : {Release::Complete, Release::Abort, Release::Drop}) {
    SCOPED_TRACE(static_cast<int>(how));
    ScratchLog s;
    ASSERT_TRUE(s.log);
    auto r = s.claim(7);
    ASSERT_TRUE(r);
    ASSERT_TRUE(s.log->roll());  // sealed with its writer still inside
    {
      Shortage none_left(0);
      if (how == Release::Complete) {
        (void)r->complete();
      } else if (how == Release::Abort) {
        (void)r->abort();
      } else {
        IoReservation dropped(std::move(*r));
      }
    }
    auto flushed = s.log->flush();
    ASSERT_FALSE(flushed);
    EXPECT_TRUE(names_memory(flushed.error())) << flushed.error().display();
    auto next = s.write(8);
    ASSERT_FALSE(next);
    EXPECT_TRUE(names_memory(next.error())) << next.error().display();
  }
}

// Each allocation of a roll fails in turn. A roll that cannot get the next
// buffer changes nothing and the log writes on; one that ran short after the
// seal stops the log. Either way no sealed buffer is left current for the
// next writer to spin on.
TEST(LogOutOfMemory, ARollThatRunsShortLeavesTheLogWritableOrStopped) {
  for (long after = 0; after < 8; ++after) {
    SCOPED_TRACE(after);
    ScratchLog s;
    ASSERT_TRUE(s.log);
    ASSERT_TRUE(s.write(7));
    Result<uint64_t> rolled = 0;
    {
      Shortage short_from(after);
      rolled = s.log->roll();
    }
    if (!rolled) {
      EXPECT_TRUE(names_memory(rolled.error())) << rolled.error().display();
    }
    const bool stopped = s.log->errors()->is_set();
    EXPECT_FALSE(!stopped && header::is_sealed(s.log->current()->header.load()));
    auto next = s.write(8);
    auto flushed = s.log->flush();
    EXPECT_EQ(next.has_value(), !stopped);
    EXPECT_EQ(flushed.has_value(), !stopped);
    if (stopped) {
      EXPECT_TRUE(names_memory(flushed.error())) << flushed.error().display();
    }
  }
}

}  // namespace
}  // namespace kelm::pagecache

namespace kelm::flusher {
namespace {

// Each allocation of a flusher's start fails in turn: an error naming
// memory, and nothing left for the destructor to wait for; or a flusher
// that runs and stops.
TEST(LogOutOfMemory, AFlusherThatCannotBeSetUpIsAnError) {
  for (long after = 0; after < 8; ++after) {
    SCOPED_TRACE(after);
    Hooks hooks{[]() -> Result<uint64_t> { return 0; }, []() -> Result<bool> { return false; },
                []() -> IoResult<void> { return {}; }, [](const Error&) {}};
    Result<std::unique_ptr<Flusher>> f = std::unexpected(Error::out_of_memory());
    {
      Shortage short_from(after);
      f = Flusher::start(5, std::move(hooks));
    }
    if (!f) {
      EXPECT_NE(f.error().display().find("out of memory"), std::string::npos) << f.error().display();
      continue;
    }
    (*f)->stop();
    EXPECT_EQ((*f)->state(), FlusherState::Stopped);
  }
}

}  // namespace
}  // namespace kelm::flusher
