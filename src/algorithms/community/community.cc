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

  // The nodes are rows 0 .. n - 1 of `adj`; a larger v is no node.
  static CommunityLinks build(const Adjacency& adj, uint32_t n, const std::vector<uint64_t>& dense, uint32_t count) {
    CommunityLinks out;
    out.offsets.assign(count + 1, 0);
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t v : adj.row(u)) {
        if (v < n && dense[v] != dense[u]) ++out.offsets[dense[u] + 1];
      }
    }
    for (uint32_t s = 0; s < count; ++s) out.offsets[s + 1] += out.offsets[s];
    std::vector<uint32_t> raw(out.offsets[count]);
    std::vector<uint64_t> fill(out.offsets.begin(), out.offsets.end() - 1);
    for (uint32_t u = 0; u < n; ++u) {
      for (uint32_t v : adj.row(u)) {
        if (v < n && dense[v] != dense[u]) raw[fill[dense[u]]++] = static_cast<uint32_t>(dense[v]);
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
bool merge_communities(const Adjacency& adj, uint32_t n, const std::vector<double>& degree, double two_m,
                       std::vector<uint64_t>& assignment, const CommunityConfig& config) {
  const std::vector<uint64_t> dense = dense_numbers(assignment, n);
  uint32_t count = 0;
  for (uint64_t d : dense) count = std::max(count, static_cast<uint32_t>(d + 1));
  std::vector<double> weight(count, 0.0);
  for (uint32_t v = 0; v < n; ++v) weight[dense[v]] += degree[v];
  const CommunityLinks links = CommunityLinks::build(adj, n, dense, count);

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

struct Degrees {
  std::vector<double> of;  // the size of each row's neighbour set
  double two_m = 0;        // their sum
};

Degrees degrees_of(const Adjacency& adj) {
  Degrees d;
  d.of.resize(adj.rows());
  for (uint32_t v = 0; v < adj.rows(); ++v) {
    d.of[v] = static_cast<double>(adj.degree(v));
    d.two_m += d.of[v];
  }
  return d;
}

// Local moving of the nodes in `order`, then the aggregation steps, from
// the partition `assignment` (numbers below n) of the nodes 0 .. n - 1 of
// `adj` (rows from n on are ends that are no node), each node weighing
// degree[v] out of a total of two_m. Only links between nodes 0 .. n - 1
// count as links.
void optimise(const Adjacency& adj, uint32_t n, std::span<const uint32_t> order, const std::vector<double>& degree,
              double two_m, std::vector<uint64_t>& assignment, const CommunityConfig& config) {
  if (config.max_iterations == 0 || n == 0) return;
  // sigma[c]: the degrees of the nodes in community c.
  std::vector<double> sigma(n, 0.0);
  for (uint32_t v = 0; v < n; ++v) sigma[assignment[v]] += degree[v];

  GainChooser chooser(n, two_m, config);
  // A self-loop counts towards the node's own community (k_in_cur).
  move_items(order, assignment, degree, sigma, chooser, config, [&](uint32_t u, GainChooser& c) {
    for (uint32_t v : adj.row(u)) {
      if (v < n) c.tally(assignment[v], 1.0);
    }
  });
  // Aggregation steps until one merges nothing: each merge leaves fewer
  // communities, so there are fewer steps than communities; capped like
  // the passes.
  for (uint64_t step = 0; config.merge_communities && step < config.max_iterations; ++step) {
    if (common::cancel_requested() || !merge_communities(adj, n, degree, two_m, assignment, config)) break;
  }
}

// Splits every community of `assignment` into its connected parts over the
// links of `adj` between nodes (rows 0 .. n - 1); each part takes the
// smallest position among its members as its number.
void split_unlinked(const Adjacency& adj, uint32_t n, std::vector<uint64_t>& assignment) {
  constexpr uint32_t kUnseen = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> part(n, kUnseen);
  std::vector<uint32_t> pending;
  for (uint32_t start = 0; start < n; ++start) {
    if (part[start] != kUnseen) continue;
    part[start] = start;
    pending.assign(1, start);
    while (!pending.empty()) {
      const uint32_t u = pending.back();
      pending.pop_back();
      for (uint32_t v : adj.row(u)) {
        if (v < n && part[v] == kUnseen && assignment[v] == assignment[u]) {
          part[v] = start;
          pending.push_back(v);
        }
      }
    }
  }
  for (uint32_t v = 0; v < n; ++v) assignment[v] = part[v];
}

// Tries each community of `assignment` (numbered by their smallest
// member, as split_unlinked leaves them) apart: its members start alone
// and are optimised over the links inside it, with the whole graph's
// degrees and total. Modularity is a sum of one term per community,
//   inside_c / 2m - (degrees_c / 2m)^2
// (inside_c: the links from members to members, a self-loop once), so a
// community is replaced by its parts exactly when their terms add up to
// more than its own beyond rounding, and each replacement raises
// modularity. A part is numbered by its smallest member.
void split_communities(const Adjacency& adj, uint32_t n, const Degrees& d, std::vector<uint64_t>& assignment,
                       const CommunityConfig& config) {
  // The members of each community in position order: members[at[c] .. at[c + 1]).
  std::vector<uint32_t> at(n + 1, 0);
  for (uint32_t v = 0; v < n; ++v) ++at[assignment[v] + 1];
  for (uint32_t c = 0; c < n; ++c) at[c + 1] += at[c];
  std::vector<uint32_t> members(n);
  {
    std::vector<uint32_t> fill(at.begin(), at.end() - 1);
    for (uint32_t v = 0; v < n; ++v) members[fill[assignment[v]]++] = v;
  }
  constexpr uint32_t kOutside = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> local(n, kOutside);
  const double two_m = d.two_m;
  auto term = [two_m](double inside, double degrees) {
    return inside / two_m - (degrees / two_m) * (degrees / two_m);
  };
  for (uint32_t c = 0; c < n && !common::cancel_requested(); ++c) {
    const std::span<const uint32_t> group(members.data() + at[c], at[c + 1] - at[c]);
    if (group.size() < 2) continue;
    for (uint32_t i = 0; i < group.size(); ++i) local[group[i]] = i;
    // The links inside the community on local numbers; positions keep their
    // order, so the rows stay sorted.
    Adjacency inner;
    inner.offsets.assign(group.size() + 1, 0);
    std::vector<double> degree(group.size());
    double inside = 0, degrees = 0;
    for (uint32_t i = 0; i < group.size(); ++i) {
      for (uint32_t v : adj.row(group[i])) {
        if (v < n && local[v] != kOutside) inner.targets.push_back(local[v]);
      }
      inner.offsets[i + 1] = inner.targets.size();
      degree[i] = d.of[group[i]];
      degrees += degree[i];
    }
    inside = static_cast<double>(inner.targets.size());
    std::vector<uint64_t> parts(group.size());
    std::vector<uint32_t> order(group.size());
    for (uint32_t i = 0; i < group.size(); ++i) parts[i] = order[i] = i;
    optimise(inner, static_cast<uint32_t>(group.size()), order, degree, two_m, parts, config);

    // The parts' terms against the community's own.
    std::vector<double> part_inside(group.size(), 0.0), part_degrees(group.size(), 0.0);
    for (uint32_t i = 0; i < group.size(); ++i) {
      part_degrees[parts[i]] += degree[i];
      for (uint32_t j : inner.row(i)) {
        if (parts[j] == parts[i]) part_inside[parts[i]] += 1.0;
      }
    }
    double split = 0, scale = 0;
    for (uint32_t p = 0; p < group.size(); ++p) {
      if (part_degrees[p] == 0 && part_inside[p] == 0) continue;
      split += term(part_inside[p], part_degrees[p]);
      scale += std::abs(term(part_inside[p], part_degrees[p]));
    }
    const double whole = term(inside, degrees);
    if (gains_beyond_rounding(split - whole, scale + std::abs(whole), config.tolerance)) {
      // A part's smallest member comes first in `group`.
      constexpr uint64_t kUnnamed = std::numeric_limits<uint64_t>::max();
      std::vector<uint64_t> name(group.size(), kUnnamed);
      for (uint32_t i = 0; i < group.size(); ++i) {
        if (name[parts[i]] == kUnnamed) name[parts[i]] = group[i];
        assignment[group[i]] = name[parts[i]];
      }
    }
    for (uint32_t v : group) local[v] = kOutside;
  }
}

}  // namespace

NodeMap<uint64_t> detect_communities(const CompactGraph& g, const CommunityConfig& config) {
  const uint32_t n = g.node_count;
  Adjacency adj = Adjacency::both_directions(g.index.size(), g.edges);
  adj.sort_unique();

  const std::vector<uint32_t> order = g.nodes_by_id();
  std::vector<uint64_t> assignment(n);
  for (uint32_t i = 0; i < n; ++i) assignment[order[i]] = i;
  const Degrees d = degrees_of(adj);
  optimise(adj, n, order, d.of, d.two_m, assignment, config);

  NodeMap<uint64_t> result;
  result.values = dense_numbers(assignment, n);
  result.keys = g.node_index();
  return result;
}

void improve_partition(const Adjacency& around, std::vector<uint64_t>& community, const CommunityConfig& config) {
  const uint32_t n = static_cast<uint32_t>(community.size());
  if (n == 0) return;
  std::vector<uint32_t> order(n);
  for (uint32_t v = 0; v < n; ++v) order[v] = v;
  const Degrees d = degrees_of(around);
  if (d.two_m == 0) return;  // no links: every partition scores 0
  split_unlinked(around, n, community);
  split_communities(around, n, d, community, config);
  optimise(around, n, order, d.of, d.two_m, community, config);
  split_unlinked(around, n, community);
}

}  // namespace zudizid::algorithms::community
