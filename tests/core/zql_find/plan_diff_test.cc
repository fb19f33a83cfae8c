// Differential test of FIND's plans: random statements over a small random
// graph with indexes, each run with the planner's choices and with the plain
// plan (QueryContext::force_naive_plan), must give the same columns and rows
// -- as multisets, in order where ORDER BY fixes a total order -- or the
// same error. The statements cover node filters (seeds in the pattern and
// in WHERE, with and without an index), ORDER BY with LIMIT, LIMIT alone,
// GROUP BY with aggregates, graph-algorithm scores, one- and two-hop patterns
// in every direction (in match order, LIMIT included), quantified hops,
// joins of two patterns (node patterns folded into the pattern binding
// them among them), nodes the statement names nowhere else (bound by id
// under the planner's choices; edges to nodes that do not exist included),
// id seeks, expressions over groups (implicit groups of a hop, ORDER BY an
// aggregate, aggregates inside projections and ORDER BY, a bare node as its
// group key, min/max/count over values some matches lack), SORT, DISTINCT,
// LIMIT with OFFSET and path queries ordered and limited: every operator of
// a plan. Each statement's EXPLAIN is tallied by operator, and every
// operator of kOperators must be produced; its PROFILE must measure the
// operators its EXPLAIN draws. Nearly all statements must run:
// a generator that drifts into invalid ZQL would test nothing.
//
// ZQL_PLAN_DIFF_STATEMENTS sets the number of statements (the long run).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "graph/bulk_load.h"
#include "query/parser/build_statement.h"
#include "tests/core/zql_exec/exec_fixture.h"
#include "transaction/transaction.h"

namespace zudizid::query::zql::executor {
namespace {

constexpr int kPeople = 48;
constexpr int kPlaces = 12;
const char* const kCities[] = {"Oslo", "Rome", "Lima", "Pune"};

class PlanDiff : public testing::ExecTest {
 protected:
  void SetUp() override {
    ExecTest::SetUp();
    std::mt19937 rng(20261215);
    auto tx = g().begin_transaction();
    std::vector<Uuid> people, places;
    for (int i = 0; i < kPeople; ++i) {
      PropertyMap p{{"name", PropertyValue::string(fmt::format("p{}", i))}};
      if (rng() % 8 != 0) p["age"] = PropertyValue::integer(static_cast<int64_t>(rng() % 10));
      p["city"] = PropertyValue::string(kCities[rng() % 4]);
      if (rng() % 3 == 0) p["score"] = PropertyValue::float64(static_cast<double>(rng() % 7) * 0.5);
      people.push_back(Uuid::new_v4());
      ASSERT_TRUE(tx->add_node(Node{people.back(), "P", std::move(p), NodeKind::Individual}));
    }
    for (int i = 0; i < kPlaces; ++i) {
      PropertyMap p{{"name", PropertyValue::string(fmt::format("q{}", i))},
                    {"size", PropertyValue::integer(static_cast<int64_t>(rng() % 4))}};
      places.push_back(Uuid::new_v4());
      ASSERT_TRUE(tx->add_node(Node{places.back(), "Q", std::move(p), NodeKind::Individual}));
    }
    auto add_edge = [&](const Uuid& from, const Uuid& to, const char* type) {
      PropertyMap p;
      if (rng() % 2 == 0) p["w"] = PropertyValue::integer(static_cast<int64_t>(rng() % 5));
      ASSERT_TRUE(tx->add_edge(Edge{Uuid::new_v4(), from, to, type, std::move(p)}));
    };
    for (int i = 0; i < 3 * kPeople; ++i) add_edge(people[rng() % kPeople], people[rng() % kPeople], "KNOWS");
    for (int i = 0; i < kPeople; ++i) add_edge(people[rng() % kPeople], places[rng() % kPlaces], "VISITS");
    ASSERT_TRUE(transaction::Transaction::commit(std::move(tx)));
    for (const Uuid& id : people) person_ids_.push_back(id.to_string());
    person_ids_.push_back(Uuid::new_v4().to_string());  // names no node
    {
      // The bulk loader takes edges to nodes that do not exist: a hop that
      // binds its far node by id must leave them out as a read does.
      graph::BulkLoader loader(g(), 16);
      for (int i = 0; i < 4; ++i) {
        loader.add_edge(Edge{Uuid::new_v4(), people[rng() % kPeople], Uuid::new_v4(), "KNOWS", {}}, true);
        loader.add_edge(Edge{Uuid::new_v4(), Uuid::new_v4(), people[rng() % kPeople], "KNOWS", {}}, true);
      }
      ASSERT_TRUE(loader.finish());
    }
    // Counted edges give the planner its fan-out, so a join's steps hash
    // either side.
    ASSERT_TRUE(g().edge_count());
    run("CREATE INDEX ON P(name)");
    run("CREATE INDEX ON P(age) TYPE btree");
    run("CREATE INDEX ON Q(name)");
  }

  std::vector<std::string> person_ids_;

  struct Outcome {
    std::string error;
    std::vector<std::string> columns;
    std::vector<std::string> rows;  // each row's values over the columns
  };

  Outcome outcome(std::string_view text, bool naive) {
    Outcome out;
    auto statement = parser::parse_statement(text);
    if (!statement) {
      out.error = statement.error().display();
      return out;
    }
    QueryContext context(g().clone());
    context.force_naive_plan = naive;
    auto r = execute_parsed(context, std::move(*statement));
    if (!r) {
      out.error = r.error().display();
      return out;
    }
    const QueryResult* q = r->query_result();
    if (q == nullptr) {
      out.error = "not a query result";
      return out;
    }
    out.columns = q->columns;
    for (const Row& row : q->rows) {
      std::string line;
      for (const auto& c : q->columns) {
        auto it = row.find(c);
        line += (it == row.end() ? std::string("-") : it->second.debug_string()) + "|";
      }
      out.rows.push_back(std::move(line));
    }
    return out;
  }
};

// Random statements of the classes above. `ordered` is set when the
// statement's ORDER BY fixes the order of every row.
class Generator {
 public:
  Generator(std::uint32_t seed, std::vector<std::string> ids) : rng_(seed), ids_(std::move(ids)) {}

  std::string next(bool& ordered) {
    ordered = false;
    switch (pick(15)) {
      case 14: return offset(ordered);
      case 13: return aggregate_expressions(ordered);
      case 12: return grouped_and_ordered(ordered);
      case 0: return node_filter(ordered);
      case 1: return grouped();
      case 2: return one_hop(ordered);
      case 3: return two_hop(ordered);
      case 4: return quantified();
      case 5: return join(ordered);
      case 6: return seeded_in_where();
      case 7: return counted();
      case 8: return scored(ordered);
      case 9: return unread(ordered);
      case 10: return folded(ordered);
      default: return coin() ? node_filter(ordered) : node_columns(ordered);
    }
  }

 private:
  std::uint32_t pick(std::uint32_t n) { return rng_() % n; }
  bool coin() { return pick(2) == 0; }
  std::string person() { return fmt::format("'p{}'", pick(kPeople + 2)); }  // a few match nothing
  std::string person_id() { return ids_[pick(static_cast<std::uint32_t>(ids_.size()))]; }
  std::string city() { return fmt::format("'{}'", kCities[pick(4)]); }
  std::string cmp() {
    static const char* const ops[] = {"=", "<", ">", "<=", ">=", "!="};
    return ops[pick(6)];
  }

  // One predicate on variable `v` of label P.
  std::string person_predicate(const std::string& v) {
    switch (pick(6)) {
      case 0: return fmt::format("{}.name = {}", v, person());
      case 1: return fmt::format("{}.age {} {}", v, cmp(), pick(10));
      case 2: return fmt::format("{}.city = {}", v, city());
      case 3: return fmt::format("{}.score > {}", v, pick(4));
      case 4: return fmt::format("{}.age = {}", v, pick(10));
      default: return fmt::format("{}.name >= {}", v, person());
    }
  }
  std::string person_where(const std::string& v) {
    switch (pick(4)) {
      case 0: return "";
      case 1: return " WHERE " + person_predicate(v);
      case 2: return fmt::format(" WHERE {} AND {}", person_predicate(v), person_predicate(v));
      default: return fmt::format(" WHERE {} OR {}", person_predicate(v), person_predicate(v));
    }
  }
  // A P node pattern, sometimes with a property-map seed.
  std::string person_node(const std::string& v) {
    switch (pick(7)) {
      case 0: return fmt::format("({}:P {{name: {}}})", v, person());
      case 1: return fmt::format("({}:P {{age: {}}})", v, pick(10));
      case 2: return fmt::format("({}:P {{city: {}}})", v, city());
      default: return fmt::format("({}:P)", v);
    }
  }
  std::string any_node(const std::string& v) {
    switch (pick(4)) {
      case 0: return fmt::format("({})", v);
      case 1: return fmt::format("({}:Q)", v);
      default: return person_node(v);
    }
  }
  std::string arrow(const std::string& spec) {
    switch (pick(4)) {
      case 0: return fmt::format("<-[{}]-", spec);
      case 1: return fmt::format("<-[{}]->", spec);
      default: return fmt::format("-[{}]->", spec);
    }
  }
  std::string edge_spec(const std::string& var) {
    static const char* const types[] = {":KNOWS", ":VISITS", ":KNOWS", ""};
    return var + types[pick(4)];
  }

  std::string node_filter(bool& ordered) {
    std::string s = fmt::format("FIND {}n.name, n.age FROM {}{}", coin() ? "" : "DISTINCT ", person_node("n"),
                                person_where("n"));
    switch (pick(5)) {
      case 0:
        ordered = true;
        return s + fmt::format(" ORDER BY n.name{} LIMIT {}", coin() ? " DESC" : "", 1 + pick(12));
      case 3: return s + fmt::format(" LIMIT {}", pick(20));  // the first rows in id order: a stopped scan
      case 1:
        ordered = true;
        return s + fmt::format(" ORDER BY n.age{}, n.name LIMIT {}", coin() ? " DESC" : "", 1 + pick(12));
      case 2: return s + " ORDER BY n.age";
      default: return s;
    }
  }
  // Rows of ids, labels and aliases next to properties, under a sort whose
  // ties keep the scan's id order in either plan: compared in order.
  std::string node_columns(bool& ordered) {
    ordered = true;
    static const char* const orders[] = {" ORDER BY n.age", " ORDER BY n.score DESC", " ORDER BY n.city, n.age DESC",
                                         ""};
    return fmt::format("FIND n.name AS who, n.id, n.label, n.score, n FROM {}{}{}", person_node("n"),
                       coin() ? person_where("n") : "", orders[pick(4)]);
  }
  std::string grouped() {
    std::string key = coin() ? "n.city" : "n.age";
    return fmt::format("FIND {}, count(n) AS c, sum(n.age) AS s, min(n.name) AS lo, max(n.name) AS hi FROM {}{} "
                       "GROUP BY {}{}",
                       key, person_node("n"), person_where("n"), key, coin() ? " HAVING count(n) > 1" : "");
  }
  // A LIMIT without ORDER BY keeps the first rows in match order.
  std::string some_limit() { return pick(3) == 0 ? fmt::format(" LIMIT {}", pick(30)) : ""; }
  // Pattern matches come in the same order under either plan (start order,
  // then edge order), read ahead in batches or node by node: compared in
  // order.
  std::string one_hop(bool& ordered) {
    ordered = true;
    return fmt::format("FIND a.name, b.name, r.w FROM {}{}{}{}{}", person_node("a"), arrow(edge_spec("r")),
                       any_node("b"), coin() ? person_where("a") : "", some_limit());
  }
  std::string two_hop(bool& ordered) {
    ordered = true;
    return fmt::format("FIND {}a.name, c.name FROM {}{}{}{}{}{}{}", coin() ? "DISTINCT " : "", person_node("a"),
                       arrow(edge_spec("")), any_node("b"), arrow(edge_spec("")), any_node("c"),
                       coin() ? person_where("a") : "", some_limit());
  }
  std::string quantified() {
    static const char* const ranges[] = {"{1,3}", "{1,2}", "{2,3}", "{1,1}"};
    const char* range = ranges[pick(4)];
    std::string rel = coin() ? fmt::format("-[:KNOWS]->{}", range) : fmt::format("<-[:KNOWS]-{}", range);
    return fmt::format("FIND {}b.name FROM (a:P {{name: {}}}){}(b)", coin() ? "DISTINCT " : "", person(), rel);
  }
  std::string join(bool& ordered) {
    ordered = true;
    switch (pick(7)) {
      case 6:
        // A shared node named nowhere else, labelled in one pattern only.
        return fmt::format("FIND a.name, c.name FROM {}{}(b), (c:P)-[]->(b:P){}", any_node("a"),
                           arrow(edge_spec("")), some_limit());
      case 4:
        // Three patterns: two steps, each hashing the side estimated smaller.
        return fmt::format("FIND a.name, c.name, d.name FROM {}-[:KNOWS]->(b), (b){}(c), (c)-[:VISITS]->{}{}",
                           person_node("a"), arrow(":KNOWS"), any_node("d"), some_limit());
      case 5:
        // No shared variable: every pair, either side hashed.
        return fmt::format("FIND a.name, x.name FROM {}, {}{}", person_node("a"), any_node("x"), some_limit());
      case 0:
        return fmt::format("FIND a.name, c.name FROM {}-[:KNOWS]->(b), (b)-[:VISITS]->{}{}", person_node("a"),
                           any_node("c"), coin() ? person_where("b") : "");
      case 3:
        // Shared far ends; a first pattern without matches leaves the
        // second no node to join on.
        return fmt::format("FIND DISTINCT c.name FROM {}-[:KNOWS]->(b), (c:P){}(b)", person_node("a"),
                           arrow(":KNOWS"));
      case 1:
        return fmt::format("FIND a.name, b.name FROM {}, {} WHERE a.city = b.city AND {}", person_node("a"),
                           person_node("b"), person_predicate("a"));
      default:
        return fmt::format("FIND a.name, x.name FROM {}-[:KNOWS]->(b), (x:Q) WHERE x.size = {}", person_node("a"),
                           pick(4));
    }
  }
  std::string seeded_in_where() {
    // The start constraint in WHERE instead of the pattern, at either end.
    const bool far = coin();
    return fmt::format("FIND a.name, b.name FROM (a:P){}(b:P) WHERE {}.name = {}{}", arrow(":KNOWS"), far ? "b" : "a",
                       person(), coin() ? fmt::format(" AND a.age >= {}", pick(10)) : "");
  }
  std::string counted() {
    switch (pick(5)) {
      case 4: {
        // Nothing but count(*) over a label: counted from the label map.
        static const char* const nodes[] = {"(n:P)", "(n:Q)", "(n)", "(n:Nobody)"};
        return fmt::format("FIND count(*){} FROM {}", coin() ? " AS c" : "", nodes[pick(4)]);
      }
      case 0: return fmt::format("FIND count(*) FROM {}{}", person_node("n"), person_where("n"));
      case 1: return fmt::format("FIND count(*) FROM {}{}(b)", person_node("a"), arrow(edge_spec("")));
      case 2:
        // Seeded at the far end.
        return fmt::format("FIND count(*) FROM {}{}(b:P {{name: {}}})", any_node("a"), arrow(edge_spec("")),
                           person());
      default:
        return fmt::format("FIND a.city, count(*) AS c FROM {}-[:KNOWS]->(b:P) GROUP BY a.city", person_node("a"));
    }
  }

  // Patterns whose nodes the statement names only in one clause, or not at
  // all: the planned roads bind the others by id, the plain plan reads them.
  std::string unread(bool& ordered) {
    const std::string a = coin() ? fmt::format("(a:P {{name: {}}})", person()) : "(a:P {name: 'p1'})";
    const std::string mid = coin() ? "(b)" : "()";
    switch (pick(8)) {
      case 0:
        ordered = true;
        return fmt::format("FIND a.name FROM {}{}{}{}(c){}", a, arrow(":KNOWS"), mid, arrow(edge_spec("")),
                           some_limit());
      case 1:
        ordered = true;
        return fmt::format("FIND a.name FROM {}{}{}{}(c:P) ORDER BY c.name, a.name", a, arrow(":KNOWS"), mid,
                           arrow(":KNOWS"));
      case 2: return fmt::format("FIND * FROM {}{}(b)", a, arrow(edge_spec("r")));
      case 3:
        ordered = true;
        return fmt::format("FIND a.name, path.depth FROM {}{}{}{}(c)", a, arrow(":KNOWS"), mid, arrow(":KNOWS"));
      case 4: return fmt::format("FIND count(*) FROM (x){}(b:P {{name: {}}})", arrow(edge_spec("")), person());
      case 5:
        ordered = true;
        return fmt::format("FIND a.name FROM {}{}(b) WHERE b.age > {}{}", a, arrow(":KNOWS"), pick(10), some_limit());
      case 6:
        // The middle node named by a later pattern only.
        return fmt::format("FIND DISTINCT a.name FROM {}-[:KNOWS]->(b)-[:KNOWS]->(c), (b:P {{city: {}}})", a, city());
      default:
        ordered = true;
        return fmt::format("FIND c.name FROM {}{}(b:P){}(c){}", a, arrow(":KNOWS"), arrow(":KNOWS"), some_limit());
    }
  }

  // A node pattern whose variable one earlier pattern binds: folded into
  // that pattern where its label and map agree (its seed too, when that
  // ranks best), hash-joined where they do not.
  std::string folded(bool& ordered) {
    ordered = true;
    switch (pick(7)) {
      case 0:
        return fmt::format("FIND a.name, b.name FROM {}{}(b), {}{}", person_node("a"), arrow(":KNOWS"),
                           person_node("b"), some_limit());
      case 1: return fmt::format("FIND a.name, b.name FROM (a:P)-[:KNOWS]->(b), (b:P {{name: {}}})", person());
      case 2:
        return fmt::format("FIND a.name, b.name FROM {}{}(b:P), (b:Q)", person_node("a"), arrow(edge_spec("")));
      case 3:
        return fmt::format("FIND a.name FROM {}-[:KNOWS]->(b {{city: {}}}), (b {{city: {}}})", person_node("a"), city(),
                           city());
      case 4:
        return fmt::format("FIND a.name, c.name FROM {}-[:KNOWS]->(b), (b)-[:VISITS]->(c), (c:Q {{size: {}}})",
                           person_node("a"), pick(4));
      case 5:
        return fmt::format("FIND a.name, a.age FROM (a:P {{city: {}}}), (a {{age: {}}}) ORDER BY a.name", city(),
                           pick(10));
      default:
        ordered = false;
        return fmt::format("FIND DISTINCT b.name FROM {}{}(b), (b:P {{age: {}}}){}", any_node("a"), arrow(":KNOWS"),
                           pick(10), person_where("b"));
    }
  }

  // Id seeks, expressions over groups (implicit groups on the hop too, ORDER
  // BY an aggregate no column gives), SORT and DISTINCT over a hop, a path
  // query ordered and limited.
  std::string grouped_and_ordered(bool& ordered) {
    switch (pick(8)) {
      case 0:
        ordered = true;
        return fmt::format("FIND n.name, n.age FROM (n:P) WHERE n.id = '{}'{}", person_id(),
                           coin() ? " AND n.age >= 0" : "");
      case 1:
        return fmt::format("FIND a.city, count(*) + 1 AS c, sum(b.age) * 2 AS s FROM {}{}(b:P){}", person_node("a"),
                           arrow(":KNOWS"), coin() ? person_where("a") : "");
      case 2:
        ordered = true;
        return fmt::format("FIND n.city, count(*) AS c FROM {}{} GROUP BY n.city ORDER BY sum(n.age) * -1, n.city{}",
                           person_node("n"), person_where("n"), some_limit());
      case 3:
        ordered = true;
        return fmt::format("FIND a.name, b.name FROM {}{}(b:P) ORDER BY b.name, a.name{}", person_node("a"),
                           arrow(":KNOWS"), coin() ? fmt::format(" LIMIT {}", 1 + pick(10)) : "");
      case 4: return fmt::format("FIND DISTINCT b.city FROM {}-[:KNOWS]->(b:P)", person_node("a"));
      case 5:
        return fmt::format("FIND b.name, path.depth FROM (a:P {{name: {}}})-[:KNOWS]->{{1,2}}(b) ORDER BY b.name LIMIT {}",
                           person(), 1 + pick(6));
      case 6: return fmt::format("FIND n, count(*) AS c FROM {}-[:VISITS]->(q:Q)", person_node("n"));
      default:
        ordered = true;
        // grouped implicitly by the computed key (an explicit GROUP BY names properties only)
        return fmt::format("FIND n.age % 3 AS k, max(n.age) - min(n.age) AS span FROM {} ORDER BY k",
                           person_node("n"));
    }
  }

  // Aggregates inside expressions (a projection, ORDER BY), a bare node as
  // its own group key, and min, max and count over values some matches
  // lack (n.age on one person in eight, n.score on two in three, r.w on
  // half the edges), over a label, one hop read from either end and a
  // label count.
  std::string aggregate_expressions(bool& ordered) {
    static const char* const folds[] = {"min", "max", "count", "sum", "avg"};
    const std::string fold = folds[pick(5)];
    const std::string value = coin() ? "score" : "age";
    switch (const int shape = pick(10); shape) {
      case 9: {
        // Grouped by the far end alone: read by id, each far node once;
        // ordered by a count written out, projected or not.
        ordered = true;
        static const char* const orders[] = {"-count(*)", "count(a) DESC", "count(*)"};
        const std::string counted = coin() ? fmt::format(", count({}) AS c", coin() ? "*" : "a") : "";
        const std::string having = coin() ? " HAVING count(*) > 2" : "";
        const std::string order = orders[pick(3)];
        return fmt::format("FIND b.city{} FROM {}{}(b:P) GROUP BY b.city{} ORDER BY {}, b.city{}", counted,
                           person_node("a"), arrow(":KNOWS"), having, order, some_limit());
      }
      case 0:
      case 1: {
        // One ordering by an aggregate, over a filtered node (0) and over a
        // hop grouped by its source (1).
        ordered = true;
        const bool hop = shape == 1;
        const std::string v = hop ? "a" : "n";
        const std::string from = hop ? person_node(v) + arrow(":KNOWS") + "(b:P)" : person_node(v) + person_where(v);
        const char* distinct = coin() ? "DISTINCT " : "";
        const std::string group = coin() ? fmt::format(" GROUP BY {}.city", v) : "";
        return fmt::format("FIND {}{}.city, count(*) * 2 AS d FROM {}{} ORDER BY -count(*), {}.city{}", distinct, v, from,
                           group, v, some_limit());
      }
      case 2:
        ordered = true;
        return fmt::format("FIND b.city, -count(*) AS d, {}(b.{}) AS f FROM {}{}(b:P) GROUP BY b.city ORDER BY d, "
                           "b.city",
                           fold, value, person_node("a"), arrow(":KNOWS"));
      case 3: return fmt::format("FIND n, count(*) AS c FROM {}{}(m)", person_node("n"), arrow(edge_spec("")));
      case 4: return fmt::format("FIND n, count(*) AS c FROM {}{}", person_node("n"), person_where("n"));
      case 5:
        return fmt::format("FIND n.city, {}(n.{}) AS f, count(n.{}) AS c FROM {}{} GROUP BY n.city", fold, value, value,
                           person_node("n"), person_where("n"));
      case 6:
        return fmt::format("FIND a.city, {}(b.{}) AS f, count(b.{}) AS c, {}(r.w) AS w FROM {}{}(b:P) GROUP BY a.city",
                           fold, value, value, fold, person_node("a"), arrow(edge_spec("r")));
      case 7:
        return fmt::format("FIND {}(n.{}) AS f, count(n.{}) AS c, count(*) AS a FROM {}{}", fold, value, value,
                           person_node("n"), person_where("n"));
      default:
        return fmt::format("FIND {}(b.{}) AS f, count(b.{}) AS c, count(*) AS a FROM {}{}(b:P)", fold, value, value,
                           person_node("a"), arrow(":KNOWS"));
    }
  }

  // LIMIT with OFFSET after a stream, a sort, a top-k and groups.
  std::string offset(bool& ordered) {
    const std::string page = fmt::format(" LIMIT {} OFFSET {}", pick(12), pick(12));
    switch (pick(4)) {
      case 0:
        ordered = true;
        return fmt::format("FIND n.name, n.age FROM {}{} ORDER BY n.age, n.name{}", person_node("n"),
                           person_where("n"), page);
      case 1:
        ordered = true;
        return fmt::format("FIND a.name, b.name FROM {}{}{}{}", person_node("a"), arrow(edge_spec("")), any_node("b"),
                           page);
      case 2:
        ordered = true;
        return fmt::format("FIND n.city, count(*) AS c FROM {} GROUP BY n.city ORDER BY c, n.city{}", person_node("n"),
                           page);
      default:
        ordered = true;
        return fmt::format("FIND n.name FROM {}{}{}", person_node("n"), person_where("n"), page);
    }
  }

  // Graph-algorithm scores: alone, beside properties, in WHERE and HAVING.
  std::string scored(bool& ordered) {
    static const char* const names[] = {"degree", "pagerank", "clustering", "betweenness",
                                        "community", "community_fast", "leiden"};
    const std::string f = fmt::format("{}(n)", names[pick(7)]);
    const std::string node = coin() ? "(n)" : person_node("n");
    switch (pick(5)) {
      case 0: return fmt::format("FIND {} FROM {}", f, node);
      case 1: return fmt::format("FIND n.name, {} AS s FROM {}{}", f, node, coin() ? person_where("n") : "");
      case 2: return fmt::format("FIND n.id, n FROM {} WHERE {} >= {}", node, f, pick(3));
      case 3:
        ordered = true;
        return fmt::format("FIND n.name, n.age FROM {} WHERE {} > 0 ORDER BY n.name LIMIT {}", node, f, 1 + pick(12));
      default: return fmt::format("FIND n.city, {} AS s, count(n) AS c FROM {} GROUP BY n.city", f, node);
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> ids_;
};

// The operators EXPLAIN shows for a statement, one name per drawn line, with
// the variants that run differently: a quantified or backward expand, an id
// seek of the ids a join binds, a join's hashed side.
std::vector<std::string> operators_of(const std::string& plan) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = plan.find("\u2192 ", at)) != std::string::npos) {
    at += std::string_view("\u2192 ").size();
    const size_t colon = plan.find(':', at);
    const size_t eol = plan.find('\n', at);
    const std::string name = plan.substr(at, colon - at);
    const std::string line = plan.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    out.push_back(name);
    // Steps the planner fused into a scan are named on its line.
    for (const char* fused : {"AGGREGATE", "TOP-K", "ALGORITHM CALL"})
      if (line.find(std::string(", ") + fused) != std::string::npos) out.push_back(std::string(fused) + " fused");
    if (name == "EXPAND" && line.find("quantified") != std::string::npos) out.push_back("EXPAND quantified");
    if (name == "EXPAND" && line.find(" back to ") != std::string::npos) out.push_back("EXPAND back");
    if (name == "ID SEEK" && line.find("bound on the left") != std::string::npos) out.push_back("ID SEEK bound");
    if (name == "HASH JOIN") out.push_back(line.find("build left") != std::string::npos ? "HASH JOIN build left"
                                                                                          : "HASH JOIN build right");
  }
  return out;
}

// The operator names of the lines after each `marker` (EXPLAIN's tree,
// PROFILE's measures), up to `end`; PROFILE's last line, the edge records
// read, is no operator's.
std::vector<std::string> line_names(const std::string& text, std::string_view marker, std::string_view end) {
  std::vector<std::string> out;
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
    at += marker.size();
    const size_t stop = text.find(end, at);
    if (stop == std::string::npos) break;
    out.push_back(text.substr(at, stop - at));
  }
  return out;
}

// Every operator a plan has, with one statement whose plan shows it: the
// generator must produce each within CI's statement count.
const std::pair<const char*, const char*> kOperators[] = {
    {"LABEL SCAN", "FIND n.name FROM (n:P)"},
    {"INDEX SEEK", "FIND n.name FROM (n:P {name: 'p1'})"},
    {"ID SEEK", "FIND n.name FROM (n:P) WHERE n.id = '00000000-0000-4000-8000-000000000000'"},
    {"ID SEEK bound", "FIND a.name, c.name FROM (a:P)-[:KNOWS]->(b), (b)-[:VISITS]->(c), (c:Q {size: 2})"},
    {"LABEL COUNT", "FIND count(*) FROM (n:P)"},
    {"FILTER", "FIND a.name FROM (a:P)-[:KNOWS]->(b) WHERE b.age > 3"},
    {"ALGORITHM CALL", "FIND n.name FROM (n:P) WHERE degree(n) > 1"},
    {"AGGREGATE", "FIND n.city, count(*) FROM (n:P) WHERE n.age > 1 GROUP BY n.city"},
    {"AGGREGATE fused", "FIND n.city, count(*) FROM (n:P) GROUP BY n.city"},
    {"PROJECT", "FIND a.name, b.name FROM (a:P)-[:KNOWS]->(b)"},
    {"EXPAND", "FIND a.name, b.name FROM (a:P)-[:KNOWS]->(b)"},
    {"EXPAND back", "FIND a.name, c.name FROM (a:P)-[:KNOWS]->(b)-[:KNOWS]->(c:P {name: 'p4'})"},
    {"EXPAND quantified", "FIND b.name FROM (a:P {name: 'p1'})-[:KNOWS]->{1,2}(b)"},
    {"PATH PIPELINE", "FIND a.name, c.name FROM (a:P)-[:KNOWS]->(b)-[:KNOWS]->(c)"},
    {"HASH JOIN", "FIND a.name, x.name FROM (a:P), (x:Q)"},
    {"HASH JOIN build left", "FIND a.name, x.name FROM (a:P {name: 'p1'}), (x:Q)"},
    {"HASH JOIN build right", "FIND a.name, x.name FROM (a:P), (x:Q {name: 'q1'})"},
    {"DISTINCT", "FIND DISTINCT n.city FROM (n:P)"},
    {"SORT", "FIND n.name FROM (n:P) ORDER BY n.name"},
    {"TOP-K", "FIND n.city, count(*) AS c FROM (n:P) GROUP BY n.city ORDER BY c DESC LIMIT 2"},
    {"TOP-K fused", "FIND n.name FROM (n:P) WHERE n.city = 'Oslo' ORDER BY n.name LIMIT 3 OFFSET 2"},
    {"LIMIT", "FIND n.name FROM (n:P) LIMIT 3 OFFSET 2"},
};

int statements() {
  const char* env = std::getenv("ZQL_PLAN_DIFF_STATEMENTS");
  return env ? std::atoi(env) : 400;
}

TEST_F(PlanDiff, PlannedAndPlainPlansAgree) {
  Generator gen(4242, person_ids_);
  const int n = statements();
  int failed = 0, differ = 0, empty = 0, unmeasured = 0;
  std::vector<std::string> failures;
  std::map<std::string, int> produced;
  std::map<std::string, std::string> first_of;  // the first statement showing each
  for (int i = 0; i < n; ++i) {
    bool ordered = false;
    const std::string text = gen.next(ordered);
    {
      auto explained = execute_statement(g(), "EXPLAIN " + text);
      if (explained && explained->plan()) {
        for (const std::string& op : operators_of(*explained->plan()))
          if (++produced[op] == 1) first_of[op] = text;
        // PROFILE measures the operators EXPLAIN draws, the ones a run runs.
        auto profiled = execute_statement(g(), "PROFILE " + text);
        if (profiled && profiled->profile_result() &&
            line_names(profiled->profile_result()->plan, "\nProfile: ", " |") !=
                line_names(*explained->plan(), "\u2192 ", ":") &&
            ++unmeasured <= 5)
          ADD_FAILURE() << text << "\n" << profiled->profile_result()->plan;
      }
    }
    Outcome planned = outcome(text, false);
    Outcome naive = outcome(text, true);
    if (!planned.error.empty()) {
      ++failed;
      if (failures.size() < 5) failures.push_back(text + ": " + planned.error);
    }
    empty += planned.error.empty() && planned.rows.empty() ? 1 : 0;
    if (!ordered) {
      std::sort(planned.rows.begin(), planned.rows.end());
      std::sort(naive.rows.begin(), naive.rows.end());
    }
    if (planned.error != naive.error || planned.columns != naive.columns || planned.rows != naive.rows) {
      if (++differ <= 5) {
        ADD_FAILURE() << text << "\nplanned: " << planned.error << " " << planned.rows.size() << " rows "
                      << fmt::format("{}", fmt::join(planned.rows, " ; ")) << "\nnaive: " << naive.error << " "
                      << naive.rows.size() << " rows " << fmt::format("{}", fmt::join(naive.rows, " ; "));
      }
    }
  }
  std::printf("%d statements: %d differ, %d refused, %d without rows\n", n, differ, failed, empty);
  for (const auto& [op, count] : produced)
    std::printf("  %-22s %5d  %s\n", op.c_str(), count, first_of[op].c_str());
  for (const auto& [op, example] : kOperators) EXPECT_GT(produced[op], 0) << op << " never produced, as in " << example;
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(unmeasured, 0);
  // Mostly statements that find something: an empty answer compares little.
  EXPECT_LE(empty, n / 3);
  // Statements the generator gets wrong test nothing: keep them rare.
  EXPECT_LE(failed, n / 100) << failed << " of " << n << " failed:\n" << fmt::format("{}", fmt::join(failures, "\n"));
}

TEST_F(PlanDiff, EveryOperatorHasAStatement) {
  for (const auto& [op, example] : kOperators) {
    auto explained = execute_statement(g(), std::string("EXPLAIN ") + example);
    ASSERT_TRUE(explained && explained->plan()) << example;
    const auto ops = operators_of(*explained->plan());
    EXPECT_NE(std::find(ops.begin(), ops.end(), op), ops.end()) << op << ": " << *explained->plan();
    const Outcome planned = outcome(example, false), naive = outcome(example, true);
    EXPECT_EQ(planned.error, "") << example;
    EXPECT_EQ(planned.rows, naive.rows) << example;
  }
}

}  // namespace
}  // namespace zudizid::query::zql::executor
