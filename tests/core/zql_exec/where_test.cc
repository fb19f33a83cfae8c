/*
 * Checks how WHERE conditions are evaluated and split, and how ORDER BY and FIND projections turn
 * into sort orders and column names. The helpers parse whole statements and take out the part
 * under test, so the checks run on the trees the real parser builds. Conditions are then evaluated
 * against a node, a pair of nodes with an optional edge, or a row with cached algorithm results.
 * Sorting is checked first on a few rows and then on many, against std::stable_sort. The tests
 * share no state, and none opens a graph.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "query/executor/ordering.h"
#include "query/executor/where/analysis.h"
#include "query/executor/operators/binding_scope.h"
#include "query/executor/where/scopes.h"
#include "query/parser/build_statement.h"
#include "query/planner/plan.h"

namespace zudizid::query::zql::executor {
namespace {

using PV = PropertyValue;

// The WHERE condition of "UPDATE (n) SET n.x = 1 WHERE <text>".
ast::Expr condition(std::string_view text) {
  // The text goes last in the statement, so it becomes the whole condition, with its own operator
  // precedence.
  auto st = parser::parse_statement("UPDATE (n) SET n.x = 1 WHERE " + std::string(text));
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().display());
  // EXPECT_TRUE does not stop the function. The literal lets the caller go on after a parse
  // failure, with the test already marked as failed.
  if (!st) return ast::Expr::literal(PV::boolean(false));
  return std::get<ast::UpdateStmt>(st->node).filter->condition;
}

// The id is fixed so that a condition can name it. "nothing" holds a stored Null, unlike a
// property that is absent, and "big" is the lowest int64, one step from overflow.
Node person() {
  return Node{*Uuid::parse("00000000-0000-4000-8000-000000000001"), "Person",
              {{"age", PV::integer(1)}, {"name", PV::string("Ann")}, {"active", PV::boolean(false)},
               {"nothing", PV::null()}, {"big", PV::integer(std::numeric_limits<int64_t>::min())}},
              NodeKind::Individual};
}

TEST(Where, NodeRoadTable) {
  const Node n = person();
  // Absent values and failed arithmetic make a comparison false, and "!" then turns that into
  // true, as the two n.age / 0 rows show. The exact comparison matters for n.big + 1: that is
  // -9223372036854775807, which a double would round to -9223372036854775808.0 and wrongly call
  // equal. The % -1 row covers a remainder that overflows in plain C++.
  const std::pair<const char*, bool> cases[] = {
      {"n.age = 1.0", true},  // numbers by value: Int 1 is Float 1.0
      {"n.age != 1.0", false},
      {"n.big = -9223372036854775808.0", true},
      {"n.big + 1 = -9223372036854775808.0", false},  // exact, not through a double
      {"n.age <= 1.0 AND n.age >= 1.0", true},
      {"n.name > 5", true},  // strings order after numbers
      {"n.missing = null", false},
      {"n.nothing = null", true},
      {"n.missing != 3", false},  // no value: every comparison is false
      {"!(n.missing = 3)", true},
      {"!n.active", true},
      {"!(!n.active)", false},
      {"n.active", false},
      {"true", true},
      {"1", false},  // a bare operand passes only as Bool true
      {"n.name", false},
      {"n.age + 1 > 1", true},
      {"n.age + 1 = 2", true},
      {"n.age * 2 - 1 = 1", true},
      {"n.age / 2 = 0.5", true},
      {"n.age / 0 = 1", false},
      {"!(n.age / 0 = 1)", true},
      {"n.big % -1 = 0", true},
      {"n.big - 1 > 0", true},  // wraps to INT64_MAX
      {"n.name + 1 = 1", false},
      {"-n.age = -1", true},
      {"n.id = '00000000-0000-4000-8000-000000000001' AND n.label = 'Person'", true},
      {"m.age = 1", false},
      {"n.age = 2 OR n.name = 'Ann'", true},
      {"(n.age > 0) = true", true},
      {"has_embedding(n, 'm')", false},
      {"instanceOf(n, 'Thing')", false},
  };
  for (const auto& [text, expected] : cases) {
    auto v = eval_condition(condition(text), NodeScope(n, "n", nullptr, Road::Write));
    // Stops at an error, because the next line dereferences the result.
    ASSERT_TRUE(v) << text << ": " << v.error().display();
    EXPECT_EQ(*v, expected) << text;
  }
}

TEST(Where, UnknownCallsFailWhereverTheyStand) {
  const Node n = person();
  // The unknown call stands alone, under "!", in a comparison and to the right of an AND whose
  // left side is true, so it is reached each time. similar_to belongs here because Road::Write
  // does not accept it.
  for (const char* text : {"foo(n)", "!foo(n)", "foo(n) > 1", "n.age = 1 AND Foo(n) = 2", "similar_to(n, 'r')"}) {
    auto v = eval_condition(condition(text), NodeScope(n, "n", nullptr, Road::Write));
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().display().starts_with("Query execution error: Unknown function in WHERE: ")) << text;
  }
  // Short-circuit: the right side is never reached.
  EXPECT_TRUE(*eval_condition(condition("n.age = 1 OR foo(n)"), NodeScope(n, "n", nullptr, Road::Write)));
  // FIND applies the vector calls on its own: they pass the scan.
  EXPECT_TRUE(*eval_condition(condition("similar_to(n, 'r') AND hybrid(n, 'q', 'r', 'm')"),
                              NodeScope(n, "n", nullptr, Road::Find)));
}

TEST(Where, BindingRoad) {
  Node a = person();
  Node b = person();
  // The two nodes differ only in age, 1 against 2, so s.age < t.age holds just when s and t are
  // bound the right way round.
  b.properties["age"] = PV::integer(2);
  operators::Binding with{a, b, Edge{Uuid::new_v4(), a.id, b.id, "KNOWS", {{"w", PV::float64(0.5)}}}};
  operators::Binding without{a, b, std::nullopt};
  // The two flags are the results with and without the edge. Without it, r.w has no value: r.w * 2
  // = 1.0 is false, while !(r.w = 1) is true. With it, 0.5 * 2 equals 1.0.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"s.age < t.age", true, true},
      {"r.type = 'KNOWS' AND r.edge_type = 'KNOWS'", true, false},
      {"r.w * 2 = 1.0", true, false},
      {"!(r.w = 1)", true, true},
  };
  for (const auto& [text, with_edge, without_edge] : cases) {
    EXPECT_EQ(*eval_binding_condition(with, condition(text), "s", "t"), with_edge) << text;
    EXPECT_EQ(*eval_binding_condition(without, condition(text), "s", "t"), without_edge) << text;
  }
}

// A walk that recursed once per operator would go about 50,000 calls deep here. Parsing the text
// and destroying the tree have to cope with that length as well.
TEST(Where, LongChainsDoNotRecurse) {
  std::string text = "n.age = 0";
  for (int i = 0; i < 50000; ++i) text += " OR n.age = 0";
  // Only this last term is true, so short-circuiting cannot end the chain early.
  text += " OR n.age = 1";
  EXPECT_TRUE(*eval_condition(condition(text), NodeScope(person(), "n", nullptr, Road::Write)));
  std::string sum = "n.age";
  for (int i = 0; i < 50000; ++i) sum += " + 1";
  // The age of 1 plus 50,000 ones gives 50001, so a skipped or repeated term would show.
  EXPECT_TRUE(*eval_condition(condition(sum + " = 50001"), NodeScope(person(), "n", nullptr, Road::Write)));
}

TEST(WhereAnalysis, SplitAndAlgorithmRows) {
  auto c = condition("n.a = 1 AND (n.b = 2 OR pagerank(n) > 0.5) AND !(degree(n) < 2)");
  // The condition is divided at its top-level ANDs: a part that contains an algorithm call goes to
  // algorithms, the rest to plain.
  const planner::WhereParts parts = planner::split_where(&c);
  EXPECT_EQ(*parts.plain, condition("n.a = 1"));
  // The OR moves as a whole, with n.b = 2 inside it; testing that side early would drop rows that
  // pagerank could still let through.
  EXPECT_EQ(*parts.algorithms, condition("(n.b = 2 OR pagerank(n) > 0.5) AND !(degree(n) < 2)"));
  const auto only_algorithms = condition("pagerank(n) > 0.5 OR n.age > 30");
  EXPECT_FALSE(planner::split_where(&only_algorithms).plain);
  const auto no_algorithms = condition("n.age > 30");
  EXPECT_EQ(*planner::split_where(&no_algorithms).plain, no_algorithms);
  EXPECT_FALSE(planner::split_where(&no_algorithms).algorithms);

  const Uuid id = Uuid::new_v4();
  // Only pagerank has a slot, with one key and its value added in step. The betweenness slot stays
  // empty for the case below.
  aggregations::AlgorithmCache cache;
  cache.pagerank.emplace();
  cache.pagerank->keys.insert(id);
  cache.pagerank->values.push_back(0.75);
  Row row{{"n.id", PV::string(id.to_string())}, {"n.age", PV::integer(3)}};
  // Without n.id the row cannot be matched to a cached value, so its algorithm calls have no
  // value.
  Row no_id{{"n.age", PV::integer(3)}};
  // The flags are for the row with the id and the row without it. With it, pagerank(n) + 1 is
  // 1.75, above 1.5. Without it, comparisons on the call are false and "!" makes them true. An
  // empty slot differs from a missing id: it gives Null, which sorts below 0, so betweenness(n) <
  // 0 is true for the first row only.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"pagerank(n) > 0.5", true, false},
      {"!(PageRank(n) = 1)", true, true},
      {"pagerank(n) > 9 OR false", false, false},  // a lone literal is no longer true
      {"pagerank(n)", false, false},                 // a Float is not Bool true
      {"pagerank(n) + 1 > 1.5", true, false},
      {"betweenness(n) < 0", true, false},  // absent slot: Null sorts first
      {"n.age = 3 AND pagerank(n) < 1", true, false},
  };
  for (const auto& [text, with_id, without_id] : cases) {
    EXPECT_EQ(*eval_algorithm_condition(row, condition(text), cache), with_id) << text;
    EXPECT_EQ(*eval_algorithm_condition(no_id, condition(text), cache), without_id) << text;
  }
  // foo stands on the left of the OR, so it is evaluated before pagerank could decide the result,
  // and the error comes through.
  EXPECT_FALSE(eval_algorithm_condition(row, condition("foo(n) OR pagerank(n) > 0"), cache));
}

TEST(WhereAnalysis, VectorCalls) {
  // The first call has a number as its reference and is passed over; the search goes on across the
  // OR and takes the second.
  auto h = extract_hybrid_call(condition("hybrid(n, 'q', 5, 'mini') OR hybrid(m, 'q', 'Alice', 'mini')"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->variable, "m");
  EXPECT_EQ(h->reference_name, "Alice");
  // A first argument that is not a variable falls back to the variable name "n".
  EXPECT_EQ(extract_hybrid_call(condition("hybrid('x', 'q', 'Alice', 'mini')"))->variable, "n");
  // A negated call is not extracted.
  EXPECT_FALSE(extract_hybrid_call(condition("!hybrid(n, 'q', 'Alice', 'mini')")));
  // With two arguments the model becomes "default"; one argument or four, as below, give no call
  // at all.
  EXPECT_EQ(extract_similar_to_call(condition("n.a = 1 AND similar_to(n, 'Alice')"))->model, "default");
  EXPECT_FALSE(extract_similar_to_call(condition("similar_to(n)")));
  EXPECT_FALSE(extract_similar_to_call(condition("similar_to(n, 'Alice', 'm', 'x')")));
  // This check is case-sensitive, unlike the algorithm names, where PageRank works as pagerank.
  EXPECT_FALSE(is_special_function_call(condition("Count(n)")));
  EXPECT_TRUE(is_special_function_call(condition("count(n)")));
}

// Parses the text as the projection list of a complete FIND and returns a copy, since the parsed
// statement ends with this function.
std::vector<ast::Projection> projections(std::string_view find) {
  auto st = parser::parse_statement("FIND " + std::string(find) + " FROM (n)");
  EXPECT_TRUE(st) << find;
  return std::get<ast::Query>(st->node).find.projections;
}

TEST(Ordering, ProjectionNames) {
  using V = std::vector<std::string>;
  auto p = projections("n, n.name, count(n), PageRank(n), pagerank(n) AS pr, ALL(n), all(n, m), n.age + 1");
  // The three lists treat algorithm calls differently: here only the aliased one appears, as "pr";
  // the next list also names the other in lower case; the source columns leave both out. count(n)
  // and n.age + 1 are in none of them.
  EXPECT_EQ(collect_names(p, query_column_names_next), (V{"n", "n.name", "pr", "n.*"}));
  EXPECT_EQ(collect_names(p, projection_column_names_next), (V{"n", "n.name", "pagerank(n)", "pr", "n.*"}));
  EXPECT_EQ(collect_names(p, projection_source_columns_next), (V{"n", "n.name", "n.*"}));
  auto star = projections("*");
  EXPECT_EQ(collect_names(star, query_column_names_next), (V{"*"}));
  // "*" is a column name for the result but stands for no single column to read from a row.
  EXPECT_EQ(collect_names(star, projection_source_columns_next), (V{}));
  auto algos = collect_names(p, algorithm_projections_next);
  ASSERT_EQ(algos.size(), 2u);
  // Without an alias the column takes the lower-case call text, though the query wrote
  // PageRank(n).
  EXPECT_EQ(algos[0].column, "pagerank(n)");
  EXPECT_EQ(algos[0].function, functions::find_function("pagerank"));
  EXPECT_EQ(algos[1].column, "pr");
}

TEST(Ordering, AbsentSortsAfterNull) {
  auto st = parser::parse_statement("FIND n FROM (n) ORDER BY n.age, n.name DESC, count(n)");
  ASSERT_TRUE(st);
  const auto& items = std::get<ast::Query>(st->node).order_by->items;
  // The expected order is Null, 1.5, then the two rows with age 2, then the row without an age. No
  // row has a count(n) column, so the third key must do no harm.
  std::vector<Row> rows = {{{"n.age", PV::integer(2)}, {"n.name", PV::string("a")}},
                           {{"n.name", PV::string("z")}},
                           {{"n.age", PV::null()}},
                           {{"n.age", PV::integer(2)}, {"n.name", PV::string("b")}},
                           {{"n.age", PV::float64(1.5)}}};
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return compare_rows_for_order(items, a, b); });
  EXPECT_TRUE(rows[0].at("n.age").is_null());
  EXPECT_EQ(rows[1].at("n.age").as_float(), 1.5);
  EXPECT_EQ(rows[2].at("n.name").as_string(), "b");  // ties on age: name descending
  EXPECT_EQ(rows[3].at("n.name").as_string(), "a");
  EXPECT_FALSE(rows[4].contains("n.age"));
}

// sort_rows_for_order and top_rows_for_order give exactly a stable sort by
// compare_rows_for_order, ties in arrival order, on enough rows to be
// sorted in blocks and merged: keys with many ties, Int beside equal Float,
// Null, absent keys, texts alike in their first bytes.
TEST(Ordering, SortsOfManyRowsAreTheStableSort) {
  // A fixed seed gives the same rows on every run.
  std::mt19937 rng(5);
  std::vector<Row> rows;
  for (int64_t i = 0; i < 140'000; ++i) {
    Row row;
    row.append("n.tag", PV::integer(i));  // the arrival order, to check ties
    // About a sixth each are absent, Null and Float, and half are Int. Both number types draw from
    // 0 to 49, so Int 7 and Float 7.0 meet as ties and the order then rests on the next key or on
    // arrival.
    switch (rng() % 6) {
      case 0: break;  // absent
      case 1: row.append("n.a", PV::null()); break;
      case 2: row.append("n.a", PV::float64(static_cast<double>(rng() % 50))); break;
      default: row.append("n.a", PV::integer(static_cast<int64_t>(rng() % 50))); break;
    }
    // About a quarter lack n.b. The rest differ only after the seven bytes of "prefix-", so a
    // comparison of the first bytes alone cannot settle them.
    if (rng() % 4 != 0) row.append("n.b", PV::string("prefix-" + std::to_string(rng() % 30)));
    rows.push_back(std::move(row));
  }
  auto tags = [](const std::vector<Row>& rs) {
    std::vector<int64_t> out;
    for (const Row& r : rs) out.push_back(r.at("n.tag").as_int());
    return out;
  };
  // Each ORDER BY with its keys, for a reference order by compare_order_keys.
  const std::vector<std::pair<const char*, std::vector<std::pair<std::string, bool>>>> orders = {
      {"n.a DESC", {{"n.a", true}}},
      {"n.b DESC, n.a", {{"n.b", true}, {"n.a", false}}},
      {"n.a, n.b DESC, n.tag", {{"n.a", false}, {"n.b", true}, {"n.tag", false}}},
  };
  for (const auto& [order, keys] : orders) {
    auto st = parser::parse_statement(std::string("FIND n FROM (n) ORDER BY ") + order);
    ASSERT_TRUE(st);
    const auto& items = std::get<ast::Query>(st->node).order_by->items;
    // Sorts row indices instead of rows. Each n.tag equals its row's index, so this list can be
    // compared directly with the tags of the sorted rows.
    std::vector<int64_t> expected(rows.size());
    std::iota(expected.begin(), expected.end(), 0);
    std::stable_sort(expected.begin(), expected.end(), [&](int64_t a, int64_t b) {
      for (const auto& [key, desc] : keys) {
        // compare_order_keys already applies the direction, so a negative result means "a comes
        // first" for DESC too.
        const int c = compare_order_keys(rows[static_cast<size_t>(a)].get(key), rows[static_cast<size_t>(b)].get(key), desc);
        if (c != 0) return c < 0;
      }
      // Equal on every key: neither row comes first, and stable_sort keeps the arrival order.
      return false;
    });
    std::vector<Row> sorted = rows;
    sort_rows_for_order(items, sorted);
    EXPECT_EQ(tags(sorted), expected) << order;
    // Starts again from the unsorted rows, because both functions reorder their argument in place.
    std::vector<Row> top = rows;
    top_rows_for_order(items, top, 1000);
    // Cut only after the full comparison above has used all entries. The vectors must also match
    // in length, so top_rows_for_order has to leave exactly 1000 rows.
    expected.resize(1000);
    EXPECT_EQ(tags(top), expected) << order;
  }
}

}  // namespace
}  // namespace zudizid::query::zql::executor
