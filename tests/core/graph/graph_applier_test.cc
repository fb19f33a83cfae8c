// Group commit: batch sizes, one append per group, commit order, the
// commit-order validation contract, turns between the applier and a lone
// committer, and the applier's end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "wal/wal.h"

namespace zudizid::graph::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> messages(const log::ScopedCapture& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.target == target) out.push_back(r.message);
  }
  return out;
}

void wait_queued(const Graph& g, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (g.committer().queue().queued() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(g.committer().queue().queued(), n);
}

// Takes the turn as a lone committer would. The applier replies to its
// committers before it ends its turn, so the turn can still be held for a
// moment after a queued commit has returned.
bool take_turn(commit::ApplierQueue& queue) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!queue.try_take_turn()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The writes of one commit, as the fixture's commit() takes them.
struct Writes {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Uuid> delete_nodes;
  std::vector<Uuid> delete_edges;
};

// Each in its own transaction, begun in order.
std::vector<std::unique_ptr<transaction::Transaction>> begin_each(const Graph& g, const std::vector<Writes>& commits) {
  std::vector<std::unique_ptr<transaction::Transaction>> out;
  for (const Writes& w : commits) {
    auto tx = g.begin_transaction();
    for (const Uuid& d : w.delete_nodes) EXPECT_TRUE(tx->delete_node(d));
    for (const Uuid& d : w.delete_edges) EXPECT_TRUE(tx->delete_edge(d));
    for (const Node& n : w.nodes) EXPECT_TRUE(tx->add_node(Node(n)));
    for (const Edge& e : w.edges) EXPECT_TRUE(tx->add_edge(Edge(e)));
    out.push_back(std::move(tx));
  }
  return out;
}

// Commits the transactions queued in order while the applier is paused, so
// that they form one group.
std::vector<DbResult<void>> commit_as_one_group(Graph& g, std::vector<std::unique_ptr<transaction::Transaction>> txs) {
  std::vector<DbResult<void>> results(txs.size());
  std::vector<std::thread> committers;
  g.committer().queue().pause();
  for (size_t k = 0; k < txs.size(); ++k) {
    committers.emplace_back([&, k] { results[k] = transaction::Transaction::commit(std::move(txs[k])); });
    wait_queued(g, k + 1);
  }
  g.committer().queue().resume();
  for (auto& t : committers) t.join();
  return results;
}

// Threads that logged a message of `target` beginning with `start`, in
// order, while installed.
class LoggingThreads {
 public:
  LoggingThreads(std::string target, std::string start)
      : sink_(std::make_shared<Sink>(std::move(target), std::move(start))) {
    log::set_sink(sink_, log::Level::Debug);
  }
  ~LoggingThreads() { log::set_sink(nullptr, log::Level::Off); }
  std::vector<std::thread::id> threads() const {
    std::lock_guard lock(sink_->mu);
    return sink_->threads;
  }

 private:
  struct Sink final : log::Sink {
    Sink(std::string t, std::string s) : target(std::move(t)), start(std::move(s)) {}
    void write(const log::Record& r) override {
      if (r.target != target || !r.message.starts_with(start)) return;
      std::lock_guard lock(mu);
      threads.push_back(std::this_thread::get_id());
    }
    const std::string target;
    const std::string start;
    mutable std::mutex mu;
    std::vector<std::thread::id> threads;
  };
  std::shared_ptr<Sink> sink_;
};

// Threads on which the log appended.
struct AppendThreads : LoggingThreads {
  AppendThreads() : LoggingThreads("zudizid::wal", "WAL append_batch") {}
};

TEST(Applier, LoneCommitterAppliesItsOwnCommit) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  AppendThreads appends;
  ASSERT_TRUE(commit(g, {node(1)}));
  ASSERT_TRUE(commit(g, {node(2)}, {edge(1, 1, 2)}));
  EXPECT_EQ(appends.threads(), (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  EXPECT_TRUE(*g.state().storage->node_exists(id(2)));
  EXPECT_TRUE(g.get_edge(id(1001)));
  EXPECT_EQ(*storage::Storage::get_counter(storage::engine_of(*g.state().storage), "meta:next_timestamp"), g.next_timestamp().load());
}

TEST(Applier, QueuedCommitWaitsForTheTurn) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  auto& queue = g.committer().queue();
  AppendThreads appends;
  ASSERT_TRUE(queue.try_take_turn());  // as a committer applying its own batch
  std::thread other([&g] { EXPECT_TRUE(commit(g, {node(1)})); });
  wait_queued(g, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queue.queued(), 1u);  // the applier does not take it meanwhile
  EXPECT_FALSE(*g.state().storage->node_exists(id(1)));
  queue.end_turn();
  other.join();
  EXPECT_TRUE(*g.state().storage->node_exists(id(1)));
  ASSERT_EQ(appends.threads().size(), 1u);
  EXPECT_NE(appends.threads()[0], std::this_thread::get_id());
  // Once the applier has ended its turn, with nothing queued, the turn is
  // free again for a lone committer.
  ASSERT_TRUE(take_turn(queue));
  queue.end_turn();
  EXPECT_TRUE(commit(g, {node(2)}));
  EXPECT_EQ(appends.threads().back(), std::this_thread::get_id());
}

// A single write waited for at once takes the turn as a lone commit does:
// applied on the caller's thread when the turn is free, by the applier
// after the turn's holder when it is not.
TEST(Applier, LoneSingleWriteAppliesOnItsOwnThread) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  auto& queue = g.committer().queue();
  ASSERT_TRUE(commit(g, {node(1), node(2)}, {edge(1, 1, 2), edge(2, 2, 1)}));
  // A logged delete's turn (its append; its staging goes to the staging
  // thread meanwhile) runs where its records are appended.
  AppendThreads deletes;
  auto delete_edge = [&](int e) { return g.submit_write(WriteOp{WriteOp::DeleteEdge{id(1000 + e), g.next_timestamp().fetch_add(1)}}); };
  ASSERT_TRUE(delete_edge(1));
  EXPECT_FALSE(*g.state().storage->edge_exists(id(1001)));
  ASSERT_EQ(deletes.threads(), std::vector<std::thread::id>{std::this_thread::get_id()});

  ASSERT_TRUE(take_turn(queue));
  std::thread::id other_id;
  std::thread other([&] {
    other_id = std::this_thread::get_id();
    EXPECT_TRUE(delete_edge(2));
  });
  wait_queued(g, 1);
  EXPECT_TRUE(*g.state().storage->edge_exists(id(1002)));  // waits for the turn
  queue.end_turn();
  other.join();
  EXPECT_FALSE(*g.state().storage->edge_exists(id(1002)));
  ASSERT_EQ(deletes.threads().size(), 2u);
  EXPECT_NE(deletes.threads()[1], other_id);
  EXPECT_NE(deletes.threads()[1], std::this_thread::get_id());
}

TEST(Applier, QueuedCommitReadsAheadAndCreatesNothing) {
  // A committer that queues reads its commit's leaves while it waits; the
  // reads must neither create a tree nor change what the commit stores.
  TempDir dir;
  Graph g = make_graph(dir.path());
  auto& queue = g.committer().queue();
  const auto trees_before = storage::engine_of(*g.state().storage).tree_names();
  ASSERT_FALSE(storage::engine_of(*g.state().storage).opened_tree(storage::keys::kEdgesTree));
  auto queued = [&](std::vector<Node> nodes, std::vector<Edge> edges) {
    DbResult<void> result;
    EXPECT_TRUE(take_turn(queue));
    std::thread other([&] { result = commit(g, std::move(nodes), std::move(edges)); });
    wait_queued(g, 1);
    queue.end_turn();
    other.join();
    return result;
  };
  // Refused: its edge names a node that does not exist.
  EXPECT_FALSE(queued({node(1)}, {edge(1, 1, 2)}));
  EXPECT_EQ(storage::engine_of(*g.state().storage).tree_names().size(), trees_before.size());
  EXPECT_FALSE(*g.state().storage->node_exists(id(1)));
  ASSERT_TRUE(queued({node(1), node(2)}, {edge(1, 1, 2)}));
  EXPECT_TRUE(g.get_edge(id(1001)));
  EXPECT_EQ(*g.get_outgoing_edges(id(1)), (std::vector<Edge>{edge(1, 1, 2)}));
}

TEST(Applier, TurnIsRefusedWhileTakenPausedOrClosed) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  auto& queue = g.committer().queue();
  ASSERT_TRUE(queue.try_take_turn());
  EXPECT_FALSE(queue.try_take_turn());
  queue.end_turn();
  queue.pause();
  EXPECT_FALSE(queue.try_take_turn());
  queue.resume();
  EXPECT_TRUE(queue.try_take_turn());
  queue.end_turn();

  // Without an applier every writer runs its own pipeline.
  std::filesystem::create_directories(dir.path() / "alone");
  Graph alone = make_graph(dir.path() / "alone", false);
  EXPECT_FALSE(alone.committer().queue().try_take_turn());
  EXPECT_TRUE(commit(alone, {node(3)}));
}

TEST(Applier, TwentyQueuedCommitsGoAsSixteenThenFour) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  g.committer().queue().pause();
  std::vector<std::thread> committers;
  for (int k = 0; k < 20; ++k) {
    committers.emplace_back([&g, k] { EXPECT_TRUE(commit(g, {node(k)})); });
  }
  wait_queued(g, 20);
  log::ScopedCapture capture(log::Level::Debug);
  g.committer().queue().resume();
  for (auto& t : committers) t.join();

  EXPECT_EQ(messages(capture, "zudizid::graph::applier"),
            (std::vector<std::string>{"Group commit: 16 transactions, 48 WAL records, 1 fsync",
                                      "Group commit: 4 transactions, 12 WAL records, 1 fsync"}));
  // Commit timestamps follow the log order, strictly increasing.
  uint64_t last = 0;
  size_t commits = 0;
  auto logged = g.committer().wal().read_all();
  ASSERT_TRUE(logged);
  for (const auto& r : *logged) {
    if (const auto* c = r.get_if<wal::Commit>()) {
      EXPECT_GT(c->timestamp, last);
      last = c->timestamp;
      ++commits;
    }
  }
  EXPECT_EQ(commits, 20u);
  EXPECT_EQ(g.scan_current_nodes()->size(), 20u);
  EXPECT_EQ(*storage::Storage::get_counter(storage::engine_of(*g.state().storage), "meta:next_timestamp"), g.next_timestamp().load());
}

TEST(Applier, ValidationSeesEarlierCommitsOfItsBatch) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  const PropertyValue v = PropertyValue::integer(1);
  // A Serializable reader records the (empty) set of L nodes with p = 1 ...
  auto reader = g.begin_transaction();
  reader->set_isolation(transaction::IsolationLevel::Serializable);
  EXPECT_TRUE(reader->find_nodes_by_property("L", "p", v)->empty());
  EXPECT_TRUE(reader->add_node(node(50)));

  // ... and a plain writer adds one, queued in the same batch before it.
  g.committer().queue().pause();
  std::thread writer([&] { EXPECT_TRUE(commit(g, {node(1, {{"p", v.clone()}})})); });
  wait_queued(g, 1);
  DbResult<void> validated;
  std::thread validating([&] { validated = transaction::Transaction::commit(std::move(reader)); });
  wait_queued(g, 2);
  g.committer().queue().resume();
  writer.join();
  validating.join();
  ASSERT_FALSE(validated);
  EXPECT_TRUE(validated.error().display().starts_with("Transaction conflict: Phantom conflict")) << validated.error().display();
  EXPECT_FALSE(*g.state().storage->node_exists(id(50)));
}

TEST(Applier, ExitsWhenTheLastHandleIsDropped) {
  TempDir dir;
  log::ScopedCapture capture(log::Level::Debug);
  std::shared_ptr<commit::ApplierQueue> queue;
  {
    Graph g = make_graph(dir.path());
    queue = g.committer().shared_queue();
    ASSERT_TRUE(commit(g, {node(1)}));
  }
  ASSERT_TRUE(queue->wait_receiver_closed(10s));
  EXPECT_EQ(messages(capture, "zudizid::graph::applier").back(),
            "Write applier task exited (all graph handles dropped)");
}

TEST(Applier, UnloggableCommitFailsAlone) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  ASSERT_TRUE(commit(g, {node(1)}));
  // A record the log cannot carry fails only its own commit.
  auto nan = commit(g, {node(2, {{"f", PropertyValue::float64(std::nan(""))}})});
  ASSERT_FALSE(nan);
  EXPECT_TRUE(commit(g, {node(3)}));
  EXPECT_FALSE(*g.state().storage->node_exists(id(2)));
}

// A group's commits are stored as one batch: the store ends as it would
// after each commit alone, with later commits of the group building on
// earlier ones (versions of a node written twice, an edge to a node made in
// the group, a node deleted and made again, the lists they share).
TEST(Applier, GroupedCommitsStoreWhatSingleCommitsStore) {
  const PropertyValue x = PropertyValue::string("x");
  auto p = [](const char* v) { return PropertyMap{{"p", PropertyValue::string(v)}}; };
  const Writes base{{node(1, p("x")), node(2, p("x")), node(3, p("x"))}, {edge(1, 1, 2), edge(2, 2, 3)}, {}, {}};
  const std::vector<Writes> group = {
      {{node(4, p("x")), node(1, p("y"))}, {edge(3, 4, 1)}, {}, {}},
      {{node(5, p("x"))}, {edge(4, 5, 4)}, {}, {id(1001)}},
      {{}, {}, {id(3)}, {}},
      {{node(1, {{"p", x.clone()}, {"q", PropertyValue::integer(1)}}), node(4)}, {}, {}, {}},
      {{node(3, p("z"))}, {edge(5, 3, 5)}, {}, {}},
  };
  TempDir single_dir;
  Graph single = make_graph(single_dir.path());
  ASSERT_TRUE(commit(single, base.nodes, base.edges));
  for (auto& tx : begin_each(single, group)) ASSERT_TRUE(transaction::Transaction::commit(std::move(tx)));

  TempDir dir;
  Graph grouped = make_graph(dir.path());
  ASSERT_TRUE(commit(grouped, base.nodes, base.edges));
  log::ScopedCapture capture(log::Level::Debug);
  for (const auto& r : commit_as_one_group(grouped, begin_each(grouped, group))) EXPECT_TRUE(r) << r.error().display();
  auto groups = messages(capture, "zudizid::graph::applier");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_TRUE(groups[0].starts_with("Group commit: 5 transactions,")) << groups[0];
  EXPECT_EQ(stored_records(grouped), stored_records(single));
  EXPECT_EQ(grouped.state().outgoing_adjacency.map, single.state().outgoing_adjacency.map);
  EXPECT_EQ(grouped.state().incoming_adjacency.map, single.state().incoming_adjacency.map);
  EXPECT_EQ(*grouped.lookup_property_index("p", x), *single.lookup_property_index("p", x));
  EXPECT_EQ(grouped.last_commit_timestamp(id(3)), single.last_commit_timestamp(id(3)));
  EXPECT_FALSE(grouped.write_stop());
}

// One commit of a group fails to apply after the group is durable: none of
// the group is stored (a batch is all or nothing), so every commit of it is
// answered with the stop's error; each is logged, and writes stop until a
// reopen redoes the group from the log.
TEST(Applier, GroupWithACommitThatFailsToApplyStoresNoneAndStopsWrites) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  ASSERT_TRUE(commit(g, {node(5)}));
  // A damaged current-version pointer makes the next version of node 5 fail.
  ASSERT_TRUE(storage::engine_of(*g.state().storage).insert(storage::keys::node_current(id(5)), std::string_view("\x01\0\0\0\0\0\0", 7)));
  const auto before = g.committer().wal().position();
  auto txs = begin_each(g, {{{node(1)}, {}, {}, {}},
                            {{node(5, {{"p", PropertyValue::integer(1)}})}, {}, {}, {}},
                            {{node(2)}, {edge(1, 2, 1)}, {}, {}}});
  std::vector<uint64_t> tx_ids;
  for (const auto& tx : txs) tx_ids.push_back(tx->tx_id());
  log::ScopedCapture capture(log::Level::Error);
  const std::string stop = "Writes stopped: applying a logged commit failed: Invalid version format";
  for (const auto& r : commit_as_one_group(g, std::move(txs))) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), stop);
  }

  std::map<uint64_t, uint64_t> commit_ts;
  auto records = g.committer().wal().read_all();
  ASSERT_TRUE(records);
  for (const auto& r : *records) {
    if (const auto* c = r.get_if<wal::Commit>()) commit_ts[c->tx_id] = c->timestamp;
  }
  for (uint64_t tx : tx_ids) EXPECT_TRUE(commit_ts.contains(tx)) << "tx " << tx << " not logged";
  auto not_applied = [&](size_t k) {
    return fmt::format("Commit of transaction {} at t={} is logged but not applied: writes are stopped ({})",
                       tx_ids[k], commit_ts[tx_ids[k]], stop);
  };
  EXPECT_EQ(messages(capture, "zudizid::graph"),
            (std::vector<std::string>{
                fmt::format("Commit of transaction {} at t={} is logged but applying it failed: Invalid version "
                            "format; the graph accepts no further writes until it is reopened",
                            tx_ids[1], commit_ts[tx_ids[1]]),
                not_applied(0), not_applied(2)}));
  EXPECT_FALSE(*g.state().storage->node_exists(id(1)));
  EXPECT_FALSE(*g.state().storage->node_exists(id(2)));
  EXPECT_FALSE(*g.state().storage->edge_exists(id(1001)));
  EXPECT_GT(g.committer().wal().position(), before);
  auto later = commit(g, {node(6)});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), stop);
}

// The clocks are stored with each commit batch, and where they move on
// without a commit (a transaction begun and rolled back) the move is stored
// too.
TEST(Applier, StoredClocksFollowCommitsAndRollbacks) {
  TempDir dir;
  Graph g = make_graph(dir.path());
  auto expect_stored = [&](const char* step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(**storage::Storage::get_counter(storage::engine_of(*g.state().storage), "meta:next_timestamp"), g.next_timestamp().load());
    EXPECT_EQ(**storage::Storage::get_counter(storage::engine_of(*g.state().storage), "meta:next_tx_id"), g.committer().next_tx_id().load());
  };
  ASSERT_TRUE(commit(g, {node(1)}));
  expect_stored("one commit");
  auto rolled_back = g.begin_transaction();
  const uint64_t rolled_back_id = rolled_back->tx_id();
  ASSERT_TRUE(transaction::Transaction::rollback_async(std::move(rolled_back)));
  expect_stored("a rollback");
  // The rollback leaves its Abort record in the log.
  auto logged = g.committer().wal().read_all();
  ASSERT_TRUE(logged);
  ASSERT_FALSE(logged->empty());
  const auto* abort = logged->back().get_if<wal::Abort>();
  ASSERT_NE(abort, nullptr);
  EXPECT_EQ(abort->tx_id, rolled_back_id);
  for (const auto& r : commit_as_one_group(g, begin_each(g, {{{node(2)}, {}, {}, {}}, {{node(3)}, {}, {}, {}}}))) {
    EXPECT_TRUE(r);
  }
  expect_stored("a group");
  ASSERT_TRUE(transaction::Transaction::rollback_async(g.begin_transaction()));
  expect_stored("a rollback after the group");
}

}  // namespace
}  // namespace zudizid::graph::testing
