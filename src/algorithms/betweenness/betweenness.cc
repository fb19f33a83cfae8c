#include "algorithms/betweenness/betweenness.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "common/cancel.h"
#include "common/parallel.h"

namespace zudizid::algorithms {

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// One node's state in a search, side by side so a visit touches one line.
struct Cell {
  int32_t distance = -1;
  double sigma = 0.0;
  double delta = 0.0;
};

// The working arrays of one source's search, reset after each source.
struct Search {
  explicit Search(uint32_t n) : cell(n) { order.reserve(n); }

  // Adds the dependencies of every other node on `s`, times `weight`, to
  // `into`; returns the nodes reached (s included).
  size_t run(const Adjacency& adj, uint32_t s, double weight, std::vector<double>& into) {
    cell[s].sigma = 1.0;
    cell[s].distance = 0;
    order.push_back(s);
    // `order` is the queue (from `head`) and, once drained, the stack.
    for (size_t head = 0; head < order.size(); ++head) {
      const uint32_t v = order[head];
      const int32_t next = cell[v].distance + 1;
      const double sigma_v = cell[v].sigma;
      for (uint32_t w : adj.row(v)) {
        Cell& c = cell[w];
        if (c.distance < 0) {
          order.push_back(w);
          c.distance = next;
        }
        if (c.distance == next) c.sigma += sigma_v;
      }
    }
    for (size_t i = order.size(); i-- > 0;) {
      const uint32_t w = order[i];
      const Cell cw = cell[w];
      const int32_t previous = cw.distance - 1;
      // The predecessors of w are its neighbours one step closer, each as
      // often as the pair is adjacent.
      for (uint32_t v : adj.row(w)) {
        Cell& c = cell[v];
        if (c.distance == previous) c.delta = (cw.delta + 1.0) * (c.sigma / cw.sigma) + c.delta;
      }
      if (w != s) into[w] = weight == 1.0 ? into[w] + cw.delta : into[w] + weight * cw.delta;
    }
    const size_t reached = order.size();
    for (uint32_t v : order) cell[v] = Cell{};
    order.clear();
    return reached;
  }

  std::vector<Cell> cell;
  std::vector<uint32_t> order;
};

// The positions renumbered in breadth-first order, from the node of highest
// degree, then from each node not yet reached in position order: nodes that
// are near in the graph get near numbers, so a search's visits stay in few
// cache lines. Row entries keep their order, so every search visits, and
// adds, exactly as on the original numbers.
struct Renumbered {
  Adjacency adj;
  std::vector<uint32_t> number;  // original position -> new number
};

Renumbered renumber(const Adjacency& adj) {
  const uint32_t n = static_cast<uint32_t>(adj.rows());
  Renumbered r;
  r.number.assign(n, kNone);
  std::vector<uint32_t> by_number;
  by_number.reserve(n);
  uint32_t hub = 0;
  for (uint32_t v = 1; v < n; ++v) {
    if (adj.degree(v) > adj.degree(hub)) hub = v;
  }
  auto reach_from = [&](uint32_t root) {
    if (r.number[root] != kNone) return;
    size_t head = by_number.size();
    r.number[root] = static_cast<uint32_t>(by_number.size());
    by_number.push_back(root);
    for (; head < by_number.size(); ++head) {
      for (uint32_t w : adj.row(by_number[head])) {
        if (r.number[w] != kNone) continue;
        r.number[w] = static_cast<uint32_t>(by_number.size());
        by_number.push_back(w);
      }
    }
  };
  if (n > 0) reach_from(hub);
  for (uint32_t v = 0; v < n; ++v) reach_from(v);
  r.adj.offsets.resize(n + 1);
  r.adj.targets.resize(adj.targets.size());
  r.adj.offsets[0] = 0;
  for (uint32_t k = 0; k < n; ++k) {
    auto row = adj.row(by_number[k]);
    uint32_t* into = r.adj.targets.data() + r.adj.offsets[k];
    for (size_t i = 0; i < row.size(); ++i) into[i] = r.number[row[i]];
    r.adj.offsets[k + 1] = r.adj.offsets[k] + row.size();
  }
  return r;
}

// For each node, the neighbour it hangs from when it is a leaf: every entry
// of its row names one other node, which is no such leaf itself. kNone
// otherwise.
std::vector<uint32_t> leaf_anchors(const Adjacency& adj) {
  const uint32_t n = static_cast<uint32_t>(adj.rows());
  auto sole_neighbour = [&](uint32_t v) -> uint32_t {
    auto row = adj.row(v);
    if (row.empty() || row[0] == v) return kNone;
    for (uint32_t w : row) {
      if (w != row[0]) return kNone;
    }
    return row[0];
  };
  std::vector<uint32_t> anchor(n);
  for (uint32_t v = 0; v < n; ++v) anchor[v] = sole_neighbour(v);
  for (uint32_t v = 0; v < n; ++v) {
    // Two leaves joined to each other (a component of two) are searched
    // from both; their dependencies are all zero.
    if (anchor[v] != kNone && sole_neighbour(anchor[v]) != kNone) anchor[v] = kNone;
  }
  return anchor;
}

}  // namespace

NodeMap<double> betweenness(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges,
                            const BetweennessConfig& config) {
  return betweenness(CompactGraph::build(nodes, edges), config);
}

NodeMap<double> betweenness(const CompactGraph& g, const BetweennessConfig& config) {
  const uint32_t n = g.node_count;
  Renumbered graph = renumber(Adjacency::both_directions(
      n, g.edges, [&](const CompactEdge& e) { return g.is_node(e.source) && g.is_node(e.target); }));
  const Adjacency& adj = graph.adj;

  // One partial total per block of sources, bounded to ~512 MB in all, and
  // to 64 blocks: fresh memory is slow to fault in, and 64 keep any pool
  // busy. The searches' working arrays are reused from block to block.
  const size_t max_blocks = std::max<size_t>(1, (size_t{64} << 20) / std::max<size_t>(n, 1));
  const size_t blocks = std::min(common::blocks_for(n, 64, 64), max_blocks);

  // With several blocks (the sums are then no longer one run's anyway), a
  // leaf is not searched from: its search would find what its anchor's
  // finds, one step further, so the anchor's dependencies count once more
  // for it, and the anchor lies on the paths from the leaf to every node of
  // the component but the two of them.
  std::vector<uint32_t> anchor;
  std::vector<double> weight;
  if (blocks > 1) {
    anchor = leaf_anchors(adj);
    weight.assign(n, 1.0);
    for (uint32_t v = 0; v < n; ++v) {
      if (anchor[v] != kNone) weight[anchor[v]] += 1.0;
    }
  }

  std::vector<std::vector<double>> partial(blocks);
  std::mutex idle_mu;
  std::vector<std::unique_ptr<Search>> idle;
  common::parallel_for(blocks, [&](size_t b) {
    if (common::cancel_requested()) return;
    std::unique_ptr<Search> search;
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        search = std::move(idle.back());
        idle.pop_back();
      }
    }
    if (!search) search = std::make_unique<Search>(n);
    auto [lo, hi] = common::block_range(n, blocks, b);
    std::vector<double>& into = partial[b];
    into.assign(n, 0.0);
    // Sources in their original order, so the sums are added as before.
    for (size_t s = lo; s < hi && !common::cancel_requested(); ++s) {
      const uint32_t source = graph.number[s];
      if (anchor.empty()) {
        search->run(adj, source, 1.0, into);
        continue;
      }
      if (anchor[source] != kNone) continue;
      const size_t reached = search->run(adj, source, weight[source], into);
      if (weight[source] > 1.0) into[source] += (weight[source] - 1.0) * static_cast<double>(reached - 2);
    }
    std::lock_guard lock(idle_mu);
    idle.push_back(std::move(search));
  });
  if (common::cancel_requested()) return {};  // the caller drops it
  std::vector<double> centrality(n, 0.0);
  for (uint32_t v = 0; v < n; ++v) {
    const uint32_t k = graph.number[v];
    double sum = partial[0][k];
    for (size_t b = 1; b < blocks; ++b) sum += partial[b][k];
    centrality[v] = sum;
  }
  if (config.normalized && n >= 3) {
    const double scale = static_cast<double>(uint64_t{n - 1} * uint64_t{n - 2});
    for (double& c : centrality) c /= scale;
  }

  NodeMap<double> result;
  result.keys = g.node_index();
  result.values = std::move(centrality);
  return result;
}

}  // namespace zudizid::algorithms
