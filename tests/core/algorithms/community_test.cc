// The three community detectors on the small graphs whose partitions are
// known by hand, and Leiden's refinement on given partitions.
#include "algorithms/community/community.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "algorithm_fixture.h"
#include "algorithms/community/leiden.h"
#include "query/executor/aggregations/label_propagation.h"

namespace zudizid::algorithms::community {
namespace {

using query::zql::executor::aggregations::label_propagation;
using testing::edges;
using testing::expect_partition;
using testing::id;
using testing::ids;
using testing::modularity;
using testing::value;

using Expected = std::vector<std::pair<int, uint64_t>>;

struct PartitionCase {
  const char* name;
  std::vector<Uuid> nodes;
  std::vector<EdgeEnds> edges;
  Expected expected;
};

template <size_t N, class Detect>
void expect_partitions(const PartitionCase (&cases)[N], Detect detect) {
  for (const PartitionCase& c : cases) {
    NodeMap<uint64_t> r = detect(c.nodes, c.edges);
    EXPECT_EQ(r.size(), c.expected.size()) << c.name;
    for (auto [n, want] : c.expected) EXPECT_EQ(value(r, n), want) << c.name << " node " << n;
  }
}

// Two triangles {1, 2, 3} and {4, 5, 6} joined by 3-4.
const std::vector<EdgeEnds> kTwoTriangles = edges({{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 5}, {5, 6}, {6, 4}});

TEST(Community, LocalMovingPartitions) {
  const PartitionCase cases[] = {
      {"no edges: rank of the id", ids({3, 1, 2}), {}, {{1, 0}, {2, 1}, {3, 2}}},
      {"one edge", ids({1, 2}), edges({{1, 2}}), {{1, 0}, {2, 0}}},
      {"parallel and opposite edges", ids({2, 1}), edges({{1, 2}, {2, 1}, {1, 2}}), {{1, 0}, {2, 0}}},
      {"path", ids({1, 2, 3}), edges({{1, 2}, {2, 3}}), {{1, 0}, {2, 0}, {3, 0}}},
      {"two triangles", ids({6, 5, 4, 3, 2, 1}), kTwoTriangles, {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}}},
      {"self-loop alone", ids({1, 2}), edges({{1, 1}}), {{1, 0}, {2, 1}}},
      {"edge to a non-node", ids({1, 2}), edges({{1, 9}}), {{1, 0}, {2, 1}}},
      {"no nodes", {}, edges({{1, 2}}), {}},
  };
  expect_partitions(cases, [](auto& n, auto& e) { return detect_communities(n, e, {}); });
}

TEST(CommunityFast, LabelPropagationPartitions) {
  const PartitionCase cases[] = {
      {"no edges: input position", ids({2, 1, 3}), {}, {{2, 0}, {1, 1}, {3, 2}}},
      // 1 takes 2's label, which 2 then keeps.
      {"one edge", ids({1, 2}), edges({{1, 2}}), {{1, 0}, {2, 0}}},
      {"path", ids({1, 2, 3}), edges({{1, 2}, {2, 3}}), {{1, 0}, {2, 0}, {3, 0}}},
      // The centre takes the first leaf's label and the other leaves follow
      // it; updated together, centre and leaves would only trade labels.
      {"star", ids({1, 2, 3, 4}), edges({{1, 2}, {1, 3}, {4, 1}}), {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"star, centre last", ids({2, 3, 4, 1}), edges({{1, 2}, {1, 3}, {4, 1}}), {{2, 0}, {3, 0}, {4, 0}, {1, 0}}},
      // 4 sees 3's new label once among three equal counts: the smallest wins.
      {"two triangles", ids({1, 2, 3, 4, 5, 6}), kTwoTriangles, {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}}},
      // 3 now holds the far side's label once against its own twice.
      {"two triangles, far side first", ids({4, 5, 6, 1, 2, 3}), kTwoTriangles,
       {{4, 0}, {5, 0}, {6, 0}, {1, 1}, {2, 1}, {3, 1}}},
      {"triangle", ids({1, 2, 3}), edges({{1, 2}, {2, 3}, {3, 1}}), {{1, 0}, {2, 0}, {3, 0}}},
      {"self-loop and an edge", ids({1, 2}), edges({{1, 1}, {1, 2}}), {{1, 0}, {2, 0}}},
      {"edges leaving the list", ids({1, 2}), edges({{1, 9}, {9, 2}, {8, 1}}), {{1, 0}, {2, 1}}},
      // 1-2 and 3-4 apart: two communities.
      {"two pairs", ids({1, 3, 2, 4}), edges({{1, 2}, {3, 4}}), {{1, 0}, {3, 1}, {2, 0}, {4, 1}}},
  };
  expect_partitions(cases, [](auto& n, auto& e) {
    return label_propagation(n, e, query::zql::executor::aggregations::Refine::None);
  });
}

// The refined partitions: where propagation already found the best split
// they stay; the two triangles it joined come apart.
TEST(CommunityFast, RefinedPartitions) {
  const PartitionCase cases[] = {
      {"no edges: input position", ids({2, 1, 3}), {}, {{2, 0}, {1, 1}, {3, 2}}},
      {"one edge", ids({1, 2}), edges({{1, 2}}), {{1, 0}, {2, 0}}},
      {"path", ids({1, 2, 3}), edges({{1, 2}, {2, 3}}), {{1, 0}, {2, 0}, {3, 0}}},
      {"star", ids({1, 2, 3, 4}), edges({{1, 2}, {1, 3}, {4, 1}}), {{1, 0}, {2, 0}, {3, 0}, {4, 0}}},
      {"two triangles", ids({1, 2, 3, 4, 5, 6}), kTwoTriangles, {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}}},
      {"two triangles, far side first", ids({4, 5, 6, 1, 2, 3}), kTwoTriangles,
       {{4, 0}, {5, 0}, {6, 0}, {1, 1}, {2, 1}, {3, 1}}},
      {"triangle", ids({1, 2, 3}), edges({{1, 2}, {2, 3}, {3, 1}}), {{1, 0}, {2, 0}, {3, 0}}},
      {"self-loop and an edge", ids({1, 2}), edges({{1, 1}, {1, 2}}), {{1, 0}, {2, 0}}},
      {"edges leaving the list", ids({1, 2}), edges({{1, 9}, {9, 2}, {8, 1}}), {{1, 0}, {2, 1}}},
      {"two pairs", ids({1, 3, 2, 4}), edges({{1, 2}, {3, 4}}), {{1, 0}, {3, 1}, {2, 0}, {4, 1}}},
      {"no nodes", {}, edges({{1, 2}}), {}},
  };
  expect_partitions(cases, [](auto& n, auto& e) { return label_propagation(n, e); });
}

TEST(Leiden, DetectPartitions) {
  const PartitionCase cases[] = {
      {"no edges: rank of the id", ids({3, 1, 2}), {}, {{1, 0}, {2, 1}, {3, 2}}},
      {"one edge", ids({1, 2}), edges({{1, 2}}), {{1, 0}, {2, 0}}},
      {"parallel and opposite edges", ids({1, 2}), edges({{1, 2}, {2, 1}, {2, 1}}), {{1, 0}, {2, 0}}},
      {"triangle", ids({1, 2, 3}), edges({{1, 2}, {2, 3}, {3, 1}}), {{1, 0}, {2, 0}, {3, 0}}},
      {"self-loop alone", ids({1, 2}), edges({{1, 1}}), {{1, 0}, {2, 1}}},
      {"edge to a non-node", ids({1, 2}), edges({{1, 9}}), {{1, 0}, {2, 1}}},
      // 2 is joined to 1 and 3 alike: it goes to the smaller community id.
      {"equal gains", ids({1, 2, 3}), edges({{2, 1}, {2, 3}}), {{1, 0}, {2, 0}, {3, 0}}},
      {"no nodes", {}, edges({{1, 2}}), {}},
  };
  expect_partitions(cases, [](auto& n, auto& e) { return LeidenCommunity{}.detect(n, e); });
}

// Cliques of `size` nodes, numbered from 1, clique k joined to clique k+1 by
// one edge.
std::vector<EdgeEnds> joined_cliques(int cliques, int size) {
  std::vector<EdgeEnds> out;
  for (int k = 0; k < cliques; ++k) {
    int first = 1 + k * size;
    for (int a = first; a < first + size; ++a) {
      for (int b = a + 1; b < first + size; ++b) out.push_back({id(a), id(b)});
    }
    if (k + 1 < cliques) out.push_back({id(first + size - 1), id(first + size)});
  }
  return out;
}

TEST(Leiden, FindsJoinedCliques) {
  for (int size : {4, 6, 9}) {
    std::vector<Uuid> nodes;
    for (int v = 1; v <= 5 * size; ++v) nodes.push_back(id(v));
    auto r = LeidenCommunity{}.detect(nodes, joined_cliques(5, size));
    for (int v = 1; v <= 5 * size; ++v) EXPECT_EQ(value(r, v), static_cast<uint64_t>((v - 1) / size)) << size;
  }
}

// The number n of id(n).
int number(const Uuid& u) { return u.bytes()[14] << 8 | u.bytes()[15]; }

// Local moving on a ring of cliques finds the cliques however many links the
// graph has: its gains are of order 1/2m, and only rounding may stop a move.
TEST(Community, RingOfCliquesGivesTheCliques) {
  constexpr int kSize = 12;
  for (int cliques : {10, 100}) {
    std::vector<EdgeEnds> e = joined_cliques(cliques, kSize);
    e.push_back({id(cliques * kSize), id(1)});  // close the ring
    std::vector<Uuid> nodes;
    for (int v = 1; v <= cliques * kSize; ++v) nodes.push_back(id(v));
    auto r = detect_communities(nodes, e, {});
    std::set<uint64_t> numbers;
    for (int v = 1; v <= cliques * kSize; ++v) {
      numbers.insert(value(r, v));
      EXPECT_EQ(value(r, v), value(r, (v - 1) / kSize * kSize + 1)) << cliques << " node " << v;
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(cliques));
    auto found = [&](const Uuid& u) { return *r.find(u); };
    auto planted = [](const Uuid& u) { return static_cast<uint64_t>((number(u) - 1) / kSize); };
    EXPECT_NEAR(modularity(nodes, e, found), modularity(nodes, e, planted), 1e-9) << cliques;
  }
}

// Moving whole communities after local moving keeps a valid partition and
// never lowers modularity, and some of these graphs it raises.
TEST(Community, MergingCommunitiesNeverLowersModularity) {
  auto range = [](int from, int to) {
    std::vector<Uuid> out;
    for (int v = from; v <= to; ++v) out.push_back(id(v));
    return out;
  };
  std::vector<EdgeEnds> ring = joined_cliques(8, 5);
  ring.push_back({id(40), id(1)});
  std::vector<EdgeEnds> star;
  for (int leaf = 2; leaf <= 30; ++leaf) star.push_back({id(1), id(leaf)});
  std::vector<EdgeEnds> loops = edges({{1, 1}, {2, 2}, {1, 2}, {3, 4}, {4, 4}, {2, 3}, {5, 5}});
  // Pairs 1-2, 3-4, ... each joined to hub 21.
  std::vector<EdgeEnds> pairs_and_hub;
  for (int a = 1; a < 20; a += 2) {
    pairs_and_hub.push_back({id(a), id(a + 1)});
    pairs_and_hub.push_back({id(a), id(21)});
    pairs_and_hub.push_back({id(a + 1), id(21)});
  }
  // Random graphs: sparse ones leave local moving short of what merging finds.
  std::mt19937_64 rng(7);
  std::vector<std::vector<EdgeEnds>> random;
  for (int g = 0; g < 20; ++g) {
    std::vector<EdgeEnds> e;
    for (int k = 0; k < 60 + g * 10; ++k) {
      e.push_back({id(1 + static_cast<int>(rng() % 80)), id(1 + static_cast<int>(rng() % 80))});
    }
    random.push_back(std::move(e));
  }
  struct Case {
    std::string name;
    std::vector<Uuid> nodes;
    std::vector<EdgeEnds> edges;
  };
  std::vector<Case> cases = {
      {"two cliques joined by an edge", range(1, 10), joined_cliques(2, 5)},
      {"ring of cliques", range(1, 40), ring},
      {"star", range(1, 30), star},
      {"isolated nodes", range(1, 6), edges({{1, 2}})},
      {"self-loops", range(1, 6), loops},
      {"pairs around a hub", range(1, 21), pairs_and_hub},
      {"edges to non-nodes", range(1, 4), edges({{1, 2}, {2, 9}, {3, 9}, {3, 4}, {4, 8}})},
  };
  for (size_t g = 0; g < random.size(); ++g) cases.push_back({"random " + std::to_string(g), range(1, 80), random[g]});

  CommunityConfig local;
  local.merge_communities = false;
  bool merged_somewhere = false;
  for (const Case& c : cases) {
    NodeMap<uint64_t> before = detect_communities(c.nodes, c.edges, local);
    NodeMap<uint64_t> after = detect_communities(c.nodes, c.edges, {});
    expect_partition(c.nodes, after, c.name);
    const double q_before = modularity(c.nodes, c.edges, [&](const Uuid& u) { return *before.find(u); });
    const double q_after = modularity(c.nodes, c.edges, [&](const Uuid& u) { return *after.find(u); });
    EXPECT_GE(q_after, q_before - 1e-12) << c.name;
    // Merging only joins communities: nodes together before stay together.
    for (const Uuid& a : c.nodes) {
      for (const Uuid& b : c.nodes) {
        if (*before.find(a) == *before.find(b)) {
          EXPECT_EQ(*after.find(a), *after.find(b)) << c.name;
        }
      }
    }
    if (q_after > q_before + 1e-12) merged_somewhere = true;
  }
  EXPECT_TRUE(merged_somewhere) << "no case exercised a merge";

  // Cases whose partitions are known: the joined cliques stay apart and
  // every isolated node alone.
  NodeMap<uint64_t> cliques = detect_communities(range(1, 10), joined_cliques(2, 5), {});
  for (int v = 1; v <= 10; ++v) EXPECT_EQ(value(cliques, v), v <= 5 ? 0u : 1u) << "two cliques, node " << v;
  NodeMap<uint64_t> isolated = detect_communities(range(1, 6), edges({{1, 2}}), {});
  for (int v = 3; v <= 6; ++v) EXPECT_EQ(value(isolated, v), static_cast<uint64_t>(v - 2)) << "isolated node " << v;
}

// community_fast's refinement after label propagation: a valid partition,
// every community connected, modularity no lower than propagation's alone,
// and higher where propagation let one label spread over joined groups.
TEST(CommunityFast, RefinementNeverLowersModularity) {
  auto range = [](int from, int to) {
    std::vector<Uuid> out;
    for (int v = from; v <= to; ++v) out.push_back(id(v));
    return out;
  };
  auto reversed = [](std::vector<Uuid> v) {
    std::reverse(v.begin(), v.end());
    return v;
  };
  // Two triangles: propagation in this order joins them, and no single
  // node's move gains, so the refinement keeps the one community.
  std::vector<EdgeEnds> ring = joined_cliques(8, 5);
  ring.push_back({id(40), id(1)});
  // Hubs 1..3, each with leaves, the hubs joined in a path: the labels of
  // the first hub's leaves spread over the whole graph.
  std::vector<EdgeEnds> hubs = edges({{1, 2}, {2, 3}});
  for (int leaf = 4; leaf <= 33; ++leaf) hubs.push_back({id(1 + (leaf - 4) / 10), id(leaf)});
  std::mt19937_64 rng(11);
  std::vector<std::vector<EdgeEnds>> random;
  for (int g = 0; g < 20; ++g) {
    std::vector<EdgeEnds> e;
    for (int k = 0; k < 60 + g * 10; ++k) {
      e.push_back({id(1 + static_cast<int>(rng() % 80)), id(1 + static_cast<int>(rng() % 80))});
    }
    random.push_back(std::move(e));
  }
  struct Case {
    std::string name;
    std::vector<Uuid> nodes;
    std::vector<EdgeEnds> edges;
    bool giant;  // propagation alone puts every node of the case in one community
  };
  std::vector<Case> cases = {
      {"two triangles", range(1, 6), kTwoTriangles, true},
      {"ring of cliques", range(1, 40), ring, true},
      {"ring of cliques, reversed", reversed(range(1, 40)), ring, false},
      {"hubs with leaves", range(1, 33), hubs, true},
      {"self-loops and isolated nodes", range(1, 6), edges({{1, 1}, {1, 2}, {3, 4}, {4, 4}}), false},
      {"edges leaving the list", range(1, 4), edges({{1, 2}, {2, 9}, {3, 9}, {3, 4}, {4, 8}}), false},
  };
  for (size_t g = 0; g < random.size(); ++g) {
    cases.push_back({"random " + std::to_string(g), range(1, 80), random[g], false});
  }

  bool raised_a_giant = false;
  for (const Case& c : cases) {
    NodeMap<uint64_t> before = label_propagation(c.nodes, c.edges, query::zql::executor::aggregations::Refine::None);
    NodeMap<uint64_t> after = label_propagation(c.nodes, c.edges);
    expect_partition(c.nodes, after, c.name);
    // Modularity over the links between listed nodes: the graph both work on.
    std::set<Uuid> listed(c.nodes.begin(), c.nodes.end());
    std::vector<EdgeEnds> inside;
    for (const EdgeEnds& e : c.edges) {
      if (listed.count(e.source) && listed.count(e.target)) inside.push_back(e);
    }
    const double q_before = modularity(c.nodes, inside, [&](const Uuid& u) { return *before.find(u); });
    const double q_after = modularity(c.nodes, inside, [&](const Uuid& u) { return *after.find(u); });
    EXPECT_GE(q_after, q_before - 1e-12) << c.name;
    if (c.giant) {
      std::set<uint64_t> numbers;
      for (const Uuid& u : c.nodes) numbers.insert(*before.find(u));
      EXPECT_EQ(numbers.size(), 1u) << c.name << ": propagation alone no longer makes one community";
      if (q_after > q_before + 1e-12) raised_a_giant = true;
    }
    // Every community is connected: a walk over links inside it from its
    // first member reaches all its members.
    std::map<uint64_t, std::set<Uuid>> members;
    for (const Uuid& u : c.nodes) members[*after.find(u)].insert(u);
    for (const auto& [number, group] : members) {
      std::set<Uuid> reached{*group.begin()};
      for (bool grew = true; grew;) {
        grew = false;
        for (const EdgeEnds& e : inside) {
          if (group.count(e.source) && group.count(e.target) && reached.count(e.source) != reached.count(e.target)) {
            reached.insert(e.source);
            reached.insert(e.target);
            grew = true;
          }
        }
      }
      EXPECT_EQ(reached.size(), group.size()) << c.name << ": community " << number << " is not connected";
    }
  }
  EXPECT_TRUE(raised_a_giant) << "no giant community was refined";

  // The ring's cliques come back, numbered along the list.
  NodeMap<uint64_t> cliques = label_propagation(range(1, 40), ring);
  for (int v = 1; v <= 40; ++v) EXPECT_EQ(value(cliques, v), static_cast<uint64_t>((v - 1) / 5)) << "ring, node " << v;
}

// Sets `partition` (node number -> community id, sizes kept) on a fresh state.
LeidenState with_partition(std::vector<Uuid> nodes, std::vector<EdgeEnds> e, const std::map<int, uint64_t>& partition) {
  LeidenState s = LeidenState::start(nodes, e);
  for (auto [n, c] : partition) s.move(s.graph.index.find(id(n)), c);
  return s;
}

uint64_t community_of(const LeidenState& s, int n) { return s.community[s.graph.index.find(id(n))]; }

TEST(LeidenRefine, KeepsWellConnectedCommunities) {
  struct Case {
    const char* name;
    std::vector<EdgeEnds> edges;
  };
  const Case cases[] = {
      {"pair", edges({{1, 2}})},
      {"triangle", edges({{1, 2}, {2, 3}, {3, 1}})},
      {"path a-b-c", edges({{1, 2}, {2, 3}})},
  };
  for (const Case& c : cases) {
    // Nodes 1..3 in community 0; node 4 alone.
    LeidenState s = with_partition(ids({1, 2, 3, 4}), c.edges, {{2, 0}, {3, 0}});
    if (c.edges.size() == 1) s.move(s.graph.index.find(id(3)), 2);
    const auto before = s.community;
    EXPECT_FALSE(LeidenCommunity::refine(s, 0.1)) << c.name;
    EXPECT_EQ(s.community, before) << c.name;
  }
  LeidenState singletons = LeidenState::start(ids({1, 2, 3}), edges({{1, 2}}));
  EXPECT_FALSE(LeidenCommunity::refine(singletons, 0.1));
}

TEST(LeidenRefine, DissolvesAStar) {
  // Hub 1 with leaves 2..12, all in community 0.
  std::vector<Uuid> nodes;
  std::vector<EdgeEnds> e;
  std::map<int, uint64_t> partition;
  for (int v = 1; v <= 12; ++v) {
    nodes.push_back(id(v));
    partition[v] = 0;
    if (v > 1) e.push_back({id(1), id(v)});
  }
  LeidenState s = with_partition(nodes, e, partition);
  EXPECT_TRUE(LeidenCommunity::refine(s, 0.1));
  for (int v = 1; v <= 12; ++v) EXPECT_EQ(community_of(s, v), 12u + (v - 1)) << v;
  EXPECT_EQ(s.size[0], 0u);
  EXPECT_EQ(s.next_id, 24u);
}

TEST(LeidenRefine, SplitsTwoPairs) {
  // a < b < c < d with a-b and c-d, all in community 0.
  LeidenState s = with_partition(ids({1, 2, 3, 4}), edges({{1, 2}, {3, 4}}), {{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  EXPECT_TRUE(LeidenCommunity::refine(s, 0.1));
  // Starting ids 4..7; {a, b} keeps 0, {c, d} gets the fresh id 8.
  EXPECT_EQ(community_of(s, 1), 0u);
  EXPECT_EQ(community_of(s, 2), 0u);
  EXPECT_EQ(community_of(s, 3), 8u);
  EXPECT_EQ(community_of(s, 4), 8u);
  EXPECT_EQ(s.size[0], 2u);
  EXPECT_EQ(s.size[8], 2u);
  // The counter carries on: a second refinement hands out ids from 9.
  s.move(s.graph.index.find(id(3)), 0);
  s.move(s.graph.index.find(id(4)), 0);
  EXPECT_TRUE(LeidenCommunity::refine(s, 0.1));
  EXPECT_EQ(community_of(s, 3), 13u);
}

// Six planted groups of 15-30 nodes: dense inside, sparse between.
struct Planted {
  std::vector<Uuid> nodes;
  std::vector<EdgeEnds> edges;
};

Planted planted_groups(uint32_t seed) {
  std::mt19937 rng(seed);
  Planted p;
  std::vector<int> group;
  for (int g = 0; g < 6; ++g) {
    int size = std::uniform_int_distribution<int>(15, 30)(rng);
    for (int i = 0; i < size; ++i) group.push_back(g);
  }
  for (size_t v = 0; v < group.size(); ++v) {
    Uuid::Bytes b;
    for (uint8_t& byte : b) byte = static_cast<uint8_t>(rng());
    p.nodes.push_back(Uuid(b));
  }
  std::bernoulli_distribution inside(0.3), across(0.01);
  for (size_t a = 0; a < group.size(); ++a) {
    for (size_t b = a + 1; b < group.size(); ++b) {
      if (group[a] == group[b] ? inside(rng) : across(rng)) p.edges.push_back({p.nodes[a], p.nodes[b]});
    }
  }
  return p;
}

TEST(Leiden, NeverScoresBelowItsFirstLocalMovingPhase) {
  const LeidenCommunity leiden;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    Planted p = planted_groups(seed);
    LeidenState first = LeidenState::start(p.nodes, p.edges);
    leiden.move_nodes(first);
    const double first_h = first.quality(leiden.gamma);

    auto result = leiden.detect(p.nodes, p.edges);
    LeidenState final_state = LeidenState::start(p.nodes, p.edges);
    for (uint32_t v = 0; v < final_state.node_count(); ++v) {
      final_state.move(v, *result.find(final_state.graph.index.id(v)) + final_state.node_count());
    }
    EXPECT_GE(final_state.quality(leiden.gamma), first_h) << "seed " << seed;
  }
}

}  // namespace
}  // namespace zudizid::algorithms::community
