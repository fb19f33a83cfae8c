// A clean close stores the label map beside its marker; the next open loads
// it instead of walking the records, and it must be the map a walk builds.
// Lists that do not read back, or that no marker vouches for, are not used.
// Without them (after a crash that followed a stored write) one walk of the
// records fills the label map, the value indexes and the counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "graph/bulk_load.h"
#include "graph/close.h"
#include "graph/indexes.h"
#include "storage/label_lists.h"
#include "graph/open.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace {

namespace fs = std::filesystem;

Node labelled(int n, std::string label, NodeKind kind = NodeKind::Individual) {
  return Node{id(n), std::move(label), {}, kind};
}

// The open's map against one that walks the records.
void expect_map_as_walked(const Graph& g) {
  LabelMap walked;
  ASSERT_TRUE(load_labels(walked, *g.state().storage));
  auto have = g.state().labels.lists();
  auto want = walked.lists();
  ASSERT_TRUE(have && want);
  std::sort(have->labels.begin(), have->labels.end());
  std::sort(want->labels.begin(), want->labels.end());
  EXPECT_EQ(have->labels, want->labels);
  if (want->class_nodes) { EXPECT_TRUE(have->class_nodes) << "a Class node must not be forgotten"; }
}

bool stored_manifest(const Graph& g) {
  auto v = storage::engine_of(*g.state().storage).default_tree().get(storage::keys::kLabelLists);
  return v && *v;
}

size_t stored_pieces(const Graph& g) {
  size_t n = 0;
  kelm::Iter it = storage::engine_of(*g.state().storage).default_tree().range(
      kelm::Bound::included(kelm::IVec::from_slice(std::string_view("lbl:"))),
      kelm::Bound::excluded(kelm::IVec::from_slice(std::string_view("lbl;"))));
  while (auto item = it.next()) n += *item ? 1 : 0;
  return n;
}

TEST(EngineLabelLists, CleanCloseStoresTheMapAndReopenLoadsItAsAWalkWould) {
  TempDir tmp;
  const int many = static_cast<int>(storage::kLabelPieceIds) * 2 + 5;  // three pieces
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    BulkLoader loader(g, 1000);
    for (int i = 0; i < many; ++i) loader.add_node(labelled(10 + i, "Many"));
    ASSERT_TRUE(loader.finish());
    ASSERT_TRUE(commit(g, {labelled(1, "Few"), labelled(2, "Few"), labelled(3, "Thing", NodeKind::Class)}));
    ASSERT_TRUE(close_graph(g));
  }
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    EXPECT_TRUE(stored_manifest(g));
    EXPECT_EQ(stored_pieces(g), 5u);
    expect_map_as_walked(g);
    EXPECT_TRUE(g.state().labels.loaded_class_nodes());
    // Fewer labels and fewer pieces: the close removes the pieces no longer
    // listed.
    std::vector<Uuid> gone{id(1), id(2)};
    for (int i = 0; i < static_cast<int>(storage::kLabelPieceIds) + 10; ++i) gone.push_back(id(10 + i));
    ASSERT_TRUE(commit(g, {}, {}, gone));
    ASSERT_TRUE(close_graph(g));
  }
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_EQ(stored_pieces(g), 2u);
  expect_map_as_walked(g);
  EXPECT_EQ(g.state().labels.count("Few"), std::nullopt);
  EXPECT_EQ(g.state().labels.count("Many"), static_cast<size_t>(many) - storage::kLabelPieceIds - 10);
  ASSERT_TRUE(close_graph(g));
}

TEST(EngineLabelLists, ListsThatDoNotReadBackOrLackTheMarkerAreNotUsed) {
  const std::string first = storage::keys::label_list_piece(0, 0);
  struct Case {
    const char* name;
    std::function<void(const kelm::Tree&)> damage;
    bool believed = false;  // the lists still read back, and are used as they are
  };
  const Case cases[] = {
      {"a label renamed in the manifest",
       [&](const kelm::Tree& t) {
         auto v = t.get(storage::keys::kLabelLists);
         ASSERT_TRUE(v && *v);
         std::string bytes((*v)->view());
         const std::string name("\x01\0\0\0A", 5);
         const size_t at = bytes.find(name);
         ASSERT_NE(at, std::string::npos);
         bytes[at + 4] = 'Z';
         ASSERT_TRUE(t.insert(storage::keys::kLabelLists, bytes));
       },
       true},
      {"piece missing", [&](const kelm::Tree& t) { ASSERT_TRUE(t.remove(first)); }},
      {"piece cut short",
       [&](const kelm::Tree& t) {
         auto v = t.get(first);
         ASSERT_TRUE(v && *v);
         ASSERT_TRUE(t.insert(first, (*v)->view().substr(16)));
       }},
      {"ids out of order",
       [&](const kelm::Tree& t) {
         auto v = t.get(first);
         ASSERT_TRUE(v && *v);
         std::string bytes((*v)->view());
         ASSERT_TRUE(t.insert(first, bytes.substr(16, 16) + bytes.substr(0, 16) + bytes.substr(32)));
       }},
      {"manifest cut short",
       [&](const kelm::Tree& t) {
         auto v = t.get(storage::keys::kLabelLists);
         ASSERT_TRUE(v && *v);
         ASSERT_TRUE(t.insert(storage::keys::kLabelLists, (*v)->view().substr(0, (*v)->size() - 1)));
       }},
      {"the marker of a close that stored no lists, an id dropped",
       [&](const kelm::Tree& t) {
         std::vector<uint8_t> alone = records::encode_counter(storage::keys::kCleanCloseAlone);
         ASSERT_TRUE(t.insert(kelm::Tree::as_bytes(storage::keys::kCleanClose), alone));
         auto v = t.get(first);
         ASSERT_TRUE(v && *v);
         ASSERT_TRUE(t.insert(first, (*v)->view().substr(16)));
       }},
      {"no marker, an id dropped",
       [&](const kelm::Tree& t) {
         ASSERT_TRUE(t.remove(storage::keys::kCleanClose));
         auto v = t.get(first);
         ASSERT_TRUE(v && *v);
         ASSERT_TRUE(t.insert(first, (*v)->view().substr(16)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      ASSERT_TRUE(commit(g, {labelled(1, "A"), labelled(2, "A"), labelled(3, "B"), labelled(4, "B")}));
      ASSERT_TRUE(close_graph(g));
      c.damage(storage::engine_of(*g.state().storage).default_tree());
      ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
    }
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    if (c.believed) {
      EXPECT_EQ(g.state().labels.count("Z"), std::optional<size_t>(2));
      EXPECT_EQ(g.state().labels.count("A"), std::nullopt);
    } else {
      expect_map_as_walked(g);
    }
    ASSERT_TRUE(close_graph(g));
  }
}

// The label map against a scan of the records: every label's ids, ascending.
void expect_map_as_scanned(const Graph& g) {
  auto nodes = g.state().storage->scan_current_nodes();
  ASSERT_TRUE(nodes);
  std::map<std::string, std::vector<Uuid>> want;
  for (const Node& n : *nodes) want[n.label].push_back(n.id);
  auto have = g.state().labels.lists();
  ASSERT_TRUE(have) << "the label map is not loaded";
  std::map<std::string, std::vector<Uuid>> got(have->labels.begin(), have->labels.end());
  for (auto& [label, ids] : want) std::sort(ids.begin(), ids.end());
  EXPECT_EQ(got, want);
}

// An open after a crash that followed a stored write (the clean close's
// marker is gone, so none of its lists stand) walks the records once for
// the label map, the value indexes and the schema's node side: each must
// be what a scan gives, for each set of indexes the walk feeds (none, one
// hash index, several value indexes over two labels and one property). A
// record that does not decode fails the open where a value index loads
// from the records, as a scan would, and otherwise leaves the label map
// unloaded, its lookups scanning.
TEST(EngineLabelLists, CrashOpenWalksTheRecordsOnceForLabelsIndexesAndCounts) {
  using index::IndexType;
  struct Case {
    const char* name;
    std::vector<std::tuple<const char*, const char*, IndexType>> indexes;
    bool undecodable = false;
  };
  const Case cases[] = {
      {"no index", {}},
      {"a hash index", {{"A", "name", IndexType::Hash}}},
      {"value indexes of two labels on one property",
       {{"A", "name", IndexType::Hash}, {"B", "name", IndexType::BTree}, {"B", "k", IndexType::FullText}}},
      {"no index, a record that does not decode", {}, true},
      {"a hash index, a record that does not decode", {{"A", "name", IndexType::Hash}}, true},
  };
  auto named = [](int n, const char* label, NodeKind kind = NodeKind::Individual) {
    return Node{id(n), label,
                {{"name", PropertyValue::string("n" + std::to_string(n % 7))}, {"k", PropertyValue::string("w")}},
                kind};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      for (const auto& [label, property, type] : c.indexes) ASSERT_TRUE(create_index(g, label, property, type));
      std::vector<Node> nodes;
      for (int i = 1; i <= 60; ++i) nodes.push_back(named(i, i % 3 == 0 ? "B" : "A"));
      nodes.push_back(named(61, "Thing", NodeKind::Class));
      ASSERT_TRUE(commit(g, std::move(nodes)));
      ASSERT_TRUE(close_graph(g));
    }
    {
      // The first write after the close removes its marker; the store takes
      // it, and the process ends without a close.
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      ASSERT_TRUE(commit(g, {named(62, "A"), named(63, "C")}, {}, {id(3)}));
      const kelm::Tree& t = storage::engine_of(*g.state().storage).default_tree();
      if (c.undecodable) {
        ASSERT_TRUE(t.insert(storage::keys::node(id(64)), std::string("\xc1")));
      }
      ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
    }
    auto g = open_graph(tmp.path(), Profile::Default);
    if (c.undecodable && !c.indexes.empty()) {
      ASSERT_FALSE(g.has_value());
      continue;
    }
    ASSERT_TRUE(g) << g.error().display();
    if (c.undecodable) {
      EXPECT_FALSE(g->state().labels.loaded());
      continue;
    }
    EXPECT_TRUE(g->state().labels.loaded_class_nodes());
    expect_map_as_scanned(*g);
    ::zudizid::testing::expect_graph_answers_as_scan(*g);
    ASSERT_TRUE(close_graph(*g));
  }
}

}  // namespace
}  // namespace zudizid::graph::testing
