// The sort behind the whole-graph edge join: each side comes out whole,
// sorted by (edge id, node), and cut into ranges that hold exactly the ids
// IdRanges puts there, at the edges of the cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <vector>

#include "graph/view/edge_id_sort.h"

namespace zudizid::graph::edge_sort {
namespace {

using End = ListedEnd<uint32_t>;

// A side holding `ends`, written in `parts` parts of about equal size.
ListedSide<uint32_t> side_of(const std::vector<End>& ends, size_t parts) {
  ListedSide<uint32_t> side;
  side.ends = common::HugeArray<End>(ends.size());
  std::copy(ends.begin(), ends.end(), side.ends.begin());
  // Part b runs from parts[b] to parts[b + 1], so there is one more bound than parts: 500 ends in
  // 3 parts give 0, 166, 333, 500. With no ends every bound is 0.
  for (size_t b = 0; b <= parts; ++b) side.parts.push_back(ends.size() * b / parts);
  for (const End& e : ends) side.bits.add(e.hi, e.lo);
  return side;
}

bool same(const End& a, const End& b) { return a.hi == b.hi && a.lo == b.lo && a.node == b.node; }

struct Case {
  const char* name;
  size_t per_side;
  size_t parts;
  // The id of the i-th end; both sides list the same ids (under other nodes).
  std::function<std::pair<uint64_t, uint64_t>(std::mt19937_64&, size_t)> id;
  // Expected number of ranges for both sides together: 500 ends a side make 1000, below 1024,
  // hence one range. Ids whose high word is (0..96) << 40 vary in seven bits, hence 128 ranges, of
  // which some stay empty.
  size_t ranges;
  // Whether the cut goes by the high word or the low one; left unset for the empty case, where it
  // is not checked.
  std::optional<bool> by_hi;
};

TEST(EdgeIdSort, SidesSortedByIdThenNodeRangeByRange) {
  auto random_id = [](std::mt19937_64& rng, size_t) { return std::pair{rng(), rng()}; };
  const Case cases[] = {
      {"empty", 0, 1, random_id, 1, std::nullopt},
      {"one range (under 1024 ends)", 500, 3, random_id, 1, true},
      {"256 ranges", 70'000, 7, random_id, 256, true},
      {"high word equal: cut by the low word", 70'000, 5,
       [](std::mt19937_64& rng, size_t) { return std::pair{uint64_t{0x1234}, rng()}; }, 256, false},
      {"only three low bits vary: eight ranges", 70'000, 4,
       [](std::mt19937_64& rng, size_t) { return std::pair{uint64_t{7}, uint64_t{0xab00} | (rng() & 7)}; }, 8,
       false},
      {"one id listed many times", 3'000, 2, [](std::mt19937_64&, size_t) { return std::pair{~uint64_t{0}, uint64_t{5}}; },
       1, false},
      {"ids listed more than once", 40'000, 6,
       [](std::mt19937_64& rng, size_t i) { return std::pair{(rng() % 97) << 40, uint64_t{i % 300}}; }, 128, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixed seed for each case, so a failure repeats with the same ends.
    std::mt19937_64 rng(42);
    std::vector<End> sources, targets;
    for (size_t i = 0; i < c.per_side; ++i) {
      const auto [hi, lo] = c.id(rng, i);
      // Nodes come from only 1000 values, so 3000 ends under one id must include exact duplicates,
      // and the sort has to keep them all.
      sources.push_back({hi, lo, static_cast<uint32_t>(rng() % 1000)});
      targets.push_back({hi, lo, static_cast<uint32_t>(rng() % 1000)});
    }
    ListedSide<uint32_t> src = side_of(sources, c.parts), tgt = side_of(targets, c.parts);
    // One cut is made from the bits of both sides, so range k holds the same ids on either side.
    const IdRanges ranges = IdRanges::of(src.bits, tgt.bits, sources.size() + targets.size());
    EXPECT_EQ(ranges.count(), c.ranges);
    if (c.by_hi) {
      EXPECT_EQ(ranges.by_hi, *c.by_hi);
    }
    // The plain vectors stay as the reference, since sort_side empties the side it is given.
    for (auto* side : {&sources, &targets}) {
      ListedSide<uint32_t>& input = side == &sources ? src : tgt;
      const SortedSide<uint32_t> sorted = sort_side(input, ranges);
      EXPECT_EQ(input.ends.size(), 0u) << "the input array is released";
      // Fatal on a mismatch, because the loop below reads starts[k + 1] up to the last range.
      ASSERT_EQ(sorted.starts.size(), ranges.count() + 1);
      EXPECT_EQ(sorted.starts.front(), 0u);
      ASSERT_EQ(sorted.starts.back(), side->size());
      for (size_t k = 0; k < ranges.count(); ++k) {
        // Equal neighbours are allowed: they are an empty range.
        ASSERT_LE(sorted.starts[k], sorted.starts[k + 1]);
        for (size_t i = sorted.starts[k]; i < sorted.starts[k + 1]; ++i) ASSERT_EQ(ranges.of(sorted.ends[i]), k) << i;
      }
      std::vector<End> want = *side;
      std::sort(want.begin(), want.end(), [](const End& a, const End& b) { return before(a, b); });
      ASSERT_TRUE(std::equal(want.begin(), want.end(), sorted.ends.begin(), sorted.ends.end(), same));
    }
  }
}

TEST(EdgeIdSort, IdWordsKeepTheBytesOrder) {
  Uuid::Bytes b{};
  // Sixteen different bytes, 0xf0 down to 0xe1, so any swapped byte or word shows in the values
  // below.
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xf0 - i);
  const Uuid id(b);
  const End e{word_at(id.bytes(), 0), word_at(id.bytes(), 8), 0};
  // The first byte is the most significant, so comparing hi, then lo, as numbers orders ids as
  // their bytes do.
  EXPECT_EQ(e.hi, 0xf0efeeedecebeae9u);
  EXPECT_EQ(e.lo, 0xe8e7e6e5e4e3e2e1u);
  EXPECT_EQ(id_of(e), id);
}

}  // namespace
}  // namespace zudizid::graph::edge_sort
