// node_count and edge_count answer from counters that every write path
// keeps: after each write below they equal a count of the stored keys. The
// counts a clean close stores are read back at open; after SIGKILL they come
// from the open's own walks of the records, and either way they are exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "graph/bulk_load.h"
#include "graph/close.h"
#include "graph/open.h"
#include "graph/upsert/upsert.h"
#include "graph_fixture.h"
#include "query/statement/execute_statement.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "tests/support/crash_child.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace {

using ::zudizid::testing::CrashChild;
namespace fs = std::filesystem;

// The counters against a count of the stored keys.
void expect_counts_match_store(const Graph& g, std::uint64_t nodes, std::uint64_t edges) {
  auto stored_nodes = g.state().storage->count_node_records();
  auto stored_edges = g.state().storage->count_edge_records();
  ASSERT_TRUE(stored_nodes && stored_edges);
  EXPECT_EQ(*stored_nodes, nodes);
  EXPECT_EQ(*stored_edges, edges);
  EXPECT_EQ(g.node_count().value_or(~0ull), nodes);
  EXPECT_EQ(g.edge_count().value_or(~0ull), edges);
}

upsert::UpsertRequest person(std::string name, std::int64_t age, std::vector<upsert::UpsertLink> links = {}) {
  PropertyMap props{{"name", PropertyValue::string(name)}, {"age", PropertyValue::integer(age)}};
  return upsert::UpsertRequest{"P", "name", std::move(props), std::nullopt, std::move(links)};
}

void run_zql(const Graph& g, const std::string& text) {
  auto r = query::zql::executor::execute_statement(g, text);
  ASSERT_TRUE(r) << text << ": " << r.error().display();
}

struct WriteStep {
  const char* name;
  std::function<void(Graph&)> run;
  std::uint64_t nodes, edges;  // expected after the step
};

// Each step runs on the graph the steps before it left, and the counters
// (read first, so that they are not recounted) must equal the stored keys.
TEST(EngineRecordCounts, EveryWritePathKeepsTheCountsExact) {
  TempDir tmp;
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  const std::vector<WriteStep> steps = {
      {"transaction adds", [](Graph& g) { ASSERT_TRUE(commit(g, {node(1), node(2), node(3)}, {edge(1, 1, 2), edge(2, 2, 3)})); }, 3, 2},
      {"transaction rewrites a node", [](Graph& g) { ASSERT_TRUE(commit(g, {node(1, {{"x", PropertyValue::integer(1)}})})); }, 3, 2},
      {"self-loop", [](Graph& g) { ASSERT_TRUE(commit(g, {}, {edge(3, 3, 3)})); }, 3, 3},
      {"transaction deletes an edge", [](Graph& g) { ASSERT_TRUE(commit(g, {}, {}, {}, {id(1001)})); }, 3, 2},
      {"transaction deletes a node with a self-loop and an edge",
       [](Graph& g) { ASSERT_TRUE(commit(g, {}, {}, {id(3)})); }, 2, 0},
      {"rollback",
       [](Graph& g) {
         auto tx = g.begin_transaction();
         ASSERT_TRUE(tx->add_node(node(9)));
         ASSERT_TRUE(transaction::Transaction::rollback_sync(std::move(tx)));
       }, 2, 0},
      {"failed commit: an edge to a missing node",
       [](Graph& g) { EXPECT_FALSE(commit(g, {node(10)}, {edge(10, 10, 77)})); }, 2, 0},
      {"upsert creates, with a link that makes a stub",
       [](Graph& g) {
         upsert::UpsertLink link{"KNOWS", "P", "name", PropertyValue::string("bob"), {}, true};
         ASSERT_TRUE(upsert::upsert_one(g, person("ann", 30, {link})));
       }, 4, 1},
      {"upsert updates", [](Graph& g) { ASSERT_TRUE(upsert::upsert_one(g, person("ann", 31))); }, 4, 1},
      {"delete by key takes the node's edges",
       [](Graph& g) {
         auto gone = upsert::delete_by_key(g, "P", "name", PropertyValue::string("bob"));
         ASSERT_TRUE(gone && *gone);
       }, 3, 0},
      {"ZQL ADD", [](Graph& g) { run_zql(g, "ADD (a:Q {k: 1})-[:R]->(b:Q {k: 2})"); }, 5, 1},
      {"ZQL DELETE", [](Graph& g) { run_zql(g, "DELETE (n:Q {k: 1})"); }, 4, 0},
      {"bulk load, rewriting a stored node and a node twice, an edge in a later flush and in one flush twice",
       [](Graph& g) {
         BulkLoader loader(g, 3);
         for (int n : {1, 20, 21, 22, 20}) ASSERT_TRUE(loader.add_node(node(n)) ? loader.flush_nodes() : DbResult<void>{});
         for (int e : {20, 21, 22, 20, 23, 23}) {
           ASSERT_TRUE(loader.add_edge(edge(e, 20, 21 + e % 2)) ? loader.flush_edges() : DbResult<void>{});
         }
         ASSERT_TRUE(loader.finish());
         EXPECT_TRUE(g.state().record_counts.exact) << "the flushes count their new records: no recount";
       }, 7, 4},
      {"bulk load of edges whose ids the caller drew new",
       [](Graph& g) {
         BulkLoader loader(g, 2);
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(loader.add_edge(Edge{Uuid::new_v4(), id(21), id(22), "E", {}}, true) ? loader.flush_edges()
                                                                                          : DbResult<void>{});
         }
         ASSERT_TRUE(loader.finish());
         EXPECT_TRUE(g.state().record_counts.exact);
       }, 7, 7},
      {"transaction after the bulk load", [](Graph& g) { ASSERT_TRUE(commit(g, {node(30)}, {edge(30, 30, 20)})); }, 8, 8},
  };
  for (const WriteStep& step : steps) {
    SCOPED_TRACE(step.name);
    step.run(g);
    expect_counts_match_store(g, step.nodes, step.edges);
  }
  ASSERT_TRUE(close_graph(g));
}

// A new store's counts are known at open, and a bulk load into it keeps
// them: the first read after the load counts nothing.
TEST(EngineRecordCounts, NewStoreIsCountedFromItsOpenThroughABulkLoad) {
  TempDir tmp;
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_TRUE(g.state().record_counts.exact);
  BulkLoader loader(g, 4);
  for (int n = 1; n <= 10; ++n) ASSERT_TRUE(loader.add_node(node(n)) ? loader.flush_nodes() : DbResult<void>{});
  for (int e = 1; e <= 5; ++e) {
    ASSERT_TRUE(loader.add_edge(Edge{Uuid::new_v4(), id(e), id(e + 1), "E", {}}, true) ? loader.flush_edges()
                                                                                    : DbResult<void>{});
  }
  ASSERT_TRUE(loader.finish());
  EXPECT_TRUE(g.state().record_counts.exact);
  expect_counts_match_store(g, 10, 5);
  ASSERT_TRUE(close_graph(g));
}

TEST(EngineRecordCounts, CleanCloseStoresTheCountsAndTheFirstWriteRemovesThem) {
  TempDir tmp;
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    ASSERT_TRUE(commit(g, {node(1), node(2)}, {edge(1, 1, 2)}));
    ASSERT_TRUE(close_graph(g));
  }
  auto stored = [&](const Graph& g) {
    return storage::Storage::get_counter(storage::engine_of(*g.state().storage), storage::keys::kNodeCount).value_or(std::nullopt);
  };
  auto marked = [&](const Graph& g) {
    return storage::Storage::get_counter(storage::engine_of(*g.state().storage), storage::keys::kCleanClose).value_or(std::nullopt).has_value();
  };
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    EXPECT_TRUE(g.state().record_counts.exact) << "a clean close's counts are taken as they are";
    EXPECT_EQ(stored(g), std::optional<std::uint64_t>(2));
    EXPECT_TRUE(marked(g)) << "a clean close leaves its marker";
    expect_counts_match_store(g, 2, 1);
    ASSERT_TRUE(commit(g, {node(3)}));
    EXPECT_EQ(stored(g), std::nullopt) << "the first write removes them in its batch";
    EXPECT_FALSE(marked(g)) << "and the marker with them";
    expect_counts_match_store(g, 3, 1);
    // A write after the close, through a clone, removes what the close stored.
    ASSERT_TRUE(close_graph(g));
    EXPECT_TRUE(marked(g));
    BulkLoader loader(g, 10);
    loader.add_node(node(4));
    ASSERT_TRUE(loader.finish());
    EXPECT_FALSE(marked(g)) << "a bulk flush removes the marker before it writes";
  }
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_TRUE(g.state().record_counts.exact) << "the open's walks of the records counted them";
  expect_counts_match_store(g, 4, 1);
  ASSERT_TRUE(close_graph(g));
}

// The child commits (one node pair and an edge per commit, now and then
// deleting an edge) until it is killed, and now and then closes cleanly and
// reopens; the reopen counts exactly what the store holds. Its nodes carry
// a hash-indexed number and a B-tree-indexed value many share.
Node counted_node(int n) {
  return node(n, {{"n", PropertyValue::integer(n)}, {"r", PropertyValue::integer(n % 5)}});
}

[[noreturn]] void run_counting_child(const fs::path& dir, int base) {
  Graph g = ::zudizid::testing::open_or_abort(dir);
  for (int i = 0;; ++i) {
    const int n = base + i;
    if (!commit(g, {counted_node(2 * n), counted_node(2 * n + 1)}, {edge(n, 2 * n, 2 * n + 1)})) ::_exit(3);
    if (i % 7 == 3 && !commit(g, {}, {}, {}, {id(1000 + n)})) ::_exit(3);
    if (i % 11 == 5) {
      if (!close_graph(g)) ::_exit(4);
      g = ::zudizid::testing::open_or_abort(dir);
    }
    const char c = 'c';
    if (::write(CrashChild::kReportFd, &c, 1) != 1) ::_exit(3);
  }
}

TEST(EngineRecordCountsCrash, Child) {
  const char* dir = std::getenv("ZUDIZID_COUNTS_CRASH_DIR");
  const char* base = std::getenv("ZUDIZID_COUNTS_CRASH_BASE");
  if (dir == nullptr || base == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  run_counting_child(dir, std::atoi(base));
}

TEST(EngineRecordCountsCrash, ReopenAfterSigkillCountsExactly) {
  const int rounds = ::zudizid::testing::crash_rounds(5);
  // Rounds share a directory (each kill lands on what the earlier ones
  // left) until its 16-bit ids run short.
  std::optional<TempDir> tmp;
  int base = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    if (!tmp || 2 * base >= 40000) {
      tmp.emplace();
      ::zudizid::testing::create_checked_indexes(tmp->path(), "L", "n", "r");
      base = 0;
    }
    auto child = CrashChild::spawn("EngineRecordCountsCrash.Child", {{"ZUDIZID_COUNTS_CRASH_DIR", tmp->path().string()},
                                                                     {"ZUDIZID_COUNTS_CRASH_BASE", std::to_string(base)}});
    ASSERT_TRUE(child.started());
    child.read_until([](std::string_view r) { return r.size() >= 3; });
    child.wait_for_kill_moment(std::chrono::milliseconds(30 + (round * 37) % 150));
    child.kill();
    base += static_cast<int>(child.reported().size()) + 16;
    ASSERT_LT(2 * base, 60000) << "ids are 16-bit numbers";
    Graph g = ::zudizid::testing::open_or_abort(tmp->path());
    // The open knows the counts (stored ones or its own walks', moved by the
    // replay): the first read counts nothing.
    EXPECT_TRUE(g.state().record_counts.exact);
    // So does the schema summary: the first get_stats counts nothing.
    ::zudizid::testing::expect_schema_as_recount(g, true);
    auto nodes = g.state().storage->count_node_records();
    auto edges = g.state().storage->count_edge_records();
    ASSERT_TRUE(nodes && edges);
    EXPECT_GT(*nodes, 0u);
    EXPECT_EQ(g.node_count().value_or(~0ull), *nodes);
    EXPECT_EQ(g.edge_count().value_or(~0ull), *edges);
    ::zudizid::testing::expect_graph_answers_as_scan(g);
    ASSERT_TRUE(close_graph(g));
  }
}

}  // namespace
}  // namespace zudizid::graph::testing
