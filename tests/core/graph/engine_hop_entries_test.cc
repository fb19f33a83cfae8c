// The in-memory adjacency entries carry each edge's far end and type:
// after every write path, hop_entries must say what the edge records say,
// in list order, or "unknown" where the ends were loaded as bare ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "graph/bulk_load.h"
#include "graph/close.h"
#include "commit/in_memory_undo.h"
#include "graph/open.h"
#include "adjacency_pieces_edit.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "tests/support/graph_checks.h"
#include "query/statement/execute_statement.h"

namespace zudizid::graph::testing {
namespace {

Edge typed_edge(int n, int source, int target, std::string type) {
  return Edge{id(1000 + n), id(source), id(target), std::move(type), {}};
}

// Checks every list of both sides against the edge records. `unknown_ok`:
// entries may be unknown; otherwise every entry must be known.
::testing::AssertionResult hops_match_records(const Graph& g, bool unknown_ok) {
  for (const bool outgoing : {true, false}) {
    const AdjacencyLock& side = outgoing ? g.state().outgoing_adjacency : g.state().incoming_adjacency;
    std::vector<std::pair<Uuid, std::vector<Uuid>>> lists;
    {
      std::shared_lock lock(side.mu);
      for (const auto& [node, list] : side.map) lists.emplace_back(node, storage::edge_ids(list));
    }
    for (const auto& [node, ids] : lists) {
      std::vector<HopEntry> hops;
      g.hop_entries(outgoing, node, hops);
      if (hops.size() != ids.size()) return ::testing::AssertionFailure() << "list length of " << node.to_string();
      for (size_t i = 0; i < hops.size(); ++i) {
        const HopEntry& h = hops[i];
        if (h.edge != ids[i]) return ::testing::AssertionFailure() << "list order of " << node.to_string();
        if (!h.known) {
          if (!unknown_ok) return ::testing::AssertionFailure() << "unknown entry " << h.edge.to_string();
          continue;
        }
        auto record = g.edge(h.edge);
        if (!record) return ::testing::AssertionFailure() << "known entry without record " << h.edge.to_string();
        const Uuid& here = outgoing ? record->source : record->target;
        const Uuid& far = outgoing ? record->target : record->source;
        if (here != node || h.far != far || h.type != record->edge_type) {
          return ::testing::AssertionFailure() << "entry of " << h.edge.to_string() << " in the "
                                               << (outgoing ? "outgoing" : "incoming") << " list of "
                                               << node.to_string() << " says " << h.far.to_string() << " "
                                               << h.type << ", the record " << far.to_string() << " "
                                               << record->edge_type;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

size_t unknown_entries(const Graph& g) {
  size_t n = 0;
  for (const bool outgoing : {true, false}) {
    const AdjacencyLock& side = outgoing ? g.state().outgoing_adjacency : g.state().incoming_adjacency;
    std::shared_lock lock(side.mu);
    for (const auto& [node, list] : side.map) {
      for (const auto& e : list) n += !AdjacencyEntry::known(e.load_ends());
    }
  }
  return n;
}

TEST(HopEntries, EveryWritePathKeepsTheEndsOfTheRecords) {
  TempDir dir;
  const auto path = dir.path() / "db";
  size_t unknown_at_close = 0;
  {
    Graph g = ::zudizid::testing::open_or_abort(path);
    // Commits: two types, a self-loop, a delete of an edge, a delete of a
    // node with edges on both sides, a re-put that changes an edge's type
    // and one that moves its source.
    ASSERT_TRUE(commit(g, {node(1), node(2), node(3), node(4)},
                       {typed_edge(1, 1, 2, "A"), typed_edge(2, 2, 3, "B"), typed_edge(3, 3, 3, "A"),
                        typed_edge(4, 4, 1, "B"), typed_edge(5, 1, 3, "A"), typed_edge(6, 2, 4, "A")}));
    EXPECT_TRUE(hops_match_records(g, false)) << "commit";
    std::vector<HopEntry> loop;
    g.hop_entries(true, id(3), loop);
    ASSERT_EQ(loop.size(), 1u);
    EXPECT_EQ(loop[0].far, id(3)) << "a self-loop's far end is its node";
    ASSERT_TRUE(commit(g, {}, {}, {}, {typed_edge(5, 1, 3, "A").id}));
    EXPECT_TRUE(hops_match_records(g, false)) << "edge delete";
    ASSERT_TRUE(commit(g, {}, {}, {id(4)}));
    EXPECT_TRUE(hops_match_records(g, false)) << "node delete";
    ASSERT_TRUE(commit(g, {}, {typed_edge(1, 1, 2, "C")}));
    EXPECT_TRUE(hops_match_records(g, false)) << "type changed";
    ASSERT_TRUE(commit(g, {}, {typed_edge(2, 1, 3, "B")}));
    EXPECT_TRUE(hops_match_records(g, true)) << "source moved";
    {
      std::vector<HopEntry> stale;
      g.hop_entries(true, id(2), stale);
      for (const HopEntry& h : stale) {
        if (h.edge == typed_edge(2, 1, 3, "B").id) {
          EXPECT_FALSE(h.known) << "left in its old source's list";
        }
      }
    }
    // Bulk load, in batches small enough to flush several times.
    {
      BulkLoader loader(g, 4);
      for (int n = 10; n < 30; ++n) {
        if (loader.add_node(node(n))) { ASSERT_TRUE(loader.flush_nodes()); }
      }
      for (int e = 0; e < 40; ++e) {
        if (loader.add_edge(typed_edge(100 + e, 10 + e % 20, 10 + (e * 7) % 20, e % 3 ? "X" : "Y"))) {
          ASSERT_TRUE(loader.flush_edges());
        }
      }
      ASSERT_TRUE(loader.finish());
    }
    EXPECT_TRUE(hops_match_records(g, true)) << "bulk load";
    {
      // Ids written again with other ends or types: once over a stored
      // record, once twice in one flush.
      BulkLoader loader(g, 100);
      loader.add_edge(typed_edge(100, 12, 13, "W"));
      loader.add_edge(typed_edge(101, 14, 15, "X"));
      loader.add_edge(typed_edge(150, 20, 21, "X"));
      loader.add_edge(typed_edge(150, 20, 22, "Y"));
      ASSERT_TRUE(loader.finish());
    }
    EXPECT_TRUE(hops_match_records(g, true)) << "bulk ids written again";
    unknown_at_close = unknown_entries(g);
    EXPECT_GT(unknown_at_close, 0u);
    ASSERT_TRUE(close_graph(g));
  }
  {
    // A clean close's lists come back with the ends it knew; those it did
    // not (entries of moved edges, not to be learned) stay unknown.
    Graph g = ::zudizid::testing::open_or_abort(path);
    EXPECT_TRUE(hops_match_records(g, true)) << "clean reopen";
    EXPECT_EQ(unknown_entries(g), unknown_at_close);
    for (int n : {1, 2, 3, 10, 11}) {
      ASSERT_TRUE(g.get_outgoing_edges(id(n)));
      ASSERT_TRUE(g.get_incoming_edges(id(n)));
    }
    std::vector<HopEntry> learned;
    g.hop_entries(true, id(10), learned);
    ASSERT_FALSE(learned.empty());
    for (const HopEntry& h : learned) {
      // Edge 100 moved to node 12: its entry here stays unknown.
      if (g.edge(h.edge)->source == id(10)) {
        EXPECT_TRUE(h.known) << "read, so learned";
      }
    }
    EXPECT_TRUE(hops_match_records(g, true)) << "learned";
    // Commits logged, then a drop without close: the lists stored with them
    // are current (their mark), so the next open reads them as a clean open
    // does: ids, their ends unknown until read.
    ASSERT_TRUE(commit(g, {node(5)}, {typed_edge(7, 5, 1, "D")}));
  }
  {
    Graph g = ::zudizid::testing::open_or_abort(path);
    EXPECT_TRUE(hops_match_records(g, true)) << "reopen after a crash";
    ASSERT_TRUE(close_graph(g));
  }
}

// The rows of a FIND, each as text, sorted.
std::vector<std::string> hop_rows(const Graph& g, const std::string& text) {
  auto r = query::zql::executor::execute_statement(g, text);
  if (!r || !r->query_result()) {
    ADD_FAILURE() << text << ": " << (r ? "no rows" : r.error().display());
    return {};
  }
  std::vector<std::string> rows;
  for (const auto& row : r->query_result()->rows) {
    std::string line;
    for (const auto& [key, value] : row) line += key + "=" + value.debug_string() + " ";
    rows.push_back(std::move(line));
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Hops of every kind over nodes whose lists hold no moved edge: out, in
// and both ways, typed and not, a self-loop, edges twice between one pair
// (of one type and of two), and a hop read from its far end.
const char* const kHopQueries[] = {
    "FIND count(*) FROM (a:L {name: 'n1'})-[:A]->(b)",
    "FIND b.name FROM (a:L {name: 'n1'})->(b)",
    "FIND b.name FROM (a:L {name: 'n1'})-[:B]->(b)",
    "FIND b.name FROM (a:L {name: 'n2'})<-(b)",
    "FIND b.name FROM (a:L {name: 'n2'})<-[:A]-(b)",
    "FIND b.name FROM (a:L {name: 'n3'})<->(b)",
    "FIND b.name FROM (a:L {name: 'n3'})<-[:A]->(b)",
    "FIND count(*) FROM (a:L {name: 'n3'})-[:A]->(b:L {name: 'n3'})",
    "FIND a.name FROM (a:L)-[:A]->(b:L {name: 'n2'})",
    "FIND a.name, b.name FROM (a:L)-[:C]->(b)",
};

struct HopAnswers {
  std::vector<std::vector<std::string>> rows;
  explicit HopAnswers(const Graph& g) {
    for (const char* q : kHopQueries) rows.push_back(hop_rows(g, q));
  }
};

// Every entry of nodes 1 to 7, out then in, as text ("?" when unknown):
// the type a HopEntry views lives only as long as its graph.
std::vector<std::string> every_hop_entry(const Graph& g) {
  std::vector<std::string> out;
  for (int n = 1; n <= 7; ++n) {
    for (const bool outgoing : {true, false}) {
      std::vector<HopEntry> hops;
      g.hop_entries(outgoing, id(n), hops);
      std::string line = std::to_string(n) + (outgoing ? " out:" : " in:");
      for (const HopEntry& h : hops) {
        line += " " + h.edge.to_string() + (h.known ? ">" + h.far.to_string() + ":" + std::string(h.type) : "?");
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

Node named_node(int n) { return node(n, {{"name", PropertyValue::string("n" + std::to_string(n))}}); }

// A clean close stores every end it knows with the lists: after the reopen
// each hop answers as before the close and reads no edge record, and every
// entry says what it said (known or not, far end, type, order). Graphs made
// by commits and by a bulk load; then a commit on the reopened graph (new
// node, new type, edges to stored nodes) and a close that stores the lists
// again, and a close with no write since the open, which leaves them.
TEST(HopEntries, CleanCloseKeepsTheEndsAndHopsReadNoEdgeRecord) {
  const std::vector<Edge> edges = {
      typed_edge(1, 1, 2, "A"), typed_edge(2, 1, 2, "A"), typed_edge(3, 1, 2, "B"), typed_edge(4, 1, 3, "A"),
      typed_edge(5, 3, 3, "A"), typed_edge(6, 2, 1, "B"), typed_edge(7, 4, 2, "A"), typed_edge(8, 5, 3, "C"),
      typed_edge(9, 2, 4, "A")};
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk load" : "commits");
    TempDir dir;
    const auto path = dir.path() / "db";
    std::optional<HopAnswers> before;
    std::vector<std::string> hops_before;
    std::optional<Graph> g(::zudizid::testing::open_or_abort(path));
    auto close_and_check = [&](const char* step) {
      SCOPED_TRACE(step);
      before.emplace(*g);
      hops_before = every_hop_entry(*g);
      ASSERT_TRUE(close_graph(*g));
      g.reset();
      g.emplace(::zudizid::testing::open_or_abort(path));
      const uint64_t reads = g->state().storage->edge_records_read();
      EXPECT_EQ(HopAnswers(*g).rows, before->rows);
      EXPECT_EQ(g->state().storage->edge_records_read(), reads) << "a hop read an edge record";
      EXPECT_EQ(every_hop_entry(*g), hops_before);
      EXPECT_TRUE(hops_match_records(*g, true));
    };
    std::vector<Node> nodes;
    for (int n = 1; n <= 6; ++n) nodes.push_back(named_node(n));
    if (bulk) {
      BulkLoader loader(*g, 3);
      for (Node& n : nodes) {
        if (loader.add_node(std::move(n))) { ASSERT_TRUE(loader.flush_nodes()); }
      }
      for (const Edge& e : edges) {
        if (loader.add_edge(e)) { ASSERT_TRUE(loader.flush_edges()); }
      }
      ASSERT_TRUE(loader.finish());
    } else {
      ASSERT_TRUE(commit(*g, nodes, edges));
    }
    // Edge 9 moves to node 5: node 4's incoming entry of it is not to be
    // learned, before the close and after.
    ASSERT_TRUE(commit(*g, {}, {typed_edge(9, 2, 5, "A")}));
    EXPECT_EQ(unknown_entries(*g), 1u);
    close_and_check("first close");
    EXPECT_EQ(unknown_entries(*g), 1u);
    ASSERT_TRUE(commit(*g, {named_node(7)}, {typed_edge(10, 7, 1, "D"), typed_edge(11, 2, 7, "A"), typed_edge(12, 1, 2, "A")}));
    EXPECT_TRUE(hops_match_records(*g, true)) << "a commit after the open";
    close_and_check("close after a commit");
    close_and_check("close with no write");
    EXPECT_EQ(unknown_entries(*g), 1u);
    ASSERT_TRUE(close_graph(*g));
  }
}

// Pieces of the first format (edge ids alone) load with every end unknown
// and answer alike, reading edge records to learn the ends; the next close
// stores them in the current format with what was learned.
TEST(HopEntries, FirstFormatPiecesLoadWithEndsUnknown) {
  TempDir dir;
  const auto path = dir.path() / "db";
  std::optional<HopAnswers> before;
  {
    Graph g = ::zudizid::testing::open_or_abort(path);
    std::vector<Node> nodes;
    for (int n = 1; n <= 6; ++n) nodes.push_back(named_node(n));
    ASSERT_TRUE(commit(g, nodes,
                       {typed_edge(1, 1, 2, "A"), typed_edge(2, 1, 2, "A"), typed_edge(3, 1, 2, "B"),
                        typed_edge(4, 1, 3, "A"), typed_edge(5, 3, 3, "A"), typed_edge(6, 2, 1, "B"),
                        typed_edge(7, 4, 2, "A"), typed_edge(8, 5, 3, "C")}));
    before.emplace(g);
    ASSERT_TRUE(close_graph(g));
    const kelm::Tree& t = storage::engine_of(*g.state().storage).default_tree();
    store_first_format(t);
    // The sign that the pieces were read: node 2's "idx:out:" key is gone.
    ASSERT_TRUE(t.remove(storage::keys::out_adjacency(id(2))));
    ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
  }
  size_t unknown_at_close = 0;
  {
    Graph g = ::zudizid::testing::open_or_abort(path);
    EXPECT_EQ(unknown_entries(g), 16u);
    EXPECT_EQ(g.state().outgoing_adjacency.map.count(id(2)), 1u) << "read from the pieces";
    EXPECT_EQ(HopAnswers(g).rows, before->rows);
    EXPECT_GT(g.state().storage->edge_records_read(), 0u);
    EXPECT_TRUE(hops_match_records(g, true));
    unknown_at_close = unknown_entries(g);
    EXPECT_LT(unknown_at_close, 16u);
    ASSERT_TRUE(close_graph(g));
  }
  Graph g = ::zudizid::testing::open_or_abort(path);
  EXPECT_EQ(unknown_entries(g), unknown_at_close);
  EXPECT_EQ(HopAnswers(g).rows, before->rows);
  EXPECT_TRUE(hops_match_records(g, true));
}

// A staged run taken back restores every entry, ends included, exactly.
TEST(HopEntries, StagedRunTakenBackRestoresTheEntries) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  ASSERT_TRUE(commit(g, {node(1), node(2), node(3)},
                     {typed_edge(1, 1, 2, "A"), typed_edge(2, 2, 3, "A"), typed_edge(3, 3, 1, "B")}));
  transaction::CommitWrites run;
  run.tx_id = 70;
  run.edges = {typed_edge(1, 1, 2, "Z"), typed_edge(3, 2, 1, "B"), typed_edge(4, 3, 3, "C")};
  run.deleted_edges = {{typed_edge(2, 2, 3, "A").id, typed_edge(2, 2, 3, "A")}};
  const AdjacencyMap out_before = g.state().outgoing_adjacency.map, in_before = g.state().incoming_adjacency.map;
  {
    std::lock_guard lock(g.committer().commit_lock());
    const uint64_t t = g.next_timestamp().fetch_add(1);
    std::vector<transaction::LoggedCommit> commits{{&run, t}};
    auto staged = g.committer().stage_commits(commits);
    ASSERT_TRUE(staged);
    EXPECT_NE(g.state().outgoing_adjacency.map, out_before);
    g.committer().drop_staged(std::move(staged));
  }
  EXPECT_EQ(g.state().outgoing_adjacency.map, out_before);
  EXPECT_EQ(g.state().incoming_adjacency.map, in_before);
  EXPECT_TRUE(hops_match_records(g, false));
}

// A read of one type is the whole list less the known entries of other
// types: the same entries in the same order, each with its position in the
// whole list, and every entry whose ends are unknown whatever its type
// (only its record says it). Lists loaded as bare ids (the first format),
// some then learned whole, some an entry in two, one left unknown; a type
// the open has not seen yet, and one no edge has. Learning the ends at the
// positions a typed read gives teaches the whole list what its records say.
TEST(HopEntries, ATypedReadIsTheWholeListLessKnownEntriesOfOtherTypes) {
  const char* const types[] = {"A", "B", "C", "Nope"};
  // Kept from read to read: a type first read before it has a number is
  // found once it has one.
  std::vector<HopType> kept(std::begin(types), std::end(types));
  TempDir dir;
  const auto path = dir.path() / "db";
  {
    Graph g = ::zudizid::testing::open_or_abort(path);
    std::vector<Node> nodes;
    for (int n = 1; n <= 5; ++n) nodes.push_back(named_node(n));
    ASSERT_TRUE(commit(g, nodes,
                       {typed_edge(1, 1, 2, "A"), typed_edge(2, 1, 2, "B"), typed_edge(3, 1, 2, "A"),
                        typed_edge(4, 1, 3, "C"), typed_edge(5, 1, 1, "B"), typed_edge(6, 1, 4, "A"),
                        typed_edge(7, 2, 1, "C"), typed_edge(8, 3, 1, "A"), typed_edge(9, 4, 1, "B"),
                        typed_edge(10, 2, 3, "B"), typed_edge(11, 3, 2, "A"), typed_edge(12, 4, 2, "C"),
                        typed_edge(13, 2, 4, "A"), typed_edge(14, 3, 4, "B"), typed_edge(15, 4, 4, "C")}));
    ASSERT_TRUE(close_graph(g));
    const kelm::Tree& t = storage::engine_of(*g.state().storage).default_tree();
    store_first_format(t);
    ASSERT_TRUE(t.remove(storage::keys::out_adjacency(id(2))));
    ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
  }
  Graph g = ::zudizid::testing::open_or_abort(path);
  ASSERT_EQ(unknown_entries(g), 30u);
  EXPECT_FALSE(g.state().adjacency_names->types.find("A")) << "no type is known before an entry is learned";
  // Typed reads of every list of nodes 1 to 6 (6 has none), each against
  // the unfiltered read of the same list.
  auto expect_typed_reads_as_whole = [&](const char* step) {
    SCOPED_TRACE(step);
    for (int n = 1; n <= 6; ++n) {
      for (const bool outgoing : {true, false}) {
        std::vector<HopEntry> whole;
        g.hop_entries(outgoing, id(n), whole);
        for (size_t t = 0; t < std::size(types); ++t) {
          const char* type = types[t];
          SCOPED_TRACE(std::to_string(n) + (outgoing ? " out " : " in ") + type);
          std::vector<HopEntry> typed;
          g.hop_entries(outgoing, id(n), typed, &kept[t]);
          std::vector<HopEntry> fresh;
          const HopType once(type);
          g.hop_entries(outgoing, id(n), fresh, &once);
          ASSERT_EQ(fresh.size(), typed.size()) << "a kept type reads as a fresh one";
          size_t k = 0;
          for (size_t i = 0; i < whole.size(); ++i) {
            const HopEntry& w = whole[i];
            EXPECT_EQ(w.at, i);
            if (w.known && w.type != type) continue;
            ASSERT_LT(k, typed.size()) << "entry " << i << " missing";
            const HopEntry& h = typed[k++];
            EXPECT_EQ(h.edge, w.edge);
            EXPECT_EQ(h.known, w.known);
            EXPECT_EQ(h.at, i);
            if (!w.known) continue;
            EXPECT_EQ(h.far, w.far);
            EXPECT_EQ(h.type, w.type);
            EXPECT_EQ(h.far_number, w.far_number);
          }
          EXPECT_EQ(k, typed.size()) << "entries beyond the whole list's";
        }
      }
    }
  };
  expect_typed_reads_as_whole("every end unknown");
  // Node 1's outgoing list learned whole, node 2's incoming one and node
  // 4's outgoing one an entry in two; the rest stays unknown.
  ASSERT_TRUE(g.get_outgoing_edges(id(1)));
  for (const auto& [node, outgoing] : {std::pair{2, false}, std::pair{4, true}}) {
    std::vector<HopEntry> whole;
    g.hop_entries(outgoing, id(node), whole);
    for (size_t i = 0; i < whole.size(); i += 2) g.learn_edge_ends(*g.edge(whole[i].edge), outgoing, i);
  }
  const size_t mixed = unknown_entries(g);
  ASSERT_GT(mixed, 0u);
  ASSERT_LT(mixed, 30u - 6u);
  EXPECT_TRUE(g.state().adjacency_names->types.find("A"));
  expect_typed_reads_as_whole("some ends learned");
  // Hops answer as the records say, whatever the entries know.
  TempDir fresh_dir;
  {
    Graph fresh = ::zudizid::testing::open_or_abort(fresh_dir.path() / "db");
    ASSERT_TRUE(commit(fresh, [&] {
      std::vector<Node> nodes;
      for (int n = 1; n <= 5; ++n) nodes.push_back(named_node(n));
      return nodes;
    }(), *g.state().storage->scan_edges()));
    EXPECT_EQ(HopAnswers(g).rows, HopAnswers(fresh).rows);
  }
  // What the hops read taught the lists; the rest is taught type by type,
  // each entry at the position a read of its type gave.
  EXPECT_TRUE(hops_match_records(g, true));
  for (const char* type : types) {
    for (int n = 1; n <= 5; ++n) {
      for (const bool outgoing : {true, false}) {
        std::vector<HopEntry> typed;
        const HopType read(type);
        g.hop_entries(outgoing, id(n), typed, &read);
        for (const HopEntry& h : typed) {
          if (h.known) continue;
          auto record = g.edge(h.edge);
          ASSERT_TRUE(record);
          if (record->edge_type == type) g.learn_edge_ends(*record, outgoing, h.at);
        }
      }
    }
  }
  EXPECT_EQ(unknown_entries(g), 0u);
  EXPECT_TRUE(hops_match_records(g, false));
  expect_typed_reads_as_whole("every end learned");
}

}  // namespace
}  // namespace zudizid::graph::testing
