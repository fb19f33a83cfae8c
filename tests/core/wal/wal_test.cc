// The log at record level: frames of every record variant byte-equal to the
// ones Python's struct and json produce, and the scan of hand-made damaged
// files (torn tails are cut at open, damage in the middle fails the open).
#include "wal/wal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "common/log.h"
#include "wal/frame.h"
#include "wal_test_util.h"

namespace zudizid::wal {
namespace {

using testing::read_file;
using testing::read_log;
using testing::TempDir;

// Runs the Python generator once per test program.
const std::filesystem::path& cases_dir() {
  // Both statics are set up on the first call, the directory before the script run that fills it.
  // The directory lasts until the program ends, so the returned reference stays valid.
  static TempDir dir;
  static bool made = [] {
    std::string cmd = std::string(PYTHON3_EXECUTABLE) + " " + WAL_CASES_SCRIPT + " " + dir.path().string();
    return std::system(cmd.c_str()) == 0;
  }();
  // Checked on every call, so each test that asks for the files fails if the script did.
  EXPECT_TRUE(made);
  return dir.path();
}

// Only the low 16 bits of n are used, high byte first: 1001 is 3 * 256 + 233, giving b[14] = 3 and
// b[15] = 233.
common::Uuid uuid(int n) {
  common::Uuid::Bytes b{};
  b[0] = 0xa0;
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return common::Uuid(b);
}

// One record per variant, equal to those behind the generated example files. The two-byte UTF-8
// letter in ann's name makes a length counted in characters differ from one in bytes, and the
// largest timestamp must be written in full.
std::vector<WalRecord> example_records() {
  Node ann{uuid(1), "Person", {{"name", PropertyValue::string("Ann\xc3\xa9")}}, NodeKind::Individual};
  Node older{uuid(1), "Person", {{"age", PropertyValue::integer(41)}}, NodeKind::Class};
  Edge knows{uuid(1001), uuid(1), uuid(2), "KNOWS", {{"since", PropertyValue::float64(1.5)}}};
  return {
      WalRecord(Begin{7, 41}),
      WalRecord(InsertNode{7, ann}),
      WalRecord(UpdateNode{7, uuid(1), ann, older}),
      WalRecord(DeleteNode{7, uuid(1), ann}),
      WalRecord(InsertEdge{7, knows}),
      WalRecord(DeleteEdge{7, uuid(1001), knows}),
      WalRecord(Commit{7, std::numeric_limits<std::uint64_t>::max()}),
      WalRecord(Abort{7}),
      WalRecord(Checkpoint{9, {3, 4}}),
  };
}

TEST(Wal, FramesOfEveryVariantMatchPython) {
  TempDir dir;
  auto wal = Wal::open(dir.path() / "zovov.wal");
  ASSERT_TRUE(wal);
  auto records = example_records();
  auto at = (*wal)->append_batch(records);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, kLogHeaderSize);
  std::string expected = read_file(cases_dir() / "examples.wal");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(read_log(dir.path() / "zovov.wal"), expected);
  EXPECT_EQ((*wal)->position(), expected.size());

  auto back = (*wal)->read_all();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, records);
}

// Each row is a file that must open, at most after its tail is cut. holds_commit looks at the file
// first, because the open may change it.
TEST(Wal, OpenScanTable) {
  // A legacy frame is an 8-byte length and the payload, so 44 stands for 36 bytes of JSON.
  const std::uint64_t f0 = 44, f1 = 45;  // legacy frame sizes of Begin and Commit (sizes.txt)
  // A checked frame adds a 4-byte CRC, and the file begins with the 8-byte header: the first
  // record ends at c0 = 56, and two records end at 56 + 49 = 105.
  const std::uint64_t c0 = 8 + f0 + 4, c1 = f1 + 4;  // the header and checked frames
  const std::string mismatch = "WAL record checksum mismatch — torn tail, stopping scan";
  struct Case {
    const char* file;
    std::size_t records;
    std::uint64_t valid_end;
    std::uint64_t cut;     // bytes cut as a torn tail
    std::string warning;   // of the scan; empty: none
    // Wal::holds_commit before the open: a frame whose payload begins as a
    // Commit record does (leading bytes only, so an undecodable one counts).
    bool commit;
  };
  // In five_bytes there is no whole frame: the 5 bytes are cut and the new header puts the end at
  // 8. In trailing_space the four extra bytes belong to a frame, so the end is 44 + 4 + 45 = 93.
  // In c_zeroed_at_end nothing is cut, as zeros up to the end count as free space, but in
  // c_zeros_then_byte data follows the zeros and the 21 bytes go as a torn tail.
  const Case cases[] = {
      // Logs written before frames carried a CRC; one without a whole frame
      // starts afresh with the header.
      {"empty", 0, 8, 0, "", false},
      {"five_bytes", 0, 8, 5, "", false},
      {"two_then_length_past_end", 2, f0 + f1, 16, "WAL record length (1000) exceeds file — torn tail, stopping scan",
       true},
      {"length_all_ones", 1, f0, 10, "WAL record length (18446744073709551615) exceeds file — torn tail, stopping scan",
       false},
      {"zero_length_at_end", 1, f0, 8, "WAL tail record undecodable", false},
      {"trailing_space", 2, f0 + 4 + f1, 0, "", true},
      {"trailing_x_at_end", 1, f0, f1 + 1, "WAL tail record undecodable", true},
      {"torn_batch", 2, f0 + f1, 26, "WAL record length (21) exceeds file — torn tail, stopping scan", true},
      {"partial_length_word", 2, f0 + f1, 3, "", true},
      {"checkpoint", 1, 66, 0, "", false},
      // Checked logs.
      {"c_empty", 0, 8, 0, "", false},
      {"c_partial_header", 1, c0, 10, "", false},
      {"c_length_past_end", 2, c0 + c1, 20, "WAL record length (1000) exceeds file — torn tail, stopping scan", true},
      {"c_flipped_payload_at_end", 1, c0, c1, mismatch, false},
      {"c_flipped_crc_at_end", 2, c0 + c1, 33, mismatch, true},
      {"c_zeroed_at_end", 1, c0, 0, "", false},
      {"c_zeros_then_byte", 1, c0, 21, "WAL record header is zeroed but data follows", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    auto path = dir.path() / "zovov.wal";
    std::filesystem::copy_file(cases_dir() / (std::string(c.file) + ".wal"), path);
    const std::uint64_t size = std::filesystem::file_size(path);
    {
      // Captured at Trace, so that messages below Warn show up too. The scope ends before the
      // capture for the open starts.
      log::ScopedCapture quiet(log::Level::Trace);
      EXPECT_EQ(Wal::holds_commit(path), c.commit);
      EXPECT_TRUE(quiet.records().empty()) << "the look logs nothing";
      EXPECT_EQ(std::filesystem::file_size(path), size) << "and leaves the file alone";
    }

    log::ScopedCapture capture(log::Level::Warn);
    auto wal = Wal::open(path);
    ASSERT_TRUE(wal) << wal.error().display();
    EXPECT_EQ((*wal)->position(), c.valid_end);
    EXPECT_EQ(read_log(path).size(), c.valid_end);
    // With a cut the file ends at valid_end. Without one it keeps its size, or grows to valid_end
    // if it was shorter. min() keeps the unsigned subtraction from wrapping: for the empty file, 8
    // + (0 - 0) = 8.
    EXPECT_EQ(std::filesystem::file_size(path), c.valid_end + (c.cut == 0 ? size - std::min(size, c.valid_end) : 0))
        << "only a torn tail is cut; zeros stay as preallocated space";
    std::vector<std::string> warnings;
    for (const auto& r : capture.records()) warnings.push_back(r.message);
    std::vector<std::string> expected;
    // The scan's warning is expected first, then the report of the cut; the loop below compares
    // them by place.
    if (!c.warning.empty()) expected.push_back(c.warning);
    if (c.cut > 0)
      expected.push_back(fmt::format(
          "WAL has a torn tail ({} bytes past the last valid record) — truncating (crash during append)", c.cut));
    ASSERT_EQ(warnings.size(), expected.size());
    // rfind with position 0 matches only at the start, so a message may go on after the expected
    // text.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(warnings[i].rfind(expected[i], 0), 0u) << warnings[i];

    auto all = (*wal)->read_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), c.records);
  }
  TempDir dir;
  EXPECT_FALSE(Wal::holds_commit(dir.path() / "absent.wal"));
}

// A bad frame at the end can be the torn tail of a crash and is cut. With whole records behind it,
// a cut would lose them, so the open has to refuse.
TEST(Wal, DamageFollowedByWholeRecordsFailsTheOpen) {
  struct Case {
    const char* file;
    std::uint64_t bad_at;
    std::uint64_t next_at;
  };
  const std::uint64_t f0 = 44, f1 = 45;
  const std::uint64_t c0 = 8 + f0 + 4, c1 = f1 + 4;
  // next_at is the first whole record past the damage. For garbage_frame_then_good it is 44 + 8 +
  // 11 = 63, behind a length word and 11 payload bytes. In bad_length_then_good the length cannot
  // lead there, yet the record at 44 + 45 = 89 must be found.
  const Case cases[] = {
      {"garbage_frame_then_good", f0, f0 + 8 + 11},
      {"bad_length_then_good", f0, f0 + f1},
      {"zero_length_then_good", f0, f0 + 8},
      {"c_flipped_payload_then_good", c0, c0 + c1},
      {"c_flipped_length_then_good", c0, c0 + c1},
      {"c_zeros_then_good", c0, c0 + 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    auto path = dir.path() / "zovov.wal";
    std::filesystem::copy_file(cases_dir() / (std::string(c.file) + ".wal"), path);
    const std::string before = read_file(path);
    auto wal = Wal::open(path);
    ASSERT_FALSE(wal);
    EXPECT_EQ(wal.error().kind(), DbError::Kind::Io);
    const std::string text = wal.error().display();
    // The space after the number keeps an expected offset of 44 from matching 440.
    EXPECT_NE(text.find(fmt::format("corrupted at offset {} ", c.bad_at)), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("whole records follow at offset {}", c.next_at)), std::string::npos) << text;
    EXPECT_EQ(read_file(path), before) << "a refused open must not cut the file";
  }
}

TEST(Wal, SerialisationFailureWritesNothing) {
  TempDir dir;
  auto wal = Wal::open(dir.path() / "zovov.wal");
  ASSERT_TRUE(wal);
  Node bad{uuid(1), "X", {{"v", PropertyValue::float64(std::numeric_limits<double>::quiet_NaN())}},
           NodeKind::Individual};
  // The valid Begin stands before the bad node, so the test also shows that no leading part of a
  // batch is written.
  std::vector<WalRecord> records{WalRecord(Begin{1, 1}), WalRecord(InsertNode{1, bad})};
  auto r = (*wal)->append_batch(records);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), DbError::Kind::Serialization);
  EXPECT_EQ((*wal)->position(), kLogHeaderSize);
  // The file is still the bare header: the refused batch has not preallocated space either.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "zovov.wal"), kLogHeaderSize);
}

TEST(Wal, DamagedHeaderFailsTheOpen) {
  TempDir dir;
  auto path = dir.path() / "zovov.wal";
  std::filesystem::copy_file(cases_dir() / "c_damaged_header.wal", path);
  const std::string before = read_file(path);
  EXPECT_FALSE(Wal::holds_commit(path));
  auto wal = Wal::open(path);
  ASSERT_FALSE(wal);
  EXPECT_NE(wal.error().display().find("WAL begins with neither the log header nor a record"), std::string::npos)
      << wal.error().display();
  EXPECT_EQ(read_file(path), before);
}

// A log from before checksums keeps its kind until a checkpoint: appends
// add legacy frames, and the restart leaves a checked log.
TEST(Wal, LegacyLogTakesLegacyFramesUntilRestart) {
  TempDir dir;
  auto path = dir.path() / "zovov.wal";
  std::filesystem::copy_file(cases_dir() / "examples_legacy.wal", path);
  const std::string legacy = read_file(path);
  auto records = example_records();
  {
    auto wal = Wal::open(path);
    ASSERT_TRUE(wal);
    auto at = (*wal)->append_batch(records);
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, legacy.size());
    // The old bytes twice over: the append has added neither a header nor CRCs.
    EXPECT_EQ(read_log(path), legacy + legacy);
  }
  auto wal = Wal::open(path);
  ASSERT_TRUE(wal);
  auto back = (*wal)->read_all();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2 * records.size());
  EXPECT_EQ(std::vector<WalRecord>(back->begin() + records.size(), back->end()), records);

  ASSERT_TRUE((*wal)->restart());
  // Read with read_file, so preallocated zeros would show: the restart leaves the header and
  // nothing behind it.
  EXPECT_EQ(read_file(path), std::string(kLogHeader));
  ASSERT_TRUE((*wal)->append_batch(records));
  EXPECT_EQ(read_log(path), read_file(cases_dir() / "examples.wal"));
  // The arrow reaches the owning pointer inside the result, so this closes the log before the file
  // is opened again.
  wal->reset();
  auto again = Wal::open(path);
  ASSERT_TRUE(again);
  auto all = (*again)->read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, records);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "zovov.wal.checkpoint"));
}

TEST(Wal, InMemoryLogLivesInTheTemporaryDirectory) {
  auto a = in_memory_wal_path();
  auto b = in_memory_wal_path();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), std::filesystem::temp_directory_path());
  const std::string name = a.filename().string();
  // 47 characters: the prefix, a UUID in its 36-character text form and the suffix. Asserted
  // first, because substr(43) throws on a name shorter than that.
  ASSERT_EQ(name.size(), 7 + 36 + 4);
  EXPECT_EQ(name.substr(0, 7), "zovov--");
  EXPECT_TRUE(common::Uuid::parse(name.substr(7, 36)).has_value());
  EXPECT_EQ(name.substr(43), ".wal");
}

}  // namespace
}  // namespace zudizid::wal
