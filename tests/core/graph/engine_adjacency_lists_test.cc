// A clean close stores the whole adjacency beside its marker; the next open
// reads it in a few pieces instead of one key per node, and it must be the
// maps the "idx:" keys hold. Pieces that do not read back, or that no
// marker vouches for, are not used. After a crash the "idx:" keys are read
// only while the mark of current lists vouches for them; a mark that is
// missing, damaged, of another version or of a longer log is not used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "storage/adjacency_lists.h"
#include "graph/adjacency_load.h"
#include "graph/bulk_load.h"
#include "graph/close.h"
#include "graph/open.h"
#include "graph/stored_ends.h"
#include "adjacency_pieces_edit.h"
#include "common/crc32c.h"
#include "common/le_bytes.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "storage/lists_mark.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "tests/support/failing_staging.h"

namespace zudizid::graph::testing {
namespace {

namespace fs = std::filesystem;

Graph open_directory(const fs::path& dir, commit::StagingHooks hooks = {}) {
  auto g = open_graph(dir, Profile::Default, directory_config(dir, Profile::Default), std::move(hooks));
  if (!g) {
    ADD_FAILURE() << g.error().display();
    std::abort();
  }
  return std::move(*g);
}

using SortedLists = std::map<Uuid, std::vector<Uuid>>;

SortedLists sorted(const storage::AdjacencyMap& map) {
  SortedLists out;
  for (const auto& [node, list] : map) out.emplace(node, storage::edge_ids(list));
  return out;
}

// The first node whose list differs between two maps, as text; empty when
// they are equal.
std::string first_difference(const SortedLists& a, const SortedLists& b) {
  for (const auto& [node, ids] : a) {
    auto it = b.find(node);
    if (it == b.end()) return node.to_string() + " only in the first";
    if (it->second != ids) return node.to_string() + " listed differently";
  }
  for (const auto& [node, ids] : b) {
    if (!a.count(node)) return node.to_string() + " only in the second";
  }
  return "";
}

// The open's maps against the stored "idx:" keys.
void expect_maps_as_stored(const Graph& g) {
  auto stored = load_stored_adjacency(*g.state().storage);
  ASSERT_TRUE(stored);
  std::shared_lock out(g.state().outgoing_adjacency.mu);
  std::shared_lock in(g.state().incoming_adjacency.mu);
  EXPECT_EQ(first_difference(sorted(g.state().outgoing_adjacency.map), sorted(stored->outgoing)), "");
  EXPECT_EQ(first_difference(sorted(g.state().incoming_adjacency.map), sorted(stored->incoming)), "");
}

size_t stored_adjacency_pieces(const Graph& g) {
  size_t n = 0;
  kelm::Iter it = storage::engine_of(*g.state().storage).default_tree().range(
      kelm::Bound::included(kelm::IVec::from_slice(std::string_view("adj:"))),
      kelm::Bound::excluded(kelm::IVec::from_slice(std::string_view("adj;"))));
  while (auto item = it.next()) n += *item ? 1 : 0;
  return n;
}

// A star and a chain: one long list, many short ones, nodes without edges.
void fill(const Graph& g) {
  std::vector<Node> nodes;
  for (int i = 1; i <= 40; ++i) nodes.push_back(node(i));
  std::vector<Edge> edges;
  for (int i = 2; i <= 30; ++i) edges.push_back(edge(i, 1, i));
  for (int i = 2; i < 30; ++i) edges.push_back(edge(100 + i, i, i + 1));
  edges.push_back(edge(99, 1, 1));
  ASSERT_TRUE(commit(g, std::move(nodes), std::move(edges)));
}

struct MapsAtClose {
  SortedLists out, in;
  explicit MapsAtClose(const Graph& g)
      : out(sorted(g.state().outgoing_adjacency.map)), in(sorted(g.state().incoming_adjacency.map)) {}
  void expect_in(const Graph& g) const {
    EXPECT_EQ(first_difference(sorted(g.state().outgoing_adjacency.map), out), "");
    EXPECT_EQ(first_difference(sorted(g.state().incoming_adjacency.map), in), "");
  }
};

TEST(EngineAdjacencyLists, CleanCloseStoresTheMapsAndReopenReadsThemInPieces) {
  TempDir tmp;
  std::optional<MapsAtClose> at_close;
  {
    Graph g = open_directory(tmp.path());
    fill(g);
    at_close.emplace(g);
    ASSERT_TRUE(close_graph(g));
  }
  {
    Graph g = open_directory(tmp.path());
    EXPECT_EQ(stored_adjacency_pieces(g), 2u);  // one piece a side
    at_close->expect_in(g);
    expect_maps_as_stored(g);
    // Cut into many small pieces, as a large graph would be; the marker
    // still vouches for them.
    storage::WriteSet w(storage::engine_of(*g.state().storage));
    ASSERT_TRUE(storage::stage_adjacency_lists(*g.state().storage, g.state().outgoing_adjacency.map,
                                               g.state().incoming_adjacency.map,
                                               stored_ends_tables(*g.state().adjacency_names), w, 200));
    ASSERT_TRUE(w.apply());
    ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
  }
  size_t small_pieces = 0;
  {
    // A close with no write since the open that read the pieces leaves them.
    Graph g = open_directory(tmp.path());
    small_pieces = stored_adjacency_pieces(g);
    EXPECT_GT(small_pieces, 10u);
    at_close->expect_in(g);
    ASSERT_TRUE(close_graph(g));
  }
  {
    Graph g = open_directory(tmp.path());
    EXPECT_EQ(stored_adjacency_pieces(g), small_pieces);
    at_close->expect_in(g);
    // An edge and a node gone (its stored "idx:" lists stay): the next
    // close stores the maps as they are then, and the pieces the earlier
    // manifest listed beyond them go.
    ASSERT_TRUE(commit(g, {}, {}, {id(40)}, {edge(5, 1, 5).id}));
    at_close.emplace(g);
    ASSERT_TRUE(close_graph(g));
  }
  Graph g = open_directory(tmp.path());
  EXPECT_EQ(stored_adjacency_pieces(g), 2u);
  at_close->expect_in(g);
  EXPECT_EQ(g.state().outgoing_adjacency.map.count(id(40)), 0u);
  ASSERT_TRUE(close_graph(g));
}

TEST(EngineAdjacencyLists, PiecesThatDoNotReadBackOrLackTheMarkerAreNotUsed) {
  const std::string out0 = storage::keys::adjacency_piece(true, 0);
  auto rewrite = [](const kelm::Tree& t, const std::string& key, const std::function<std::string(std::string)>& f) {
    auto v = t.get(key);
    ASSERT_TRUE(v && *v);
    ASSERT_TRUE(t.insert(key, f(std::string((*v)->view()))));
  };
  // Sets the u32 at `offset` (0 far, 4 type) of the first entry of the
  // first outgoing piece, checksums kept in step.
  auto set_first_entry = [](const kelm::Tree& t, size_t offset, uint32_t value) {
    std::string b = adjacency_piece_bytes(t, true, 0);
    const size_t at = storage::adjacency_list_bytes(0) + 16 + offset;
    ASSERT_LT(at + 4, b.size());
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(value >> (8 * i));
    storage::AdjacencyManifest m = adjacency_manifest(t);
    put_adjacency_piece_bytes(t, m, true, 0, b, m.sides[0][0].lists);
    put_adjacency_manifest(t, m);
  };
  auto marker = [](const kelm::Tree& t, uint64_t m) {
    ASSERT_TRUE(t.insert(kelm::Tree::as_bytes(storage::keys::kCleanClose), records::encode_counter(m)));
  };
  // Which lists the open takes: node 2's "idx:out:" key is removed after
  // the close, so it shows in the pieces and in lists rebuilt from the
  // edges, not in the keys.
  enum class Read { Pieces, Keys, Rebuilt };
  struct Case {
    const char* name;
    std::function<void(const kelm::Tree&)> damage;
    Read read = Read::Keys;
  };
  const Case cases[] = {
      {"pieces as stored", [](const kelm::Tree&) {}, Read::Pieces},
      {"manifest missing", [&](const kelm::Tree& t) { ASSERT_TRUE(t.remove(storage::keys::kAdjacencyLists)); }},
      {"manifest cut short",
       [&](const kelm::Tree& t) { rewrite(t, std::string(storage::keys::kAdjacencyLists), [](std::string b) { return b.substr(1); }); }},
      {"piece missing", [&](const kelm::Tree& t) { ASSERT_TRUE(t.remove(out0)); }},
      {"piece cut short", [&](const kelm::Tree& t) { rewrite(t, out0, [](std::string b) { return b.substr(0, b.size() - 16); }); }},
      {"a bit flipped in a piece",
       [&](const kelm::Tree& t) {
         rewrite(t, out0, [](std::string b) {
           b[b.size() / 2] ^= 0x10;
           return b;
         });
       }},
      {"a bit flipped, checksum to match",
       [&](const kelm::Tree& t) {
         // The entry count of the first list raised past the piece's end.
         std::string b = adjacency_piece_bytes(t, true, 0);
         b[16 + 3] = 0x7f;
         storage::AdjacencyManifest m = adjacency_manifest(t);
         put_adjacency_piece_bytes(t, m, true, 0, b, m.sides[0][0].lists);
         put_adjacency_manifest(t, m);
       }},
      {"pieces whose nodes do not ascend across them",
       [&](const kelm::Tree& t) {
         // The outgoing side cut after its first list, the two pieces stored
         // the wrong way round, each with its own checksum in the manifest.
         const std::string whole = adjacency_piece_bytes(t, true, 0);
         const uint32_t first_entries = common::load_le<uint32_t>(whole.data() + 16);
         const size_t cut = storage::adjacency_list_bytes(first_entries);
         ASSERT_LT(cut, whole.size());
         storage::AdjacencyManifest m = adjacency_manifest(t);
         ASSERT_EQ(m.sides[0].size(), 1u);
         const uint32_t lists = m.sides[0][0].lists;
         put_adjacency_piece_bytes(t, m, true, 0, whole.substr(cut), lists - 1);
         put_adjacency_piece_bytes(t, m, true, 1, whole.substr(0, cut), 1);
         put_adjacency_manifest(t, m);
       }},
      {"manifest of an unknown version",
       [&](const kelm::Tree& t) {
         std::vector<uint8_t> b = storage::encode_adjacency_manifest(adjacency_manifest(t));
         b[4] = storage::kAdjacencyPiecesVersion + 1;
         b.resize(b.size() - 4);
         common::append_le<uint32_t>(b, common::crc32c(0, b.data(), b.size()));
         ASSERT_TRUE(t.insert(storage::keys::kAdjacencyLists, std::string(b.begin(), b.end())));
       }},
      {"manifest not matching its checksum",
       [&](const kelm::Tree& t) {
         rewrite(t, std::string(storage::keys::kAdjacencyLists), [](std::string b) {
           b[9] ^= 0x01;
           return b;
         });
       }},
      {"a node count that is not the lists'",
       [&](const kelm::Tree& t) {
         storage::AdjacencyManifest m = adjacency_manifest(t);
         m.nodes += 1;
         put_adjacency_manifest(t, m);
       }},
      // An entry's ends past the tables, checksums to match: the first
      // entry's far end, then its type.
      {"a far end past the nodes", [&](const kelm::Tree& t) { set_first_entry(t, 0, adjacency_manifest(t).nodes); }},
      {"a type past the names",
       [&](const kelm::Tree& t) {
         set_first_entry(t, 4, static_cast<uint32_t>(adjacency_manifest(t).types.size()));
       }},
      {"an unknown end with a far half", [&](const kelm::Tree& t) {
         set_first_entry(t, 4, storage::kUnknownEnds);
         set_first_entry(t, 0, 1);
       }},
      {"pieces of the first format: ids alone", [&](const kelm::Tree& t) { store_first_format(t); }, Read::Pieces},
      {"the marker of a close that stored only labels", [&](const kelm::Tree& t) { marker(t, storage::keys::kCleanCloseWithLabels); }},
      // The mark of current lists vouches for the "idx:" keys; without it
      // the open checks them against the edges and rebuilds them.
      {"no marker", [&](const kelm::Tree& t) { ASSERT_TRUE(t.remove(storage::keys::kCleanClose)); }},
      {"no marker and no mark of current lists",
       [&](const kelm::Tree& t) {
         ASSERT_TRUE(t.remove(storage::keys::kCleanClose));
         ASSERT_TRUE(t.remove(storage::keys::kListsCurrent));
       },
       Read::Rebuilt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      Graph g = open_directory(tmp.path());
      fill(g);
      ASSERT_TRUE(close_graph(g));
      const kelm::Tree& t = storage::engine_of(*g.state().storage).default_tree();
      // The sign of which lists the open read: node 2's list in the "idx:"
      // keys is gone, in the pieces it is still there.
      ASSERT_TRUE(t.remove(storage::keys::out_adjacency(id(2))));
      // The pieces are read when the open maps no file.
      ASSERT_TRUE(t.remove(storage::keys::kMappedLists));
      c.damage(t);
      ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
    }
    Graph g = open_directory(tmp.path());
    EXPECT_EQ(g.state().outgoing_adjacency.map.count(id(2)), c.read == Read::Keys ? 0u : 1u);
    if (c.read == Read::Keys) expect_maps_as_stored(g);
  }
}

void expect_live_lists_as_stored(const Graph& g);

// What a crash open reads for each state of the mark: the "idx:" keys it
// vouches for, else lists rebuilt from the edges (and a fresh mark, which
// the next crash open then trusts). The sign of which: node 2's "idx:out:"
// key is removed behind the mark's back. Each case runs with nothing logged
// since the close and with a commit logged after it.
TEST(EngineAdjacencyLists, CrashOpenTrustsTheStoredListsOnlyUnderAValidMark) {
  auto set_mark = [](const kelm::Tree& t, std::string bytes) { ASSERT_TRUE(t.insert(storage::keys::kListsCurrent, bytes)); };
  auto as_text = [](const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); };
  auto mark_of = [&](uint8_t version, uint64_t position) {
    std::string b(1, static_cast<char>(version));
    for (int i = 0; i < 8; ++i) b += static_cast<char>(position >> (8 * i));
    const uint32_t crc = common::crc32c(b);
    for (int i = 0; i < 4; ++i) b += static_cast<char>(crc >> (8 * i));
    return b;
  };
  struct Case {
    const char* name;
    std::function<void(const kelm::Tree&)> damage;
    bool trusted = false;
  };
  const Case cases[] = {
      {"mark as the close left it", [](const kelm::Tree&) {}, true},
      {"mark of the log's start, written by hand", [&](const kelm::Tree& t) { set_mark(t, mark_of(1, 8)); }, true},
      {"missing", [](const kelm::Tree& t) { ASSERT_TRUE(t.remove(storage::keys::kListsCurrent)); }},
      {"empty", [&](const kelm::Tree& t) { set_mark(t, ""); }},
      {"cut short", [&](const kelm::Tree& t) { set_mark(t, mark_of(1, 8).substr(0, 12)); }},
      {"cut, checksum to match",
       [&](const kelm::Tree& t) {
         std::string b = mark_of(1, 8).substr(0, 5);
         const uint32_t crc = common::crc32c(b);
         for (int i = 0; i < 4; ++i) b += static_cast<char>(crc >> (8 * i));
         set_mark(t, b);
       }},
      {"a bit flipped",
       [&](const kelm::Tree& t) {
         std::string b = mark_of(1, 8);
         b[3] ^= 0x04;
         set_mark(t, b);
       }},
      {"another version", [&](const kelm::Tree& t) { set_mark(t, mark_of(2, 8)); }},
      {"stale: of a log longer than this one", [&](const kelm::Tree& t) { set_mark(t, mark_of(1, 1ull << 40)); }},
      {"a clean close's counter in its place",
       [&](const kelm::Tree& t) { set_mark(t, as_text(records::encode_counter(1))); }},
  };
  for (bool commit_logged : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (commit_logged ? ", a commit logged" : ", nothing logged"));
      TempDir tmp;
      {
        Graph g = open_directory(tmp.path());
        fill(g);
        ASSERT_TRUE(close_graph(g));
        // A commit after the close: the log holds it, and it removes the
        // close's marker as the first write after a close does.
        if (commit_logged) {
          ASSERT_TRUE(commit(g, {node(41)}, {edge(200, 41, 3)}));
        }
        const kelm::Tree& t = storage::engine_of(*g.state().storage).default_tree();
        if (!commit_logged) {
          ASSERT_TRUE(t.remove(storage::keys::kCleanClose));
        }
        ASSERT_TRUE(t.remove(storage::keys::out_adjacency(id(2))));
        c.damage(t);
        ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
      }
      {
        Graph g = open_directory(tmp.path());
        EXPECT_EQ(g.state().outgoing_adjacency.map.count(id(2)), c.trusted ? 0u : 1u);
        if (c.trusted) continue;
        // Rebuilt: the lists are the edges' in the order they were added,
        // stored, and marked current.
        expect_live_lists_as_stored(g);
        auto edges = adjacency_from_edges(*g.state().storage);
        ASSERT_TRUE(edges);
        EXPECT_EQ(first_difference(sorted(g.state().outgoing_adjacency.map), sorted(edges->outgoing)), "");
        EXPECT_EQ(first_difference(sorted(g.state().incoming_adjacency.map), sorted(edges->incoming)), "");
        auto stored = storage::read_lists_mark(*g.state().storage);
        ASSERT_TRUE(stored && *stored);
        EXPECT_TRUE(stored->has_value());
        // The next crash open trusts the mark the rebuild left.
        const kelm::Tree& t = storage::engine_of(*g.state().storage).default_tree();
        ASSERT_TRUE(t.remove(storage::keys::out_adjacency(id(2))));
        ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
      }
      Graph g = open_directory(tmp.path());
      EXPECT_EQ(g.state().outgoing_adjacency.map.count(id(2)), 0u);
    }
  }
}

// The stored list of every node in the maps is its list there, in order (a
// deleted node's lists are left stored as they were).
void expect_live_lists_as_stored(const Graph& g) {
  auto stored = load_stored_adjacency(*g.state().storage);
  ASSERT_TRUE(stored);
  for (bool outgoing : {true, false}) {
    const SortedLists in_memory = sorted(outgoing ? g.state().outgoing_adjacency.map : g.state().incoming_adjacency.map);
    const SortedLists kept = sorted(outgoing ? stored->outgoing : stored->incoming);
    for (const auto& [node, ids] : in_memory) {
      auto it = kept.find(node);
      ASSERT_NE(it, kept.end()) << node.to_string();
      EXPECT_EQ(it->second, ids) << node.to_string() << (outgoing ? " out" : " in");
    }
  }
}

// A list that one batch changes many times is staged once, as the batch
// left it: what is stored is what the maps hold, in their order, for a hub
// that gains many edges, loses some, and nodes deleted with self-loops and
// edges to the hub.
TEST(EngineAdjacencyLists, ListsChangedManyTimesInOneBatchAreStoredAsLeft) {
  TempDir tmp;
  Graph g = open_directory(tmp.path());
  fill(g);
  std::vector<Edge> edges;
  for (int i = 0; i < 200; ++i) edges.push_back(edge(300 + i, 1, 2 + i % 5));
  edges.push_back(edge(600, 3, 3));
  edges.push_back(edge(601, 4, 4));
  ASSERT_TRUE(commit(g, {node(41)}, std::move(edges)));
  expect_maps_as_stored(g);
  // Edge deletions, then node deletions (a self-loop, edges to and from the
  // hub), and new edges on the hub, in one commit.
  ASSERT_TRUE(commit(g, {node(42)}, {edge(700, 1, 42), edge(701, 42, 1), edge(702, 42, 42)}, {id(3), id(5)},
                     {id(1000 + 300), id(1000 + 301), id(1000 + 601)}));
  EXPECT_FALSE(g.state().outgoing_adjacency.map.contains(id(3)));
  expect_live_lists_as_stored(g);
  ASSERT_TRUE(commit(g, {}, {}, {id(1)}));
  expect_live_lists_as_stored(g);
}

// A rewrite of a node or an edge leaves the lists to the writes that change
// them: node rewrites alone, rewrites in one commit with a new node, new
// edges and a deleted one, and edges re-put (one moved) leave every stored
// list as the maps hold it, also after a reopen.
TEST(EngineAdjacencyLists, RewrittenNodesKeepTheirListsAsStored) {
  TempDir tmp;
  std::optional<MapsAtClose> at_close;
  {
    Graph g = open_directory(tmp.path());
    fill(g);
    auto rewrites = [](int value) {
      std::vector<Node> nodes;
      for (int i = 1; i <= 40; ++i) nodes.push_back(node(i, {{"v", PropertyValue::integer(value)}}));
      return nodes;
    };
    ASSERT_TRUE(commit(g, rewrites(1)));
    expect_maps_as_stored(g);
    std::vector<Node> mixed = rewrites(2);
    mixed.push_back(node(41));
    ASSERT_TRUE(commit(g, std::move(mixed), {edge(800, 2, 41), edge(801, 41, 1), edge(802, 40, 40)}, {},
                       {edge(105, 5, 6).id}));
    expect_maps_as_stored(g);
    ASSERT_TRUE(commit(g, rewrites(3)));
    expect_maps_as_stored(g);
    // Edges re-put: one with new properties, its ends listed already (the
    // hub's list among them), one moved to another target.
    Edge reput = edge(2, 2, 1);
    reput.properties.emplace("w", PropertyValue::integer(2));
    ASSERT_TRUE(commit(g, {}, {reput, edge(801, 41, 7)}));
    expect_live_lists_as_stored(g);
    {
      std::shared_lock in(g.state().incoming_adjacency.mu);
      const auto& seven = g.state().incoming_adjacency.map.at(id(7));
      EXPECT_EQ(std::count_if(seven.begin(), seven.end(), [](const auto& e) { return e.edge == id(1801); }), 1);
    }
    at_close.emplace(g);
    ASSERT_TRUE(close_graph(g));
  }
  Graph g = open_directory(tmp.path());
  at_close->expect_in(g);
  expect_maps_as_stored(g);
}

size_t stored_edge_records(const Graph& g) {
  size_t n = 0;
  auto it = storage::engine_of(*g.state().storage).open_tree("edges")->iter();
  while (auto item = it.next()) n += *item ? 1 : 0;
  return n;
}

// A commit whose staging fails part way (its 30th edge fails as an
// allocation failure would) is answered with the failure and leaves nothing
// of itself: not in the maps, the label lists or the counts; later commits
// go on, the close ends, and the reopen does not redo it.
TEST(EngineAdjacencyLists, CommitFailingToStageLeavesNothingAndIsNotRedone) {
  TempDir tmp;
  std::optional<MapsAtClose> before;
  {
    ::zudizid::testing::FailingStaging failing;
    Graph g = open_directory(tmp.path(), failing.hooks());
    fill(g);
    before.emplace(g);
    const std::vector<Uuid> labelled = g.state().labels.ids("L");
    std::vector<Edge> edges;
    for (int i = 0; i < 100; ++i) edges.push_back(edge(300 + i, 1 + i % 3, 2));
    failing.fail_edge_at(30);
    auto failed = commit(g, {node(41)}, std::move(edges));
    failing.fail_edge_at(0);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().display().find("out of memory"), std::string::npos) << failed.error().display();
    before->expect_in(g);
    EXPECT_EQ(g.state().labels.ids("L"), labelled);
    EXPECT_EQ(*g.edge_count(), stored_edge_records(g));
    EXPECT_EQ(*g.edge_count(), 58u);
    EXPECT_EQ(*g.node_count(), 40u);
    expect_maps_as_stored(g);

    ASSERT_TRUE(commit(g, {node(42)}, {edge(800, 42, 1)}));
    EXPECT_EQ(*g.edge_count(), 59u);
    before.emplace(g);
    ASSERT_TRUE(close_graph(g));
  }
  Graph g = open_directory(tmp.path());
  before->expect_in(g);
  expect_maps_as_stored(g);
  EXPECT_EQ(*g.edge_count(), 59u);
  EXPECT_EQ(stored_edge_records(g), 59u);
  EXPECT_EQ(*g.node_count(), 41u);
  EXPECT_FALSE(*g.state().storage->node_exists(id(41)));
}

}  // namespace
}  // namespace zudizid::graph::testing
