// The pattern road below FIND: LIMIT stopping the traversal of a
// quantified pattern (K10) and of a single hop (rows pulled), the names of a
// hop's two ends, and the aggregates and HAVING test over hop bindings.
#include <gtest/gtest.h>

#include "query/executor/paths/binding_eval.h"
#include "query/executor/find_roads.h"
#include "query/parser/build_statement.h"
#include "tests/core/graph/graph_fixture.h"

namespace zudizid::query::zql::executor {
namespace {

using PV = PropertyValue;

// Fit for FIND texts only: std::get throws for another kind of statement. The check is EXPECT
// because ASSERT can't be used in a function that returns a value.
ast::Query query_of(std::string_view text) {
  auto stmt = parser::parse_statement(text);
  EXPECT_TRUE(stmt) << text;
  return std::get<ast::Query>(stmt->node);
}

// Gets an expression by parsing it as the first projection of a FIND over a fixed (a)-[r]->(b)
// pattern, so it is built by the same grammar as in a real query. Only projections[0] is read.
ast::Expr expr_of(std::string_view text) {
  auto q = query_of(std::string("FIND ") + std::string(text) + " FROM (a)-[r]->(b)");
  return std::get<ast::ExpressionProjection>(q.find.projections[0]).expr;
}

TEST(PatternQuery, LimitStopsTheTraversal) {
  graph::testing::TempDir dir;
  auto g = graph::testing::make_graph(dir.path());
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  // A complete directed graph: 10 nodes and 90 edges. i * 10 + j differs for each pair, so no two
  // edges share an id.
  for (int i = 0; i < 10; ++i) {
    nodes.push_back(graph::testing::node(i, {{"name", PropertyValue::string("k" + std::to_string(i))}}));
    for (int j = 0; j < 10; ++j) {
      if (i != j) edges.push_back(graph::testing::edge(i * 10 + j, i, j));
    }
  }
  ASSERT_TRUE(graph::testing::commit(g, nodes, edges));
  // k0 has nine outgoing edges, so LIMIT 10 needs one match more than depth 1 can give. Without
  // the early stop, {1,9} would walk 986,409 cycle-free paths from k0.
  auto stmt = parser::parse_statement("FIND b.name FROM (a:L {name: 'k0'})-[:E]->{1,9}(b) LIMIT 10");
  ASSERT_TRUE(stmt);
  QueryContext context(g);
  const auto& query = std::get<ast::Query>(stmt->node);
  auto result = execute_pattern_query(context, query, binder::road_of(query));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->rows.size(), 10u);
  ASSERT_TRUE(context.path_profile);
  // Examined equals emitted: nothing was pulled past the tenth row and then thrown away.
  EXPECT_EQ(context.path_profile->bindings_examined, 10u);
  EXPECT_EQ(context.path_profile->bindings_emitted, 10u);
  // The nine depth-1 matches and the first of depth 2: two states expanded.
  EXPECT_EQ(context.path_profile->frontier_states_visited, 2u);
  EXPECT_EQ(context.path_profile->max_depth_observed, 2u);
}

TEST(PatternQuery, LimitStopsTheSingleHop) {
  graph::testing::TempDir dir;
  auto g = graph::testing::make_graph(dir.path());
  std::vector<Node> nodes{graph::testing::node(0)};
  std::vector<Edge> edges;
  // A star: node 0 points at nodes 1 to 50, so the hop has exactly 50 matches, with a bound to
  // node 0 in each.
  for (int i = 1; i <= 50; ++i) {
    nodes.push_back(graph::testing::node(i));
    edges.push_back(graph::testing::edge(i, 0, i));
  }
  ASSERT_TRUE(graph::testing::commit(g, nodes, edges));
  // (query, rows, most bindings pulled)
  const std::vector<std::tuple<std::string, size_t, uint64_t>> cases = {
      {"FIND b FROM (a)-[:E]->(b) LIMIT 2", 2, 3},
      {"FIND b FROM (a)-[:E]->(b) LIMIT 0", 0, 1},
      {"FIND b FROM (a)-[:E]->(b) LIMIT 3 OFFSET 4", 3, 8},
      {"FIND b FROM (a)-[:E]->(b) WHERE b.x = 1 LIMIT 2", 0, 50},
      {"FIND DISTINCT a FROM (a)-[:E]->(b) LIMIT 2", 1, 50},
  };
  // The pull bounds leave room for one look-ahead: LIMIT 3 OFFSET 4 consumes 7 bindings and may
  // pull 8. The last two queries can't stop early. The WHERE test keeps no row, and DISTINCT a has
  // a single value, so a second row never comes and the hop runs through its 50 matches.
  for (const auto& [text, rows, pulled] : cases) {
    // A new context for each query, so that hop_bindings_pulled counts that query alone.
    QueryContext context(g);
    const ast::Query query = query_of(text);
    auto result = execute_pattern_query(context, query, binder::road_of(query));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->rows.size(), rows) << text;
    EXPECT_LE(context.hop_bindings_pulled, pulled) << text;
    EXPECT_FALSE(PathProfile::metrics(context)) << "a single hop runs without path counters";
  }
  QueryContext context(g);
  // {1,1} reaches the same 50 matches as the plain hop, but its quantifier sends it through the
  // path traversal, which does keep counters.
  const ast::Query quantified = query_of("FIND b FROM (a)-[:E]->{1,1}(b)");
  ASSERT_TRUE(execute_pattern_query(context, quantified, binder::road_of(quantified)));
  auto metrics = PathProfile::metrics(context);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->as_object()[0].second, PV::integer(50));
  // The first metrics call took the counters out of the context, so a second call has nothing to
  // report.
  EXPECT_FALSE(PathProfile::metrics(context));
}

TEST(BindingEval, EndNames) {
  // (pattern variables source, target, rel; query) -> source, target
  struct Case {
    std::optional<std::string> s, t, r;
    std::string query, source, target;
  };
  const std::vector<Case> cases = {
      {"a", std::nullopt, "r", "FIND a.name, b.x FROM (a)-[r]->() WHERE r.w > 1", "a", "b"},
      {std::nullopt, "m", std::nullopt, "FIND m.name FROM ()-[:R]->(m)", "n", "m"},
      {std::nullopt, std::nullopt, std::nullopt, "FIND count(*) FROM ()-[:R]->()", "n", "m"},
      {std::nullopt, std::nullopt, "r", "FIND r.w, x.name FROM ()-[r]->() WHERE y.k = 1", "x", "y"},
      {"a", "b", std::nullopt, "FIND z.name FROM (a)-[]->(b)", "a", "b"},
  };
  // Names given in the pattern win, so z is ignored in the last case. An unnamed end takes a
  // variable the query mentions that the pattern doesn't bind: in the fourth case r is skipped, x
  // comes from the projection and y from WHERE. With no such variable left, the ends fall back to
  // n and m.
  for (const auto& c : cases) {
    const EndNames names = resolve_end_names(c.s, c.t, c.r, query_of(c.query));
    EXPECT_EQ(names.source, c.source) << c.query;
    EXPECT_EQ(names.target, c.target) << c.query;
  }
}

TEST(BindingEval, AggregatesAndHaving) {
  auto node = [](int n, PropertyMap props) { return graph::testing::node(n, std::move(props)); };
  // Bindings differ only in a.x. The edge weight is fixed at 7, so sum(r.w * 2) over three
  // bindings is 3 * 14 = 42.
  auto bind = [&](PV x) {
    Edge e = graph::testing::edge(1, 1, 2);
    e.properties["w"] = PV::integer(7);
    return Binding{node(1, {{"x", std::move(x)}, {"g", PV::integer(1)}}), node(2, {}), e};
  };
  // The string is skipped by sum and by avg's divisor: (1 + 2) / 2 = 1.5.
  const std::vector<Binding> mixed = {bind(PV::integer(1)), bind(PV::integer(2)), bind(PV::string("a"))};
  // Without a number, sum gives 0.0 but avg gives Null. count(a.x) skips the null and gives 1,
  // while count(*) counts both bindings.
  const std::vector<Binding> none = {bind(PV::string("a")), bind(PV::null())};
  // Int 1 and Float 1.0 compare equal, and both min and max must keep the one met first, the Int.
  const std::vector<Binding> firsts = {bind(PV::integer(1)), bind(PV::float64(1.0)), bind(PV::null())};
  const EndNames names{"a", "b", "r"};
  // Left empty, which is why pagerank(a) evaluates to Null rather than to a score.
  const aggregations::AlgorithmCache cache;
  // (expression, group, value or error text)
  const std::vector<std::tuple<std::string, const std::vector<Binding>*, std::string>> cases = {
      {"sum(a.x)", &mixed, "Float(3.0)"},
      // The binder refuses SUM in a statement; read as written it calls no
      // aggregate (the aggregates match only in their own case).
      {"SUM(a.x)", &mixed, "Unsupported aggregation for relationship patterns: SUM"},
      {"avg(a.x)", &mixed, "Float(1.5)"},
      {"sum(a.x)", &none, "Float(0.0)"},
      {"avg(a.x)", &none, "Null"},
      {"max(a.x)", &firsts, "Int(1)"},
      {"min(a.x)", &firsts, "Int(1)"},
      {"min(a.x)", &none, "String(\"a\")"},
      {"max(a.missing)", &mixed, "Null"},
      {"count(a.x)", &none, "Int(1)"},
      {"count(*)", &none, "Int(2)"},
      {"count(r)", &none, "Int(2)"},
      {"sum(r.w * 2)", &mixed, "Float(42.0)"},
      {"pagerank(a)", &mixed, "Null"},
      {"median(a.x)", &mixed, "Unsupported aggregation for relationship patterns: median"},
      {"a.x", &mixed, "Not an aggregation expression"},
  };
  for (const auto& [text, group, want] : cases) {
    auto v = eval_binding_aggregate(expr_of(text), *group, names, cache);
    EXPECT_EQ(v ? v->debug_string() : v.error().text(), want) << text;
  }
  // HAVING over `mixed`, grouped by a.g
  const std::vector<ast::Expr> by = {expr_of("a.g")};
  // Differs on purpose from the bindings, where a.g is 1: a.g = 5 holds only if the condition
  // reads the group's key.
  const std::vector<PV> key = {PV::integer(5)};
  const GroupKeys keys{by, key};
  const std::vector<std::pair<std::string, std::string>> having = {
      {"count(*) > 2", "true"},
      {"count(*) > 3", "false"},
      {"count(*) < 4 AND sum(a.x) = 3.0", "true"},
      {"a.x + 1 > 1", "true"},          // the first binding's a.x is 1
      {"a.g = 5", "true"},              // the group's key value
      {"min(a.x) < max(a.x) OR x", "true"},
      {"foo(a.x) = 1", "Unknown function in WHERE: foo"},
  };
  for (const auto& [text, want] : having) {
    // Only the HAVING condition is used from this query. The group and its key are passed in
    // directly, so the GROUP BY text has no effect on the outcome.
    auto q = query_of("FIND a FROM (a)-[r]->(b) GROUP BY a.g HAVING " + text);
    auto ok = eval_group_condition(q.having->condition, std::span<const Binding>(mixed), names, keys, cache);
    EXPECT_EQ(ok ? (*ok ? "true" : "false") : ok.error().text(), want) << text;
  }
}

}  // namespace
}  // namespace zudizid::query::zql::executor
