/*
 * Decides whether a Serializable commit still agrees with the committed state. Nodes that were
 * written, read or deleted are tested by comparing their last commit timestamp with the
 * transaction's start; recorded scans are run again through the reader and their results compared
 * as sets, so order and duplicates do not matter. Pattern scans are rebuilt from the full edge
 * list, with node labels looked up along the way. The outcome holds only while no other commit is
 * applied, so the caller has to keep commits serialised from this check until its timestamp is
 * drawn.
 */
#include "transaction/validation.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/overloaded.h"

namespace zudizid::transaction {

namespace {

using common::Overloaded;

constexpr const char* kTarget = "zudizid::transaction";

// Only ids survive, so a scan compared through this set notices nodes that enter or leave the
// result, not a changed property on a node that stays in it.
NodeIdSet ids_of(const std::vector<Node>& nodes) {
  NodeIdSet ids;
  for (const Node& n : nodes) ids.insert(n.id);
  return ids;
}

// The label of a node read from the committed state, or nullopt when the
// read fails (the pattern recomputations skip such nodes).
std::optional<std::string> label_of(SnapshotReader& reader, const NodeId& id,
                                    std::unordered_map<NodeId, std::optional<std::string>>& cache) {
  // A failed read is cached too, as nullopt, so an unreadable node that many edges share is read
  // once per cache.
  auto it = cache.find(id);
  if (it != cache.end()) return it->second;
  auto node = reader.get_node(id);
  std::optional<std::string> label;
  if (node) label = node->label;
  cache.emplace(id, label);
  return label;
}

// Parallel edges of the type between the same two nodes collapse into one pair, so adding a second
// such edge leaves the set equal. The edge type is tested first, which spares label reads for
// other edges. An endpoint that can no longer be read drops its pair, and the set then differs
// from a recording that had it.
DbResult<NodePairSet> pattern_pairs(SnapshotReader& reader, const PatternScan& s) {
  auto edges = reader.scan_edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  std::unordered_map<NodeId, std::optional<std::string>> labels;
  NodePairSet pairs;
  for (const Edge& e : *edges) {
    if (e.edge_type != s.edge_type) continue;
    auto src = label_of(reader, e.source, labels);
    if (!src || *src != s.source_label) continue;
    auto dst = label_of(reader, e.target, labels);
    if (!dst || *dst != s.target_label) continue;
    pairs.emplace(e.source, e.target);
  }
  return pairs;
}

// Joins the two hops on the middle node: edges are grouped by source, then each target of a first
// hop is looked up as a source of second hops. With a->b of the first type and b->c, b->d of the
// second, and fitting labels, the result is {a,b,c} and {a,b,d}.
DbResult<NodeTripleSet> two_hop_triples(SnapshotReader& reader, const TwoHopScan& s) {
  auto edges = reader.scan_edges();
  if (!edges) return std::unexpected(std::move(edges.error()));
  std::unordered_map<NodeId, std::vector<NodeId>> first, second;
  for (const Edge& e : *edges) {
    // Two separate tests, not an either-or: when both hops use the same edge type, an edge has to
    // be available as the first hop and as the second.
    if (e.edge_type == s.first_edge_type) first[e.source].push_back(e.target);
    if (e.edge_type == s.second_edge_type) second[e.source].push_back(e.target);
  }
  std::unordered_map<NodeId, std::optional<std::string>> labels;
  NodeTripleSet triples;
  for (const auto& [a, bs] : first) {
    auto la = label_of(reader, a, labels);
    if (!la || *la != s.first_label) continue;
    for (const NodeId& b : bs) {
      auto lb = label_of(reader, b, labels);
      if (!lb || *lb != s.middle_label) continue;
      auto cs = second.find(b);
      if (cs == second.end()) continue;
      for (const NodeId& c : cs->second) {
        auto lc = label_of(reader, c, labels);
        if (lc && *lc == s.last_label) triples.insert({a, b, c});
      }
    }
  }
  return triples;
}

// The visitor has one handler per scan kind and no catch-all, so a new alternative in ScanRecord
// needs a handler here and in scan_unchanged before either compiles.
std::string phantom_text(const ScanRecord& record) {
  return std::visit(
      Overloaded{
          [](const GlobalScan&) {
            return std::string("Phantom conflict on global scan: node set changed during transaction");
          },
          [](const LabelScan& s) {
            return fmt::format("Phantom conflict on label '{}': result set changed during transaction", s.label);
          },
          [](const PropertyScan& s) {
            return fmt::format("Phantom conflict on property '{}': result set changed during transaction",
                               s.property);
          },
          [](const PredicateScan& s) {
            return fmt::format("Phantom conflict on predicate {}.{} = {}: result set changed during transaction",
                               s.label, s.property, s.value.debug_string());
          },
          [](const PatternScan& s) {
            return fmt::format(
                "Phantom conflict on pattern ({}-[:{}]->{}): result set changed during transaction",
                s.source_label, s.edge_type, s.target_label);
          },
          [](const TwoHopScan& s) {
            return fmt::format(
                "Phantom conflict on two-hop pattern ({}-[:{}]->{}-[:{}]->{}): result set changed during "
                "transaction",
                s.first_label, s.first_edge_type, s.middle_label, s.second_edge_type, s.last_label);
          },
      },
      record);
}

}  // namespace

// The committing transaction's own writes are not applied yet when validation runs, so the
// recorded sets are compared with a state that lacks them.
DbResult<bool> scan_unchanged(SnapshotReader& reader, const ScanRecord& record) {
  return std::visit(
      Overloaded{
          [&](const GlobalScan& s) -> DbResult<bool> {
            auto nodes = reader.scan_current_nodes();
            if (!nodes) return std::unexpected(std::move(nodes.error()));
            // Compares the ids themselves, not their number: recorded {1, 2} against {1, 3} now is
            // a change although both have two members.
            return ids_of(*nodes) == s.ids;
          },
          [&](const LabelScan& s) -> DbResult<bool> {
            auto nodes = reader.get_nodes_by_label(s.label);
            if (!nodes) return std::unexpected(std::move(nodes.error()));
            return ids_of(*nodes) == s.ids;
          },
          [&](const PropertyScan& s) -> DbResult<bool> {
            auto ids = reader.lookup_property_index(s.property, s.value);
            if (!ids) return std::unexpected(std::move(ids.error()));
            return NodeIdSet(ids->begin(), ids->end()) == s.ids;
          },
          [&](const PredicateScan& s) -> DbResult<bool> {
            auto nodes = committed_nodes_by_property(reader, s.label, s.property, s.value);
            if (!nodes) return std::unexpected(std::move(nodes.error()));
            return ids_of(*nodes) == s.ids;
          },
          [&](const PatternScan& s) -> DbResult<bool> {
            auto pairs = pattern_pairs(reader, s);
            if (!pairs) return std::unexpected(std::move(pairs.error()));
            return *pairs == s.pairs;
          },
          [&](const TwoHopScan& s) -> DbResult<bool> {
            auto triples = two_hop_triples(reader, s);
            if (!triples) return std::unexpected(std::move(triples.error()));
            return *triples == s.triples;
          },
      },
      record);
}

DbResult<void> validate_serializable(SnapshotReader& reader, const ReadTracking& tracking,
                                   const NodeIdSet& deleted_nodes, std::uint64_t start_timestamp) {
  // Taken in the order ReadTracking declares for its locks; another order could deadlock with code
  // that follows it. All three stay held to the end, since the closing log line still reads the
  // set sizes.
  std::shared_lock read_lock(tracking.read_mu);
  std::shared_lock write_lock(tracking.write_mu);
  std::shared_lock scan_lock(tracking.scan_mu);

  // Strictly greater: with a start timestamp of 10, a last commit at 10 passes and one at 11
  // conflicts. A node without a commit timestamp never conflicts.
  auto newer = [&](const NodeId& id) -> std::optional<std::uint64_t> {
    auto t = reader.last_commit_timestamp(id);
    if (t && *t > start_timestamp) return t;
    return std::nullopt;
  };
  for (const NodeId& id : tracking.write_set) {
    if (auto t = newer(id)) {
      return std::unexpected(transaction_conflict(
          fmt::format("Write-Write conflict on node {}: modified by tx at t={}", id.to_string(), *t)));
    }
  }
  for (const NodeId& id : tracking.read_set) {
    if (newer(id)) {
      return std::unexpected(
          transaction_conflict(fmt::format("Read-Write conflict on node {}: read stale data", id.to_string())));
    }
  }
  // An id that is also in the write or read set has already been tested above, so its conflict is
  // reported with that test's text.
  for (const NodeId& id : deleted_nodes) {
    if (auto t = newer(id)) {
      return std::unexpected(transaction_conflict(
          fmt::format("Delete conflict on node {}: modified by tx at t={}", id.to_string(), *t)));
    }
  }
  // The tests above cost one timestamp lookup per id, while a scan repeats a whole query, so an
  // earlier conflict spares that work.
  for (const ScanRecord& record : tracking.scan_records) {
    auto same = scan_unchanged(reader, record);
    // `!same` asks whether the repeated read failed, `!*same` whether the result changed; dropping
    // the dereference would let a changed result pass.
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return std::unexpected(transaction_conflict(phantom_text(record)));
  }
  ZLOG(Debug, kTarget, "Serializable validation passed (read_set: {}, write_set: {})", tracking.read_set.size(),
       tracking.write_set.size());
  return {};
}

}  // namespace zudizid::transaction
