#include "algorithms/community/community.h"

#include "common/cancel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zudizid::algorithms::community {

std::vector<uint64_t> dense_numbers(const std::vector<uint64_t>& community, uint64_t bound) {
  constexpr uint64_t kUnused = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> number(bound, kUnused);
  for (uint64_t c : community) number[c] = 0;
  uint64_t next = 0;
  for (uint64_t& slot : number) {
    if (slot != kUnused) slot = next++;
  }
  std::vector<uint64_t> out(community.size());
  for (size_t i = 0; i < community.size(); ++i) out[i] = number[community[i]];
  return out;
}

NodeMap<uint64_t> detect_communities(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges,
                                     const CommunityConfig& config) {
  return detect_communities(CompactGraph::build(nodes, edges), config);
}

namespace {

// Chooses moves by modularity gain for one level: the items (nodes, or whole
// communities) carry a degree, sigma[c] holds the degrees of community c's
// items. For each visited item the caller tallies its links into the
// communities around it; choose() then names the community of highest gain,
// or `cur` when no gain is positive beyond rounding, and clears the tally.
class GainChooser {
 public:
  GainChooser(size_t communities, double two_m, const CommunityConfig& config)
      : links_(communities, 0.0), two_m_(two_m), two_m_sq_(two_m * two_m), config_(config) {}

  void tally(uint64_t c, double weight) {
    if (links_[c] == 0.0) candidates_.push_back(c);
    links_[c] += weight;
  }

  // `k_i` is the item's degree; sigma[cur] includes it.
  uint64_t choose(uint64_t cur, double k_i, const std::vector<double>& sigma) {
    std::sort(candidates_.begin(), candidates_.end());
    const double k_in_cur = links_[cur];
    const double sigma_cur = sigma[cur];
    uint64_t best = cur;
    double best_gain = 0.0;
    double best_scale = 0.0;
    for (uint64_t c : candidates_) {
      if (c == cur) continue;
      const double linked = (links_[c] - k_in_cur) / two_m_;
      const double expected = ((sigma[c] - sigma_cur + k_i) * config_.resolution * k_i) / two_m_sq_;
      const double gain = linked - expected;
      if (gain > best_gain) {
        best = c;
        best_gain = gain;
        best_scale = std::abs(linked) + std::abs(expected);
      }
    }
    for (uint64_t c : candidates_) links_[c] = 0.0;
    candidates_.clear();
    return gains_beyond_rounding(best_gain, best_scale, config_.tolerance) ? best : cur;
  }

 private:
  std::vector<double> links_;  // per community: weight from the visited item
  std::vector<uint64_t> candidates_;
  const double two_m_;
  const double two_m_sq_;
  const CommunityConfig& config_;
};

// Passes over `order` until one moves nothing (at most max_iterations):
// tally_links(item, chooser) tallies the item's links by community, then the
// item joins the chosen community, seen at once by later items. Returns
// whether any item moved.
template <class Order, class TallyLinks>
bool move_items(const Order& order, std::vector<uint64_t>& community, const std::vector<double>& degree,
                std::vector<double>& sigma, GainChooser& chooser, const CommunityConfig& config,
                TallyLinks tally_links) {
  bool any = false;
  for (uint64_t pass = 0; pass < config.max_iterations; ++pass) {
    bool moved = false;
    for (uint32_t item : order) {
      if (common::cancel_requested()) return any;
      tally_links(item, chooser);
      const uint64_t cur = community[item];
      const uint64_t best = chooser.choose(cur, degree[item], sigma);
      if (best != cur) {
        sigma[cur] -= degree[item];
        sigma[best] += degree[item];
        community[item] = best;
        moved = any = true;
      }
    }
    if (!moved) break;
  }
  return any;
}

// Weighted links between the communities of `dense` (per node, numbers
// below `count`): row s lists each other community t joined to s's members
// with the number of joined pairs; links inside a community are left out.
struct CommunityLinks {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> targets;
  std::vector<double> weights;

  static CommunityLinks build(const CompactGraph& g, const Adjacency& adj, const std::vector<uint64_t>& dense,
                              uint32_t count) {
    CommunityLinks out;
    out.offsets.assign(count + 1, 0);
    for (uint32_t u = 0; u < g.node_count; ++u) {
      for (uint32_t v : adj.row(u)) {
        if (g.is_node(v) && dense[v] != dense[u]) ++out.offsets[dense[u] + 1];
      }
    }
    for (uint32_t s = 0; s < count; ++s) out.offsets[s + 1] += out.offsets[s];
    std::vector<uint32_t> raw(out.offsets[count]);
    std::vector<uint64_t> fill(out.offsets.begin(), out.offsets.end() - 1);
    for (uint32_t u = 0; u < g.node_count; ++u) {
      for (uint32_t v : adj.row(u)) {
        if (g.is_node(v) && dense[v] != dense[u]) raw[fill[dense[u]]++] = static_cast<uint32_t>(dense[v]);
      }
    }
    // Each row's repeats become one entry with their count: slot[t] is where
    // t's weight stands in the row being merged.
    constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
    std::vector<uint64_t> slot(count, kNone);
    out.targets.reserve(raw.size());
    out.weights.reserve(raw.size());
    uint64_t kept = 0;
    for (uint32_t s = 0; s < count; ++s) {
      const uint64_t row_start = kept;
      for (uint64_t i = out.offsets[s]; i < out.offsets[s + 1]; ++i) {
        const uint32_t t = raw[i];
        if (slot[t] == kNone) {
          slot[t] = kept++;
          out.targets.push_back(t);
          out.weights.push_back(0.0);
        }
        out.weights[slot[t]] += 1.0;
      }
      for (uint64_t i = row_start; i < kept; ++i) slot[out.targets[i]] = kNone;
      out.offsets[s] = row_start;
    }
    out.offsets[count] = kept;
    return out;
  }
};

// One aggregation step after local moving: each community of `assignment`
// becomes one item whose degree is its sigma, and whole communities move by
// the same gain (links inside the moving community go with it). Every move
// raises modularity, so the result is at least as good as the input
// partition. The nodes then take their community's new number, one of the
// numbers held. Returns whether any community moved.
bool merge_communities(const CompactGraph& g, const Adjacency& adj, const std::vector<double>& degree,
                       double two_m, std::vector<uint64_t>& assignment, const CommunityConfig& config) {
  const uint32_t n = g.node_count;
  const std::vector<uint64_t> dense = dense_numbers(assignment, n);
  uint32_t count = 0;
  for (uint64_t d : dense) count = std::max(count, static_cast<uint32_t>(d + 1));
  std::vector<double> weight(count, 0.0);
  for (uint32_t v = 0; v < n; ++v) weight[dense[v]] += degree[v];
  const CommunityLinks links = CommunityLinks::build(g, adj, dense, count);

  // Community s starts alone, under its own number; visited in ascending
  // number, which is the order of the numbers held before.
  std::vector<uint64_t> community(count);
  std::vector<uint32_t> order(count);
  for (uint32_t s = 0; s < count; ++s) community[s] = order[s] = s;
  std::vector<double> sigma = weight;
  GainChooser chooser(count, two_m, config);
  const bool moved = move_items(order, community, weight, sigma, chooser, config, [&](uint32_t s, GainChooser& c) {
    for (uint64_t i = links.offsets[s]; i < links.offsets[s + 1]; ++i) {
      c.tally(community[links.targets[i]], links.weights[i]);
    }
  });
  for (uint32_t v = 0; v < n; ++v) assignment[v] = community[dense[v]];
  return moved;
}

}  // namespace

NodeMap<uint64_t> detect_communities(const CompactGraph& g, const CommunityConfig& config) {
  const uint32_t n = g.node_count;
  Adjacency adj = Adjacency::both_directions(g.index.size(), g.edges);
  adj.sort_unique();

  const std::vector<uint32_t> order = g.nodes_by_id();
  std::vector<uint64_t> assignment(n);
  for (uint32_t i = 0; i < n; ++i) assignment[order[i]] = i;

  // degree[v] = size of v's neighbour set; W = the sum of all degrees.
  std::vector<double> degree(adj.rows());
  double total_weight = 0;
  for (uint32_t v = 0; v < adj.rows(); ++v) {
    degree[v] = static_cast<double>(adj.degree(v));
    total_weight += degree[v];
  }
  // sigma[c]: the degrees of the nodes in community c.
  std::vector<double> sigma(n, 0.0);
  for (uint32_t v = 0; v < n; ++v) sigma[assignment[v]] += degree[v];

  if (config.max_iterations > 0 && n > 0) {
    const double two_m = total_weight;
    GainChooser chooser(n, two_m, config);
    // A self-loop counts towards the node's own community (k_in_cur).
    move_items(order, assignment, degree, sigma, chooser, config, [&](uint32_t u, GainChooser& c) {
      for (uint32_t v : adj.row(u)) {
        if (g.is_node(v)) c.tally(assignment[v], 1.0);
      }
    });
    // Aggregation steps until one merges nothing: each merge leaves fewer
    // communities, so there are fewer steps than communities; capped like
    // the passes.
    for (uint64_t step = 0; config.merge_communities && step < config.max_iterations; ++step) {
      if (common::cancel_requested() || !merge_communities(g, adj, degree, two_m, assignment, config)) break;
    }
  }

  NodeMap<uint64_t> result;
  result.values = dense_numbers(assignment, n);
  result.keys = g.node_index();
  return result;
}

}  // namespace zudizid::algorithms::community
