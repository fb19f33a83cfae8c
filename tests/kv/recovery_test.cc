// Recovery at open: tail tears, torn batches, zeroing and blob collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/pagecache/blob_io.h"
#include "kv/pagecache/recovery.h"
#include "kv/pagecache/synced_end.h"
#include "tests/kv/log_test_util.h"

namespace kelm::pagecache {
namespace {

namespace fs = std::filesystem;
using testing::SegmentImage;

constexpr uint64_t S = 4096;

std::vector<uint8_t> body(size_t n) { return std::vector<uint8_t>(n, 0x33); }

class Recovery : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<testing::FaultyFile> file =
      std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
  LogConfig config = testing::config_for(dir, S, file);

  std::vector<uint8_t> slot(LogOffset lid) {
    std::vector<uint8_t> out(S);
    EXPECT_TRUE(read_all_at(*file, out.data(), S, lid));
    return out;
  }
  static bool all_zero(const std::vector<uint8_t>& v, size_t from = 0, size_t to = SIZE_MAX) {
    for (size_t i = from; i < std::min(to, v.size()); ++i)
      if (v[i]) return false;
    return true;
  }
  size_t snapshot_files() {
    auto l = list_snapshot_files(dir.path());
    return l ? l->size() : 0;
  }
};

TEST_F(Recovery, FreshDatabaseGivesTheDefaultSnapshot) {
  auto s = read_snapshot_or_default(config);
  ASSERT_TRUE(s);
  EXPECT_TRUE(same_snapshot(*s, Snapshot{}));
  EXPECT_EQ(snapshot_files(), 0u);
}

TEST_F(Recovery, TornMessageEndsTheLogAndTheTailIsZeroed) {
  SegmentImage seg{S, 0};
  Lsn a = seg.add(MessageKind::InlineMeta, 0, body(10));
  seg.add(MessageKind::Counter, 1, {0});
  auto torn = testing::message_bytes(MessageKind::InlineNode, 0, 2, body(100));
  torn.resize(60);  // the write stopped in the middle of the body
  Lsn c = seg.add_raw(torn);
  seg.write(*file, 0);

  auto s = read_snapshot_or_default(config);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->stable_lsn, c);
  EXPECT_EQ(s->active_segment, 0u);
  ASSERT_EQ(s->pt.size(), 2u);
  EXPECT_EQ(s->pt[0].base.lsn, a);
  EXPECT_TRUE(all_zero(slot(0), static_cast<size_t>(c)));
  EXPECT_TRUE(fs::exists(dir.path() / snapshot_file_name(c)));

  // Opening again replays nothing new and writes no further file.
  auto again = read_snapshot_or_default(config);
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_snapshot(*again, *s));
  EXPECT_EQ(snapshot_files(), 1u);
}

// A snapshot that moves stable_lsn over log bytes recovery has just read must
// not become durable before those bytes: after a SIGKILL they may sit only in
// the page cache, and a power loss after the open would leave a snapshot
// pointing at pages whose bytes are gone. Each way the replay can end is
// covered, as each fixes the new stable_lsn in its own way.
TEST(RecoveryDurability, LogIsSyncedBeforeTheAdvancedSnapshotIsWritten) {
  struct Case {
    const char* name;
    size_t last_body;  // body of the last message, after a filler ending 60 bytes before the segment end
    bool next_segment;  // the new stable_lsn is the next segment's start, else the end of the last message
  };
  const Case cases[] = {
      {"stops inside the segment, whose rest is zeroed", 10, false},
      {"last message leaves no room for another", 32, true},
      {"last message fills the segment to its end", 52, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto file = std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
    SegmentImage seg{S, 0};
    seg.add(MessageKind::InlineMeta, 0, body(10));
    seg.add(MessageKind::Canceled, 9, std::vector<uint8_t>(S - 60 - seg.used - 10, 0));
    ASSERT_EQ(seg.used, S - 60);
    seg.add(MessageKind::InlineNode, 1, body(c.last_body));
    seg.write(*file, 0);
    const Lsn stable = c.next_segment ? static_cast<Lsn>(S) : static_cast<Lsn>(seg.used);

    // What happened, in order: each sync of `db`, and the moment the new
    // snapshot file was first seen (at a sync, or after recovery returned).
    const fs::path snap = dir.path() / snapshot_file_name(stable);
    std::vector<std::string> trace;
    auto note_snapshot = [&] {
      if (fs::exists(snap) && std::find(trace.begin(), trace.end(), "snapshot written") == trace.end())
        trace.push_back("snapshot written");
    };
    file->on_sync = [&] {
      note_snapshot();
      trace.push_back("db synced");
    };
    auto s = read_snapshot_or_default(testing::config_for(dir, S, file));
    note_snapshot();
    file->on_sync = nullptr;
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->stable_lsn, stable);
    EXPECT_EQ(s->active_segment.has_value(), !c.next_segment);
    ASSERT_EQ(s->pt.size(), 2u);

    std::string order;
    for (const auto& t : trace) order += (order.empty() ? "" : ", ") + t;
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), "db synced") << order;
    EXPECT_NE(std::find(trace.begin(), trace.end(), "snapshot written"), trace.end()) << order;
  }
}

TEST_F(Recovery, TornBatchIsDroppedWhole) {
  SegmentImage seg{S, 0};
  seg.add(MessageKind::InlineMeta, 0, body(10));
  seg.add(MessageKind::Counter, 1, {0});
  // A batch of two messages whose manifest requires the second one.
  std::vector<uint8_t> required(8);
  const Lsn manifest_lsn = static_cast<Lsn>(seg.used);
  const Lsn first_lsn = manifest_lsn + 24;
  const Lsn second_lsn = first_lsn + 8 + 20;
  zudizid::common::store_le<uint64_t>(required.data(), static_cast<uint64_t>(second_lsn + 8 + 20 - 1));
  ASSERT_EQ(seg.add(MessageKind::BatchManifest, kBatchManifestPid, required), manifest_lsn);
  ASSERT_EQ(seg.add(MessageKind::InlineNode, 2, body(20)), first_lsn);
  seg.write(*file, 0);  // the second message never reached the disk

  auto s = read_snapshot_or_default(config);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->stable_lsn, manifest_lsn);
  EXPECT_EQ(s->pt.size(), 2u);  // page 2 of the batch is not there
  EXPECT_TRUE(all_zero(slot(0), static_cast<size_t>(manifest_lsn), S - 1));
}

TEST_F(Recovery, SegmentsAfterAGapInTheUnstableTailAreZeroed) {
  // Segments with lsns 0, S, 2S, 4S; the newest header stable lsn lies in S.
  SegmentImage s0{S, 0}, s1{S, S, S + 10}, s2{S, 2 * S, S + 10}, s4{S, 4 * S, S + 10};
  s0.add(MessageKind::InlineMeta, 0, body(10));
  s0.cap();
  s1.add(MessageKind::Counter, 1, {0});
  s1.cap();
  Lsn last = s2.add(MessageKind::InlineNode, 2, body(10));
  s2.cap();
  s4.add(MessageKind::InlineNode, 3, body(10));
  s4.cap();
  s0.write(*file, 0);
  s1.write(*file, S);
  s2.write(*file, 2 * S);
  s4.write(*file, 3 * S);

  auto s = read_snapshot_or_default(config);
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_EQ(s->pt.size(), 3u);
  EXPECT_EQ(s->pt[2].base.lsn, last);
  EXPECT_TRUE(all_zero(slot(3 * S)));
  EXPECT_FALSE(all_zero(slot(2 * S)));
}

TEST_F(Recovery, ReadErrorFailsTheOpenAndZeroesNothing) {
  SegmentImage s0{S, 0}, s1{S, S};
  s0.add(MessageKind::InlineMeta, 0, body(10));
  s0.cap();
  s1.add(MessageKind::Counter, 1, {0});
  s1.cap();
  s0.write(*file, 0);
  s1.write(*file, S);
  // Header reads of segment 1 still work, reading its body fails.
  file->fail_reads_from = S + kSegHeaderLen;
  file->read_errno = EIO;
  auto s = read_snapshot_or_default(config);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is<Error::Io>());
  file->read_errno = 0;
  EXPECT_EQ(slot(S), s1.bytes);
  EXPECT_EQ(snapshot_files(), 0u);
}

TEST_F(Recovery, BlobsOfTheLostPartAreRemoved) {
  SegmentImage seg{S, 0};
  seg.add(MessageKind::InlineMeta, 0, body(10));
  seg.add(MessageKind::Counter, 1, {0});
  std::vector<uint8_t> id(8);
  Lsn blob_lsn = static_cast<Lsn>(seg.used);
  zudizid::common::store_le<uint64_t>(id.data(), static_cast<uint64_t>(blob_lsn));
  seg.add(MessageKind::BlobNode, 2, id);
  seg.write(*file, 0);
  ASSERT_TRUE(blob_io::write_blob(dir.path(), blob_lsn, MessageKind::BlobNode, body(5)));
  ASSERT_TRUE(blob_io::write_blob(dir.path(), 3000, MessageKind::BlobNode, body(5)));  // never completed

  auto s = read_snapshot_or_default(config);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->pt[2].base.ptr, DiskPtr::blob_at(blob_lsn, blob_lsn));
  EXPECT_TRUE(fs::exists(blob_io::blob_path(dir.path(), blob_lsn)));
  EXPECT_FALSE(fs::exists(blob_io::blob_path(dir.path(), 3000)));
}

// A blob file is removed only once a replacement of its page is durable, so
// a replayed message whose blob is gone is harmless exactly when a Replace or
// Free of its page follows; otherwise the file was lost after the crash.
TEST_F(Recovery, MissingBlobIsDamageUnlessItsPageIsReplacedLater) {
  struct Case {
    const char* name;
    std::optional<MessageKind> then;  // the next message of page 2
    bool damaged;
  };
  const Case cases[] = {
      {"nothing follows", std::nullopt, true},
      {"a Replace follows", MessageKind::InlineNode, false},
      {"a Free follows", MessageKind::Free, false},
      {"only a Link follows", MessageKind::InlineLink, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto file = std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
    SegmentImage seg{S, 0};
    seg.add(MessageKind::InlineMeta, 0, body(10));
    seg.add(MessageKind::Counter, 1, {0});
    std::vector<uint8_t> id(8);
    const Lsn blob = static_cast<Lsn>(seg.used);
    zudizid::common::store_le<uint64_t>(id.data(), static_cast<uint64_t>(blob));
    seg.add(MessageKind::BlobNode, 2, id);  // its blob file was never written
    if (c.then) seg.add(*c.then, 2, *c.then == MessageKind::Free ? std::vector<uint8_t>{} : body(10));
    seg.write(*file, 0);
    const std::vector<uint8_t> before = seg.bytes;

    auto s = read_snapshot_or_default(testing::config_for(dir, S, file));
    if (!c.damaged) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(s->pt.size(), 3u);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), "IO error: the store file " + blob_io::blob_path(dir.path(), blob).string() +
                                       " is damaged: it is missing, but the log needs it for page 2");
    std::vector<uint8_t> now(S);
    ASSERT_TRUE(read_all_at(*file, now.data(), S, 0));
    EXPECT_EQ(now, before);  // nothing zeroed
    EXPECT_EQ(list_snapshot_files(dir.path())->size(), 0u);
  }
}

// The synced end vouches for the log up to it: a log found shorter was cut
// or zeroed after the crash, not torn by it. A log that reaches it opens,
// also where it was synced through a Cap that recovery then overwrites: the
// record comes down to where the log continues, so the next open passes too.
TEST_F(Recovery, LogEndingBeforeItsSyncedEndIsDamage) {
  SegmentImage s0{S, 0};
  s0.add(MessageKind::InlineMeta, 0, body(10));
  s0.add(MessageKind::Counter, 1, {0});
  const Lsn last = s0.add(MessageKind::InlineNode, 2, body(300));
  const Lsn end = static_cast<Lsn>(s0.used);
  s0.cap();

  struct Case {
    const char* name;
    size_t written;  // bytes of the segment on disk
    Lsn synced;
    bool damaged;
  };
  const Case cases[] = {
      {"whole log", S, end, false},
      {"cut inside the last synced message", static_cast<size_t>(last) + 40, end, true},
      {"cut to nothing", 0, end, true},
      {"synced through the Cap", S, static_cast<Lsn>(S), false},
      {"cut before the Cap it was synced through", static_cast<size_t>(end), static_cast<Lsn>(S), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto file = std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
    LogConfig config = testing::config_for(dir, S, file);
    s0.write(*file, 0, c.written);
    ASSERT_TRUE(write_synced_end(config, c.synced));

    auto s = read_snapshot_or_default(config);
    if (c.damaged) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().display().find("the store file " + (dir.path() / "db").string() + " is damaged: its "
                                         "messages end at log position"),
                std::string::npos)
          << s.error().display();
      EXPECT_EQ(list_snapshot_files(dir.path())->size(), 0u);
      EXPECT_EQ(*read_synced_end(config), c.synced);
      continue;
    }
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->pt.size(), 3u);
    EXPECT_LE(**read_synced_end(config), *s->stable_lsn);
    auto again = read_snapshot_or_default(config);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(same_snapshot(*again, *s));
  }
}

// A segment whose last message leaves less than a message header is closed
// without a Cap, and the writer's synced end then lies at the segment's
// end: the log reaches it (a crash open found this reported as damage).
TEST_F(Recovery, LogClosedInsideTheRedZoneReachesItsSyncedEnd) {
  SegmentImage s0{S, 0};
  s0.add(MessageKind::InlineMeta, 0, body(10));
  s0.add(MessageKind::Counter, 1, {0});
  for (size_t left : {size_t{1}, size_t{24}, kMaxMsgHeaderLen - 1}) {
    SCOPED_TRACE(left);
    SegmentImage seg = s0;
    // A message filling the segment up to `left` bytes (its header's length
    // depends on the body's).
    size_t length = S - seg.used - left;
    for (int i = 0; i < 3; ++i) {
      const size_t header = testing::message_bytes(MessageKind::InlineNode, 0, 2, body(length)).size() - length;
      length = S - seg.used - left - header;
    }
    seg.add(MessageKind::InlineNode, 2, body(length));
    ASSERT_EQ(seg.used, S - left);
    seg.cap();  // none fits
    testing::TempDir dir;
    auto file = std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
    LogConfig config = testing::config_for(dir, S, file);
    seg.write(*file, 0);
    ASSERT_TRUE(write_synced_end(config, static_cast<Lsn>(S)));
    auto s = read_snapshot_or_default(config);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->pt.size(), 3u);
    auto again = read_snapshot_or_default(config);
    ASSERT_TRUE(again) << again.error().display();
  }
}

TEST_F(Recovery, DamagedSyncedEndFileIsNamed) {
  ASSERT_TRUE(write_synced_end(config, 100));
  std::fstream f(synced_end_path(dir.path()), std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(2);
  f.put('\x7f');
  f.close();
  auto s = read_snapshot_or_default(config);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find(synced_end_path(dir.path()).string() + " is damaged"), std::string::npos)
      << s.error().display();
}

// Segments before the one holding the highest stable lsn a header records
// were wholly synced: an unreadable message there is damage, where in the
// unstable tail it ends the log. Only the red zone's first byte may hold
// what recovery left behind when it moved the log to the next segment.
TEST_F(Recovery, UnreadableMessageBeforeTheUnstableTailIsDamage) {
  for (bool in_red_zone : {false, true}) {
    SCOPED_TRACE(in_red_zone ? "leftover at the red zone" : "zeroed message");
    testing::TempDir dir;
    auto file = std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
    SegmentImage s0{S, 0}, s1{S, S, S + 10};
    s0.add(MessageKind::InlineMeta, 0, body(10));
    const Lsn lost = s0.add(MessageKind::Counter, 1, {0});
    if (in_red_zone) {
      s0.add(MessageKind::InlineNode, 2, body(10));
      s0.add(MessageKind::Canceled, 9, std::vector<uint8_t>(S - kMaxMsgHeaderLen - s0.used - 10, 0));
      ASSERT_EQ(s0.used, S - kMaxMsgHeaderLen);
      std::fill(s0.bytes.begin() + static_cast<std::ptrdiff_t>(s0.used), s0.bytes.end(), 0xA5);
    } else {
      s0.add(MessageKind::InlineNode, 2, body(10));
      s0.cap();
      std::fill(s0.bytes.begin() + lost, s0.bytes.begin() + lost + 4, 0);
    }
    s1.add(MessageKind::InlineNode, 3, body(10));
    s0.write(*file, 0);
    s1.write(*file, S);

    auto s = read_snapshot_or_default(testing::config_for(dir, S, file));
    if (in_red_zone) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(s->pt.size(), 4u);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(),
              fmt::format("IO error: the store file {} is damaged: the message at byte {} fails its checks (the file "
                          "was cut short, zeroed or overwritten)",
                          (dir.path() / "db").string(), lost));
  }
}

}  // namespace
}  // namespace kelm::pagecache
