// Bulk loading against a real store: flush order must not lose edges, and
// the stored adjacency keys must agree with memory after every flush, so a
// reopen (after close or after a drop without close) sees every edge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "adjacency_ids.h"
#include "../index/fixtures.h"
#include "common/log.h"
#include "graph/adjacency_load.h"
#include "graph/bulk_load.h"
#include "graph/close.h"
#include "graph/open.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "tests/support/standin_log.h"

namespace zudizid::graph {
namespace {

using namespace zudizid::testing;
namespace fs = std::filesystem;

class EngineBulkLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("engine_bulk_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    fs::remove_all(dir_);
    open();
  }
  void TearDown() override {
    t_.reset();
    fs::remove_all(dir_);
  }
  void open() {
    kelm::config::Config engine = directory_config(dir_, Profile::Default);
    if (log_backend_) engine.log_backend(log_backend_);
    auto g = open_graph(dir_, Profile::Default, engine);
    ASSERT_TRUE(g.has_value()) << g.error().display();
    t_.emplace(std::move(*g));
  }
  // Drops the handle without any adjacency flush of its own (no close),
  // opens the directory again and returns the adjacency the open loaded.
  testing_ids::IdAdjacency reopen() {
    t_.reset();
    open();
    testing_ids::IdAdjacency adj;
    if (t_) {
      adj.outgoing = testing_ids::ids_of(t_->state().outgoing_adjacency.map);
      adj.incoming = testing_ids::ids_of(t_->state().incoming_adjacency.map);
    }
    return adj;
  }

  fs::path dir_;
  std::shared_ptr<kelm::pagecache::LogBackend> log_backend_;  // unset: the persistent log
  std::optional<Graph> t_;
};

TEST_F(EngineBulkLoad, NodeFlushAfterEdgeFlushKeepsTheEdges) {
  {
    BulkLoader loader(*t_, 10);
    loader.add_edge(edge(100, 1, 2, "T"));
    ASSERT_TRUE(loader.flush_edges().has_value());
    loader.add_node(node(1, "L"));
    loader.add_node(node(2, "L"));
    loader.add_node(node(3, "L"));
    ASSERT_TRUE(loader.flush_nodes().has_value());
    EXPECT_EQ(loader.total_nodes(), 3u);
    EXPECT_EQ(loader.total_edges(), 1u);
  }

  EXPECT_EQ(testing_ids::ids_of(t_->state().outgoing_adjacency.map[id(1)]), std::vector<Uuid>{id(100)});
  EXPECT_EQ(testing_ids::ids_of(t_->state().incoming_adjacency.map[id(2)]), std::vector<Uuid>{id(100)});
  EXPECT_EQ(t_->state().graph_version.load(), 3u);

  testing_ids::IdAdjacency adj = reopen();
  EXPECT_EQ(adj.outgoing.at(id(1)), std::vector<Uuid>{id(100)});
  EXPECT_EQ(adj.incoming.at(id(2)), std::vector<Uuid>{id(100)});
  EXPECT_TRUE(adj.outgoing.at(id(3)).empty()) << "a flushed node has an (empty) entry";
}

// With a budget, full batches are held until both buffers together hold
// the budget's bytes, and the due flush writes both; without one, a full
// buffer is due alone and its flush leaves the other buffer as it is.
TEST_F(EngineBulkLoad, HeldBatchesFlushTogetherOnceTheBudgetFills) {
  constexpr std::uint64_t kBudget = 4096;
  {
    BulkLoader loader(*t_, 2, kBudget);
    EXPECT_FALSE(loader.add_edge(edge(100, 1, 2, "T"), true));
    int added = 0;
    bool due = false;
    while (!due && added < 1000) due = loader.add_node(node(++added, "L", {{"k", Str(std::string(40, 'x'))}}));
    ASSERT_TRUE(due);
    EXPECT_GT(added, 2) << "full batches are held below the budget";
    EXPECT_GE(loader.held_bytes(), kBudget);
    EXPECT_EQ(t_->node_count().value_or(99), 0u);
    ASSERT_TRUE(loader.flush_due(/*nodes=*/true).has_value());
    EXPECT_EQ(loader.held_bytes(), 0u);
    EXPECT_EQ(loader.buffered_edges() + loader.buffered_nodes(), 0u);
    EXPECT_EQ(loader.total_nodes(), static_cast<std::uint64_t>(added));
    EXPECT_EQ(loader.total_edges(), 1u);
    EXPECT_EQ(t_->node_count().value_or(0), static_cast<std::uint64_t>(added));
    ASSERT_TRUE(loader.finish().has_value());
  }
  {
    BulkLoader loader(*t_, 2);
    loader.add_edge(edge(101, 1, 3, "T"), true);
    EXPECT_FALSE(loader.add_node(node(2000, "L")));
    ASSERT_TRUE(loader.add_node(node(2001, "L")));
    ASSERT_TRUE(loader.flush_due(/*nodes=*/true).has_value());
    EXPECT_EQ(loader.buffered_edges(), 1u) << "adding nodes never flushes edges";
    EXPECT_EQ(loader.total_nodes(), 2u);
    ASSERT_TRUE(loader.finish().has_value());
  }
  testing_ids::IdAdjacency adj = reopen();
  EXPECT_EQ(adj.outgoing.at(id(1)), (std::vector<Uuid>{id(100), id(101)}));
  EXPECT_EQ(adj.incoming.at(id(3)), std::vector<Uuid>{id(101)});
}

TEST_F(EngineBulkLoad, EmptyFlushDoesNothingAndDuplicateEdgeListedTwice) {
  {
    BulkLoader loader(*t_, 4);
    {
      log::ScopedCapture cap;
      ASSERT_TRUE(loader.finish().has_value());
      EXPECT_TRUE(cap.records().empty());
    }
    EXPECT_EQ(t_->state().graph_version.load(), 1u);
    loader.add_edge(edge(100, 1, 2, "T"));
    ASSERT_TRUE(loader.flush_edges().has_value());
    loader.add_edge(edge(100, 1, 2, "T"));
    ASSERT_TRUE(loader.flush_edges().has_value());
    EXPECT_EQ(t_->state().outgoing_adjacency.map[id(1)].size(), 2u);
  }
  testing_ids::IdAdjacency adj = reopen();
  EXPECT_EQ(adj.outgoing.at(id(1)).size(), 2u);
  auto edges = storage::engine_of(*t_->state().storage).open_tree("edges");
  ASSERT_TRUE(edges.has_value());
  int n = 0;
  for (auto it = edges->iter(); auto item = it.next();) ++n;
  EXPECT_EQ(n, 1);
}

// A node given twice in one batch is stored as its last record: the label
// map lists it under that record's label only, and counts it once.
TEST_F(EngineBulkLoad, NodeGivenTwiceInABatchTakesItsLastLabel) {
  for (const auto& [first, last] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
    SCOPED_TRACE(first);
    BulkLoader loader(*t_, 8);
    loader.add_node(node(1, first));
    loader.add_node(node(2, first));
    loader.add_node(node(1, last));
    ASSERT_TRUE(loader.finish().has_value());
    EXPECT_EQ(t_->state().labels.ids(last), std::vector<Uuid>{id(1)});
    EXPECT_EQ(t_->state().labels.ids(first), std::vector<Uuid>{id(2)});
    EXPECT_EQ(t_->node_count().value_or(0), 2u);
  }
}

TEST_F(EngineBulkLoad, EncodingFailureKeepsTheBatchBuffered) {
  BulkLoader loader(*t_, 4);
  PropertyValue deep = Int(1);
  for (int i = 0; i < 300; ++i) deep = List({deep});
  loader.add_node(node(2, "L"));
  loader.add_node(node(1, "L", {{"p", deep}}));
  EXPECT_FALSE(loader.flush_nodes().has_value());
  EXPECT_EQ(loader.buffered_nodes(), 2u) << "nothing buffered is thrown away";
  EXPECT_EQ(loader.total_nodes(), 0u);
  EXPECT_FALSE(storage::engine_of(*t_->state().storage).get("node:" + id(2).to_string())->has_value()) << "the batch is all or nothing";
  loader.drop_last_node();
  ASSERT_TRUE(loader.flush_nodes().has_value());
  EXPECT_EQ(loader.total_nodes(), 1u);
  EXPECT_TRUE(storage::engine_of(*t_->state().storage).get("node:" + id(2).to_string())->has_value());
  EXPECT_FALSE(storage::engine_of(*t_->state().storage).get("node:" + id(1).to_string())->has_value());
}

// A storage failure (the log refuses reservations) fails both flushes
// without losing a buffered entry or touching the in-memory adjacency; once
// the store works again the same loader writes everything.
TEST_F(EngineBulkLoad, StorageFailureKeepsBuffersForTheNextFlush) {
  namespace standin = kelm::pagecache::standin;
  t_.reset();
  fs::remove_all(dir_);
  log_backend_ = standin::backend();
  struct Restore {
    ~Restore() { standin::clear_faults(); }
  } restore;
  open();
  ASSERT_TRUE(t_.has_value());
  auto fail_writes = [](bool on) {
    standin::Faults f;
    if (on) {
      f.on_reserve = [](kelm::pagecache::LogKind, kelm::PageId) -> std::optional<kelm::Error> {
        return kelm::Error::io(common::IoError(common::IoErrorKind::Other, "disk full"));
      };
    }
    standin::set_faults(f);
  };
  {
    BulkLoader loader(*t_, 100);
    loader.add_node(node(1, "L"));
    loader.add_node(node(2, "L"));
    loader.add_edge(edge(100, 1, 2, "T"));
    fail_writes(true);
    auto nodes = loader.flush_nodes();
    auto edges = loader.flush_edges();
    fail_writes(false);
    ASSERT_FALSE(nodes.has_value());
    ASSERT_FALSE(edges.has_value());
    EXPECT_EQ(nodes.error().display(), "Storage error: IO error: disk full");
    loader.add_node(node(3, "L"));
    EXPECT_EQ(loader.buffered_nodes(), 3u);
    EXPECT_EQ(loader.buffered_edges(), 1u);
    EXPECT_EQ(loader.total_nodes() + loader.total_edges(), 0u);
    EXPECT_FALSE(t_->state().outgoing_adjacency.map.contains(id(1)));

    ASSERT_TRUE(loader.finish().has_value());
    EXPECT_EQ(loader.total_nodes(), 3u);
    EXPECT_EQ(loader.total_edges(), 1u);
    EXPECT_EQ(testing_ids::ids_of(t_->state().outgoing_adjacency.map.at(id(1))), std::vector<Uuid>{id(100)})
        << "listed once, not per attempt";
  }
  testing_ids::IdAdjacency adj = reopen();
  ASSERT_TRUE(t_.has_value());
  EXPECT_EQ(adj.outgoing.at(id(1)), std::vector<Uuid>{id(100)});
  EXPECT_EQ(adj.incoming.at(id(2)), std::vector<Uuid>{id(100)});
  EXPECT_TRUE(adj.outgoing.at(id(3)).empty());
  t_.reset();
  standin::forget(dir_);
}

TEST_F(EngineBulkLoad, HugeBatchSizeReservesBoundedRoom) {
  BulkLoader loader(*t_, ~std::uint64_t{0});
  EXPECT_EQ(loader.batch_size(), ~std::uint64_t{0});
  EXPECT_FALSE(loader.add_node(node(1, "L"))) << "the threshold is the given size, not the reserved room";
  ASSERT_TRUE(loader.finish().has_value());
  EXPECT_EQ(loader.total_nodes(), 1u);
}

// Nodes and twice as many edges in mixed flush order: edge batches go first,
// so most edges are flushed before their endpoints and some after.
// ENGINE_BULK_NODES sets the number of nodes; the slow run takes 100k nodes
// and 200k edges. Batches of a tenth of the nodes grow the lists in the
// plain loop; one batch of every edge takes the sharded path of large flushes.
class EngineBulkLoadBatches : public EngineBulkLoad, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(TenthAndWhole, EngineBulkLoadBatches, ::testing::Values(false, true));

TEST_P(EngineBulkLoadBatches, LargeMixedOrderLoadSurvivesReopen) {
  const char* env = std::getenv("ENGINE_BULK_NODES");
  const int kNodes = env ? std::max(10, std::atoi(env)) : 10000, kEdges = 2 * kNodes;
  const int kBatch = GetParam() ? kEdges : kNodes / 10;
  if (GetParam()) {
    ASSERT_GE(std::size_t(kEdges), BulkLoader::kShardedGrowthFrom);
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, kNodes - 1);
  std::vector<Uuid> nodes(kNodes);
  for (auto& u : nodes) u = Uuid::new_v4();
  testing_ids::IdLists want_out, want_in;
  {
    BulkLoader loader(*t_, kBatch);
    int next_node = 0, next_edge = 0;
    while (next_node < kNodes || next_edge < kEdges) {
      // Alternate a batch of edges and a batch of nodes, edges first.
      for (int i = 0; i < kBatch * 2 && next_edge < kEdges; ++i, ++next_edge) {
        Edge e;
        e.id = Uuid::new_v4();
        e.source = nodes[pick(rng)];
        e.target = nodes[pick(rng)];
        e.edge_type = "E";
        want_out[e.source].push_back(e.id);
        want_in[e.target].push_back(e.id);
        if (loader.add_edge(std::move(e))) {
          ASSERT_TRUE(loader.flush_edges().has_value());
        }
      }
      for (int i = 0; i < kBatch && next_node < kNodes; ++i, ++next_node) {
        Node n;
        n.id = nodes[next_node];
        n.label = "N";
        if (loader.add_node(std::move(n))) {
          ASSERT_TRUE(loader.flush_nodes().has_value());
        }
      }
    }
    ASSERT_TRUE(loader.finish().has_value());
    EXPECT_EQ(loader.total_nodes(), std::uint64_t(kNodes));
    EXPECT_EQ(loader.total_edges(), std::uint64_t(kEdges));
  }
  auto check = [&](const auto& got, const testing_ids::IdLists& want) {
    std::size_t listed = 0;
    for (const auto& [node, ids] : want) {
      auto it = got.find(node);
      ASSERT_NE(it, got.end());
      ASSERT_EQ(testing_ids::ids_of(it->second), ids);
      listed += ids.size();
    }
    EXPECT_EQ(listed, std::size_t(kEdges));
  };
  check(t_->state().outgoing_adjacency.map, want_out);
  check(t_->state().incoming_adjacency.map, want_in);
  testing_ids::IdAdjacency adj = reopen();
  check(adj.outgoing, want_out);
  check(adj.incoming, want_in);
  EXPECT_EQ(adj.outgoing.size(), std::size_t(kNodes));
  // And the edge reads return every edge from the records.
  std::size_t out_edges = 0, in_edges = 0;
  for (const Uuid& n : nodes) {
    auto out = t_->get_outgoing_edges(n);
    auto in = t_->get_incoming_edges(n);
    ASSERT_TRUE(out.has_value() && in.has_value());
    out_edges += out->size();
    in_edges += in->size();
  }
  EXPECT_EQ(out_edges, std::size_t(kEdges));
  EXPECT_EQ(in_edges, std::size_t(kEdges));
}

// Whether every list of both maps is stored with the bytes a store of the
// whole map would write.
::testing::AssertionResult lists_stored_as_in_memory(const Graph& g) {
  for (bool out : {true, false}) {
    const AdjacencyLock& side = out ? g.state().outgoing_adjacency : g.state().incoming_adjacency;
    for (const auto& [node, ids] : side.map) {
      const std::string key = out ? storage::keys::out_adjacency(node) : storage::keys::in_adjacency(node);
      auto stored = storage::engine_of(*g.state().storage).get(key);
      if (!stored || !*stored) return ::testing::AssertionFailure() << key << " not stored";
      const auto want = records::encode_edge_id_list(ids);
      const auto got = (*stored)->bytes();
      if (!std::equal(want.begin(), want.end(), got.begin(), got.end())) {
        return ::testing::AssertionFailure() << key << " stored with other bytes";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Close (and store_lists) write exactly the lists that changed since they
// were last stored: those edge flushes grew, or every list when the open
// built them from the edges. A list stored as it is is not written again.
TEST_F(EngineBulkLoad, CloseStoresOnlyTheListsThatChanged) {
  // Node 5 has no edge and is stored by its flush: a stand-in value under
  // its key shows whether a later close writes it again.
  const std::string untouched = storage::keys::out_adjacency(id(5));
  {
    BulkLoader loader(*t_, 1000);
    for (int i = 0; i < 6; ++i) loader.add_node(node(i, "N"));
    ASSERT_TRUE(loader.flush_nodes().has_value());
    for (int i = 0; i < 4; ++i) loader.add_edge(edge(100 + i, i, i + 1, "E"));
    ASSERT_TRUE(loader.flush_edges().has_value());
    EXPECT_EQ(t_->state().outgoing_adjacency.unstored, (std::unordered_set<Uuid>{id(0), id(1), id(2), id(3)}));
    EXPECT_EQ(t_->state().incoming_adjacency.unstored, (std::unordered_set<Uuid>{id(1), id(2), id(3), id(4)}));
    ASSERT_TRUE(close_graph(*t_).has_value());
    EXPECT_TRUE(t_->state().outgoing_adjacency.stored_as_is() && t_->state().incoming_adjacency.stored_as_is());
    EXPECT_TRUE(lists_stored_as_in_memory(*t_));

    ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert(untouched, "\x90\x90").has_value());
    loader.add_edge(edge(104, 0, 4, "E"));
    ASSERT_TRUE(loader.flush_edges().has_value());
    EXPECT_EQ(t_->state().outgoing_adjacency.unstored, std::unordered_set<Uuid>{id(0)});
  }  // the loader stores the lists it marked
  ASSERT_TRUE(close_graph(*t_).has_value());
  auto kept = storage::engine_of(*t_->state().storage).get(untouched);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->view(), "\x90\x90") << "an unchanged list was written again";
  const auto empty = records::encode_id_list({});
  ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert(untouched, std::string_view(reinterpret_cast<const char*>(empty.data()),
                                                                    empty.size())).has_value());
  EXPECT_TRUE(lists_stored_as_in_memory(*t_));

  // Lists built from the edges at open (no stored keys) are all written by
  // the first close.
  testing_ids::IdAdjacency before = reopen();
  EXPECT_TRUE(t_->state().outgoing_adjacency.stored_as_is() && t_->state().incoming_adjacency.stored_as_is());
  for (const auto* side : {&before.outgoing, &before.incoming}) {
    for (const auto& [node, _] : *side) {
      ASSERT_TRUE(storage::engine_of(*t_->state().storage).remove(storage::keys::out_adjacency(node)).has_value());
      ASSERT_TRUE(storage::engine_of(*t_->state().storage).remove(storage::keys::in_adjacency(node)).has_value());
    }
  }
  // The copies the close stored whole go too (the pieces, and the record
  // naming the mapped file): no list is stored at all.
  ASSERT_TRUE(storage::engine_of(*t_->state().storage).remove(storage::keys::kAdjacencyLists).has_value());
  ASSERT_TRUE(storage::engine_of(*t_->state().storage).remove(storage::keys::kMappedLists).has_value());
  testing_ids::IdAdjacency rebuilt = reopen();
  EXPECT_TRUE(t_->state().outgoing_adjacency.all_unstored && t_->state().incoming_adjacency.all_unstored);
  EXPECT_EQ(rebuilt.outgoing.at(id(0)).size(), 2u);
  ASSERT_TRUE(close_graph(*t_).has_value());
  EXPECT_TRUE(lists_stored_as_in_memory(*t_));
}

// Once the marked lists reach a quarter of the map, edge flushes stop
// marking ends: the close then stores every list as memory holds it.
TEST_F(EngineBulkLoad, ManyLaggingListsAreAllStoredAtClose) {
  {
    BulkLoader loader(*t_, 1000);
    for (int i = 0; i < 8; ++i) loader.add_node(node(i, "N"));
    ASSERT_TRUE(loader.flush_nodes().has_value());
    for (int i = 0; i < 3; ++i) {
      loader.add_edge(edge(100 + i, 2 * i, 2 * i + 1, "E"));
      ASSERT_TRUE(loader.flush_edges().has_value());
      // Two of eight lists marked on each side before the third flush.
      EXPECT_EQ(t_->state().outgoing_adjacency.all_unstored, i == 2) << "flush " << i;
      EXPECT_EQ(t_->state().outgoing_adjacency.unstored.size(), i == 2 ? 0u : i + 1u) << "flush " << i;
      EXPECT_EQ(t_->state().incoming_adjacency.all_unstored, i == 2) << "flush " << i;
    }
    ASSERT_TRUE(loader.finish().has_value());
  }
  EXPECT_TRUE(t_->state().outgoing_adjacency.stored_as_is() && t_->state().incoming_adjacency.stored_as_is());
  EXPECT_TRUE(lists_stored_as_in_memory(*t_));
  testing_ids::IdAdjacency adj = reopen();
  EXPECT_EQ(adj.outgoing.at(id(4)), std::vector<Uuid>{id(102)});
  EXPECT_EQ(adj.incoming.at(id(5)), std::vector<Uuid>{id(102)});
}

TEST_F(EngineBulkLoad, StoredAdjacencyKeysAtOpen) {
  ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert("idx:prop:L:k:1", "x").has_value());
  ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert("idx:out:not-a-uuid", "x").has_value());
  {
    auto adj = load_stored_adjacency(*t_->state().storage);
    ASSERT_TRUE(adj.has_value());
    EXPECT_TRUE(adj->outgoing.empty() && adj->incoming.empty()) << "foreign keys in the range are skipped";
  }
  {
    // No idx keys but edges stored: rebuilt from the edges.
    log::ScopedCapture cap;
    auto e = edge(9, 1, 2, "T");
    auto bytes = e.to_msgpack();
    auto edges = storage::engine_of(*t_->state().storage).open_tree("edges");
    ASSERT_TRUE(edges->insert(std::string_view(e.id.to_string()),
                              std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    auto adj = load_adjacency_at_open(*t_->state().storage);
    ASSERT_TRUE(adj.has_value());
    EXPECT_EQ(testing_ids::ids_of(adj->lists.outgoing.at(id(1))), std::vector<Uuid>{id(9)});
    EXPECT_FALSE(adj->stored);
    bool rebuilt = false;
    for (auto& r : cap.records()) rebuilt |= r.message == "No indices found, rebuilding from edges...";
    EXPECT_TRUE(rebuilt);
  }
  std::string key = storage::keys::out_adjacency(id(1));
  ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert(key, "\x91\x01").has_value());
  EXPECT_FALSE(load_stored_adjacency(*t_->state().storage).has_value()) << "a well-formed key with a bad value fails";
}

}  // namespace
}  // namespace zudizid::graph

namespace zudizid::graph {
namespace {

// An id whose text begins with the hex digit pair of `first`, so the edge
// keys fall into different key ranges of the open's parallel check.
Uuid spread_id(uint8_t first, int n) {
  Uuid::Bytes b{};
  b[0] = first;
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

TEST_F(EngineBulkLoad, StoredListsCoverEdgesOverEveryKeyRange) {
  std::vector<Uuid> edges;
  for (uint8_t first : std::vector<uint8_t>{0x00, 0x1f, 0x5a, 0x9b, 0xc0, 0xff}) {
    edges.push_back(spread_id(first, static_cast<int>(edges.size())));
  }
  auto has_edges_tree = [&] {
    const auto names = storage::engine_of(*t_->state().storage).tree_names();
    return std::any_of(names.begin(), names.end(), [](const kelm::IVec& n) { return n.view() == "edges"; });
  };
  // No "edges" tree yet: no edges, and reading them creates none.
  ASSERT_FALSE(has_edges_tree());
  auto empty = adjacency_from_edges(*t_->state().storage);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->outgoing.empty() && empty->incoming.empty());
  EXPECT_FALSE(has_edges_tree());

  auto tree = storage::engine_of(*t_->state().storage).open_tree("edges");
  ASSERT_TRUE(tree);
  const Uuid a = id(1), b = id(2);
  for (const Uuid& e : edges) {
    const auto bytes = *Edge{e, a, b, "T", {}}.to_msgpack();
    ASSERT_TRUE(tree->insert(std::string_view(e.to_string()),
                             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  auto built = adjacency_from_edges(*t_->state().storage);
  ASSERT_TRUE(built);
  EXPECT_EQ(testing_ids::ids_of(built->outgoing), (testing_ids::IdLists{{a, edges}})) << "every range, in key order";
  EXPECT_EQ(testing_ids::ids_of(built->incoming), (testing_ids::IdLists{{b, edges}}));
  // a and b have records; c had one and was deleted, which leaves its lists
  // stored, naming edges that are gone or, after a bulk load that wrote
  // edges of a missing node, edges that are not.
  for (const Uuid& n : {a, b}) {
    const auto bytes = *Node{n, "L", {}, NodeKind::Individual}.to_msgpack();
    ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert(storage::keys::node(n),
                                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  const Uuid c = id(3);
  struct Case {
    const char* name;
    std::vector<Uuid> out, in;  // listed under node a (outgoing) and node b (incoming)
    bool covered;
    std::vector<Uuid> c_out = {}, c_in = {};  // the deleted node's lists
  };
  const std::vector<Uuid> all = edges;
  std::vector<Uuid> but_last(edges.begin(), edges.end() - 1), but_first(edges.begin() + 1, edges.end());
  std::vector<Uuid> twice = all;
  twice.push_back(edges[3]);
  std::vector<Uuid> swapped = but_first;  // as many ids as the records, one missing
  swapped.push_back(edges[4]);
  const std::vector<Case> cases{
      {"exact", all, all, true},
      {"an outgoing list lacks the last range's edge", but_last, all, false},
      {"an incoming list lacks the first range's edge", all, but_first, false},
      {"an edge listed twice", twice, all, true},
      {"a duplicate hides a missing edge", swapped, all, false},
      {"a deleted node's lists name gone edges", all, all, true, {spread_id(0x42, 30)}, {spread_id(0x43, 31)}},
      {"an edge listed only by a deleted node's list", but_last, all, true, {edges.back()}},
      {"a deleted node's list hides a missing edge", but_last, all, false, {spread_id(0x42, 30)}},
  };
  for (const Case& k : cases) {
    storage::Adjacency lists;
    lists.outgoing[a] = storage::unknown_entries(k.out);
    lists.incoming[b] = storage::unknown_entries(k.in);
    if (!k.c_out.empty()) lists.outgoing[c] = storage::unknown_entries(k.c_out);
    if (!k.c_in.empty()) lists.incoming[c] = storage::unknown_entries(k.c_in);
    auto covered = stored_lists_cover_edges(*t_->state().storage, lists);
    ASSERT_TRUE(covered) << k.name;
    EXPECT_EQ(*covered, k.covered) << k.name;
  }

  // Lists stored under nodes of every key range load whole, on both sides.
  testing_ids::IdAdjacency stored;
  for (size_t i = 0; i < edges.size(); ++i) {
    stored.outgoing[edges[i]] = {edges[(i + 1) % edges.size()]};
    stored.incoming[edges[i]] = {edges[i], edges[(i + 2) % edges.size()]};
  }
  for (const auto& [node, ids] : stored.outgoing) {
    const auto bytes = records::encode_id_list(ids);
    ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert(storage::keys::out_adjacency(node),
                                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  for (const auto& [node, ids] : stored.incoming) {
    const auto bytes = records::encode_id_list(ids);
    ASSERT_TRUE(storage::engine_of(*t_->state().storage).insert(storage::keys::in_adjacency(node),
                                           std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  }
  auto loaded = load_stored_adjacency(*t_->state().storage);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(testing_ids::ids_of(loaded->outgoing), stored.outgoing);
  EXPECT_EQ(testing_ids::ids_of(loaded->incoming), stored.incoming);

  // Undecodable edge records in two ranges: the build fails with the error
  // a full scan of the edges gives, the first in key order.
  ASSERT_TRUE(tree->insert(std::string_view(spread_id(0xee, 40).to_string()), std::string_view("\xc1")));
  const auto short_edge = *Edge{spread_id(0x33, 41), a, b, "T", {}}.to_msgpack();
  ASSERT_TRUE(tree->insert(std::string_view(spread_id(0x33, 41).to_string()),
                           std::string_view(reinterpret_cast<const char*>(short_edge.data()), short_edge.size() - 1)));
  auto scanned = t_->state().storage->scan_edges();
  auto failed = adjacency_from_edges(*t_->state().storage);
  ASSERT_FALSE(scanned);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), scanned.error().display());
}

}  // namespace
}  // namespace zudizid::graph

namespace zudizid::graph {
namespace {

// The lists a build taking the edge records one at a time, in key order,
// gives: what the parallel build must equal, map layout included.
storage::Adjacency one_edge_at_a_time(const std::vector<Edge>& edges) {
  storage::Adjacency adj;
  for (const Edge& e : edges) {
    adj.outgoing[e.source].push_back(storage::AdjacencyEntry{e.id});
    adj.incoming[e.target].push_back(storage::AdjacencyEntry{e.id});
  }
  return adj;
}

// The map's entries in its own iteration order.
std::vector<std::pair<Uuid, std::vector<Uuid>>> in_map_order(const storage::AdjacencyMap& map) {
  std::vector<std::pair<Uuid, std::vector<Uuid>>> out;
  for (const auto& [node, list] : map) out.emplace_back(node, storage::edge_ids(list));
  return out;
}

TEST_F(EngineBulkLoad, EdgeBuildMatchesOneEdgeAtATime) {
  struct Case {
    const char* name;
    int edges, nodes;  // edge k joins nodes of a seeded draw among `nodes`
    bool hub;          // every other edge leaves node 0
  };
  const std::vector<Case> cases{
      {"no edges", 0, 4, false},
      {"one edge", 1, 2, false},
      {"a self-loop and its neighbours", 3, 1, false},
      {"every key range, few nodes", 300, 5, false},
      {"every key range, many nodes", 3000, 2000, false},
      {"a hub among many nodes", 3000, 1500, true},
  };
  for (const Case& c : cases) {
    auto tree = storage::engine_of(*t_->state().storage).open_tree("edges");
    ASSERT_TRUE(tree);
    std::vector<kelm::IVec> old;
    for (kelm::Iter it = tree->iter(); auto next = it.next();) old.push_back((*next)->first);
    for (const kelm::IVec& key : old) ASSERT_TRUE(tree->remove(key.view())) << c.name;
    std::mt19937_64 rng(static_cast<uint64_t>(c.edges) * 31 + static_cast<uint64_t>(c.nodes));
    for (int k = 0; k < c.edges; ++k) {
      Uuid::Bytes b{};
      for (auto& byte : b) byte = static_cast<uint8_t>(rng());
      const Uuid source = (c.hub && k % 2 == 0) ? id(0) : id(static_cast<int>(rng() % c.nodes));
      const Uuid target = id(static_cast<int>(rng() % c.nodes));
      const auto bytes = *Edge{Uuid(b), source, target, "T", {}}.to_msgpack();
      ASSERT_TRUE(tree->insert(std::string_view(Uuid(b).to_string()),
                               std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    auto scanned = t_->state().storage->scan_edges();
    ASSERT_TRUE(scanned) << c.name;
    const storage::Adjacency expected = one_edge_at_a_time(*scanned);
    auto built = adjacency_from_edges(*t_->state().storage);
    ASSERT_TRUE(built) << c.name << ": " << built.error().display();
    EXPECT_EQ(in_map_order(built->outgoing), in_map_order(expected.outgoing)) << c.name;
    EXPECT_EQ(in_map_order(built->incoming), in_map_order(expected.incoming)) << c.name;
  }
}

// A rebuilt adjacency stored over lists already there: every key ends with
// the bytes store_adjacency writes, whatever it held before (the same
// bytes, the same ids encoded otherwise, other ids, nothing), over pieces of
// many keys, and foreign keys among them keep their values.
TEST_F(EngineBulkLoad, RebuiltListsStoredOverWhatIsThere) {
  const kelm::Db& db = storage::engine_of(*t_->state().storage);
  auto put = [&](const std::string& key, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(db.insert(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  };
  auto stored = [&](const std::string& key) -> std::optional<std::vector<uint8_t>> {
    auto v = db.get(key);
    if (!v || !*v) return std::nullopt;
    auto bytes = (*v)->bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  storage::AdjacencyMap outgoing, incoming;
  std::mt19937_64 rng(17);
  for (int n = 0; n < 5000; ++n) {
    Uuid::Bytes b{};
    for (auto& byte : b) byte = static_cast<uint8_t>(rng());
    const Uuid node(b);
    std::vector<Uuid> ids{id(n), id(n + 1), id(n + 2)};
    for (bool out : {false, true}) {
      const std::string key = out ? storage::keys::out_adjacency(node) : storage::keys::in_adjacency(node);
      switch ((n + (out ? 1 : 0)) % 5) {
        case 0: put(key, records::encode_id_list(ids)); break;                       // as it would be
        case 1: put(key, records::encode_id_list(std::vector<Uuid>{ids[2], ids[1], ids[0]})); break; // another order
        case 2: {                                                                     // a longer header
          std::vector<uint8_t> bytes = records::encode_id_list(ids);
          bytes.erase(bytes.begin());
          const uint8_t header[] = {0xdc, 0x00, 0x03};
          bytes.insert(bytes.begin(), header, header + 3);
          put(key, bytes);
          break;
        }
        case 3: put(key, records::encode_id_list(std::vector<Uuid>{ids[0]})); break; // fewer ids
        default: break;                                              // none
      }
      (out ? outgoing : incoming)[node] = storage::unknown_entries(ids);
    }
  }
  put("idx:in:not-a-uuid", {1, 2, 3});
  put("idx:out:not-a-uuid", {4, 5, 6});
  ASSERT_TRUE(store_rebuilt_adjacency(*t_->state().storage, outgoing, incoming));
  for (bool out : {false, true}) {
    for (const auto& [node, ids] : out ? outgoing : incoming) {
      const std::string key = out ? storage::keys::out_adjacency(node) : storage::keys::in_adjacency(node);
      EXPECT_EQ(stored(key), records::encode_edge_id_list(ids)) << key;
    }
  }
  EXPECT_EQ(stored("idx:in:not-a-uuid"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(stored("idx:out:not-a-uuid"), (std::vector<uint8_t>{4, 5, 6}));
}

// Lists already stored as they would be are left alone, so the open after a
// clean close writes nothing. A few lists are sorted in one piece; thousands
// of random ids fill every bucket of the sort and every piece of the ordered
// comparison.
TEST_F(EngineBulkLoad, RebuiltListsStoredAsTheyAreWriteNothing) {
  for (int nodes : {3, 5000}) {
    storage::AdjacencyMap outgoing, incoming;
    std::mt19937_64 rng(static_cast<uint64_t>(nodes));
    for (int n = 0; n < nodes; ++n) {
      Uuid::Bytes b{};
      for (auto& byte : b) byte = static_cast<uint8_t>(rng());
      outgoing[Uuid(b)] = storage::unknown_entries({id(n)});
      incoming[Uuid(b)] = storage::unknown_entries({id(n + 1), id(n + 2)});
    }
    ASSERT_TRUE(store_adjacency(*t_->state().storage, outgoing, incoming));
    const kelm::Db& db = storage::engine_of(*t_->state().storage);
    ASSERT_TRUE(db.flush());
    ASSERT_TRUE(store_rebuilt_adjacency(*t_->state().storage, outgoing, incoming));
    auto written = db.flush();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 0u) << nodes << " nodes";
  }
}

}  // namespace
}  // namespace zudizid::graph
