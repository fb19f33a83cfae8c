#include "algorithms/community/leiden.h"

#include <algorithm>

#include "algorithms/community/community.h"
#include "common/cancel.h"
#include "common/huge_array.h"

namespace zudizid::algorithms::community {

LeidenState LeidenState::start(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges) {
  return start(CompactGraph::build(nodes, edges));
}

LeidenState LeidenState::start(CompactGraph graph) {
  LeidenState s;
  s.graph = std::move(graph);
  s.adjacency = Adjacency::both_directions(s.graph.index.size(), s.graph.edges);
  s.adjacency.sort_unique();
  s.order = s.graph.nodes_by_id();
  const uint32_t n = s.graph.node_count;
  s.community.resize(n);
  for (uint32_t i = 0; i < n; ++i) s.community[s.order[i]] = i;
  s.size.assign(n, 1);
  s.next_id = n;
  return s;
}

void LeidenState::move(uint32_t v, uint64_t c) {
  --size[community[v]];
  if (c >= size.size()) size.resize(c + 1, 0);
  ++size[c];
  community[v] = c;
}

void LeidenState::renumber_densely() {
  constexpr uint64_t kUnused = UINT64_MAX;
  std::vector<uint64_t> number(size.size(), kUnused);
  std::vector<uint64_t> sizes;
  for (uint64_t c = 0; c < size.size(); ++c) {
    if (size[c] == 0) continue;
    number[c] = sizes.size();
    sizes.push_back(size[c]);
  }
  for (uint64_t& c : community) c = number[c];
  size = std::move(sizes);
  next_id = size.size();
}

double LeidenState::quality(double gamma) const {
  // Counted without a branch: whether a neighbour shares v's community is
  // a coin toss.
  uint64_t internal_pairs = 0;
  const uint32_t n = graph.node_count;
  for (uint32_t v = 0; v < n; ++v) {
    const uint64_t own = community[v];
    for (uint32_t w : adjacency.row(v)) {
      const bool same = community[std::min(w, n - 1)] == own;
      internal_pairs += static_cast<uint64_t>((w > v) & graph.is_node(w) & same);
    }
  }
  uint64_t member_pairs = 0;
  for (uint64_t n : size) member_pairs += n * (n - (n > 0 ? 1 : 0)) / 2;
  return static_cast<double>(internal_pairs) - gamma * static_cast<double>(member_pairs);
}

namespace {

// One local-moving phase (LeidenCommunity::move_nodes) with community ids
// held as `Id`, which holds every id below the size table's length. The
// phase works on its own copy of the ids, written back at the end, and
// counts weights as integers: every pair weighs 1.0, so a count converted
// to double is exactly the sum of weights, and every gain is what it would
// be on doubles. Narrower ids and counts keep the arrays read at random
// (a neighbour's community, the weight towards it) in a nearer cache.
template <class Id>
bool move_phase(LeidenState& state, double gamma, double tolerance) {
  const auto& g = state.graph;
  const uint32_t n = g.node_count;
  std::vector<Id> community(state.community.begin(), state.community.end());
  // Sizes count nodes: they fit the width of a node position.
  std::vector<uint32_t> size(state.size.begin(), state.size.end());
  std::vector<uint32_t> weight(size.size(), 0);
  std::vector<Id> touched;
  // A visit that moves nothing is repeated only once a community it looked
  // at (its own or a candidate) has changed size since: until then every
  // term of every gain is what it was, so the visit would again move
  // nothing. `moves` counts the moves of this phase; changed_at[c] is the
  // count at c's last change; a settled node keeps the count at its visit
  // and the communities it looked at, in the room its adjacency row gives
  // (one more for its own). Should the count reach kUnsettled, the record
  // starts afresh with every node unsettled: a visit it would have skipped
  // is then made, and moves nothing.
  constexpr uint32_t kUnsettled = UINT32_MAX;
  uint32_t moves = 0;
  std::vector<uint32_t> changed_at(size.size(), 0);
  std::vector<uint32_t> settled_at(n, kUnsettled);
  common::HugeArray<Id> looked(state.adjacency.targets.size() + n);  // written before read
  std::vector<uint32_t> looked_count(n, 0);
  auto still_settled = [&](uint32_t v) {
    if (settled_at[v] == kUnsettled) return false;
    if (settled_at[v] == moves) return true;  // nothing moved since
    const Id* at = looked.data() + state.adjacency.offsets[v] + v;
    for (uint32_t i = 0; i < looked_count[v]; ++i) {
      if (changed_at[at[i]] > settled_at[v]) return false;
    }
    return true;
  };
  bool moved_any = false;
  for (bool moved = true; moved && !common::cancel_requested();) {
    moved = false;
    for (uint32_t v : state.order) {
      auto around = state.adjacency.row(v);
      if (around.empty()) continue;
      if (still_settled(v)) continue;
      const Id h = community[v];
      // weight[c] = w(v, c): the weight from v to the other members of c.
      // A community is listed at its first count, without a branch: the
      // slot past the list is written always and kept only then.
      if (touched.size() < around.size() + 1) touched.resize(around.size() + 1);
      size_t listed = 0;
      for (uint32_t w : around) {
        if (w == v || !g.is_node(w)) continue;
        const Id c = community[w];
        touched[listed] = c;
        listed += weight[c] == 0;
        ++weight[c];
      }
      const std::span<const Id> candidates(touched.data(), listed);
      const double k_h = static_cast<double>(weight[h]);
      const double a = static_cast<double>(size[h] - 1);
      // The first of the highest gains in ascending id: the highest gain,
      // the smallest id among equal ones, in any order of the candidates.
      Id best = h;
      double best_gain = tolerance;
      for (Id c : candidates) {
        if (c == h) continue;
        const double n_c = static_cast<double>(size[c]);
        const double gain = (static_cast<double>(weight[c]) - k_h) + gamma * (a - n_c);
        if (gain > best_gain || (best != h && gain == best_gain && c < best)) {
          best = c;
          best_gain = gain;
        }
      }
      for (Id c : candidates) weight[c] = 0;
      if (best != h) {
        --size[h];
        ++size[best];
        community[v] = best;
        if (moves == kUnsettled - 1) {
          std::fill(changed_at.begin(), changed_at.end(), 0);
          std::fill(settled_at.begin(), settled_at.end(), kUnsettled);
          moves = 0;
        }
        ++moves;
        changed_at[h] = changed_at[best] = moves;
        settled_at[v] = kUnsettled;
        moved = true;
        moved_any = true;
      } else {
        Id* at = looked.data() + state.adjacency.offsets[v] + v;
        at[0] = h;
        std::copy(candidates.begin(), candidates.end(), at + 1);
        looked_count[v] = static_cast<uint32_t>(candidates.size() + 1);
        settled_at[v] = moves;
      }
    }
  }
  std::copy(community.begin(), community.end(), state.community.begin());
  std::copy(size.begin(), size.end(), state.size.begin());
  return moved_any;
}

}  // namespace

bool LeidenCommunity::move_nodes(LeidenState& state) const {
  // A move goes to a neighbour's community: no id reaches the size table's
  // length.
  if (state.size.size() <= UINT32_MAX) return move_phase<uint32_t>(state, gamma, tolerance);
  return move_phase<uint64_t>(state, gamma, tolerance);
}

NodeMap<uint64_t> LeidenCommunity::detect(std::span<const Uuid> nodes, std::span<const EdgeEnds> edges) const {
  if (nodes.empty()) return {};
  return detect(CompactGraph::build(nodes, edges));
}

NodeMap<uint64_t> LeidenCommunity::detect(CompactGraph graph) const {
  NodeMap<uint64_t> result;
  if (graph.node_count == 0) return result;
  LeidenState state = LeidenState::start(std::move(graph));
  std::vector<uint64_t> best = state.community;
  uint64_t best_bound = state.size.size();  // above every id in `best`
  bool have_best = false;
  double best_quality = 0;
  auto consider = [&] {
    double h = state.quality(gamma);
    if (!have_best || h >= best_quality) {
      best = state.community;
      best_bound = std::max<uint64_t>(state.next_id, state.size.size());
      best_quality = h;
      have_best = true;
    }
  };
  for (uint64_t iteration = 1; iteration <= max_iterations && !common::cancel_requested(); ++iteration) {
    bool moved = move_nodes(state);
    consider();
    bool changed = refine(state, gamma);
    if (changed) state.renumber_densely();
    consider();
    if (!moved && !changed) break;
  }
  result.values = dense_numbers(best, best_bound);
  result.keys = state.graph.take_node_index();
  return result;
}

}  // namespace zudizid::algorithms::community
