// Small graphs for the algorithm tests: ids whose byte order is their number
// order, so "a < b" reads as id(1) < id(2).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/types.h"

namespace zudizid::algorithms::testing {

inline Uuid id(int n) {
  Uuid::Bytes b{};
  b[0] = 0x5c;
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

inline std::vector<Uuid> ids(std::initializer_list<int> ns) {
  std::vector<Uuid> out;
  for (int n : ns) out.push_back(id(n));
  return out;
}

inline std::vector<EdgeEnds> edges(std::initializer_list<std::pair<int, int>> pairs) {
  std::vector<EdgeEnds> out;
  for (auto [s, t] : pairs) out.push_back({id(s), id(t)});
  return out;
}

template <class T>
T value(const NodeMap<T>& m, int n) {
  const T* v = m.find(id(n));
  EXPECT_NE(v, nullptr) << "no entry for " << n;
  return v ? *v : T{};
}

// Modularity (resolution 1) of the partition `community_of(id)` gives the
// nodes, weighed as the modularity detector weighs the graph: every joined
// pair 1.0 each way, a self-loop 1.0 once; an edge end that is no node adds
// to the total weight and belongs to no community.
// A graph without edges scores 0.
template <class CommunityOf>
double modularity(std::span<const Uuid> nodes, std::span<const EdgeEnds> e, CommunityOf community_of) {
  std::set<Uuid> is_node(nodes.begin(), nodes.end());
  std::set<std::pair<Uuid, Uuid>> pairs;
  for (const EdgeEnds& x : e) pairs.insert(std::minmax(x.source, x.target));
  std::map<Uuid, double> degree;
  std::map<uint64_t, double> inside, total;
  double two_m = 0;
  for (const auto& [a, b] : pairs) {
    const double weight = a == b ? 1.0 : 2.0;
    degree[a] += weight / 2;
    degree[b] += weight / 2;
    two_m += weight;
    if (is_node.count(a) && is_node.count(b) && community_of(a) == community_of(b)) {
      inside[community_of(a)] += weight;
    }
  }
  if (two_m == 0) return 0;  // no edges: every partition scores 0
  for (const Uuid& v : is_node) total[community_of(v)] += degree[v];
  double q = 0;
  for (auto [c, t] : total) q += inside[c] / two_m - (t / two_m) * (t / two_m);
  return q;
}

// `r` holds one entry for each distinct id of `nodes` and nothing else, its
// numbers dense from 0.
inline void expect_partition(std::span<const Uuid> nodes, const NodeMap<uint64_t>& r, const std::string& what) {
  std::set<Uuid> distinct(nodes.begin(), nodes.end());
  EXPECT_EQ(r.size(), distinct.size()) << what;
  std::set<uint64_t> numbers;
  for (const Uuid& v : distinct) {
    const uint64_t* c = r.find(v);
    ASSERT_NE(c, nullptr) << what;
    numbers.insert(*c);
  }
  EXPECT_EQ(numbers.size(), numbers.empty() ? 0 : *numbers.rbegin() + 1) << what << ": numbers not dense";
}

}  // namespace zudizid::algorithms::testing
