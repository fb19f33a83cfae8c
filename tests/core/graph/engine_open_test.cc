// Opening directories and in-memory databases, recovery at open, and the
// crash tests: acknowledged commits survive SIGKILL and reopen twice, and so
// does every bulk-loaded batch that reached the store; after each reopen the
// hash and B-tree indexes on the written nodes and the counts answer as a
// scan does (tests/support/graph_checks.h).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <shared_mutex>
#include <random>
#include <set>
#include <thread>

#include "common/log.h"
#include "graph/bulk_load.h"
#include "graph/close.h"
#include "index/index_manager.h"
#include "graph/open.h"
#include "graph/profile.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "tests/support/crash_child.h"
#include "tests/support/graph_checks.h"

namespace zudizid::graph::testing {
namespace {

using ::zudizid::testing::CrashChild;

namespace fs = std::filesystem;

bool logged(const log::ScopedCapture& cap, std::string_view message) {
  for (const auto& r : cap.records())
    if (r.message == message) return true;
  return false;
}

Graph must_open(const fs::path& dir, Profile profile = Profile::Default) {
  auto g = open_graph(dir, profile);
  if (!g) {
    ADD_FAILURE() << g.error().display();
    std::abort();
  }
  return std::move(*g);
}

TEST(EngineOpen, NewDirectoryEveryProfile) {
  for (Profile p : {Profile::Default, Profile::Mobile, Profile::Server}) {
    TempDir tmp;
    fs::path dir = tmp.path() / "db";
    log::ScopedCapture cap;
    {
      Graph g = must_open(dir, p);
      EXPECT_EQ(g.state().storage->profile(), static_cast<std::uint8_t>(p));
      EXPECT_EQ(g.next_timestamp().load(), 1u);
      EXPECT_EQ(g.committer().next_tx_id().load(), 1u);
      EXPECT_EQ(g.state().index_manager->get_taxonomy(), nullptr);
    }
    EXPECT_TRUE(fs::exists(dir / "zovov.wal"));
    EXPECT_TRUE(fs::is_directory(dir / "indexes"));
    for (const char* m : {"Loading and rebuilding indices...", "WAL is empty, nothing to recover",
                          "No indices found, rebuilding from edges...",
                          "Logical clocks restored: next_timestamp=1, next_tx_id=1"}) {
      EXPECT_TRUE(logged(cap, m)) << m;
    }
  }
}

TEST(EngineOpen, FirstRunBanner) {
  TempDir tmp;
  setenv("ZUDIZID_FIRST_RUN", "", 1);
  ::testing::internal::CaptureStdout();
  { Graph g = must_open(tmp.path()); }
  std::string out = ::testing::internal::GetCapturedStdout();
  unsetenv("ZUDIZID_FIRST_RUN");
  EXPECT_NE(out.find("    Welcome to ZudizID! 🌵\n"), std::string::npos);
  ::testing::internal::CaptureStdout();
  { Graph g = must_open(tmp.path()); }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

std::vector<Uuid> sorted_ids(const DbResult<std::vector<Edge>>& edges) {
  std::vector<Uuid> ids;
  if (!edges) {
    ADD_FAILURE() << edges.error().display();
    return ids;
  }
  for (const Edge& e : *edges) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<Uuid> sorted(std::vector<Uuid> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Logged writes, bulk-loaded records, and deletes both logged and not:
// reopening (twice) must neither resurrect what was deleted nor roll back
// what was rewritten, and must keep every bulk-loaded edge traversable.
TEST(EngineRecovery, ReopenNeverResurrectsOrRewinds) {
  TempDir tmp;
  const Edge logged_deleted_bulk = edge(21, 5, 2), unlogged_deleted_bulk = edge(22, 4, 5);
  {
    Graph g = must_open(tmp.path());
    ASSERT_TRUE(commit(g, {node(1), node(2), node(3), node(4)}, {edge(1, 1, 2), edge(2, 2, 3), edge(3, 1, 4)}));
    ASSERT_TRUE(g.submit_write(WriteOp{WriteOp::DeleteEdge{edge(1, 1, 2).id, g.next_timestamp().fetch_add(1)}}));
    ASSERT_TRUE(g.submit_write(WriteOp{WriteOp::DeleteNode{id(3)}}));
    BulkLoader loader(g, 10);
    loader.add_node(node(4, {{"v", PropertyValue::integer(2)}}));
    loader.add_node(node(5));
    loader.add_edge(edge(20, 1, 5));
    loader.add_edge(logged_deleted_bulk);
    loader.add_edge(unlogged_deleted_bulk);
    ASSERT_TRUE(loader.finish());
    ASSERT_TRUE(commit(g, {}, {}, {}, {logged_deleted_bulk.id}));
    ASSERT_TRUE(g.submit_write(WriteOp{WriteOp::DeleteEdge{unlogged_deleted_bulk.id, g.next_timestamp().fetch_add(1)}}));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Graph g = must_open(tmp.path());
    EXPECT_EQ(sorted_ids(g.get_outgoing_edges(id(1))), sorted({edge(3, 1, 4).id, edge(20, 1, 5).id}));
    EXPECT_EQ(sorted_ids(g.get_incoming_edges(id(5))), std::vector<Uuid>{edge(20, 1, 5).id});
    EXPECT_TRUE(sorted_ids(g.get_outgoing_edges(id(5))).empty());
    EXPECT_TRUE(sorted_ids(g.get_outgoing_edges(id(4))).empty());
    EXPECT_TRUE(sorted_ids(g.get_incoming_edges(id(2))).empty());
    EXPECT_FALSE(g.get_node(id(3)).has_value());
    for (const Edge& gone : {edge(1, 1, 2), edge(2, 2, 3), logged_deleted_bulk, unlogged_deleted_bulk}) {
      EXPECT_FALSE(g.state().storage->edge_exists(gone.id).value()) << gone.id.to_string();
    }
    auto n4 = g.get_node(id(4));
    ASSERT_TRUE(n4.has_value());
    EXPECT_EQ(n4->properties.at("v"), PropertyValue::integer(2));
    EXPECT_TRUE(g.get_node(id(5)).has_value());
  }
}

// A node deleted by a logged commit and written again by a later one, all
// stored before the graph was dropped without close: the replay of the log
// leaves the node as last written, never deleted again.
TEST(EngineRecovery, ReplayKeepsANodeWrittenAgainAfterItsDeletion) {
  TempDir tmp;
  {
    Graph g = must_open(tmp.path());
    ASSERT_TRUE(commit(g, {node(1, {{"v", PropertyValue::integer(1)}})}));
    ASSERT_TRUE(commit(g, {}, {}, {id(1)}));
    ASSERT_TRUE(commit(g, {node(1, {{"v", PropertyValue::integer(3)}})}));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Graph g = must_open(tmp.path());
    auto n1 = g.get_node(id(1));
    ASSERT_TRUE(n1.has_value());
    EXPECT_EQ(n1->properties.at("v"), PropertyValue::integer(3));
    ::zudizid::testing::expect_graph_answers_as_scan(g);
  }
}

// A transaction whose Commit record is durable but whose edge deletion and
// insertion never reached the trees (a crash in between): the next open
// redoes both from their records, and the lists it rebuilds show them.
TEST(EngineRecovery, LoggedEdgeDeletionIsReplayed) {
  TempDir tmp;
  uint64_t ts = 0, tx = 0;
  {
    Graph g = must_open(tmp.path());
    ASSERT_TRUE(commit(g, {node(1), node(2)}, {edge(1, 1, 2)}));
    ts = g.next_timestamp().load();
    tx = g.committer().next_tx_id().load();
  }
  {
    auto wal = wal::Wal::open(tmp.path() / wal::kWalFileName);
    ASSERT_TRUE(wal) << wal.error().display();
    std::vector<wal::WalRecord> records{wal::Begin{tx, ts}, wal::DeleteEdge{tx, edge(1, 1, 2).id, edge(1, 1, 2)},
                                        wal::InsertEdge{tx, edge(2, 2, 1)}, wal::Commit{tx, ts}};
    ASSERT_TRUE((*wal)->append_batch(records));
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Graph g = must_open(tmp.path());
    EXPECT_FALSE(g.state().storage->edge_exists(edge(1, 1, 2).id).value());
    auto out = g.get_outgoing_edges(id(1));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(g.get_node(id(2)).has_value());
    EXPECT_EQ(sorted_ids(g.get_outgoing_edges(id(2))), std::vector<Uuid>{edge(2, 2, 1).id});
    EXPECT_EQ(sorted_ids(g.get_incoming_edges(id(1))), std::vector<Uuid>{edge(2, 2, 1).id});
    std::shared_lock lists(g.state().outgoing_adjacency.mu);
    const auto listed = g.state().outgoing_adjacency.map.find(id(1));
    EXPECT_TRUE(listed == g.state().outgoing_adjacency.map.end() || listed->second.empty());
  }
}

// A committed log whose replay changes no edge (a node rewritten), in a
// store without the mark of current lists (one from before it): the open
// takes the lists it read from the edges ahead as the graph's from the start,
// so the replayed node stores them, and the crash rebuild still leaves them as
// a rebuild does: each node's edges in edge-key order, every stored list
// rewritten to them (a damaged one included), every entry's ends known.
TEST(EngineRecovery, ReplayOfNodeWritesKeepsTheListsReadFromTheEdges) {
  TempDir tmp;
  uint64_t ts = 0, tx = 0;
  const Edge later = edge(9, 1, 2), earlier = edge(3, 1, 3);
  {
    Graph g = must_open(tmp.path());
    ASSERT_TRUE(commit(g, {node(1), node(2), node(3)}, {later}));
    ASSERT_TRUE(commit(g, {}, {earlier}));
    std::shared_lock lists(g.state().outgoing_adjacency.mu);
    ASSERT_EQ(storage::edge_ids(g.state().outgoing_adjacency.map.at(id(1))), (std::vector<Uuid>{later.id, earlier.id}));
    ts = g.next_timestamp().load();
    tx = g.committer().next_tx_id().load();
  }
  {
    auto wal = wal::Wal::open(tmp.path() / wal::kWalFileName);
    ASSERT_TRUE(wal) << wal.error().display();
    const Node rewritten = node(1, {{"v", PropertyValue::integer(7)}});
    std::vector<wal::WalRecord> records{wal::Begin{tx, ts}, wal::UpdateNode{tx, id(1), node(1), rewritten},
                                        wal::Commit{tx, ts}};
    ASSERT_TRUE((*wal)->append_batch(records));
  }
  {
    // A stored list that names an edge no record has.
    auto db = directory_config(tmp.path(), Profile::Default).open();
    ASSERT_TRUE(db);
    const std::vector<uint8_t> bogus = records::encode_edge_id_list(storage::unknown_entries({edge(7, 2, 3).id}));
    ASSERT_TRUE(db->insert(storage::keys::in_adjacency(id(3)),
                           std::string_view(reinterpret_cast<const char*>(bogus.data()), bogus.size()))
                    .has_value());
    ASSERT_TRUE(db->remove(storage::keys::kListsCurrent).has_value());
  }
  const std::vector<Uuid> key_order{earlier.id, later.id};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Graph g = must_open(tmp.path());
    auto n1 = g.get_node(id(1));
    ASSERT_TRUE(n1.has_value());
    EXPECT_EQ(n1->properties.at("v"), PropertyValue::integer(7));
    {
      std::shared_lock lists(g.state().outgoing_adjacency.mu);
      EXPECT_EQ(storage::edge_ids(g.state().outgoing_adjacency.map.at(id(1))), key_order);
    }
    auto stored = [&](const std::string& key) {
      auto value = storage::engine_of(*g.state().storage).default_tree().get(key);
      EXPECT_TRUE(value && *value) << key;
      auto list = records::decode_adjacency_list((**value).bytes());
      EXPECT_TRUE(list.has_value()) << key;
      return storage::edge_ids(*list);
    };
    EXPECT_EQ(stored(storage::keys::out_adjacency(id(1))), key_order);
    EXPECT_EQ(stored(storage::keys::in_adjacency(id(3))), std::vector<Uuid>{earlier.id});
    std::vector<HopEntry> hops;
    g.hop_entries(true, id(1), hops);
    ASSERT_EQ(hops.size(), 2u);
    // The second open reads the rebuilt lists under the mark the first left:
    // the same lists, their ends unknown until read.
    for (size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].edge, key_order[i]);
      EXPECT_EQ(hops[i].known, round == 0) << i;
      if (hops[i].known) {
        EXPECT_EQ(hops[i].far, i == 0 ? id(3) : id(2)) << i;
      }
    }
  }
}

// An edge record that does not decode fails an open that rebuilds the lists
// from the edges (the log holds commits, no mark of current lists), with the
// decoder's error, and leaves an open that only checks the stored lists
// against the edge keys (no log) alone, and an open under the mark too.
TEST(EngineRecovery, UndecodableEdgeFailsOnlyARebuildingOpen) {
  for (bool logged : {true, false}) {
    SCOPED_TRACE(logged);
    TempDir tmp;
    {
      Graph g = must_open(tmp.path());
      if (logged) {
        ASSERT_TRUE(commit(g, {node(1), node(2)}, {edge(1, 1, 2)}));
      } else {
        BulkLoader loader(g, 10);
        loader.add_node(node(1));
        loader.add_node(node(2));
        loader.add_edge(edge(1, 1, 2));
        ASSERT_TRUE(loader.finish());
      }
      auto edges = storage::engine_of(*g.state().storage).open_tree(storage::keys::kEdgesTree);
      ASSERT_TRUE(edges);
      ASSERT_TRUE(edges->insert(storage::keys::edge(edge(1, 1, 2).id), std::string_view("\xc1")));
      ASSERT_TRUE(storage::engine_of(*g.state().storage).flush());
    }
    if (logged) {
      // Under the mark the lists are read as stored: no edge record is read.
      auto trusted = open_graph(tmp.path(), Profile::Default);
      ASSERT_TRUE(trusted) << trusted.error().display();
      EXPECT_EQ(storage::edge_ids(trusted->state().outgoing_adjacency.map.at(id(1))), std::vector<Uuid>{edge(1, 1, 2).id});
      ASSERT_TRUE(storage::engine_of(*trusted->state().storage).default_tree().remove(storage::keys::kListsCurrent));
      ASSERT_TRUE(storage::engine_of(*trusted->state().storage).flush());
    }
    auto g = open_graph(tmp.path(), Profile::Default);
    if (logged) {
      ASSERT_FALSE(g);
      EXPECT_NE(g.error().display().find("MessagePack deserialize error"), std::string::npos) << g.error().display();
    } else {
      ASSERT_TRUE(g) << g.error().display();
      EXPECT_EQ(storage::edge_ids(g->state().outgoing_adjacency.map.at(id(1))), std::vector<Uuid>{edge(1, 1, 2).id});
    }
  }
}

TEST(EngineRecovery, ClassHierarchyRebuiltFromStoredClasses) {
  TempDir tmp;
  {
    Graph g = must_open(tmp.path());
    BulkLoader loader(g, 10);
    loader.add_node(Node{id(1), "Animal", {}, NodeKind::Class});
    loader.add_node(Node{id(2), "Dog", {}, NodeKind::Class});
    loader.add_edge(Edge{id(50), id(2), id(1), "subClassOf", {}});
    loader.add_edge(Edge{id(51), id(2), id(2), "subClassOf", {}});  // a refused self-loop
    ASSERT_TRUE(loader.finish());
  }
  Graph g = must_open(tmp.path());
  EXPECT_NE(g.state().index_manager->get_taxonomy(), nullptr);
}

// An open that replays commits builds the class hierarchy from every Class
// node, those the replay wrote included, and from none when there is none.
TEST(EngineRecovery, ReplayedClassesReachTheClassHierarchy) {
  const auto cls = [](int n, const char* name) { return Node{id(n), name, {}, NodeKind::Class}; };
  const auto sub = [](int n, int child, int parent) { return Edge{id(1000 + n), id(child), id(parent), "subClassOf", {}}; };
  struct Case {
    const char* name;
    std::vector<Node> stored;  // closed cleanly
    std::vector<Node> logged;  // committed, then the process ends without a close
    std::vector<Edge> logged_edges;
    std::vector<int> classes;  // the hierarchy's classes after the reopen (none: no hierarchy)
  };
  const Case cases[] = {
      {"no class anywhere", {node(1)}, {node(2)}, {}, {}},
      {"classes only in the log", {node(1)}, {cls(2, "Animal"), cls(3, "Dog")}, {sub(1, 3, 2)}, {2, 3}},
      {"classes stored, plain nodes logged", {cls(2, "Animal"), cls(3, "Dog")}, {node(4)}, {}, {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    {
      Graph g = must_open(tmp.path());
      ASSERT_TRUE(commit(g, c.stored));
      ASSERT_TRUE(close_graph(g));
    }
    {
      Graph g = must_open(tmp.path());
      ASSERT_TRUE(commit(g, c.logged, c.logged_edges));
    }
    Graph g = must_open(tmp.path());
    auto hierarchy = g.state().index_manager->get_taxonomy();
    if (c.classes.empty()) {
      EXPECT_EQ(hierarchy, nullptr);
      continue;
    }
    ASSERT_NE(hierarchy, nullptr);
    std::vector<Uuid> want;
    for (int n : c.classes) want.push_back(id(n));
    auto have = hierarchy->class_ids();
    EXPECT_EQ(std::set<Uuid>(have.begin(), have.end()), std::set<Uuid>(want.begin(), want.end()));
    if (!c.logged_edges.empty()) {
      EXPECT_EQ(hierarchy->direct_superclasses(id(3)), std::vector<Uuid>{id(2)});
    }
  }
}

TEST(EngineInMemory, LogUnderTmpdirRemovedWithLastHandle) {
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto count_logs = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().starts_with("zovov--");
    return n;
  };
  {
    auto a = open_in_memory(Profile::Server);
    ASSERT_TRUE(a.has_value()) << a.error().display();
    auto b = open_in_memory(Profile::Mobile);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(count_logs(), 2);
    EXPECT_EQ(a->next_timestamp().load(), 1u);
    EXPECT_EQ(a->committer().next_tx_id().load(), 1u);
    ASSERT_TRUE(commit(*a, {node(1)}));
    EXPECT_TRUE(a->get_node(id(1)).has_value());
    EXPECT_FALSE(b->get_node(id(1)).has_value());
    Graph clone = a->clone();
    a = std::unexpected(DbError(DbError::Kind::Message, "dropped"));
    EXPECT_EQ(count_logs(), 2) << "a clone still holds the log";
  }
  EXPECT_EQ(count_logs(), 0);
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

TEST(EngineInMemory, ExitRemovesOnlyTheLogsThisProcessCreated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "LeakSanitizer's exit check hangs in a forked child of a threaded process";
#endif
  TempDir tmp;
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto g = open_in_memory(Profile::Default);
  ASSERT_TRUE(g.has_value());
  // A forked child that exits holding the parent's handle (its copy of the
  // memory) removes nothing; the logs left at exit are only the creator's.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) std::exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

// ---------------------------------------------------------------- crash

// Node n of the crash tests: "n" is its number (hash-indexed), "r" a value
// many nodes share (B-tree-indexed).
Node crash_node(int n) {
  return node(n, {{"n", PropertyValue::integer(n)}, {"r", PropertyValue::integer(n % 7)}});
}

void create_crash_indexes(const fs::path& dir) { ::zudizid::testing::create_checked_indexes(dir, "L", "n", "r"); }

[[noreturn]] void run_child(const fs::path& dir, int report_fd) {
  Graph g = must_open(dir);
  for (int k = 0;; ++k) {
    // A pair of nodes and the edge between them per commit.
    const int a = 2 * k, b = 2 * k + 1;
    if (commit(g, {crash_node(a), crash_node(b)}, {edge(k, a, b)})) {
      if (::write(report_fd, &k, sizeof k) != sizeof k) ::_exit(3);
    }
  }
}

TEST(EngineCrash, Child) {
  const char* dir = std::getenv("ZUDIZID_ENGINE_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  run_child(dir, CrashChild::kReportFd);
}

// Runs this test binary's `filter` as a child on `dir` (the child finds the
// directory in ZUDIZID_ENGINE_CRASH_DIR and reports on the report fd), kills
// it with SIGKILL a while after its first report, and returns every int it
// reported.
std::vector<int> run_and_kill(const char* filter, const fs::path& dir) {
  std::mt19937 rng(std::random_device{}());
  auto child = CrashChild::spawn(filter, {{"ZUDIZID_ENGINE_CRASH_DIR", dir.string()}});
  if (!child.started()) return {};
  // Kill only once the child has reported something: on a loaded machine
  // it may need a while just to start.
  child.read_until([](std::string_view r) { return r.size() >= sizeof(int); });
  child.wait_for_kill_moment(std::chrono::milliseconds(400 + rng() % 400));
  child.kill();
  return child.reports<int>();
}

TEST(EngineCrash, AcknowledgedCommitsPresentAndTraversableAfterSigkill) {
  for (int crash = 0; crash < ::zudizid::testing::crash_rounds(1); ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    TempDir tmp;
    create_crash_indexes(tmp.path());
    const std::vector<int> acknowledged = run_and_kill("EngineCrash.Child", tmp.path());
    ASSERT_FALSE(acknowledged.empty());

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Graph g = must_open(tmp.path());
      // The counts are exact after the crash: every commit the store holds
      // (acknowledged or not) adds two nodes and one edge, in order.
      auto nodes = g.node_count();
      auto edges = g.edge_count();
      ASSERT_TRUE(nodes && edges);
      EXPECT_EQ(*nodes, 2 * *edges);
      EXPECT_GE(*edges, acknowledged.size());
      for (uint64_t k = 0; k < *edges; ++k) EXPECT_TRUE(g.get_node(id(static_cast<int>(2 * k + 1))).has_value()) << k;
      EXPECT_FALSE(g.get_node(id(static_cast<int>(2 * *edges))).has_value());
      ::zudizid::testing::expect_graph_answers_as_scan(g);
      for (int k : acknowledged) {
        ASSERT_TRUE(g.get_node(id(2 * k)).has_value()) << k;
        ASSERT_TRUE(g.get_node(id(2 * k + 1)).has_value()) << k;
        auto out = g.get_outgoing_edges(id(2 * k));
        ASSERT_TRUE(out.has_value());
        ASSERT_EQ(out->size(), 1u) << k;
        EXPECT_EQ((*out)[0].target, id(2 * k + 1));
      }
    }
  }
}

// Bulk edge batches of `batch` edges each, many of them on a few hub nodes
// (long lists), with a node batch now and then. The small batch is encoded
// in one piece; the large one in parallel pieces, and its child also stores
// the lists after every flush (as finishing does: sorted, in whole leaves),
// so that the kill can land in either. With `spread`, the ids begin with
// eight bytes of noise, so each batch lands all over the edges tree, which
// soon has enough leaf parents for its flushes to be installed on several
// threads.
constexpr int kBulkBatch = 400, kParallelBulkBatch = 3000, kBulkNodes = 600;

Uuid bulk_edge_id(int batch, int i, bool spread = false) {
  Uuid::Bytes b{};
  b[0] = 0xbe;
  if (spread) {
    uint64_t x = (static_cast<uint64_t>(batch) << 32 | static_cast<uint32_t>(i)) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(x >> (8 * k));
  }
  for (int k = 0; k < 4; ++k) {
    b[8 + k] = static_cast<uint8_t>(batch >> (24 - 8 * k));
    b[12 + k] = static_cast<uint8_t>(i >> (24 - 8 * k));
  }
  return Uuid(b);
}

void run_bulk_child(const char* test, int batch, bool store_lists, bool spread = false) {
  const char* dir = std::getenv("ZUDIZID_ENGINE_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of " << test;
  Graph g = must_open(dir);
  BulkLoader loader(g, static_cast<uint64_t>(batch));
  // Every edge's ends are loaded before it (later node batches rewrite
  // them): ZQL then finds each stored edge.
  for (int n = 0; n < kBulkNodes; ++n) loader.add_node(crash_node(n));
  if (!loader.flush_nodes()) ::_exit(5);
  std::mt19937 rng(11);
  for (int b = 0;; ++b) {
    for (int i = 0; i < batch; ++i) {
      // Every third edge leaves one of four hubs.
      const int source = i % 3 == 0 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % kBulkNodes);
      loader.add_edge(Edge{bulk_edge_id(b, i, spread), id(source), id(static_cast<int>(rng() % kBulkNodes)), "E", {}});
    }
    if (!loader.flush_edges()) ::_exit(4);
    if (b % 5 == 0) {
      for (int n = 0; n < 20; ++n) loader.add_node(crash_node((b * 20 + n) % kBulkNodes));
      if (!loader.flush_nodes()) ::_exit(5);
    }
    if (store_lists && !loader.store_lists()) ::_exit(6);
    // A spread child reports only once its flushes run on several threads
    // (and gives up, reporting nothing, if they never do).
    if (spread && kelm::parallel_load_batches() == 0) {
      if (b >= 60) ::_exit(7);
      continue;
    }
    if (::write(CrashChild::kReportFd, &b, sizeof b) != sizeof b) ::_exit(3);
  }
}

TEST(EngineCrash, BulkChild) { run_bulk_child("BulkLoadedBatchesWholeAndTraversableAfterSigkill", kBulkBatch, false); }
TEST(EngineCrash, ParallelBulkChild) {
  run_bulk_child("ParallelBulkBatchesWholeAndTraversableAfterSigkill", kParallelBulkBatch, true);
}
TEST(EngineCrash, ThreadedInstallBulkChild) {
  run_bulk_child("ThreadedInstallBatchesWholeAndTraversableAfterSigkill", kParallelBulkBatch, false, true);
}

// After reopening (twice), every edge batch is whole or absent, every
// stored edge is listed by both its endpoints, and the indexes and counts
// answer as a scan does.
void expect_bulk_batches_whole(const fs::path& dir, int batch_size) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Graph g = must_open(dir);
    ::zudizid::testing::expect_graph_answers_as_scan(g);
    auto edges = g.state().storage->scan_edges();
    ASSERT_TRUE(edges.has_value()) << edges.error().display();
    std::map<int, int> per_batch;
    for (const Edge& e : *edges) {
      const auto& b = e.id.bytes();
      ++per_batch[(b[8] << 24) | (b[9] << 16) | (b[10] << 8) | b[11]];
    }
    for (const auto& [batch, count] : per_batch) EXPECT_EQ(count, batch_size) << "batch " << batch;
    auto listed = [](const AdjacencyLock& adj, const Uuid& node, const Uuid& edge) {
      std::shared_lock lock(adj.mu);
      auto it = adj.map.find(node);
      if (it == adj.map.end()) return false;
      const std::vector<Uuid> ids = storage::edge_ids(it->second);
      return std::count(ids.begin(), ids.end(), edge) == 1;
    };
    for (const Edge& e : *edges) {
      ASSERT_TRUE(listed(g.state().outgoing_adjacency, e.source, e.id)) << e.id.to_string();
      ASSERT_TRUE(listed(g.state().incoming_adjacency, e.target, e.id)) << e.id.to_string();
    }
  }
}

// SIGKILL during a bulk load.
TEST(EngineCrash, BulkLoadedBatchesWholeAndTraversableAfterSigkill) {
  for (int crash = 0; crash < ::zudizid::testing::crash_rounds(1); ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    TempDir tmp;
    create_crash_indexes(tmp.path());
    const std::vector<int> flushed = run_and_kill("EngineCrash.BulkChild", tmp.path());
    ASSERT_FALSE(flushed.empty());
    expect_bulk_batches_whole(tmp.path(), kBulkBatch);
  }
}

// SIGKILL during a bulk load whose flushes encode in parallel and whose
// lists are stored after every flush.
TEST(EngineCrash, ParallelBulkBatchesWholeAndTraversableAfterSigkill) {
  for (int crash = 0; crash < ::zudizid::testing::crash_rounds(1); ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    TempDir tmp;
    create_crash_indexes(tmp.path());
    const std::vector<int> flushed = run_and_kill("EngineCrash.ParallelBulkChild", tmp.path());
    ASSERT_FALSE(flushed.empty());
    expect_bulk_batches_whole(tmp.path(), kParallelBulkBatch);
  }
}

// SIGKILL during a bulk load whose flushes are installed on several threads.
TEST(EngineCrash, ThreadedInstallBatchesWholeAndTraversableAfterSigkill) {
  for (int crash = 0; crash < ::zudizid::testing::crash_rounds(1); ++crash) {
    SCOPED_TRACE("crash " + std::to_string(crash));
    TempDir tmp;
    create_crash_indexes(tmp.path());
    const std::vector<int> flushed = run_and_kill("EngineCrash.ThreadedInstallBulkChild", tmp.path());
    ASSERT_FALSE(flushed.empty());
    expect_bulk_batches_whole(tmp.path(), kParallelBulkBatch);
  }
}

}  // namespace
}  // namespace zudizid::graph::testing
