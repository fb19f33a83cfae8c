#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "kv/file_io.h"
#include "kv/pagecache/recovery.h"
#include "kv/pagecache/snapshot.h"
#include "kv/public/leaf_reads.h"
#include "kv_test_util.h"

namespace kelm {
namespace {

using testing::config_for;
using testing::fresh_dir;
using testing::open_or_die;
using testing::str;

TEST(TreeStart, FreshDirectoryLayout) {
  auto dir = fresh_dir("layout");
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  auto guard = pin();
  auto meta = pc.get_meta(guard);
  ASSERT_TRUE(meta);
  const auto& m = std::get<pagecache::Meta>(*meta->read->update);
  ASSERT_EQ(m.inner.size(), 1u);
  EXPECT_EQ(str(m.inner.begin()->first), "__kelm__default");
  EXPECT_EQ(m.inner.begin()->second, 3u);
  auto idgen = pc.get_idgen(guard);
  ASSERT_TRUE(idgen);
  EXPECT_EQ(idgen->second, 0u);
  EXPECT_EQ(pc.idgen.load(), 0u);
  EXPECT_EQ(pc.idgen_persists.load(), 0u);
  EXPECT_FALSE(pc.was_recovered);
  auto leaf = pc.get(2, guard);
  ASSERT_TRUE(leaf && *leaf);
  EXPECT_TRUE((*leaf)->as_node().is_leaf());
  auto root = pc.get(3, guard);
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->as_node().index().pointers, HotVector<PageId>{2});
  EXPECT_EQ(db.default_tree().root_for_test(), 3u);
}

TEST(TreeStart, ReopenFindsTreesAndSeedsIdgen) {
  auto dir = fresh_dir("reopen");
  {
    Db db = open_or_die(config_for(dir));
    auto t = db.open_tree("edges");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->insert("k", "v"));
  }
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  EXPECT_TRUE(pc.was_recovered);
  EXPECT_EQ(pc.idgen.load(), 2000000u);
  EXPECT_EQ(pc.idgen_persists.load(), 0u);
  auto t = db.open_tree("edges");
  ASSERT_TRUE(t);
  auto g = t->get("k");
  ASSERT_TRUE(g && *g);
  EXPECT_EQ(str(**g), "v");
  EXPECT_EQ(db.tree_names().size(), 2u);
}

TEST(TreeNames, OpenedTreeFindsOnlyTreesOpenedBefore) {
  auto dir = fresh_dir("opened");
  Db db = open_or_die(config_for(dir));
  EXPECT_FALSE(db.opened_tree("edges"));
  EXPECT_EQ(db.tree_names().size(), 1u);  // asking created nothing
  ASSERT_TRUE(db.open_tree("edges")->insert("k", "v"));
  auto t = db.opened_tree("edges");
  ASSERT_TRUE(t);
  EXPECT_EQ(str(**t->get("k")), "v");
}

TEST(TreePointOps, InsertGetRemoveAndPrevious) {
  auto dir = fresh_dir("points");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  EXPECT_FALSE(*t.get("a"));
  EXPECT_FALSE(*t.contains_key(Tree::as_bytes("a")));
  EXPECT_FALSE(*t.remove("a"));
  EXPECT_FALSE(*t.insert("a", "1"));
  EXPECT_EQ(str(**t.insert("a", "2")), "1");
  EXPECT_EQ(str(**t.insert("a", "2")), "2");  // same value: nothing written, value returned
  EXPECT_TRUE(*t.contains_key(Tree::as_bytes("a")));
  EXPECT_EQ(str(**t.remove("a")), "2");
  EXPECT_FALSE(*t.get("a"));
}

TEST(TreePointOps, ManyKeysSplitAndStayOrdered) {
  auto dir = fresh_dir("many");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  std::map<std::string, std::string> model;
  for (int i = 0; i < 5000; ++i) {
    std::string k = "key" + std::to_string((i * 7919) % 5000);
    std::string v = "value" + std::to_string(i);
    t.insert(k, v);
    model[k] = v;
  }
  for (auto& [k, v] : model) {
    auto g = t.get(k);
    ASSERT_TRUE(g && *g) << k;
    EXPECT_EQ(str(**g), v);
  }
  auto it = t.iter();
  auto mit = model.begin();
  while (auto item = it.next()) {
    ASSERT_TRUE(*item);
    ASSERT_NE(mit, model.end());
    EXPECT_EQ(str((*item)->first), mit->first);
    EXPECT_EQ(str((*item)->second), mit->second);
    ++mit;
  }
  EXPECT_EQ(mit, model.end());
  for (int i = 0; i < 5000; i += 2) t.remove("key" + std::to_string(i));
  for (int i = 0; i < 5000; ++i) {
    auto g = t.get("key" + std::to_string(i));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->has_value(), i % 2 == 1) << i;
  }
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

using testing::config_for;
using testing::fresh_dir;
using testing::open_or_die;
using testing::str;
using testing::standin_config_for;

// The node of `pid` as the page cache holds it now.
Node node_of(const Db& db, PageId pid) {
  auto guard = pin();
  auto v = db.context().pagecache->get(pid, guard);
  if (!v || !*v) throw std::runtime_error("no page " + std::to_string(pid));
  return (*v)->as_node().clone();
}

TEST(TreeStructure, LeafSplitPointAndRootHoist) {
  auto dir = fresh_dir("split");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");  // root index (pid 5) over leaf (pid 4)
  std::vector<std::string> keys = {"a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "apple", "apricot",
                                   "b1", "b2", "b3", "b4", "b5", "b6", "b7"};
  for (auto& k : keys) ASSERT_TRUE(t.insert(k, "v"));
  Node leaf = node_of(db, 4);
  EXPECT_EQ(leaf.len(), 17u);
  ASSERT_TRUE(t.get("a1"));  // the next descent splits the full leaf
  leaf = node_of(db, 4);
  ASSERT_EQ(leaf.len(), 9u);
  EXPECT_EQ(str(leaf.hi), "apr");
  Node right = node_of(db, leaf.next);
  EXPECT_EQ(right.len(), 8u);
  EXPECT_EQ(str(right.lo), "apr");
  Node root = node_of(db, t.root_for_test());
  EXPECT_EQ(root.index().pointers, (HotVector<PageId>{4, leaf.next}));
  // Splitting the root index itself hoists a new root with two separators.
  for (int i = 0; i < 6000; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(100000 + i), "v"));
  for (int i = 0; i < 6000; i += 50) ASSERT_TRUE(t.get("k" + std::to_string(100000 + i)));
  PageId r = t.root_for_test();
  EXPECT_NE(r, 5u);
  Node top = node_of(db, r);
  ASSERT_TRUE(top.is_index());
  EXPECT_TRUE(top.lo.empty() && top.hi.empty());
  auto guard = pin();
  auto meta = db.context().pagecache->get_meta(guard);
  EXPECT_EQ(std::get<pagecache::Meta>(*meta->read->update).inner.at(IVec::from_slice("t")), r);
}

TEST(TreeStructure, RightNodePrefixEncoding) {
  auto dir = fresh_dir("prefix");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert("abc" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i), "v"));
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.get("abca"));
  // Every leaf with both bounds stores keys without their shared prefix.
  Node root = node_of(db, t.root_for_test());
  size_t checked = 0;
  for (PageId p : root.index().pointers) {
    Node n = node_of(db, p);
    if (n.lo.empty() || n.hi.empty()) continue;
    size_t common = 0;
    while (common < n.lo.size() && common < n.hi.size() && n.lo[common] == n.hi[common]) ++common;
    EXPECT_EQ(n.prefix_len, std::min<size_t>(common, 255));
    for (size_t i = 0; i < n.len(); ++i) EXPECT_TRUE(str(n.full_key(i)).starts_with("abc"));
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(TreeStructure, UnderfullLeafMergesIntoLeftSibling) {
  auto dir = fresh_dir("merge");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  for (int i = 10; i < 27; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "v"));
  ASSERT_TRUE(t.get("k10"));  // split: k10..k18 | k19..k26
  Node root = node_of(db, t.root_for_test());
  ASSERT_EQ(root.index().pointers.size(), 2u);
  PageId left = root.index().pointers[0], right = root.index().pointers[1];
  for (int i = 19; i < 24; ++i) ASSERT_TRUE(t.remove("k" + std::to_string(i)));
  // The leftmost child is never merged however small.
  for (int i = 10; i < 17; ++i) ASSERT_TRUE(t.remove("k" + std::to_string(i)));
  ASSERT_TRUE(t.get("k25"));  // right holds 3 keys now: the descent merges it
  root = node_of(db, t.root_for_test());
  EXPECT_EQ(root.index().pointers, HotVector<PageId>{left});
  Node merged = node_of(db, left);
  EXPECT_TRUE(merged.hi.empty());
  EXPECT_EQ(merged.next, 0u);
  EXPECT_EQ(merged.len(), 5u);
  auto guard = pin();
  EXPECT_FALSE(*db.context().pagecache->get(right, guard));
  for (int i : {17, 18, 24, 25, 26}) EXPECT_EQ(str(**t.get("k" + std::to_string(i))), "v");
}

TEST(TreeStructure, ManyDeletesShrinkTheTree) {
  auto dir = fresh_dir("shrink");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  for (int i = 0; i < 4000; ++i) ASSERT_TRUE(t.insert("key" + std::to_string(10000 + i), std::string(20, 'v')));
  for (int i = 0; i < 4000; ++i)
    if (i % 100) { ASSERT_TRUE(t.remove("key" + std::to_string(10000 + i))); }
  for (int i = 0; i < 4000; ++i) {
    auto g = t.get("key" + std::to_string(10000 + i));
    ASSERT_TRUE(g) << g.error().display();
    ASSERT_EQ(g->has_value(), i % 100 == 0);
  }
  std::string dump = t.debug();
  size_t lines = std::count(dump.begin(), dump.end(), '\n');
  EXPECT_LT(lines, 40u) << dump;  // 40 keys left: a handful of nodes, not hundreds
}

TEST(TreeIteration, EdgeCases) {
  auto dir = fresh_dir("iter");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  EXPECT_FALSE(t.iter().next());
  for (std::string k : {"edge:1", "node:a", "node:b", "node:c", "nodf", "node;", "a"}) ASSERT_TRUE(t.insert(k, k));
  std::vector<std::string> got;
  auto it = t.scan_prefix("node:");
  while (auto item = it.next()) got.push_back(str((*item)->first));
  EXPECT_EQ(got, (std::vector<std::string>{"node:a", "node:b", "node:c"}));
  EXPECT_FALSE(it.next());
  EXPECT_FALSE(it.next());
  auto empty = t.range(Bound::included(IVec::from_slice("z")), Bound::excluded(IVec::from_slice("b")));
  EXPECT_FALSE(empty.next());
  // Every key sits in one leaf, which the iterator copied at its first step:
  // later changes to that leaf are not seen (a removed key is still returned).
  auto it2 = t.iter();
  EXPECT_EQ(str((*it2.next())->first), "a");
  ASSERT_TRUE(t.insert("0", "behind"));
  ASSERT_TRUE(t.insert("node:bb", "ahead"));
  ASSERT_TRUE(t.remove("node:c"));
  got.clear();
  while (auto item = it2.next()) got.push_back(str((*item)->first));
  EXPECT_EQ(got, (std::vector<std::string>{"edge:1", "node:a", "node:b", "node:c", "node;", "nodf"}));
}

TEST(TreeIteration, AcrossLeafBoundaries) {
  auto dir = fresh_dir("iter_leaves");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(1000 + i), "v"));
  int n = 0;
  std::string prev;
  auto it = t.range(Bound::excluded(IVec::from_slice("k1000")), Bound::included(IVec::from_slice("k1499")));
  while (auto item = it.next()) {
    std::string k = str((*item)->first);
    EXPECT_GT(k, prev);
    prev = k;
    ++n;
  }
  EXPECT_EQ(n, 499);
}

// Ranges over long keys (stored prefix-encoded, longer than an inline IVec)
// spanning many leaves agree with an ordered map, for every kind of bound,
// including bounds that fall on a stored key; an ended scan stays ended.
TEST(TreeIteration, RangesOverLongKeysMatchAnOrderedMap) {
  auto dir = fresh_dir("iter_long");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  std::map<std::string, std::string> model;
  std::mt19937_64 rng(5);
  for (int i = 0; i < 700; ++i) {
    std::string k = "node:" + std::string(30, 'p') + std::to_string(rng() % 100000);
    model[k] = "value " + k;
    ASSERT_TRUE(t.insert(k, model[k]));
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : model) keys.push_back(k);
  auto bound = [](Bound::Kind kind, const std::string& k) {
    return kind == Bound::Kind::Unbounded ? Bound::unbounded() : Bound{kind, IVec::from_slice(k)};
  };
  using K = Bound::Kind;
  for (K lk : {K::Included, K::Excluded, K::Unbounded}) {
    for (K hk : {K::Included, K::Excluded, K::Unbounded}) {
      for (int round = 0; round < 6; ++round) {
        size_t a = rng() % keys.size(), b = rng() % keys.size();
        if (a > b) std::swap(a, b);
        // Round 0 bounds fall between stored keys, the others on them.
        std::string lo = round == 0 ? keys[a] + "!" : keys[a], hi = round == 0 ? keys[b] + "!" : keys[b];
        std::vector<std::pair<std::string, std::string>> want, got;
        for (const auto& [k, v] : model) {
          bool above = lk == K::Unbounded || (lk == K::Included ? k >= lo : k > lo);
          bool below = hk == K::Unbounded || (hk == K::Included ? k <= hi : k < hi);
          if (above && below) want.emplace_back(k, v);
        }
        auto it = t.range(bound(lk, lo), bound(hk, hi));
        while (auto item = it.next()) {
          ASSERT_TRUE(*item);
          got.emplace_back(str((*item)->first), str((*item)->second));
        }
        EXPECT_FALSE(it.next());
        EXPECT_FALSE(it.next());
        EXPECT_EQ(got, want) << "lo kind " << int(lk) << " hi kind " << int(hk) << " round " << round;
        // The in-place scan sees the same pairs, and stops when told to.
        for (size_t limit : {want.size() + 1, size_t{3}}) {
          std::vector<std::pair<std::string, std::string>> seen;
          auto r = visit_range(t, bound(lk, lo), bound(hk, hi), [&](Bytes k, Bytes v) {
            seen.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
            return seen.size() < limit;
          });
          ASSERT_TRUE(r) << r.error().display();
          auto expect = want;
          if (expect.size() > limit) expect.resize(limit);
          EXPECT_EQ(seen, expect) << "visit: lo kind " << int(lk) << " hi kind " << int(hk) << " round " << round;
        }
        // A leaf at a time: the same pairs, no empty leaf, and a false from
        // a leaf's call ends the walk after that leaf.
        for (bool stop_first : {false, true}) {
          std::vector<std::pair<std::string, std::string>> seen;
          size_t calls = 0;
          auto r = visit_leaves(t, bound(lk, lo), bound(hk, hi), [&](LeafEntries& entries) {
            ++calls;
            EXPECT_GT(entries.size(), 0u);
            for (size_t i = 0; i < entries.size(); ++i) {
              const Bytes k = entries.key(i), v = entries.value(i);
              seen.emplace_back(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
            }
            return !stop_first;
          });
          ASSERT_TRUE(r) << r.error().display();
          if (stop_first) {
            EXPECT_LE(calls, 1u);
            ASSERT_LE(seen.size(), want.size());
            EXPECT_TRUE(std::equal(seen.begin(), seen.end(), want.begin()));
            EXPECT_EQ(seen.empty(), want.empty());
          } else {
            EXPECT_EQ(seen, want) << "leaves: lo kind " << int(lk) << " hi kind " << int(hk) << " round " << round;
          }
        }
      }
    }
  }
}

// Keys and values a scan hands out share the scan's buffers: they must keep
// their bytes after the scan moves on, ends, and the tree changes under them.
TEST(TreeIteration, HandedOutItemsOutliveTheScanAndLaterWrites) {
  auto dir = fresh_dir("iter_outlive");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  auto key = [](int i) { return "node:" + std::string(28, 'k') + std::to_string(10000 + i); };
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(t.insert(key(i), "value-" + std::string(30, 'v') + std::to_string(i)));
  std::vector<std::pair<IVec, IVec>> items;
  {
    auto it = t.iter();
    while (auto item = it.next()) {
      ASSERT_TRUE(*item);
      items.push_back(std::move(**item));
    }
  }
  for (int i = 0; i < 300; ++i) {
    if (i % 2) {
      ASSERT_TRUE(t.remove(key(i)));
    } else {
      ASSERT_TRUE(t.insert(key(i), "changed"));
    }
  }
  ASSERT_EQ(items.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(str(items[i].first), key(i));
    EXPECT_EQ(str(items[i].second), "value-" + std::string(30, 'v') + std::to_string(i));
  }
}

// The in-place reads run their callbacks outside the tree's locks: a
// callback may write the tree it reads (no deadlock), and the scan still
// hands out every key that was there, once and in order.
TEST(TreeLeafReads, InPlaceReadsLetTheCallbackWriteTheTree) {
  auto dir = fresh_dir("visit_writes");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  auto key = [](int i) { return "node:" + std::string(20, 'k') + std::to_string(10000 + i); };
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(t.insert(key(i), "value-" + std::to_string(i)));
  std::vector<std::string> seen;
  auto r = visit_range(t, Bound::unbounded(), Bound::unbounded(), [&](Bytes k, Bytes) {
    std::string s(k.begin(), k.end());
    seen.push_back(s);
    EXPECT_TRUE(t.insert(s + "+", "added"));
    if (seen.size() % 3 == 0) { EXPECT_TRUE(t.remove(s)); }
    return true;
  });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  for (int i = 0; i < 400; ++i) EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), key(i))) << key(i);
  std::string read;
  auto found = t.get_with(Tree::as_bytes(key(1)), [&](Bytes v) {
    read.assign(v.begin(), v.end());
    EXPECT_TRUE(t.insert(key(1), "rewritten"));
  });
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_EQ(read, "value-1");
  EXPECT_EQ(str(**t.get(key(1))), "rewritten");
  bool called = false;
  found = t.get_with(Tree::as_bytes(key(400)), [&](Bytes) { called = true; });
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  EXPECT_FALSE(called);
}

// count_keys agrees with iterating the same range, across many leaves (with
// prefix-encoded keys), with and without a key filter; AscendingReader
// answers as get does, in and out of order.
TEST(TreeLeafReads, CountAndAscendingReadsMatchPointOperations) {
  auto dir = fresh_dir("leaf_reads");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  EXPECT_EQ(count_keys(t, {}, {}), 0u);
  for (int i = 0; i < 3000; ++i) {
    const std::string id = std::to_string(100000 + i);
    ASSERT_TRUE(t.insert("node:" + id, "v" + id));
    if (i % 3 == 0) { ASSERT_TRUE(t.insert("node:" + id + ":v1", "version")); }
  }
  ASSERT_TRUE(t.insert("a", "v"));
  ASSERT_TRUE(t.insert("node;", "v"));
  const KeyFilter short_keys = [](Bytes key) { return key.size() == 11; };
  const std::pair<std::string, std::string> ranges[] = {
      {"", ""}, {"node:", "node;"}, {"node:101000", "node:102000"}, {"node:1015", "node:1016"},
      {"z", "b"}, {"node:109999", ""}, {"node:102999:v1", "node:102999:v2"},
  };
  for (const auto& [lo, hi] : ranges) {
    uint64_t all = 0, short_only = 0;
    auto it = hi.empty() ? t.range(Bound::included(IVec::from_slice(lo)), Bound::unbounded())
                         : t.range(Bound::included(IVec::from_slice(lo)), Bound::excluded(IVec::from_slice(hi)));
    while (auto item = it.next()) {
      ASSERT_TRUE(*item);
      ++all;
      if (short_keys((*item)->first.bytes())) ++short_only;
    }
    EXPECT_EQ(count_keys(t, Tree::as_bytes(lo), Tree::as_bytes(hi)), all) << lo << " .. " << hi;
    EXPECT_EQ(count_keys(t, Tree::as_bytes(lo), Tree::as_bytes(hi), short_keys), short_only) << lo << " .. " << hi;
  }
  // Both ordered readers answer as point gets, in and out of key order.
  auto agrees_with_get = [&](auto& reader) {
    for (int i : {-5, 0, 1, 2, 700, 701, 2999, 3000, 1500, 10}) {
      const std::string key = "node:" + std::to_string(100000 + i);
      auto got = reader.get(Tree::as_bytes(key));
      auto want = t.get(key);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(static_cast<bool>(*got), want->has_value()) << key;
      if (*got && *want) { EXPECT_EQ(str(**got), str(**want)); }
    }
  };
  AscendingReader reader(t);
  agrees_with_get(reader);
  PinnedAscendingReader pinned(t);
  agrees_with_get(pinned);
  // A value handed out in place outlives writes that replace its leaf: the
  // reader keeps what it read, as AscendingReader's copy does.
  auto kept = pinned.get(Tree::as_bytes("node:100010"));
  ASSERT_TRUE(kept && *kept);
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert("node:" + std::to_string(100000 + i), "w" + std::to_string(round)));
  Guard::flush_thread();
  EXPECT_EQ(str(**kept), "v100010");
  auto again = pinned.get(Tree::as_bytes("node:100011"));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(str(**again), "v100011");
  EXPECT_EQ(str(**t.get("node:100011")), "w2");
}

// The leaves of pids 2..highest whose content is in memory.
std::set<PageId> resident_leaves(pagecache::PageCache& pc, PageId highest) {
  std::set<PageId> out;
  auto guard = pin();
  for (PageId p = 2; p <= highest; ++p) {
    if (!pc.table().holds_record_for_test(p)) continue;
    const pagecache::Page* page = pc.table().get(p)->read;
    if (!page || !page->update) continue;
    const auto* node = std::get_if<Node>(&*page->update);
    if (node && node->is_leaf()) out.insert(p);
  }
  return out;
}

TEST(TreeLeafReads, ReadOnceLeavesOnlyTheLeavesResidentBeforeIt) {
  auto dir = fresh_dir("read_once");
  PageId highest = 0;
  {
    Db db = open_or_die(config_for(dir));
    for (int i = 0; i < 3000; ++i) ASSERT_TRUE(db.insert(fmt::format("k{:05}", i), fmt::format("v{:0200}", i)));
    auto guard = pin();
    auto& pc = *db.context().pagecache;
    while (pc.table().holds_record_for_test(highest + 1)) ++highest;
  }
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  const Tree& t = db.default_tree();
  // One leaf read before the scope stays cached through it.
  ASSERT_EQ(str(**t.get("k01500")), fmt::format("v{:0200}", 1500));
  const std::set<PageId> before = resident_leaves(pc, highest);
  ASSERT_EQ(before.size(), 1u);

  const uint64_t released = pagecache::ReadOnce::released_for_test();
  std::optional<IVec> kept;
  {
    ReadOnce once(t);
    int n = 0;
    for (auto it = t.iter(); auto item = it.next(); ++n) {
      ASSERT_TRUE(*item);
      EXPECT_EQ(str((*item)->second), fmt::format("v{:0200}", n));
    }
    EXPECT_EQ(n, 3000);
    for (int i = 0; i < 3000; i += 37) ASSERT_EQ(str(**t.get(fmt::format("k{:05}", i))), fmt::format("v{:0200}", i));
    kept = **t.get("k00007");
    // A write inside the scope is kept, whether or not its leaf may leave.
    ASSERT_TRUE(t.insert("k00100", "written"));
    // Never more than a few leaves at a time stay behind the reads.
    EXPECT_LT(resident_leaves(pc, highest).size(), 40u);
  }
  collect_retired();
  // Returning the allocator's free memory leaves every live value and the
  // cached leaves as they are.
  release_free_memory();
  EXPECT_GT(pagecache::ReadOnce::released_for_test(), released + 10);
  const std::set<PageId> after = resident_leaves(pc, highest);
  EXPECT_TRUE(after.contains(*before.begin()));
  EXPECT_LE(after.size(), 2u);  // the written leaf may stay until it is durable
  EXPECT_EQ(str(*kept), fmt::format("v{:0200}", 7));
  // Later reads see the same data and cache as usual.
  for (int i = 0; i < 3000; i += 101) {
    ASSERT_EQ(str(**t.get(fmt::format("k{:05}", i))), i == 100 ? "written" : fmt::format("v{:0200}", i));
  }
  EXPECT_GT(resident_leaves(pc, highest).size(), 10u);
}

// A hot set of leaves, read by point reads, stays in memory across each kind
// of whole-tree read of a tree nine times the cache's size; the whole read
// leaves most of the tree out of memory (the cache's bound). A cache of
// 16 KiB per shard holds eight of these leaves (2 KiB each) per shard.
TEST(TreeLeafReads, HotLeavesStayThroughReadsOfTheWholeTree) {
  auto dir = fresh_dir("scan_resistant");
  constexpr int kKeys = 160000;
  auto key = [](int i) { return fmt::format("k{:06}", i); };
  auto value = [](int i) { return fmt::format("v{:0100}", i); };
  auto cfg = [&] {
    auto c = config_for(dir);
    c.cache_capacity(256 * 16384);
    return c;
  };
  PageId highest = 0;
  size_t leaves = 0;
  {
    Db db = open_or_die(cfg());
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(db.insert(key(i), value(i)));
    ASSERT_TRUE(visit_leaves(db.default_tree(), Bound::unbounded(), Bound::unbounded(), [&](LeafEntries&) {
      ++leaves;
      return true;
    }));
    auto guard = pin();
    auto& pc = *db.context().pagecache;
    while (pc.table().holds_record_for_test(highest + 1)) ++highest;
  }
  // Enough leaves that every shard applies its scan's accesses.
  ASSERT_GT(leaves, pagecache::Lru::kShards * pagecache::Lru::kBatch);
  using Scan = std::function<void(const Tree&)>;
  auto gets_in_order = [&](const Tree& t) {
    for (int i = 0; i < kKeys; ++i) ASSERT_EQ(str(**t.get(key(i))), value(i));
  };
  auto iterate = [&](const Tree& t) {
    int n = 0;
    for (auto it = t.iter(); auto item = it.next(); ++n) ASSERT_EQ(str((*item)->second), value(n));
    ASSERT_EQ(n, kKeys);
  };
  const std::vector<std::pair<const char*, Scan>> scans = {
      {"visit_range",
       [&](const Tree& t) {
         int n = 0;
         ASSERT_TRUE(visit_range(t, Bound::unbounded(), Bound::unbounded(), [&](Bytes, Bytes v) {
           EXPECT_EQ(std::string(v.begin(), v.end()), value(n++));
           return true;
         }));
         ASSERT_EQ(n, kKeys);
       }},
      {"iter", iterate},
      {"count_keys", [&](const Tree& t) { ASSERT_EQ(*count_keys(t, Bytes(), Bytes()), uint64_t{kKeys}); }},
      {"read once: gets in key order",
       [&](const Tree& t) {
         ReadOnce once(t);
         gets_in_order(t);
       }},
      {"read once: iter",
       [&](const Tree& t) {
         ReadOnce once(t);
         iterate(t);
       }},
  };
  for (const auto& [name, scan] : scans) {
    SCOPED_TRACE(name);
    Db db = open_or_die(cfg());
    auto& pc = *db.context().pagecache;
    const Tree& t = db.default_tree();
    for (int round = 0; round < 3; ++round)
      for (int i = 0; i < kKeys; i += 5000) ASSERT_EQ(str(**t.get(key(i))), value(i));
    const std::set<PageId> hot = resident_leaves(pc, highest);
    ASSERT_GE(hot.size(), 24u);
    scan(t);
    collect_retired();
    const std::set<PageId> after = resident_leaves(pc, highest);
    for (PageId p : hot) EXPECT_TRUE(after.contains(p)) << "hot leaf " << p << " left the cache";
    // The cache counts at most a ninth of the leaves; the rest of those in
    // memory wait in its unapplied batches (up to 63 accesses per shard).
    EXPECT_LT(after.size(), leaves / 2);
  }
}

TEST(TreeLeafReads, ReadOnceScansOnSeveralThreadsBesideAWriter) {
  auto dir = fresh_dir("read_once_threads");
  {
    Db db = open_or_die(config_for(dir));
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(db.insert(fmt::format("k{:05}", i), fmt::format("v{:0100}", i)));
  }
  Db db = open_or_die(config_for(dir));
  const Tree& t = db.default_tree();
  // Readers scan a quarter each, as an open's ranges do, while a writer
  // rewrites keys of every quarter; a key reads as written or as before.
  std::atomic<int> wrong{0}, seen{0};
  std::vector<std::thread> readers;
  for (int q = 0; q < 4; ++q) {
    readers.emplace_back([&, q] {
      ReadOnce once(t);
      auto it = t.range(Bound::included(IVec::from_slice(fmt::format("k{:05}", q * 1000))),
                        Bound::excluded(IVec::from_slice(fmt::format("k{:05}", (q + 1) * 1000))));
      for (int i = q * 1000; auto item = it.next(); ++i) {
        if (!*item || str((*item)->first) != fmt::format("k{:05}", i)) {
          ++wrong;
          return;
        }
        const std::string v = str((*item)->second);
        if (v != fmt::format("v{:0100}", i) && v != "w") ++wrong;
        ++seen;
      }
    });
  }
  for (int i = 0; i < 4000; i += 50) ASSERT_TRUE(t.insert(fmt::format("k{:05}", i), "w"));
  for (auto& r : readers) r.join();
  collect_retired();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(seen.load(), 4000);
  for (int i = 0; i < 4000; i += 25) {
    ASSERT_EQ(str(**t.get(fmt::format("k{:05}", i))), i % 50 == 0 ? "w" : fmt::format("v{:0100}", i));
  }
}

TEST(TreeCounters, FetchAndUpdateKeepsTheMaximum) {
  auto dir = fresh_dir("counter");
  Db db = open_or_die(config_for(dir));
  auto t = db.default_tree();
  auto be = [](const std::optional<IVec>& v) { return testing::be64(v); };
  auto raise_to = [&](uint64_t operand) {
    return t.fetch_and_update(Tree::as_bytes("meta:next_timestamp"), [&](const std::optional<IVec>& cur) {
      return std::optional<IVec>(testing::be64_ivec(cur ? std::max(be(cur), operand) : operand));
    });
  };
  EXPECT_FALSE(*raise_to(50));
  EXPECT_EQ(be(*t.get("meta:next_timestamp")), 50u);
  EXPECT_EQ(be(*raise_to(10)), 50u);  // below: rewrites the same bytes
  EXPECT_EQ(be(*t.get("meta:next_timestamp")), 50u);
  EXPECT_EQ(be(IVec::from_slice(std::string("\x01\x02\x03", 3))), 66051u);
  EXPECT_EQ(be(IVec::from_slice(std::string("\0\0\0\0\0\0\0\x05\x09\x09", 10))), 5u);
  std::vector<std::thread> ths;
  std::atomic<int> swaps{0};
  for (int th = 0; th < 4; ++th)
    ths.emplace_back([&, th] {
      for (int i = 0; i < 200; ++i)
        if (raise_to(1000 + th * 1000 + i)) ++swaps;
    });
  for (auto& th : ths) th.join();
  EXPECT_EQ(swaps.load(), 800);
  EXPECT_EQ(be(*t.get("meta:next_timestamp")), 4199u);
}

TEST(TreeBatch, AppliesAllAndLastWriteWins) {
  auto dir = fresh_dir("batch");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  ASSERT_TRUE(t.insert("gone", "x"));
  ASSERT_TRUE(t.apply_batch(Batch{}));  // empty batch: a manifest only
  Batch b;
  b.insert("a", "1");
  b.insert("a", "2");
  b.remove("gone");
  b.remove("never");
  EXPECT_EQ(b.size(), 3u);
  ASSERT_TRUE(t.apply_batch(std::move(b)));
  EXPECT_EQ(str(**t.get("a")), "2");
  EXPECT_FALSE(*t.get("gone"));
}

// A batch that fails part-way leaves nothing behind, in memory and after a
// crash and recovery.
TEST(TreeBatch, FailedBatchRollsBack) {
  auto dir = fresh_dir("batch_fail");
  Lsn end;
  {
    Db db = open_or_die(standin_config_for(dir));
    auto t = *db.open_tree("t");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "old"));
    ASSERT_TRUE(t.flush());
    Batch b;
    for (int i = 0; i < 40; ++i) b.insert("k" + std::to_string(i), "new");
    std::atomic<int> links{0};
    pagecache::standin::Faults f;
    f.freeze_stable = true;
    f.on_reserve = [&](pagecache::LogKind kind, PageId) -> std::optional<Error> {
      if (kind == pagecache::LogKind::Link && ++links == 15)
        return Error::io(zudizid::common::IoError(zudizid::common::IoErrorKind::Other, "disk full"));
      return std::nullopt;
    };
    pagecache::standin::set_faults(f);
    auto r = t.apply_batch(std::move(b));
    f.on_reserve = nullptr;
    pagecache::standin::set_faults(f);
    end = db.context().pagecache->log().max_reserved_lsn();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "IO error: disk full");
    for (int i = 0; i < 40; ++i) {
      auto g = t.get("k" + std::to_string(i));
      ASSERT_TRUE(g);
      if (i < 20) {
        EXPECT_EQ(str(**g), "old") << i;
      } else {
        EXPECT_FALSE(*g) << i;
      }
    }
  }
  // The crash keeps the batch's writes but not the whole of its undo.
  pagecache::standin::crash(dir, end - 1);
  pagecache::standin::clear_faults();
  Db db = open_or_die(standin_config_for(dir));
  auto t = *db.open_tree("t");
  for (int i = 0; i < 40; ++i) {
    auto g = t.get("k" + std::to_string(i));
    ASSERT_TRUE(g);
    if (i < 20) {
      EXPECT_EQ(str(**g), "old") << i;
    } else {
      EXPECT_FALSE(*g) << i;
    }
  }
}

TEST(TreeBatch, TornBatchIsNotReplayed) {
  auto dir = fresh_dir("batch_torn");
  Lsn before, end;
  {
    Db db = open_or_die(standin_config_for(dir));
    auto t = *db.open_tree("t");
    ASSERT_TRUE(t.insert("keep", "1"));
    ASSERT_TRUE(t.flush());
    before = db.context().pagecache->log().max_reserved_lsn();
    pagecache::standin::Faults f;
    f.freeze_stable = true;  // nothing after this point is known durable
    pagecache::standin::set_faults(f);
    Batch b;
    for (int i = 0; i < 10; ++i) b.insert("b" + std::to_string(i), "v");
    ASSERT_TRUE(t.apply_batch(std::move(b)));
    end = db.context().pagecache->log().max_reserved_lsn();
  }
  // The log ends between the batch's manifest and its last write.
  pagecache::standin::crash(dir, end - 1);
  pagecache::standin::clear_faults();
  {
    Db db = open_or_die(standin_config_for(dir));
    auto t = *db.open_tree("t");
    auto keep = t.get("keep");
    ASSERT_TRUE(keep && *keep);
    EXPECT_EQ(str(**keep), "1");
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(*t.get("b" + std::to_string(i))) << i;
  }
  EXPECT_GT(end, before);
}

TEST(TreeHandles, OpenTreeOnceAndTeardownFlush) {
  auto dir = fresh_dir("handles");
  Db db = open_or_die(config_for(dir));
  auto a = *db.open_tree("edges");
  auto b = *db.open_tree("edges");
  EXPECT_EQ(a.inner(), b.inner());
  ASSERT_TRUE(a.insert("k", "v"));
  EXPECT_EQ(str(**b.get("k")), "v");
  auto empty = db.open_tree("");
  ASSERT_TRUE(empty);
  std::vector<std::thread> ths;
  std::vector<TreeInner*> seen(8);
  for (int i = 0; i < 8; ++i) ths.emplace_back([&, i] { seen[i] = db.open_tree("fresh")->inner(); });
  for (auto& th : ths) th.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(db.tree_names().size(), 4u);
  // Dropping a handle that is not the last performs no flush.
  Lsn stable = db.context().pagecache->log().stable_lsn();
  { Tree c = a; }
  EXPECT_EQ(db.context().pagecache->log().stable_lsn(), stable);
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

using testing::config_for;
using testing::fresh_dir;
using testing::open_or_die;
using testing::str;

int threads_named(const std::string& name) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  return n;
}

TEST(TreeStart, FreedPageIsReusedFirstAfterRestart) {
  auto dir = fresh_dir("free_restart");
  {
    Db db = open_or_die(config_for(dir));
    auto& pc = *db.context().pagecache;
    auto guard = pin();
    std::vector<std::pair<PageId, pagecache::PageView>> pages;
    for (int i = 0; i < 6; ++i) pages.push_back(*pc.allocate(pagecache::Update(empty_leaf()), guard));
    ASSERT_EQ(pages[3].first, 7u);
    ASSERT_TRUE(pc.free(7, pages[3].second, guard)->installed);
  }
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  auto guard = pin();
  auto slot = pc.table().get(7);
  ASSERT_TRUE(slot);
  EXPECT_TRUE(std::holds_alternative<pagecache::FreeMark>(*slot->read->update));
  ASSERT_EQ(slot->read->cache_infos.size(), 1u);
  EXPECT_EQ(slot->read->cache_infos[0].log_size, 32u);
  EXPECT_EQ(pc.allocate(pagecache::Update(empty_leaf()), guard)->first, 7u);
  EXPECT_EQ(pc.allocate(pagecache::Update(empty_leaf()), guard)->first, 10u);
}

// A restarted engine publishes a page's record on the page's first lookup:
// nothing for pages no one read, the recorded fragments (ts 0, paged out)
// for the one read, a single record when many threads look it up at once,
// and the same contents as before the restart.
TEST(TreeStart, RecordsOfRecoveredPagesArePublishedOnFirstLookup) {
  auto dir = fresh_dir("lazy_records");
  PageId highest = 0;
  {
    Db db = open_or_die(config_for(dir));
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(db.insert(fmt::format("k{:05}", i), std::string(200, 'v')));
    auto guard = pin();
    auto& pc = *db.context().pagecache;
    while (pc.table().holds_record_for_test(highest + 1)) ++highest;
  }
  ASSERT_GT(highest, 10u);
  Db db = open_or_die(config_for(dir));
  auto& pc = *db.context().pagecache;
  EXPECT_TRUE(pc.table().holds_record_for_test(pagecache::kMetaPid));
  EXPECT_TRUE(pc.table().holds_record_for_test(pagecache::kCounterPid));
  for (PageId p = 2; p <= highest; ++p) EXPECT_FALSE(pc.table().holds_record_for_test(p)) << p;

  std::vector<pagecache::Page*> seen(8);
  std::vector<std::thread> ths;
  for (int i = 0; i < 8; ++i)
    ths.emplace_back([&, i] {
      auto guard = pin();
      seen[i] = pc.table().get(highest)->read;
    });
  for (auto& th : ths) th.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_FALSE(seen[0]->update.has_value());
  ASSERT_FALSE(seen[0]->cache_infos.empty());
  for (const auto& c : seen[0]->cache_infos) EXPECT_EQ(c.ts, 0u);
  EXPECT_FALSE(pc.table().holds_record_for_test(highest - 1));

  for (int i = 0; i < 2000; i += 97) EXPECT_EQ(str(**db.get(fmt::format("k{:05}", i))), std::string(200, 'v'));
  int n = 0;
  auto it = db.iter();
  while (auto item = it.next()) {
    ASSERT_TRUE(*item);
    ++n;
  }
  EXPECT_EQ(n, 2000);
}

// The snapshot a close writes is the page table a replay of the whole log
// arrives at (the same page states and stable lsn: the next start replays
// nothing and writes no snapshot of its own), and the data reads back.
TEST(TreeStart, CloseSnapshotIsWhatAReplayOfTheWholeLogGives) {
  namespace fs = std::filesystem;
  auto dir = fresh_dir("close_snapshot");
  auto log_config = [](const fs::path& d) {
    pagecache::LogConfig c;
    c.path = d;
    c.segment_size = config::Inner().segment_size;
    c.file = std::shared_ptr<File>(*PosixFile::open(d / "db", O_RDWR));
    return c;
  };
  std::map<std::string, std::string> model;
  {
    Db db = open_or_die(config_for(dir));
    Tree other = *db.open_tree("other");
    for (int i = 0; i < 3000; ++i) {
      std::string k = fmt::format("k{:05}", (i * 7919) % 3000), v(100 + i % 300, char('a' + i % 26));
      ASSERT_TRUE(db.insert(k, v));
      model[k] = v;
    }
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(other.insert(fmt::format("big{}", i), std::string(300000, char('A' + i))));
    for (int i = 0; i < 2400; ++i) {
      std::string k = fmt::format("k{:05}", i);
      ASSERT_TRUE(db.remove(k));
      model.erase(k);
    }
    auto wrote = db.snapshot_for_close();
    ASSERT_TRUE(wrote) << wrote.error().display();
    EXPECT_TRUE(*wrote);
    EXPECT_FALSE(*db.snapshot_for_close());  // nothing logged since
  }
  auto files = [](const fs::path& d) {
    std::vector<std::string> names;
    auto listed = pagecache::list_snapshot_files(d);
    for (const auto& p : *listed) names.push_back(p.filename().string());
    return names;
  };
  const auto written = files(dir);
  ASSERT_EQ(written.size(), 1u);
  auto at_close = pagecache::read_snapshot(log_config(dir));
  ASSERT_TRUE(at_close && *at_close);

  const fs::path whole = dir.string() + "_replayed";
  fs::remove_all(whole);
  fs::copy(dir, whole, fs::copy_options::recursive);
  fs::remove(whole / written[0]);
  auto replayed = pagecache::read_snapshot_or_default(log_config(whole));
  fs::remove_all(whole);
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_EQ((*at_close)->stable_lsn, replayed->stable_lsn);
  ASSERT_EQ((*at_close)->pt.size(), replayed->pt.size());
  for (size_t p = 0; p < replayed->pt.size(); ++p)
    EXPECT_EQ((*at_close)->pt[p].debug(), replayed->pt[p].debug()) << "pid " << p;

  Db db = open_or_die(config_for(dir));
  EXPECT_EQ(files(dir), written);
  std::map<std::string, std::string> got;
  auto it = db.iter();
  while (auto item = it.next()) got[str((*item)->first)] = str((*item)->second);
  EXPECT_EQ(got, model);
  EXPECT_EQ(str(**db.open_tree("other")->get("big7")), std::string(300000, 'H'));
}

TEST(TreeStart, FlusherThreadAndCapacityFloor) {
  auto dir = fresh_dir("flusher");
  int before = threads_named("log flusher");
  {
    Db db = open_or_die(config_for(dir));
    EXPECT_EQ(threads_named("log flusher"), before);
  }
  {
    auto cfg = config_for(dir);
    cfg.flush_every_ms(500);
    Db db = open_or_die(cfg);
    // The thread names itself once it runs.
    for (int i = 0; i < 200 && threads_named("log flusher") == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(threads_named("log flusher"), before + 1);
  }
  EXPECT_EQ(threads_named("log flusher"), before);
  auto cfg = config_for(dir);
  cfg.cache_capacity(255);
  auto db = cfg.open();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().display(), "Unsupported: Please configure the cache capacity to be at least 256 bytes");
  cfg.cache_capacity(256);
  EXPECT_TRUE(cfg.open());
}

TEST(TreeDump, LevelsFromTheRootDown) {
  auto dir = fresh_dir("dump");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  std::string d = t.debug();
  EXPECT_TRUE(d.starts_with("Tree: \n\tPageCache { max: 6 free: [] }\n\tlevel 0:\n\t\t5: Node { ")) << d;
  EXPECT_NE(d.find("\n\tlevel 1:\n\t\t4: Node { "), std::string::npos) << d;
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "v"));
  ASSERT_TRUE(t.get("k1"));
  d = t.debug();
  size_t leaves = 0;
  for (size_t p = d.find("level 1:"); (p = d.find("Leaf(", p)) != std::string::npos; ++p) ++leaves;
  EXPECT_GE(leaves, 2u) << d;
}

// Relocation moves a page to the log tail with its content and ts unchanged,
// whether the page is in memory or only in the log (then it is read from its
// fragments, base and links, and arrives in memory at its new place).
TEST(TreeRelocation, RewritePageKeepsContentAndTs) {
  for (bool paged_out : {false, true}) {
    SCOPED_TRACE(paged_out ? "paged out" : "in memory");
    auto dir = fresh_dir(paged_out ? "rewrite_out" : "rewrite");
    Db db = open_or_die(config_for(dir));
    auto t = *db.open_tree("t");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(t.insert("k" + std::to_string(i), "v" + std::to_string(i)));
    auto& pc = *db.context().pagecache;
    auto guard = pin();
    if (paged_out) {
      ASSERT_TRUE(db.flush());
      ASSERT_TRUE(pc.page_out({4}, guard));
      ASSERT_FALSE(pc.table().get(4)->read->update.has_value());
    }
    auto before = *pc.table().get(4);
    ASSERT_GT(before.read->cache_infos.size(), 1u);  // a base and links
    uint64_t ts = before.read->ts();
    LogOffset seg = before.read->cache_infos.front().pointer.offset;
    ASSERT_TRUE(pc.rewrite_page(4, seg - seg % db.context().config->segment_size, guard));
    auto after = *pc.table().get(4);
    ASSERT_EQ(after.read->cache_infos.size(), 1u);
    EXPECT_EQ(after.read->ts(), ts);
    EXPECT_GT(after.read->cache_infos[0].lsn, before.read->last_lsn());
    ASSERT_TRUE(after.read->update.has_value());
    EXPECT_EQ(after.as_node().len(), 5u);
    for (int i = 0; i < 5; ++i) {
      auto v = t.get("k" + std::to_string(i));
      ASSERT_TRUE(v && *v);
      EXPECT_EQ((*v)->view(), "v" + std::to_string(i));
    }
    // A page with no fragment in the segment is left alone.
    ASSERT_TRUE(pc.rewrite_page(4, 1ull << 40, guard));
    EXPECT_EQ(pc.table().get(4)->read, after.read);
  }
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST(TreeHandles, FlushJobOnTheIoPool) {
  auto dir = testing::fresh_dir("flush_job");
  Db db = testing::open_or_die(testing::config_for(dir));
  auto t = db.default_tree();
  ASSERT_TRUE(t.insert("k", "v"));
  auto first = Tree::wait_flush(t.flush_async_job());
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_GT(*first, 0u);
  EXPECT_EQ(*Tree::wait_flush(t.flush_async_job()), 0u);
  // A job dropped by the pool without running leaves its slot unfilled.
  auto [filler, waiter] = zudizid::common::OneShot<Result<uint64_t>>::make();
  { auto dropped = std::move(filler); }
  auto r = Tree::wait_flush(std::move(waiter));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Unexpected bug has happened: threadpool failed to complete action before shutdown. PLEASE REPORT THIS BUG!");
}

// Once the log has stopped (a write failed: disk full), a read that meets a
// node due for a split must still answer: splits and other upkeep are
// skipped, writes keep failing.
TEST(TreeStoppedLog, ReadsAnswerWhileUpkeepCannotWrite) {
  auto dir = fresh_dir("stopped_reads");
  Db db = open_or_die(config_for(dir));
  auto t = *db.open_tree("t");
  // A leaf splits at the walk after it exceeds 16 items: the 17th insert
  // leaves it oversized, the next walk would split it.
  std::map<std::string, std::string> model;
  for (int i = 0; i < 17; ++i) {
    std::string k = fmt::format("k{:02}", i);
    ASSERT_TRUE(t.insert(k, "v" + k));
    model[k] = "v" + k;
  }
  db.context().config->global_error->set(Error::io(zudizid::common::IoError::from_os(ENOSPC)));
  for (const auto& [k, v] : model) {
    auto g = t.get(k);
    ASSERT_TRUE(g) << g.error().display();
    ASSERT_TRUE(*g);
    EXPECT_EQ(str(**g), v);
  }
  auto missing = t.get("zz");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  std::map<std::string, std::string> scanned;
  auto it = t.iter();
  while (auto kv = it.next()) {
    ASSERT_TRUE(*kv) << kv->error().display();
    scanned[str((**kv).first)] = str((**kv).second);
  }
  EXPECT_EQ(scanned, model);
  EXPECT_FALSE(t.insert("k99", "x"));
}

}  // namespace
}  // namespace kelm
