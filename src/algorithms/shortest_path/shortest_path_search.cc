/*
 * Two breadth-first searches over compact positions, both counting each edge as length 1. One
 * builds its own adjacency from an edge list and searches forwards from the source; the other
 * takes prepared rows and grows a level at a time from both ends until they meet. Both record
 * predecessors and rebuild the path from them.
 */
#include "algorithms/shortest_path/shortest_path_search.h"

#include <algorithm>

#include "common/cancel.h"

namespace zudizid::algorithms {

std::optional<PathResult> shortest_path_search(std::span<const EdgeEnds> edges, const Uuid& source,
                                               const Uuid& target) {
  if (source == target) return PathResult{{source}, 0.0};
  // No node list is passed, so the index holds edge ends only, and an id that touches no edge is
  // answered with nullopt.
  CompactGraph g = CompactGraph::build({}, edges);
  const uint32_t s = g.index.find(source);
  const uint32_t t = g.index.find(target);
  if (s == IdIndex::kAbsent || t == IdIndex::kAbsent) return std::nullopt;

  const size_t n = g.index.size();
  Adjacency out =
      Adjacency::directed(n, g.edges, Adjacency::Direction::Forward, [](const CompactEdge&) { return true; });

  constexpr uint32_t kUnseen = IdIndex::kAbsent;
  std::vector<uint32_t> predecessor(n, kUnseen);
  std::vector<uint32_t> queue{s};
  // The start is its own predecessor, which marks it as seen so that no cycle can enqueue it
  // again.
  predecessor[s] = s;
  for (size_t head = 0; head < queue.size(); ++head) {
    // A cancelled search returns nullopt, the same value as when no path exists.
    if (head % 4096 == 0 && common::cancel_requested()) return std::nullopt;
    const uint32_t u = queue[head];
    if (u == t) {
      std::vector<Uuid> path;
      for (uint32_t v = t; v != s; v = predecessor[v]) path.push_back(g.index.id(v));
      path.push_back(source);
      std::reverse(path.begin(), path.end());
      const double distance = static_cast<double>(path.size() - 1);
      return PathResult{std::move(path), distance};
    }
    for (uint32_t v : out.row(u)) {
      if (predecessor[v] != kUnseen) continue;
      predecessor[v] = u;
      queue.push_back(v);
    }
  }
  return std::nullopt;
}

// The backward rows must hold the forward edges reversed, on the same positions as the index;
// otherwise the two halves do not join into a directed path.
std::optional<PathResult> shortest_path_both_ways(const IdIndex& index, const Adjacency& forward,
                                                  const Adjacency& backward, const Uuid& source, const Uuid& target) {
  if (source == target) return PathResult{{source}, 0.0};
  const uint32_t s = index.find(source);
  const uint32_t t = index.find(target);
  if (s == IdIndex::kAbsent || t == IdIndex::kAbsent) return std::nullopt;

  constexpr uint32_t kUnseen = IdIndex::kAbsent;
  struct Side {
    const Adjacency& rows;
    std::vector<uint32_t> predecessor;
    std::vector<uint32_t> level;
    uint32_t depth = 0;
  };
  const size_t n = index.size();
  Side from_source{forward, std::vector<uint32_t>(n, kUnseen), {s}};
  Side from_target{backward, std::vector<uint32_t>(n, kUnseen), {t}};
  from_source.predecessor[s] = s;
  from_target.predecessor[t] = t;
  // Depth from each side of every id seen there, for the meetings.
  std::vector<uint32_t> depth_source(n, kUnseen), depth_target(n, kUnseen);
  depth_source[s] = 0;
  depth_target[t] = 0;

  uint32_t best = kUnseen, meet = kUnseen;
  std::vector<uint32_t> next;
  while (best == kUnseen && !from_source.level.empty() && !from_target.level.empty()) {
    if (common::cancel_requested()) return std::nullopt;
    // Expanding the smaller level keeps the number of rows read low; a tie goes to the source
    // side.
    const bool forward_side = from_source.level.size() <= from_target.level.size();
    Side& side = forward_side ? from_source : from_target;
    std::vector<uint32_t>& mine = forward_side ? depth_source : depth_target;
    const std::vector<uint32_t>& theirs = forward_side ? depth_target : depth_source;
    next.clear();
    for (uint32_t u : side.level) {
      for (uint32_t v : side.rows.row(u)) {
        if (side.predecessor[v] != kUnseen) continue;
        side.predecessor[v] = u;
        mine[v] = side.depth + 1;
        next.push_back(v);
        // Before a round the sides share no position, so every path is longer than their two
        // depths together, and a meeting one step further is shortest. For s to a to t, the source
        // side expands twice and meets t at 1 + 1 + 0 = 2.
        if (theirs[v] != kUnseen && side.depth + 1 + theirs[v] < best) {
          best = side.depth + 1 + theirs[v];
          meet = v;
        }
      }
    }
    side.level.swap(next);
    ++side.depth;
  }
  if (best == kUnseen) return std::nullopt;
  std::vector<Uuid> path;
  // Source-side predecessors lead back to s, so this half is collected in reverse and turned
  // round.
  for (uint32_t v = meet; v != s; v = from_source.predecessor[v]) path.push_back(index.id(v));
  path.push_back(source);
  std::reverse(path.begin(), path.end());
  // Target-side predecessors already lead towards t, so this half is appended in order; it steps
  // before appending because the meeting point is already in the path.
  for (uint32_t v = meet; v != t;) {
    v = from_target.predecessor[v];
    path.push_back(index.id(v));
  }
  return PathResult{std::move(path), static_cast<double>(best)};
}

}  // namespace zudizid::algorithms
