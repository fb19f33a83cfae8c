// What a crash test checks after every reopen, besides the records it
// expects: every value index (hash, B-tree, full-text) answers as a scan of
// the records does; an upsert keyed by an indexed property, of a node whose
// value no other node of its label has, with the node's own properties,
// finds that node and answers unchanged (the write an acknowledged upsert
// would repeat); and the label and edge type counts of the schema equal a
// scan and what ZQL counts, and the whole kept schema summary (counts and
// property names) a recount of the records. For tests that link
// zudizid_core.
//
//   auto g = graph::open_graph(dir, graph::Profile::Default);
//   expect_graph_answers_as_scan(*g);      // gtest failures name what differs
//
// Rounds: crash_rounds(ci) (tests/support/crash_child.h) is how many rounds
// a crash harness runs; the variable ZUDIZID_CRASH_ROUNDS raises it outside
// CI.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "graph/close.h"
#include "graph/graph.h"
#include "graph/indexes.h"
#include "graph/open.h"
#include "graph/schema_queries.h"
#include "graph/upsert/upsert.h"
#include "schema/store_scan.h"
#include "storage/write_set.h"
#include "index/index_manager.h"
#include "query/statement/execute_statement.h"
#include "tests/support/crash_child.h"

namespace zudizid::testing {

// Opens the database at `dir` with the default profile; a failed open fails
// the test and ends the process, since no check after it could run.
inline graph::Graph open_or_abort(const std::filesystem::path& dir) {
  auto g = graph::open_graph(dir, graph::Profile::Default);
  if (!g) {
    ADD_FAILURE() << g.error().display();
    std::abort();
  }
  return std::move(*g);
}

// The single count a ZQL counting statement answers; -1 when it fails.
inline std::int64_t zql_count(const graph::Graph& g, const std::string& text) {
  auto r = query::zql::executor::execute_statement(g, text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().display());
  if (!r) return -1;
  const auto* q = r->query_result();
  if (q == nullptr || q->rows.size() != 1 || q->rows[0].empty()) return -1;
  return q->rows[0].begin()->second.as_int();
}

inline std::string debug_text(const PropertyValue& v) {
  std::string s;
  v.fmt_debug(s);
  return s;
}

inline void expect_index_answers_as_scan(const graph::Graph& g, const index::IndexMetadata& m,
                                         const std::vector<Node>& nodes) {
  SCOPED_TRACE("index " + m.name);
  const index::IndexManager& indexes = *g.state().index_manager;
  // Every node of the label that has the property, grouped by value.
  std::map<std::string, std::pair<PropertyValue, std::set<Uuid>>> by_value;
  std::set<Uuid> covered;
  for (const Node& n : nodes) {
    if (n.label != m.label) continue;
    auto it = n.properties.find(m.property);
    if (it == n.properties.end()) continue;
    auto& slot = by_value.try_emplace(debug_text(it->second), it->second, std::set<Uuid>{}).first->second;
    slot.second.insert(n.id);
    covered.insert(n.id);
  }
  auto ids_of = [&](const index::IndexQuery& q) {
    auto got = indexes.get(m.name, q);
    EXPECT_TRUE(got) << (got ? "" : got.error().display());
    return got ? std::set<Uuid>(got->begin(), got->end()) : std::set<Uuid>{};
  };
  switch (m.index_type) {
    case index::IndexType::Hash:
    case index::IndexType::BTree: {
      for (const auto& [text, entry] : by_value) {
        EXPECT_EQ(ids_of({index::IndexQuery::Equals{entry.first}}), entry.second) << "seek of " << text;
      }
      if (m.index_type == index::IndexType::BTree && !by_value.empty()) {
        const bool integers = std::all_of(by_value.begin(), by_value.end(), [](const auto& e) {
          return e.second.first.kind() == PropertyValue::Kind::Int;
        });
        if (integers) {
          std::int64_t lo = INT64_MAX, hi = INT64_MIN;
          for (const auto& [_, entry] : by_value) {
            lo = std::min(lo, entry.first.as_int());
            hi = std::max(hi, entry.first.as_int());
          }
          EXPECT_EQ(ids_of({index::IndexQuery::Range{PropertyValue::integer(lo), PropertyValue::integer(hi)}}), covered)
              << "range " << lo << ".." << hi;
        }
      }
      break;
    }
    case index::IndexType::FullText: {
      for (const auto& [text, entry] : by_value) {
        if (entry.first.kind() != PropertyValue::Kind::String) continue;
        constexpr std::size_t kLimit = 1000;  // the most hits a search returns
        auto hits = indexes.search_text(m.name, entry.first.as_string(), kLimit);
        ASSERT_TRUE(hits) << hits.error().display();
        const std::set<Uuid> found(hits->begin(), hits->end());
        if (entry.second.size() >= kLimit) {
          EXPECT_EQ(found.size(), kLimit) << "search of " << text;
        } else {
          for (const Uuid& id : entry.second) {
            EXPECT_TRUE(found.contains(id)) << "search of " << text << " misses " << id.to_string();
          }
        }
        for (const Uuid& id : found) EXPECT_TRUE(covered.contains(id)) << "search of " << text << " finds " << id.to_string();
      }
      break;
    }
    case index::IndexType::Taxonomy:
      break;
  }
}

// Upserts keyed by the hash or B-tree index `m`: each node of its label
// whose value of the key no other node of the label shares (nor its numeric
// twin, which "=" also matches) is upserted with its own properties, and
// must be found (the same node) and answer unchanged. At most kMost nodes,
// spread over the label.
inline void expect_keyed_upserts_unchanged(const graph::Graph& g, const index::IndexMetadata& m,
                                           const std::vector<Node>& nodes) {
  SCOPED_TRACE("upserts keyed by " + m.name);
  std::map<std::string, int> uses;
  std::vector<const Node*> keyed;
  for (const Node& n : nodes) {
    if (n.label != m.label) continue;
    auto it = n.properties.find(m.property);
    if (it == n.properties.end()) continue;
    ++uses[debug_text(it->second)];
    if (auto twin = it->second.numeric_twin()) ++uses[debug_text(*twin)];
    keyed.push_back(&n);
  }
  std::erase_if(keyed, [&](const Node* n) {
    const PropertyValue& v = n->properties.at(m.property);
    // A NaN equals nothing, itself included: no upsert finds its node.
    return uses[debug_text(v)] != 1 || (v.kind() == PropertyValue::Kind::Float && v.as_float() != v.as_float());
  });
  constexpr std::size_t kMost = 1000;
  const std::size_t step = keyed.size() <= kMost ? 1 : keyed.size() / kMost;
  for (std::size_t i = 0; i < keyed.size(); i += step) {
    const Node& n = *keyed[i];
    auto again = graph::upsert::upsert_one(g, {m.label, m.property, n.properties, std::nullopt, {}});
    ASSERT_TRUE(again) << "upsert of " << debug_text(n.properties.at(m.property)) << ": " << again.error().display();
    EXPECT_EQ(again->outcome, graph::upsert::UpsertOutcome::Unchanged)
        << "upsert of " << debug_text(n.properties.at(m.property));
    EXPECT_EQ(again->id, n.id) << "upsert of " << debug_text(n.properties.at(m.property)) << " found another node";
  }
}

// Opens the database at `dir` (made when missing), creates a hash index on
// (label, hash), a B-tree index on (label, btree) and, unless `text` is
// empty, a full-text index on (label, text), and closes it: the indexes a
// crash harness's writes must reach.
inline void create_checked_indexes(const std::filesystem::path& dir, const std::string& label, const std::string& hash,
                                   const std::string& btree, const std::string& text = "") {
  auto g = graph::open_graph(dir, graph::Profile::Default);
  ASSERT_TRUE(g) << g.error().display();
  for (const auto& [property, type] : {std::pair{hash, index::IndexType::Hash}, std::pair{btree, index::IndexType::BTree},
                                       std::pair{text, index::IndexType::FullText}}) {
    if (property.empty()) continue;
    auto made = graph::create_index(*g, label, property, type);
    ASSERT_TRUE(made) << made.error().display();
  }
  ASSERT_TRUE(graph::close_graph(*g));
}

// A schema tally without its order of first appearance: kind -> (records,
// property name -> records carrying it), per side.
using SchemaShape = std::map<std::string, std::pair<std::uint64_t, std::map<std::string, std::uint64_t>>>;
inline std::pair<SchemaShape, SchemaShape> schema_shape(const schema::SchemaTally& t) {
  auto side = [](const schema::SideCounts& s) {
    SchemaShape out;
    for (const auto& [kind, counts] : s.kinds) {
      out[kind] = {counts.records, std::map<std::string, std::uint64_t>(counts.names.begin(), counts.names.end())};
    }
    return out;
  };
  return {side(t.nodes), side(t.edges)};
}

// The schema summary the graph keeps equals a recount of the records; with
// `kept_now`, it must describe the store already (the open or the writes
// kept it: the first read counts nothing).
inline void expect_schema_as_recount(graph::Graph& g, bool kept_now = false) {
  std::optional<schema::SchemaTally> kept = g.state().schema_cache->current_tally();
  if (kept_now) { EXPECT_TRUE(kept.has_value()) << "the schema summary is due a recount"; }
  if (!kept) {
    ASSERT_TRUE(graph::get_schema(g));
    kept = g.state().schema_cache->current_tally();
    ASSERT_TRUE(kept.has_value());
  }
  auto counted = schema::tally_store(*g.state().storage);
  ASSERT_TRUE(counted) << counted.error().display();
  EXPECT_EQ(schema_shape(*kept), schema_shape(*counted));
  EXPECT_EQ(kept->nodes.total, counted->nodes.total);
  EXPECT_EQ(kept->edges.total, counted->edges.total);
}

// Every entry of the in-memory adjacency that knows its ends says what the
// edge's record says (the list's node is the record's end on that side, the
// far node and type are the record's), and every edge record is listed by
// both of its ends; an entry that does not know its ends is passed over
// (a hop reads its record).
inline void expect_hop_entries_as_records(const graph::Graph& g, const std::vector<Edge>& edges) {
  std::map<Uuid, const Edge*> records;
  for (const Edge& e : edges) records.emplace(e.id, &e);
  for (const bool outgoing : {true, false}) {
    const graph::AdjacencyLock& side = outgoing ? g.state().outgoing_adjacency : g.state().incoming_adjacency;
    std::vector<Uuid> nodes;
    {
      std::shared_lock lock(side.mu);
      for (const auto& [node, list] : side.map) nodes.push_back(node);
    }
    std::set<Uuid> listed;
    for (const Uuid& node : nodes) {
      std::vector<graph::HopEntry> hops;
      g.hop_entries(outgoing, node, hops);
      for (const graph::HopEntry& h : hops) {
        auto it = records.find(h.edge);
        if (it != records.end() && (outgoing ? it->second->source : it->second->target) == node) listed.insert(h.edge);
        if (!h.known) continue;
        ASSERT_NE(it, records.end()) << "a known entry without a record: " << h.edge.to_string();
        const Edge& e = *it->second;
        EXPECT_EQ(outgoing ? e.source : e.target, node) << "entry of " << h.edge.to_string();
        EXPECT_EQ(h.far, outgoing ? e.target : e.source) << "far end of " << h.edge.to_string();
        EXPECT_EQ(h.type, e.edge_type) << "type of " << h.edge.to_string();
      }
    }
    for (const Edge& e : edges)
      EXPECT_TRUE(listed.contains(e.id)) << e.id.to_string() << " not listed by its "
                                         << (outgoing ? "source" : "target");
  }
}

inline void expect_graph_answers_as_scan(graph::Graph& g) {
  // First, as the open or the writes before left it.
  expect_schema_as_recount(g);
  auto nodes = g.state().storage->scan_current_nodes();
  ASSERT_TRUE(nodes) << nodes.error().display();
  auto edges = g.state().storage->scan_edges();
  ASSERT_TRUE(edges) << edges.error().display();
  std::map<std::string, std::int64_t> labels, types;
  for (const Node& n : *nodes) ++labels[n.label];
  for (const Edge& e : *edges) ++types[e.edge_type];
  EXPECT_EQ(zql_count(g, "FIND count(n) FROM (n)"), static_cast<std::int64_t>(nodes->size()));
  for (const auto& [label, count] : labels) {
    auto kept = graph::get_label_count(g, label);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(static_cast<std::int64_t>(*kept), count) << "get_label_count " << label;
    EXPECT_EQ(zql_count(g, "FIND count(n) FROM (n:" + label + ")"), count) << "ZQL count of " << label;
  }
  for (const auto& [type, count] : types) {
    auto kept = graph::get_edge_type_count(g, type);
    ASSERT_TRUE(kept) << kept.error().display();
    EXPECT_EQ(static_cast<std::int64_t>(*kept), count) << "get_edge_type_count " << type;
    EXPECT_EQ(zql_count(g, "FIND count(e) FROM (a)-[e:" + type + "]->(b)"), count) << "ZQL count of " << type;
    // Counted from the adjacency's entries where they know the edge's type.
    EXPECT_EQ(zql_count(g, "FIND count(*) FROM (a)-[:" + type + "]->(b)"), count) << "hop count of " << type;
  }
  expect_hop_entries_as_records(g, *edges);
  if (g.state().index_manager == nullptr) return;
  for (const index::IndexMetadata& m : graph::list_indexes(g)) {
    expect_index_answers_as_scan(g, m, *nodes);
    if (m.index_type == index::IndexType::Hash || m.index_type == index::IndexType::BTree) {
      expect_keyed_upserts_unchanged(g, m, *nodes);
    }
  }
  // The upserts wrote nothing.
  auto after = g.state().storage->scan_current_nodes();
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->size(), nodes->size()) << "node records after the upserts";
}

// Writes straight to the store, behind the clean-close marker's back: what
// the close stored is then damaged while the marker still vouches for it.
inline void write_behind_the_marker(const graph::Graph& g, const std::function<void(storage::WriteSet&)>& write) {
  storage::WriteSet w = g.state().storage->write_set();
  write(w);
  ASSERT_TRUE(w.apply());
  ASSERT_TRUE(g.state().storage->flush());
}

}  // namespace zudizid::testing
