// Dump and reload: same hits and level scale after reloading in memory and
// on a map, inserts after a reload keep the graph sound, dumps are atomic.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "hnsw/api/dump.h"
#include "hnsw/hnswio/reload.h"
#include "tests/hnsw/graph_checker.h"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using H = Hnsw<dist::u8, dist::DistL2>;
using V = std::vector<dist::u8>;

// The process id separates test processes running at once, and the counter separates directories
// within one process. The destructor also runs when an ASSERT leaves the test early, so the files
// are removed then too.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("vantor-dump-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

// The same seed gives the same rows, and the cast keeps the low byte of each draw.
std::vector<V> rows(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<V> out(n, V(dim));
  for (auto& r : out)
    for (auto& x : r) x = static_cast<dist::u8>(rng());
  return out;
}

std::unique_ptr<H> build(const std::vector<V>& data) {
  auto h = std::move(*H::create(12, data.size(), 16, 64));
  // The id is the row's position, which later lets data[origin_id] find the original vector.
  // EXPECT is used because a fatal ASSERT returns without a value and cannot be used in a function
  // that returns one.
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(h->insert(data[i], i).has_value());
  return h;
}

hnswio::HnswIo io_for(const TempDir& d, const std::string& base, bool mmap = false, uint64_t in_memory = 0) {
  hnswio::HnswIo io;
  io.dir = d.path.string();
  io.basename = base;
  io.use_mmap = mmap;
  io.nb_points_in_memory = in_memory;
  return io;
}

TEST(DumpReloadTest, ReloadedIndexesAnswerLikeTheOriginal) {
  TempDir dir;
  auto data = rows(1000, 24, 1);
  auto h = build(data);
  ASSERT_EQ(*api::file_dump(*h, dir.path.string(), "idx"), "idx");
  auto queries = rows(1000, 24, 2);
  struct Mode {
    bool mmap;
    uint64_t in_memory;
  };
  // Covers loading without a map, then a map with none, some and all of the 1000 points requested
  // in memory.
  for (Mode m : {Mode{false, 0}, Mode{true, 0}, Mode{true, 300}, Mode{true, 1000}}) {
    auto io = io_for(dir, "idx", m.mmap, m.in_memory);
    auto r = hnswio::load_hnsw<dist::u8, dist::DistL2>(io);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto& g = **r;
    EXPECT_EQ(io.datamap != nullptr, m.mmap);
    EXPECT_EQ(g.nb_point(), 1000u);
    EXPECT_EQ(g.level_scale(), h->level_scale());
    EXPECT_EQ(g.ef_construction(), 64u);
    EXPECT_TRUE(g.extend_candidates());
    EXPECT_EQ(testing::check_graph(g), "");
    for (uint32_t i = 0; i < 1000; ++i) {
      auto v = g.point_vector(i);
      // A point's index after reload need not be its insertion position, so the expected row is
      // found through its origin id.
      ASSERT_EQ(V(v.begin(), v.end()), data[g.origin_id(i)]);
    }
    // Whole result lists are compared, so the order of hits and the exact distances must match
    // too, not just the set of ids.
    for (const auto& q : queries) ASSERT_EQ(*g.search(q, 10, 40), *h->search(q, 10, 40));
  }
}

TEST(DumpReloadTest, InsertsAfterAReloadKeepEveryPointReachable) {
  TempDir dir;
  auto data = rows(2000, 8, 3);
  auto h = build(data);
  ASSERT_TRUE(api::file_dump(*h, dir.path.string(), "idx").has_value());
  for (bool mmap : {false, true}) {
    auto io = io_for(dir, "idx", mmap);
    auto g = std::move(*hnswio::load_hnsw<dist::u8, dist::DistL2>(io));
    // Without a map this pointer is already null and the reset does nothing.
    io.datamap.reset();  // the index shares the map: it must stay readable
    auto more = rows(50000, 8, 4);
    std::vector<H::InsertItem> items;
    // The items hold spans into more, so it must stay alive and unchanged until the parallel
    // insert returns. Ids start at 10000, clear of the 0 to 1999 already in use.
    for (size_t i = 0; i < more.size(); ++i) items.emplace_back(std::span<const dist::u8>(more[i]), 10000 + i);
    ASSERT_TRUE(g->parallel_insert(items).has_value());
    EXPECT_EQ(g->nb_point(), 52000u);
    EXPECT_EQ(testing::check_graph(*g), "");
    // Only the distance is checked, since an equal vector under another id would be just as good a
    // hit.
    EXPECT_EQ((*g->search(data[7], 1, 64))[0].distance, 0.0f);
  }
}

TEST(DumpReloadTest, AFailedDumpKeepsThePreviousOne) {
  TempDir dir;
  auto h = build(rows(50, 4, 5));
  ASSERT_TRUE(api::file_dump(*h, dir.path.string(), "idx").has_value());
  auto graph = dir.path / "idx.hnsw.graph";
  auto before = fs::file_size(graph);
  // Three dumps to the same name follow, each refused for its own reason: no points, 8 layers
  // instead of 16, and 256 connections. The last two indexes accept an insert, so it is the dump
  // that refuses them.
  auto empty = std::move(*H::create(12, 10, 16, 64));
  auto r = api::file_dump(*empty, dir.path.string(), "idx");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "entry point not initialized");
  auto few_layers = std::move(*H::create(12, 10, 8, 64));
  ASSERT_TRUE(few_layers->insert(V{1, 2, 3, 4}, 0).has_value());
  EXPECT_FALSE(api::file_dump(*few_layers, dir.path.string(), "idx").has_value());
  auto m256 = std::move(*H::create(256, 10, 16, 64));
  ASSERT_TRUE(m256->insert(V{1, 2, 3, 4}, 0).has_value());
  EXPECT_FALSE(api::file_dump(*m256, dir.path.string(), "idx").has_value());
  EXPECT_EQ(fs::file_size(graph), before);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir.path)) files += e.is_regular_file();
  // The two files are the graph and the data of the first dump.
  EXPECT_EQ(files, 2u);  // no temporaries left behind
}

TEST(DumpReloadTest, AReloadedIndexDumpsUnderAFreshBasename) {
  TempDir dir;
  auto h = build(rows(50, 4, 6));
  ASSERT_TRUE(api::file_dump(*h, dir.path.string(), "idx").has_value());
  auto io = io_for(dir, "idx");
  auto g = std::move(*hnswio::load_hnsw<dist::u8, dist::DistL2>(io));
  // The call returns the name it really used. A reloaded index does not write over the files it
  // came from, so it gets a name of the form idx-N.
  auto name = *api::file_dump(*g, dir.path.string(), "idx");
  ASSERT_NE(name, "idx");
  EXPECT_EQ(name.rfind("idx-", 0), 0u);
  EXPECT_TRUE(fs::exists(dir.path / (name + ".hnsw.graph")));
  // When every fresh name is taken the dump fails instead of searching forever.
  for (int n = 0; n < 10000; ++n) std::ofstream(dir.path / ("idx-" + std::to_string(n) + ".hnsw.data"));
  // Only .hnsw.data files were created for the 10000 names, so a data file alone is enough for a
  // name to count as taken.
  EXPECT_FALSE(api::file_dump(*g, dir.path.string(), "idx").has_value());
}

TEST(DumpReloadTest, ReloadRefusesAnotherDistanceOrType) {
  TempDir dir;
  auto h = build(rows(20, 4, 7));
  ASSERT_TRUE(api::file_dump(*h, dir.path.string(), "idx").has_value());
  auto io = io_for(dir, "idx");
  auto l1 = hnswio::load_hnsw<dist::u8, dist::DistL1>(io);
  ASSERT_FALSE(l1.has_value());
  EXPECT_EQ(l1.error().message,
            "error in distances : dumped distance is : morvane::dist::distances::DistL2 asked distance in loading is : "
            "morvane::dist::distances::DistL1");
  // u16 elements are two bytes while the dump holds one-byte elements, so the size check refuses
  // them even though the distance matches.
  auto u16 = hnswio::load_hnsw<dist::u16, dist::DistL2>(io);
  ASSERT_FALSE(u16.has_value());
  EXPECT_EQ(u16.error().message, "incohrent size of T in description");
  // With NoData and NoDist the graph loads on its own, whatever type and distance were dumped.
  auto graph_only = hnswio::load_hnsw<dist::NoData, dist::NoDist>(io);
  ASSERT_TRUE(graph_only.has_value());
  EXPECT_EQ((*graph_only)->nb_point(), 20u);
  auto missing = io_for(dir, "nothing");
  auto none = hnswio::load_hnsw<dist::u8, dist::DistL2>(missing);
  EXPECT_EQ(none.error().message, "could not reload HNSW structure");
}



// The data file read record by record, independently of DataMap: data id ->
// payload, the last record of an id winning.
std::map<uint64_t, std::vector<unsigned char>> records_of(const fs::path& data_file) {
  std::ifstream in(data_file, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<uint64_t, std::vector<unsigned char>> out;
  // Reads eight bytes as a little-endian number, starting from the highest: e8 03 followed by six
  // zeros gives 0x03e8 = 1000.
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | bytes[at + i];
    return v;
  };
  // Records start after 12 bytes. Each has 4 bytes that are skipped here, an 8-byte id, an 8-byte
  // length and then the payload, so a 24-byte vector takes 44 bytes. The bound makes sure the 20
  // fixed bytes are present before they are read.
  for (size_t p = 12; p + 20 <= bytes.size();) {
    const uint64_t id = u64(p + 4), len = u64(p + 12);
    // A payload running past the end marks a partial last record, which is left out.
    if (p + 20 + len > bytes.size()) break;
    // assign replaces an earlier payload, so the last record of a repeated id wins.
    out[id].assign(bytes.begin() + p + 20, bytes.begin() + p + 20 + len);
    p += 20 + len;
  }
  return out;
}

TEST(DataMapTest, GetDataGivesTheLastRecordOfEveryId) {
  TempDir dir;
  auto data = rows(1000, 24, 5);
  auto h = std::move(*H::create(12, data.size(), 16, 64));
  // Ids 0..699: the last 300 points repeat ids of earlier ones.
  for (size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(h->insert(data[i], i % 700).has_value());
  ASSERT_TRUE(api::file_dump(*h, dir.path.string(), "idx").has_value());
  auto io = io_for(dir, "idx", true);
  auto g = hnswio::load_hnsw<dist::u8, dist::DistL2>(io);
  ASSERT_TRUE(g.has_value()) << g.error().message;
  ASSERT_NE(io.datamap, nullptr);
  // Confirms that the independent reader finds all 700 ids, so the comparison below cannot pass on
  // an empty or short map.
  ASSERT_EQ(records_of(dir.path / "idx.hnsw.data").size(), 700u);
  // Every id of the file, read independently, gives its last record.
  auto check = [&](const datamap::DataMap& map) {
    // The file is read again on every call because the steps below change it between checks.
    const auto expected = records_of(dir.path / "idx.hnsw.data");
    EXPECT_EQ(map.len(), expected.size());
    EXPECT_EQ(map.element_size(), 1u);
    for (const auto& [id, payload] : expected) {
      auto v = map.get_data(id);
      ASSERT_TRUE(v) << id;
      EXPECT_EQ(std::vector<unsigned char>(v->begin(), v->end()), payload) << id;
    }
    // 700 is the first id never inserted, and ~0ull is the largest possible one.
    EXPECT_FALSE(map.get_data(700));
    EXPECT_FALSE(map.get_data(~0ull));
  };
  check(*io.datamap);

  // A trailing partial record is not counted.
  {
    std::ofstream out(dir.path / "idx.hnsw.data", std::ios::binary | std::ios::app);
    // Five bytes are fewer than the 20 fixed bytes of a record, so the tail cannot be read as one.
    out.write("\x00\x00\x7f\xa6\x01", 5);
  }
  auto again = datamap::DataMap::from_hnsw(dir.path.string(), "idx", "u8");
  ASSERT_TRUE(again.has_value()) << again.error().message;
  check(**again);
  const auto size = fs::file_size(dir.path / "idx.hnsw.data");
  // Taking off the 5 added bytes and 30 more leaves 14 of the last record's 44 bytes, so the cut
  // falls inside its fixed part.
  fs::resize_file(dir.path / "idx.hnsw.data", size - 5 - 30);  // the last record cut short
  auto cut = datamap::DataMap::from_hnsw(dir.path.string(), "idx", "u8");
  ASSERT_TRUE(cut.has_value()) << cut.error().message;
  check(**cut);
  EXPECT_FALSE(datamap::DataMap::from_hnsw(dir.path.string(), "idx", "f32").has_value());
}

}  // namespace
}  // namespace vantor
