// The graph's schema summary follows every write without a recount: after
// each step of a random run of commits and single writes (new, replaced,
// relabelled and deleted nodes, new, re-put and deleted edges, self-loops,
// deletes that take edges with them, refused commits) it equals a fresh
// count of the store, and the store count read in parallel ranges equals the
// full scans' count, order of first appearance included.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "common/log.h"
#include "graph/schema_queries.h"
#include "schema/schema_cache.h"
#include "schema/store_scan.h"
#include "tests/core/graph/graph_fixture.h"

namespace zudizid::schema {
namespace {

using graph::testing::TempDir;

std::string text(SchemaInfo s, bool sort_kinds) {
  if (sort_kinds) {
    std::sort(s.node_labels.begin(), s.node_labels.end());
    std::sort(s.edge_types.begin(), s.edge_types.end());
  }
  std::ostringstream out;
  auto side = [&](const char* tag, const auto& kinds, const auto& counts, const auto& props) {
    for (const auto& k : kinds) {
      std::vector<std::string> names(props.at(k).begin(), props.at(k).end());
      std::sort(names.begin(), names.end());
      out << tag << ' ' << k << ' ' << counts.at(k);
      for (const auto& n : names) out << ' ' << n;
      out << '\n';
    }
    EXPECT_EQ(kinds.size(), counts.size());
  };
  side("N", s.node_labels, s.node_counts, s.node_properties);
  side("E", s.edge_types, s.edge_counts, s.edge_properties);
  out << "T " << s.total_nodes << ' ' << s.total_edges << '\n';
  return out.str();
}

int rebuilds(const log::ScopedCapture& cap) {
  auto r = cap.records();
  return int(std::count_if(r.begin(), r.end(),
                           [](const log::Record& x) { return x.message == "Rebuilding schema from graph..."; }));
}

TEST(SchemaFollowsWrites, RandomWritesMatchAFreshCount) {
  TempDir dir;
  graph::Graph g = graph::testing::make_graph(dir.path());
  std::mt19937 rng(63);
  const char* labels[] = {"A", "B", "C"};
  const char* types[] = {"E", "F"};
  const char* names[] = {"p", "q", "r"};
  auto props = [&] {
    PropertyMap m;
    for (const char* n : names) {
      if (rng() % 3 == 0) m[n] = PropertyValue::integer(rng() % 5);
    }
    return m;
  };
  std::vector<Uuid> nodes, edges;
  auto some = [&](const std::vector<Uuid>& from) { return from[rng() % from.size()]; };

  log::ScopedCapture cap;
  ASSERT_TRUE(graph::get_schema(g));  // the one count
  for (int step = 0; step < 150; ++step) {
    std::vector<Node> put;
    std::vector<Edge> put_edges;
    std::vector<Uuid> drop_nodes, drop_edges;
    if (rng() % 4 == 0 && nodes.size() > 4) drop_nodes.push_back(some(nodes));  // one that exists
    for (int i = 0; i < 1 + int(rng() % 3); ++i) {
      const bool reuse = !nodes.empty() && rng() % 3 == 0;  // a replaced, maybe relabelled node
      const Uuid id = reuse ? some(nodes) : Uuid::new_v4();
      if (!reuse) nodes.push_back(id);
      put.push_back(Node{id, labels[rng() % 3], props(), NodeKind::Individual});
    }
    for (int i = 0; i < int(rng() % 3) && nodes.size() > 1; ++i) {
      const bool reuse = !edges.empty() && rng() % 4 == 0;  // a re-put edge, maybe of another type
      const Uuid id = reuse ? some(edges) : Uuid::new_v4();
      if (!reuse) edges.push_back(id);
      const Uuid from = some(nodes);
      put_edges.push_back(Edge{id, from, rng() % 5 == 0 ? from : some(nodes), types[rng() % 2], props()});
    }
    if (rng() % 4 == 0 && !edges.empty()) {
      const Uuid e = some(edges);
      if (g.edge(e)) drop_edges.push_back(e);  // not gone with a node already
    }
    // A node deleted in the same commit as its new edges would refuse it.
    std::erase_if(put_edges, [&](const Edge& e) {
      return std::count(drop_nodes.begin(), drop_nodes.end(), e.source) ||
             std::count(drop_nodes.begin(), drop_nodes.end(), e.target);
    });
    std::erase_if(put, [&](const Node& n) { return std::count(drop_nodes.begin(), drop_nodes.end(), n.id); });
    if (rng() % 5 == 0) {
      // The same through single writes, outside a transaction.
      for (const Node& n : put) ASSERT_TRUE(g.submit_write(graph::WriteOp{graph::WriteOp::PutNode{n}}));
      for (const Edge& e : put_edges) ASSERT_TRUE(g.submit_write(graph::WriteOp{graph::WriteOp::PutEdge{e, 1}}));
      for (const Uuid& d : drop_nodes) ASSERT_TRUE(g.submit_write(graph::WriteOp{graph::WriteOp::DeleteNode{d}}));
    } else {
      auto committed = graph::testing::commit(g, put, put_edges, drop_nodes, drop_edges);
      ASSERT_TRUE(committed) << step << ": " << committed.error().display();
    }
    for (const Uuid& d : drop_nodes) std::erase(nodes, d);
    if (rng() % 10 == 0) {
      // Refused before anything is logged: an edge to a node that is not there.
      EXPECT_FALSE(graph::testing::commit(g, {}, {Edge{Uuid::new_v4(), some(nodes), Uuid::new_v4(), "E", {}}}));
    }
    auto followed = graph::get_schema(g);
    ASSERT_TRUE(followed);
    SchemaCache fresh;
    auto counted = fresh.get_schema(g);
    ASSERT_TRUE(counted);
    ASSERT_EQ(text(*followed, true), text(*counted, true)) << "step " << step;
  }
  EXPECT_EQ(rebuilds(cap), 1 + 150);  // the first count, and each step's fresh one

  // The parallel store count gives what the full scans give, in their order.
  SchemaCache scanned([&] { return tally_store(*g.state().storage); });
  SchemaCache fresh;
  EXPECT_EQ(text(*scanned.get_schema(g), false), text(*fresh.get_schema(g), false));
}

TEST(SchemaFollowsWrites, KeptCountsForPlanningNeedNoScan) {
  TempDir dir;
  graph::Graph g = graph::testing::make_graph(dir.path());
  std::vector<Node> people;
  for (int i = 0; i < 30; ++i) people.push_back(Node{Uuid::new_v4(), "Person", {}, NodeKind::Individual});
  ASSERT_TRUE(graph::testing::commit(g, people));
  // Not counted yet: no figure, and asking counts nothing.
  EXPECT_EQ(graph::kept_label_count(g, "Person"), std::nullopt);
  EXPECT_EQ(graph::kept_total_nodes(g), std::nullopt);
  EXPECT_TRUE(g.state().schema_cache->needs_rebuild());
  ASSERT_TRUE(graph::get_schema(g));
  ASSERT_TRUE(graph::testing::commit(g, {}, {}, {people[0].id, people[1].id}));
  EXPECT_EQ(graph::kept_label_count(g, "Person"), 28u);
  EXPECT_EQ(graph::kept_label_count(g, "Nobody"), 0u);
  EXPECT_EQ(graph::kept_total_nodes(g), 28u);
  g.state().schema_cache->invalidate();  // as a bulk load does
  EXPECT_EQ(graph::kept_label_count(g, "Person"), std::nullopt);
}

}  // namespace
}  // namespace zudizid::schema
