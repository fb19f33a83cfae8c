#include "query/executor/paths/far_end_hop.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

#include "common/cancel.h"
#include "query/executor/operators/filters.h"
#include "query/executor/paths/traversal.h"
#include "storage/statement_cancelled.h"

namespace zudizid::query::zql::executor {

namespace {

// A binding and where the forward hop meets it.
struct Found {
  operators::Binding binding;
  bool in_list;      // the edge sits in the start's incoming list
  size_t place = 0;  // its index there, among the found edges of that list
};

// The place of each found edge in its start's list: only where a start
// list holds more than one found edge does the place decide anything.
void place_edges(const graph::Graph& graph, std::vector<Found>& found) {
  std::unordered_map<Uuid, std::vector<size_t>> by_list[2];
  for (size_t i = 0; i < found.size(); ++i)
    by_list[found[i].in_list][found[i].binding.source.id].push_back(i);
  for (int side = 0; side < 2; ++side) {
    const graph::AdjacencyLock& lists = side == 1 ? graph.incoming_adjacency() : graph.outgoing_adjacency();
    for (auto& [source, items] : by_list[side]) {
      if (items.size() < 2) continue;
      std::unordered_map<Uuid, size_t> wanted;
      for (size_t i : items) wanted.emplace(found[i].binding.edge->id, SIZE_MAX);
      {
        std::shared_lock lock(lists.mu);
        if (auto it = lists.map.find(source); it != lists.map.end())
          for (size_t p = 0; p < it->second.size(); ++p)
            if (auto w = wanted.find(it->second[p]); w != wanted.end()) w->second = p;
      }
      for (size_t i : items) found[i].place = wanted[found[i].binding.edge->id];
    }
  }
}

}  // namespace

DbResult<std::vector<operators::Binding>> far_end_hop(const graph::Graph& graph, const ast::NodePattern& from,
                                                      const ast::RelationshipPattern& rel,
                                                      const std::vector<Node>& far_nodes,
                                                      const ElementFilter& from_filter, bool ordered) {
  std::unordered_map<Uuid, std::optional<Node>> starts;  // none: no record or not admitted
  auto start = [&](const Uuid& id) -> const Node* {
    auto [it, fresh] = starts.try_emplace(id);
    if (fresh) {
      auto node = graph.node(id);
      if (node && node_matches_pattern(*node, from) && from_filter.passes(*node)) it->second = std::move(*node);
    }
    return it->second ? &*it->second : nullptr;
  };
  std::vector<Found> found;
  // `far_is_source`: the far node's outgoing list is read, so the edge sits
  // in the start's incoming list.
  auto take = [&](const Node& far, std::vector<Edge>& edges, bool far_is_source) {
    for (Edge& e : edges) {
      if (rel.rel_type && *rel.rel_type != e.edge_type) continue;
      if (!operators::has_properties(e.properties, rel.properties)) continue;
      const Node* s = start(far_is_source ? e.target : e.source);
      if (s == nullptr) continue;
      found.push_back(Found{operators::Binding{*s, far, std::move(e)}, far_is_source});
    }
  };
  for (const Node& far : far_nodes) {
    if (common::cancel_requested()) return std::unexpected(statement_cancelled());
    // Forward, a start's outgoing edges reach far ends through their
    // incoming lists, and the other way round.
    if (rel.direction != ast::Direction::Incoming) {
      auto in = graph.get_incoming_edges(far.id);
      if (!in) return std::unexpected(std::move(in.error()));
      take(far, *in, false);
    }
    if (rel.direction != ast::Direction::Outgoing) {
      auto out = graph.get_outgoing_edges(far.id);
      if (!out) return std::unexpected(std::move(out.error()));
      take(far, *out, true);
    }
  }
  if (ordered) {
    place_edges(graph, found);
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      return std::tie(a.binding.source.id, a.in_list, a.place) < std::tie(b.binding.source.id, b.in_list, b.place);
    });
  }
  std::vector<operators::Binding> out;
  out.reserve(found.size());
  for (Found& f : found) out.push_back(std::move(f.binding));
  return out;
}

}  // namespace zudizid::query::zql::executor
