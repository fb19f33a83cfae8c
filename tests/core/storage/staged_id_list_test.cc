// StagedIdList against a plain vector doing the same: erase drops every
// occurrence and keeps the order of the rest, add_once appends what is not
// listed. Long lists are indexed, and erases on them leave marked places
// that later reads, adds and the table's growth must all see through.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory_resource>
#include <random>
#include <vector>

#include "storage/write_set.h"

namespace zudizid::storage {
namespace {

using common::Uuid;

Uuid id(int n) {
  Uuid::Bytes b{};
  b[0] = 0x7a;
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

TEST(StagedIdList, ErasesAndAddsAsAVectorWould) {
  struct Case {
    const char* name;
    int start;       // ids 0..start-1 listed first
    int duplicated;  // of those, the first ones listed twice (as a stored list may hold them)
    int range;       // ids drawn from 0..range-1
    int steps;
    double erase_share;
  } cases[] = {
      {"short list, scanned", 10, 2, 20, 200, 0.5},
      {"long list, emptied by erases", 600, 0, 600, 1500, 0.9},
      {"long list with duplicates", 300, 40, 400, 2000, 0.5},
      {"grows past its table while erasing", 40, 5, 3000, 4000, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pmr::monotonic_buffer_resource arena;
    StagedIdList list(&arena);
    std::vector<Uuid> model;
    for (int i = 0; i < c.start; ++i) model.push_back(id(i));
    for (int i = 0; i < c.duplicated; ++i) model.push_back(id(i));
    list.assign(model);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pick(0, c.range - 1);
    std::bernoulli_distribution erasing(c.erase_share);
    for (int step = 0; step < c.steps; ++step) {
      const Uuid x = id(pick(rng));
      const bool listed = std::find(model.begin(), model.end(), x) != model.end();
      ASSERT_EQ(list.contains(x), listed) << "step " << step;
      if (erasing(rng)) {
        ASSERT_EQ(list.erase(x), listed) << "step " << step;
        std::erase(model, x);
      } else {
        ASSERT_EQ(list.add_once(x), !listed) << "step " << step;
        if (!listed) model.push_back(x);
      }
      ASSERT_EQ(list.empty(), model.empty()) << "step " << step;
      if (step % 97 == 0) {
        auto ids = list.ids();
        ASSERT_EQ(std::vector<Uuid>(ids.begin(), ids.end()), model) << "step " << step;
      }
    }
    auto ids = list.ids();
    EXPECT_EQ(std::vector<Uuid>(ids.begin(), ids.end()), model);
    for (int i = 0; i < c.range; ++i)
      EXPECT_EQ(list.contains(id(i)), std::find(model.begin(), model.end(), id(i)) != model.end()) << i;
  }
}

}  // namespace
}  // namespace zudizid::storage
