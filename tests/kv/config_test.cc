/*
 * Exercises the life of a store's configuration: defaults, validation, the conf file, the lock,
 * temporary directories, and what an open reports when files are damaged. Most tests build a
 * Config with on(), open and close a store, alter its files, and open it again. Files are altered
 * after the engine has gone out of scope, since a running one holds the lock and would refuse the
 * second open. Error texts are compared through open_error() or display(), so their wording is
 * part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/log.h"
#include "kv/config/memory_cap.h"
#include "kv_test_util.h"

namespace kelm::config {
namespace {

namespace fs = std::filesystem;
using kelm::testing::fresh_dir;

// A file that cannot be opened gives an empty vector, which the size checks in the tests then
// catch.
std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
// Replaces the whole content. The stream creates no directories, so tests that write before
// opening a store create the directory first.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
// Returns "" when the open succeeds, so a comparison with an expected message fails in that case
// too. The opened engine is closed again on return.
std::string open_error(const Config& c) {
  auto db = c.open();
  return db ? "" : db.error().display();
}
// Turns the timed flush off, so that no background flush runs between a test's own steps.
Config on(const fs::path& dir) {
  Config c;
  c.path(dir).flush_every_ms(std::nullopt);
  return c;
}

TEST(ConfigDefaults, NewRecord) {
  Config c;
  EXPECT_EQ(c->cache_capacity, 1073741824u);
  EXPECT_EQ(c->flush_every_ms, std::optional<uint64_t>(500));
  EXPECT_EQ(c->segment_size, 524288u);
  EXPECT_EQ(c->path, fs::path("default.kelm"));
  EXPECT_EQ(c->compression_factor, 5);
  EXPECT_EQ(c->idgen_persist_interval, 1000000u);
  EXPECT_EQ(c->version, (std::pair<uint64_t, uint64_t>{0, 34}));
  EXPECT_FALSE(c->temporary || c->use_compression || c->create_new || c->print_profile_on_drop);
  EXPECT_EQ(c->mode, Mode::LowSpace);
  EXPECT_TRUE(c->tmp_path.string().starts_with("/dev/shm/pagecache.tmp."));
  Config d;
  // Two default records must not share a temporary directory, or one store would open or remove
  // the other's files.
  EXPECT_NE(c->tmp_path, d->tmp_path);
}

TEST(ConfigValidation, MessagesInOrder) {
  // Each case changes a fresh Config and gives the one message that validation should return.
  struct Case {
    std::function<void(Config&)> set;
    std::string error;  // "" passes validation
  };
  // Also expected in the last case, where three settings are wrong at once: the segment size is
  // reported first. The value 128 is a power of 2 and so gets past this check to the lower bound,
  // while 256 and 16777216 are the accepted ends of the range.
  const std::string seg_pow = "Unsupported: segment_size should be a power of 2";
  const Case cases[] = {
      {[](Config& c) { c.segment_size(0); }, seg_pow},
      {[](Config& c) { c.segment_size(128); },
       "Unsupported: segment_size should be hundreds of kb at minimum, and we won't start if below 256"},
      {[](Config& c) { c.segment_size(256); }, ""},
      {[](Config& c) { c.segment_size(16777216); }, ""},
      {[](Config& c) { c.segment_size(33554432); }, "Unsupported: segment_size should be <= 16mb"},
      {[](Config& c) { c.use_compression(true); }, "Unsupported: the 'compression' feature must be enabled"},
      {[](Config& c) { c.compression_factor(0); }, "Unsupported: compression_factor must be >= 1"},
      {[](Config& c) { c.compression_factor(23); }, "Unsupported: compression_factor must be <= 22"},
      {[](Config& c) { c.compression_factor(1); }, ""},
      {[](Config& c) { c.compression_factor(22); }, ""},
      {[](Config& c) { c.idgen_persist_interval(0); }, "Unsupported: idgen_persist_interval must be above 0"},
      {[](Config& c) { c.segment_size(100).use_compression(true).idgen_persist_interval(0); }, seg_pow},
  };
  for (const auto& c : cases) {
    Config cfg;
    c.set(cfg);
    // Validates the record without opening it, so these cases create no files.
    auto v = validate(cfg.inner());
    EXPECT_EQ(v ? "" : v.error().display(), c.error);
  }
}

TEST(ConfigConfFile, BytesCrcAndReopen) {
  auto dir = fresh_dir("conf");
  {
    auto db = on(dir).open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(fs::is_directory(dir / "blobs"));
    EXPECT_TRUE(fs::exists(dir / "db"));
  }
  auto bytes = read_file(dir / "conf");
  // The text is 21 + 23 + 14 = 58 bytes, and the 4 CRC bytes bring the file to the 62 checked
  // below.
  std::string text = "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";
  std::vector<uint8_t> want(text.begin(), text.end());
  // zlib.crc32 of the text, little-endian (computed with Python's zlib).
  for (uint8_t b : {118, 25, 81, 193}) want.push_back(b);
  EXPECT_EQ(bytes.size(), 62u);
  EXPECT_EQ(bytes, want);
  EXPECT_FALSE(fs::exists(dir / "conf.tmp"));
  struct stat before{}, after{};
  ::stat((dir / "conf").c_str(), &before);
  // Replacing conf by way of conf.tmp would give it another inode, which is why the inode numbers
  // are compared around this open.
  ASSERT_TRUE(on(dir).open());
  ::stat((dir / "conf").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // read back, not rewritten
  // The size 1 << 20 is valid in itself, so this error comes from comparing it with the size
  // stored in conf.
  EXPECT_EQ(open_error(on(dir).segment_size(1 << 20)),
            "Unsupported: cannot change the io buffer size across restarts. please change it back to 524288");
}

TEST(ConfigConfFile, DamagedFiles) {
  auto dir = fresh_dir("damaged");
  ASSERT_TRUE(on(dir).open());
  std::string text = "segment_size: 524288\nuse_compression: false\nversion: 0.34\n";
  {
    zudizid::log::ScopedCapture cap(zudizid::log::Level::Warn);
    // The last four bytes are taken as the CRC. A mismatch alone does not stop the open as long as
    // the text before it parses.
    write_file(dir / "conf", text + "XXXX");  // wrong CRC: warns, opens
    ASSERT_TRUE(on(dir).open());
    bool warned = false;
    for (auto& r : cap.records()) warned |= r.message.starts_with("crc for settings file ");
    EXPECT_TRUE(warned);
  }
  write_file(dir / "conf", "12345678");  // 8 bytes: treated as absent and rewritten
  ASSERT_TRUE(on(dir).open());
  EXPECT_EQ(read_file(dir / "conf").size(), 62u);
  // The last four of these nine bytes count as the CRC and leave "abcde" to parse. Unlike the
  // 8-byte file, this one is reported as damaged and not replaced.
  write_file(dir / "conf", "abcde1234");  // 5 bytes of text: a line without separator
  EXPECT_EQ(open_error(on(dir)),
            "IO error: the store file " + (dir / "conf").string() + " is damaged: its settings cannot be read");
  // An interrupted conf write leaves only the temporary file behind.
  auto fresh = fresh_dir("interrupted");
  fs::create_directories(fresh);
  // A partial conf.tmp must be neither read as settings nor stand in the way of writing a complete
  // conf.
  write_file(fresh / "conf.tmp", "segment_size: 52");
  ASSERT_TRUE(on(fresh).open());
  EXPECT_EQ(read_file(fresh / "conf").size(), 62u);
}

TEST(ConfigConfFile, ParseVariants) {
  // An error of "corrupt" or "utf8" is a tag that selects the checks in the loop, not the message
  // itself.
  struct Case {
    std::string text;
    std::string error;  // "" parses
    uint64_t segment = 0;
  };
  // The accepted cases show the rules: lines come in any order, may end in CRLF, may hold unknown
  // keys, and the last duplicate wins, so 512 followed by +1024 gives 1024. A third version part
  // is dropped. A missing key, an empty line or a version without a minor part is corruption.
  const Case cases[] = {
      {"version: 0.34\nuse_compression: false\nsegment_size: 256\n", "", 256},
      {"segment_size: 512\r\nuse_compression: false\r\nversion: 0.34\r\n", "", 512},
      {"segment_size: 512\nextra: 1\nuse_compression: false\nversion: 0.34.9\n", "", 512},
      {"segment_size: 512\nsegment_size: +1024\nuse_compression: false\nversion: 0.34", "", 1024},
      {"segment_size: 512\nuse_compression: false\nversion: 0\n", "corrupt"},
      {"segment_size: 512\nuse_compression: maybe\nversion: 0.34\n", "corrupt"},
      {"use_compression: false\nversion: 0.34\n", "corrupt"},
      {"segment_size: 512\n\nuse_compression: false\nversion: 0.34\n", "corrupt"},
      {"segment_size: 512\nuse_compression: false\nversion: 0.34\n\xff\n", "utf8"},
  };
  for (const auto& c : cases) {
    zudizid::log::ScopedCapture cap(zudizid::log::Level::Error);
    // The texts carry no CRC, because parse takes the settings text alone.
    auto r = StoredParameters::parse(std::span(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(r->segment_size, c.segment);
      EXPECT_EQ(r->version, (std::pair<uint64_t, uint64_t>{0, 34}));
    } else if (c.error == "corrupt") {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().is<Error::Corruption>());
    } else {
      ASSERT_FALSE(r);
      // Bytes that are not valid UTF-8 are reported as a store of an older format and not as
      // corruption.
      EXPECT_EQ(r.error().display(),
                "Unsupported: failed to open database that may have been created using a kelm version earlier than 0.29");
    }
  }
  zudizid::log::ScopedCapture cap(zudizid::log::Level::Error);
  std::string v0 = "segment_size: 512\nuse_compression: false\nversion: 0\n";
  (void)StoredParameters::parse(std::span(reinterpret_cast<const uint8_t*>(v0.data()), v0.size()));
  ASSERT_FALSE(cap.records().empty());
  // The returned error is checked above by kind; the log record is what names the field that
  // failed.
  EXPECT_EQ(cap.records().back().message, "failed to parse minor version value: 0");
}

TEST(ConfigLock, SecondOpenRefused) {
  auto dir = fresh_dir("lock");
  // Must stay alive across the second open, because it holds the lock.
  auto first = on(dir).open();
  ASSERT_TRUE(first);
  std::string err = open_error(on(dir));
  // Code 11 is EAGAIN on Linux, the usual result of a non-blocking request for a lock that is
  // already held. The comparison stops there and leaves the system's own wording open.
  EXPECT_TRUE(err.starts_with("IO error: could not acquire lock on \"" + (dir / "db").string() + "\": Os { code: 11"))
      << err;
}

TEST(ConfigTemporary, DirectoriesAndSingleOwner) {
  Config t;
  t.temporary(true).flush_every_ms(std::nullopt);
  // Copied now because t is replaced below, and a new Config has a different tmp_path.
  fs::path tmp = t->tmp_path;
  {
    auto db = t.open();
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_TRUE(fs::exists(tmp / "db"));
    // A setter on the shared record copies it; dropping the caller's copy
    // must not remove the directory under the running engine.
    {
      zudizid::log::ScopedCapture cap(zudizid::log::Level::Error);
      t.cache_capacity(4096);
      ASSERT_FALSE(cap.records().empty());
      EXPECT_EQ(cap.records()[0].message,
                "config has already been used to start the system and probably should not be mutated");
    }
    // The setter changed the caller's copy, so the running engine must still see its old capacity.
    EXPECT_EQ(db->context().config->cache_capacity == 4096, false);
    // Drops the caller's modified copy, which is also marked temporary. The directory has to
    // survive this and the insert below must work, as the engine still owns the original record.
    t = Config();
    EXPECT_TRUE(fs::exists(tmp / "db"));
    ASSERT_TRUE(db->insert("k", "v"));
  }
  // The engine held the last reference to the record, so closing it removes the directory.
  EXPECT_FALSE(fs::exists(tmp));
  auto explicit_dir = fresh_dir("explicit_tmp");
  {
    Config e;
    e.path(explicit_dir).temporary(true).flush_every_ms(std::nullopt);
    // The engine closes at the end of this statement, yet the directory is still there on the next
    // line because e holds the record. It goes when e does.
    ASSERT_TRUE(e.open());
    EXPECT_TRUE(fs::exists(explicit_dir / "conf"));
  }
  EXPECT_FALSE(fs::exists(explicit_dir));
}

// A `db` shorter than its snapshot says (cut short, or deleted and made
// anew) is damage to the store: reported with the file's name where a page
// lies past its end, as corruption where the segment being written does.
TEST(ConfigDbFile, CutOrDeletedIsReportedAsDamage) {
  // A thousand such values are about 4 MB, which spans more than seven segments of 524288 bytes,
  // so cutting the file in half loses live data.
  const std::string value(4000, 'v');
  // A failed ASSERT inside the lambda returns from the lambda alone; the test body then goes on.
  auto fill = [&](const fs::path& dir) {
    auto db = on(dir).open();
    ASSERT_TRUE(db);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(db->insert("k" + std::to_string(i), value));
    ASSERT_TRUE(db->flush());
    ASSERT_TRUE(db->snapshot_for_close());  // as a clean close of the graph does
  };
  for (bool deleted : {false, true}) {
    auto dir = fresh_dir(deleted ? "db_deleted" : "db_cut");
    fill(dir);
    const fs::path file = dir / "db";
    if (deleted) {
      fs::remove(file);
    } else {
      fs::resize_file(file, fs::file_size(file) / 2);
    }
    const std::string error = open_error(on(dir));
    if (deleted) {
      // A missing db beside an existing conf must be an error. Creating a new log here would
      // present a lost store as an empty one.
      EXPECT_EQ(error, "IO error: the store file " + file.string() +
                           " is damaged: it is missing, but its settings file conf is there");
    } else {
      // The page table's places past the end, or a message there failing
      // its checks: either way the log is named.
      EXPECT_TRUE(error.starts_with("IO error: the store file " + file.string() + " is damaged: ")) << error;
    }
  }
  // Without a snapshot (a killed writer's store) a log that is gone is
  // damage too, not a new, empty store.
  auto dir = fresh_dir("db_deleted_unsnapped");
  {
    auto db = on(dir).open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->insert("k", value));
    ASSERT_TRUE(db->flush());
  }
  fs::remove(dir / "db");
  // With the snapshots removed too, conf is what still shows that a store existed here.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("snap.")) fs::remove(entry.path());
  }
  EXPECT_EQ(open_error(on(dir)), "IO error: the store file " + (dir / "db").string() +
                                     " is damaged: it is missing, but its settings file conf is there");
}

// A closed store whose first segment was zeroed or overwritten, or a range
// of every segment's messages zeroed: the open, or the first read of a page
// lying there, fails naming `db`; nothing reads back wrong or as absent.
TEST(ConfigDbFile, ZeroedSegmentIsReportedAsDamage) {
  const std::string value(4000, 'v');
  // Describes one kind of damage: length bytes of fill written at offset from, in the first
  // segment or repeated at the same offset in the later ones.
  struct Case {
    const char* name;
    uint64_t from, length;
    char fill;
    bool every_segment;
  };
  for (const Case& c : {Case{"whole", 0, 524288, 0, false}, Case{"messages", 4096, 65536, 0, true},
                        Case{"overwritten", 20, 8192, 'x', false}}) {
    auto dir = fresh_dir(std::string("db_zeroed_") + c.name);
    {
      auto db = on(dir).open();
      ASSERT_TRUE(db);
      for (int i = 0; i < 1000; ++i) ASSERT_TRUE(db->insert("k" + std::to_string(i), value));
      ASSERT_TRUE(db->flush());
      ASSERT_TRUE(db->snapshot_for_close());
    }
    // Makes sure the store reaches well beyond the damaged range; for "whole" it must exceed 4 *
    // 524288 = 2097152 bytes.
    ASSERT_GT(fs::file_size(dir / "db"), 4 * c.length);
    {
      // Opening for both input and output without truncation keeps the bytes outside the damaged
      // range.
      std::fstream f(dir / "db", std::ios::in | std::ios::out | std::ios::binary);
      const std::string fill(c.length, c.fill);
      const uint64_t size = fs::file_size(dir / "db"), segment = 524288;
      // Steps from segment to segment: for "messages" the writes start at 4096, 528384, 1052672
      // and so on. The bound skips a range that would run past the end, so the damage does not
      // lengthen the file.
      for (uint64_t at = c.from; at + c.length <= size; at += segment) {
        f.seekp(static_cast<std::streamoff>(at));
        f.write(fill.data(), static_cast<std::streamsize>(fill.size()));
        if (!c.every_segment) break;
      }
    }
    const std::string named = "IO error: the store file " + (dir / "db").string() + " is damaged: ";
    auto db = on(dir).open();
    // Both outcomes are accepted: the open may already meet the damage, or it may succeed and
    // leave it to the reads below. In either case the error must name the log.
    if (!db) {
      EXPECT_TRUE(db.error().display().starts_with(named)) << c.name << ": " << db.error().display();
      continue;
    }
    size_t damaged = 0;
    for (int i = 0; i < 1000; ++i) {
      auto got = db->get("k" + std::to_string(i));
      if (got) {
        // A successful read with no value would mean that a lost key passes for one that was never
        // written, so absence fails the test.
        ASSERT_TRUE(*got) << c.name << " k" << i;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>((*got)->data()), (*got)->size()), value);
      } else {
        EXPECT_TRUE(got.error().display().starts_with(named)) << c.name << ": " << got.error().display();
        ++damaged;
      }
    }
    // Zeroing every segment's messages always hits live records. One segment
    // may hold only replaced versions by the time of the close (the cleaner
    // moves live pages out as it likes), and losing those loses nothing.
    if (c.every_segment) { EXPECT_GT(damaged, 0u) << c.name; }
  }
}

TEST(ConfigMemoryCap, CgroupAndPhysicalBounds) {
  auto dir = fresh_dir("cgroup");
  fs::create_directories(dir);
  uint64_t huge = ~0ull;
  // The spaces around the number must be ignored. The limit of 256 MiB then cuts the 1 GiB request
  // to a quarter.
  write_file(dir / "limit", " 268435456 \n");
  EXPECT_EQ(capped_cache_capacity(1073741824, dir / "limit"), 268435456u);
  // For such a limit even the physical memory bound is skipped, so the huge request comes back
  // unchanged.
  write_file(dir / "limit", "9223372036854775807\n");  // above 0x7FFFFFFF00000000: no cap at all
  EXPECT_EQ(capped_cache_capacity(huge, dir / "limit"), huge);
  // No cgroup file: physical memory still bounds an absurd budget.
  EXPECT_LT(capped_cache_capacity(huge, dir / "missing"), huge);
  // Text that is not a number is handled like a missing file, and physical memory is the bound.
  write_file(dir / "limit", "lots");
  EXPECT_LT(capped_cache_capacity(huge, dir / "limit"), huge);
}

TEST(ConfigSnapshots, ListingSkipsUnfinishedFiles) {
  auto dir = fresh_dir("snaps");
  fs::create_directories(dir);
  // The one finished snapshot. The others differ by a trailing ".generating", by having no dot
  // after "snap", or by an unrelated name.
  write_file(dir / "snap.00000000000000AB", "x");
  write_file(dir / "snap.00000000000000CD.generating", "x");
  write_file(dir / "snapshot", "x");
  write_file(dir / "other", "x");
  Config c;
  c.path(dir);
  // Lists the directory from the record alone; no engine is opened, so the one-byte files are not
  // read as snapshots.
  auto files = c->get_snapshot_files();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ(files->front().filename(), "snap.00000000000000AB");
}

}  // namespace
}  // namespace kelm::config
