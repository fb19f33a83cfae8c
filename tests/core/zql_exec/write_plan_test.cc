// The match part of UPDATE and DELETE through one hop runs the plan FIND's
// hop runs: a write changes exactly the nodes or edges the equivalent FIND
// matches (on the planned and the plain road, with and without indexes),
// and a hop seeded at its far end reads only what can match there. Every
// pattern, FIND's and a write's, is planned before the statement reads
// anything: running the plan plans nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "graph/close.h"
#include "graph/open.h"
#include "query/statement/execute_statement.h"
#include "query/executor/paths/record_needs.h"
#include "query/parser/build_statement.h"
#include "query/planner/pattern_seed.h"
#include "tests/core/graph/graph_fixture.h"
#include "tests/support/graph_checks.h"
#include "tests/support/temp_dir.h"

namespace zudizid::query::zql::executor {
namespace {

using PV = PropertyValue;
using Ids = std::set<std::string>;

// The mixed graph of graph_fixture.h, drawn from seed 78.
void fill(const graph::Graph& g) { ASSERT_TRUE(graph::testing::commit_mixed_graph(g, 78)); }

class WritePlan : public ::testing::Test {
 protected:
  // A fresh graph for each statement: the writes of one never meet another.
  void open(bool indexed) {
    close();
    auto g = graph::open_in_memory(graph::Profile::Default);
    ASSERT_TRUE(g) << g.error().display();
    graph_.emplace(std::move(*g));
    fill(*graph_);
    if (indexed) {
      for (const char* text : {"CREATE INDEX ON L(name)", "CREATE INDEX ON M(name)", "CREATE INDEX ON M(k)",
                               "CREATE INDEX ON L(k) TYPE btree"}) {
        ASSERT_TRUE(execute_statement(*graph_, text)) << text;
      }
    }
  }
  void close() {
    if (graph_) (void)graph::close_graph(*graph_);
    graph_.reset();
  }
  void TearDown() override { close(); }

  StatementResult run(std::string_view text, bool naive, uint64_t* pulled = nullptr) {
    auto stmt = parser::parse_statement(text);
    EXPECT_TRUE(stmt) << text;
    QueryContext context(graph_->clone());
    context.force_naive_plan = naive;
    auto r = execute_parsed(context, std::move(*stmt));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    if (pulled != nullptr) *pulled = context.hop_bindings_pulled;
    return r ? std::move(*r) : StatementResult::message("failed");
  }

  // The id texts of every column of FIND's rows.
  Ids found(const std::string& find) {
    Ids out;
    auto r = run(find, false);
    if (r.query_result() == nullptr) return out;
    for (const Row& row : r.query_result()->rows)
      for (const auto& [key, value] : row) out.insert(value.as_string());
    EXPECT_FALSE(out.empty()) << find << ": an empty match shows nothing";
    return out;
  }

  // The ids of the nodes or edges holding `property`.
  Ids marked(const std::string& property) {
    Ids out;
    auto nodes = graph_->scan_current_nodes();
    EXPECT_TRUE(nodes);
    for (const Node& n : *nodes)
      if (n.properties.contains(property)) out.insert(n.id.to_string());
    for (const Edge& e : edge_list())
      if (e.properties.contains(property)) out.insert(e.id.to_string());
    return out;
  }

  std::vector<Edge> edge_list() {
    std::vector<Edge> out;
    auto nodes = graph_->scan_current_nodes();
    EXPECT_TRUE(nodes);
    for (const Node& n : *nodes) {
      auto edges = graph_->get_outgoing_edges(n.id);
      EXPECT_TRUE(edges);
      out.insert(out.end(), edges->begin(), edges->end());
    }
    return out;
  }
  Ids edge_ids() {
    Ids out;
    for (const Edge& e : edge_list()) out.insert(e.id.to_string());
    return out;
  }

  std::optional<graph::Graph> graph_;
};

// A write and the FIND that matches what it changes: its columns are the
// ids of the assigned nodes or edges (UPDATE) or of the edges (DELETE).
struct WriteAndFind {
  const char* write;
  const char* find;
};

const WriteAndFind kPlannedUpdates[] = {
    // Seeded at the far end by its map, by WHERE, by an index on either.
    {"UPDATE (a:L)-[:R]->(b:M {name: 'n3'}) SET a.mk = 1", "FIND a.id FROM (a:L)-[:R]->(b:M {name: 'n3'})"},
    {"UPDATE (a)-[:R]->(b) SET a.mk = 1 WHERE b.name = 'n7'", "FIND a.id FROM (a)-[:R]->(b) WHERE b.name = 'n7'"},
    {"UPDATE (a)-[:R]->(b:M) SET b.mk = b.k WHERE b.k = 1 AND a.k >= 0",
     "FIND b.id FROM (a)-[:R]->(b:M) WHERE b.k = 1 AND a.k >= 0"},
    // Incoming, the assignment on the far end.
    {"UPDATE (a:L)<-[:S]-(b:M {k: 0}) SET b.mk = true", "FIND b.id FROM (a:L)<-[:S]-(b:M {k: 0})"},
    // Both ends; a start seed by its map.
    {"UPDATE (a:L {k: 1})-[:R]->(b) SET a.mk = 1, b.mk = 2", "FIND a.id, b.id FROM (a:L {k: 1})-[:R]->(b)"},
    // Edges: seeded at either end, WHERE on the edge, on both nodes.
    {"UPDATE (a)-[r:R]->(b {k: 2}) SET r.mk = 2 WHERE a.k = 1", "FIND r.id FROM (a)-[r:R]->(b {k: 2}) WHERE a.k = 1"},
    {"UPDATE (a:L)-[r:S]->(b) SET r.mk = r.w + 1 WHERE r.w >= 1 AND b.k < 3",
     "FIND r.id FROM (a:L)-[r:S]->(b) WHERE r.w >= 1 AND b.k < 3"},
    {"UPDATE (a)-[r]->(b:M) SET r.mk = 1 WHERE a.name = 'n4' OR a.name = 'n8'",
     "FIND r.id FROM (a)-[r]->(b:M) WHERE a.name = 'n4' OR a.name = 'n8'"},
    // A window picks the bindings FIND's window picks.
    {"UPDATE (a)-[r:R]->(b:M) SET r.mk = 1 LIMIT 4 OFFSET 2", "FIND r.id FROM (a)-[r:R]->(b:M) LIMIT 4 OFFSET 2"},
    {"UPDATE (a)-[r:R]->(b {name: 'n6'}) SET r.mk = 1 LIMIT 2", "FIND r.id FROM (a)-[r:R]->(b {name: 'n6'}) LIMIT 2"},
    // Both ways keeps its own road.
    {"UPDATE (a)<-[r:R]->(b {name: 'n3'}) SET r.mk = 1", "FIND r.id FROM (a)<-[r:R]->(b {name: 'n3'})"},
};

const WriteAndFind kPlannedDeletes[] = {
    {"DELETE (a:L)-[r:S]->(b) WHERE a.k = 2", "FIND r.id FROM (a:L)-[r:S]->(b) WHERE a.k = 2"},
    {"DELETE (a)-[r:R]->(b:M {k: 0})", "FIND r.id FROM (a)-[r:R]->(b:M {k: 0})"},
    {"DELETE (a)-[r:R]->(b:M) WHERE b.name = 'n9' AND r.w = 1", "FIND r.id FROM (a)-[r:R]->(b:M) WHERE b.name = 'n9' AND r.w = 1"},
    // The edge unnamed: WHERE reads it through another name.
    {"DELETE (a)-[:R]->(b {name: 'n0'}) WHERE e.w <= 1", "FIND r.id FROM (a)-[r:R]->(b {name: 'n0'}) WHERE r.w <= 1"},
    {"DELETE (a)<-[r:S]-(b) WHERE a.k = 1", "FIND r.id FROM (a)<-[r:S]-(b) WHERE a.k = 1"},
};

TEST_F(WritePlan, UpdateChangesWhatFindMatches) {
  for (const bool indexed : {false, true}) {
    for (const bool naive : {false, true}) {
      for (const auto& [write, find] : kPlannedUpdates) {
        SCOPED_TRACE(fmt::format("{} (indexed {}, naive {})", write, indexed, naive));
        open(indexed);
        const Ids expected = found(find);
        run(write, naive);
        EXPECT_EQ(marked("mk"), expected);
      }
    }
  }
}

TEST_F(WritePlan, DeleteRemovesWhatFindMatches) {
  for (const bool indexed : {false, true}) {
    for (const bool naive : {false, true}) {
      for (const auto& [write, find] : kPlannedDeletes) {
        SCOPED_TRACE(fmt::format("{} (indexed {}, naive {})", write, indexed, naive));
        open(indexed);
        const Ids expected = found(find);
        const Ids before = edge_ids();
        const StatementResult r = run(write, naive);
        ASSERT_TRUE(r.write_summary());
        EXPECT_EQ(r.write_summary()->edges_deleted, expected.size());
        Ids gone;
        for (const auto& id : before)
          if (!edge_ids().contains(id)) gone.insert(id);
        EXPECT_EQ(gone, expected);
      }
    }
  }
}

// A hop whose far end is narrow is read from there: the bindings pulled
// are the matches, where the first node's label scan pulls every edge.
TEST_F(WritePlan, FarEndSeedReadsOnlyWhatCanMatch) {
  open(false);
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  for (int i = 100; i < 400; ++i) nodes.push_back(graph::testing::node(i, {{"name", PV::string(fmt::format("p{}", i))}}));
  for (int s = 0; s < 2; ++s) {
    Node hub = graph::testing::node(900 + s, {{"name", PV::string(s == 0 ? "shells" : "games")}});
    hub.label = "Section";
    nodes.push_back(std::move(hub));
  }
  // Every tenth package is in "shells".
  for (int i = 100; i < 400; ++i) {
    Edge e = graph::testing::edge(1000 + i, i, i % 10 == 0 ? 900 : 901);
    e.edge_type = "IN_SECTION";
    edges.push_back(std::move(e));
  }
  ASSERT_TRUE(graph::testing::commit(*graph_, std::move(nodes), std::move(edges)));
  // The far end's test in WHERE: the plain road tests it after the hop.
  const std::string update = "UPDATE (p:L)-[:IN_SECTION]->(s:Section) SET p.tag = 'shell' WHERE s.name = 'shells'";
  const std::string remove = "DELETE (p:L)-[r:IN_SECTION]->(s:Section) WHERE s.name = 'games' AND p.name = 'p101'";
  uint64_t planned = 0;
  uint64_t plain = 0;
  EXPECT_EQ(run(update, false, &planned).write_summary()->nodes_updated, 30u);
  EXPECT_EQ(planned, 30u);
  EXPECT_EQ(run(update, true, &plain).write_summary()->nodes_updated, 30u);
  EXPECT_EQ(plain, 300u);
  EXPECT_EQ(run(remove, false, &planned).write_summary()->edges_deleted, 1u);
  EXPECT_EQ(planned, 1u);
  run("CREATE INDEX ON L(name)", false);
  EXPECT_EQ(run(remove, false, &planned).write_summary()->edges_deleted, 0u);  // gone already
  EXPECT_EQ(planned, 0u);
}

// The seed of each pattern, and what the statement reads of its elements,
// are decided before the plan runs (before_plan_runs); the run makes no
// seed choice and walks no clause for its reads.
TEST_F(WritePlan, RunningThePlanPlansNothing) {
  open(true);
  const char* statements[] = {
      "FIND b.name FROM (a:L)-[:R]->(b:M) WHERE a.name = 'n3'",
      "FIND count(*) FROM (a:L)-[:R]->(b)",
      "FIND b.k, count(*) FROM (a:L)-[:R]->(b:M) GROUP BY b.k",
      "FIND a.name FROM (a:L)-[:R]->(b)-[:S]->(c {name: 'n7'})",
      "FIND a.name, c.name FROM (a:L)-[:R]->(b), (b)-[:S]->(c)",
      "UPDATE (a:L)-[:R]->(b:M {name: 'n3'}) SET a.mk = 1",
      "UPDATE (a)-[r:S]->(b) SET r.mk = 2 WHERE a.k = 1",
      "DELETE (a)-[r:R]->(b:M) WHERE b.name = 'n9'",
  };
  for (const char* text : statements) {
    SCOPED_TRACE(text);
    const uint64_t seeds_before = planner::pattern_seeds_planned_for_test();
    const uint64_t reads_before = pattern_reads_for_test();
    uint64_t runs = 0;
    uint64_t seeds_at_run = 0;
    uint64_t reads_at_run = 0;
    auto stmt = parser::parse_statement(text);
    ASSERT_TRUE(stmt);
    QueryContext context(graph_->clone());
    context.before_plan_runs = [&] {
      ++runs;
      seeds_at_run = planner::pattern_seeds_planned_for_test();
      reads_at_run = pattern_reads_for_test();
    };
    auto r = execute_parsed(context, std::move(*stmt));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(runs, 1u);
    EXPECT_GT(seeds_at_run, seeds_before);
    EXPECT_GT(reads_at_run, reads_before);
    EXPECT_EQ(planner::pattern_seeds_planned_for_test(), seeds_at_run);
    EXPECT_EQ(pattern_reads_for_test(), reads_at_run);
  }
}

// Statements that move many nodes from one value to another change long
// stored property lists id by id, several lists in one commit: after each,
// and after a reopen, every stored list holds exactly the nodes a scan finds
// with its value, once each, and the indexes and counts answer as a scan.
TEST(WriteLists, PropertyListsAfterManyMovesAnswerAsScan) {
  ::zudizid::testing::TempDir tmp("zudizid-write-lists");
  const std::filesystem::path dir = tmp.path();
  const int kNodes = 300;
  auto expect_lists_as_scan = [&](graph::Graph& g, const std::string& when) {
    SCOPED_TRACE(when);
    auto nodes = g.scan_current_nodes();
    ASSERT_TRUE(nodes);
    std::map<std::string, std::multiset<Uuid>> by_tag;
    for (const Node& n : *nodes)
      if (auto it = n.properties.find("tag"); it != n.properties.end()) by_tag[it->second.as_string()].insert(n.id);
    for (int v = 0; v < 10; ++v) {
      const std::string tag = fmt::format("t{}", v);
      auto listed = g.state().storage->property_index_ids("tag", PV::string(tag));
      ASSERT_TRUE(listed) << listed.error().display();
      EXPECT_EQ(std::multiset<Uuid>(listed->begin(), listed->end()), by_tag[tag]) << tag;
    }
  };
  {
    auto g = graph::open_graph(dir, graph::Profile::Default);
    ASSERT_TRUE(g) << g.error().display();
    ASSERT_TRUE(execute_statement(*g, "CREATE INDEX ON L(tag)"));
    ASSERT_TRUE(execute_statement(*g, "CREATE INDEX ON L(k) TYPE btree"));
    std::vector<Node> nodes;
    std::vector<Edge> edges;
    // Six values of 50 nodes each; section "a" holds every node, "b" every third.
    for (int i = 0; i < kNodes; ++i)
      nodes.push_back(graph::testing::node(100 + i, {{"tag", PV::string(fmt::format("t{}", i % 6))}, {"k", PV::integer(i)}}));
    for (int s = 0; s < 2; ++s) {
      Node section = graph::testing::node(900 + s, {{"name", PV::string(s == 0 ? "a" : "b")}});
      section.label = "Section";
      nodes.push_back(std::move(section));
    }
    for (int i = 0; i < kNodes; ++i) {
      for (int s = 0; s < 2; ++s) {
        if (s == 1 && i % 3 != 0) continue;
        Edge e = graph::testing::edge(2 * i + s, 100 + i, 900 + s);
        e.edge_type = "IN_SECTION";
        edges.push_back(std::move(e));
      }
    }
    ASSERT_TRUE(graph::testing::commit(*g, std::move(nodes), std::move(edges)));
    const struct {
      const char* text;
      uint64_t updated;
    } steps[] = {
        // Six long lists emptied into a seventh in one commit.
        {"UPDATE (p:L)-[:IN_SECTION]->(s:Section {name: 'a'}) SET p.tag = 't6'", kNodes},
        // A third moved away, the rest kept.
        {"UPDATE (p:L)-[:IN_SECTION]->(s:Section {name: 'b'}) SET p.tag = 't7'", kNodes / 3},
        // Back and forth between two values, by a node pattern and WHERE.
        {"UPDATE (p:L) SET p.tag = 't8' WHERE p.k < 200", 200},
        {"UPDATE (p:L) SET p.tag = 't6' WHERE p.k >= 150 AND p.k < 250", 100},
        {"UPDATE (p:L)-[:IN_SECTION]->(s:Section {name: 'b'}) SET p.tag = 't9' WHERE p.k >= 90", 70},
    };
    for (const auto& step : steps) {
      auto r = execute_statement(*g, step.text);
      ASSERT_TRUE(r) << step.text << ": " << r.error().display();
      ASSERT_TRUE(r->write_summary());
      EXPECT_EQ(r->write_summary()->nodes_updated, step.updated) << step.text;
      expect_lists_as_scan(*g, step.text);
    }
    auto removed = execute_statement(*g, "DELETE (p:L)-[r:IN_SECTION]->(s:Section {name: 'b'}) WHERE p.k < 150");
    ASSERT_TRUE(removed && removed->write_summary());
    EXPECT_EQ(removed->write_summary()->edges_deleted, 50u);
    ::zudizid::testing::expect_graph_answers_as_scan(*g);
    ASSERT_TRUE(graph::close_graph(*g));
  }
  auto g = graph::open_graph(dir, graph::Profile::Default);
  ASSERT_TRUE(g) << g.error().display();
  expect_lists_as_scan(*g, "reopened");
  EXPECT_EQ(::zudizid::testing::zql_count(*g, "FIND count(*) FROM (p:L)-[:IN_SECTION]->(s:Section {name: 'b'})"), 50);
  ::zudizid::testing::expect_graph_answers_as_scan(*g);
  ASSERT_TRUE(graph::close_graph(*g));
}

}  // namespace
}  // namespace zudizid::query::zql::executor
