// A commit whose store batch fails because the store's log stopped (a full
// disk) is refused: while the graph stays open none of its writes shows in a
// read, a count, the schema summary or an index, and the acknowledged ones
// all do. The open after it recovers every acknowledged commit, and the
// refused one exactly when its log records were durable; so does a reopen
// in place once the log takes writes again (graph/reopen.h), after which
// writes go on.
//
// The store runs on the in-process stand-in log, whose reservations fail
// from a chosen one on, as a log that stopped at its first failed write
// refuses every later one: the batch fails after a chosen number of its
// page writes, or at its seal, and its undo meets the stopped log too.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "commit/staging_hooks.h"
#include "graph/close.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph/profile.h"
#include "graph/reopen.h"
#include "graph/schema_queries.h"
#include "graph_fixture.h"
#include "tests/support/graph_checks.h"
#include "tests/support/standin_log.h"
#include "tests/support/temp_dir.h"
#include "wal/wal.h"

namespace zudizid::graph::testing {
namespace {

namespace standin = kelm::pagecache::standin;
using ::zudizid::testing::expect_graph_answers_as_scan;

Graph open_on_standin(const std::filesystem::path& dir) {
  kelm::config::Config engine = directory_config(dir, Profile::Default);
  engine.log_backend(standin::backend());
  auto g = open_graph(dir, Profile::Default, engine);
  if (!g) {
    ADD_FAILURE() << g.error().display();
    std::abort();
  }
  return std::move(*g);
}

// Where the stand-in log starts failing: every reservation from the n-th
// of the commit on (a log that stopped at its first failed write refuses
// every later one), or every segment accounting from the n-th on (the
// change stands, the log stops, and what comes after fails, the batch's
// seal when it was the last one). n = 0 fails nothing and counts the calls.
struct StopPoint {
  bool accounting = false;
  std::uint64_t n = 0;
};

struct Calls {
  std::atomic<std::uint64_t> reservations{0}, accountings{0};
};

void stop_log_at(StopPoint at, const std::shared_ptr<Calls>& calls,
                 common::IoError failure = common::IoError(common::IoErrorKind::Other, "No space left on device")) {
  auto fails = [at, failure](std::atomic<std::uint64_t>& seen, bool accounting) -> std::optional<kelm::Error> {
    const std::uint64_t call = seen.fetch_add(1) + 1;
    if (at.n == 0 || accounting != at.accounting || call < at.n) return std::nullopt;
    return kelm::Error::io(failure);
  };
  standin::Faults f;
  f.on_reserve = [calls, fails](kelm::pagecache::LogKind, kelm::PageId) { return fails(calls->reservations, false); };
  f.on_account = [calls, fails] { return fails(calls->accountings, true); };
  standin::set_faults(f);
}

Node doc(int i) {
  Node n = node(i, {{"key", PropertyValue::string("k" + std::to_string(i))},
                    {"rank", PropertyValue::integer(i)},
                    {"body", PropertyValue::string("word" + std::to_string(i) + " shared")}});
  return n;
}

// The graph holds exactly the nodes `ids`, and every index, count and search
// answers as a scan of its records.
void expect_holds_exactly(Graph& g, const std::set<Uuid>& ids, std::uint64_t edges) {
  auto nodes = g.state().storage->scan_current_nodes();
  ASSERT_TRUE(nodes) << nodes.error().display();
  std::set<Uuid> scanned;
  for (const Node& n : *nodes) scanned.insert(n.id);
  EXPECT_EQ(scanned, ids);
  EXPECT_EQ(g.node_count().value_or(~0ull), ids.size());
  EXPECT_EQ(g.edge_count().value_or(~0ull), edges);
  EXPECT_EQ(get_label_count(g, "L").value_or(~0ull), ids.size());
  for (int i : {100, 101}) EXPECT_EQ(g.get_node(id(i)).has_value(), ids.contains(id(i))) << "node " << i;
  expect_graph_answers_as_scan(g);
}

// What a round does once the commit was refused: close, crash and open
// again; or, when writes stopped, reopen in place (the log takes writes
// again), and with `check_held` first check that an open transaction
// refuses the reopen.
struct After {
  bool reopen_in_place = false;
  bool check_held = false;
};

// The reopen in place of a graph whose writes stopped, and the graph it
// gives; writes go on, and a clean close and open keep everything.
void reopen_in_place(Graph&& stopped, const std::filesystem::path& dir, std::set<Uuid>& acked, bool check_held) {
  if (check_held) {
    auto tx = stopped.begin_transaction();
    auto refused = reopen_refusal(stopped);
    ASSERT_TRUE(refused) << "a reopen under an open transaction";
    EXPECT_TRUE(refused->display().starts_with("Writes stopped")) << refused->display();
    EXPECT_NE(refused->display().find("still holds the graph"), std::string::npos) << refused->display();
  }
  auto refused = reopen_refusal(stopped);
  ASSERT_FALSE(refused) << refused->display();
  const std::uint64_t edges = acked.contains(id(100)) ? 6 : 4;
  {
    auto reopened = reopen_stopped(std::move(stopped));
    ASSERT_TRUE(reopened) << reopened.error().display();
    Graph& g = *reopened;
    EXPECT_FALSE(g.write_stop());
    expect_holds_exactly(g, acked, edges);
    EXPECT_TRUE(commit(g, {doc(200)}, {edge(200, 200, 4)}));
    acked.insert(id(200));
    expect_holds_exactly(g, acked, edges + 1);
    EXPECT_TRUE(close_graph(g));
  }
  Graph again = open_on_standin(dir);
  expect_holds_exactly(again, acked, edges + 1);
  EXPECT_TRUE(close_graph(again));
}

// Puts the stand-in log back as it was when a round ends.
struct ForgetStandin {
  std::filesystem::path dir;
  ~ForgetStandin() {
    standin::clear_faults();
    standin::stopped_log_keeps_only_stable(false);
    standin::forget(dir);
  }
};

// One round: five acknowledged commits, then one of two nodes and two
// edges while the log stops at `at`. Returns the commit's outcome.
DbResult<void> run_round(StopPoint at, const std::shared_ptr<Calls>& calls, After after = {}) {
  TempDir tmp;
  ForgetStandin forget{tmp.path()};
  // The engine a reopen in place drops wrote nothing after its log stopped
  // (the crash and open below simulate the same with crash()).
  standin::stopped_log_keeps_only_stable(true);
  std::set<Uuid> acked;
  DbResult<void> outcome;
  {
    Graph g = open_on_standin(tmp.path());
    for (auto [property, type] : {std::pair{"key", index::IndexType::Hash}, std::pair{"rank", index::IndexType::BTree},
                                  std::pair{"body", index::IndexType::FullText}}) {
      EXPECT_TRUE(create_index(g, "L", property, type));
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(commit(g, {doc(i)}, i > 0 ? std::vector{edge(i, i - 1, i)} : std::vector<Edge>{}));
      acked.insert(id(i));
    }
    stop_log_at(at, calls);
    outcome = commit(g, {doc(100), doc(101)}, {edge(100, 100, 101), edge(101, 4, 100)});
    standin::clear_faults();
    if (outcome) return outcome;
    // Nothing of the refused batch shows while open, in the records or in
    // the adjacency entries a hop counts.
    expect_holds_exactly(g, acked, 4);
    // A commit refused once its log records were durable is redone by the
    // open, and by the reopen in place.
    if (outcome.error().display().starts_with("Writes stopped")) acked.insert({id(100), id(101)});
    if (after.reopen_in_place && g.write_stop()) {
      reopen_in_place(std::move(g), tmp.path(), acked, after.check_held);
      return outcome;
    }
    (void)close_graph(g);
  }
  const bool logged = outcome.error().display().starts_with("Writes stopped");
  standin::crash(tmp.path());
  Graph g = open_on_standin(tmp.path());
  expect_holds_exactly(g, acked, logged ? 6 : 4);
  EXPECT_TRUE(commit(g, {doc(200)}));
  acked.insert(id(200));
  expect_holds_exactly(g, acked, logged ? 6 : 4);
  EXPECT_TRUE(close_graph(g));
  return outcome;
}

// CI stops the log at the first, a middle and the last call of each kind;
// ZUDIZID_STORE_FAILURE_ALL=1 at every one.
TEST(EngineStoreFailure, RefusedBatchIsInvisibleWhileOpenAndTheOpenRecoversWhatWasLogged) {
  auto counted = std::make_shared<Calls>();
  ASSERT_TRUE(run_round({}, counted));
  const bool all = std::getenv("ZUDIZID_STORE_FAILURE_ALL") != nullptr;
  int refused_after_logging = 0, reopened_in_place = 0;
  for (bool accounting : {false, true}) {
    const std::uint64_t calls = accounting ? counted->accountings.load() : counted->reservations.load();
    ASSERT_GT(calls, 2u);
    std::set<std::uint64_t> points{1, calls / 2, calls};
    if (all) {
      for (std::uint64_t n = 1; n <= calls; ++n) points.insert(n);
    }
    for (std::uint64_t n : points) {
      for (bool in_place : {false, true}) {
        SCOPED_TRACE(fmt::format("the log stops at {} {} of {}, then {}", accounting ? "accounting" : "reservation",
                                 n, calls, in_place ? "a reopen in place" : "a crash and an open"));
        auto outcome = run_round({accounting, n}, std::make_shared<Calls>(), {in_place, reopened_in_place == 0});
        ASSERT_FALSE(outcome) << "the commit went through";
        const bool stopped = outcome.error().display().starts_with("Writes stopped");
        refused_after_logging += stopped ? 1 : 0;
        reopened_in_place += stopped && in_place ? 1 : 0;
        if (HasFatalFailure()) return;
      }
    }
  }
  EXPECT_GT(refused_after_logging, 0) << "no stop came after the commit's log records were durable";
  EXPECT_GT(reopened_in_place, 0) << "no round reopened in place";
}

// Checks the text of a close that failed on a full disk: the facts, then
// the engine's text unchanged. Returns whether it says the store was
// flushed (and so holds every acknowledged commit).
bool says_store_flushed(const std::string& text) {
  EXPECT_TRUE(text.starts_with("close: ")) << text;
  const size_t told = text.find("open the graph again once space is freed");
  if (told == std::string::npos) {
    ADD_FAILURE() << text;
    return false;
  }
  const std::string_view engine = std::string_view(text).substr(text.find(": ", told) + 2);
  EXPECT_TRUE(engine.starts_with("Storage ")) << text;
  EXPECT_NE(engine.find("No space left on device"), std::string::npos) << text;
  const bool flushed = text.find("the store was flushed and holds every acknowledged commit") < told;
  const bool logged = text.find("the write-ahead log holds every acknowledged commit") < told;
  EXPECT_NE(flushed, logged) << text;
  EXPECT_EQ(logged, text.starts_with("close: the store was not flushed")) << text;
  return flushed;
}

// One close whose store log stops at `at` on a full disk, after five
// acknowledged commits. A failed close says first what it did not do and
// where the acknowledged commits are, then the engine's text; the open
// after a crash finds every commit, and where the close says the store was
// flushed, the store alone holds them (the write-ahead log is removed
// before that open). Returns the close's outcome.
DbResult<void> close_round(StopPoint at, const std::shared_ptr<Calls>& calls) {
  TempDir tmp;
  ForgetStandin forget{tmp.path()};
  standin::stopped_log_keeps_only_stable(true);
  std::set<Uuid> acked;
  DbResult<void> outcome;
  {
    Graph g = open_on_standin(tmp.path());
    for (auto [property, type] : {std::pair{"key", index::IndexType::Hash}, std::pair{"rank", index::IndexType::BTree}}) {
      EXPECT_TRUE(create_index(g, "L", property, type));
    }
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(commit(g, {doc(i)}, i > 0 ? std::vector{edge(i, i - 1, i)} : std::vector<Edge>{}));
      acked.insert(id(i));
    }
    stop_log_at(at, calls, common::IoError::from_os(ENOSPC));
    outcome = close_graph(g);
    standin::clear_faults();
  }
  if (!outcome && says_store_flushed(outcome.error().display())) {
    std::filesystem::remove(tmp.path() / wal::kWalFileName);
  }
  standin::crash(tmp.path());
  Graph g = open_on_standin(tmp.path());
  expect_holds_exactly(g, acked, 4);
  EXPECT_TRUE(commit(g, {doc(200)}));
  acked.insert(id(200));
  expect_holds_exactly(g, acked, 4);
  EXPECT_TRUE(close_graph(g));
  return outcome;
}

// The store's log stops at every call of the close in turn: each step that
// writes the store fails once, and the error names each thing left undone.
TEST(EngineStoreFailure, AFailedCloseSaysWhatWasNotDoneAndTheOpenFindsEveryCommit) {
  auto counted = std::make_shared<Calls>();
  ASSERT_TRUE(close_round({}, counted));
  std::set<std::string> undone;
  for (bool accounting : {false, true}) {
    const std::uint64_t calls = accounting ? counted->accountings.load() : counted->reservations.load();
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(fmt::format("the log stops at {} {} of {}", accounting ? "accounting" : "reservation", n, calls));
      auto outcome = close_round({accounting, n}, std::make_shared<Calls>());
      if (HasFatalFailure()) return;
      if (!outcome) undone.insert(outcome.error().display().substr(0, outcome.error().display().find(';')));
    }
  }
  EXPECT_EQ(undone, (std::set<std::string>{"close: the store was not flushed (the adjacency lists were not stored)",
                                           "close: the store was not flushed",
                                           "close: the write-ahead log was not checkpointed",
                                           "close: the clean-close lists were not stored (the next open reads the records instead)"}));
}

TEST(EngineStoreFailure, AnInMemoryGraphIsNotReopened) {
  auto g = open_in_memory(Profile::Default);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_FALSE(reopen_refusal(*g)) << "writes did not stop";
  g->stop_writes(DbError::message("Writes stopped: a commit batch failed: test"));
  auto refused = reopen_refusal(*g);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->display().find("an in-memory graph cannot be reopened"), std::string::npos) << refused->display();
}

// A batch that throws while the apply step stages it answers each of its
// commits with the cause, not with a dropped reply; the graph then holds
// nothing of it, and the reopened store answers as its records.
TEST(EngineStoreFailure, ABatchThatThrowsAnswersItsCommitWithTheCause) {
  ::zudizid::testing::TempDir tmp("zudizid-batch-throws");
  auto armed = std::make_shared<std::atomic<bool>>(true);
  bool logged = false;
  commit::StagingHooks hooks{.before_edge_staged = [armed] {
    if (armed->exchange(false)) throw std::runtime_error("staging exploded");
  }};
  {
    auto g = open_graph(tmp.path(), Profile::Default, directory_config(tmp.path(), Profile::Default), hooks);
    ASSERT_TRUE(g) << g.error().display();
    ASSERT_TRUE(commit(*g, {node(1), node(2)}));
    auto failed = commit(*g, {node(3)}, {edge(10, 1, 2)});
    ASSERT_FALSE(failed) << "the commit went through";
    EXPECT_NE(failed.error().display().find("staging exploded"), std::string::npos) << failed.error().display();
    EXPECT_EQ(failed.error().display().find("dropped"), std::string::npos) << failed.error().display();
    // Thrown after the commit was logged: writes stop, and the open
    // applies what the log holds; before it, nothing of the commit stays.
    logged = failed.error().display().starts_with("Writes stopped");
    if (!logged) {
      ASSERT_TRUE(commit(*g, {node(4)}, {edge(11, 1, 4)}));
    }
    EXPECT_FALSE(g->get_node(id(3)));
    ::zudizid::testing::expect_graph_answers_as_scan(*g);
    ASSERT_TRUE(close_graph(*g));
  }
  auto g = ::zudizid::testing::open_or_abort(tmp.path());
  EXPECT_EQ(g.get_node(id(3)).has_value(), logged);
  ::zudizid::testing::expect_graph_answers_as_scan(g);
  ASSERT_TRUE(close_graph(g));
}

}  // namespace
}  // namespace zudizid::graph::testing
