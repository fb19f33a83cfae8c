// A child process writes into labels that carry hash, B-tree and full-text
// indexes (commits, keyed upserts, a bulk load then a commit) and is killed
// with SIGKILL while nothing but the log made its writes durable; the store
// never flushes on its own in the child. After each of two reopens every
// acknowledged write is there, every index answers as a scan of the records
// does, the counts equal what ZQL finds, and re-running acknowledged upserts
// answers unchanged. A child killed while it creates (fills) a hash, a
// B-tree and a full-text index beside a committing writer leaves each index
// either unlisted or listed and complete, and every index it saw created
// listed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "graph/bulk_load.h"
#include "graph/close.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph/profile.h"
#include "graph/upsert/upsert.h"
#include "graph_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace {

using ::zudizid::testing::CrashChild;
using ::zudizid::testing::crash_rounds;
using ::zudizid::testing::expect_graph_answers_as_scan;

constexpr int kWrites = 20;
constexpr int kBulkNodes = 250;

PropertyMap doc(const std::string& prefix, int i) {
  return {{"key", PropertyValue::string(prefix + std::to_string(i))},
          {"rank", PropertyValue::integer(i)},
          {"body", PropertyValue::string(prefix + "word" + std::to_string(i) + " shared")}};
}

upsert::UpsertRequest upsert_request(int i) { return {"Item", "key", doc("item", i), std::nullopt, {}}; }

// A hash, a B-tree and a full-text index on each label the children write
// (but for the bulk label: the full-text index commits each node of a load
// on its own, which makes a test of that load slow).
void make_indexed_database(const std::filesystem::path& dir) {
  for (const char* label : {"Doc", "Item", "Bulk"}) {
    ::zudizid::testing::create_checked_indexes(dir, label, "key", "rank", std::string_view(label) == "Bulk" ? "" : "body");
  }
}

void report(int value) {
  if (::write(CrashChild::kReportFd, &value, sizeof value) != sizeof value) ::_exit(3);
}

// Commits kWrites nodes, each linked to the one before, one transaction
// each; reports each index once acknowledged.
void commit_docs(Graph& g) {
  Uuid previous;
  for (int i = 0; i < kWrites; ++i) {
    auto tx = g.begin_transaction();
    Node n{Uuid::new_v4(), "Doc", doc("doc", i), NodeKind::Individual};
    const Uuid here = n.id;
    if (!tx->add_node(std::move(n))) ::_exit(4);
    if (i > 0 && !tx->add_edge(Edge{Uuid::new_v4(), previous, here, "NEXT", {}})) ::_exit(4);
    if (!transaction::Transaction::commit(std::move(tx))) ::_exit(5);
    previous = here;
    report(i);
  }
}

void upsert_items(Graph& g) {
  for (int i = 0; i < kWrites; ++i) {
    if (!upsert::upsert_one(g, upsert_request(i))) ::_exit(6);
    report(i);
  }
}

// A bulk load of kBulkNodes nodes in a chain, finished, and (unless
// `finish_only`) one commit after it.
void bulk_load(Graph& g, bool finish_only) {
  {
    BulkLoader loader(g, 100);
    std::vector<Uuid> ids;
    for (int i = 0; i < kBulkNodes; ++i) {
      ids.push_back(Uuid::new_v4());
      if (loader.add_node(Node{ids.back(), "Bulk", doc("bulk", i), NodeKind::Individual}) && !loader.flush_nodes()) ::_exit(7);
    }
    for (int i = 1; i < kBulkNodes; ++i) {
      if (loader.add_edge(Edge{Uuid::new_v4(), ids[i - 1], ids[i], "CHAIN", {}}, true) && !loader.flush_edges()) ::_exit(7);
    }
    if (!loader.finish()) ::_exit(8);
  }
  report(0);
  if (finish_only) return;
  auto tx = g.begin_transaction();
  if (!tx->add_node(Node{Uuid::new_v4(), "Doc", doc("doc", 0), NodeKind::Individual})) ::_exit(4);
  if (!transaction::Transaction::commit(std::move(tx))) ::_exit(5);
  report(1);
}

// The fills' child: a writer thread commits Doc nodes (reported as 1000 +
// its number) while the main thread creates the indexes of kFills one after
// the other (each reported by its position once created).
struct Fill {
  const char* property;
  index::IndexType type;
};
constexpr Fill kFills[] = {{"body", index::IndexType::FullText},
                           {"key", index::IndexType::Hash},
                           {"rank", index::IndexType::BTree}};
constexpr int kFillNodes = 2000;

// A Doc of the fills' test: its text shares no word with another, so that
// the check's search of each text stays short.
PropertyMap fill_doc(const std::string& prefix, int i) {
  return {{"key", PropertyValue::string(prefix + std::to_string(i))},
          {"rank", PropertyValue::integer(i)},
          {"body", PropertyValue::string(prefix + "word" + std::to_string(i))}};
}

void create_indexes_beside_a_writer(Graph& g) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      auto tx = g.begin_transaction();
      if (!tx->add_node(Node{Uuid::new_v4(), "Doc", fill_doc("late", i), NodeKind::Individual})) ::_exit(4);
      if (!transaction::Transaction::commit(std::move(tx))) ::_exit(5);
      report(1000 + i);
    }
  });
  for (int f = 0; f < static_cast<int>(std::size(kFills)); ++f) {
    if (!create_index(g, "Doc", kFills[f].property, kFills[f].type)) ::_exit(9);
    report(f);
  }
  stop = true;
  writer.join();
}

TEST(EngineCrashIndexes, Child) {
  const char* dir = std::getenv("ZUDIZID_CRASH_INDEX_DIR");
  const char* mode = std::getenv("ZUDIZID_CRASH_INDEX_MODE");
  if (dir == nullptr || mode == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  // No periodic flush: what the child writes is durable through the log
  // alone, unless a write makes it durable itself.
  auto g = open_graph(dir, Profile::Default, directory_config(dir, Profile::Default).flush_every_ms(std::nullopt));
  if (!g) ::_exit(2);
  const std::string m = mode;
  if (m == "commits") commit_docs(*g);
  if (m == "upserts") upsert_items(*g);
  if (m == "bulk" || m == "bulk_finish") bulk_load(*g, m == "bulk_finish");
  if (m == "fill") create_indexes_beside_a_writer(*g);
  report(-1);
  for (;;) ::pause();
}

// The nodes of a label, and the edges of a type, that must be there.
struct Expected {
  const char* label;
  std::int64_t nodes;
  const char* edge_type;
  std::int64_t edges;
};

void expect_reopened(const std::filesystem::path& dir, const std::vector<Expected>& expected, int upserts,
                     const std::function<void(Graph&)>& more = {}) {
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open + 1) + " after the kill");
    auto g = open_graph(dir, Profile::Default);
    ASSERT_TRUE(g) << g.error().display();
    for (const Expected& e : expected) {
      EXPECT_EQ(::zudizid::testing::zql_count(*g, std::string("FIND count(n) FROM (n:") + e.label + ")"), e.nodes)
          << e.label;
      if (e.edge_type != nullptr) {
        EXPECT_EQ(::zudizid::testing::zql_count(*g, std::string("FIND count(e) FROM (a)-[e:") + e.edge_type + "]->(b)"),
                  e.edges)
            << e.edge_type;
      }
    }
    if (more) more(*g);
    expect_graph_answers_as_scan(*g);
    for (int i = 0; i < upserts; ++i) {
      auto again = upsert::upsert_one(*g, upsert_request(i));
      ASSERT_TRUE(again) << again.error().display();
      EXPECT_EQ(again->outcome, upsert::UpsertOutcome::Unchanged) << "upsert " << i;
    }
    if (upserts > 0) {
      EXPECT_EQ(::zudizid::testing::zql_count(*g, "FIND count(n) FROM (n:Item)"), upserts);
    }
    ASSERT_TRUE(close_graph(*g));
  }
}

// Kills the child of `mode` once it reports it is done, or at a random
// moment within `window` after `started` holds of its reports (by default:
// after its first), and returns the non-negative reports.
std::vector<int> killed_child(const std::filesystem::path& dir, const char* mode, std::chrono::milliseconds window,
                              const CrashChild::Stop& started = {}) {
  auto child = CrashChild::spawn("EngineCrashIndexes.Child",
                                 {{"ZUDIZID_CRASH_INDEX_DIR", dir.string()}, {"ZUDIZID_CRASH_INDEX_MODE", mode}});
  EXPECT_TRUE(child.started());
  auto finished = [](std::string_view r) {
    return r.size() >= sizeof(int) && *reinterpret_cast<const int*>(r.data() + r.size() - sizeof(int)) == -1;
  };
  child.read_until([](std::string_view r) { return r.size() >= sizeof(int); });
  if (started) child.read_until(started);
  child.wait_for_kill_moment(window, finished);
  child.kill();
  std::vector<int> acked;
  for (int v : child.reports<int>()) {
    if (v >= 0) acked.push_back(v);
  }
  return acked;
}

TEST(EngineCrashIndexes, ReplayedCommitsReachEveryIndexAndCount) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0; round < crash_rounds(2); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    make_indexed_database(dir.path());
    // The first round waits for every commit; the others die part way.
    const bool whole = round == 0;
    auto acked = killed_child(dir.path(), "commits", std::chrono::milliseconds(whole ? 60000 : rng() % 40));
    ASSERT_FALSE(acked.empty());
    // Commits are acknowledged in order; one killed after its log record
    // synced is there too.
    expect_reopened(dir.path(), {}, 0, [&](Graph& g) {
      const auto found = ::zudizid::testing::zql_count(g, "FIND count(n) FROM (n:Doc)");
      EXPECT_GE(found, static_cast<std::int64_t>(acked.size()));
      if (whole) {
        EXPECT_EQ(found, kWrites);
      }
      EXPECT_EQ(::zudizid::testing::zql_count(g, "FIND count(e) FROM (a)-[e:NEXT]->(b)"), found - 1);
    });
  }
}

TEST(EngineCrashIndexes, AcknowledgedUpsertsAnswerUnchangedAfterReplay) {
  for (int round = 0; round < crash_rounds(1); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    make_indexed_database(dir.path());
    auto acked = killed_child(dir.path(), "upserts", std::chrono::milliseconds(60000));
    ASSERT_EQ(acked.size(), static_cast<size_t>(kWrites));
    expect_reopened(dir.path(), {{"Item", kWrites, nullptr, 0}}, kWrites);
  }
}

TEST(EngineCrashIndexes, FinishedBulkLoadSurvivesALaterCommitAndAKill) {
  for (const char* mode : {"bulk", "bulk_finish"}) {
    for (int round = 0; round < crash_rounds(1); ++round) {
      SCOPED_TRACE(std::string(mode) + " round " + std::to_string(round));
      TempDir dir;
      make_indexed_database(dir.path());
      auto acked = killed_child(dir.path(), mode, std::chrono::milliseconds(60000));
      ASSERT_EQ(acked.size(), std::string(mode) == "bulk" ? 2u : 1u);
      std::vector<Expected> expected = {{"Bulk", kBulkNodes, "CHAIN", kBulkNodes - 1}};
      if (std::string(mode) == "bulk") expected.push_back({"Doc", 1, nullptr, 0});
      expect_reopened(dir.path(), expected, 0);
    }
  }
}

// kFillNodes Doc nodes and no index, closed cleanly: the start of every
// round of the fills' test (copied).
void make_unindexed_docs(const std::filesystem::path& dir) {
  auto g = open_graph(dir, Profile::Default);
  ASSERT_TRUE(g) << g.error().display();
  for (int first = 0; first < kFillNodes; first += 500) {
    auto tx = g->begin_transaction();
    for (int i = first; i < first + 500; ++i) {
      ASSERT_TRUE(tx->add_node(Node{Uuid::new_v4(), "Doc", fill_doc("doc", i), NodeKind::Individual}));
    }
    ASSERT_TRUE(transaction::Transaction::commit(std::move(tx)));
  }
  ASSERT_TRUE(close_graph(*g));
}

TEST(EngineCrashIndexes, IndexKilledWhileFillingIsAbsentOrComplete) {
  std::mt19937 rng(std::random_device{}());
  TempDir dir;
  const auto start = dir.path() / "start";
  make_unindexed_docs(start);
  for (int round = 0; round < crash_rounds(2); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto db = dir.path() / ("round" + std::to_string(round));
    std::filesystem::copy(start, db, std::filesystem::copy_options::recursive);
    // The kill comes a moment after the child reported `before` indexes
    // created: in the fill that follows, or between fills.
    const int before = static_cast<int>(rng() % std::size(kFills));
    auto created_before = [before](std::string_view r) {
      std::vector<int> seen(r.size() / sizeof(int));
      std::memcpy(seen.data(), r.data(), seen.size() * sizeof(int));
      return std::count_if(seen.begin(), seen.end(), [](int v) { return v >= 0 && v < 1000; }) >= before;
    };
    auto acked = killed_child(db, "fill", std::chrono::milliseconds(rng() % 400), created_before);
    std::set<int> created;
    int late = 0;
    for (int v : acked) {
      if (v < 1000) created.insert(v);
      else ++late;
    }
    expect_reopened(db, {}, 0, [&](Graph& g) {
      EXPECT_GE(::zudizid::testing::zql_count(g, "FIND count(n) FROM (n:Doc)"), kFillNodes + late);
      std::set<std::string> listed;
      for (const auto& m : list_indexes(g)) listed.insert(m.property);
      for (int f : created) EXPECT_TRUE(listed.contains(kFills[f].property)) << "created, then lost: " << kFills[f].property;
    });
    std::filesystem::remove_all(db);
  }
}

}  // namespace
}  // namespace zudizid::graph::testing
