// AdjacencyMap and AdjacencyList against std::unordered_map of std::vector
// as the model: random operations on owned and borrowed lists, erasures
// and slot reuse, copies, moves and compaction.
#include "storage/adjacency_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace zudizid::storage {
namespace {

using common::Uuid;
using Model = std::unordered_map<Uuid, std::vector<AdjacencyEntry>>;

// The same number gives the same id each time, which lets the map and the model be addressed
// separately. Patterned ids keep the low 16 bits of n: 258 sets byte 14 to 1 and byte 15 to 2. The
// others take one generator draw for each byte.
Uuid id_of(uint64_t n, bool patterned) {
  Uuid::Bytes b{};
  // Patterned ids differ in one byte only: the table must spread them too.
  if (patterned) {
    b[15] = static_cast<uint8_t>(n);
    b[14] = static_cast<uint8_t>(n >> 8);
  } else {
    std::mt19937_64 rng(n * 7919 + 1);
    for (auto& byte : b) byte = static_cast<uint8_t>(rng());
  }
  return Uuid(b);
}

// The offset keeps the seeds of entry ids apart from those of the nodes, which the tests number
// below a million.
AdjacencyEntry entry_of(uint64_t n) { return {id_of(n + 1'000'000, false), AdjacencyEntry::pack(static_cast<uint32_t>(n), 1)}; }

// Checks both directions: iteration must give each list once with its entries in the model's
// order, then lookup must find each node of the model. A failed ASSERT leaves this helper, not the
// test that called it.
void expect_same(const AdjacencyMap& map, const Model& model, const char* where) {
  ASSERT_EQ(map.size(), model.size()) << where;
  size_t seen = 0;
  for (const auto& [node, list] : map) {
    ++seen;
    auto it = model.find(node);
    ASSERT_NE(it, model.end()) << where;
    ASSERT_EQ(std::vector<AdjacencyEntry>(list.begin(), list.end()), it->second) << where;
  }
  EXPECT_EQ(seen, model.size()) << where;
  for (const auto& [node, entries] : model) {
    ASSERT_TRUE(map.contains(node)) << where;
    EXPECT_EQ(map.at(node).size(), entries.size()) << where;
  }
}

// A map holding `lists` lists loaded as a load does: one arena, each list
// borrowing its range.
AdjacencyMap loaded(Model& model, int lists, bool patterned) {
  // The lists are gathered first because the arena is made once, at its full size.
  std::vector<std::pair<Uuid, std::vector<AdjacencyEntry>>> wanted;
  size_t total = 0;
  for (int i = 0; i < lists; ++i) {
    std::vector<AdjacencyEntry> entries;
    // List i gets i % 5 entries, so lists 0 and 5 are empty and list 4 has four. Ten lists need 20
    // entries in all.
    for (int k = 0; k < i % 5; ++k) entries.push_back(entry_of(static_cast<uint64_t>(i * 10 + k)));
    total += entries.size();
    wanted.emplace_back(id_of(static_cast<uint64_t>(i), patterned), std::move(entries));
  }
  AdjacencyMap map;
  AdjacencyEntry* base = map.adopt(new_arena(total), total);
  size_t at = 0;
  for (auto& [node, entries] : wanted) {
    // The entries are copied into the arena, the list then borrows exactly that range, and the
    // next one starts right behind it.
    std::copy(entries.begin(), entries.end(), base + at);
    EXPECT_TRUE(map.emplace_borrowed(node, base + at, static_cast<uint32_t>(entries.size())));
    at += entries.size();
    model.emplace(node, std::move(entries));
  }
  // front() needs at least one list, and a start of 0 has none.
  if (!wanted.empty()) {
    EXPECT_FALSE(map.emplace_borrowed(wanted.front().first, base, 0)) << "a node with a list borrows nothing more";
  }
  return map;
}

TEST(AdjacencyMap, RandomOperationsMatchAStandardMap) {
  for (bool patterned : {false, true}) {
    for (int start : {0, 300}) {
      SCOPED_TRACE(testing::Message() << "patterned " << patterned << ", loaded " << start);
      Model model;
      AdjacencyMap map = loaded(model, start, patterned);
      std::mt19937_64 rng(static_cast<uint64_t>(start) + patterned);
      // With 300 lists loaded, nodes 300 to 399 start out missing, so the draws can hit borrowed
      // lists as well as nodes without a list.
      const uint64_t nodes = 400;
      for (int step = 0; step < 20000; ++step) {
        const Uuid node = id_of(rng() % nodes, patterned);
        switch (rng() % 8) {
          case 0:
          case 1:
          case 2: {  // append (operator[] creates a missing list)
            const AdjacencyEntry e = entry_of(rng() % 100000);
            map[node].push_back(e);
            model[node].push_back(e);
            break;
          }
          case 3: {  // remove one entry from the middle
            auto it = map.find(node);
            auto m = model.find(node);
            ASSERT_EQ(it == map.end(), m == model.end());
            // An empty list has no position to draw: the remainder below would divide by zero.
            if (it == map.end() || m->second.empty()) break;
            const size_t at = rng() % m->second.size();
            it->second.erase(it->second.begin() + static_cast<std::ptrdiff_t>(at));
            m->second.erase(m->second.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          }
          case 4: {  // put an entry back at a position, as an undo does
            auto it = map.find(node);
            if (it == map.end()) break;
            std::vector<AdjacencyEntry>& m = model[node];
            // One position more than there are entries, so that insertion at the end can be drawn
            // too.
            const size_t at = rng() % (m.size() + 1);
            const AdjacencyEntry e = entry_of(rng() % 100000);
            it->second.insert(it->second.begin() + static_cast<std::ptrdiff_t>(at), e);
            m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), e);
            break;
          }
          case 5:  // erase the whole list
            EXPECT_EQ(map.erase(node), model.erase(node));
            break;
          case 6: {  // take a list out and put it back (an undone erase)
            auto it = map.find(node);
            if (it == map.end()) break;
            // The list is moved out before its pair is erased. Taking it out and putting it back
            // cancel out, so the model is left alone.
            AdjacencyList out = std::move(it->second);
            EXPECT_FALSE(out.borrowed()) << "a list moved out of its map owns its entries";
            map.erase(it);
            map.insert_or_assign(node, std::move(out));
            break;
          }
          case 7:
            // Compaction in mid-run needs step 7, 5007, 10007 or 15007 and a draw of 7 as well, so
            // it happens at most four times for each setup. The call after the loop does not
            // depend on a draw.
            if (step % 5000 == 7) map.compact();
            break;
        }
      }
      expect_same(map, model, "after the operations");
      // Copied before compaction, so the comparison below shows that equality goes by content and
      // not by where the entries are stored.
      AdjacencyMap copy = map;
      map.compact();
      EXPECT_EQ(map.unused_entries(), 0u);
      expect_same(map, model, "compacted");
      EXPECT_TRUE(copy == map);
      AdjacencyMap moved = std::move(map);
      expect_same(moved, model, "moved");
      EXPECT_TRUE(map.empty());
    }
  }
}

TEST(AdjacencyMap, PairsKeepTheirAddressesAndErasedSlotsAreReused) {
  AdjacencyMap map;
  std::vector<const AdjacencyMap::value_type*> at;
  for (uint64_t i = 0; i < 70000; ++i) at.push_back(&*map.try_emplace(id_of(i, false)).first);
  for (uint64_t i = 0; i < at.size(); ++i) {
    ASSERT_EQ(&*map.find(id_of(i, false)), at[i]) << "the table grew several times; the pairs stay";
  }
  // Iteration runs in insertion order while nothing is erased.
  uint64_t n = 0;
  for (const auto& [node, list] : map) ASSERT_EQ(node, id_of(n++, false));
  map.erase(id_of(5, false));
  // Pair 5 is the one just erased, so its address must come back for the new id. One pair erased
  // and one added leave the count at 70000.
  const auto* reused = &*map.try_emplace(id_of(999999, false)).first;
  EXPECT_EQ(reused, at[5]);
  EXPECT_EQ(map.size(), 70000u);
}

TEST(AdjacencyMap, BorrowedListsGrowIntoTheirOwnStorageAndShrinkInPlace) {
  Model model;
  AdjacencyMap map = loaded(model, 10, false);
  const Uuid node = id_of(4, false);  // 4 entries
  AdjacencyList& list = map.at(node);
  ASSERT_TRUE(list.borrowed());
  // The address is kept to tell the two cases apart: dropping one of four entries and adding one
  // stays inside the range, while a fifth entry has to move the list elsewhere.
  const AdjacencyEntry* range = list.data();
  list.erase(list.begin());
  EXPECT_TRUE(list.borrowed());
  list.push_back(entry_of(77));  // fits the range again
  EXPECT_EQ(list.data(), range);
  EXPECT_EQ(map.unused_entries(), 0u);
  list.push_back(entry_of(78));  // outgrows it
  EXPECT_FALSE(list.borrowed());
  EXPECT_EQ(list.size(), 5u);
  // The places the list has left still lie in the arena and count as unused until compaction.
  EXPECT_GT(map.unused_entries(), 0u);
  map.compact();
  EXPECT_TRUE(map.at(node).borrowed());
  EXPECT_EQ(map.at(node).size(), 5u);
  EXPECT_EQ(map.at(node).back(), entry_of(78));
  // Erasing every list frees the arenas; the map then starts over.
  while (!map.empty()) map.erase(map.begin());
  EXPECT_EQ(map.slot_count(), 0u);
  EXPECT_EQ(map.unused_entries(), 0u);
}

}  // namespace
}  // namespace zudizid::storage
