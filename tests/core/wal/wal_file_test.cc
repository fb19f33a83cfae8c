// The file layer of the log: append, failed appends, reopen. Payloads are
// opaque here; a stand-in decoder accepts any "{...}" text.
#include "wal/wal_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "wal/frame.h"
#include "wal_test_util.h"

namespace zudizid::wal {
namespace {

using testing::read_file;
using testing::read_log;
using testing::TempDir;

// Stands in for the record decoder and keeps accepted payloads in the order they arrive. The
// returned decoder holds a pointer to this object, so the object must stay in place and outlive
// the open or scan that calls it.
struct Collect {
  std::vector<std::string> payloads;
  FrameDecoder decoder() {
    return [this](std::string_view p, bool keep) -> std::expected<void, std::string> {
      // The size test comes first because front() and back() must not be called on an empty view.
      if (p.size() < 2 || p.front() != '{' || p.back() != '}') return std::unexpected(std::string("not an object"));
      // A payload passed without keep is still checked, just not stored.
      if (keep) payloads.emplace_back(p);
      return {};
    };
  }
};

std::string frames(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) append_frame(out, p, FrameFormat::Checked);
  return out;
}

// Reports a failed open with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and then hands back null. Callers therefore check the pointer before using it.
std::unique_ptr<WalFile> open_ok(const std::filesystem::path& p, Collect& c) {
  auto f = WalFile::open(p, c.decoder());
  EXPECT_TRUE(f.has_value());
  return f ? std::move(*f) : nullptr;
}

TEST(WalFile, AppendReturnsBatchStartAndAdvancesPosition) {
  TempDir dir;
  Collect c;
  auto f = open_ok(dir.path() / "zovov.wal", c);
  ASSERT_TRUE(f);
  const std::string h(kLogHeader);
  EXPECT_EQ(f->append("", 0), h.size());  // empty: nothing written
  std::string a = frames({"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"});
  EXPECT_EQ(f->append(a, 3), h.size());
  // The hook before the sync sees the whole batch written.
  std::string b = frames({"{\"d\":4}"});
  std::string seen;
  EXPECT_EQ(f->append(b, 1, Durability::Synced, [&] { seen = read_log(dir.path() / "zovov.wal"); }),
            h.size() + a.size());
  EXPECT_EQ(seen, h + a + b);
  EXPECT_EQ(f->position(), h.size() + a.size() + b.size());
  EXPECT_EQ(f->append("", 0), h.size() + a.size() + b.size());
  EXPECT_EQ(read_log(dir.path() / "zovov.wal"), h + a + b);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "zovov.wal"), kPreallocationMin)
      << "the file grows by whole chunks of zeros";

  auto scanned = f->scan(c.decoder());
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->frames, 4u);
  EXPECT_EQ(c.payloads.back(), "{\"d\":4}");
}

TEST(WalFile, ReopenedLogAppendsBehindItsLastFrameNotBehindItsZeros) {
  TempDir dir;
  const auto path = dir.path() / "zovov.wal";
  const std::string h(kLogHeader);
  const std::string a = frames({"{\"a\":1}"});
  const std::string b = frames({"{\"b\":2}", "{\"c\":3}"});
  // A batch larger than one chunk grows the file past it, in whole chunks.
  const std::string big = frames({"{\"big\":\"" + std::string(kPreallocation, 'x') + "\"}"});
  {
    Collect c;
    auto f = open_ok(path, c);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->append(a, 1));
  }
  // Each round opens the log anew, so b lands behind a, and big behind both.
  for (const std::string* next : {&b, &big}) {
    Collect c;
    auto f = open_ok(path, c);
    ASSERT_TRUE(f);
    // Taken from the file's own bytes, so position() is checked against something it did not
    // compute.
    const std::uint64_t end = read_log(path).size();
    EXPECT_EQ(f->position(), end) << "the zeros behind the frames are not records";
    EXPECT_GT(std::filesystem::file_size(path), end) << "and stay as preallocated space";
    auto at = f->append(*next, 1);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, end);
    EXPECT_EQ(std::filesystem::file_size(path) % kPreallocationMin, 0u);
  }
  EXPECT_EQ(read_log(path), h + a + b + big);
  Collect c;
  auto f = open_ok(path, c);
  ASSERT_TRUE(f);
  // The open has already collected the four payloads; without the clear the scan would bring the
  // count to 8.
  c.payloads.clear();
  ASSERT_TRUE(f->scan(c.decoder()));
  ASSERT_EQ(c.payloads.size(), 4u);
  EXPECT_EQ(c.payloads[2], "{\"c\":3}");
}

TEST(WalFile, UnsyncedAppendsKeepTheirPlaceAmongSyncedOnes) {
  TempDir dir;
  auto path = dir.path() / "zovov.wal";
  Collect c;
  auto f = open_ok(path, c);
  ASSERT_TRUE(f);
  const std::vector<std::pair<std::string, bool>> appends = {
      {"{\"a\":1}", false}, {"{\"b\":2}", true}, {"{\"c\":3}", false}, {"{\"d\":4}", false}};
  uint64_t end = kLogHeaderSize;
  for (const auto& [payload, sync] : appends) {
    std::string batch = frames({payload});
    auto at = f->append(batch, 1, sync ? Durability::Synced : Durability::Unsynced);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, end);
    end += batch.size();
  }
  f->flush();
  EXPECT_EQ(f->position(), end);
  // Closes the log so that the reopen below reads what is in the file, unsynced batches included.
  f.reset();
  Collect reopened;
  ASSERT_TRUE(open_ok(path, reopened));
  EXPECT_EQ(reopened.payloads, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"c\":3}", "{\"d\":4}"}));
}

TEST(WalFile, FailedPartialAppendIsCutBackSoLaterAppendsSurviveReopen) {
  // The batch before the failing one was synced, or appended unsynced: a
  // failed write leaves it in place either way.
  for (bool first_synced : {true, false}) {
    SCOPED_TRACE(first_synced ? "first synced" : "first unsynced");
    TempDir dir;
    auto path = dir.path() / "zovov.wal";
    Collect c;
    auto f = open_ok(path, c);
    ASSERT_TRUE(f);
    std::string first = frames({"{\"first\":1}"});
    ASSERT_TRUE(f->append(first, 1, first_synced ? Durability::Synced : Durability::Unsynced));

    // Let the next batch write only a few bytes before the file-size limit
    // stops it: a partial write followed by an error.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
    // back afterwards.
    rlimit tight = saved;
    const std::uint64_t first_end = kLogHeaderSize + first.size();
    // Leaves room for five bytes of the next frame, fewer than its header has.
    tight.rlim_cur = first_end + 5;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
    std::string failed = frames({"{\"failed\":\"xxxxxxxxxxxxxxxxxxxxxxxx\"}"});
    bool hooked = false;
    auto r = f->append(failed, 1, Durability::Synced, [&] { hooked = true; });
    // Restored before the result is looked at: a failing ASSERT returns from the test and would
    // leave the limit on the whole process.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_FALSE(r);
    EXPECT_FALSE(hooked);  // a failed write starts nothing beside the sync
    EXPECT_EQ(r.error().os_code(), EFBIG);
    EXPECT_EQ(f->position(), first_end);
    // The raw file size is compared, not read_log: neither the partial bytes nor preallocated
    // zeros may remain past the first batch.
    EXPECT_EQ(std::filesystem::file_size(path), first_end);

    std::string later = frames({"{\"later\":2}"});
    auto at = f->append(later, 1);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, first_end);
    f.reset();

    // A leftover fragment would make the reopen warn about a torn tail, so an empty capture shows
    // that the cut was complete.
    log::ScopedCapture capture(log::Level::Warn);
    Collect reopened;
    auto g = open_ok(path, reopened);
    ASSERT_TRUE(g);
    EXPECT_EQ(reopened.payloads, (std::vector<std::string>{"{\"first\":1}", "{\"later\":2}"}));
    EXPECT_TRUE(capture.records().empty()) << capture.records().front().message;
  }
}

// The threads share one WalFile and take no lock of their own, so append itself has to keep the
// batches apart.
TEST(WalFile, ConcurrentAppendsNeverInterleaveFrames) {
  TempDir dir;
  auto path = dir.path() / "zovov.wal";
  Collect c;
  auto f = open_ok(path, c);
  ASSERT_TRUE(f);
  constexpr int kThreads = 4, kBatches = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBatches; ++i) {
        std::string p = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}";
        // Both frames of a batch carry the same payload, so a frame of another batch between them
        // would break the pairs compared below.
        ASSERT_TRUE(f->append(frames({p, p}), 2));
      }
    });
  }
  for (auto& t : threads) t.join();
  f.reset();
  Collect all;
  auto g = open_ok(path, all);
  // 2 * 4 * 25 = 200 payloads. The asserted even count also keeps the i + 1 below within range.
  ASSERT_EQ(all.payloads.size(), 2u * kThreads * kBatches);
  for (std::size_t i = 0; i < all.payloads.size(); i += 2) EXPECT_EQ(all.payloads[i], all.payloads[i + 1]);
}

}  // namespace
}  // namespace zudizid::wal
