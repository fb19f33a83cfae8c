// The in-memory adjacency entries carry each edge's far end and type:
// after every write path, hop_entries must say what the edge records say,
// in list order, or "unknown" where the ends were loaded as bare ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "graph/bulk_load.h"
#include "graph/close.h"
#include "commit/in_memory_undo.h"
#include "graph/open.h"
#include "graph_fixture.h"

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

Graph opened(const std::filesystem::path& dir) {
  auto g = open_graph(dir, Profile::Default);
  if (!g) {
    ADD_FAILURE() << g.error().display();
    std::abort();
  }
  return std::move(*g);
}

TEST(HopEntries, EveryWritePathKeepsTheEndsOfTheRecords) {
  TempDir dir;
  const auto path = dir.path() / "db";
  {
    Graph g = opened(path);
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
    ASSERT_TRUE(close_graph(g));
  }
  {
    // A clean close's lists come back as ids: unknown until a read of the
    // records learns them.
    Graph g = opened(path);
    EXPECT_TRUE(hops_match_records(g, true)) << "clean reopen";
    EXPECT_GT(unknown_entries(g), 0u);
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
    Graph g = opened(path);
    EXPECT_TRUE(hops_match_records(g, true)) << "reopen after a crash";
    ASSERT_TRUE(close_graph(g));
  }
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

}  // namespace
}  // namespace zudizid::graph::testing
