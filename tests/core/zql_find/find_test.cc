// FIND over node patterns end to end through statement dispatch: columns
// per projection, the finishing order (DISTINCT, ORDER BY, LIMIT last),
// aggregation and HAVING, and the same rows with a hash index, a B-tree
// index or none.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/embeddings.h"
#include "tests/core/zql_exec/exec_fixture.h"
#include "tests/core/zql_find/row_lines.h"

namespace zudizid::query::zql::executor {
namespace {

// Each test starts with the same nine Person nodes and one Pet, written anew by SetUp. Many
// expected counts rest on these ten nodes, so adding a person or changing an age or city means
// going through the tests below.
class Find : public testing::ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    // name, age, city; one node without age, one Int/String clash on city.
    const char* people[] = {
        "{name: 'ann', age: 30, city: 'Oslo'}", "{name: 'bob', age: 41, city: 'Rome'}",
        "{name: 'cy', age: 30, city: 'Oslo'}",  "{name: 'dee', age: 100, city: 'Rome'}",
        "{name: 'eve', city: 'Oslo'}",          "{name: 'fay', age: 7, city: 3}",
        "{name: 'gus', age: 8, city: '3'}",     "{name: 'hal', age: 30, city: 'a|b', zone: 'c'}",
        "{name: 'ivy', age: 31, city: 'a', zone: 'b|c'}",
    };
    for (const char* p : people) write(fmt::format("ADD (n:Person {})", p));
    write("ADD (n:Pet {name: 'rex'})");
  }

  // Gives the column names joined by commas as the first line, then one line per row, so a size
  // here is the row count plus one. A cell the row does not hold prints as "-", a Null one as
  // "Null". A statement that yields no query result gives one telling line instead of a crash.
  std::vector<std::string> rows(std::string_view zql) {
    auto r = run(zql);
    const QueryResult* q = r.query_result();
    return q ? testing::row_lines(*q) : std::vector<std::string>{"no query result"};
  }
  using Rows = std::vector<std::string>;
};

TEST_F(Find, ColumnsAndRows) {
  // Ages sort as numbers: 41 comes before 100, where sorting them as text would turn the two
  // round.
  EXPECT_EQ(rows("FIND n.name AS who, n.age FROM (n:Person) WHERE n.age > 40 ORDER BY n.age"),
            (Rows{"who,n.age", "who=String(\"bob\") n.age=Int(41)", "who=String(\"dee\") n.age=Int(100)"}));
  // An unaliased expression is named by its position.
  EXPECT_EQ(rows("FIND n.missing, n.age + 1 FROM (n:Person) WHERE n.name = 'ann'"),
            (Rows{"n.missing,expr_1", "n.missing=- expr_1=Int(31)"}));
  // The only column is "*", but the row's cells are keyed by variable and property, such as
  // "n.name". They are therefore read from the row itself and not through the column list.
  auto star = run("FIND * FROM (n:Pet)");
  ASSERT_TRUE(star.query_result());
  EXPECT_EQ(star.query_result()->columns, std::vector<std::string>{"*"});
  EXPECT_EQ(star.query_result()->rows.at(0).at("n.name"), PropertyValue::string("rex"));
  EXPECT_EQ(star.query_result()->rows.at(0).at("n.label"), PropertyValue::string("Pet"));
  EXPECT_EQ(rows("FIND p.name FROM (p:Person) WHERE p.age > 35 ORDER BY p.age DESC"),
            (Rows{"p.name", "p.name=String(\"dee\")", "p.name=String(\"bob\")"}))
      << "ORDER BY key removed after sorting";
  // The pattern names no variable, so the node is bound as n, as in UPDATE.
  EXPECT_EQ(rows("FIND n.name FROM (:Pet)"), (Rows{"n.name", "n.name=String(\"rex\")"}));
  // A label that no node has is no error: the answer keeps its columns and has no rows.
  EXPECT_EQ(rows("FIND n.name FROM (n:Nobody)"), (Rows{"n.name"}));
  // n.* and all(n) are one projection: the column n.*, which no row fills.
  EXPECT_EQ(rows("FIND n.*, n.name FROM (n:Pet)"), (Rows{"n.*,n.name", "n.*=- n.name=String(\"rex\")"}));
  EXPECT_EQ(rows("FIND n.*, n.name FROM (n:Pet)"), rows("FIND ALL(n), n.name FROM (n:Pet)"));
  EXPECT_EQ(rows("FIND DISTINCT n.* FROM (n:Person) WHERE n.age = 30"), rows("FIND DISTINCT all(n) FROM (n:Person) WHERE n.age = 30"));
}

TEST_F(Find, LimitAppliesLastAndDistinctComparesValues) {
  // ann, cy and hal are all 30 and fold into one row.
  EXPECT_EQ(rows("FIND DISTINCT n.age FROM (n:Person) WHERE n.age = 30 LIMIT 5"), (Rows{"n.age", "n.age=Int(30)"}));
  // Under 10 are fay with Int 3 and gus with String "3". DISTINCT keeps both, since the kind is
  // part of the value, and the Int sorts first.
  EXPECT_EQ(rows("FIND DISTINCT n.city FROM (n:Person) WHERE n.age < 10 ORDER BY n.city"),
            (Rows{"n.city", "n.city=Int(3)", "n.city=String(\"3\")"}));
  // Nine names in order, seven skipped: hal and ivy remain.
  EXPECT_EQ(rows("FIND n.name FROM (n:Person) ORDER BY n.name LIMIT 2 OFFSET 7"),
            (Rows{"n.name", "n.name=String(\"hal\")", "n.name=String(\"ivy\")"}));
  EXPECT_EQ(rows("FIND n.name FROM (n:Person) ORDER BY n.name LIMIT 0"), (Rows{"n.name"}));
  // An offset beyond the last row gives an empty page, not an error.
  EXPECT_EQ(rows("FIND n.name FROM (n:Person) ORDER BY n.name LIMIT 3 OFFSET 50"), (Rows{"n.name"}));
  // DISTINCT on "*": rows differ by their values, not by Null.
  EXPECT_EQ(run("FIND DISTINCT * FROM (n:Person)").query_result()->rows.size(), 9u);
}

TEST_F(Find, GroupsByValuesWithHaving) {
  EXPECT_EQ(rows("FIND n.city, count(n) AS c FROM (n:Person) WHERE n.age < 10 GROUP BY n.city").size(), 3u)
      << "Int 3 and String 3 are two groups";
  // AND binds tighter than OR: ivy (31) comes in by age and hal (30) by name. Their keys are
  // "a","b|c" and "a|b","c", which would both read a|b|c if the parts were simply joined with a
  // bar.
  EXPECT_EQ(rows("FIND n.city, n.zone, count(n) AS c FROM (n:Person) WHERE n.age > 30 AND n.age < 40 OR n.name = "
                 "'hal' GROUP BY n.city, n.zone")
                .size(),
            3u)
      << "a|b,c and a,b|c are two groups";
  // Oslo has ann, cy and eve, Rome has bob and dee. The other four people each have a city value
  // of their own, so HAVING drops those groups and two rows remain.
  auto grouped = run(
      "FIND n.city AS c, count(n) AS k, avg(n.age) AS a, min(n.age) AS lo, max(n.age) AS hi FROM (n:Person) "
      "GROUP BY n.city HAVING count(n) > 1 ORDER BY c");
  const QueryResult* q = grouped.query_result();
  ASSERT_TRUE(q);
  // A grouped answer leads with an n.id column that the query did not ask for.
  EXPECT_EQ(q->columns, (std::vector<std::string>{"n.id", "c", "k", "a", "lo", "hi"}));
  ASSERT_EQ(q->rows.size(), 2u);
  EXPECT_EQ(q->rows[0].at("c"), PropertyValue::string("Oslo"));
  EXPECT_EQ(q->rows[0].at("k"), PropertyValue::integer(3));
  // (30 + 30) / 2 = 30; counting eve in the divisor would give 20.
  EXPECT_EQ(q->rows[0].at("a"), PropertyValue::float64(30.0)) << "eve has no age: not in the divisor";
  EXPECT_EQ(q->rows[0].at("lo"), PropertyValue::integer(30));
  EXPECT_EQ(q->rows[1].at("hi"), PropertyValue::integer(100));
  EXPECT_EQ(rows("FIND n.city, count(n) AS k FROM (n:Person) GROUP BY n.city HAVING count(n) > 100"),
            (Rows{"n.id,n.city,k"}));
  // avg() over no values is one row with Null, unlike min(), which fails on the same kind of input
  // (see Refusals).
  EXPECT_EQ(rows("FIND avg(n.age) AS a FROM (n:Person) WHERE n.name = 'eve'"), (Rows{"a", "a=Null"}));
}

TEST_F(Find, Refusals) {
  // The messages are compared whole, so rewording one breaks its case. Some cases also fix which
  // check comes first: path.depth alone is refused for the pattern's shape, but beside path.foo
  // the unknown property is reported. The vector cases fail even when WHERE matches no node, or
  // when the other side of an OR could have matched.
  const std::pair<const char*, const char*> cases[] = {
      {"FIND n FROM (n:Person) AT TIMESTAMP 5",
       "Query execution error: AT TIMESTAMP is not supported: FIND reads the current data only"},
      {"FIND path.depth FROM (n:Person)",
       "Query execution error: path.* is only supported for a single linear pattern with at least one relationship "
       "in Path Queries F2"},
      {"FIND path.depth, path.foo FROM (n:Person)",
       "Query execution error: Unknown path metadata property 'path.foo' in Path Queries F2"},
      {"FIND n FROM (n:Person) WHERE count(n) > 1",
       "Semantic validation error: Aggregation functions not allowed in WHERE clause. Use HAVING instead."},
      {"FIND knn_nodes(n, -1, 'm') FROM (n:Person)", "Query execution error: knn_nodes: k must be a positive integer"},
      // A model without vectors fails as the Python knn_nodes does, whatever the rows.
      {"FIND knn_nodes(n, 2, 'nomodel') FROM (n:Person)",
       "build_embedding_index: no embeddings found for model 'nomodel'"},
      {"FIND knn_nodes(n, 2, 'nomodel') FROM (n:Person) WHERE n.name = 'nobody'",
       "build_embedding_index: no embeddings found for model 'nomodel'"},
      {"FIND n.city, knn_nodes(n, 2, 'nomodel') AS k FROM (n:Person) GROUP BY n.city",
       "build_embedding_index: no embeddings found for model 'nomodel'"},
      {"FIND n FROM (n:Person) WHERE similar_to(n, 'nobody')",
       "Query execution error: similar_to: reference node 'nobody' not found"},
      {"FIND n FROM (n:Person) WHERE similar_to(n, 'ann', 'm') OR n.age > 3",
       "Query execution error: similar_to: reference node 'ann' has no embedding for model 'm'"},
      {"FIND n.name FROM (n:Person) EXPORT ARROW",
       "Query execution error: EXPORT ARROW is not supported: use Graph.to_arrow, edges_to_arrow or "
       "to_arrow_complete for Arrow IPC bytes"},
      {"FIND min(n.nope) FROM (n:Person)", "Query execution error: No values found for min()"},
  };
  for (const auto& [zql, error] : cases) EXPECT_EQ(error_of(zql), error) << zql;
  // An empty text means the statement ran. Here path is the node's own variable, so path.name is a
  // plain property and not path metadata.
  EXPECT_EQ(error_of("FIND path.name FROM (path:Person) WHERE path.name = 'ann'"), "");
}

TEST_F(Find, IndexesGiveTheSameRows) {
  // Equality alone, with a second condition, under an aggregate, through the inline map, and with
  // an Int that must be told from the String "3" in the same way on each road.
  const char* queries[] = {
      "FIND n.name, n.age FROM (n:Person) WHERE n.city = 'Oslo'",
      "FIND n.name FROM (n:Person) WHERE n.city = 'Oslo' AND n.age > 29 ORDER BY n.name DESC LIMIT 2",
      "FIND * FROM (n:Person) WHERE n.city = 'Rome'",
      "FIND n.city, count(n) AS c, avg(n.age) AS a FROM (n:Person) WHERE n.city = 'Oslo' GROUP BY n.city",
      "FIND DISTINCT n.age FROM (n:Person {city: 'Oslo'}) ORDER BY n.age",
      "FIND n.name FROM (n:Person) WHERE n.city = 3",
  };
  // One list of answers per setup: no index, the default index type, B-tree.
  std::vector<std::vector<Rows>> answers(3);
  for (const char* zql : queries) answers[0].push_back(rows(zql));
  run("CREATE INDEX ON Person(city)");
  for (const char* zql : queries) answers[1].push_back(rows(zql));
  // The name is made of label and property. The first index is dropped before the B-tree one is
  // built, so the third round cannot be answered by the old one.
  run("DROP INDEX Person_city");
  run("CREATE INDEX ON Person(city) TYPE BTREE");
  for (const char* zql : queries) answers[2].push_back(rows(zql));
  // Whole line lists are compared, so the row order must agree as well, also for the queries
  // without ORDER BY.
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0], answers[2]);
  // Guards against three equally empty answers: the header and the three Oslo people make four
  // lines.
  EXPECT_EQ(answers[0][0].size(), 4u);
}

// Algorithm scores beside plain properties, without WHERE, are the label
// scan folded as it is read: a caller that takes rows by column gets them
// so, and they are the rows the node road (any WHERE) gives.
TEST_F(Find, AlgorithmRowsFoldTheScan) {
  // Gives the algorithms some edges to score; the nine people from SetUp have none. The new nodes
  // have no city, so the missing cell is compared on both roads too.
  write("ADD (a:Person {name: 'x1'})-[:KNOWS]->(b:Person {name: 'x2'})-[:KNOWS]->(c:Person {name: 'x3'})");
  for (const char* algorithm : {"degree", "pagerank", "clustering", "community"}) {
    const std::string zql = fmt::format("FIND n.name, n.city, {}(n) FROM (n:Person)", algorithm);
    auto folded = execute_statement_by_column(g(), zql);
    ASSERT_TRUE(folded) << folded.error().display();
    const QueryResult* q = folded->query_result();
    ASSERT_TRUE(q && q->by_column) << zql;
    // The same rows as Rows: the by-column form turned back into one.
    QueryResult as_rows{q->columns, {}, std::nullopt};
    // The by-column form holds the node ids apart from the other cells: keys[0] names the id
    // column, and keys[1 + c] belongs to cells[c]. Cells are stored column first, so row i takes
    // cells[c][i] from each column.
    for (size_t i = 0; i < q->by_column->size(); ++i) {
      Row& row = as_rows.rows.emplace_back();
      row[q->by_column->keys[0]] = PropertyValue::string(q->by_column->ids[i].to_string());
      for (size_t c = 0; c < q->by_column->cells.size(); ++c) row[q->by_column->keys[1 + c]] = q->by_column->cells[c][i];
    }
    // No person is named 'none', so this WHERE lets every row through; it is there only to send
    // the query down the node road.
    const Rows node_road = rows(zql + " WHERE n.name != 'none'");
    EXPECT_EQ(testing::row_lines(as_rows), node_road) << zql;
    // Nine people from SetUp and the three added here, after the header line.
    EXPECT_EQ(node_road.size(), 1u + 12u) << zql;
  }
}

TEST_F(Find, ExplainAndProfile) {
  // Created before the two people below are added, so the index has to take in later writes as
  // well as the nodes already there.
  run("CREATE INDEX ON Person(name)");
  for (int i = 0; i < 2; ++i) write(fmt::format("ADD (n:Person {{name: 'x{}'}})", i));
  auto plain = run("EXPLAIN FIND n FROM (n:Person)");
  ASSERT_TRUE(plain.plan());
  // Nine people plus x0 and x1 make the 11 rows, and the scan's cost equals its row count. The
  // pattern without a label below also counts the Pet: 12.
  EXPECT_NE(plain.plan()->find("\u2192 LABEL SCAN: Person | rows=~11 | cost=11.00"), std::string::npos) << *plain.plan();
  EXPECT_NE(plain.plan()->find("\u2502 Estimated Time: 0.01ms"), std::string::npos) << *plain.plan();
  auto unlabeled = run("EXPLAIN FIND n FROM (n)");
  ASSERT_TRUE(unlabeled.plan());
  EXPECT_NE(unlabeled.plan()->find("LABEL SCAN: (all nodes) | rows=~12"), std::string::npos) << *unlabeled.plan();
  auto seek = run("EXPLAIN FIND n FROM (n:Person) WHERE n.name = 'ann'");
  // One node per name: the index lists one id under 'ann'.
  EXPECT_NE(seek.plan()->find("\u2192 INDEX SEEK: Person_name | rows=~1 | cost=10.10"), std::string::npos)
      << *seek.plan();
  auto range = run("EXPLAIN FIND n FROM (n:Person) WHERE n.name > 'ann'");
  EXPECT_NE(range.plan()->find("LABEL SCAN: Person"), std::string::npos) << "only equalities use an index";
  // The function is written in capitals in the query, but its note names it in lower case; each of
  // the two gets its own note.
  auto notes = run("EXPLAIN FIND community_fast(n), LEIDEN(n) FROM (n:Person)");
  EXPECT_NE(notes.plan()->find("\nCost note: community_fast() uses approximate"), std::string::npos);
  EXPECT_NE(notes.plan()->find("\nCost note: leiden() runs Leiden CPM"), std::string::npos);

  auto profile = run("PROFILE FIND n.name FROM (n:Person) WHERE n.age > 40");
  const ProfileResult* p = profile.profile_result();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->columns, std::vector<std::string>{"n.name"});
  // bob (41) and dee (100). x0 and x1 have no age, so the comparison is false for them.
  EXPECT_EQ(p->rows_returned, 2u);
  // A pattern of a single node is not a path query, so there are no path metrics either.
  EXPECT_FALSE(p->path_query);
  EXPECT_FALSE(p->path_metrics);
  EXPECT_NE(p->plan.find("Query Execution Plan"), std::string::npos);
}

TEST_F(Find, VectorSearchUnderOrAndWithOffset) {
  // Embeddings: ann, cy, hal near each other; the rest far.
  auto people = g().nodes_with_label("Person").collect();
  ASSERT_TRUE(people);
  for (const Node& n : *people) {
    const std::string& name = n.properties.at("name").as_string();
    const bool near = name == "ann" || name == "cy" || name == "hal";
    // All nine people get a vector for model "m", in two groups of equal vectors: three near ann,
    // ann included, and six far from it. The Pet gets none.
    ASSERT_TRUE(graph::add_node_embedding(g(), n.id, near ? std::vector<float>{1, 0.1f} : std::vector<float>{0.1f, 1}, "m"));
  }
  // LIMIT also sets how many neighbours the search takes: with k = 3 these are exactly the near
  // ones, the reference node ann among them.
  EXPECT_EQ(rows("FIND n.name FROM (n:Person) WHERE similar_to(n, 'ann', 'm') ORDER BY n.name LIMIT 3"),
            (Rows{"n.name", "n.name=String(\"ann\")", "n.name=String(\"cy\")", "n.name=String(\"hal\")"}));
  // OR keeps the other side's nodes: membership, not a hard filter.
  EXPECT_EQ(rows("FIND n.name FROM (n:Person) WHERE similar_to(n, 'ann', 'm') OR n.age > 90 ORDER BY n.name LIMIT 1")
                .size(),
            2u);
  EXPECT_EQ(run("FIND n.name FROM (n:Person) WHERE similar_to(n, 'ann', 'm') OR n.age > 90 ORDER BY n.name")
                .query_result()
                ->rows.size(),
            9u)
      << "k is 10 without LIMIT: every person";
  // k = limit + offset: the second page is there.
  EXPECT_EQ(rows("FIND n.name FROM (n:Person) WHERE similar_to(n, 'ann', 'm') ORDER BY n.name LIMIT 1 OFFSET 2"),
            (Rows{"n.name", "n.name=String(\"hal\")"}))
      << "k = 3: the three near ones, the page after two holds hal";
  // WHERE leaves only ann, so there is one row; its cell is a String holding a JSON list of the
  // two neighbours' ids.
  auto knn = rows("FIND knn_nodes(n, 2, 'm') AS k FROM (n:Person) WHERE n.name = 'ann'");
  ASSERT_EQ(knn.size(), 2u);
  // The ids themselves are not compared, only the length: the cell's text with two empty ids, plus
  // 36 characters for each UUID, 72 in all.
  EXPECT_EQ(knn[1].size(), std::string("k=String(\"[\\\"\\\",\\\"\\\"]\")").size() + 2 * 36) << knn[1];
}

}  // namespace
}  // namespace zudizid::query::zql::executor
