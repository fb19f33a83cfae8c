// A hop that needs of an edge only its type and far end takes them from the
// in-memory adjacency entries, never from the edge's record: with every
// edge record taken out of the store behind the graph's back, each such
// statement answers as before, on every road a hop runs (count, far end
// read, far end seeded, start in WHERE, GROUP BY and DISTINCT over the far
// end, two hops, a join, a quantified hop, both directions). A statement
// that reads an edge property shows that the records are gone.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "tests/core/zql_exec/exec_fixture.h"
#include "transaction/transaction.h"

namespace zudizid::query::zql::executor {
namespace {

using testing::ExecTest;
using PV = PropertyValue;

class HopReadsTest : public ExecTest {
 protected:
  // 30 P nodes with name and sec, 3 M nodes; each P has D edges to three
  // others and to itself every seventh, and one BY edge to an M.
  void SetUp() override {
    ExecTest::SetUp();
    auto tx = g().begin_transaction();
    std::vector<Uuid> p, m;
    for (int i = 0; i < 30; ++i) {
      p.push_back(Uuid::new_v4());
      PropertyMap props{{"name", PV::string(fmt::format("p{}", i))}, {"sec", PV::string(fmt::format("s{}", i % 3))}};
      ASSERT_TRUE(tx->add_node(Node{p.back(), "P", std::move(props), NodeKind::Individual}));
    }
    for (int i = 0; i < 3; ++i) {
      m.push_back(Uuid::new_v4());
      ASSERT_TRUE(tx->add_node(
          Node{m.back(), "M", {{"name", PV::string(fmt::format("m{}", i))}}, NodeKind::Individual}));
    }
    auto add = [&](const Uuid& from, const Uuid& to, const char* type) {
      Edge e{Uuid::new_v4(), from, to, type, {{"w", PV::integer(1)}}};
      edges_.push_back(e.id);
      return tx->add_edge(std::move(e));
    };
    for (int i = 0; i < 30; ++i) {
      for (int k : {1, 4, 9}) ASSERT_TRUE(add(p[i], p[(i * k + 7) % 30], "D"));
      if (i % 7 == 0) {
        ASSERT_TRUE(add(p[i], p[i], "D"));
      }
      ASSERT_TRUE(add(p[i], m[i % 3], "BY"));
    }
    ASSERT_TRUE(transaction::Transaction::commit(std::move(tx)));
    write("CREATE INDEX ON P(name)");
  }

  // The rows as text, in the order given.
  std::string rows(std::string_view text) {
    auto r = run(text);
    const QueryResult* q = r.query_result();
    if (q == nullptr) return "no rows";
    std::string out;
    for (const Row& row : q->rows) {
      for (const auto& [key, value] : row) out += fmt::format("{}={} ", key, value.debug_string());
      out += "\n";
    }
    return out;
  }

  void take_out_edge_records() {
    auto tree = storage::engine_of(*g().state().storage).open_tree(storage::keys::kEdgesTree);
    ASSERT_TRUE(tree);
    for (const Uuid& id : edges_) ASSERT_TRUE(tree->remove(storage::keys::edge(id)));
    ASSERT_FALSE(g().edge(edges_.front())) << "the record is still read";
  }

  std::vector<Uuid> edges_;
};

TEST_F(HopReadsTest, HopsOfTypeAndFarEndReadNoEdgeRecord) {
  const std::vector<std::string> statements = {
      "FIND count(*) FROM (a:P {name: 'p1'})-[:D]->(b)",
      "FIND count(*) FROM (a:P {name: 'p7'})<-[:D]-(b)",
      "FIND count(*) FROM (a:P {name: 'p7'})-[:D]-(b)",
      "FIND count(*) FROM (a:P {name: 'p0'})-[]->(b)",
      "FIND count(b) FROM (a:P {name: 'p1'})-[:D]->(b:P)",
      "FIND count(*) FROM (a:P)-[:D]->(b)",
      "FIND b.name FROM (a:P {name: 'p1'})-[:D]->(b) ORDER BY b.name",
      "FIND a.name FROM (a:P)-[:D]->(b:P {name: 'p7'}) ORDER BY a.name",
      "FIND a.name FROM (a:P)<-[:D]-(b:P {name: 'p7'}) ORDER BY a.name",
      "FIND b.name FROM (a:P)-[:D]->(b:P) WHERE a.name = 'p2' ORDER BY b.name",
      "FIND m.name, count(p) AS c FROM (p:P)-[:BY]->(m:M) GROUP BY m.name ORDER BY c DESC, m.name",
      "FIND b.name, count(*) AS c FROM (a)-[:D]->(b) GROUP BY b.name ORDER BY count(*) DESC, b.name LIMIT 5",
      "FIND DISTINCT b.name FROM (a:P)-[:D]->(b) WHERE a.sec = 's1' ORDER BY b.name",
      "FIND DISTINCT c.name FROM (a:P {name: 'p1'})-[:D]->(b)-[:D]->(c) ORDER BY c.name",
      "FIND DISTINCT c.name FROM (a:P {name: 'p1'})-[:D]->(b), (c:P)-[:D]->(b) ORDER BY c.name",
      "FIND DISTINCT b.name FROM (a:P {name: 'p1'})-[:D]->{1,3}(b) ORDER BY b.name",
  };
  std::vector<std::string> before;
  for (const std::string& s : statements) before.push_back(rows(s));
  const std::string property = "FIND b.name FROM (a:P {name: 'p1'})-[r:D]->(b) WHERE r.w = 1 ORDER BY b.name";
  const std::string with_records = rows(property);
  ASSERT_FALSE(with_records.empty());

  take_out_edge_records();
  for (size_t i = 0; i < statements.size(); ++i) {
    EXPECT_FALSE(before[i].empty()) << statements[i];
    EXPECT_EQ(rows(statements[i]), before[i]) << statements[i];
  }
  EXPECT_NE(rows(property), with_records) << "an edge property is read from the record";
}

}  // namespace
}  // namespace zudizid::query::zql::executor
