// The road the binder gives a FIND: the shape of FROM, the path functions
// by kind and where they stand, path.* metadata by clause, names in any
// case. Planning and running read this road, so a wrong entry here sends a
// statement down another road (EXPLAIN shows EXPAND under PATH PIPELINE for
// Linear, without it for Hop).
#include <gtest/gtest.h>

#include "query/binder/bind_query.h"
#include "query/functions/function_registry.h"
#include "query/parser/expr_walk.h"
#include "query/parser/build_statement.h"

namespace zudizid::query::binder {
namespace {

namespace ast = zql::ast;

struct Case {
  const char* zql;
  Road road;
  bool binds = true;  // false: refused by the binder, the road read unbound
};

const char* name_of(Road r) {
  switch (r) {
    case Road::Node: return "Node";
    case Road::Hop: return "Hop";
    case Road::Linear: return "Linear";
    case Road::Join: return "Join";
  }
  return "?";
}

TEST(BinderRoad, EachStatementTakesOneRoad) {
  const Case cases[] = {
      // The shape of FROM.
      {"FIND n.name FROM (n:L)", Road::Node},
      {"FIND n.name, m.name FROM (n:L), (m:L)", Road::Join},
      {"FIND n.name FROM (n:L), (m:L)-[:E]->(o)", Road::Join},
      {"FIND a.name FROM (a:L)-[:E]->(b), (b)-[:E]->(c)", Road::Join},
      {"FIND a.name, b.name FROM (a:L)-[:E]->(b)", Road::Hop},
      {"FIND a.name, b.name FROM (a:L)<-[:E]-(b)", Road::Hop},
      {"FIND a.name, b.name FROM (a:L)-[:E]-(b)", Road::Hop},
      {"FIND b.name FROM ()-[:E]->(b)", Road::Hop},
      {"FIND b.name FROM (a:L)-[:E]->{1,2}(b)", Road::Linear},
      {"FIND b.name FROM (a:L)-[:E]->{1,1}(b)", Road::Linear},
      {"FIND c.name FROM (a:L)-[:E]->(b)-[:E]->(c)", Road::Linear},
      // Aggregates over a hop stay on it.
      {"FIND count(*) FROM (a:L)-[:E]->(b)", Road::Hop},
      {"FIND a.grp, count(*) FROM (a:L)-[:E]->(b) GROUP BY a.grp", Road::Hop},
      {"FIND a.grp, count(b) AS c FROM (a:L)-[:E]->(b) GROUP BY a.grp HAVING c > 1", Road::Hop},
      {"FIND a.name FROM (a:L)-[:E]->(b) WHERE a.age > 3 ORDER BY a.age LIMIT 3", Road::Hop},
      // path.* metadata in any clause, inside an expression too.
      {"FIND a.name FROM (a:L)-[:E]->(b) WHERE path.depth = 1", Road::Linear},
      {"FIND a.name, path.nodes FROM (a:L)-[:E]->(b)", Road::Linear},
      {"FIND a.name, path.depth + 1 AS d FROM (a:L)-[:E]->(b)", Road::Linear},
      {"FIND a.name FROM (a:L)-[:E]->(b) ORDER BY path.depth", Road::Linear},
      {"FIND a.name, b.path FROM (a:L)-[:E]->(b)", Road::Hop},
      // Path reducers: a whole projection or among WHERE's operators.
      {"FIND a.name, path_sum('w') FROM (a:L)-[r:E]->(b)", Road::Linear},
      {"FIND a.name, path_sum('w') + 1 AS s FROM (a:L)-[r:E]->(b)", Road::Hop},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE path_sum('w') > 0", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE a.age > 1 AND path_max('w') > 0", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE abs(path_sum('w')) > 0", Road::Hop, false},
      {"FIND a.name FROM (a:L)-[r:E]->(b) ORDER BY path_sum('w')", Road::Hop},
      {"FIND a.name, PATH_SUM('w') FROM (a:L)-[r:E]->(b)", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE Path_Avg('w') > 0", Road::Linear},
      // path_eval and the path program in any clause.
      {"FIND a.name, path_eval('1') FROM (a:L)-[r:E]->(b)", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE path_eval('1') = 1", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) ORDER BY PATH_EVAL('1')", Road::Linear},
      {"FIND a.name FROM (a:L)-[:E]->(b) INIT 'x = 0'", Road::Linear},
      // Semantic path filters: WHERE only.
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE path_start_instanceof('L')", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE a.age > 1 OR PATH_ALL_SUBCLASSOF('L')", Road::Linear},
      {"FIND a.name, path_start_instanceof('L') AS s FROM (a:L)-[r:E]->(b)", Road::Hop},
      // Path embedding functions: projections and WHERE.
      {"FIND a.name, path_has_embeddings('m', 'm') AS e FROM (a:L)-[r:E]->(b)", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) WHERE path_has_embeddings('m', 'm') = true", Road::Linear},
      {"FIND a.name FROM (a:L)-[r:E]->(b) ORDER BY path_has_embeddings('m', 'm')", Road::Hop},
      // Other kinds leave the hop alone.
      {"FIND a.name, pagerank(a) AS p FROM (a:L)-[:E]->(b)", Road::Hop},
      // A path function over node patterns does not leave the node road.
      {"FIND n.name FROM (n:L) WHERE path_sum('w') > 0", Road::Node},
  };
  for (const Case& c : cases) {
    auto statement = zql::parser::parse_statement(c.zql);
    ASSERT_TRUE(statement) << c.zql;
    auto& query = std::get<ast::Query>(statement->node);
    // The road of the statement's shape, bound or not.
    EXPECT_STREQ(name_of(road_of(query)), name_of(c.road)) << c.zql;
    auto bound = bind_query(query);
    ASSERT_EQ(bool(bound), c.binds) << c.zql;
    if (bound) {
      EXPECT_STREQ(name_of(bound->road), name_of(c.road)) << c.zql;
    }
  }
}

// The roads evaluate a call by the function bound into it, never by its
// name: every call of every clause, nested ones and the arguments of
// functions that check their own included, leaves the binder bound to the
// function its name calls; a refused call leaves the statement unbound.
TEST(BinderCalls, EveryCallIsBoundToItsFunction) {
  const struct {
    const char* zql;
    const char* error;  // "" when it binds
  } cases[] = {
      {"FIND n.name, count(n) AS c, PageRank(n) AS p FROM (n:L) WHERE has_embedding(n, 'm') AND (degree(n) > 1 OR "
       "INSTANCEOF(n, 'C')) GROUP BY n.name HAVING max(n.k) > 1 ORDER BY sum(n.k)",
       ""},
      {"FIND path_sum('w') AS s, PATH_EMBEDDING('a', 'b') AS e FROM (a:L)-[:E]->(b) WHERE path_any_SubclassOf('C') "
       "AND path_min('w') + path_max('w') > 1 ORDER BY s",
       ""},
      {"FIND a.name FROM (a:L)-[:E]->(b) WHERE shortestPath('x', 'y') > Leiden(a) + path_avg('w')", ""},
      {"FIND n.name FROM (n:L) WHERE similar_to(n, 'r', 'm') AND hybrid(n, 'q', 'r', 'm')", ""},
      {"FIND n.name FROM (n:L) WHERE nope(n) > 1", "Query execution error: Unknown function in WHERE: nope"},
      {"FIND n.name FROM (n:L) ORDER BY COUNT(n)", "Query execution error: Unknown function in ORDER BY: COUNT"},
      {"FIND n.name FROM (n:L) WHERE degree(n, n) > 1",
       "Query execution error: Wrong number of arguments in WHERE: degree() takes 1, got 2"},
  };
  for (const auto& c : cases) {
    auto statement = zql::parser::parse_statement(c.zql);
    ASSERT_TRUE(statement) << c.zql;
    auto& query = std::get<ast::Query>(statement->node);
    auto bound = bind_query(query);
    EXPECT_EQ(bound ? std::string() : bound.error().display(), c.error) << c.zql;
    if (!bound) continue;
    size_t calls = 0;
    auto visit = [&](const ast::Expr& root) {
      ast::walk_expr(root, [&](const ast::Expr& e) {
        if (const auto* call = e.get_if<ast::Expr::FunctionCall>()) {
          ++calls;
          EXPECT_EQ(call->bound, functions::find_function(call->name)) << call->name << " in " << c.zql;
        }
        return ast::Walk::Descend;
      });
    };
    for (const auto& p : query.find.projections)
      if (const auto* ep = std::get_if<ast::ExpressionProjection>(&p)) visit(ep->expr);
    if (query.filter) visit(query.filter->condition);
    if (query.having) visit(query.having->condition);
    if (query.order_by)
      for (const auto& item : query.order_by->items) visit(item.expression);
    EXPECT_GT(calls, 1u) << c.zql;
  }
}

}  // namespace
}  // namespace zudizid::query::binder
