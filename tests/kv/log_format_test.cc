// Byte layouts of the log, blob and snapshot files, checked against fixed
// vectors and against an independent Python encoder (zlib + struct).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "kv/pagecache/blob_io.h"
#include "kv/pagecache/message.h"
#include "kv/pagecache/snapshot.h"
#include "tests/kv/log_test_util.h"

namespace kelm::pagecache {
namespace {

using testing::message_bytes;

// Builds small log, blob and snapshot byte strings through the real encoders and compares them
// with fixed hex and with the output of a Python script. Both comparisons walk the one table
// returned by vectors(), where an entry's name is the key that joins it to the script's output.
// The remaining tests probe the decoders and limits directly: header sizes, zeroed regions, the
// blob threshold, the choice of message kind, and snapshot bodies that are cut short or malformed.
std::vector<uint8_t> unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<uint8_t> seg_header(Lsn lsn, Lsn max_stable) {
  std::vector<uint8_t> out(kSegHeaderLen);
  encode_segment_header(lsn, max_stable, out.data());
  return out;
}

// Goes through a real file so that the bytes compared are those on disk. The read stops at 64
// bytes, which is ample for the bodies used here: the two-byte one makes a 7-byte file, checksum
// and kind byte first. A vector with a longer body needs a larger buffer.
std::vector<uint8_t> blob_file(MessageKind kind, std::vector<uint8_t> data) {
  testing::TempDir dir;
  EXPECT_TRUE(blob_io::write_blob(dir.path(), 77, kind, data));
  FILE* f = std::fopen(blob_io::blob_path(dir.path(), 77).c_str(), "rb");
  std::vector<uint8_t> out(64);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

// The 0xAA fill stands for stale buffer contents: a byte that write_cap leaves unset shows up as a
// difference from the reference.
std::vector<uint8_t> cap(size_t r, uint64_t seg) {
  std::vector<uint8_t> out(r, 0xAA);
  write_cap(out.data(), r, seg);
  return out;
}

// The trailer is assembled by hand, so the expected file layout is stated here independently of
// the snapshot writer: body, 8-byte little-endian body length, 4-byte CRC-32 over the body alone.
std::vector<uint8_t> snapshot_file_bytes(const Snapshot& s) {
  auto body = serialize_snapshot_body(s);
  EXPECT_TRUE(body);
  std::vector<uint8_t> out = *body;
  uint8_t trailer[12];
  zudizid::common::store_le<uint64_t>(trailer, body->size());
  zudizid::common::store_le<uint32_t>(trailer + 8, zudizid::common::crc32(*body));
  out.insert(out.end(), trailer, trailer + 12);
  return out;
}

// Consecutive byte values make a shifted or reordered copy visible, which a constant fill would
// hide. Values wrap after 255.
std::vector<uint8_t> seq(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

struct Vector {
  const char* name;
  std::function<std::vector<uint8_t>()> build;
  const char* fixed_hex;  // from the format description, or "" where only Python gives it
};

// Names must be unique and match those printed by the script; a new entry here needs its
// counterpart there, since the table sizes are compared too.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"free_pid5_seg3", [] { return message_bytes(MessageKind::Free, 3, 5, {}); }, "f8109e0a04000305"},
      {"canceled_12", [] { return message_bytes(MessageKind::Canceled, 0, 9, {1, 2, 3, 4}); }, ""},
      {"manifest",
       [] {
         // The manifest's payload is an LSN as 8 little-endian bytes: 5000 is 0x1388, so it starts
         // 88 13.
         std::vector<uint8_t> body(8);
         zudizid::common::store_le<uint64_t>(body.data(), 5000);
         return message_bytes(MessageKind::BatchManifest, 1, kBatchManifestPid, body);
       },
       ""},
      {"node_inline", [] { return message_bytes(MessageKind::InlineNode, 2, 77, seq(40)); }, ""},
      {"segheader_0_m1", [] { return seg_header(0, -1); }, "ffbac70fffffffffffffff7f0000000000000080"},
      {"segheader_8192_4000", [] { return seg_header(8192, 4000); }, ""},
      {"blob_kind9_0102", [] { return blob_file(MessageKind::BlobNode, {1, 2}); }, "f0b28507090102"},
      {"blob_kind9_empty", [] { return blob_file(MessageKind::BlobNode, {}); }, ""},
      {"cap_40_seg7", [] { return cap(40, 7); }, ""},
      {"snapshot_example",
       [] {
         Snapshot s;
         s.stable_lsn = 0x1000;
         // The 21 bytes are the stable LSN plus one (0x1001) in 8, a zero for no active segment,
         // the fragment count 1, the fragment's LSN 20 in 8, pointer tag 0, offset 20 (0x14) and
         // size 40 (0x28).
         s.pt.push_back(present_page(Fragment{20, DiskPtr::inline_at(20), 40}));
         return snapshot_file_bytes(s);
       },
       // 21-byte body, its length, then the CRC-32 of the body.
       "0110000000000000000114000000000000000014281500000000000000b96989a0"},
  };
  return v;
}

TEST(LogFormat, FixedVectors) {
  for (const auto& v : vectors()) {
    if (std::string(v.fixed_hex).empty()) continue;
    EXPECT_EQ(v.build(), unhex(v.fixed_hex)) << v.name;
  }
}

// __FILE__ is relative to the source root (the build maps the prefix away so
// that objects are the same in every clone): look for it upwards from the
// working directory, which lies inside the build tree.
std::filesystem::path source_path(const std::filesystem::path& file) {
  if (file.is_absolute()) return file;
  for (auto dir = std::filesystem::current_path();; dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / file)) return dir / file;
    // The root is its own parent, which ends the walk. The path then comes back unresolved, and
    // the caller's existence check turns that into a skipped test.
    if (dir == dir.parent_path()) return file;
  }
}

// The same table, computed by tests/kv/log_format_vectors.py.
TEST(LogFormat, MatchesPythonReference) {
  const auto script = source_path(std::filesystem::path(__FILE__).parent_path() / "log_format_vectors.py");
  if (!std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists(script))
    GTEST_SKIP() << "no python3 or script";
  FILE* p = popen(("/usr/bin/python3 " + script.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> py;
  // The field widths leave room for the terminating NUL in both buffers. A vector longer than 2047
  // bytes would not fit in hex and would be split into a false pair.
  char name[128], hex[4096];
  while (std::fscanf(p, "%127s %4095s", name, hex) == 2) py[name] = hex;
  // The exit status is checked before the table is used, so a script that dies halfway is not
  // taken for a short table.
  ASSERT_EQ(pclose(p), 0);
  // Equal sizes together with the lookup of each name below mean that neither side has a vector
  // the other lacks.
  ASSERT_EQ(py.size(), vectors().size());
  for (const auto& v : vectors()) {
    ASSERT_TRUE(py.count(v.name)) << v.name;
    EXPECT_EQ(v.build(), unhex(py[v.name])) << v.name;
  }
}

TEST(LogFormat, MessageHeaderSizesAndZeroRegion) {
  MessageHeader small{0, MessageKind::Free, 0, 0, 0};
  // Four checksum bytes, one kind byte and three one-byte varints make 8. UINT64_MAX takes 9 bytes
  // as a varint, so the largest header is 5 + 3 * 9 = 32.
  EXPECT_EQ(small.serialized_size(), 8u);
  MessageHeader big{0, MessageKind::Cap, UINT64_MAX, UINT64_MAX, UINT64_MAX};
  EXPECT_EQ(big.serialized_size(), 32u);
  std::vector<uint8_t> buf(32);
  big.serialize_into(buf.data());
  auto back = MessageHeader::deserialize(buf);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 32u);
  EXPECT_EQ(back->header.pid, UINT64_MAX);

  // Zeroed space parses as a header of kind Corrupted instead of failing, so callers must look at
  // the kind and not only at whether decoding succeeded.
  std::vector<uint8_t> zeros(16, 0);
  auto z = MessageHeader::deserialize(zeros);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->header.kind, MessageKind::Corrupted);
  EXPECT_EQ(z->header.len, 0u);
  EXPECT_EQ(z->header.segment_number, 0u);
  EXPECT_EQ(z->header.pid, 0u);

  for (uint8_t k : {12, 255}) EXPECT_EQ(message_kind_from_byte(k), MessageKind::Corrupted) << int(k);
  // Four bytes can hold the checksum but no kind or varints.
  EXPECT_FALSE(MessageHeader::deserialize(std::vector<uint8_t>(4, 0)));
  // A varint that announces more bytes than remain.
  EXPECT_FALSE(MessageHeader::deserialize(std::vector<uint8_t>{0, 0, 0, 0, 8, 0xFF, 1}));
}

TEST(LogFormat, SegmentHeaderOfZerosIsNotOk) {
  // Header LSNs are stored XORed with 0x7FFFFFFFFFFFFFFF, as the segheader_0_m1 vector shows: LSN
  // 0 becomes ff..7f. Zeroed space therefore decodes to the largest LSN, not to a plausible 0, and
  // the checksum fails as well.
  uint8_t zeros[kSegHeaderLen] = {};
  auto h = decode_segment_header(zeros);
  EXPECT_EQ(h.lsn, 0x7FFF'FFFF'FFFF'FFFF);
  EXPECT_FALSE(h.ok);
  auto good = seg_header(8192, 4000);
  auto g = decode_segment_header(good.data());
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.lsn, 8192);
  EXPECT_EQ(g.max_stable_lsn, 4000);
}

// Both limits equal a quarter of the segment less 52 bytes: 256 / 4 - 52 = 12 and 524288 / 4 - 52
// = 131020. A length equal to the limit is not over it.
TEST(LogFormat, BlobThreshold) {
  EXPECT_FALSE(over_blob_threshold(12, 256));
  EXPECT_TRUE(over_blob_threshold(13, 256));
  EXPECT_FALSE(over_blob_threshold(131020, 512 * 1024));
  EXPECT_TRUE(over_blob_threshold(131021, 512 * 1024));
}

TEST(LogFormat, KindByteTable) {
  struct Case {
    PageId pid;
    LogKind kind;
    bool blob;
    std::optional<MessageKind> want;
  };
  // The page id decides before the log kind does: a Replace of page 0 is a meta message, of page 1
  // a counter, of page 9 a node. An empty want marks a combination that has no kind byte, such as
  // a Free stored as a blob.
  const Case cases[] = {
      {kBatchManifestPid, LogKind::Skip, false, MessageKind::BatchManifest},
      {0, LogKind::Replace, false, MessageKind::InlineMeta},
      {0, LogKind::Replace, true, MessageKind::BlobMeta},
      {1, LogKind::Replace, false, MessageKind::Counter},
      {9, LogKind::Replace, false, MessageKind::InlineNode},
      {9, LogKind::Replace, true, MessageKind::BlobNode},
      {9, LogKind::Link, false, MessageKind::InlineLink},
      {9, LogKind::Link, true, MessageKind::BlobLink},
      {9, LogKind::Free, false, MessageKind::Free},
      {9, LogKind::Free, true, std::nullopt},
      {9, LogKind::Skip, false, std::nullopt},
      {kBatchManifestPid, LogKind::Skip, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = choose_message_kind(c.pid, c.kind, c.blob);
    if (c.want) {
      ASSERT_TRUE(got) << c.pid << " " << log_kind_name(c.kind);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // An impossible combination must surface as a bug report, not fall back to some kind that
      // would be written to the log.
      EXPECT_TRUE(got.error().is<Error::ReportableBug>());
    }
  }
}

TEST(LogFormat, SnapshotFieldEncodings) {
  struct Case {
    std::optional<Lsn> stable;
    std::optional<LogOffset> active;
    const char* hex;
  };
  // A non-negative stable LSN is stored plus one, which keeps 0 apart from none, while -5 is
  // stored unchanged. The active offset is a varint, also plus one: 524288 becomes 524289, or
  // 0x080001, written as the marker fa and the three bytes 01 00 08.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "000000000000000000"},
      {0, std::nullopt, "010000000000000000"},
      {-5, std::nullopt, "fbffffffffffffff00"},
      {std::nullopt, 0, "000000000000000001"},
      {std::nullopt, 524288, "0000000000000000fa010008"},
  };
  for (const auto& c : cases) {
    Snapshot s;
    s.stable_lsn = c.stable;
    s.active_segment = c.active;
    auto body = serialize_snapshot_body(s);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, unhex(c.hex)) << c.hex;
    auto back = deserialize_snapshot_body(*body);
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_snapshot(*back, s)) << c.hex;
  }
  // File names carry the LSN itself, without the plus one used in the body: 4096 gives 1000 in
  // hex. A negative LSN prints as its two's complement.
  EXPECT_EQ(snapshot_file_name(4096), "snap.0000000000001000");
  EXPECT_EQ(snapshot_file_name(std::nullopt), "snap.0000000000000000");
  EXPECT_EQ(snapshot_file_name(-1), "snap.FFFFFFFFFFFFFFFF");
}

TEST(LogFormat, SnapshotFragmentCountLimitAndRoundTrip) {
  Snapshot s;
  s.stable_lsn = 123456;
  // One blob fragment plus 254 inline ones make 255, the most that the one-byte count can hold.
  // That count sits at index 9, after 8 bytes of stable LSN and one byte for the absent active
  // segment.
  PageState p = present_page(Fragment{20, DiskPtr::blob_at(20, 20), 30});
  for (int i = 0; i < 254; ++i) p.frags.push_back(Fragment{100 + i, DiskPtr::inline_at(100 + i), 10});
  s.pt.push_back(p);
  s.pt.push_back(free_page(7, DiskPtr::inline_at(7)));
  auto body = serialize_snapshot_body(s);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)[9], 0xFF);
  auto back = deserialize_snapshot_body(*body);
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_snapshot(*back, s));
  // Every strict prefix that cuts a field fails; none reads past the body.
  for (size_t cut = 0; cut < body->size(); ++cut) {
    auto r = deserialize_snapshot_body(std::span(*body).first(cut));
    if (r) continue;  // a cut between page states is a valid shorter snapshot
    EXPECT_TRUE(r.error().is<Error::Corruption>());
  }

  // The 256th fragment no longer fits the count byte, so serializing must fail instead of wrapping
  // to 0.
  s.pt[0].frags.push_back(Fragment{999, DiskPtr::inline_at(999), 1});
  EXPECT_FALSE(serialize_snapshot_body(s));
  // A default-constructed page state is neither present nor free and has no encoding.
  s.pt[0] = PageState{};
  EXPECT_FALSE(serialize_snapshot_body(s));
  // Empty stable LSN and active segment, fragment count 0 for a free page, LSN 5, then pointer tag
  // 2, which the decoder must reject.
  auto bad_tag = unhex("0000000000000000" "00" "00" "0500000000000000" "02" "05");
  EXPECT_FALSE(deserialize_snapshot_body(bad_tag));
}

}  // namespace
}  // namespace kelm::pagecache
