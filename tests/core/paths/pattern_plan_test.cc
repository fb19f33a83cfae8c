// The planned pattern road against the plain one: WHERE comparisons tested
// where each node is read, a pattern seeded at its narrowest end, a join's
// second pattern narrowed by the ids the first bound. Every query must give
// the rows, in the order, that the first-node label scan gives, with and
// without indexes on the compared properties.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "graph/schema_queries.h"
#include "query/statement/execute_statement.h"
#include "query/executor/find_roads.h"
#include "query/statement/find_statement.h"
#include "query/parser/build_statement.h"
#include "tests/core/graph/graph_fixture.h"
#include "tests/core/zql_exec/exec_fixture.h"
#include "transaction/transaction.h"

namespace zudizid::query::zql::executor {
namespace {

using PV = PropertyValue;

// The lines of `plan` from the first one holding `marker` on, each moved
// left by that line's depth: a subtree as it would print at the top.
std::string tree_at(const std::string& plan, std::string_view marker) {
  const std::string_view level = "\u2502 ";
  const size_t at = plan.find(marker);
  if (at == std::string::npos) return {};
  size_t start = plan.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t depth = 0;
  while (plan.compare(start + depth * level.size(), level.size(), level) == 0) ++depth;
  std::string out;
  for (size_t line = start; line < plan.size();) {
    size_t end = plan.find('\n', line);
    if (end == std::string::npos) end = plan.size();
    size_t from = line;
    for (size_t d = 0; d < depth && plan.compare(from, level.size(), level) == 0; ++d) from += level.size();
    out += plan.substr(from, end - from) + "\n";
    line = end + 1;
  }
  return out;
}

// The first operator's line of `expected` names the subtree to look in.
std::string subtree_for(const std::string& plan, std::string_view expected) {
  return tree_at(plan, expected.substr(0, expected.find(':')));
}

class PatternPlan : public testing::ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    ASSERT_TRUE(graph::testing::commit_mixed_graph(g(), 63));
  }

  // A statement, the element its plan seeds at, and the EXPLAIN lines of
  // that seed, in order.
  struct SeedCase {
    const char* query;
    size_t seed_element;
    const char* plan;
  };

  struct Answer {
    std::vector<std::string> rows;
    uint64_t pulled = 0;
  };

  Answer answer(const std::string& text, bool naive) {
    auto stmt = parser::parse_statement(text);
    EXPECT_TRUE(stmt) << text;
    if (!stmt) return {};
    QueryContext context(g());
    context.force_naive_plan = naive;
    auto r = execute_parsed(context, std::move(*stmt));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
    if (!r || !r->query_result()) return {};
    Answer out{{fmt::format("{}", fmt::join(r->query_result()->columns, ","))}, context.hop_bindings_pulled};
    for (const Row& row : r->query_result()->rows) {
      std::string line;
      for (const auto& [key, value] : std::map<std::string, PV>(row.begin(), row.end()))
        line += key + "=" + value.debug_string() + " ";
      out.rows.push_back(std::move(line));
    }
    return out;
  }

  // The first pattern of `text` planned as its road plans it, then set up
  // to run, with the statement and statistics the plan points into; checks
  // the seed element.
  struct Planned {
    std::unique_ptr<ast::Statement> statement;
    std::unique_ptr<planner::SeedStats> stats;
    std::unique_ptr<ast::Pattern> first;
    planner::Plan made;
    std::optional<executor::PatternPlan> plan;  // named in full: this fixture's name hides it
    const ast::Query& query() const { return std::get<ast::Query>(statement->node); }
  };
  Planned planned(const std::string& text, size_t seed_element) {
    auto parsed = parser::parse_statement(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return {};
    Planned out{std::make_unique<ast::Statement>(std::move(*parsed)), std::make_unique<planner::SeedStats>(g()),
                nullptr, {}, std::nullopt};
    auto& query = std::get<ast::Query>(out.statement->node);
    auto bound = binder::bind_query(query);
    EXPECT_TRUE(bound) << text;
    if (!bound) return out;
    QueryContext context(g());
    out.made = plan_pattern_find(context, query, bound->road, *out.stats, out.first);
    const PlanInUse running(context, out.made, *out.stats, nullptr);
    auto plan = plan_pattern(context, out.first ? *out.first : query.from.patterns[0], query, nullptr);
    EXPECT_TRUE(plan) << text;
    if (!plan) return out;
    EXPECT_EQ(plan->seed_element, seed_element) << text;
    out.plan = std::move(*plan);
    return out;
  }

  // Every query of `queries` answers the same both ways.
  void expect_plain_answers(const std::vector<std::string>& queries) {
    for (const auto& q : queries) {
      const Answer plain = answer(q, true);
      const Answer planned = answer(q, false);
      EXPECT_EQ(planned.rows, plain.rows) << q;
      EXPECT_GT(plain.rows.size(), 1u) << q << ": a header alone shows nothing";
    }
  }
};

const std::vector<std::string> kQueries = {
    // One hop, constrained at either end, in every direction.
    "FIND a.name, b.name FROM (a:L)-[:R]->(b:M) WHERE a.k = 1",
    "FIND a.name, b.name FROM (a:L)-[:R]->(b) WHERE b.k = 2",
    "FIND a.name, b.name FROM (a)-[:R]->(b) WHERE b.name = 'n7'",
    "FIND a.name, b.name FROM (a)<-[:S]-(b:M {k: 0})",
    "FIND a.name, b.name FROM (a:L {k: 1})-[:R]->(b)",
    "FIND a.name, b.name, r.w FROM (a)-[r]-(b {k: 1})",
    "FIND a.name, b.name FROM (a)-[]-(b) WHERE b.k = 2 AND a.k = b.k",
    "FIND a.name, b.name, r.w FROM (a)-[r]-(b) WHERE b.k >= 2 AND a.k < 2 AND r.w = 1",
    "FIND a.name, b.name FROM (a)-[]->(b) WHERE 1 = b.k",
    "FIND a.name, b.name FROM (a)-[:R]->(b) WHERE b.k = 1.0 AND a.k != 0",
    "FIND n.name, m.name FROM ()-[:R]->() WHERE m.k = 3",
    "FIND count(*) FROM (a:L)-[:R]->(b {k: 3})",
    "FIND a.k, count(*) FROM (a)-[:R]->(b) WHERE b.k = 2 GROUP BY a.k",
    "FIND a.name, b.name FROM (a)-[:R]->(b) WHERE b.k = 2 LIMIT 3",
    // Two hops; a rebound variable; a quantified hop.
    "FIND a.name, b.name, c.name FROM (a)-[:R]->(b)-[:S]->(c:M) WHERE c.k = 0",
    "FIND a.name, c.name FROM (a)-[:R]->(b)<-[:R]-(c) WHERE b.k = 0 AND c.k != 0",
    "FIND DISTINCT c.name FROM (a {name: 'n3'})-[:R]->(b)-[:R]->(c)",
    "FIND a.name, b.name FROM (a)-[:R]->(b)-[:R]->(a) WHERE a.k = 1",
    "FIND path.edges, a.name FROM (a)-[r]-(b) WHERE b.k = 3",
    "FIND path.nodes FROM (a)-[:R]->(b)-[]->(c) WHERE c.k = 2 AND a.k > 0",
    "FIND a.name, b.name FROM (a)-[:R]->{1,3}(b) WHERE b.name = 'n5' AND a.k < 3",
    "FIND path.depth, b.name FROM (a {k: 1})-[]-{2,3}(b) WHERE b.k = 2",
    // Joins on a shared variable.
    "FIND a.name, c.name FROM (a)-[:R]->(b), (c)-[:S]->(b) WHERE b.k = 1",
    "FIND a.name, b.name, c.name FROM (a:L {k: 1})-[:R]->(b), (b)-[:R]->(c)",
    "FIND a.name, b.name FROM (a)-[:R]->(b), (b {k: 2})",
    "FIND a.name, c.name FROM (a)-[:R]->(b), (b)-[:S]->(c), (c)-[:R]->(d) WHERE d.k = 3",
    "FIND DISTINCT b.name FROM (a:L {k: 1})-[:R]->(b), (b:M {k: 0})",
    // Records read for some properties only: one absent from some records
    // (k), two of one node, ORDER BY on one not projected, a bare variable
    // (the whole record), a map on the far end and a test in WHERE.
    "FIND b.k, c.name, c.k FROM (a {name: 'n3'})-[:R]->(b)-[:R]->(c)",
    "FIND a.name FROM (a)-[]->(b:M {k: 0}) ORDER BY a.k DESC, a.name",
    "FIND a.name, a.k FROM (a:L)-[]-(b {name: 'n9'})",
    "FIND b, c.name FROM (a {name: 'n3'})-[:R]->(b)-[:R]->(c)",
    "FIND DISTINCT c.name FROM (a:L {k: 1})-[:R]->(b {k: 2})-[]->(c) WHERE c.k != 0 ORDER BY c.name",
    // A seed on a text that is all the statement reads of its node: bound
    // by id with that value, at either end, in WHERE or the map; not when
    // more of the node is read.
    "FIND a.name, b.name FROM (a:M)-[]-(b) WHERE a.name = 'n3'",
    "FIND a.name, b.name FROM (a)-[]-(b:L) WHERE b.name = 'n7' AND a.k >= 0",
    "FIND a.name, b.k FROM (a:M {name: 'n3'})-[]-(b) ORDER BY a.name, b.k",
    "FIND a.name, a.k, b.name FROM (a:M)-[]-(b) WHERE a.name = 'n3'",
    "FIND a, b.name FROM (a:M)-[]-(b) WHERE a.name = 'n3'",
    // Grouped by the far end alone: counted per far node, each read once;
    // the groups in the order of their first binding (no ORDER BY).
    "FIND b.k, count(*) AS c FROM (a)-[:R]->(b)",
    "FIND b.k, count(*) AS c FROM (a)-[:R]->(b) GROUP BY b.k",
    "FIND b.k, count(a) AS c, count(r) AS d FROM (a:L)-[r:R]->(b) GROUP BY b.k HAVING count(a) > 3",
    "FIND b.k, b.name, count(*) FROM (a)<-[:S]-(b:M) WHERE a.k = 1 GROUP BY b.k, b.name",
    "FIND b.name, count(*) AS c FROM (a)-[]-(b) GROUP BY b.name ORDER BY c DESC, b.name LIMIT 5",
    "FIND b.k, count(*) AS c FROM (a)-[:R]->(b {k: 2}) GROUP BY b.k",
    // A scanned first element read as the statement needs it: by id when
    // nothing of it is read (count(a) asks only that it is bound), keeping
    // some properties (k, absent from some records), with and without a
    // label, also after a node is deleted and another updated.
    "FIND b.name, count(a) AS c FROM (a:L)-[:R]->(b) GROUP BY b.name ORDER BY c DESC, b.name",
    "FIND b.k, count(a) FROM (a)-[]-(b:M) GROUP BY b.k",
    "FIND a.k, b.name FROM (a:L)-[:R]->(b)",
    "FIND a.k, count(*) FROM (a)-[:S]->(b) GROUP BY a.k",
    "FIND b.name FROM (a:M)-[]->(b) ORDER BY b.name",
};

TEST_F(PatternPlan, SameRowsAsThePlainPlan) {
  expect_plain_answers(kQueries);
  run("CREATE INDEX ON L(k)");
  run("CREATE INDEX ON M(k) TYPE BTREE");
  run("CREATE INDEX ON M(name)");
  run("CREATE INDEX ON L(name)");
  expect_plain_answers(kQueries);
  run("DELETE (n:L) WHERE n.name = 'n4'");
  run("UPDATE (n) SET n.k = 9 WHERE n.name = 'n6'");
  expect_plain_answers(kQueries);
  const std::string id = graph::testing::id(7).to_string();
  expect_plain_answers({fmt::format("FIND a.name FROM (a)-[:R]->(b) WHERE b.id = '{}'", id),
                        fmt::format("FIND b.name FROM (a)-[:R]->(b) WHERE a = '{}'", id)});
}

TEST_F(PatternPlan, FarEndSeedReadsOnlyWhatCanMatch) {
  run("CREATE INDEX ON M(name)");
  // Only the starts with an R edge into n9 are expanded: the plain plan
  // expands every node.
  const std::string q = "FIND a.name FROM (a)-[:R]->(b:M) WHERE b.name = 'n9'";
  const Answer plain = answer(q, true);
  const Answer planned = answer(q, false);
  EXPECT_EQ(planned.rows, plain.rows);
  EXPECT_GE(planned.pulled, plain.rows.size() - 1);
  EXPECT_GT(plain.pulled, 3 * planned.pulled);
}

// More starts than one read-ahead batch holds, each reaching a few of a
// small set of far nodes that the far element's map refuses or admits: the
// far nodes refused in one batch are met again in later ones, and every
// binding through an admitted one must still come out, as many times as the
// plain plan gives it.
TEST_F(PatternPlan, FarNodesRefusedInOneBatchStayRefusedAndNoOthers) {
  constexpr int kStarts = 700;
  constexpr int kFar = 24;
  auto tx = g().begin_transaction();
  std::vector<Uuid> far;
  for (int i = 0; i < kFar; ++i) {
    far.push_back(Uuid::new_v4());
    PropertyMap p{{"name", PV::string(fmt::format("t{}", i))}, {"kind", PV::string(i % 3 == 0 ? "x" : "y")}};
    ASSERT_TRUE(tx->add_node(Node{far.back(), "T", std::move(p), NodeKind::Individual}));
  }
  uint64_t to_x = 0;
  for (int i = 0; i < kStarts; ++i) {
    const Uuid start = Uuid::new_v4();
    PropertyMap p{{"name", PV::string(fmt::format("s{}", i))}, {"part", PV::integer(i % 5)}};
    ASSERT_TRUE(tx->add_node(Node{start, "S", std::move(p), NodeKind::Individual}));
    for (int k = 0; k < 3; ++k) {
      const int t = (i * 7 + k * 5) % kFar;
      to_x += t % 3 == 0;
      ASSERT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), start, far[t], "TO", {}}));
      ASSERT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), far[t], start, "BACK", {}}));
    }
  }
  ASSERT_TRUE(transaction::Transaction::commit(std::move(tx)));
  const std::vector<std::string> queries = {
      "FIND s.name, t.name FROM (s:S)-[:TO]->(t:T {kind: 'x'})",
      "FIND s.name, t.name FROM (s:S)-[:TO]->(t:T) WHERE t.kind = 'x'",
      "FIND s.name, u.name FROM (s:S {part: 3})-[:TO]->(t:T {kind: 'x'})-[:BACK]->(u:S {part: 2})",
      "FIND DISTINCT t.name FROM (s:S {part: 1})-[:TO]->(t), (t:T {kind: 'y'})",
  };
  expect_plain_answers(queries);
  run("CREATE INDEX ON S(part)");
  expect_plain_answers(queries);
  EXPECT_EQ(answer(queries[0], false).rows.size(), to_x + 1);  // the header line, then a row per edge
}

TEST_F(PatternPlan, ExplainPrintsTheSeedThatRuns) {
  run("CREATE INDEX ON M(name)");
  run("CREATE INDEX ON L(k)");
  const SeedCase cases[] = {
      {"FIND a.name FROM (a)-[:R]->(b:M) WHERE b.name = 'n9'", 2,
       "\u2192 EXPAND: (a)-[:R]->(b:M) (read from the far end (b:M)) | rows=~1 | cost=11.10\n"
       "\u2502 \u2192 INDEX SEEK: M_name | rows=~1 | cost=10.10"},
      {"FIND a.name FROM (a:L)-[:R]->(b)<-[:S]-(c:M {name: 'n3'})", 4,
       "\u2192 EXPAND: (a:L)-[:R]->(b)<-[:S]-(c:M) (forward from the candidate starts) | rows=~1 | cost=12.10\n"
       "\u2502 \u2192 EXPAND: (c:M) back to (a:L) (2 hops, candidate starts) | rows=~1 | cost=11.10\n"
       "\u2502 \u2502 \u2192 INDEX SEEK: M_name | rows=~1 | cost=10.10"},
      // A label alone outranks nothing.
      {"FIND a.name FROM (a)-[:R]->(b:M)", 2, "\u2192 LABEL SCAN: M | rows=~14"},
      // The smaller index list wins; the first node keeps a tie.
      {"FIND a.name FROM (a:L {k: 1})-[:R]->(b:M {name: 'n6'})", 2, "\u2192 INDEX SEEK: M_name | rows=~1"},
      {"FIND a.name FROM (a:M {name: 'n0'})-[:R]->(b:M {name: 'n6'})", 0, "\u2192 INDEX SEEK: M_name | rows=~1"},
      // Quantified hops start at the first node.
      {"FIND b.name FROM (a)-[:R]->{1,2}(b:M {name: 'n6'})", 0, "\u2192 LABEL SCAN: (all nodes)"},
  };
  for (const SeedCase& c : cases) {
    ASSERT_TRUE(planned(c.query, c.seed_element).plan) << c.query;
    auto explained = run(std::string("EXPLAIN ") + c.query);
    ASSERT_TRUE(explained.plan()) << c.query;
    EXPECT_NE(subtree_for(*explained.plan(), c.plan).find(c.plan), std::string::npos)
        << c.query << "\n" << *explained.plan();
    // Seeded at the first node, the pattern is expanded forward from there.
    const bool forward = explained.plan()->find("(forward)") != std::string::npos ||
                         explained.plan()->find("(forward, ") != std::string::npos;
    EXPECT_EQ(forward, c.seed_element == 0) << *explained.plan();
  }
}

// One hop whose far end lists fewer ids than the first element keeps the
// seed at the first element when the far end's adjacency on the hop's side
// is the larger read: three starts with few edges against a hub with 120
// edges each way; a leaf with one edge each way still takes the seed.
TEST_F(PatternPlan, HopSeedWeighsTheEdgesEachEndReads) {
  using graph::testing::edge;
  using graph::testing::node;
  auto labelled = [](int n, const char* label, PropertyMap props) {
    Node out = node(n, std::move(props));
    out.label = label;
    return out;
  };
  // Hub 200 and leaf 201; 120 fillers (g 2) and three starts (g 1) with an
  // edge to and from the hub each; the first start also to and from the leaf.
  std::vector<Node> nodes{labelled(200, "Dst", {{"name", PV::string("hub")}}),
                          labelled(201, "Dst", {{"name", PV::string("leaf")}})};
  std::vector<Edge> edges;
  auto both_ways = [&edges](int a, int b) {
    for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
      Edge e = edge(500 + static_cast<int>(edges.size()), from, to);
      e.edge_type = "T";
      edges.push_back(std::move(e));
    }
  };
  for (int i = 0; i < 123; ++i) {
    const int n = i < 3 ? 400 + i : 210 + i;
    PropertyMap props{{"name", PV::string(fmt::format("s{}", n))}, {"g", PV::integer(i < 3 ? 1 : 2)}};
    nodes.push_back(labelled(n, "Src", std::move(props)));
    both_ways(n, 200);
  }
  both_ways(400, 201);
  ASSERT_TRUE(graph::testing::commit(g(), std::move(nodes), std::move(edges)));
  // Counted once, the edges give the average degree: 388 over 165 nodes.
  ASSERT_EQ(g().edge_count().value_or(0), 388u);
  run("CREATE INDEX ON Src(g)");
  run("CREATE INDEX ON Dst(name)");
  const char* from_first = "\u2192 INDEX SEEK: Src_g | rows=~3";
  const char* from_far = "\u2192 INDEX SEEK: Dst_name | rows=~1";
  const SeedCase cases[] = {
      {"FIND a.name FROM (a:Src {g: 1})-[:T]->(b:Dst {name: 'hub'})", 0, from_first},
      {"FIND a.name FROM (a:Src)<-[r:T]-(b:Dst) WHERE b.name = 'hub' AND a.g = 1", 0, from_first},
      {"FIND a.name, b.name FROM (a:Src {g: 1})-[:T]-(b:Dst {name: 'hub'})", 0, from_first},
      {"FIND a.name FROM (a:Src {g: 1})-[:T]->(b:Dst {name: 'leaf'})", 2, from_far},
      {"FIND a.name FROM (a:Src {g: 1})<-[:T]-(b:Dst {name: 'leaf'})", 2, from_far},
      {"FIND a.name FROM (a:Src {g: 1})-[:T]-(b:Dst {name: 'leaf'})", 2, from_far},
      // 120 starts count the average degree each: more than the hub's 123.
      {"FIND a.name FROM (a:Src {g: 2})-[:T]->(b:Dst {name: 'hub'})", 2, from_far},
  };
  for (const SeedCase& c : cases) {
    ASSERT_TRUE(planned(c.query, c.seed_element).plan) << c.query;
    auto explained = run(std::string("EXPLAIN ") + c.query);
    ASSERT_TRUE(explained.plan()) << c.query;
    EXPECT_NE(explained.plan()->find(c.plan), std::string::npos) << c.query << "\n" << *explained.plan();
    EXPECT_EQ(explained.plan()->find("(forward)") != std::string::npos, c.seed_element == 0) << *explained.plan();
    expect_plain_answers({c.query});
  }
}

// An end without a label, with an equality, is read from the labels whose
// nodes carry the property: through each one's index, the others whole; a
// property no label carries seeds nothing. Rows as the plain plan's, also
// after writes move the counts.
TEST_F(PatternPlan, UnlabelledEndSeedsFromTheLabelsCarryingItsEquality) {
  run("CREATE INDEX ON L(name)");
  run("CREATE INDEX ON M(name)");
  run("ADD (n:Q {name: 'n6'})");
  run("ADD (n:P {size: 1})");
  ASSERT_TRUE(graph::get_schema(g()));  // the kept summary counted, as after a clean open
  struct Case {
    std::string query;
    size_t seed_element;
    const char* seek;
    bool far_listed = false;  // the hop admits only the far end's listed ids
  };
  const std::string three = graph::testing::id(3).to_string();
  const Case cases[] = {
      {"FIND a.name FROM (a)-[:R]->(b {name: 'n6'})", 2, "INDEX SEEK: M_name, L_name + Q scanned"},
      {"FIND a.name, b.k FROM (a)-[]-(b) WHERE b.name = 'n6'", 2, "INDEX SEEK: M_name, L_name + Q scanned"},
      {"FIND b.name FROM (a)-[:R]->(b) WHERE a.name = 'n3' AND b.k >= 0", 0, "INDEX SEEK: M_name, L_name + Q scanned"},
      {"FIND a.name, c.name FROM (a {name: 'n3'})-[:R]->(b)-[:R]->(c)", 0, "INDEX SEEK: M_name, L_name + Q scanned"},
      {"FIND a.name FROM (a)-[:R]->(b {size: 1})", 2, "INDEX SEEK: P scanned | rows=~1"},
      {"FIND a.name FROM (a)-[:R]->(b) WHERE b.colour = 'red'", 2, "INDEX SEEK: (no label carries colour) | rows=~0"},
      // Seeded at the first node, the far end's equality lists its ids.
      {"FIND a.name, b.k FROM (a {name: 'n3'})-[]-(b {name: 'n6'})", 0, "INDEX SEEK: M_name, L_name + Q scanned", true},
      {"FIND count(*) FROM (a {name: 'n3'})-[:R]->(b) WHERE b.name = 'n6' OR b.k = 1", 0, "M_name, L_name", false},
      {fmt::format("FIND a.name, r.w FROM (a)-[r:R]->(b:M {{name: 'n6'}}) WHERE a.id = '{}'", three), 0, "ID SEEK",
       true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      const Planned p = planned(c.query, c.seed_element);
      ASSERT_TRUE(p.plan) << c.query;
      const auto& plan = p.plan;
      if (std::string_view(c.seek) != "ID SEEK") {
        EXPECT_EQ(plan->seed, planner::SeedKind::Labels) << c.query;
      }
      if (c.seed_element == 0 && p.query().from.patterns[0].elements.size() == 3) {
        ASSERT_TRUE(plan->filters) << c.query;
        EXPECT_EQ((*plan->filters)[2].ids.has_value(), c.far_listed) << c.query;
      }
      auto explained = run(std::string("EXPLAIN ") + c.query);
      ASSERT_TRUE(explained.plan()) << c.query;
      EXPECT_NE(explained.plan()->find(c.seek), std::string::npos) << c.query << "\n" << *explained.plan();
      EXPECT_EQ(answer(c.query, false).rows, answer(c.query, true).rows) << c.query;
    }
    // The rows follow writes: a Q node joins the n6 edges, an L node leaves.
    run("ADD (a:L {name: 'x'})-[:R]->(b:Q {name: 'n6'})");
    run("DELETE (n:L) WHERE n.name = 'n3'");
  }
  EXPECT_EQ(answer("FIND a.name FROM (a)-[:R]->(b {name: 'n6'})", false).rows,
            answer("FIND a.name FROM (a)-[:R]->(b) WHERE b.name = 'n6'", true).rows);
}

TEST_F(PatternPlan, JoinHashesTheSideEstimatedSmallerInTheSameOrder) {
  run("CREATE INDEX ON M(name)");
  // Counted once, the edges give the fan-out: 140 edges over 40 nodes.
  ASSERT_EQ(g().edge_count().value_or(0), 140u);
  struct Case {
    const char* query;
    const char* join;  // the HASH JOIN line's start
  };
  const Case cases[] = {
      // One start: its few bindings are hashed, the far-end pattern probes.
      {"FIND a.name, c.name, b.name FROM (a:M {name: 'n3'})-[:R]->(b), (c)-[:S]->(b)",
       "\u2192 HASH JOIN: on b, build left"},
      // Every pair, the one node hashed.
      {"FIND a.name, c.name FROM (a:M {name: 'n3'}), (c:L)", "\u2192 HASH JOIN: every pair, build left"},
      // Every L start against one node's hop: the hop's side is hashed.
      {"FIND a.name, b.name FROM (a:L)-[:R]->(b), (b:M {name: 'n6'})-[:R]->(c)", "\u2192 HASH JOIN: on b, build right"},
      // Three patterns: two steps, the first one level deeper.
      {"FIND a.name, d.name FROM (a:M {name: 'n3'})-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(d)",
       "\u2192 HASH JOIN: on c, build left"},
  };
  for (const Case& c : cases) {
    auto explained = run(std::string("EXPLAIN ") + c.query);
    ASSERT_TRUE(explained.plan()) << c.query;
    // The last step is the first operator under the path pipeline.
    const std::string text = *explained.plan();
    EXPECT_EQ(text.find(c.join), text.find("\u2192 ", text.find("\u2192 PATH PIPELINE") + 1))
        << c.query << "\n" << text;
    expect_plain_answers({c.query});
    // PROFILE counts the rows the last step yields.
    auto profiled = run(std::string("PROFILE ") + c.query);
    ASSERT_TRUE(profiled.profile_result()) << c.query;
    const std::string line = fmt::format("Profile: HASH JOIN | rows={} |", answer(c.query, false).rows.size() - 1);
    EXPECT_NE(profiled.profile_result()->plan.find(line), std::string::npos) << profiled.profile_result()->plan;
  }
  auto deeper = run(std::string("EXPLAIN ") + cases[3].query);
  EXPECT_NE(deeper.plan()->find("\u2502 \u2192 HASH JOIN: on b, build left"), std::string::npos) << *deeper.plan();
}

TEST_F(PatternPlan, NodePatternFoldsIntoThePatternBindingIt) {
  run("CREATE INDEX ON M(name)");
  struct Case {
    const char* query;
    const char* plan;  // the lines EXPLAIN prints, in order
    bool hashed;
  };
  const Case cases[] = {
      // The node's index outranks every L start: the pattern seeds there.
      {"FIND a.name, b.name FROM (a:L)-[:R]->(b), (b:M {name: 'n6'})",
       "\u2192 EXPAND: (a:L)-[:R]->(b:M) (read from the far end (b:M), b tested as (b:M {name})) | rows=~1 | "
       "cost=11.10\n\u2502 \u2192 INDEX SEEK: M_name | rows=~1 | cost=10.10",
       false},
      // Tested where the hop reads b.
      {"FIND a.name, b.name FROM (a:M {name: 'n3'})-[:R]->(b), (b:L {k: 1})",
       "\u2192 EXPAND: (a:M)-[:R]->(b:L) (forward, b tested as (b:L {k})) | rows=~", false},
      // Into a node pattern, the join order kept.
      {"FIND a.name, a.k FROM (a:L), (a {k: 2})", "\u2192 LABEL SCAN: L", false},
      // Another label or value: no node could join, the step is hashed.
      {"FIND a.name FROM (a:L)-[:R]->(b:M), (b:L)", "\u2192 HASH JOIN: on b, build", true},
      {"FIND a.name FROM (a:L)-[:R]->(b {k: 1}), (b {k: 2})", "\u2192 HASH JOIN: on b, build", true},
  };
  for (const Case& c : cases) {
    auto explained = run(std::string("EXPLAIN ") + c.query);
    ASSERT_TRUE(explained.plan()) << c.query;
    EXPECT_NE(subtree_for(*explained.plan(), c.plan).find(c.plan), std::string::npos)
        << c.query << "\n" << *explained.plan();
    EXPECT_EQ(explained.plan()->find("HASH JOIN") != std::string::npos, c.hashed) << *explained.plan();
    EXPECT_EQ(answer(c.query, false).rows, answer(c.query, true).rows) << c.query;
    auto profiled = run(std::string("PROFILE ") + c.query);
    ASSERT_TRUE(profiled.profile_result()) << c.query;
    EXPECT_EQ(profiled.profile_result()->plan.find("Profile: HASH JOIN") != std::string::npos, c.hashed)
        << profiled.profile_result()->plan;
  }
  EXPECT_GT(answer(cases[0].query, false).rows.size(), 1u);
  EXPECT_GT(answer(cases[2].query, false).rows.size(), 1u);
}

}  // namespace
}  // namespace zudizid::query::zql::executor
