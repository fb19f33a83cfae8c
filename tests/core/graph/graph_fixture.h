// A graph handle over a temporary key-value engine and a write-ahead log in
// a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

#include "commit/committer.h"
#include "graph/graph.h"
#include "graph/graph_parts.h"
#include "storage/engine_access.h"
#include "tests/support/temp_dir.h"
#include "transaction/transaction.h"

namespace zudizid::graph::testing {

class TempDir : public ::zudizid::testing::TempDir {
 public:
  TempDir() : ::zudizid::testing::TempDir("zudizid-graph-test") {}
};

inline Graph make_graph(const std::filesystem::path& dir, bool applier = true,
                        lock_manager::LockManagerOptions locks = {},
                        std::shared_ptr<index::IndexManager> indexes = nullptr) {
  auto db = kelm::config::Config().temporary(true).flush_every_ms(std::nullopt).open();
  if (!db) {
    ADD_FAILURE() << db.error().display();
    std::abort();
  }
  auto wal = wal::Wal::open(dir / "zovov.wal");
  if (!wal) {
    ADD_FAILURE() << wal.error().display();
    std::abort();
  }
  GraphParts parts;
  parts.storage = std::make_shared<storage::Storage>(std::move(*db));
  parts.wal = std::shared_ptr<wal::Wal>(std::move(*wal));
  parts.start_applier = applier;
  parts.lock_options = locks;
  parts.index_manager = std::move(indexes);
  return Graph::build(std::move(parts));
}

inline Uuid id(int n) {
  Uuid::Bytes b{};
  b[0] = 0x9a;
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

inline Node node(int n, PropertyMap props = {}) { return Node{id(n), "L", std::move(props), NodeKind::Individual}; }
inline Edge edge(int n, int source, int target) { return Edge{id(1000 + n), id(source), id(target), "E", {}}; }

// Commits the writes in one ReadCommitted transaction.
inline DbResult<void> commit(const Graph& g, std::vector<Node> nodes, std::vector<Edge> edges = {},
                             std::vector<Uuid> delete_nodes = {}, std::vector<Uuid> delete_edges = {}) {
  auto tx = g.begin_transaction();
  for (const Uuid& d : delete_nodes) EXPECT_TRUE(tx->delete_node(d));
  for (const Uuid& d : delete_edges) EXPECT_TRUE(tx->delete_edge(d));
  for (Node& n : nodes) EXPECT_TRUE(tx->add_node(std::move(n)));
  for (Edge& e : edges) EXPECT_TRUE(tx->add_edge(std::move(e)));
  return transaction::Transaction::commit(std::move(tx));
}

// A small mixed graph for plan tests: 40 nodes L and M (name "n{i}", k in
// 0..3 with one Float 1.0 and a few absent), 140 edges R and S with w in
// 0..2 drawn from `seed`, self-loops and parallel edges among them.
inline DbResult<void> commit_mixed_graph(const Graph& g, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Node> nodes;
  for (int i = 0; i < 40; ++i) {
    PropertyMap props{{"name", PropertyValue::string(fmt::format("n{}", i))}};
    if (i == 11) props["k"] = PropertyValue::float64(1.0);
    else if (i % 9 != 5) props["k"] = PropertyValue::integer(i % 4);
    Node n = node(i, std::move(props));
    n.label = i % 3 == 0 ? "M" : "L";
    nodes.push_back(std::move(n));
  }
  std::vector<Edge> edges;
  for (int e = 0; e < 140; ++e) {
    Edge ed = edge(e, static_cast<int>(rng() % 40), static_cast<int>(rng() % 40));
    ed.edge_type = rng() % 3 == 0 ? "S" : "R";
    ed.properties["w"] = PropertyValue::integer(static_cast<int64_t>(rng() % 3));
    edges.push_back(std::move(ed));
  }
  return commit(g, std::move(nodes), std::move(edges));
}

// Every key and value of the trees a node or edge put writes.
inline std::map<std::string, std::string> stored_records(const Graph& g) {
  std::map<std::string, std::string> out;
  auto dump = [&](const kelm::Tree& tree, const std::string& name) {
    auto it = tree.iter();
    while (auto next = it.next()) {
      EXPECT_TRUE(*next);
      if (!*next) return;
      out[name + "/" + std::string((**next).first.view())] = std::string((**next).second.view());
    }
  };
  const kelm::Db& db = storage::engine_of(*g.state().storage);
  dump(db.default_tree(), "");
  for (const char* name : {"edges", "versioned_edges", "versioned_edges_current"}) dump(*db.open_tree(name), name);
  return out;
}

}  // namespace zudizid::graph::testing
