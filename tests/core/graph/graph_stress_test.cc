// Eight threads commit random transactions at every isolation level. The
// final stored state must equal the committed transactions of the log
// replayed in commit order, Serializable increments of one counter must not
// be lost, and nothing may hang beyond the lock manager's deadlock detector.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "graph_fixture.h"

namespace zudizid::graph::testing {
namespace {

using transaction::IsolationLevel;
using transaction::Transaction;

constexpr int kThreads = 8;
constexpr int kNodes = 24;
// Lies outside 0 to 23, the node ids the random writes draw, and below the edge ids, which start
// at 2000. After the first commit only the increment branch writes this node.
constexpr int kCounter = 500;

struct Model {
  std::map<Uuid, Node> nodes;
  std::map<Uuid, Edge> edges;

  // Takes every edge with the node at either end along, self-loops included, so replaying a node's
  // delete needs no separate record for its edges.
  void drop_node(const Uuid& id) {
    nodes.erase(id);
    std::erase_if(edges, [&](const auto& kv) { return kv.second.source == id || kv.second.target == id; });
  }
};

// Replays the committed transactions of the log in commit order.
Model replay(const std::vector<wal::WalRecord>& records) {
  // Records wait here under their transaction until its Commit turns up. A transaction that never
  // commits stays in the map and leaves no trace in the model.
  std::map<uint64_t, std::vector<const wal::WalRecord*>> open;
  Model m;
  for (const wal::WalRecord& r : records) {
    auto tx = r.tx_id();
    if (!tx) continue;
    if (!r.get_if<wal::Commit>()) {
      open[*tx].push_back(&r);
      continue;
    }
    // Applied in log order, so a later write of the same id wins. A record of any other kind
    // matches none of the four tests and changes nothing.
    for (const wal::WalRecord* w : open[*tx]) {
      if (const auto* de = w->get_if<wal::DeleteEdge>()) m.edges.erase(de->edge_id);
      if (const auto* dn = w->get_if<wal::DeleteNode>()) m.drop_node(dn->node_id);
      if (const auto* in = w->get_if<wal::InsertNode>()) m.nodes[in->node.id] = in->node;
      if (const auto* ie = w->get_if<wal::InsertEdge>()) m.edges[ie->edge.id] = ie->edge;
    }
    open.erase(*tx);
  }
  return m;
}

TEST(GraphStress, RandomTransactionsMatchTheLogReplay) {
  TempDir dir;
  Graph g = make_graph(dir.path(), true, {std::chrono::milliseconds(300), std::chrono::milliseconds(10)});
  ASSERT_TRUE(commit(g, {node(kCounter, {{"n", PropertyValue::integer(0)}})}));

  std::atomic<int64_t> increments{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread, and no draw depends on what the graph answers, so each thread
      // asks for the same operations in every run. Only the interleaving differs.
      std::mt19937 rng(1234 + t);
      auto pick = [&](int n) { return static_cast<int>(rng() % n); };
      for (int round = 0; round < 150; ++round) {
        const auto level = static_cast<IsolationLevel>(round % 4);
        auto tx = g.begin_transaction();
        tx->set_isolation(level);
        bool counter = false;
        // Increments run at Serializable only: a weaker level may let two transactions both read 7
        // and both write 8. The other half of the Serializable rounds join the random writes
        // below.
        if (level == IsolationLevel::Serializable && pick(2) == 0) {
          auto c = tx->get_node(id(kCounter));
          if (c) {
            Node next = *c;
            next.properties["n"] = PropertyValue::integer(c->properties.at("n").as_int() + 1);
            // Records only that the write was accepted; it counts as an increment once the commit
            // has succeeded too.
            counter = static_cast<bool>(tx->add_node(std::move(next)));
          }
        } else {
          for (int k = 0, ops = 1 + pick(4); k < ops; ++k) {
            const int a = pick(kNodes), b = pick(kNodes);
            // Results are dropped because an operation may fail under contention or for want of a
            // node. The test judges the final state against the log, not single calls.
            switch (pick(5)) {
              case 0:
              case 1:
                (void)tx->add_node(node(a, {{"v", PropertyValue::integer(pick(1000))}, {"t", PropertyValue::integer(t)}}));
                break;
              case 2:
                if (tx->get_node(id(a))) (void)tx->delete_node(id(a));
                break;
              case 3:
                (void)tx->add_edge(Edge{id(2000 + a * kNodes + b), id(a), id(b), "E", {}});
                break;
              case 4:
                // The id follows from the ends, so each ordered pair has one edge: a = 1, b = 2
                // gives 2000 + 24 + 2 = 2026.
                if (g.get_edge(id(2000 + a * kNodes + b))) (void)tx->delete_edge(id(2000 + a * kNodes + b));
                break;
            }
          }
        }
        // A failed commit is no test failure; the thread goes on with its next round.
        auto r = Transaction::commit(std::move(tx));
        if (r && counter) increments.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();

  Model model = replay(*g.committer().wal().read_all());
  auto nodes = g.scan_current_nodes();
  ASSERT_TRUE(nodes);
  // Equal sizes plus a match for each stored node show that neither side has a node the other
  // lacks. The counter node is among them.
  ASSERT_EQ(nodes->size(), model.nodes.size());
  for (const Node& n : *nodes) EXPECT_EQ(n, model.nodes.at(n.id));
  auto edges = g.scan_edges();
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), model.edges.size());
  for (const Edge& e : *edges) EXPECT_EQ(e, model.edges.at(e.id));
  EXPECT_EQ(g.get_node(id(kCounter))->properties.at("n").as_int(), increments.load());
  // Without this, a run in which no increment committed would pass the line above as 0 == 0.
  EXPECT_GT(increments.load(), 0);

  // The in-memory adjacency lists exactly the stored edges.
  size_t listed = 0;
  for (const auto& [source, list] : g.state().outgoing_adjacency.map) {
    for (const storage::AdjacencyEntry& e : list) {
      ++listed;
      EXPECT_EQ(model.edges.at(e.edge).source, source);
    }
  }
  EXPECT_EQ(listed, model.edges.size());
  EXPECT_FALSE(g.write_stop());
}

// Readers learn the ends of entries loaded as bare ids (shared lock, atomic
// word) while a writer commits edges into the same lists and deletes some:
// no race, and every known entry says what its record says.
TEST(GraphStress, ReadersLearnEndsWhileAWriterCommits) {
  TempDir dir;
  constexpr int kNodes = 8, kEdges = 64;
  GraphParts parts;
  {
    Graph seed = make_graph(dir.path());
    parts.storage = seed.state().storage;
    std::vector<Node> nodes;
    for (int n = 0; n < kNodes; ++n) nodes.push_back(node(n));
    std::vector<Edge> edges;
    // Each node starts with eight outgoing edges; edge 5, for example, runs from node 5 to node
    // (15 + 1) % 8 = 0.
    for (int e = 0; e < kEdges; ++e) edges.push_back(edge(e, e % kNodes, (e * 3 + 1) % kNodes));
    ASSERT_TRUE(commit(seed, nodes, edges));
    // The same lists as bare ids, as a clean open loads them.
    for (const bool out : {true, false}) {
      const AdjacencyLock& side = out ? seed.state().outgoing_adjacency : seed.state().incoming_adjacency;
      std::shared_lock lock(side.mu);
      for (const auto& [n, list] : side.map)
        (out ? parts.adjacency.outgoing : parts.adjacency.incoming)
            .emplace(n, storage::unknown_entries(storage::edge_ids(list)));
    }
  }
  parts.adjacency_stored = true;
  auto wal = wal::Wal::open(dir.path() / "second.wal");
  ASSERT_TRUE(wal);
  parts.wal = std::shared_ptr<wal::Wal>(std::move(*wal));
  Graph g = Graph::build(std::move(parts));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; round < 40; ++round) {
      // New ids run from 64 to 103, clear of the seeded ones.
      const int e = kEdges + round;
      EXPECT_TRUE(commit(g, {}, {edge(e, round % kNodes, (round + 2) % kNodes)}));
      // Rounds 0, 3, up to 39 delete the seeded edge of that number, each once. The ends given to
      // edge() don't matter, as only its id is used.
      if (round % 3 == 0) { EXPECT_TRUE(commit(g, {}, {}, {}, {edge(round, 0, 0).id})); }
    }
    // Ends the readers' loops. The checks above are EXPECTs, which don't return on failure, so
    // this line is still reached.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::vector<HopEntry> hops;
      while (!stop) {
        for (int n = 0; n < kNodes; ++n) {
          // Readers 0 and 2 take the outgoing side of even nodes while reader 1 takes the incoming
          // side; for odd nodes it is the reverse.
          const bool out = (n + r) % 2 == 0;
          hops.clear();
          g.hop_entries(out, id(n), hops);
          auto edges = out ? g.get_outgoing_edges(id(n)) : g.get_incoming_edges(id(n));
          EXPECT_TRUE(edges);
          for (const HopEntry& h : hops) {
            if (!h.known) continue;
            // The writer may have deleted the edge since the hops were taken, so a missing record
            // is passed over.
            if (auto rec = g.edge(h.edge)) { EXPECT_EQ(h.far, out ? rec->target : rec->source); }
          }
        }
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace zudizid::graph::testing
