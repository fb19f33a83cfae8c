// A clean close stores each hash index's lists, and the next open loads the
// index from them instead of reading the records: the loaded index holds
// exactly what a read of the records gives. Lists that are damaged, of
// another state of the store, or left behind by a crash are not used: the
// open reads the records instead (with a warning for damage).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "common/log.h"
#include "graph/close.h"
#include "graph/hash_lists.h"
#include "storage/hash_list_pieces.h"
#include "graph/indexed_values.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph_fixture.h"
#include "storage/clean_close.h"
#include "storage/write_set.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace hash_lists_test {

namespace fs = std::filesystem;

using Content = std::vector<std::pair<std::string, Uuid>>;

// Kind and value text: Int 1 and Float 1.0 are different keys.
std::string key_text(const PropertyValue& v) {
  return std::to_string(static_cast<int>(v.kind())) + ":" + ::zudizid::testing::debug_text(v);
}

// The hash index on (L, k) as sorted (key, id) pairs: a key's ids keep the
// order they were indexed in, which a read of the records does not give.
Content index_content(const Graph& g) {
  Content out;
  auto visited = g.state().index_manager->visit_hash_indexes(
      [&](const std::string&, const std::string& label, const std::string& property, const index::HashIndex& index)
          -> DbResult<void> {
        if (label != "L" || property != "k") return {};
        index.visit_lists([&](const PropertyValue& key, std::span<const Uuid> ids) {
          for (const Uuid& id : ids) out.emplace_back(key_text(key), id);
        });
        return {};
      });
  EXPECT_TRUE(visited);
  std::sort(out.begin(), out.end());
  return out;
}

// What a read of the records gives, in the same form.
Content record_content(const Graph& g) {
  const std::vector<index::RecordSource::LabelProperty> wanted{{"L", "k"}};
  auto values = indexed_values(*g.state().storage, wanted);
  EXPECT_TRUE(values);
  Content out;
  if (!values) return out;
  for (const auto& [value, id] : (*values)[0]) out.emplace_back(key_text(value), id);
  std::sort(out.begin(), out.end());
  return out;
}

bool logged(const log::ScopedCapture& capture, log::Level level, std::string_view text) {
  auto records = capture.records();
  return std::any_of(records.begin(), records.end(),
                     [&](const log::Record& r) { return r.level == level && r.message.find(text) != std::string::npos; });
}

constexpr std::string_view kLoaded = "Loaded hash index L_k from its stored lists";

// Nodes whose keys cover the kinds that read back other than they were
// written or that the identity treats apart: Int 1 and Float 1.0, -0.0,
// a List of small Ints (reads back as Bytes), an Object, a key many nodes
// share, and nodes without the key or of another label.
void fill(const fs::path& dir, int many = 3000) {
  Graph g = ::zudizid::testing::open_or_abort(dir);
  ASSERT_TRUE(create_index(g, "L", "k", index::IndexType::Hash));
  std::vector<Node> nodes;
  const std::vector<PropertyValue> keys = {
      PropertyValue::integer(1),
      PropertyValue::float64(1.0),
      PropertyValue::float64(-0.0),
      PropertyValue::string("shared"),
      PropertyValue::list({PropertyValue::integer(1), PropertyValue::integer(2)}),
      PropertyValue::object({{"a", PropertyValue::integer(1)}}),
      PropertyValue::boolean(true),
  };
  for (int n = 1; n <= many; ++n) {
    PropertyMap props;
    if (n % 17 != 0) props.emplace("k", n % 5 == 0 ? keys[static_cast<size_t>(n) % keys.size()] : PropertyValue::integer(n));
    nodes.push_back(node(n, std::move(props)));
    if (nodes.size() == 500) {
      ASSERT_TRUE(commit(g, std::move(nodes)));
      nodes.clear();
    }
  }
  nodes.push_back(Node{id(many + 1), "Other", {{"k", PropertyValue::integer(1)}}, NodeKind::Individual});
  ASSERT_TRUE(commit(g, std::move(nodes)));
  // A delete and a rewrite after the fill, so that the lists are the live
  // index's, not the fill's.
  ASSERT_TRUE(commit(g, {node(10, {{"k", PropertyValue::string("shared")}})}, {}, {id(11)}));
  ASSERT_TRUE(close_graph(g));
}

TEST(EngineHashLists, CleanOpenLoadsTheStoredListsAsTheRecordsGiveThem) {
  TempDir tmp;
  fill(tmp.path());
  {
    log::ScopedCapture capture;
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    EXPECT_TRUE(logged(capture, log::Level::Info, kLoaded));
    EXPECT_EQ(index_content(g), record_content(g));
    ::zudizid::testing::expect_graph_answers_as_scan(g);
    // A write after the open, then a close: the next open loads the new lists.
    ASSERT_TRUE(commit(g, {node(20000, {{"k", PropertyValue::integer(777777)}})}));
    ASSERT_TRUE(close_graph(g));
  }
  log::ScopedCapture capture;
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_TRUE(logged(capture, log::Level::Info, kLoaded));
  EXPECT_EQ(index_content(g), record_content(g));
  auto found = g.state().index_manager->equal_ids("L", "k", PropertyValue::integer(777777));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<Uuid>{id(20000)});
  ASSERT_TRUE(close_graph(g));
}


std::vector<uint8_t> stored_manifest(const Graph& g) {
  auto m = storage::read_hash_lists_manifest(*g.state().storage);
  EXPECT_TRUE(m && *m);
  return m && *m ? std::vector<uint8_t>((*m)->data(), (*m)->data() + (*m)->size()) : std::vector<uint8_t>{};
}

TEST(EngineHashLists, DamagedOrForeignListsFallBackToTheRecords) {
  struct Case {
    const char* name;
    std::function<void(const Graph&)> harm;
    log::Level level;  // of the record that says the lists were not used
    std::string_view says;
  };
  const std::vector<Case> cases = {
      {"manifest cut short",
       [](const Graph& g) {
         auto m = stored_manifest(g);
         m.resize(m.size() - 3);
         ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) { ASSERT_TRUE(storage::stage_hash_lists_manifest(w, m)); });
       },
       log::Level::Warn, "manifest does not read back"},
      {"manifest of another version",
       [](const Graph& g) {
         auto m = stored_manifest(g);
         m[0] = storage::kHashListsVersion + 1;
         ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) { ASSERT_TRUE(storage::stage_hash_lists_manifest(w, m)); });
       },
       log::Level::Warn, "manifest does not read back"},
      {"manifest of another state of the store",
       [](const Graph& g) {
         auto m = stored_manifest(g);
         m[5] ^= 1;  // the first byte of the stamp
         ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) { ASSERT_TRUE(storage::stage_hash_lists_manifest(w, m)); });
       },
       log::Level::Info, "another state of the store"},
      {"a piece missing",
       [](const Graph& g) { ::zudizid::testing::write_behind_the_marker(g, [](storage::WriteSet& w) { ASSERT_TRUE(storage::remove_hash_list_piece(w, 0, 0)); }); },
       log::Level::Warn, "a piece is missing"},
      {"a piece with a flipped byte",
       [](const Graph& g) {
         auto p = storage::read_hash_list_piece(*g.state().storage, 0, 0);
         ASSERT_TRUE(p && *p);
         std::vector<uint8_t> bytes((*p)->data(), (*p)->data() + (*p)->size());
         bytes[bytes.size() / 2] ^= 0x40;
         ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) { ASSERT_TRUE(storage::stage_hash_list_piece(w, 0, 0, bytes)); });
       },
       log::Level::Warn, "does not match its checksum"},
      {"a piece that does not decode, with a checksum to match",
       [](const Graph& g) {
         // The manifest's last piece entry is rewritten for bytes that end
         // inside a key's ids.
         auto m = stored_manifest(g);
         auto p = storage::read_hash_list_piece(*g.state().storage, 0, 0);
         ASSERT_TRUE(p && *p);
         std::vector<uint8_t> bytes((*p)->data(), (*p)->data() + (*p)->size() - 5);
         // With a single piece, its size and CRC are the manifest's last 8 bytes.
         ASSERT_EQ(common::load_le<uint32_t>(m.data() + m.size() - 8), (*p)->size()) << "one piece expected";
         std::vector<uint8_t> tail;
         common::append_le<uint32_t>(tail, static_cast<uint32_t>(bytes.size()));
         common::append_le<uint32_t>(tail, common::crc32c(0, bytes.data(), bytes.size()));
         std::copy(tail.begin(), tail.end(), m.end() - 8);
         ::zudizid::testing::write_behind_the_marker(g, [&](storage::WriteSet& w) {
           ASSERT_TRUE(storage::stage_hash_list_piece(w, 0, 0, bytes));
           ASSERT_TRUE(storage::stage_hash_lists_manifest(w, m));
         });
       },
       log::Level::Warn, "does not decode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fill(tmp.path(), 600);
    {
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      c.harm(g);
      ASSERT_TRUE(g.state().record_counts.stored) << "the marker must still be there";
    }
    log::ScopedCapture capture;
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    EXPECT_FALSE(logged(capture, log::Level::Info, kLoaded));
    EXPECT_TRUE(logged(capture, c.level, c.says));
    EXPECT_EQ(index_content(g), record_content(g));
    ::zudizid::testing::expect_graph_answers_as_scan(g);
  }
}

// A write after the clean close removes its marker: lists left behind by
// it, or by a process that died without a close, are never read.
TEST(EngineHashLists, ListsOfAnEarlierCloseAreNotReadAfterAWrite) {
  TempDir tmp;
  fill(tmp.path(), 600);
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    ASSERT_TRUE(commit(g, {node(5, {{"k", PropertyValue::integer(555)}})}, {}, {id(6)}));
    ASSERT_TRUE(g.state().storage->flush());
    // Dropped without a close: the store keeps the write, the log its commit.
  }
  log::ScopedCapture capture;
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_FALSE(logged(capture, log::Level::Info, kLoaded));
  EXPECT_EQ(index_content(g), record_content(g));
  auto found = g.state().index_manager->equal_ids("L", "k", PropertyValue::integer(555));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<Uuid>{id(5)});
  ASSERT_TRUE(close_graph(g));
}

// A close with no hash index left removes the manifest and its pieces.
TEST(EngineHashLists, CloseWithoutHashIndexesRemovesTheLists) {
  TempDir tmp;
  fill(tmp.path(), 600);
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  ASSERT_TRUE(drop_index(g, "L_k"));
  ASSERT_TRUE(close_graph(g));
  auto manifest = storage::read_hash_lists_manifest(*g.state().storage);
  ASSERT_TRUE(manifest);
  EXPECT_FALSE(*manifest);
  auto piece = storage::read_hash_list_piece(*g.state().storage, 0, 0);
  ASSERT_TRUE(piece);
  EXPECT_FALSE(*piece);
}

}  // namespace hash_lists_test
}  // namespace zudizid::graph::testing
