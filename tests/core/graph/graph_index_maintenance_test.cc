// Secondary indexes and the property index follow every kind of write: after
// each one, every registered index answers exactly as a scan of the stored
// nodes does.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "graph/bulk_load.h"
#include "graph/indexes.h"
#include "graph/upsert/upsert.h"
#include "graph_fixture.h"
#include "index/index_manager.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"

namespace zudizid::graph::testing {
namespace {

// Puts one graph through commits, single submitted ops, upserts, a delete by key and a bulk flush,
// comparing its indexes with storage after each step. Two indexes on label P are registered while
// the graph is empty: P_k over "k" and P_n over "n". Steps run in order on shared state, each
// building on the nodes left by the last, with expected ids recomputed from storage rather than
// written out by hand. A second test reads the stored version records of one edge that is put,
// re-put, deleted and put again.
PropertyValue I(int64_t v) { return PropertyValue::integer(v); }
PropertyValue S(std::string v) { return PropertyValue::string(std::move(v)); }

Node person(int n, PropertyMap props, std::string label = "P") {
  return Node{id(n), std::move(label), std::move(props), NodeKind::Individual};
}

// The ids a scan finds for label P and `property` = `value`.
std::set<Uuid> scanned(Graph& g, const std::string& property, const PropertyValue& value) {
  std::set<Uuid> out;
  auto nodes = g.state().storage->scan_current_nodes();
  for (const Node& n : *nodes) {
    auto it = n.properties.find(property);
    // Equality includes the value's kind, so integer 1 does not match string "1".
    if (n.label == "P" && it != n.properties.end() && it->second == value) out.insert(n.id);
  }
  return out;
}

// `bulk`: a bulk flush writes no property-index entries and leaves those of
// the records it overwrites (lookups re-check them).
void expect_indexes_match_scan(Graph& g, const std::string& step, bool bulk = false) {
  SCOPED_TRACE(step);
  // Covers each value the steps store in k or n; a probe that an index does not hold must come
  // back empty, like the scan.
  const std::vector<PropertyValue> probes = {I(1), I(2), I(3), S("1"), S("a"), S("b"), S("c")};
  for (const auto& [name, property] : {std::pair{"P_k", "k"}, std::pair{"P_n", "n"}}) {
    for (const PropertyValue& v : probes) {
      auto found = g.state().index_manager->get(name, index::IndexQuery{index::IndexQuery::Equals{v.clone()}});
      // A fatal failure returns from this helper only; the calling test goes on to its next step.
      ASSERT_TRUE(found) << found.error().display();
      std::set<Uuid> got(found->begin(), found->end());
      // Building the set hides duplicates, so the sizes are compared before the contents.
      EXPECT_EQ(got.size(), found->size()) << name << " lists an id twice for " << v.debug_string();
      EXPECT_EQ(got, scanned(g, property, v)) << name << " " << v.debug_string();
    }
  }
  // The B-tree answers ranges as the scan does too.
  auto range = g.state().index_manager->get("P_k", index::IndexQuery{index::IndexQuery::Range{I(1), I(2)}});
  ASSERT_TRUE(range);
  // Both range ends are inclusive, so the expected ids are those of 1 and 2 together. A node whose
  // k is the string "1" must stay out.
  std::set<Uuid> want = scanned(g, "k", I(1));
  for (const Uuid& u : scanned(g, "k", I(2))) want.insert(u);
  EXPECT_EQ(std::set<Uuid>(range->begin(), range->end()), want);
  // The stored property index, read raw: no entry of a record that no
  // longer holds a value of that key text.
  for (const PropertyValue& v : bulk ? std::vector<PropertyValue>{} : probes) {
    auto raw = g.state().storage->property_index_ids("n", v);
    ASSERT_TRUE(raw);
    std::set<Uuid> listed(raw->begin(), raw->end());
    for (const Uuid& u : listed) {
      auto node = g.state().storage->get_node(u);
      ASSERT_TRUE(node) << "entry of a deleted node";
      ASSERT_TRUE(node->properties.contains("n")) << "entry of a dropped property";
      // Compares key texts, not values: 1 and "1" share a text, so a raw lookup of either may
      // rightly list a node holding the other.
      EXPECT_EQ(storage::keys::value_text(node->properties.at("n")), storage::keys::value_text(v))
          << "entry of a replaced value";
    }
  }
  EXPECT_EQ(g.state().index_manager->list().size(), 2u);
  for (const auto& record : g.state().index_manager->list()) {
    std::string property = record.property;
    uint64_t with_property = 0;
    auto nodes = g.state().storage->scan_current_nodes();
    for (const Node& n : *nodes) {
      with_property += n.label == "P" && n.properties.contains(property);
    }
    // An index's size counts the P nodes that have the property, whatever its value.
    EXPECT_EQ(record.size, with_property) << record.name;
  }
}

class IndexMaintenanceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    g_.emplace(make_graph(dir_.path(), GetParam(), {}, std::make_shared<index::IndexManager>(std::nullopt)));
    ASSERT_TRUE(create_index(g(), "P", "k", index::IndexType::BTree));
    ASSERT_TRUE(create_index(g(), "P", "n", index::IndexType::Hash));
  }
  Graph& g() { return *g_; }
  // Declared before g_, so the graph is destroyed before the directory object its log was opened
  // under.
  TempDir dir_;
  std::optional<Graph> g_;
};

TEST_P(IndexMaintenanceTest, EveryWritePathKeepsIndexesEqualToAScan) {
  expect_indexes_match_scan(g(), "empty");
  ASSERT_TRUE(commit(g(), {person(1, {{"k", I(1)}, {"n", S("a")}}), person(2, {{"k", I(1)}, {"n", S("b")}}),
                           person(3, {{"k", I(2)}}, "Q")}));
  expect_indexes_match_scan(g(), "commit creates");
  // Value "b" passes from node 2, which loses n, to node 1: P_n must now list 1 and not 2 under
  // it.
  ASSERT_TRUE(commit(g(), {person(1, {{"k", I(2)}, {"n", S("b")}}), person(2, {{"k", I(1)}})}));
  expect_indexes_match_scan(g(), "commit replaces values, drops a property");
  // Node 1 keeps its values but leaves P, and node 3 enters it, so a label change alone must
  // remove or add entries.
  ASSERT_TRUE(commit(g(), {person(1, {{"k", I(2)}, {"n", S("b")}}, "Q"), person(3, {{"k", I(3)}})}));
  expect_indexes_match_scan(g(), "commit moves nodes between labels");
  ASSERT_TRUE(commit(g(), {person(4, {{"k", S("1")}, {"n", I(1)}})}, {}, {id(2)}));
  expect_indexes_match_scan(g(), "commit deletes, key texts shared by 1 and \"1\"");
  // The key texts stay the same and only the kinds change: P_k must move node 4 from "1" to 1, and
  // P_n the other way.
  ASSERT_TRUE(commit(g(), {person(4, {{"k", I(1)}, {"n", S("1")}})}));
  expect_indexes_match_scan(g(), "commit swaps 1 and \"1\"");

  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{person(5, {{"k", I(3)}, {"n", S("c")}}), false}}));
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{person(5, {{"k", I(2)}, {"n", S("c")}}), false}}));
  expect_indexes_match_scan(g(), "single puts");
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::DeleteNode{id(5)}}));
  expect_indexes_match_scan(g(), "single delete");

  // No P node holds n = "a" here, so this creates one; the next call matches it and changes k from
  // 3 to 1.
  auto up = upsert::upsert_one(g(), {"P", "n", {{"n", S("a")}, {"k", I(3)}}, std::nullopt, {}});
  ASSERT_TRUE(up) << up.error().display();
  expect_indexes_match_scan(g(), "upsert creates");
  up = upsert::upsert_one(g(), {"P", "n", {{"n", S("a")}, {"k", I(1)}}, std::nullopt, {}});
  ASSERT_TRUE(up) << up.error().display();
  expect_indexes_match_scan(g(), "upsert updates");
  ASSERT_TRUE(upsert::delete_by_key(g(), "P", "n", S("a")));
  expect_indexes_match_scan(g(), "delete by key");

  BulkLoader loader(g(), 100);
  loader.add_node(person(6, {{"k", I(1)}, {"n", S("a")}}));
  loader.add_node(person(4, {{"k", I(2)}}));  // over a committed node
  // Whichever record storage keeps for node 6, the indexes must list it once, under that record's
  // values.
  loader.add_node(person(6, {{"k", I(2)}, {"n", S("c")}}));  // twice in one flush
  ASSERT_TRUE(loader.finish());
  expect_indexes_match_scan(g(), "bulk flush", true);
}

TEST_P(IndexMaintenanceTest, RePutEdgeContinuesItsVersions) {
  ASSERT_TRUE(commit(g(), {node(1), node(2)}, {edge(1, 1, 2)}));
  ASSERT_TRUE(commit(g(), {}, {edge(1, 1, 2)}));
  ASSERT_TRUE(commit(g(), {}, {}, {}, {id(1001)}));
  ASSERT_TRUE(commit(g(), {}, {edge(1, 1, 2)}));
  auto versions = storage::engine_of(*g().state().storage).open_tree("versioned_edges");
  std::vector<VersionedEdge> chain;
  // Looks one version past the expected three, so a surplus version shows up in the size check.
  for (uint64_t v = 1; v <= 4; ++v) {
    auto raw = versions->get(storage::keys::edge_version(id(1001), v));
    ASSERT_TRUE(raw);
    if (!*raw) break;
    chain.push_back(*VersionedEdge::from_msgpack((*raw)->bytes()));
  }
  ASSERT_EQ(chain.size(), 3u) << "re-put and re-created edges add versions 2 and 3";
  EXPECT_EQ(chain[1].prev_version, 1u);
  // A re-put closes the old version at the very moment the new one opens.
  EXPECT_EQ(chain[0].valid_to, chain[1].valid_from);
  ASSERT_TRUE(chain[1].valid_to);
  // The delete closed version 2 before the edge was put again, which leaves a gap; numbering and
  // prev_version still carry on across it.
  EXPECT_LT(*chain[1].valid_to, chain[2].valid_from);
  EXPECT_EQ(chain[2].prev_version, 2u);
  EXPECT_FALSE(chain[2].valid_to);
  auto current = storage::engine_of(*g().state().storage).open_tree("versioned_edges_current")->get(id(1001).to_string());
  ASSERT_TRUE(current && *current);
  EXPECT_EQ(VersionedEdge::from_msgpack((*current)->bytes())->version, 3u);
  // Adjacency still lists the edge once.
  EXPECT_EQ(storage::edge_ids(g().state().outgoing_adjacency.map.at(id(1))), std::vector<Uuid>{id(1001)});
}

// Runs each test with the applier off and on.
INSTANTIATE_TEST_SUITE_P(Applier, IndexMaintenanceTest, ::testing::Bool());

}  // namespace
}  // namespace zudizid::graph::testing
