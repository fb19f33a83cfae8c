// Reading single messages and blobs back from the log.
#include <gtest/gtest.h>

#include <fstream>

#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/pagecache/blob_io.h"
#include "kv/pagecache/logger.h"
#include "tests/kv/log_test_util.h"

namespace kelm::pagecache {
namespace {

using testing::SegmentImage;

// Small enough that offsets can be worked out by hand. Dividing an lsn by it gives the segment
// number, so lsn 8192 belongs to segment 2.
constexpr uint64_t S = 4096;

// Member order matters here: file opens the database inside dir, and config shares that same file,
// so reads made through config show up in file->reads. Destruction runs in reverse, so dir is
// removed last.
class LogRead_ : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::shared_ptr<testing::FaultyFile> file =
      std::make_shared<testing::FaultyFile>(testing::open_db(dir.path()));
  LogConfig config = testing::config_for(dir, S, file);
  SegmentImage seg{S, 2 * S};  // segment number 2, placed at offset S

  // Writes the whole image before each read, then turns the lsn into a file offset: lsn 8212 lies
  // 20 bytes into the segment, so it is read at 4096 + 20 = 4116. Tests that need a partly written
  // segment or a read count call read_message themselves.
  Result<LogRead> read_at_lsn(Lsn lsn) {
    seg.write(*file, S);
    return read_message(config, S + static_cast<LogOffset>(lsn - seg.lsn), 2);
  }
};

TEST_F(LogRead_, ZeroBytesReadAsCorrupted) {
  // Just past the 20-byte segment header, where nothing was added and the image is still zero. The
  // read itself succeeds; damage is reported as a kind of result, not as an error.
  auto r = read_at_lsn(seg.lsn + 20);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is(LogRead::Kind::Corrupted));
}

TEST_F(LogRead_, InlineMessageWithOneOrTwoReads) {
  Lsn small = seg.add(MessageKind::InlineNode, 7, {1, 2, 3});
  Lsn big = seg.add(MessageKind::InlineNode, 3000, std::vector<uint8_t>(120, 0x5A));  // 10-byte header
  seg.write(*file, S);

  file->reads = 0;
  auto a = read_message(config, S + static_cast<LogOffset>(small - seg.lsn), 2);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->is(LogRead::Kind::Inline));
  EXPECT_EQ(a->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(a->header.pid, 7u);
  // The length counts header and body, 8 + 3 = 11, which is the distance to the next message.
  EXPECT_EQ(a->length, 11u);
  EXPECT_EQ(file->reads, 1u);

  file->reads = 0;
  auto b = read_message(config, S + static_cast<LogOffset>(big - seg.lsn), 2);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->is(LogRead::Kind::Inline));
  EXPECT_EQ(b->data, std::vector<uint8_t>(120, 0x5A));
  EXPECT_EQ(b->length, 130u);
  // The first read does not reach the end of these 130 bytes, so the rest takes a second one.
  EXPECT_EQ(file->reads, 2u);
}

// The page table knows each fragment's size: a hint of it makes one read
// of a long message; a wrong hint changes only the number of reads.
TEST_F(LogRead_, SizeHintTakesTheMessageInOneRead) {
  const std::vector<uint8_t> body(1000, 0x5A);
  Lsn big = seg.add(MessageKind::InlineNode, 3000, body);
  seg.write(*file, S);
  const LogOffset at = S + static_cast<LogOffset>(big - seg.lsn);
  const uint64_t size = testing::message_bytes(MessageKind::InlineNode, 2, 3000, body).size();
  struct Case {
    const char* name;
    uint64_t hint;
    size_t reads;
  };
  // A hint of 500 covers only part of a message of more than 1000 bytes, so the rest needs a
  // second read. The last hint is 256 segments long, yet the read must still succeed although the
  // file ends with this segment, at 8192.
  const Case cases[] = {
      {"none", 0, 2},
      {"exact", size, 1},
      {"short of the body", 500, 2},
      {"past the segment's end", 1u << 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file->reads = 0;
    auto r = read_message(config, at, 2, c.hint);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->is(LogRead::Kind::Inline));
    EXPECT_EQ(r->data, body);
    EXPECT_EQ(r->length, size);
    EXPECT_EQ(file->reads, c.reads);
  }
}

TEST_F(LogRead_, LengthExactlyToSegmentEndIsReadOneMoreIsCorrupted) {
  // Message at the last position outside the red zone, body up to the end.
  const size_t at = S - 32;
  MessageHeader h{0, MessageKind::InlineNode, 2, 5, 0};
  const size_t hl = 8;
  // 4096 - 4064 - 8 leaves 24 bytes of body. The size check below confirms the assumed 8-byte
  // header, without which the message would not end exactly at the segment's end.
  h.len = S - at - hl;
  auto m = testing::message_bytes(MessageKind::InlineNode, 2, 5, std::vector<uint8_t>(h.len, 7));
  ASSERT_EQ(m.size(), S - at);
  seg.used = at;
  seg.add_raw(m);
  seg.write(*file, S);
  auto ok = read_message(config, S + at, 2);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->is(LogRead::Kind::Inline));

  m[5] += 1;  // len one byte more: no checksum needed to reject it
  // Moving used back makes add_raw overwrite the first message in place; appending would run past
  // the end of the image.
  seg.used = at;
  seg.add_raw(m);
  seg.write(*file, S);
  ASSERT_TRUE(file->set_len(3 * S));  // the window read does not meet the end of the file
  file->reads = 0;
  auto bad = read_message(config, S + at, 2);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->is(LogRead::Kind::Corrupted));
  // One read shows that the length of 25 was refused before any attempt to fetch a body reaching
  // into the next segment.
  EXPECT_EQ(file->reads, 1u);
}

TEST_F(LogRead_, RejectsOldSegmentNumberAndBadChecksum) {
  // Its checksum is valid, but it carries segment number 1 inside segment 2, so only the number
  // comparison can reject it.
  auto old = testing::message_bytes(MessageKind::InlineNode, 1, 5, {1, 2});
  Lsn a = seg.add_raw(old);
  auto flipped = testing::message_bytes(MessageKind::InlineNode, 2, 5, {1, 2});
  // Changed after the checksum was stamped, and add_raw copies the bytes as they are, so the
  // mismatch reaches the file.
  flipped.back() ^= 1;
  Lsn b = seg.add_raw(flipped);
  for (Lsn l : {a, b}) {
    auto r = read_at_lsn(l);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is(LogRead::Kind::Corrupted)) << l;
  }
}

TEST_F(LogRead_, ControlMessages) {
  Lsn c = seg.add(MessageKind::Canceled, 9, {1, 2, 3, 4});  // 8-byte header + 4 = 12
  std::vector<uint8_t> lsn_body(8);
  zudizid::common::store_le<uint64_t>(lsn_body.data(), 5000);
  Lsn m = seg.add(MessageKind::BatchManifest, kBatchManifestPid, lsn_body);
  seg.write(*file, S);
  auto canceled = read_at_lsn(c);
  ASSERT_TRUE(canceled);
  EXPECT_TRUE(canceled->is(LogRead::Kind::Canceled));
  EXPECT_EQ(canceled->length, 12u);
  auto manifest = read_at_lsn(m);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(manifest->is(LogRead::Kind::BatchManifest));
  EXPECT_EQ(manifest->batch_lsn, 5000);

  // Segment 7 sits at offset 0: the place in the file does not give the number, so the caller
  // passes the expected one. The cap starts right after the header, at offset 20.
  SegmentImage seven{S, 7 * S};
  seven.cap();
  seven.write(*file, 0);
  auto cap = read_message(config, 20, 7);
  ASSERT_TRUE(cap);
  EXPECT_TRUE(cap->is(LogRead::Kind::Cap));
  EXPECT_EQ(cap->segment_number, 7u);
}

TEST_F(LogRead_, PositionsTheLogNeverWritesAreRefused) {
  seg.write(*file, S);
  // S + 5 falls inside the segment header, and 2 * S - 31 is one byte beyond the last position
  // accepted above, 32 bytes before the end. Asking for either is a caller's mistake, hence an
  // error and not Corrupted.
  for (LogOffset lid : {S + 5, 2 * S - 31}) {
    auto r = read_message(config, lid, 2);
    ASSERT_FALSE(r) << lid;
    EXPECT_TRUE(r.error().is<Error::ReportableBug>());
  }
}

TEST_F(LogRead_, BodyCutByEndOfFileIsAnIoError) {
  Lsn l = seg.add(MessageKind::InlineNode, 5, std::vector<uint8_t>(300, 1));
  // Only 220 bytes of the segment reach the file, so 200 bytes of the message exist and its
  // 300-byte body is cut. read_at_lsn would write the full image and hide the cut.
  seg.write(*file, S, 20 + 200);
  auto r = read_message(config, S + static_cast<LogOffset>(l - seg.lsn), 2);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("failed to fill whole buffer"), std::string::npos);
}

TEST_F(LogRead_, BlobMessages) {
  std::vector<uint8_t> id(8);
  // The message body is just the blob's id, here equal to the message's own lsn, 8192 + 20 = 8212;
  // the data lives in a separate file.
  zudizid::common::store_le<uint64_t>(id.data(), 8212);
  Lsn l = seg.add(MessageKind::BlobNode, 5, id);
  ASSERT_EQ(l, 8212);
  ASSERT_TRUE(blob_io::write_blob(dir.path(), 8212, MessageKind::BlobNode, std::vector<uint8_t>{9, 8, 7}));
  auto ok = read_at_lsn(l);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->is(LogRead::Kind::Blob));
  EXPECT_EQ(ok->blob, IVec::from_slice(std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(ok->blob_id, 8212);

  // One flipped data byte.
  {
    // The scope closes the stream, so the changed byte is in the file before the next read.
    std::fstream f(blob_io::blob_path(dir.path(), 8212), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(6);
    f.put(0x11);
  }
  auto corrupt = read_at_lsn(l);
  // Unlike a damaged inline message, a damaged blob comes back as an error that names the blob.
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), Error::corruption(DiskPtr::blob_at(0, 8212)));

  // Only the checksum bytes: cut short, damage at the blob as a failed
  // checksum is.
  std::filesystem::resize_file(blob_io::blob_path(dir.path(), 8212), 4);
  zudizid::log::ScopedCapture cap(zudizid::log::Level::Debug);
  auto short_blob = read_at_lsn(l);
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error(), Error::corruption(DiskPtr::blob_at(0, 8212)));
  bool logged = false;
  for (const auto& rec : cap.records())
    logged |= rec.message.starts_with("failed to read the initial CRC bytes in the blob at");
  EXPECT_TRUE(logged);

  std::filesystem::remove(blob_io::blob_path(dir.path(), 8212));
  auto dangling = read_at_lsn(l);
  ASSERT_TRUE(dangling);
  // A missing blob file is an ordinary result that still gives the id, so callers can tell it from
  // a damaged one.
  EXPECT_TRUE(dangling->is(LogRead::Kind::DanglingBlob));
  EXPECT_EQ(dangling->blob_id, 8212);
}

TEST(BlobIo, WriteIsExclusiveAndGcKeepsReferencedAndUnparsable) {
  testing::TempDir dir;
  ASSERT_TRUE(blob_io::write_blob(dir.path(), 10000, MessageKind::BlobNode, std::vector<uint8_t>{1}));
  // A second write under an existing id must fail, whatever its data.
  EXPECT_FALSE(blob_io::write_blob(dir.path(), 10000, MessageKind::BlobNode, std::vector<uint8_t>{2}));
  for (const char* name : {"42", "9999", "12345", "garbage"}) std::ofstream(dir.path() / "blobs" / name) << "x";
  zudizid::log::ScopedCapture cap(zudizid::log::Level::Warn);
  // With the bound at 10000, 42 goes because it is unreferenced and 9999 stays because it is
  // referenced. 10000 and 12345 go because they are at or above the bound, even though 12345 is
  // referenced. The listed 7 has no file, which must not make the call fail.
  const std::vector<Lsn> referenced{7, 9999, 12345};
  ASSERT_TRUE(blob_io::gc_blobs(dir.path(), 10000, referenced));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blobs" / "9999"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blobs" / "42")) << "a replaced version no page refers to";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "blobs" / "garbage"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blobs" / "10000"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blobs" / "12345"));
  bool warned = false;
  for (const auto& r : cap.records()) warned |= r.message.starts_with("blobs directory contains unparsable path");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace kelm::pagecache
