// SortedIds against std::set: the same ids, ascending, through single
// inserts and erases, sorted batches (with repeats and ids already there),
// and the block splits and removals they cause.
#include "graph/sorted_ids.h"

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
    // Erasing everything leaves an empty set that takes ids again.
    for (const Uuid& id : want) ids.erase(id);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(listed(ids).empty());
    ids.insert_sorted(std::vector<Uuid>{small_id(2), small_id(2), small_id(3)});
    EXPECT_EQ(listed(ids), (std::vector<Uuid>{small_id(2), small_id(3)}));
  }
}

}  // namespace
}  // namespace zudizid::graph
