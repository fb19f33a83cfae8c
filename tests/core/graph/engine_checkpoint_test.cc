// The write-ahead log's checkpoint: a clean close leaves a log that holds
// only its header, a log that passes the checkpoint size is checkpointed by
// the applier, and SIGKILL during commits on eight threads, during
// checkpoints and during clean closes loses no acknowledged commit: after
// each reopen the counts are exact, every edge is listed by both ends and
// each list holds its edges in the order they were added.
// SIGKILL during bulk flushes and the clean closes between them keeps
// every flushed batch, and every batch whole or absent. After every reopen
// each index (hash, B-tree, full-text) and count answers as a scan does.
// ZUDIZID_CRASH_ROUNDS sets the rounds of each crash test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <shared_mutex>
#include <thread>

#include "common/log.h"
#include "graph/bulk_load.h"
#include "graph/checkpoint.h"
#include "graph/close.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph_fixture.h"
#include "tests/support/crash_child.h"
#include "tests/support/graph_checks.h"
#include "wal/frame.h"

namespace zudizid::graph::testing {
namespace {

using ::zudizid::testing::CrashChild;
namespace fs = std::filesystem;

// Ids of 32-bit numbers: commit e adds nodes 2e and 2e + 1 and edge e, and
// with a chain, the chain edge e from node 2p of an earlier commit p to 2e.
Uuid checkpoint_id(std::uint8_t kind, std::uint32_t n) {
  Uuid::Bytes b{};
  b[0] = kind;
  for (int k = 0; k < 4; ++k) b[12 + k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
  return Uuid(b);
}
Uuid cp_node(std::uint32_t n) { return checkpoint_id(0x9c, n); }
Uuid cp_edge(std::uint32_t e) { return checkpoint_id(0x9d, e); }
Uuid cp_chain(std::uint32_t e) { return checkpoint_id(0x9e, e); }
bool is_chain(const Uuid& edge) { return edge.bytes()[0] == 0x9e; }
// The bulk child's commits: a node of label "M" and an edge from it.
Uuid cp_late_node(std::uint32_t n) { return checkpoint_id(0x9f, n); }
Uuid cp_late_edge(std::uint32_t n) { return checkpoint_id(0x9f, n); }
bool is_late(const Uuid& id) { return id.bytes()[0] == 0x9f; }

// Node n of the crash tests, with the properties their indexes cover.
Node cp_record(std::uint32_t n) {
  return Node{cp_node(n), "L",
              {{"n", PropertyValue::integer(n)}, {"r", PropertyValue::integer(n % 97)},
               {"t", PropertyValue::string("w" + std::to_string(n))}},
              NodeKind::Individual};
}

// With `chain_from` (an earlier commit's number), the chain edge too: node
// 2 * chain_from then lists its pair edge and then this chain edge.
DbResult<void> commit_pair(const Graph& g, std::uint32_t e, std::optional<std::uint32_t> chain_from = {}) {
  auto tx = g.begin_transaction();
  for (std::uint32_t n : {2 * e, 2 * e + 1}) {
    if (auto r = tx->add_node(cp_record(n)); !r) return r;
  }
  if (auto r = tx->add_edge(Edge{cp_edge(e), cp_node(2 * e), cp_node(2 * e + 1), "E", {}}); !r) return r;
  if (chain_from) {
    if (auto r = tx->add_edge(Edge{cp_chain(e), cp_node(2 * *chain_from), cp_node(2 * e), "C", {}}); !r) return r;
  }
  return transaction::Transaction::commit(std::move(tx));
}

// The log's length up to its last record (zeros preallocated past it are
// not records).
std::uint64_t log_size(const fs::path& dir) {
  std::ifstream in(dir / wal::kWalFileName, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  return bytes.find_last_not_of('\0') + 1;
}

// Every node's lists name exactly the edge records that have it as an end,
// each once, in the order they were added: a pair edge is the only edge
// into its target and comes first in its source's list, before the chain
// edge that a later commit or the same flush added there; a chain edge is
// the only edge into its target. Both the whole lists and the hop entries
// are checked.
void expect_each_edge_listed_by_both_ends(Graph& g, const std::vector<Edge>& edges) {
  std::map<Uuid, std::vector<const Edge*>> out, in;
  for (const Edge& e : edges) {
    out[e.source].push_back(&e);
    in[e.target].push_back(&e);
  }
  for (auto* side : {&out, &in}) {
    for (auto& [node, listed] : *side) {
      std::stable_sort(listed.begin(), listed.end(),
                       [](const Edge* a, const Edge* b) { return !is_chain(a->id) && is_chain(b->id); });
    }
  }
  auto ids_of = [](const std::vector<Edge>& read) {
    std::vector<Uuid> ids;
    for (const Edge& e : read) ids.push_back(e.id);
    return ids;
  };
  for (const Edge& e : edges) {
    for (const Uuid& node : {e.source, e.target}) {
      std::vector<Uuid> want_out, want_in;
      for (const Edge* x : out[node]) want_out.push_back(x->id);
      for (const Edge* x : in[node]) want_in.push_back(x->id);
      auto read_out = g.get_outgoing_edges(node);
      auto read_in = g.get_incoming_edges(node);
      ASSERT_TRUE(read_out && read_in);
      ASSERT_EQ(ids_of(*read_out), want_out) << "outgoing list of " << node.to_string();
      ASSERT_EQ(ids_of(*read_in), want_in) << "incoming list of " << node.to_string();
      std::vector<HopEntry> hops;
      g.hop_entries(true, node, hops);
      ASSERT_EQ(hops.size(), want_out.size()) << node.to_string();
      for (std::size_t i = 0; i < hops.size(); ++i) ASSERT_EQ(hops[i].edge, want_out[i]) << node.to_string();
    }
  }
}

// Every commit the store holds is whole: two nodes per pair edge, each
// edge listed by both of its ends in the order it was added, and every
// acknowledged commit among them.
void expect_whole(Graph& g, const std::vector<std::uint32_t>& acknowledged) {
  auto nodes = g.node_count();
  auto edges = g.edge_count();
  ASSERT_TRUE(nodes && edges);
  auto all = g.state().storage->scan_edges();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), *edges);
  const auto pairs = static_cast<std::uint64_t>(
      std::count_if(all->begin(), all->end(), [](const Edge& e) { return !is_chain(e.id); }));
  EXPECT_EQ(*nodes, 2 * pairs);
  EXPECT_GE(pairs, acknowledged.size());
  expect_each_edge_listed_by_both_ends(g, *all);
  for (std::uint32_t e : acknowledged) {
    ASSERT_TRUE(g.state().storage->edge_exists(cp_edge(e)).value_or(false)) << e;
    ASSERT_TRUE(g.get_node(cp_node(2 * e)).has_value()) << e;
    ASSERT_TRUE(g.get_node(cp_node(2 * e + 1)).has_value()) << e;
  }
}

TEST(EngineCheckpoint, CleanCloseLeavesOnlyTheHeaderAndReopenReplaysNothing) {
  TempDir tmp;
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    for (std::uint32_t e = 0; e < 20; ++e) ASSERT_TRUE(commit_pair(g, e));
    EXPECT_GT(log_size(tmp.path()), wal::kLogHeaderSize);
    ASSERT_TRUE(close_graph(g));
    EXPECT_EQ(log_size(tmp.path()), wal::kLogHeaderSize);
    // A clone that commits after the close logs into the new file.
    ASSERT_TRUE(commit_pair(g, 20));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    log::ScopedCapture cap(log::Level::Info);
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    std::vector<std::uint32_t> all(21);
    for (std::uint32_t e = 0; e < 21; ++e) all[e] = e;
    expect_whole(g, all);
    bool replayed = false;
    for (const auto& r : cap.records()) replayed |= r.message.starts_with("Replaying committed operations");
    EXPECT_EQ(replayed, round == 0) << "only the commit after the close is replayed";
    ASSERT_TRUE(close_graph(g));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "zovov.wal.checkpoint"));
}

struct CheckpointSizeFor {
  explicit CheckpointSizeFor(std::uint64_t bytes) { set_wal_checkpoint_bytes(bytes); }
  ~CheckpointSizeFor() { set_wal_checkpoint_bytes(kDefaultWalCheckpointBytes); }
};

TEST(EngineCheckpoint, LogPassingTheSizeIsCheckpointedAndDroppedHandleReopensWhole) {
  TempDir tmp;
  CheckpointSizeFor small(4096);
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    std::uint64_t largest = 0;
    for (std::uint32_t e = 0; e < 60; ++e) {
      ASSERT_TRUE(commit_pair(g, e));
      largest = std::max(largest, log_size(tmp.path()));
    }
    EXPECT_LT(largest, 4096u + 2048u) << "the log is cut back once it passes the size";
    // Dropped without close: the log since the last checkpoint is replayed.
  }
  Graph g = ::zudizid::testing::open_or_abort(tmp.path());
  std::vector<std::uint32_t> all(60);
  for (std::uint32_t e = 0; e < 60; ++e) all[e] = e;
  expect_whole(g, all);
}

TEST(EngineCheckpoint, CheckpointPacksListsThatGrewAndKeepsThem) {
  TempDir tmp;
  std::vector<std::uint32_t> all(301);
  for (std::uint32_t e = 0; e <= 300; ++e) all[e] = e;
  {
    Graph g = ::zudizid::testing::open_or_abort(tmp.path());
    // Each commit chains to the one before: every source grows its list
    // one entry at a time, leaving spare room behind.
    for (std::uint32_t e = 0; e < 300; ++e) {
      ASSERT_TRUE(commit_pair(g, e, e == 0 ? std::nullopt : std::optional<std::uint32_t>(e - 1)));
    }
    const AdjacencyMap out_before = g.state().outgoing_adjacency.map, in_before = g.state().incoming_adjacency.map;
    ASSERT_GE(g.state().outgoing_adjacency.map.unused_entries(), kCompactFromUnused);
    ASSERT_TRUE(checkpoint_wal(g));
    for (const AdjacencyLock* side : {&g.state().outgoing_adjacency, &g.state().incoming_adjacency}) {
      std::shared_lock lock(side->mu);
      EXPECT_EQ(side->map.unused_entries(), 0u);
      for (const auto& [node, list] : side->map) EXPECT_TRUE(list.empty() || list.borrowed());
    }
    EXPECT_TRUE(g.state().outgoing_adjacency.map == out_before);
    EXPECT_TRUE(g.state().incoming_adjacency.map == in_before);
    // Lists keep growing after the packing, and a reopen finds them whole.
    ASSERT_TRUE(commit_pair(g, 300, 299));
    expect_whole(g, all);
    ASSERT_TRUE(close_graph(g));
  }
  Graph reopened = ::zudizid::testing::open_or_abort(tmp.path());
  expect_whole(reopened, all);
}

// ---------------------------------------------------------------- crash

// A hash, a B-tree and (with `fulltext`) a full-text index over the crash
// tests' nodes. A full-text index commits each bulk-loaded node alone: the
// bulk child goes without.
void create_crash_indexes(const fs::path& dir, bool fulltext) {
  ::zudizid::testing::create_checked_indexes(dir, "L", "n", "r", fulltext ? "t" : "");
}

// Eight threads commit pairs, each reporting its acknowledged edge numbers
// and chaining each pair to its own previous acknowledged one;
// with "close" the child closes cleanly (and checkpoints) after every few
// commits per thread and reopens. The log is checkpointed every 16 KiB.
// Thread t of a child with base b numbers its commits from t * 1M + b.
[[noreturn]] void run_checkpoint_child(const fs::path& dir, bool closing, std::uint32_t base) {
  set_wal_checkpoint_bytes(16 << 10);
  constexpr std::uint32_t kThreads = 8, kPerThread = 1'000'000;
  std::vector<std::uint32_t> next(kThreads);
  for (std::uint32_t t = 0; t < kThreads; ++t) next[t] = t * kPerThread + base;
  for (;;) {
    Graph g = ::zudizid::testing::open_or_abort(dir);
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::optional<std::uint32_t> last;
        for (int k = 0; !closing || k < 6; ++k) {
          const std::uint32_t e = next[t]++;
          if (commit_pair(g, e, last)) {
            last = e;
            if (::write(CrashChild::kReportFd, &e, sizeof e) != sizeof e) ::_exit(3);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    if (!close_graph(g)) ::_exit(4);
  }
}

TEST(EngineCheckpointCrash, Child) {
  const char* dir = std::getenv("ZUDIZID_CHECKPOINT_CRASH_DIR");
  const char* mode = std::getenv("ZUDIZID_CHECKPOINT_CRASH_MODE");
  const char* base = std::getenv("ZUDIZID_CHECKPOINT_CRASH_BASE");
  if (dir == nullptr || mode == nullptr || base == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  run_checkpoint_child(dir, std::string_view(mode) == "close", static_cast<std::uint32_t>(std::atoi(base)));
}

// Rounds of two SIGKILLs on one directory each (the second lands on a log
// and store that already went through a crash recovery): the child test
// `child` runs with the directory in ZUDIZID_CHECKPOINT_CRASH_DIR, its
// numbers' base (kill * base_step) in ZUDIZID_CHECKPOINT_CRASH_BASE and
// `env`, is killed a random moment of [min_wait, min_wait + spread) after its
// first report, and `check` holds every report so far against the reopened
// graph, after every index (a full-text one too with `fulltext`) and count
// is checked against a scan.
void sigkill_rounds(const char* child_test, const std::vector<std::pair<std::string, std::string>>& env,
                    std::uint32_t base_step, int min_wait_ms, int spread_ms,
                    const std::function<void(Graph&, const std::vector<std::uint32_t>&)>& check, bool fulltext) {
  std::mt19937 rng(std::random_device{}());
  for (int round = 0, n = ::zudizid::testing::crash_rounds(3); round < n; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp;
    create_crash_indexes(tmp.path(), fulltext);
    std::vector<std::uint32_t> reported;
    for (std::uint32_t kill = 0; kill < 2; ++kill) {
      auto child_env = env;
      child_env.emplace_back("ZUDIZID_CHECKPOINT_CRASH_DIR", tmp.path().string());
      child_env.emplace_back("ZUDIZID_CHECKPOINT_CRASH_BASE", std::to_string(kill * base_step));
      auto child = CrashChild::spawn(child_test, child_env);
      ASSERT_TRUE(child.started());
      const std::size_t before = reported.size();
      child.read_until([](std::string_view r) { return r.size() >= sizeof(std::uint32_t); });
      child.wait_for_kill_moment(std::chrono::milliseconds(min_wait_ms + static_cast<int>(rng() % spread_ms)));
      child.kill();
      for (std::uint32_t e : child.reports<std::uint32_t>()) reported.push_back(e);
      ASSERT_GT(reported.size(), before);
      Graph g = ::zudizid::testing::open_or_abort(tmp.path());
      ::zudizid::testing::expect_graph_answers_as_scan(g);
      check(g, reported);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

void checkpoint_crash_rounds_in(const char* mode) {
  sigkill_rounds("EngineCheckpointCrash.Child", {{"ZUDIZID_CHECKPOINT_CRASH_MODE", mode}}, 500'000, 200, 600,
                 expect_whole, true);
}

// ------------------------------------------------------------ bulk crash

// A bulk batch is kBulkPairs commits' worth of pairs: one node flush of its
// 2 * kBulkPairs nodes, then one edge flush of its edges.
constexpr std::uint32_t kBulkPairs = 64;

std::uint32_t number_of(const Uuid& id) {
  const auto& b = id.bytes();
  return static_cast<std::uint32_t>(b[12]) << 24 | static_cast<std::uint32_t>(b[13]) << 16 |
         static_cast<std::uint32_t>(b[14]) << 8 | b[15];
}

// Loads batch after batch; after every few batches it finishes the load,
// commits one node with an edge to the load's last pair, closes cleanly,
// reports each batch's first pair number (a flush alone is not durable, a
// clean close is) and reopens, so kills land in flushes, in the list store
// of the finish, right after it, in the commit that follows (the reopen
// then replays it over the lists the finish stored), in closes and in the
// first flush after a clean close.
[[noreturn]] void run_bulk_child(const fs::path& dir, std::uint32_t base) {
  std::uint32_t next = base;
  std::vector<std::uint32_t> loaded;
  for (;;) {
    Graph g = ::zudizid::testing::open_or_abort(dir);
    {
      BulkLoader loader(g, 1u << 20);
      for (int batch = 0; batch < 4; ++batch, next += kBulkPairs) {
        for (std::uint32_t e = next; e < next + kBulkPairs; ++e) {
          for (std::uint32_t n : {2 * e, 2 * e + 1}) loader.add_node(cp_record(n));
        }
        if (!loader.flush_nodes()) ::_exit(5);
        for (std::uint32_t e = next; e < next + kBulkPairs; ++e) {
          loader.add_edge(Edge{cp_edge(e), cp_node(2 * e), cp_node(2 * e + 1), "E", {}});
        }
        // After the pairs in the buffer, so each list order is known.
        for (std::uint32_t e = next + 1; e < next + kBulkPairs; ++e) {
          loader.add_edge(Edge{cp_chain(e), cp_node(2 * (e - 1)), cp_node(2 * e), "C", {}});
        }
        if (!loader.flush_edges()) ::_exit(6);
        loaded.push_back(next);
      }
      if (!loader.finish()) ::_exit(7);
    }
    {
      // The edge goes into the incoming list of the last pair's target,
      // after the pair edge the load put there.
      const std::uint32_t last = next - 1;
      auto tx = g.begin_transaction();
      if (!tx->add_node(Node{cp_late_node(last), "M", {}, NodeKind::Individual})) ::_exit(8);
      if (!tx->add_edge(Edge{cp_late_edge(last), cp_late_node(last), cp_node(2 * last + 1), "M", {}})) ::_exit(8);
      if (!transaction::Transaction::commit(std::move(tx))) ::_exit(8);
    }
    if (!close_graph(g)) ::_exit(4);
    for (std::uint32_t first : loaded) {
      if (::write(CrashChild::kReportFd, &first, sizeof first) != sizeof first) ::_exit(3);
    }
    loaded.clear();
  }
}

TEST(EngineCheckpointCrash, BulkChild) {
  const char* dir = std::getenv("ZUDIZID_CHECKPOINT_CRASH_DIR");
  const char* base = std::getenv("ZUDIZID_CHECKPOINT_CRASH_BASE");
  if (dir == nullptr || base == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  run_bulk_child(dir, static_cast<std::uint32_t>(std::atoi(base)));
}

// Every batch of a clean close is stored, every batch stored is whole (all its
// nodes, all its edges, or its nodes alone when the kill fell between its
// two flushes), the counts are exact and each edge is listed by both ends
// (the commits' nodes and edges are checked for the last two alone).
void expect_batches_whole(Graph& g, const std::vector<std::uint32_t>& reported) {
  auto nodes = g.state().storage->scan_current_nodes();
  auto edges = g.state().storage->scan_edges();
  ASSERT_TRUE(nodes && edges);
  EXPECT_EQ(g.node_count().value_or(0), nodes->size());
  EXPECT_EQ(g.edge_count().value_or(0), edges->size());
  std::map<std::uint32_t, std::uint32_t> nodes_of, edges_of;  // batch -> records
  for (const Node& n : *nodes) {
    if (!is_late(n.id)) ++nodes_of[number_of(n.id) / 2 / kBulkPairs];
  }
  for (const Edge& e : *edges) {
    if (!is_late(e.id)) ++edges_of[number_of(e.id) / kBulkPairs];
  }
  for (const auto& [batch, count] : nodes_of) EXPECT_EQ(count, 2 * kBulkPairs) << "nodes of batch " << batch;
  for (const auto& [batch, count] : edges_of) {
    EXPECT_EQ(count, 2 * kBulkPairs - 1) << "edges of batch " << batch;
    EXPECT_TRUE(nodes_of.contains(batch)) << "edges without their nodes, batch " << batch;
  }
  for (std::uint32_t first : reported) EXPECT_TRUE(edges_of.contains(first / kBulkPairs)) << "lost batch " << first;
  expect_each_edge_listed_by_both_ends(g, *edges);
}

TEST(EngineCheckpointCrash, SigkillDuringBulkFlushesAndCleanClosesKeepsBatchesWhole) {
  sigkill_rounds("EngineCheckpointCrash.BulkChild", {}, 5'000'000, 100, 500, expect_batches_whole, false);
}

TEST(EngineCheckpointCrash, SigkillDuringCommitsAndCheckpointsLosesNothing) { checkpoint_crash_rounds_in("commits"); }
TEST(EngineCheckpointCrash, SigkillDuringCleanClosesLosesNothing) { checkpoint_crash_rounds_in("close"); }

}  // namespace
}  // namespace zudizid::graph::testing
