// The handle's streaming reads: cursors, label lookups and counts agree with
// full scans of the stored records after every kind of write.
#include <gtest/gtest.h>

#include <algorithm>
#include <shared_mutex>

#include <map>
#include <set>
#include <unordered_set>

#include "graph/bulk_load.h"
#include "graph/indexed_values.h"
#include "graph/node_count.h"
#include "graph_fixture.h"
#include "storage/engine_access.h"
#include "storage/storage_keys.h"

namespace zudizid::graph::testing {
namespace {

// A handle over the records `g` stored, without log or applier.
GraphParts over_records(const Graph& g) {
  GraphParts parts;
  parts.storage = g.state().storage;
  parts.start_applier = false;
  return parts;
}

Node labelled(int n, std::string label) { return Node{id(n), std::move(label), {}, NodeKind::Individual}; }
Edge typed(int n, int source, int target, std::string type) {
  return Edge{id(1000 + n), id(source), id(target), std::move(type), {}};
}

template <class T>
std::vector<T> drain(Cursor<T> cursor) {
  auto all = cursor.collect();
  EXPECT_TRUE(all) << all.error().display();
  return all ? std::move(*all) : std::vector<T>{};
}

std::vector<Uuid> ids_of(const std::vector<Node>& nodes) {
  std::vector<Uuid> out;
  for (const Node& n : nodes) out.push_back(n.id);
  return out;
}

std::vector<Uuid> ids_of(const std::vector<Edge>& edges) {
  std::vector<Uuid> out;
  for (const Edge& e : edges) out.push_back(e.id);
  return out;
}

// A new index's fill through the label map against the default, which
// reads the label's nodes whole.
void expect_label_values_agree(Graph& g, const std::string& label) {
  const index::RecordSource::LabelProperty pair{label, "k"};
  auto walked = g.label_values(pair);
  auto decoded = g.index::RecordSource::label_values(pair);
  ASSERT_TRUE(walked && decoded) << label;
  EXPECT_EQ(walked->nodes, decoded->nodes) << label;
  ASSERT_EQ(walked->entries.size(), decoded->entries.size()) << label;
  for (size_t i = 0; i < walked->entries.size(); ++i) {
    EXPECT_EQ(walked->entries[i].second, decoded->entries[i].second) << label;
    EXPECT_TRUE(walked->entries[i].first.eq(decoded->entries[i].first)) << label;
  }
}

// A keyed lookup without an index, through the label map, against the
// default, which filters the label's decoded nodes.
void expect_property_reads_agree(Graph& g, const std::string& label, const std::vector<PropertyValue>& values) {
  for (const PropertyValue& value : values) {
    auto walked = g.get_nodes_by_property(label, "k", value);
    auto filtered = g.transaction::SnapshotReader::get_nodes_by_property(label, "k", value);
    ASSERT_TRUE(walked && filtered) << label << " " << value.debug_string(false);
    EXPECT_EQ(*walked, *filtered) << label << " " << value.debug_string(false);
  }
}

// Every label read, count and cursor against the full scans.
void expect_reads_match_scans(Graph& g) {
  auto nodes = g.state().storage->scan_current_nodes();
  ASSERT_TRUE(nodes);
  auto edges = g.state().storage->scan_edges();
  ASSERT_TRUE(edges);
  EXPECT_EQ(ids_of(drain(g.nodes())), ids_of(*nodes));
  EXPECT_EQ(ids_of(drain(g.edges())), ids_of(*edges));
  auto collected = g.collect_edges();
  ASSERT_TRUE(collected);
  EXPECT_EQ(ids_of(*collected), ids_of(*edges));
  EXPECT_EQ(*g.node_count(), nodes->size());
  EXPECT_EQ(*count_decodable_nodes(*g.state().storage), nodes->size());
  EXPECT_EQ(*count_current_nodes(g), nodes->size());
  EXPECT_EQ(*g.edge_count(), edges->size());
  ASSERT_TRUE(g.kept_edge_count().has_value()) << "edge_count made the counts exact";
  EXPECT_EQ(*g.kept_edge_count(), edges->size());
  std::map<std::string, std::vector<Uuid>> by_label;
  for (const Node& n : *nodes) by_label[n.label].push_back(n.id);
  by_label.try_emplace("NoSuchLabel");
  for (const auto& [label, expected] : by_label) {
    EXPECT_EQ(ids_of(drain(g.nodes_with_label(label))), expected) << label;
    EXPECT_EQ(ids_of(*g.get_nodes_by_label(label)), expected) << label;
    expect_label_values_agree(g, label);
  }
  // The label map's answers, while it is built.
  if (!g.labels_listed()) return;
  for (const auto& [label, expected] : by_label) {
    EXPECT_EQ(g.label_ids(label), expected) << label;
    EXPECT_EQ(g.label_ids_after(label, std::nullopt, 2),
              std::vector<Uuid>(expected.begin(), expected.begin() + std::min<size_t>(2, expected.size())))
        << label;
    EXPECT_EQ(g.label_count(label), expected.empty() ? std::nullopt : std::optional<uint64_t>(expected.size()))
        << label;
  }
  EXPECT_EQ(g.label_ids(std::nullopt), ids_of(*nodes));
  EXPECT_EQ(g.label_count(std::nullopt), nodes->size());
  for (const Node& n : *nodes) {
    EXPECT_NE(g.label_lists(n.id, n.label), std::optional<bool>(false)) << n.id.to_string();
    EXPECT_NE(g.label_lists(n.id, std::string_view("NoSuchLabel")), std::optional<bool>(true)) << n.id.to_string();
  }
}

class ReadsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { g_.emplace(make_graph(dir_.path(), GetParam())); }
  Graph& g() { return *g_; }
  TempDir dir_;
  std::optional<Graph> g_;
};

TEST_P(ReadsTest, LabelLookupsFollowEveryKindOfWrite) {
  expect_reads_match_scans(g());
  ASSERT_TRUE(commit(g(), {labelled(3, "A"), labelled(1, "A"), labelled(2, "B")}, {typed(1, 1, 2, "R")}));
  expect_reads_match_scans(g());
  // Relabelled by a commit, by a single put; deleted by a commit and by a
  // single delete.
  ASSERT_TRUE(commit(g(), {labelled(1, "B")}));
  expect_reads_match_scans(g());
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::PutNode{labelled(2, "C"), false}}));
  expect_reads_match_scans(g());
  ASSERT_TRUE(commit(g(), {}, {}, {id(3)}));
  expect_reads_match_scans(g());
  ASSERT_TRUE(g().submit_write(WriteOp{WriteOp::DeleteNode{id(2)}}));
  expect_reads_match_scans(g());
  // Bulk loaded, also over an existing id with another label.
  BulkLoader loader(g(), 100);
  loader.add_node(labelled(4, "A"));
  loader.add_node(labelled(1, "D"));
  ASSERT_TRUE(loader.finish());
  expect_reads_match_scans(g());
  // A handle built over the stored records lists them as well.
  Graph rebuilt = Graph::build(over_records(g()));
  expect_reads_match_scans(rebuilt);
}

TEST_P(ReadsTest, EdgesAndNeighboursByDirectionAndType) {
  ASSERT_TRUE(commit(g(), {node(1), node(2), node(3)},
                     {typed(1, 1, 2, "R"), typed(2, 1, 3, "S"), typed(3, 3, 1, "R"), typed(4, 1, 1, "R")}));
  struct Case {
    Direction direction;
    std::optional<std::string> type;
    std::vector<int> edges;      // edge numbers, as listed
    std::vector<int> neighbours;
  };
  // Adjacency lists keep the order of first insertion; the commit applies
  // its edges in no fixed order, so compare as sets where order is not ours.
  const std::vector<Case> cases = {
      {Direction::Outgoing, std::nullopt, {1, 2, 4}, {2, 3, 1}},
      {Direction::Incoming, std::nullopt, {3, 4}, {3, 1}},
      {Direction::Both, std::nullopt, {1, 2, 4, 3, 4}, {2, 3, 1, 3, 1}},
      {Direction::Outgoing, "R", {1, 4}, {2, 1}},
      {Direction::Incoming, "S", {}, {}},
      {Direction::Both, "R", {1, 4, 3, 4}, {2, 1, 3, 1}},
  };
  for (const Case& c : cases) {
    std::multiset<Uuid> want_edges, want_nodes, got_edges, got_nodes;
    for (int e : c.edges) want_edges.insert(id(1000 + e));
    for (int n : c.neighbours) want_nodes.insert(id(n));
    for (const Edge& e : drain(g().edges_of(id(1), c.direction, c.type))) got_edges.insert(e.id);
    auto steps = drain(g().neighbours(id(1), c.direction, c.type));
    for (const Neighbour& s : steps) {
      got_nodes.insert(s.node);
      EXPECT_TRUE(s.node == s.edge.source || s.node == s.edge.target);
    }
    EXPECT_EQ(got_edges, want_edges) << static_cast<int>(c.direction) << " " << c.type.value_or("*");
    EXPECT_EQ(got_nodes, want_nodes) << static_cast<int>(c.direction) << " " << c.type.value_or("*");
  }
  EXPECT_TRUE(drain(g().edges_of(id(99), Direction::Both)).empty());
  EXPECT_EQ(g().edge(id(1001))->target, id(2));
  EXPECT_EQ(g().edge(id(1999)).error().display(), "Edge not found: " + id(1999).to_string());
  EXPECT_EQ(g().node(id(99)).error().display(), "Node not found: " + id(99).to_string());
}

TEST_P(ReadsTest, ListedEdgeIdsComeNodeByNodeWithTheirBounds) {
  ASSERT_TRUE(commit(g(), {node(1), node(2), node(3)},
                     {typed(1, 1, 2, "R"), typed(2, 1, 3, "S"), typed(3, 3, 1, "R"), typed(4, 1, 1, "R")}));
  const std::vector<Uuid> nodes{id(1), id(99), id(3)};  // 99 has no list
  const std::unordered_set<Uuid> only{id(1002), id(1003), id(1004)};
  struct Case {
    bool outgoing;
    const std::unordered_set<Uuid>* only;
    std::vector<std::vector<int>> per_node;  // edge numbers of each node, as a set
  };
  const std::vector<Case> cases = {
      {true, nullptr, {{1, 2, 4}, {}, {3}}},
      {false, nullptr, {{3, 4}, {}, {2}}},
      {true, &only, {{2, 4}, {}, {3}}},
      {false, &only, {{3, 4}, {}, {2}}},
  };
  const Uuid before = id(7777);
  for (const Case& c : cases) {
    std::vector<Uuid> ids{before};  // appended to, bounds counted from the start
    std::vector<size_t> begins;
    g().edge_ids_listed(c.outgoing, nodes, ids, c.only, &begins);
    ASSERT_EQ(begins.size(), nodes.size() + 1) << c.outgoing;
    EXPECT_EQ(ids.front(), before);
    EXPECT_EQ(begins.front(), 1u);
    EXPECT_EQ(begins.back(), ids.size());
    for (size_t k = 0; k < nodes.size(); ++k) {
      std::multiset<Uuid> got(ids.begin() + begins[k], ids.begin() + begins[k + 1]), want;
      for (int e : c.per_node[k]) want.insert(id(1000 + e));
      EXPECT_EQ(got, want) << c.outgoing << " node " << k;
    }
    std::vector<Uuid> unbounded;
    g().edge_ids_listed(c.outgoing, nodes, unbounded, c.only);
    EXPECT_EQ(unbounded, std::vector<Uuid>(ids.begin() + 1, ids.end()));
  }
}

TEST_P(ReadsTest, ListedEdgeWithoutRecordIsSkippedAndReadFailuresEndTheStream) {
  ASSERT_TRUE(commit(g(), {node(1), node(2)}, {edge(1, 1, 2), edge(2, 1, 2)}));
  auto edges = storage::engine_of(*g().state().storage).open_tree(storage::keys::kEdgesTree);
  ASSERT_TRUE(edges->remove(storage::keys::edge(id(1001))));
  EXPECT_EQ(ids_of(drain(g().edges_of(id(1), Direction::Outgoing))), std::vector<Uuid>{id(1002)});
  EXPECT_EQ(ids_of(*g().get_outgoing_edges(id(1))), std::vector<Uuid>{id(1002)});

  // An undecodable record: the cursor yields the error, then nothing.
  ASSERT_TRUE(edges->insert(storage::keys::edge(id(1002)), std::string_view("\xc1")));
  auto cursor = g().edges_of(id(1), Direction::Outgoing);
  auto first = cursor.next();
  ASSERT_TRUE(first && !*first);
  EXPECT_NE(first->error().display().find("MessagePack deserialize error"), std::string::npos);
  EXPECT_FALSE(cursor.next());
  EXPECT_TRUE(g().get_outgoing_edges(id(1))->empty());  // logged and left out
  EXPECT_FALSE(g().edges().collect());
  EXPECT_EQ(*g().edge_count(), 1u);  // counts read keys only
}

TEST_P(ReadsTest, LongEdgeListsKeepTheirOrderAndSkipWhatCannotBeRead) {
  // 80 edges listed out of id order: read in id order, handed back in the
  // list's order, a removed and an undecodable record left out.
  std::vector<Edge> out;
  for (int i = 0; i < 80; ++i) out.push_back(edge((i * 17) % 80, 1, 2));
  ASSERT_TRUE(commit(g(), {node(1), node(2)}, out));
  std::vector<Uuid> listed;
  {
    std::shared_lock lock(g().state().outgoing_adjacency.mu);
    listed = storage::edge_ids(g().state().outgoing_adjacency.map.at(id(1)));
  }
  ASSERT_EQ(listed.size(), 80u);
  ASSERT_FALSE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_EQ(ids_of(*g().get_outgoing_edges(id(1))), listed);
  EXPECT_EQ(ids_of(*g().get_incoming_edges(id(2))), ids_of(*g().get_outgoing_edges(id(1))));

  auto edges = storage::engine_of(*g().state().storage).open_tree(storage::keys::kEdgesTree);
  ASSERT_TRUE(edges->remove(storage::keys::edge(listed[3])));
  ASSERT_TRUE(edges->insert(storage::keys::edge(listed[20]), std::string_view("\xc1")));
  std::vector<Uuid> kept = listed;
  kept.erase(kept.begin() + 20);
  kept.erase(kept.begin() + 3);
  EXPECT_EQ(ids_of(*g().get_outgoing_edges(id(1))), kept);
}

TEST_P(ReadsTest, UndecodableNodeFailsLabelReadsOfAHandleBuiltOverIt) {
  ASSERT_TRUE(commit(g(), {labelled(1, "A"), labelled(2, "B")}));
  ASSERT_TRUE(storage::engine_of(*g().state().storage).insert(storage::keys::node(id(3)), std::string_view("\xc1")));
  Graph rebuilt = Graph::build(over_records(g()));
  auto read = rebuilt.get_nodes_by_label("A");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().display().find("MessagePack deserialize error"), std::string::npos);
  EXPECT_FALSE(rebuilt.nodes().collect());
  EXPECT_EQ(*rebuilt.node_count(), 3u);
}

// A node whose id begins with `first`: ids spread over the key ranges the
// count reads in parallel.
Node spread(uint8_t first, int n) {
  Uuid::Bytes b{};
  b[0] = first;
  b[15] = static_cast<uint8_t>(n);
  return Node{Uuid(b), "L", {{"k", PropertyValue::integer(n)}, {"s", PropertyValue::string("x")}}, NodeKind::Individual};
}

std::string bytes_text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_P(ReadsTest, NodeCountFailsAsTheFullScanDoes) {
  const std::vector<uint8_t> firsts{0x05, 0x5a, 0x9b, 0xa0, 0xf3};
  std::vector<Node> nodes;
  for (size_t i = 0; i < firsts.size(); ++i) nodes.push_back(spread(firsts[i], static_cast<int>(i)));
  ASSERT_TRUE(commit(g(), nodes));
  ASSERT_TRUE(commit(g(), {spread(0x5a, 1)}));  // a second version key beside the record
  EXPECT_EQ(*count_decodable_nodes(*g().state().storage), firsts.size());

  // Records that fail a full decode in different places; the last one fails
  // only inside a property value, which a walk that skipped values would pass.
  const std::string valid = bytes_text(*spread(0x11, 7).to_msgpack());
  std::string bad_value = valid;
  const size_t at = bad_value.find("\xa1k\x07");
  ASSERT_NE(at, std::string::npos);
  bad_value[at + 2] = '\xc1';
  const std::vector<std::string> damaged{"\xc1", valid.substr(0, valid.size() - 1), bad_value};
  auto& db = storage::engine_of(*g().state().storage);
  for (const std::string& record : damaged) {
    for (uint8_t first : std::vector<uint8_t>{0x00, 0x77, 0xff}) {
      const Uuid where = spread(first, 9).id;
      ASSERT_TRUE(db.insert(storage::keys::node(where), std::string_view(record)));
      auto full = g().state().storage->scan_current_nodes();
      auto counted = count_decodable_nodes(*g().state().storage);
      ASSERT_FALSE(full);
      ASSERT_FALSE(counted) << int(first);
      EXPECT_EQ(counted.error().display(), full.error().display()) << int(first);
      EXPECT_EQ(g().state().storage->node_records().collect().error().display(), full.error().display());
      EXPECT_EQ(*g().node_count(), firsts.size() + 1);  // the key count decodes nothing
      // A handle built over the damaged store has no label map: its count
      // walks the records and fails as the scan does.
      Graph rebuilt = Graph::build(over_records(g()));
      ASSERT_FALSE(rebuilt.state().labels.loaded());
      auto checked = count_current_nodes(rebuilt);
      ASSERT_FALSE(checked) << int(first);
      EXPECT_EQ(checked.error().display(), full.error().display()) << int(first);
      ASSERT_TRUE(db.remove(storage::keys::node(where)));
      Graph repaired = Graph::build(over_records(g()));
      EXPECT_EQ(*count_current_nodes(repaired), firsts.size());
    }
  }

  // Two damaged records: the one first in key order is reported.
  ASSERT_TRUE(db.insert(storage::keys::node(spread(0x01, 9).id), std::string_view(bad_value)));
  ASSERT_TRUE(db.insert(storage::keys::node(spread(0xee, 9).id), std::string_view("\xc1")));
  auto full = g().state().storage->scan_current_nodes();
  auto counted = count_decodable_nodes(*g().state().storage);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().display(), full.error().display());
  EXPECT_EQ(g().state().storage->node_records().collect().error().display(), full.error().display());
  EXPECT_NE(full.error().display().find("MessagePack deserialize error"), std::string::npos);
}

// The index rebuild's source: the full scan, filtered as the default does.
class ScanOnly final : public index::RecordSource {
 public:
  explicit ScanOnly(const storage::Storage& s) : s_(s) {}
  DbResult<std::vector<Node>> scan_current_nodes() override { return s_.scan_current_nodes(); }
  DbResult<std::vector<Edge>> scan_edges() override { return s_.scan_edges(); }

 private:
  const storage::Storage& s_;
};

TEST_P(ReadsTest, IndexedValuesWalkMatchesTheFilteredScan) {
  std::vector<Node> nodes;
  for (int i = 0; i < 40; ++i) {
    Node n = spread(static_cast<uint8_t>(i * 6), i);
    n.label = i % 3 == 0 ? "M" : "L";
    if (i % 4 == 0) n.properties.erase("k");
    nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(commit(g(), nodes));
  ASSERT_TRUE(commit(g(), {spread(6, 1)}));  // a second version key beside the record
  auto& db = storage::engine_of(*g().state().storage);
  // A record naming "k" twice: the last value counts, as in a decoded node.
  std::string twice = bytes_text(*spread(0x42, 7).to_msgpack());
  const size_t s_at = twice.find("\xa1s");
  ASSERT_NE(s_at, std::string::npos);
  twice[s_at + 1] = 'k';
  ASSERT_TRUE(db.insert(storage::keys::node(spread(0x42, 7).id), std::string_view(twice)));

  using Pair = index::RecordSource::LabelProperty;
  const std::vector<std::vector<Pair>> cases{
      {{"L", "k"}},
      {{"L", "k"}, {"M", "k"}, {"L", "s"}, {"L", "absent"}, {"NoSuchLabel", "k"}},
      {{"M", "s"}, {"L", "k"}, {"M", "s"}},  // a pair asked for twice
  };
  ScanOnly scan(*g().state().storage);
  for (const auto& wanted : cases) {
    auto walked = indexed_values(*g().state().storage, wanted);
    auto filtered = scan.indexed_values(wanted);
    ASSERT_TRUE(walked && filtered);
    ASSERT_EQ(walked->size(), wanted.size());
    for (size_t w = 0; w < wanted.size(); ++w) {
      const auto& a = (*walked)[w];
      const auto& b = (*filtered)[w];
      ASSERT_EQ(a.size(), b.size()) << wanted[w].label << "." << wanted[w].property;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].second, b[i].second);
        EXPECT_TRUE(a[i].first.eq(b[i].first)) << a[i].first.debug_string(false);
      }
    }
  }
  auto lk = indexed_values(*g().state().storage, std::vector<Pair>{{"L", "k"}});
  const auto dup = std::find_if(lk->at(0).begin(), lk->at(0).end(), [&](const auto& e) { return e.second == spread(0x42, 7).id; });
  ASSERT_NE(dup, lk->at(0).end());
  common::msgpack::Reader reader(std::span(reinterpret_cast<const uint8_t*>(twice.data()), twice.size()));
  auto decoded = Node::from_msgpack(reader);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(dup->first.eq(decoded->properties.at("k")));

  // A record that does not decode fails the walk as it fails the scan.
  ASSERT_TRUE(db.insert(storage::keys::node(spread(0x90, 9).id), std::string_view("\xc1")));
  auto walked = indexed_values(*g().state().storage, std::vector<Pair>{{"L", "k"}});
  auto full = g().state().storage->scan_current_nodes();
  ASSERT_FALSE(walked);
  ASSERT_FALSE(full);
  EXPECT_EQ(walked.error().display(), full.error().display());
}

TEST_P(ReadsTest, LargeReadsInPiecesMatchTheOrderedWalk) {
  // Enough nodes that the full scan and a label's read run in pieces on
  // several threads; the labels interleave in key order.
  BulkLoader loader(g(), 4000);
  for (int i = 0; i < 12000; ++i) {
    Node n = labelled(i, i % 3 == 0 ? "B" : "A");
    if (i % 5 != 0) n.properties["k"] = i % 7 == 0 ? PropertyValue::string("s" + std::to_string(i)) : PropertyValue::integer(i);
    loader.add_node(std::move(n));
  }
  ASSERT_TRUE(loader.finish());
  expect_reads_match_scans(g());
  auto a_ids = ids_of(drain(g().nodes_with_label("A")));
  ASSERT_EQ(a_ids.size(), 8000u);
  // Matches in several runs, a value of another kind that compares equal in
  // order but not by equality, a string, and values of the other label.
  const std::vector<PropertyValue> values{PropertyValue::integer(1),     PropertyValue::integer(11999),
                                          PropertyValue::float64(1.0),   PropertyValue::string("s14"),
                                          PropertyValue::integer(3),     PropertyValue::integer(-1)};
  expect_property_reads_agree(g(), "A", values);
  expect_property_reads_agree(g(), "B", values);
  ASSERT_EQ(g().get_nodes_by_property("A", "k", PropertyValue::integer(11999))->size(), 1u);

  // Damaged records in different pieces: each read fails as its walk in
  // key order does, with the first damaged record it meets.
  const std::string bad_value = "\xc1";
  const std::string truncated = bytes_text(*labelled(1, "A").to_msgpack()).substr(0, 5);
  auto& db = storage::engine_of(*g().state().storage);
  const std::vector<std::vector<std::pair<size_t, std::string>>> cases = {
      {{7000, bad_value}},
      {{100, truncated}, {7000, bad_value}},
      {{5000, bad_value}, {7999, truncated}},
  };
  for (const auto& damage : cases) {
    std::vector<std::string> saved;
    for (const auto& [at, bytes] : damage) {
      saved.push_back(std::string((**db.get(storage::keys::node(a_ids[at]))).view()));
      ASSERT_TRUE(db.insert(storage::keys::node(a_ids[at]), std::string_view(bytes)));
    }
    auto by_label = g().get_nodes_by_label("A");
    auto walked = g().nodes_with_label("A").collect();
    ASSERT_FALSE(by_label);
    ASSERT_FALSE(walked);
    EXPECT_EQ(by_label.error().display(), walked.error().display());
    auto values = g().label_values({"A", "k"});
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().display(), walked.error().display());
    auto keyed = g().get_nodes_by_property("A", "k", PropertyValue::integer(1));
    ASSERT_FALSE(keyed);
    EXPECT_EQ(keyed.error().display(), walked.error().display());
    auto full = g().state().storage->scan_current_nodes();
    auto full_walked = g().state().storage->node_records().collect();
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), full_walked.error().display());
    for (size_t k = 0; k < damage.size(); ++k) ASSERT_TRUE(db.insert(storage::keys::node(a_ids[damage[k].first]), saved[k]));
  }
  expect_reads_match_scans(g());
}

INSTANTIATE_TEST_SUITE_P(Applier, ReadsTest, ::testing::Bool());

}  // namespace
}  // namespace zudizid::graph::testing
