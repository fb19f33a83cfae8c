#include "query/executor/paths/far_end_hop.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "common/cancel.h"
#include "query/executor/operators/filters.h"
#include "query/executor/operators/traverse.h"
#include "query/executor/paths/traversal.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor {

namespace {

// An edge the forward hop would take, and where it meets it.
struct Found {
  size_t far;        // index into the far nodes
  Edge edge;
  Uuid start;        // the edge's end away from the far node
  bool in_list;      // the edge sits in the start's incoming list
  size_t place = 0;  // its index there, among the found edges of that list
};

// The place of each found edge in its start's list: only where a start
// list holds more than one found edge does the place decide anything.
void place_edges(const graph::Graph& graph, std::vector<Found>& found) {
  std::unordered_map<Uuid, std::vector<size_t>> by_list[2];
  for (size_t i = 0; i < found.size(); ++i) by_list[found[i].in_list][found[i].start].push_back(i);
  std::vector<Uuid> list;
  for (int side = 0; side < 2; ++side) {
    for (auto& [source, items] : by_list[side]) {
      if (items.size() < 2) continue;
      std::unordered_map<Uuid, size_t> wanted;
      for (size_t i : items) wanted.emplace(found[i].edge.id, SIZE_MAX);
      list.clear();
      graph.edge_ids_listed(side == 0, std::span(&source, 1), list);
      for (size_t p = 0; p < list.size(); ++p)
        if (auto w = wanted.find(list[p]); w != wanted.end()) w->second = p;
      for (size_t i : items) found[i].place = wanted[found[i].edge.id];
    }
  }
}

// The admitted starts in id order: ids and nodes side by side, so a lookup
// searches the ids alone.
struct Starts {
  std::vector<Uuid> ids;
  std::vector<Node> nodes;
  // The index of `id`, or SIZE_MAX.
  size_t find(const Uuid& id) const {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    return it != ids.end() && *it == id ? static_cast<size_t>(it - ids.begin()) : SIZE_MAX;
  }
};

// The start nodes `from` and its filter admit among `ids`, read in one
// ascending pass. A record that cannot be read or decoded admits nothing,
// as a point read that fails. Starts bound by id only are checked for
// presence instead.
Starts admitted_starts(const graph::Graph& graph, std::vector<Uuid> ids, const ast::NodePattern& from,
                       const ElementFilter& filter) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Starts out;
  auto take = [&out](const Uuid& id, Node&& node) {
    out.ids.push_back(id);
    out.nodes.push_back(std::move(node));
  };
  if (filter.id_only) {
    for (const Uuid& id : ids)
      if (filter.admits_id(id))
        if (auto node = filter.present(graph, id)) take(id, std::move(*node));
    return out;
  }
  graph.visit_nodes_of(
      ids,
      [&](const Uuid& id, DbResult<Node>&& node) {
        if (node && node_matches_pattern(*node, from) && filter.passes(*node)) take(id, std::move(*node));
      },
      filter.properties ? &*filter.properties : nullptr);
  return out;
}

}  // namespace

DbResult<FarEndHop> far_end_hop(const graph::Graph& graph, const ast::NodePattern& from,
                                const ast::RelationshipPattern& rel, const std::vector<Node>& far_nodes,
                                const ElementFilter& from_filter, const ElementFilter& rel_filter, FarEndRead read) {
  std::vector<Found> found;
  // `far_is_source`: the far node's outgoing list is read, so the edge sits
  // in the start's incoming list.
  auto take = [&](size_t far, std::vector<Edge>& edges, bool far_is_source) {
    if (found.capacity() < found.size() + edges.size())
      found.reserve(std::max(2 * found.capacity(), found.size() + edges.size()));
    for (Edge& e : edges) {
      if (rel.rel_type && *rel.rel_type != e.edge_type) continue;
      if (!operators::has_properties(e.properties, rel.properties)) continue;
      const Uuid start = far_is_source ? e.target : e.source;
      found.push_back(Found{far, std::move(e), start, far_is_source});
    }
  };
  for (size_t i = 0; i < far_nodes.size(); ++i) {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    // Forward, a start's outgoing edges reach far ends through their
    // incoming lists, and the other way round.
    for (const bool far_is_source : {false, true}) {
      if (rel.direction == (far_is_source ? ast::Direction::Outgoing : ast::Direction::Incoming)) continue;
      const Uuid& id = far_nodes[i].id;
      auto edges = rel_filter.id_only
                       ? DbResult<std::vector<Edge>>(operators::entry_edges(
                             graph, far_is_source ? graph::Direction::Outgoing : graph::Direction::Incoming, id,
                             rel.rel_type))
                   : far_is_source ? graph.get_outgoing_edges(id)
                                   : graph.get_incoming_edges(id);
      if (!edges) return std::unexpected(std::move(edges.error()));
      take(i, *edges, far_is_source);
    }
  }
  std::vector<Uuid> ids;
  ids.reserve(found.size());
  for (const Found& f : found) ids.push_back(f.start);
  auto starts = admitted_starts(graph, std::move(ids), from, from_filter);
  if (common::cancel_requested()) return std::unexpected(statement_cancelled());
  // The edges whose start is admitted are kept, each with its start's place
  // in `starts`, looked up once.
  std::vector<size_t> start_of;
  start_of.reserve(found.size());
  {
    size_t kept = 0;
    for (size_t i = 0; i < found.size(); ++i) {
      const size_t at = starts.find(found[i].start);
      if (at == SIZE_MAX) continue;
      if (kept != i) found[kept] = std::move(found[i]);
      start_of.push_back(at);
      ++kept;
    }
    found.erase(found.begin() + static_cast<std::ptrdiff_t>(kept), found.end());
  }
  FarEndHop out;
  out.count = found.size();
  if (read == FarEndRead::Count) return out;
  place_edges(graph, found);
  // The order is sorted on small keys, not on the found edges themselves.
  struct Key {
    size_t start;  // index into the starts, which are in id order
    bool in_list;
    size_t place;
    size_t found;
  };
  std::vector<Key> order;
  order.reserve(found.size());
  for (size_t i = 0; i < found.size(); ++i)
    order.push_back(Key{start_of[i], found[i].in_list, found[i].place, i});
  std::sort(order.begin(), order.end(), [](const Key& a, const Key& b) {
    return std::tie(a.start, a.in_list, a.place, a.found) < std::tie(b.start, b.in_list, b.place, b.found);
  });
  out.bindings.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    Found& f = found[order[i].found];
    // A start's bindings are adjacent: its last one takes the node, the
    // others copy it (most starts have one).
    Node& start = starts.nodes[order[i].start];
    const bool last = i + 1 == order.size() || order[i + 1].start != order[i].start;
    out.bindings.push_back(operators::Binding{last ? std::move(start) : start, far_nodes[f.far], std::move(f.edge)});
  }
  return out;
}

}  // namespace zudizid::query::zql::executor
