// SortedIds against std::set: the same ids, ascending, through single
// inserts and erases, sorted batches (with repeats and ids already there),
// and the block splits and removals they cause; membership agrees too.
#include "state/sorted_ids.h"

#include "state/label_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace zudizid::graph {
namespace {

// Ids drawn from a small range, so that inserts meet present ids and
// erases meet absent ones.
Uuid small_id(std::uint32_t n) {
  Uuid::Bytes b{};
  b[12] = static_cast<std::uint8_t>(n >> 24);
  b[13] = static_cast<std::uint8_t>(n >> 16);
  b[14] = static_cast<std::uint8_t>(n >> 8);
  b[15] = static_cast<std::uint8_t>(n);
  return Uuid(b);
}

std::vector<Uuid> listed(const SortedIds& ids) {
  std::vector<Uuid> out;
  ids.append_to(out);
  return out;
}

TEST(SortedIds, MatchesAnOrderedSet) {
  struct Case {
    const char* name;
    std::uint32_t range;  // ids drawn from [0, range)
    std::size_t batch;    // largest sorted batch
    int erase_percent;    // share of steps that erase
  };
  const Case cases[] = {
      {"singles, few ids", 50, 1, 40},
      {"batches into many blocks", 20000, 300, 20},
      {"batches far over a block", 5000, 3 * SortedIds::kMaxBlock, 10},
      {"erases empty blocks", 2000, 600, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::uint32_t> pick(0, c.range - 1);
    std::uniform_int_distribution<std::size_t> length(1, c.batch);
    SortedIds ids;
    std::set<Uuid> want;
    for (int step = 0; step < 400; ++step) {
      if (static_cast<int>(rng() % 100) < c.erase_percent) {
        const Uuid id = small_id(pick(rng));
        ids.erase(id);
        want.erase(id);
      } else if (c.batch == 1) {
        const Uuid id = small_id(pick(rng));
        ids.insert(id);
        want.insert(id);
      } else {
        std::vector<Uuid> batch(length(rng));
        for (Uuid& id : batch) id = small_id(pick(rng));
        std::sort(batch.begin(), batch.end());
        ids.insert_sorted(batch);
        want.insert(batch.begin(), batch.end());
      }
      ASSERT_EQ(ids.size(), want.size()) << "step " << step;
    }
    EXPECT_EQ(listed(ids), std::vector<Uuid>(want.begin(), want.end()));
    for (std::uint32_t n = 0; n < std::min<std::uint32_t>(c.range, 3000); ++n)
      ASSERT_EQ(ids.contains(small_id(n)), want.contains(small_id(n))) << n;
    // Erasing everything leaves an empty set that takes ids again.
    for (const Uuid& id : want) ids.erase(id);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(listed(ids).empty());
    EXPECT_FALSE(ids.contains(small_id(2)));
    ids.insert_sorted(std::vector<Uuid>{small_id(2), small_id(2), small_id(3)});
    EXPECT_EQ(listed(ids), (std::vector<Uuid>{small_id(2), small_id(3)}));
  }
}

// LabelMap::lists: whether an id is listed, under a label or any, and no
// answer while not loaded or past the labels it probes without one.
TEST(LabelMapLists, AnswersWhileLoaded) {
  LabelMap map;
  EXPECT_EQ(map.lists(small_id(1), std::nullopt), std::nullopt);
  EXPECT_EQ(map.lists(small_id(1), "A"), std::nullopt);
  map.assign(LabelMap::Lists{{{"A", {small_id(1), small_id(4)}}, {"B", {small_id(2)}}}, false});
  struct Case {
    std::uint32_t id;
    std::optional<std::string_view> label;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {1, "A", true}, {4, "A", true}, {2, "A", false}, {2, "B", true}, {3, std::nullopt, false},
      {2, std::nullopt, true}, {1, "C", false}, {0, std::nullopt, false},
  };
  for (const Case& c : cases) EXPECT_EQ(map.lists(small_id(c.id), c.label), c.want) << c.id;
  for (std::uint32_t l = 0; l < LabelMap::kMaxProbedLabels; ++l) map.add("L" + std::to_string(l), small_id(100 + l));
  EXPECT_EQ(map.lists(small_id(2), std::nullopt), std::nullopt);
  EXPECT_EQ(map.lists(small_id(2), "B"), true);
}

}  // namespace
}  // namespace zudizid::graph
