// A damaged, cut or missing "metadata.bin" fails the load with an error
// naming the file; it never yields an index list other than the one saved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "fixtures.h"
#include "index/fulltext_index.h"
#include "index/index_manager.h"
#include "index/metadata_file.h"
#include "tests/support/temp_dir.h"

namespace zudizid::index {
namespace {

using namespace zudizid::testing;
namespace fs = std::filesystem;

FakeSource stored_graph() {
  FakeSource s;
  s.nodes = {node(1, "Person", {{"age", Int(30)}}), node(4, "Doc", {{"title", Str("big cat")}}),
             node(10, "Concept"), node(11, "Concept")};
  s.edges = {edge(100, 11, 10, "subClassOf")};
  return s;
}

DbResult<std::unique_ptr<Index>> open_fulltext(const std::optional<fs::path>& dir) {
  auto opened = FullTextIndex::open(dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<Index>(std::move(*opened));
}

struct Loaded {
  DbResult<void> result;
  std::vector<IndexMetadata> list;  // sorted by name, sizes zeroed
};

Loaded load_dir(const fs::path& dir) {
  IndexManager manager(dir);
  manager.set_fulltext_opener(open_fulltext);
  FakeSource source = stored_graph();
  Loaded out{manager.load_metadata(source), manager.list()};
  for (auto& m : out.list) m.size = 0;
  std::sort(out.list.begin(), out.list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// A database directory's index directory holding a hash, a full-text and a
// taxonomy index (the full-text one with stored documents).
std::vector<IndexMetadata> make_indexes(const fs::path& dir) {
  {
    IndexManager manager(dir);
    manager.set_fulltext_opener(open_fulltext);
    FakeSource source = stored_graph();
    EXPECT_TRUE(manager.load_metadata(source));
    EXPECT_TRUE(manager.create_index(source, "Person", "age", IndexType::Hash));
    EXPECT_TRUE(manager.create_index(source, "Doc", "title", IndexType::FullText));
    EXPECT_TRUE(manager.create_index(source, "Concept", "subClassOf", IndexType::Taxonomy));
  }
  auto list = load_dir(dir).list;
  EXPECT_EQ(list.size(), 3u);
  return list;
}

void write_bytes(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& file) {
  auto bytes = read_whole_file(file);
  return bytes && *bytes ? **bytes : std::string();
}

// The encoded list without its checksum trailer: the earlier layout.
std::string without_trailer(std::vector<IndexMetadata> list) {
  std::string bytes = encode_metadata(list);
  return bytes.substr(0, bytes.size() - 12);
}

void expect_fails_naming(const Loaded& loaded, const fs::path& file, const std::string& what) {
  ASSERT_FALSE(loaded.result.has_value()) << what;
  EXPECT_NE(loaded.result.error().display().find(file.string()), std::string::npos)
      << what << ": " << loaded.result.error().display();
  EXPECT_TRUE(loaded.list.empty()) << what;
}

TEST(MetadataDamage, MissingOrOlderListMustAccountForStoredIndexData) {
  TempDir dir;
  const fs::path file = dir.path() / kMetadataFileName;
  const auto list = make_indexes(dir.path());
  const std::string saved = read_bytes(file);

  // Zeroed in place, and zeroed to the eight bytes of an empty list.
  write_bytes(file, std::string(saved.size(), '\0'));
  expect_fails_naming(load_dir(dir.path()), file, "zeroed");
  write_bytes(file, std::string(8, '\0'));
  expect_fails_naming(load_dir(dir.path()), file, "emptied");
  fs::remove(file);
  expect_fails_naming(load_dir(dir.path()), file, "deleted");

  // The earlier layout: accepted when it lists every index with stored data.
  write_bytes(file, without_trailer(list));
  auto older = load_dir(dir.path());
  ASSERT_TRUE(older.result.has_value()) << older.result.error().display();
  EXPECT_EQ(older.list, list);
  std::vector<IndexMetadata> no_fulltext;
  for (const auto& m : list) {
    if (m.index_type != IndexType::FullText) no_fulltext.push_back(m);
  }
  write_bytes(file, without_trailer(no_fulltext));
  expect_fails_naming(load_dir(dir.path()), file, "older list without the full-text index");

  // With the trailer the list is trusted as written.
  write_bytes(file, encode_metadata(no_fulltext));
  auto trusted = load_dir(dir.path());
  ASSERT_TRUE(trusted.result.has_value()) << trusted.result.error().display();
  EXPECT_EQ(trusted.list, no_fulltext);
}

TEST(MetadataDamage, DirectoryOfACreationThatNeverSavedItsListIsNoTrace) {
  TempDir dir;
  // What a creation of a first full-text index leaves when it stops
  // between making the directory and saving the list.
  ASSERT_TRUE(open_fulltext(dir.path() / "fulltext_Doc_title"));
  auto loaded = load_dir(dir.path());
  ASSERT_TRUE(loaded.result.has_value()) << loaded.result.error().display();
  EXPECT_TRUE(loaded.list.empty());
}

TEST(MetadataDamage, FlippedOrCutFilesGiveTheSavedListOrAnErrorNamingTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / kMetadataFileName;
  const auto list = make_indexes(dir.path());
  const std::string saved = read_bytes(file);
  int rounds = 300;
  if (const char* env = std::getenv("ZUDIZID_FUZZ_ROUNDS")) rounds = std::atoi(env);
  std::mt19937 rng(77);
  int accepted = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string bytes = saved;
    switch (rng() % 4) {
      case 0:  // one byte set to a random value
        bytes[rng() % bytes.size()] = static_cast<char>(rng());
        break;
      case 1:  // a few bits flipped, in the trailer half of the time
        for (int k = 1 + rng() % 3; k > 0; --k) {
          const std::size_t at = rng() % 2 ? bytes.size() - 1 - rng() % 12 : rng() % bytes.size();
          bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
        }
        break;
      case 2:  // cut short
        bytes.resize(rng() % bytes.size());
        break;
      default:  // a run of zeros
        {
          const std::size_t at = rng() % bytes.size();
          bytes.replace(at, std::min<std::size_t>(1 + rng() % 16, bytes.size() - at),
                        std::min<std::size_t>(1 + rng() % 16, bytes.size() - at), '\0');
        }
    }
    write_bytes(file, bytes);
    auto loaded = load_dir(dir.path());
    if (loaded.result.has_value()) {
      ++accepted;
      ASSERT_EQ(loaded.list, list) << "round " << round;
    } else {
      ASSERT_NO_FATAL_FAILURE(expect_fails_naming(loaded, file, "round " + std::to_string(round)));
    }
    write_bytes(file, saved);
  }
  EXPECT_LT(accepted, rounds);
}

}  // namespace
}  // namespace zudizid::index
