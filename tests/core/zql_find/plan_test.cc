// The plans of FIND over one node pattern: what EXPLAIN shows is what runs
// (PROFILE's operator lines), the estimates come from the planner's
// statistics, and every plan gives the rows of the plain one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/visibility.h"
#include "state/graph_state.h"
#include "query/statement/find_statement.h"
#include "query/executor/query_context.h"
#include "query/parser/build_statement.h"
#include "query/planner/join_plan.h"
#include "query/planner/planner.h"
#include "tests/core/zql_exec/exec_fixture.h"
#include "tests/core/zql_find/row_lines.h"

namespace zudizid::query::zql::executor {
namespace {

class Plan : public testing::ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    // 40 people: ages 0..9 four times, cities by i % 3, one without age.
    for (int i = 0; i < 40; ++i) {
      const std::string age = i == 17 ? "" : fmt::format(", age: {}", i % 10);
      write(fmt::format("ADD (n:Person {{name: 'p{}', city: '{}'{}}})", i, i % 3 == 0 ? "Oslo" : "Rome", age));
    }
    write("ADD (n:Pet {name: 'rex', age: 3})");
  }

  std::string plan_of(std::string_view zql) {
    auto r = run(zql);
    if (r.plan()) return *r.plan();
    return r.profile_result() ? r.profile_result()->plan : std::string("no plan");
  }

  // The rows of a query as texts, run with the planner's plan or the plain one.
  std::vector<std::string> rows(std::string_view zql, bool naive) {
    QueryContext context(g().clone());
    context.force_naive_plan = naive;
    auto statement = parser::parse_statement(zql);
    EXPECT_TRUE(statement) << zql;
    if (!statement) return {};
    auto r = execute_parsed(context, std::move(*statement));
    if (!r) return {std::string("error: ") + r.error().display()};
    const QueryResult* q = r->query_result();
    return q ? testing::row_lines(*q) : std::vector<std::string>{"no query result"};
  }
};

TEST_F(Plan, SeekEstimatesComeFromTheIndex) {
  run("CREATE INDEX ON Person(name)");
  run("CREATE INDEX ON Person(city)");
  run("CREATE INDEX ON Person(age) TYPE BTREE");
  // A unique name lists one id; 'Oslo' lists the 14 people with i % 3 == 0.
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person {name: 'p5'})").find("INDEX SEEK: Person_name | rows=~1 | cost=10.10"),
            std::string::npos);
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person) WHERE n.city = 'Oslo'").find("INDEX SEEK: Person_city | rows=~14 | "
                                                                                 "cost=11.40"),
            std::string::npos);
  // The cheaper of two seeks wins; a value no node has estimates one row.
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person) WHERE n.city = 'Rome' AND n.name = 'p7'").find("Person_name"),
            std::string::npos);
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person) WHERE n.city = 'Lima'").find("rows=~1 | cost=10.10"),
            std::string::npos);
  // A range needs a B-tree.
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person) WHERE n.age > 7").find("INDEX SEEK: Person_age"), std::string::npos);
  // The scan's line estimates what it produces: its on-read filter's rows.
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person) WHERE n.name > 'p7'").find("LABEL SCAN: Person | rows=~13"),
            std::string::npos);
}

TEST_F(Plan, ExplainShowsWhatProfileRan) {
  // LIMIT without ORDER BY stops the scan: the scan produced two nodes.
  const std::string limit = plan_of("PROFILE FIND n.name FROM (n:Person) LIMIT 2");
  EXPECT_NE(limit.find("\u2192 LIMIT: 2 after 0 | rows=~2 | cost=2.00\n\u2502 \u2192 LABEL SCAN: Person | rows=~40"),
            std::string::npos)
      << limit;
  EXPECT_NE(limit.find("Profile: LABEL SCAN | rows=2 |"), std::string::npos) << limit;
  // ORDER BY ... LIMIT over most of the nodes: the scan keeps the top rows
  // as it reads, one operator; over an inline map a bounded heap of its own
  // over every node the scan passes.
  const std::string top = plan_of("PROFILE FIND n.name FROM (n:Person) ORDER BY n.age DESC LIMIT 3");
  EXPECT_NE(top.find("\u2192 LABEL SCAN: Person, TOP-K 3 after 0 by ORDER BY | rows=~3"), std::string::npos) << top;
  EXPECT_NE(top.find("Profile: LABEL SCAN | rows=3 |"), std::string::npos) << top;
  EXPECT_EQ(top.find("Profile: TOP-K"), std::string::npos) << top;
  const std::string heap = plan_of("PROFILE FIND n.name FROM (n:Person {city: 'Oslo'}) ORDER BY n.age DESC LIMIT 3");
  EXPECT_NE(heap.find("\u2192 TOP-K: 3 after 0 by ORDER BY"), std::string::npos) << heap;
  EXPECT_NE(heap.find("Profile: TOP-K | rows=3 |"), std::string::npos) << heap;
  EXPECT_NE(heap.find("Profile: LABEL SCAN | rows=14 |"), std::string::npos) << heap;
  // count(*) of a label reads no record.
  const std::string count = plan_of("PROFILE FIND count(*) FROM (n:Person)");
  EXPECT_NE(count.find("\u2192 LABEL COUNT: Person | rows=~1 | cost=1.00"), std::string::npos) << count;
  EXPECT_EQ(count.find("Profile: LABEL SCAN"), std::string::npos) << count;
  // An id in WHERE reads that node alone.
  EXPECT_NE(plan_of("EXPLAIN FIND n FROM (n:Person) WHERE n.id = '00000000-0000-4000-8000-000000000000'")
                .find("ID SEEK"),
            std::string::npos);
}

// The operator names of a plan's tree lines, or of its PROFILE lines.
std::vector<std::string> names_after(const std::string& text, std::string_view marker, std::string_view end) {
  std::vector<std::string> out;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    out.push_back(text.substr(at, text.find(end, at) - at));
  }
  return out;
}

// PROFILE runs the operators a plain run runs, on every road: for each
// shape its operator lines are the lines EXPLAIN draws, and its rows are
// a plain run's rows, in the same order.
TEST_F(Plan, ProfileMeasuresWhatAPlainRunRuns) {
  for (int i = 0; i < 6; ++i)
    write(fmt::format("ADD (a:Person {{name: 'k{}', age: {}}})-[:KNOWS]->(b:Pet {{name: 'pet{}', age: {}}})", i, i, i,
                      i % 2));
  run("CREATE INDEX ON Person(name)");
  const char* queries[] = {
      "FIND n.name FROM (n:Person) WHERE n.age > 5",
      "FIND n.name, n.age FROM (n:Person) WHERE n.age > 2 ORDER BY n.age DESC, n.name LIMIT 4 OFFSET 1",
      "FIND n.name FROM (n:Person {city: 'Rome'}) ORDER BY n.name LIMIT 3",
      "FIND n.city, count(n) AS c, avg(n.age) AS a FROM (n:Person) GROUP BY n.city",
      "FIND n.city, count(n) AS c FROM (n:Person) WHERE n.age < 5 GROUP BY n.city ORDER BY c DESC LIMIT 1",
      "FIND n.name, degree(n) AS d FROM (n:Person)",
      "FIND n.name FROM (n:Person) WHERE degree(n) > 0 ORDER BY n.name",
      "FIND n.age FROM (n:Person {name: 'k3'})",
      "FIND count(*) FROM (n:Person)",
      "FIND DISTINCT n.age FROM (n:Pet) LIMIT 5",
      "FIND a.name, b.name FROM (a:Person)-[:KNOWS]->(b) WHERE b.age = 1 ORDER BY a.name LIMIT 2",
      "FIND b.age, count(a) AS c FROM (a:Person)-[:KNOWS]->(b) GROUP BY b.age ORDER BY c DESC LIMIT 1",
      "FIND count(*) FROM (a:Person)-[:KNOWS]->(b)",
      "FIND b.name FROM (a:Person)-[:KNOWS]->{1,2}(b) WHERE a.age < 3",
      "FIND a.name, b.name FROM (a:Person)-[:KNOWS]->(b), (b:Pet {age: 0})",
      "FIND a.name, c.name FROM (a:Person {name: 'k1'}), (c:Pet)",
  };
  for (const char* q : queries) {
    const std::string explained = plan_of(std::string("EXPLAIN ") + q);
    auto statement = parser::parse_statement(q);
    ASSERT_TRUE(statement) << q;
    QueryContext context(g().clone());
    DbResult<ProfiledRun> profiled = [&] {
      common::ReadView view(g().state().visibility);
      return profile_query(context, std::get<ast::Query>(std::move(statement->node)));
    }();
    ASSERT_TRUE(profiled) << q << ": " << profiled.error().display();
    EXPECT_TRUE(profiled->text.starts_with(explained)) << q << "\n" << profiled->text;
    std::vector<std::string> measured = names_after(profiled->text, "\nProfile: ", " |");
    ASSERT_FALSE(measured.empty()) << profiled->text;
    measured.pop_back();  // "edge records read=", no operator's line
    EXPECT_EQ(measured, names_after(explained, "\u2192 ", ":")) << q << "\n" << profiled->text;
    EXPECT_EQ(testing::row_lines(profiled->result), rows(q, false)) << q;
  }
}

TEST_F(Plan, EveryPlanGivesThePlainRows) {
  const char* queries[] = {
      "FIND n.name FROM (n:Person) WHERE n.age = 3",
      "FIND n.name, n.age FROM (n:Person) WHERE n.age >= 7 AND n.city = 'Oslo'",
      "FIND n.name FROM (n:Person) WHERE n.age > 2 AND n.age <= 4 ORDER BY n.name",
      "FIND n.name AS who FROM (n:Person) ORDER BY n.age DESC LIMIT 5",
      "FIND n.name FROM (n:Person) ORDER BY n.age LIMIT 4 OFFSET 3",
      "FIND n.name FROM (n:Person) ORDER BY n.city, n.age DESC LIMIT 50 OFFSET 38",
      "FIND DISTINCT n.age FROM (n:Person) ORDER BY n.age DESC LIMIT 3",
      "FIND n.name FROM (n:Person {city: 'Rome'}) LIMIT 3 OFFSET 2",
      "FIND n.name FROM (n) WHERE n.age = 3",
      "FIND count(*) FROM (n:Person)",
      "FIND count(*) AS c FROM (n)",
      "FIND count(*) FROM (n:Nobody)",
      "FIND n.city, count(n) AS c, avg(n.age) AS a FROM (n:Person) GROUP BY n.city ORDER BY c DESC LIMIT 1",
      "FIND n.name, degree(n) FROM (n:Person) WHERE n.age = 9 ORDER BY n.name",
      "FIND n.name FROM (n:Person) WHERE n.name = 'p12' OR n.age = 1",
      "FIND * FROM (n:Pet)",
  };
  auto answers = [&](bool naive) {
    std::vector<std::vector<std::string>> out;
    for (const char* q : queries) out.push_back(rows(q, naive));
    return out;
  };
  const auto plain = answers(true);
  EXPECT_EQ(answers(false), plain);
  EXPECT_EQ(plain[0].size(), 5u);  // columns and four people of age 3
  run("CREATE INDEX ON Person(city)");
  run("CREATE INDEX ON Person(age) TYPE BTREE");
  EXPECT_EQ(answers(false), plain);
  EXPECT_EQ(answers(true), plain);
}

// Algorithm scores are looked up by id (the registry says which calls are
// algorithms): they make the scan read nothing of the node, and over every
// node with nothing else read no record at all.
TEST_F(Plan, AlgorithmScoresReadOnlyWhatTheRowsShow) {
  struct Case {
    const char* query;
    bool ids_only;
    std::optional<std::vector<std::string>> properties;
  };
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {"FIND degree(n) FROM (n)", true, Names{}},
      {"FIND n, pagerank(n) AS r FROM (n) WHERE degree(n) > 1", true, Names{}},
      {"FIND n.name, degree(n) FROM (n)", false, Names{"name"}},
      {"FIND degree(n) FROM (n:Person)", false, Names{}},  // each record is checked for its label
      {"FIND n.name FROM (n) WHERE degree(n) > 1 AND n.age = 3", false, Names{"name", "age"}},
      {"FIND degree(n), sum(n.age) FROM (n)", false, Names{"age"}},
      {"FIND n.name, lower(n.city) FROM (n) WHERE degree(n) > 1", false, std::nullopt},
  };
  const planner::GraphPlannerStats stats(g());
  for (const Case& c : cases) {
    auto statement = parser::parse_statement(c.query);
    ASSERT_TRUE(statement) << c.query;
    const auto& query = std::get<ast::Query>(statement->node);
    auto plan = planner::plan_node_query(query, stats, {});
    ASSERT_TRUE(plan) << c.query;
    const auto* scan = plan->source().as<planner::LabelScan>();
    ASSERT_NE(scan, nullptr) << c.query;
    EXPECT_EQ(scan->ids_only, c.ids_only) << c.query;
    EXPECT_EQ(scan->properties, c.properties) << c.query;
    auto naive = planner::plan_node_query(query, stats, {true});
    EXPECT_FALSE(naive->source().as<planner::LabelScan>()->ids_only) << c.query;
  }
}

TEST_F(Plan, LargeLabelsAreWalkedInKeyOrderAndWholeWhenNothingStopsEarly) {
  // 40 of the 41 nodes are people; the one pet is under a quarter.
  struct Case {
    const char* query;
    bool in_key_order;
    bool whole;
  };
  const Case cases[] = {
      {"FIND n.name FROM (n:Person) WHERE n.age = 3", true, true},
      {"FIND n.name FROM (n:Person) LIMIT 2", true, false},
      {"FIND n.name FROM (n:Person) ORDER BY n.name LIMIT 2", true, true},
      {"FIND DISTINCT n.city FROM (n:Person) LIMIT 1", true, true},
      {"FIND n.name FROM (n) LIMIT 2 OFFSET 1", true, false},
      {"FIND n.name FROM (n:Pet)", false, true},
      {"FIND n.name FROM (n:Nobody)", false, true},
  };
  const planner::GraphPlannerStats stats(g());
  for (const Case& c : cases) {
    auto statement = parser::parse_statement(c.query);
    ASSERT_TRUE(statement) << c.query;
    const auto& query = std::get<ast::Query>(statement->node);
    auto plan = planner::plan_node_query(query, stats, {});
    ASSERT_TRUE(plan) << c.query;
    const auto* scan = plan->source().as<planner::LabelScan>();
    ASSERT_TRUE(scan) << c.query;
    EXPECT_EQ(scan->in_key_order, c.in_key_order) << c.query;
    EXPECT_EQ(scan->whole, c.whole) << c.query;
  }
}

// A join's later patterns are seeded by the planner too, before anything is
// read: the one sharing `b` from the ids the first binds, a folded node
// pattern not at all; the executor runs these seeds (Plan::seeds).
TEST_F(Plan, JoinSeedsArePlannedBeforeTheRun) {
  write("ADD (a:Person {name: 'x1'})-[:KNOWS]->(b:Person {name: 'x2'})");
  auto statement = parser::parse_statement(
      "FIND a.name, c.name FROM (a:Person {name: 'x1'})-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (c:Person)");
  ASSERT_TRUE(statement);
  const auto& query = std::get<ast::Query>(statement->node);
  const planner::SeedStats stats(g());
  const planner::Plan plan = planner::pattern_join_plan(query, stats);
  ASSERT_EQ(plan.seeds.size(), 2u);
  ASSERT_NE(plan.seed_of(0), nullptr);
  ASSERT_NE(plan.seed_of(1), nullptr);
  EXPECT_EQ(plan.seed_of(1)->seed.kind, planner::SeedKind::KnownIds);
  EXPECT_EQ(plan.seed_of(2), nullptr);  // folded into the second pattern
  EXPECT_EQ(plan.seed_of(1), planner::expand_of(*plan.root, 1)->as<planner::Expand>()->seed.get());
  EXPECT_EQ(rows("FIND a.name, c.name FROM (a:Person {name: 'x1'})-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (c:Person)",
                 false),
            rows("FIND a.name, c.name FROM (a:Person {name: 'x1'})-[:KNOWS]->(b), (b)-[:KNOWS]->(c), (c:Person)",
                 true));
}

}  // namespace
}  // namespace zudizid::query::zql::executor
