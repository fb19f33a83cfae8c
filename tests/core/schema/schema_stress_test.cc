// Writers commit while readers copy the summary and force recounts: every
// copy is whole (totals equal the sums of their counts), and once the
// writers stop the kept summary equals a fresh count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "graph/schema_queries.h"
#include "schema/schema_cache.h"
#include "tests/core/graph/graph_fixture.h"

namespace zudizid::schema {
namespace {

// Flattens a summary to text so that two can be compared whatever order their containers iterate
// in: a label L0 with 12 nodes becomes the line "N L0 12", and the lines are sorted before they
// are joined. The totals are added after the sort and so stay last.
std::string sorted_counts(const SchemaInfo& s) {
  std::vector<std::string> lines;
  for (const auto& [k, n] : s.node_counts) lines.push_back("N " + k + " " + std::to_string(n));
  for (const auto& [k, n] : s.edge_counts) lines.push_back("E " + k + " " + std::to_string(n));
  for (const auto& [k, names] : s.node_properties) {
    std::vector<std::string> v(names.begin(), names.end());
    std::sort(v.begin(), v.end());
    for (const auto& name : v) lines.push_back("P " + k + " " + name);
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out + "T " + std::to_string(s.total_nodes) + " " + std::to_string(s.total_edges);
}

TEST(SchemaStress, WritersReadersAndRecounts) {
  graph::testing::TempDir dir;
  graph::Graph g = graph::testing::make_graph(dir.path());
  ASSERT_TRUE(graph::get_schema(g));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> writers, readers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      // Each writer draws the same choices in every run; the new ids and the interleaving with
      // other threads still vary.
      std::mt19937 rng(w);
      std::vector<Uuid> mine;
      for (int step = 0; step < 150; ++step) {
        std::vector<Node> nodes;
        std::vector<Edge> edges;
        std::vector<Uuid> drop;
        for (int i = 0; i < 3; ++i) {
          PropertyMap p;
          if (rng() % 2) p["k" + std::to_string(rng() % 4)] = PropertyValue::integer(i);
          nodes.push_back(Node{Uuid::new_v4(), "L" + std::to_string(rng() % 3), std::move(p), NodeKind::Individual});
        }
        // The edge runs from a node this writer committed earlier to the first new one, so writers
        // don't link or drop each other's nodes. The first step has no earlier node and adds no
        // edge.
        if (!mine.empty()) edges.push_back(Edge{Uuid::new_v4(), mine[rng() % mine.size()], nodes[0].id, "E", {}});
        if (mine.size() > 5 && rng() % 3 == 0) {
          drop.push_back(mine[rng() % mine.size()]);
          // A dropped id leaves the list at once, so no later step uses it as a source or drops it
          // again. The line below also withdraws an edge that would start at it in this same
          // commit.
          std::erase(mine, drop.back());
          if (!edges.empty() && edges[0].source == drop.back()) edges.clear();
        }
        // The ids are noted before the commit, because the nodes are moved into it.
        for (const Node& n : nodes) mine.push_back(n.id);
        EXPECT_TRUE(graph::testing::commit(g, std::move(nodes), std::move(edges), drop));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      while (!stop.load()) {
        if (r == 0) { EXPECT_TRUE(graph::rebuild_schema(g)); }
        auto s = graph::get_schema(g);
        ASSERT_TRUE(s);
        uint64_t nodes = 0, edges = 0;
        for (const auto& [k, n] : s->node_counts) nodes += n;
        for (const auto& [k, n] : s->edge_counts) edges += n;
        if (nodes != s->total_nodes || edges != s->total_edges) ++torn;
      }
    });
  }
  // The writers finish first, so the readers run alongside all of their commits. After both joins
  // nothing changes the graph, and the final comparison can be exact.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // A cache that has just been made holds no summary, so this one has to come from the graph
  // itself.
  SchemaCache fresh;
  EXPECT_EQ(sorted_counts(*graph::get_schema(g)), sorted_counts(*fresh.get_schema(g)));
}

}  // namespace
}  // namespace zudizid::schema
