// Commits applied as record versions, through the write applier and through
// own application (no applier), which must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <tuple>
#include <vector>
#include <string>

#include "commit/write_op.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"

namespace zudizid::graph::testing {
namespace {

class ApplyTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_.emplace(make_graph(dir_.path(), GetParam())); }
  Graph& g() { return *g_; }
  storage::Storage& st() { return *g().state().storage; }
  uint64_t now() { return g().next_timestamp().load(); }
  // A second graph given the same setup, whose clock g() takes, so the same
  // writes applied to both store the same records.
  template <class Setup>
  Graph plain_twin(const TempDir& dir, const Setup& setup) {
    Graph plain = make_graph(dir.path(), GetParam());
    setup(plain);
    g().next_timestamp().store(plain.next_timestamp().load());
    return plain;
  }
  std::optional<VersionedEdge> edge_version(const Uuid& e) {
    auto v = storage::engine_of(st()).open_tree("versioned_edges")->get(storage::keys::edge_version(e, 1));
    if (!v || !*v) return std::nullopt;
    return *VersionedEdge::from_msgpack((*v)->bytes());
  }
  bool edge_current(const Uuid& e) {
    return storage::engine_of(st()).open_tree("versioned_edges_current")->get(e.to_string())->has_value();
  }
  std::vector<std::string> wal_kinds() {
    std::vector<std::string> out;
    auto logged = g().committer().wal().read_all();
    EXPECT_TRUE(logged);
    for (const auto& r : *logged) out.emplace_back(r.name());
    return out;
  }

  TempDir dir_;
  std::optional<Graph> g_;
};

TEST_P(ApplyTest, NodeVersionsChainAndClose) {
  ASSERT_TRUE(commit(g(), {node(1, {{"p", PropertyValue::integer(1)}})}));
  auto v1 = st().get_node_version(id(1), 1);
  ASSERT_TRUE(v1);
  EXPECT_FALSE(v1->valid_to);
  EXPECT_EQ(g().last_commit_timestamp(id(1)), v1->valid_from);
  EXPECT_EQ(g().state().outgoing_adjacency.map.at(id(1)).size(), 0u);
  EXPECT_EQ(*st().property_index_ids("p", PropertyValue::integer(1)), std::vector<Uuid>{id(1)});

  ASSERT_TRUE(commit(g(), {node(1, {{"p", PropertyValue::integer(2)}})}));
  auto v2 = st().get_node_version(id(1), 2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->prev_version, 1u);
  EXPECT_EQ(st().get_node_version(id(1), 1)->valid_to, v2->valid_from);
  EXPECT_EQ(*st().get_current_version(id(1)), 2u);
  EXPECT_EQ(g().get_node_version_at(id(1), v2->valid_from - 1)->properties.at("p"), PropertyValue::integer(1));
  // The stale index entry of p=1 is filtered by the lookup.
  EXPECT_TRUE(g().lookup_property_index("p", PropertyValue::integer(1))->empty());
  EXPECT_EQ(wal_kinds(), (std::vector<std::string>{"Begin", "InsertNode", "Commit", "Begin", "InsertNode", "Commit"}));
}

TEST_P(ApplyTest, DeleteClosesVersionsAndRecreateContinuesNumbering) {
  ASSERT_TRUE(commit(g(), {node(1), node(2)}, {edge(1, 1, 2), edge(2, 2, 1)}));
  const uint64_t alive = now();
  ASSERT_TRUE(commit(g(), {}, {}, {id(1)}));
  const uint64_t gone = now();

  EXPECT_TRUE(g().get_node_version_at(id(1), alive));
  EXPECT_FALSE(g().get_node_version_at(id(1), gone));
  EXPECT_EQ(g().get_node(id(1)).error().display(), "Node not found: " + id(1).to_string());
  for (int e : {1, 2}) {
    EXPECT_FALSE(*st().edge_exists(id(1000 + e)));
    EXPECT_FALSE(edge_current(id(1000 + e)));
    ASSERT_TRUE(edge_version(id(1000 + e))->valid_to);
    EXPECT_LT(*edge_version(id(1000 + e))->valid_to, gone);
  }
  EXPECT_TRUE(g().state().incoming_adjacency.map.at(id(2)).empty());
  EXPECT_TRUE(g().state().outgoing_adjacency.map.at(id(2)).empty());
  EXPECT_FALSE(g().state().outgoing_adjacency.map.contains(id(1)));

  ASSERT_TRUE(commit(g(), {node(1)}));
  EXPECT_EQ(*st().get_current_version(id(1)), 2u);
  EXPECT_EQ(st().get_node_version(id(1), 2)->prev_version, 1u);
  EXPECT_TRUE(st().get_node_version(id(1), 1)->valid_to);  // the old life stays closed
  EXPECT_FALSE(g().get_node_version_at(id(1), gone));
  EXPECT_TRUE(g().get_node_version_at(id(1), now()));
}

// A seeded history of updates, deletions, re-creations, edge re-puts and
// edge deletions, some several to a commit, against a model of what each
// commit left: every node read as of the time after each commit answers
// what the model held then; each edge's versions chain, each closing where
// the next opens; every stored version reads back to its own bytes (the
// encoder's form).
TEST_P(ApplyTest, VersionsReadAtEveryTimeAnswerAsTheModelHeldThem) {
  constexpr int kNodes = 4;
  constexpr int kEdges = 4;
  std::mt19937 rng(97);
  std::map<int, int64_t> alive;  // node -> its p
  std::map<int, std::pair<int, int>> edges;  // edge -> its ends, while it lives
  std::map<int, int> edge_puts;  // edge -> versions written
  int64_t next_value = 0;
  // After commit i: the time T_i (every later commit is at T_i or later)
  // and what lived then.
  std::vector<std::pair<uint64_t, std::map<int, int64_t>>> snapshots;
  for (int step = 0; step < 160; ++step) {
    std::vector<Node> nodes;
    std::vector<Edge> put;
    std::vector<Uuid> deleted;
    std::vector<Uuid> deleted_edges;
    std::map<int, int64_t> now_alive = alive;
    std::set<int> touched;
    const int writes = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < writes; ++k) {
      const int n = static_cast<int>(rng() % kNodes);
      if (!touched.insert(n).second) continue;
      // Node 0 is mostly updated, so that its version list grows long.
      const bool remove = alive.contains(n) && rng() % (n == 0 ? 12 : 4) == 0;
      if (remove) {
        deleted.push_back(id(n));
        now_alive.erase(n);
      } else {
        now_alive[n] = ++next_value;
        nodes.push_back(node(n, {{"p", PropertyValue::integer(now_alive[n])}}));
      }
    }
    // A deleted node takes its edges with it; a rewritten one keeps them.
    std::map<int, std::pair<int, int>> now_edges;
    for (const auto& [e, ends] : edges) {
      if (now_alive.contains(ends.first) && now_alive.contains(ends.second)) now_edges[e] = ends;
    }
    const int e = static_cast<int>(rng() % kEdges);
    const int from = e % kNodes;
    const int to = (e + 1) % kNodes;
    if (now_edges.contains(e) && rng() % 3 == 0) {
      deleted_edges.push_back(id(1000 + e));
      now_edges.erase(e);
    } else if (alive.contains(from) && alive.contains(to) && now_alive.contains(from) && now_alive.contains(to)) {
      Edge put_edge = edge(e, from, to);
      put_edge.properties["w"] = PropertyValue::integer(step);
      put.push_back(std::move(put_edge));
      now_edges[e] = {from, to};
      ++edge_puts[e];
    }
    ASSERT_TRUE(commit(g(), std::move(nodes), std::move(put), std::move(deleted), std::move(deleted_edges)))
        << "step " << step;
    alive = std::move(now_alive);
    edges = std::move(now_edges);
    snapshots.emplace_back(now(), alive);
  }

  {
    for (const auto& [t, lived] : snapshots) {
      for (int n = 0; n < kNodes; ++n) {
        auto at = g().get_node_version_at(id(n), t - 1);
        if (!lived.contains(n)) {
          EXPECT_FALSE(at) << "node " << n << " at " << t - 1;
          continue;
        }
        ASSERT_TRUE(at) << "node " << n << " at " << t - 1 << ": " << at.error().display();
        EXPECT_EQ(at->properties.at("p"), PropertyValue::integer(lived.at(n))) << "node " << n << " at " << t - 1;
      }
    }
    auto& engine = storage::engine_of(st());
    for (int n = 0; n < kNodes; ++n) {
      auto current = st().find_current_version(id(n));
      ASSERT_TRUE(current && *current);
      for (uint64_t v = 1; v <= **current; ++v) {
        auto bytes = engine.default_tree().get(storage::keys::node_version(id(n), v));
        ASSERT_TRUE(bytes && *bytes) << "node " << n << " v" << v;
        auto version = VersionedNode::from_msgpack((*bytes)->bytes());
        ASSERT_TRUE(version);
        EXPECT_EQ(version->version, v);
        EXPECT_EQ(version->prev_version, v == 1 ? std::nullopt : std::optional<uint64_t>(v - 1));
        EXPECT_EQ(version->valid_to.has_value(), v < **current || !alive.contains(n)) << "node " << n << " v" << v;
        const auto encoded = version->to_msgpack();
        EXPECT_EQ(std::vector<uint8_t>((*bytes)->bytes().begin(), (*bytes)->bytes().end()), *encoded);
      }
    }
    auto versioned = engine.open_tree("versioned_edges");
    ASSERT_TRUE(versioned);
    for (const auto& [e, puts] : edge_puts) {
      std::optional<VersionedEdge> before;
      uint64_t v = 1;
      for (;; ++v) {
        auto bytes = versioned->get(storage::keys::edge_version(id(1000 + e), v));
        ASSERT_TRUE(bytes);
        if (!*bytes) break;
        auto version = VersionedEdge::from_msgpack((*bytes)->bytes());
        ASSERT_TRUE(version);
        EXPECT_EQ(std::vector<uint8_t>((*bytes)->bytes().begin(), (*bytes)->bytes().end()), *version->to_msgpack());
        if (before) {
          EXPECT_EQ(version->prev_version, before->version);
          ASSERT_TRUE(before->valid_to) << "edge " << e << " v" << before->version;
          EXPECT_LE(*before->valid_to, version->valid_from);
        }
        before = std::move(*version);
      }
      EXPECT_EQ(v - 1, static_cast<uint64_t>(puts)) << "edge " << e;
      ASSERT_TRUE(before);
      EXPECT_EQ(before->valid_to.has_value(), !edges.contains(e)) << "edge " << e;
      EXPECT_EQ(edge_current(id(1000 + e)), edges.contains(e)) << "edge " << e;
    }
  }
}

// A hub whose lists name its edges out of id order (outgoing, incoming, a
// self-loop, an edge the same commit deletes by name), deleted by a commit
// and by a single write: every edge goes with it, its version closed at the
// delete's time; each neighbour's list loses exactly the hub's edges, in
// memory and stored alike; reads as of before the delete still see it all.
TEST_P(ApplyTest, AHubsDeleteClosesEveryEdgeAndEachNeighboursListAgrees) {
  for (const bool by_commit : {true, false}) {
    SCOPED_TRACE(by_commit ? "commit" : "single write");
    const int base = by_commit ? 0 : 2000;  // node and edge numbers of this round
    constexpr int kLeaves = 150;
    std::vector<Node> nodes{node(base + 1)};
    for (int i = 0; i < kLeaves; ++i) nodes.push_back(node(base + 10 + i));
    std::vector<int> order(kLeaves);
    for (int i = 0; i < kLeaves; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(base + 7));
    std::vector<Edge> edges;
    std::vector<int> hub_edges;
    for (int i : order) {
      // Out to every leaf; in from every third; one leaf-to-leaf edge each
      // fifth, which stays.
      edges.push_back(edge(base + i, base + 1, base + 10 + i));
      hub_edges.push_back(base + i);
      if (i % 3 == 0) {
        edges.push_back(edge(base + 200 + i, base + 10 + i, base + 1));
        hub_edges.push_back(base + 200 + i);
      }
      if (i % 5 == 0) edges.push_back(edge(base + 400 + i, base + 10 + i, base + 10 + (i + 1) % kLeaves));
    }
    edges.push_back(edge(base + 600, base + 1, base + 1));
    hub_edges.push_back(base + 600);
    ASSERT_TRUE(commit(g(), std::move(nodes), std::move(edges)));
    const uint64_t before = now();
    uint64_t at = 0;
    if (by_commit) {
      // The same commit deletes one of the hub's edges by name first.
      at = now();
      ASSERT_TRUE(commit(g(), {}, {}, {id(base + 1)}, {id(1000 + base + order[0])}));
    } else {
      at = now();
      ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::DeleteNode{id(base + 1)}}));
    }
    EXPECT_TRUE(g().get_node_version_at(id(base + 1), before - 1));
    EXPECT_FALSE(g().get_node_version_at(id(base + 1), now()));
    for (int e : hub_edges) {
      EXPECT_FALSE(*st().edge_exists(id(1000 + e))) << e;
      EXPECT_FALSE(edge_current(id(1000 + e))) << e;
      auto v = edge_version(id(1000 + e));
      ASSERT_TRUE(v && v->valid_to) << e;
      // A commit closes them at its own time; a single write at the next
      // time to be drawn.
      EXPECT_GE(*v->valid_to, at) << e;
      EXPECT_LE(*v->valid_to, now()) << e;
      EXPECT_LT(v->valid_from, before) << e;
    }
    auto& engine = storage::engine_of(st());
    for (int i = 0; i < kLeaves; ++i) {
      const Uuid leaf = id(base + 10 + i);
      for (const bool out : {true, false}) {
        const auto& side = out ? g().state().outgoing_adjacency : g().state().incoming_adjacency;
        std::vector<Uuid> listed;
        for (const auto& entry : side.map.at(leaf)) listed.push_back(entry.edge);
        std::vector<Uuid> want;
        if (out && i % 5 == 0) want.push_back(id(1000 + base + 400 + i));
        if (!out && (i + kLeaves - 1) % kLeaves % 5 == 0) want.push_back(id(1000 + base + 400 + (i + kLeaves - 1) % kLeaves));
        EXPECT_EQ(listed, want) << "leaf " << i << (out ? " out" : " in");
        auto stored = engine.get(out ? storage::keys::out_adjacency(leaf) : storage::keys::in_adjacency(leaf));
        ASSERT_TRUE(stored && *stored);
        const auto bytes = (*stored)->bytes();
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), records::encode_id_list(listed)) << "leaf " << i;
      }
    }
    EXPECT_EQ(*st().count_edge_records(), static_cast<uint64_t>((kLeaves + 4) / 5) * (by_commit ? 1 : 2));
  }
}

TEST_P(ApplyTest, EdgeDeletionIsLoggedAndApplied) {
  ASSERT_TRUE(commit(g(), {node(1), node(2)}, {edge(1, 1, 2)}));
  ASSERT_TRUE(commit(g(), {}, {}, {}, {id(1001)}));
  EXPECT_FALSE(*st().edge_exists(id(1001)));
  EXPECT_TRUE(edge_version(id(1001))->valid_to);
  EXPECT_TRUE(g().state().outgoing_adjacency.map.at(id(1)).empty());
  auto stored = storage::engine_of(st()).get(storage::keys::out_adjacency(id(1)));
  EXPECT_EQ((*stored)->view(), "\x90");
  EXPECT_EQ(wal_kinds().at(6), "DeleteEdge");
}

TEST_P(ApplyTest, EdgeWithoutEndpointFailsBeforeLogging) {
  ASSERT_TRUE(commit(g(), {node(1)}));
  const auto before = g().committer().wal().position();
  auto r = commit(g(), {node(2)}, {edge(1, 2, 99)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Node not found: " + id(99).to_string());
  EXPECT_EQ(g().committer().wal().position(), before);
  EXPECT_FALSE(*st().node_exists(id(2)));
  // An endpoint deleted by the same commit is missing too.
  EXPECT_FALSE(commit(g(), {}, {edge(2, 1, 1)}, {id(1)}));
  EXPECT_TRUE(*st().node_exists(id(1)));
}

// A commit that fails to stage after its records are durable is aborted
// after its Commit record and answered with the failure; writes go on.
TEST_P(ApplyTest, ApplyFailureAfterLoggingAbortsTheCommit) {
  ASSERT_TRUE(commit(g(), {node(5)}));
  // A damaged current-version pointer makes the next version of node 5 fail
  // after its records are durable.
  ASSERT_TRUE(storage::engine_of(st()).insert(storage::keys::node_current(id(5)), std::string_view("\x01\0\0\0\0\0\0", 7)));
  auto r = commit(g(), {node(5, {{"p", PropertyValue::integer(1)}})});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid version format");
  const auto kinds = wal_kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], "Commit");
  EXPECT_EQ(kinds.back(), "Abort");
  EXPECT_TRUE(commit(g(), {node(6)}));
  EXPECT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{node(7)}}));
}

TEST_P(ApplyTest, SingleWriteOperations) {
  const auto before = g().committer().wal().position();
  const uint64_t version = g().state().graph_version.load();
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{node(1, {{"p", PropertyValue::string("x")}})}}));
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{node(2)}}));
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutEdge{edge(1, 1, 2), 7}}));
  EXPECT_EQ(g().committer().wal().position(), before);  // operations are not logged
  // Each write raises the counter while it stages and again once stored.
  EXPECT_GE(g().state().graph_version.load(), version + 3);
  EXPECT_EQ(*g().lookup_property_index("p", PropertyValue::string("x")), std::vector<Uuid>{id(1)});
  ASSERT_TRUE(g().unindex_property("p", PropertyValue::string("x"), id(1)));
  EXPECT_TRUE(st().property_index_ids("p", PropertyValue::string("x"))->empty());
  auto missing = g().submit_write(WriteOp{WriteOp::PutEdge{edge(2, 1, 3), 7}});
  EXPECT_EQ(missing.error().display(), "Node not found: " + id(3).to_string());
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::DeleteEdge{id(1001), 8}}));
  EXPECT_EQ(edge_version(id(1001))->valid_to, 8u);
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::DeleteNode{id(1)}}));
  EXPECT_EQ(g().submit_write(WriteOp{WriteOp::DeleteNode{id(1)}}).error().display(),
            "Node not found: " + id(1).to_string());
  ASSERT_TRUE(g().flush_adjacency());
}

TEST_P(ApplyTest, GroupedNodePutsStoreWhatSinglePutsStore) {
  const PropertyValue x = PropertyValue::string("x");
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{node(1, {{"p", x.clone()}})}}));
  ASSERT_TRUE(g().submit_write(
      WriteOp{WriteOp::PutNodes{{node(2, {{"p", x.clone()}}), node(3, {{"p", x.clone()}}), node(2)}}}));
  // The shared list grows in put order; a later put of the same id in the
  // group replaces the earlier one, index entries included.
  EXPECT_EQ(*st().property_index_ids("p", x), (std::vector<Uuid>{id(1), id(3)}));
  EXPECT_TRUE(g().node(id(2))->properties.empty());
  EXPECT_EQ(g().node(id(3))->label, "L");
  EXPECT_EQ(*g().node_count(), 3u);
}

TEST_P(ApplyTest, GroupedPutsStoreWhatSinglePutsStore) {
  // Enough records that the group's keys fill and split many leaves.
  constexpr int kNodes = 1500;
  auto nth_node = [](int i) {
    return node(i, {{"name", PropertyValue::string("n" + std::to_string(i))},
                    {"age", PropertyValue::integer(i % 7)},
                    {"ok", PropertyValue::boolean(true)}});
  };
  // Node 7 is put again at the end, its values changed.
  const Node again = node(7, {{"name", PropertyValue::string("seven")}, {"ok", PropertyValue::boolean(true)}});
  // A tree: node i links to its parent, at its own timestamp.
  auto nth_edge = [](int i) { return WriteOp::PutEdge{edge(i, i, i / 2), static_cast<uint64_t>(100 + i)}; };
  TempDir single_dir;
  Graph single = make_graph(single_dir.path(), GetParam());
  for (int i = 1; i <= kNodes; ++i) ASSERT_TRUE(single.submit_write(WriteOp{WriteOp::PutNode{nth_node(i)}}));
  ASSERT_TRUE(single.submit_write(WriteOp{WriteOp::PutNode{again}}));
  for (int i = 2; i <= kNodes; ++i) ASSERT_TRUE(single.submit_write(WriteOp{nth_edge(i)}));

  // The group as the applier prepares it, and prepared ahead by its sender.
  for (bool ahead : {false, true}) {
    TempDir dir;
    Graph grouped = make_graph(dir.path(), GetParam());
    WriteOp::PutNodes nodes;
    WriteOp::PutEdges edges;
    for (int i = 1; i <= kNodes; ++i) nodes.nodes.push_back(nth_node(i));
    nodes.nodes.push_back(again);
    for (int i = 2; i <= kNodes; ++i) edges.edges.push_back(nth_edge(i));
    WriteOp op{std::move(nodes)};
    if (ahead) prepare_put_nodes(op);
    ASSERT_TRUE(grouped.submit_write(std::move(op)));
    ASSERT_TRUE(grouped.submit_write(WriteOp{std::move(edges)}));
    EXPECT_EQ(stored_records(grouped), stored_records(single)) << ahead;
    EXPECT_EQ(grouped.state().outgoing_adjacency.map, single.state().outgoing_adjacency.map);
    EXPECT_EQ(grouped.state().incoming_adjacency.map, single.state().incoming_adjacency.map);
  }
}

TEST_P(ApplyTest, GroupedEdgePutsWithAMissingEndpointWriteNothing) {
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNodes{{node(1), node(2)}}}));
  auto r = g().submit_write(WriteOp{WriteOp::PutEdges{{{edge(1, 1, 2), 7}, {edge(2, 2, 3), 8}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Node not found: " + id(3).to_string());
  EXPECT_FALSE(*st().edge_exists(id(1001)));
  EXPECT_TRUE(g().state().outgoing_adjacency.map.at(id(1)).empty());
  EXPECT_TRUE(g().state().incoming_adjacency.map.at(id(2)).empty());
}

TEST_P(ApplyTest, RunStagedAheadOfItsSyncIsDroppedWithoutATraceOrStoredAsApplied) {
  // A run of two commits that touches every change staging makes in memory:
  // a relabel, a new node with an edge to an old one, an edge deletion, and
  // a node deletion that takes its remaining edge along.
  auto setup = [](const Graph& g) {
    ASSERT_TRUE(commit(g, {node(1), node(2), node(3)}, {edge(1, 1, 2), edge(2, 2, 3), edge(3, 3, 1)}));
  };
  transaction::CommitWrites first;
  first.tx_id = 50;
  first.nodes = {Node{id(3), "M", {}, NodeKind::Individual}, node(4), node(1)};
  first.edges = {edge(4, 4, 1)};
  first.deleted_edges = {{id(1001), edge(1, 1, 2)}};
  transaction::CommitWrites second;
  second.tx_id = 51;
  second.deleted_nodes = {{id(2), node(2)}};

  using Memory = std::tuple<std::vector<Uuid>, std::vector<Uuid>, AdjacencyMap, AdjacencyMap,
                            std::vector<std::optional<uint64_t>>>;
  auto memory = [](Graph& g) {
    std::vector<std::optional<uint64_t>> stamps;
    for (int n = 1; n <= 4; ++n) stamps.push_back(g.last_commit_timestamp(id(n)));
    return Memory{g.state().labels.ids("L"), g.state().labels.ids("M"), g.state().outgoing_adjacency.map,
                  g.state().incoming_adjacency.map, stamps};
  };
  auto run_of = [](Graph& g, const transaction::CommitWrites& a, const transaction::CommitWrites& b) {
    const uint64_t t = g.next_timestamp().fetch_add(2);
    return std::vector<transaction::LoggedCommit>{{&a, t}, {&b, t + 1}};
  };

  setup(g());
  const Memory before = memory(g());
  const auto stored_before = stored_records(g());
  {
    std::lock_guard lock(g().committer().commit_lock());
    auto staged = g().committer().stage_commits(run_of(g(), first, second));
    ASSERT_TRUE(staged);
    EXPECT_NE(memory(g()), before);
    g().committer().drop_staged(std::move(staged));
  }
  EXPECT_EQ(memory(g()), before);
  EXPECT_EQ(stored_records(g()), stored_before);

  // Staged again and applied, the run stores what apply_commits stores.
  TempDir plain_dir;
  Graph plain = plain_twin(plain_dir, setup);
  {
    std::lock_guard lock(g().committer().commit_lock());
    const auto run = run_of(g(), first, second);
    ASSERT_TRUE(g().committer().apply_staged(run, g().committer().stage_commits(run)));
  }
  {
    std::lock_guard lock(plain.committer().commit_lock());
    ASSERT_TRUE(plain.committer().apply_commits(run_of(plain, first, second)));
  }
  EXPECT_EQ(memory(g()), memory(plain));
  EXPECT_EQ(stored_records(g()), stored_records(plain));
  EXPECT_EQ(g().state().labels.ids("M"), std::vector<Uuid>{id(3)});
  EXPECT_FALSE(g().state().outgoing_adjacency.map.contains(id(2)));
}

// A delete sent on its own is staged while its records sync: dropped, it
// leaves memory and store as they were; stored, it leaves what the plain
// apply of the same write leaves.
TEST_P(ApplyTest, WriteStagedAheadOfItsSyncIsTakenBackOrStoredAsApplied) {
  auto setup = [](const Graph& g) {
    ASSERT_TRUE(commit(g, {node(1), node(2, {{"k", PropertyValue::integer(7)}}), node(3)},
                       {edge(1, 1, 2), edge(2, 2, 3), edge(3, 2, 2), edge(4, 3, 1)}));
  };
  using Memory = std::tuple<std::vector<Uuid>, AdjacencyMap, AdjacencyMap, std::optional<uint64_t>, uint64_t>;
  auto memory = [](Graph& g) {
    return Memory{g.state().labels.ids("L"), g.state().outgoing_adjacency.map, g.state().incoming_adjacency.map,
                  g.last_commit_timestamp(id(2)), g.node_count().value_or(0)};
  };
  const WriteOp del{WriteOp::DeleteNode{id(2)}, false};
  setup(g());
  const Memory before = memory(g());
  const auto stored_before = stored_records(g());
  {
    std::lock_guard lock(g().committer().commit_lock());
    auto finish = g().committer().stage_write_ahead(del);
    EXPECT_NE(memory(g()), before);
    ASSERT_TRUE(finish(false));
  }
  EXPECT_EQ(memory(g()), before);
  EXPECT_EQ(stored_records(g()), stored_before);

  TempDir plain_dir;
  Graph plain = plain_twin(plain_dir, setup);
  {
    std::lock_guard lock(g().committer().commit_lock());
    ASSERT_TRUE(g().committer().stage_write_ahead(del)(true));
  }
  // The clocks went with the write's batch.
  EXPECT_EQ(*storage::Storage::get_counter(storage::engine_of(st()), storage::keys::kNextTimestamp), g().next_timestamp().load());
  ASSERT_TRUE(plain.submit_write(WriteOp{WriteOp::DeleteNode{id(2)}, false}));
  EXPECT_EQ(memory(g()), memory(plain));
  EXPECT_EQ(stored_records(g()), stored_records(plain));
  EXPECT_EQ(g().node_count().value_or(0), 2u);
  EXPECT_EQ(g().edge_count().value_or(0), 1u);
}

INSTANTIATE_TEST_SUITE_P(ApplierOrOwn, ApplyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Applier" : "OwnApplication"; });

}  // namespace
}  // namespace zudizid::graph::testing
