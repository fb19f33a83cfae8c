// Plain map-based transcriptions of the algorithms, step by step as their
// procedures are written (with the repairs the implementation makes: edges
// with an end that is no node are skipped where they would fail, Leiden keeps
// its best partition and carries its id counter). The implementations must
// agree with these bit for bit (betweenness to 1e-12).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/types.h"

namespace zudizid::algorithms::reference {

using Ids = std::vector<Uuid>;
using Edges = std::vector<EdgeEnds>;
// Iteration order of this map is unspecified, so steps whose result depends on order walk a
// vector, std::set or std::map instead. Sums taken in hash order add whole-number weights, where
// order makes no difference.
template <class T>
using Map = std::unordered_map<Uuid, T>;

// Power iteration: a pass computes new ranks purely from those of the previous pass, and the loop
// ends once the summed absolute change falls below tolerance or max_iterations is reached. With
// max_iterations 0 the uniform 1/n start is returned. Repeated edges count separately. Rank held
// by a node without outgoing edges is not passed on, so the ranks need not sum to 1.
inline Map<double> pagerank(const Ids& nodes, const Edges& edges, double damping, uint64_t max_iterations,
                            double tolerance, uint64_t* iterations_run = nullptr) {
  const double n = static_cast<double>(nodes.size());
  std::unordered_set<Uuid> is_node(nodes.begin(), nodes.end());
  Map<double> ranks;
  for (const Uuid& v : nodes) ranks[v] = 1.0 / n;
  Map<uint64_t> out_degree;
  Map<std::vector<Uuid>> incoming;
  for (const EdgeEnds& e : edges) {
    // A source outside nodes has no rank, and ranks.at(s) below would throw for it. An unknown
    // target still raises the out-degree, so the share sent there reaches no node.
    if (!is_node.count(e.source)) continue;
    out_degree[e.source] += 1;
    incoming[e.target].push_back(e.source);
  }
  if (iterations_run) *iterations_run = 0;
  if (max_iterations == 0) return ranks;
  const double base = (1.0 - damping) / n;
  for (uint64_t iteration = 1;; ++iteration) {
    if (iterations_run) *iterations_run = iteration;
    Map<double> next;
    double change = 0;
    for (const Uuid& v : nodes) {
      double sum = 0;
      auto in = incoming.find(v);
      if (in != incoming.end()) {
        // Shares are added in edge order. Floating-point addition is not associative, so another
        // order could change the last bits.
        for (const Uuid& s : in->second) {
          auto d = out_degree.find(s);
          sum += ranks.at(s) / (d == out_degree.end() ? 1.0 : static_cast<double>(d->second));
        }
      }
      double value = sum * damping + base;
      change += std::abs(value - ranks.at(v));
      next[v] = value;
    }
    ranks = std::move(next);
    if (change < tolerance) break;
    if (iteration == max_iterations) break;
  }
  return ranks;
}

// Ends that are not in nodes also get an entry in the result, because [] creates it. With both
// directions counted, a self-loop adds 2 to its node.
inline Map<double> degree(const Ids& nodes, const Edges& edges, int direction /*0 both, 1 in, 2 out*/,
                          bool normalized) {
  Map<double> d;
  for (const Uuid& v : nodes) d[v] = 0.0;
  for (const EdgeEnds& e : edges) {
    if (direction != 1) d[e.source] += 1.0;
    if (direction != 2) d[e.target] += 1.0;
  }
  // The divisor is n - 1, so degree 3 among 5 nodes gives 0.75. With fewer than two nodes it would
  // not be positive, and the raw counts are kept.
  if (normalized && nodes.size() >= 2) {
    for (auto& [id, v] : d) v /= static_cast<double>(static_cast<int64_t>(nodes.size()) - 1);
  }
  return d;
}

// The share of a node's neighbour pairs that are themselves joined, ignoring direction. The sets
// collapse repeated and reversed edges, and neighbours outside nodes take part too.
inline Map<double> clustering(const Ids& nodes, const Edges& edges) {
  Map<std::unordered_set<Uuid>> around;
  for (const EdgeEnds& e : edges) {
    around[e.source].insert(e.target);
    around[e.target].insert(e.source);
  }
  Map<double> c;
  for (const Uuid& v : nodes) {
    auto it = around.find(v);
    if (it == around.end() || it->second.size() < 2) {
      c[v] = 0.0;
      continue;
    }
    std::vector<Uuid> list(it->second.begin(), it->second.end());
    int32_t links = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = i + 1; j < list.size(); ++j) {
        // The [] lookup inserts nothing, since a neighbour received its own set when the edge was
        // read; the iterator therefore stays valid.
        if (around[list[i]].count(list[j])) ++links;
      }
    }
    const uint64_t k = list.size();
    // With 3 neighbours and 2 links among them this is 2 / 3. Here k is at least 2, so the divisor
    // is never zero.
    c[v] = static_cast<double>(links) / static_cast<double>(k * (k - 1) / 2);
  }
  return c;
}

// Brandes' algorithm on the undirected graph: a breadth-first search from each node counts
// shortest paths, then dependencies are summed back from the farthest nodes. Parallel edges count
// as separate paths.
inline Map<double> betweenness(const Ids& nodes, const Edges& edges, bool normalized) {
  std::unordered_set<Uuid> is_node(nodes.begin(), nodes.end());
  Map<double> centrality;
  for (const Uuid& v : nodes) centrality[v] = 0.0;
  Map<std::vector<Uuid>> adj;
  for (const EdgeEnds& e : edges) {
    // The search calls distance.at on neighbours, which would throw for an end that is not a node.
    if (!is_node.count(e.source) || !is_node.count(e.target)) continue;
    adj[e.source].push_back(e.target);
    adj[e.target].push_back(e.source);
  }
  for (const Uuid& s : nodes) {
    Map<double> sigma;
    Map<int32_t> distance;
    Map<std::vector<Uuid>> preds;
    for (const Uuid& v : nodes) {
      sigma[v] = 0.0;
      distance[v] = -1;
      preds[v];
    }
    sigma[s] = 1.0;
    distance[s] = 0;
    std::deque<Uuid> queue{s};
    std::vector<Uuid> stack;
    while (!queue.empty()) {
      Uuid v = queue.front();
      queue.pop_front();
      stack.push_back(v);
      auto it = adj.find(v);
      if (it == adj.end()) continue;
      for (const Uuid& w : it->second) {
        if (distance.at(w) < 0) {
          queue.push_back(w);
          distance[w] = distance.at(v) + 1;
        }
        // Tested apart from discovery, because w may be reached again from another node on the
        // same level; those paths must be added as well. Self-loops fail this test and have no
        // effect.
        if (distance.at(w) == distance.at(v) + 1) {
          sigma[w] += sigma.at(v);
          preds[w].push_back(v);
        }
      }
    }
    Map<double> delta;
    for (const Uuid& v : nodes) delta[v] = 0.0;
    // Popping the stack yields nodes by falling distance, so delta[w] is complete before it is
    // shared among the predecessors of w in proportion to their path counts.
    while (!stack.empty()) {
      Uuid w = stack.back();
      stack.pop_back();
      for (const Uuid& v : preds[w]) delta[v] = (delta[w] + 1.0) * (sigma[v] / sigma[w]) + delta[v];
      if (w != s) centrality[w] = centrality[w] + delta[w];
    }
  }
  // A pair is counted from both of its ends, so the divisor is (n - 1)(n - 2) without halving. On
  // the path a-b-c, b collects 1 from a and 1 from c, and 2 / (2 * 1) gives 1.0.
  if (normalized && nodes.size() >= 3) {
    const double scale = static_cast<double>(uint64_t{nodes.size() - 1} * uint64_t{nodes.size() - 2});
    for (auto& [id, v] : centrality) v /= scale;
  }
  return centrality;
}

// Weighted adjacency where every joined pair weighs 1.0 each way.
inline Map<Map<double>> unit_adjacency(const Edges& edges) {
  // Assigning rather than adding makes repeated and reversed edges count once. A self-loop leaves
  // a single entry of 1.0, and ends outside the node list get entries too.
  Map<Map<double>> adj;
  for (const EdgeEnds& e : edges) {
    adj[e.source][e.target] = 1.0;
    adj[e.target][e.source] = 1.0;
  }
  return adj;
}

// Maps ids to 0, 1, 2 and so on in ascending order of the old id: 3, 7 and 12 become 0, 1 and 2.
inline Map<uint64_t> renumber(const Map<uint64_t>& assignment) {
  std::set<uint64_t> distinct;
  for (const auto& [id, c] : assignment) distinct.insert(c);
  std::map<uint64_t, uint64_t> number;
  for (uint64_t c : distinct) number.emplace(c, number.size());
  Map<uint64_t> out;
  for (const auto& [id, c] : assignment) out[id] = number.at(c);
  return out;
}

// Modularity-based local moving on a single level, with no merging of communities into larger
// nodes. Nodes are sorted first, so the starting ids and the visiting order do not depend on the
// caller's order.
inline Map<uint64_t> community(Ids nodes, const Edges& edges, double resolution, uint64_t max_iterations,
                               double tolerance) {
  std::sort(nodes.begin(), nodes.end());
  Map<uint64_t> assignment;
  for (size_t i = 0; i < nodes.size(); ++i) assignment[nodes[i]] = i;
  Map<Map<double>> adj = unit_adjacency(edges);
  Map<double> degree;
  double total = 0;
  for (const auto& [v, around] : adj) {
    double d = 0;
    for (const auto& [w, weight] : around) d += weight;
    degree[v] = d;
    total += d;
  }
  if (max_iterations == 0 || nodes.empty()) return renumber(assignment);
  const double m = total * 0.5, two_m = m + m, two_m_sq = two_m * two_m;
  // Recomputed from the current assignment at each call, so moves made earlier in the same pass
  // are already included.
  auto sigma = [&](uint64_t c) {
    double s = 0;
    for (const auto& [x, cx] : assignment) {
      if (cx == c && degree.count(x)) s += degree.at(x);
    }
    return s;
  };
  for (uint64_t pass = 0; pass < max_iterations; ++pass) {
    bool moved = false;
    for (const Uuid& u : nodes) {
      const uint64_t cur = assignment.at(u);
      std::set<uint64_t> candidates{cur};
      auto it = adj.find(u);
      if (it != adj.end()) {
        for (const auto& [v, w] : it->second) {
          if (assignment.count(v)) candidates.insert(assignment.at(v));
        }
      }
      uint64_t best = cur;
      double best_gain = 0.0, best_terms = 0.0;
      // Candidates come in ascending order and only a strictly larger gain replaces the best, so
      // the lowest id wins a tie. A candidate other than cur exists only if u has adjacency, which
      // keeps it->second valid below and two_m above zero.
      for (uint64_t c : candidates) {
        if (c == cur) continue;
        const double k_i = degree.count(u) ? degree.at(u) : 0.0;
        double k_in_c = 0, k_in_cur = 0;
        for (const auto& [v, w] : it->second) {
          if (!assignment.count(v)) continue;
          if (assignment.at(v) == c) k_in_c += w;
          if (assignment.at(v) == cur) k_in_cur += w;
        }
        const double sigma_c = sigma(c), sigma_cur = sigma(cur);
        const double linked = (k_in_c - k_in_cur) / two_m;
        // sigma_cur still includes u, so adding k_i back leaves the degree of the others. For a
        // single edge between two lone nodes at resolution 1, linked is 1 / 2, expected is 1 * 1 /
        // 4, and the gain is 0.25.
        const double expected = ((sigma_c - sigma_cur + k_i) * resolution * k_i) / two_m_sq;
        const double gain = linked - expected;
        if (gain > best_gain) {
          best = c;
          best_gain = gain;
          best_terms = std::abs(linked) + std::abs(expected);
        }
      }
      // `tolerance` is relative to the terms of the gain.
      if (best_gain > tolerance * best_terms && best != cur) {
        assignment[u] = best;
        moved = true;
      }
    }
    if (!moved) break;
  }
  return renumber(assignment);
}

// Label propagation: a node takes the most frequent label among its distinct neighbours, and
// sweeps repeat until one changes nothing. Nodes keep the caller's order, which sets both the
// starting labels and who moves first.
inline Map<uint64_t> community_fast(const Ids& nodes, const Edges& edges) {
  std::unordered_set<Uuid> is_node(nodes.begin(), nodes.end());
  Map<std::vector<Uuid>> around;
  for (const Uuid& u : nodes) {
    std::vector<Uuid> list;
    for (const EdgeEnds& e : edges) {
      if (e.source == u && is_node.count(e.target)) list.push_back(e.target);
    }
    for (const EdgeEnds& e : edges) {
      if (e.target == u && is_node.count(e.source)) list.push_back(e.source);
    }
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    around[u] = list;
  }
  Map<uint64_t> labels;
  for (size_t i = 0; i < nodes.size(); ++i) labels[nodes[i]] = i;
  for (bool changed = true; changed;) {
    changed = false;
    for (const Uuid& u : nodes) {
      if (around[u].empty()) continue;
      std::map<uint64_t, uint64_t> tally;
      for (const Uuid& v : around[u]) ++tally[labels.at(v)];
      uint64_t best = 0, best_count = 0;
      for (const auto& [label, count] : tally) {
        // Labels ascend in the tally, so the strict comparison gives ties to the lowest label.
        if (count > best_count) {
          best = label;
          best_count = count;
        }
      }
      if (best != labels.at(u)) {
        labels[u] = best;  // seen at once by the nodes after u
        changed = true;
      }
    }
  }
  std::map<uint64_t, uint64_t> number;
  Map<uint64_t> out;
  for (const Uuid& u : nodes) {
    // Numbers follow first appearance along nodes, unlike renumber: labels 4, 4, 2 become 0, 0, 1.
    auto [it, fresh] = number.emplace(labels.at(u), number.size());
    out[u] = it->second;
  }
  return out;
}

// Leiden-style search on unit weights, scoring a partition as joined pairs minus gamma times
// possible pairs inside communities. Start with detect on a fresh object: it fills comm and size
// without emptying them, and the other methods rely on that state.
struct Leiden {
  double gamma = 0.1;
  uint64_t max_iterations = 10;
  double tolerance = 1e-9;

  Ids order;
  Map<Map<double>> adj;
  Map<uint64_t> comm;
  // Member count per community id. It must change together with comm; emptied communities stay
  // with count 0.
  std::map<uint64_t, uint64_t> size;
  // Next unused community id. It only grows during a run, so a new community cannot collide with
  // an existing one.
  uint64_t counter = 0;

  double weight_to_community(const Uuid& v, uint64_t c) const {
    double sum = 0;
    auto it = adj.find(v);
    if (it == adj.end()) return 0.0;
    for (const auto& [w, weight] : it->second) {
      // Skipping v itself lets the same sum serve for its own community and for one it might join.
      if (w == v) continue;
      auto cw = comm.find(w);
      if (cw != comm.end() && cw->second == c) sum += weight;
    }
    return sum;
  }

  // For a triangle held in one community with gamma 0.1, e and p are both 3, giving 3 - 0.3 = 2.7.
  // Self-loops are not counted.
  double quality() const {
    std::map<uint64_t, std::vector<Uuid>> members;
    for (const auto& [v, c] : comm) members[c].push_back(v);
    uint64_t e = 0, p = 0;
    for (const auto& [c, list] : members) {
      for (size_t i = 0; i < list.size(); ++i) {
        for (size_t j = i + 1; j < list.size(); ++j) {
          auto it = adj.find(list[i]);
          if (it != adj.end() && it->second.count(list[j])) ++e;
        }
      }
      p += list.size() * (list.size() - 1) / 2;
    }
    return static_cast<double>(e) - gamma * static_cast<double>(p);
  }

  bool local_moving() {
    bool any = false;
    for (bool moved = true; moved;) {
      moved = false;
      for (const Uuid& v : order) {
        const uint64_t h = comm.at(v);
        const double n_h = static_cast<double>(size.at(h));
        const double k_h = weight_to_community(v, h);
        auto it = adj.find(v);
        if (it == adj.end()) continue;
        std::set<uint64_t> candidates;
        for (const auto& [w, weight] : it->second) {
          auto cw = comm.find(w);
          if (cw != comm.end() && cw->second != h) candidates.insert(cw->second);
        }
        uint64_t best = h;
        double best_gain = tolerance;
        const double a = n_h - 1;
        for (uint64_t c : candidates) {
          const double n_c = static_cast<double>(size.at(c));
          // This equals the change in quality if v moves from h to c. Two joined single nodes give
          // (1 - 0) + 0.1 * (0 - 1) = 0.9. Since best_gain starts at tolerance, smaller gains
          // cause no move.
          const double gain = (weight_to_community(v, c) - k_h) + gamma * (a - n_c);
          if (gain > best_gain) {
            best = c;
            best_gain = gain;
          }
        }
        if (best != h) {
          size[h] -= 1;
          comm[v] = best;
          size[best] += 1;
          moved = any = true;
        }
      }
    }
    return any;
  }

  // Splits communities into better connected subsets. Members start alone under temporary ids and
  // may merge only inside their community; comm and size are written once the subsets are final.
  // Returns whether a community was split.
  bool refine() {
    std::map<uint64_t, Ids> groups;
    for (const Uuid& v : order) groups[comm.at(v)].push_back(v);
    bool changed = false;
    for (const auto& [c, members] : groups) {
      if (members.size() < 2) continue;
      const uint64_t base = counter;
      std::unordered_set<Uuid> is_member(members.begin(), members.end());
      Map<uint64_t> refined;
      std::map<uint64_t, uint64_t> rsize;
      std::map<uint64_t, double> rweight;
      for (size_t i = 0; i < members.size(); ++i) {
        refined[members[i]] = base + i;
        rsize[base + i] = 1;
        rweight[base + i] = 0.0;
      }
      counter = base + members.size();
      Map<double> internal;
      for (const Uuid& u : members) {
        double d = 0;
        auto it = adj.find(u);
        if (it != adj.end()) {
          for (const auto& [w, weight] : it->second) {
            if (w != u && is_member.count(w)) d += weight;
          }
        }
        internal[u] = d;
      }
      const double threshold = static_cast<double>(members.size() - 1) * gamma;
      for (const Uuid& v : members) {
        const uint64_t r = refined.at(v);
        // A node that others have already joined stays put, so merged subsets only grow.
        if (rsize.at(r) != 1) continue;
        // A node must be well enough tied to its community to merge: with 5 members and gamma 0.5
        // it needs internal weight of at least 4 * 0.5 = 2.
        if (threshold > internal.at(v)) continue;
        std::set<uint64_t> candidates;
        auto it = adj.find(v);
        if (it != adj.end()) {
          for (const auto& [w, weight] : it->second) {
            if (is_member.count(w) && refined.at(w) != r) candidates.insert(refined.at(w));
          }
        }
        std::optional<uint64_t> best;
        double best_gain = 0.0;
        auto weight_into = [&](uint64_t s) {
          double e = 0;
          if (it == adj.end()) return e;
          for (const auto& [w, weight] : it->second) {
            if (is_member.count(w) && refined.at(w) == s) e += weight;
          }
          return e;
        };
        for (uint64_t s : candidates) {
          const double n_s = static_cast<double>(rsize.at(s));
          const double w_s = rweight.at(s);
          double t_s = 0;
          for (const Uuid& x : members) {
            if (refined.at(x) == s) t_s += internal.at(x);
          }
          // t_s counts edges inside s twice, so subtracting 2 * w_s leaves the weight from s to
          // the rest of the community. The subset is skipped if that is below gamma times the
          // number of pairs across the cut.
          if ((static_cast<double>(members.size()) - n_s) * (gamma * n_s) > t_s - 2.0 * w_s) continue;
          // v leaves a subset of its own, so nothing is lost there and the gain is only what
          // joining s brings.
          const double gain = weight_into(s) - gamma * n_s;
          if (gain > best_gain) {
            best = s;
            best_gain = gain;
          }
        }
        if (best) {
          // Measured before refined[v] changes, so rweight grows by exactly the edges between v
          // and the old subset.
          const double e = weight_into(*best);
          refined[v] = *best;
          rsize[*best] += 1;
          rweight[*best] += e;
          rsize[r] -= 1;
        }
      }
      std::set<uint64_t> distinct;
      for (const Uuid& v : members) distinct.insert(refined.at(v));
      // The members merged back into one subset, so the community keeps its id and size.
      if (distinct.size() == 1) continue;
      changed = true;
      if (distinct.size() == members.size()) {
        for (const Uuid& v : members) {
          comm[v] = refined.at(v);
          size[refined.at(v)] = 1;
        }
        size[c] -= members.size();
        continue;
      }
      std::map<uint64_t, uint64_t> target;
      // The right side is evaluated before target[s] is inserted, so the lowest subset finds the
      // map empty and keeps c. With subsets 11 and 13 and counter 14, 11 maps to c and 13 to 14.
      for (uint64_t s : distinct) target[s] = target.empty() ? c : counter++;
      size[c] = 0;
      for (const Uuid& v : members) {
        comm[v] = target.at(refined.at(v));
        size[comm[v]] += 1;
      }
    }
    return changed;
  }

  Map<uint64_t> detect(Ids nodes, const Edges& edges) {
    if (nodes.empty()) return {};
    adj = unit_adjacency(edges);
    std::sort(nodes.begin(), nodes.end());
    order = nodes;
    for (size_t i = 0; i < order.size(); ++i) {
      comm[order[i]] = i;
      size[i] = 1;
    }
    counter = order.size();
    Map<uint64_t> best = comm;
    std::optional<double> best_h;
    auto consider = [&] {
      double h = quality();
      // The latest partition is not assumed to be the best one; on equal quality the later one
      // wins.
      if (!best_h || h >= *best_h) {
        best = comm;
        best_h = h;
      }
    };
    for (uint64_t it = 1; it <= max_iterations; ++it) {
      bool moved = local_moving();
      consider();
      bool changed = refine();
      consider();
      if (!moved && !changed) break;
    }
    return renumber(best);
  }
};

// Breadth-first search along edge direction, counting hops. Equal ends give 0 even if no edge
// mentions them, and an unreachable target gives nullopt.
inline std::optional<double> shortest_distance(const Edges& edges, const Uuid& s, const Uuid& t) {
  if (s == t) return 0.0;
  Map<std::vector<Uuid>> adj;
  for (const EdgeEnds& e : edges) adj[e.source].push_back(e.target);
  std::unordered_set<Uuid> visited{s};
  Map<Uuid> pred;
  std::deque<Uuid> queue{s};
  while (!queue.empty()) {
    Uuid u = queue.front();
    queue.pop_front();
    if (u == t) {
      size_t hops = 0;
      for (Uuid v = t; v != s; v = pred.at(v)) ++hops;
      return static_cast<double>(hops);
    }
    auto it = adj.find(u);
    if (it == adj.end()) continue;
    for (const Uuid& v : it->second) {
      // Marking on entry to the queue fixes the first predecessor found, which lies on a shortest
      // path, and queues a node only once.
      if (visited.insert(v).second) {
        pred[v] = u;
        queue.push_back(v);
      }
    }
  }
  return std::nullopt;
}

}  // namespace zudizid::algorithms::reference
