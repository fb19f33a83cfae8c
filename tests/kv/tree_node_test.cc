#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kv/tree/node.h"
#include "kv/tree/split_rules.h"

namespace kelm {
namespace {

IVec iv(std::string_view s) { return IVec::from_slice(s); }
Bytes b(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

Node leaf(std::string lo, std::string hi, uint8_t plen, std::vector<std::string> stored) {
  Node n;
  n.lo = iv(lo);
  n.hi = iv(hi);
  n.prefix_len = plen;
  for (auto& s : stored) {
    n.leaf().keys.push_back(iv(s));
    n.leaf().values.push_back(iv("v" + s));
  }
  return n;
}

std::string defect_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const NodeDefect& d) {
    return d.text;
  }
  return "";
}

TEST(TreeNode, ApplySetDelAndBounds) {
  Node n = leaf("", "m", 0, {"a", "c"});
  n.apply(link::Set{iv("a"), iv("x")});
  EXPECT_EQ(n.len(), 2u);
  EXPECT_EQ(n.leaf().values[0], iv("x"));
  n.apply(link::Set{iv("b"), iv("y")});
  EXPECT_EQ(n.leaf().keys[1], iv("b"));
  n.apply(link::Del{iv("zz")});
  EXPECT_EQ(n.len(), 3u);
  EXPECT_EQ(defect_of([&] { n.apply(link::Set{iv("m"), iv("1")}); }),
            "assertion failed: *key < self.hi[self.prefix_len as usize..]");
  Node empty;
  empty.apply(link::Del{iv("a")});
  EXPECT_EQ(empty.len(), 0u);
  n.apply(link::ChildMergeCap{});
  EXPECT_EQ(defect_of([&] { n.apply(link::Del{iv("a")}); }), "somehow a link was applied to a node after it was merged");
}

TEST(TreeNode, LookupsWithPrefix) {
  Node n = leaf("abc", "abd", 3, {"w", "x"});
  auto kv = n.leaf_pair_for_key(b("zzzx"));  // the first prefix_len bytes are not compared
  ASSERT_TRUE(kv);
  EXPECT_EQ(*kv->second, iv("vx"));
  auto [enc, cur] = n.node_kv_pair(b("abcq"));
  EXPECT_EQ(enc, iv("q"));
  EXPECT_FALSE(cur);
  Node ix;
  ix.data = Index{{iv(""), iv("k")}, {10, 20}};
  EXPECT_EQ(ix.index_next_node(b("a")), (std::pair<size_t, PageId>{0, 10}));
  EXPECT_EQ(ix.index_next_node(b("k")), (std::pair<size_t, PageId>{1, 20}));
  EXPECT_EQ(ix.index_next_node(b("z")), (std::pair<size_t, PageId>{1, 20}));
  EXPECT_FALSE(ix.parent_split(b("k"), 30));
  EXPECT_TRUE(ix.parent_split(b("e"), 30));
  EXPECT_EQ(ix.index().pointers, (HotVector<PageId>{10, 30, 20}));
  ix.apply(link::ParentMergeIntention{10});
  ix.apply(link::ParentMergeConfirm{});
  EXPECT_EQ(ix.index().pointers, (HotVector<PageId>{30, 20}));
  EXPECT_EQ(ix.merging_child, 0u);
}

// Searches through the key words agree with plain searches, where words tie
// (shared first eight bytes, zero padding against real zero bytes) and
// where they do not; probes on, between, before and after the keys. Nodes
// of up to KeyHeads::kInline keys hold their words in the node, larger ones
// in a block of their own: both forms are searched.
TEST(TreeNode, WordSearchesMatchPlainSearches) {
  using namespace std::string_literals;
  const std::vector<std::string> all = {
      ""s,          "\0"s,        "\0\0\x01"s,    "ab"s,        "ab\0"s,      "ab\0\0"s,
      "ab\0\x01"s,  "abcdefgh"s,  "abcdefgh\0"s, "abcdefghA"s, "abcdefghB"s, "abcdefgi"s,
      "abcdefgiA"s, "b"s,         "b\xff"s,      "c"s,         "cc"s,        "ccc"s,
      "node:" + std::string(36, '1'), "node:" + std::string(36, '2'), "\xff\xff\xff\xff\xff\xff\xff\xff"s,
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff"s};
  ASSERT_GT(all.size(), KeyHeads::kInline);
  // Every other key (inline words), and all of them (a block).
  std::vector<std::string> half;
  for (size_t i = 0; i < all.size(); i += 2) half.push_back(all[i]);
  for (const auto& keys : {half, all}) {
    std::vector<std::string> probes = all;
    for (const auto& k : all) {
      probes.push_back(k + "\0"s);
      probes.push_back(k + "\x01");
      if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
    }
    const Node words = leaf("", "", 0, keys);
    const Node plain = leaf("", "", 0, keys);
    Node ix;
    ix.data = Index{};
    for (size_t i = 0; i < keys.size(); ++i) {
      ix.index().keys.push_back(iv(keys[i]));
      ix.index().pointers.push_back(100 + i);
    }
    for (int pass = 0; pass < 2; ++pass) {  // builds the words, then reads them
      for (const auto& p : probes) {
        auto w = words.leaf_pair_for_key(b(p), true);
        auto q = plain.leaf_pair_for_key(b(p), false);
        ASSERT_EQ(w.has_value(), q.has_value()) << keys.size() << " keys, " << IVec::debug_bytes(b(p));
        if (w) {
          EXPECT_EQ(*w->first, *q->first);
        }
        // The greatest key at or below the probe (keys[0] is empty: always one).
        size_t want = 0;
        for (size_t i = 0; i < keys.size(); ++i)
          if (keys[i] <= p) want = i;
        EXPECT_EQ(ix.index_next_node(b(p)), (std::pair<size_t, PageId>{want, 100 + want}))
            << keys.size() << " keys, " << IVec::debug_bytes(b(p));
      }
    }
  }
}

// A node's own changes and copies drop its words: searches after a change
// see the changed keys.
TEST(TreeNode, ChangesDropTheWords) {
  Node n = leaf("", "", 0, {"b", "d", "f"});
  ASSERT_FALSE(n.leaf_pair_for_key(b("c"), true));
  Node copy = n;
  n.apply(link::Set{iv("c"), iv("vc")});
  ASSERT_TRUE(n.leaf_pair_for_key(b("c"), true));
  EXPECT_EQ(*n.leaf_pair_for_key(b("c"), true)->second, iv("vc"));
  n.apply(link::Del{iv("d")});
  EXPECT_FALSE(n.leaf_pair_for_key(b("d"), true));
  EXPECT_TRUE(n.leaf_pair_for_key(b("f"), true));
  copy.leaf().keys[0] = iv("c");  // a direct change to a copy
  EXPECT_TRUE(copy.leaf_pair_for_key(b("c"), true));
  Node ix;
  ix.data = Index{{iv(""), iv("m")}, {10, 20}};
  EXPECT_EQ(ix.index_next_node(b("k")).second, 10u);
  ASSERT_TRUE(ix.parent_split(b("j"), 30));
  EXPECT_EQ(ix.index_next_node(b("k")).second, 30u);
}

// Gathering moves the out-of-line entries of a leaf into one buffer, side by
// side in key order, and changes no byte; inline, very long and index
// entries stay where they are, and a copy changed later reads right.
TEST(TreeNode, GatheredLeafKeepsItsBytes) {
  const std::string lng(60, 'l'), huge(Node::kGatherLimit, 'h');
  Node n;
  n.hi = iv("z");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a", "short"}, {"b" + lng, "v" + lng}, {"c", huge}, {"d", "w" + lng}, {"e" + lng, "tiny"}};
  for (const auto& [k, v] : entries) {
    n.leaf().keys.push_back(iv(k));
    n.leaf().values.push_back(iv(v));
  }
  const IVec huge_before = n.leaf().values[2];
  ASSERT_TRUE(n.leaf_pair_for_key(b("d"), true));
  Node original = n.clone();
  n.gather_leaf_bytes();
  const auto& lf = n.leaf();
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(lf.keys[i].view(), entries[i].first);
    EXPECT_EQ(lf.values[i].view(), entries[i].second);
  }
  // Side by side: key 1, value 1, value 3, key 4.
  EXPECT_EQ(lf.keys[1].data() + lf.keys[1].size(), lf.values[1].data());
  EXPECT_EQ(lf.values[1].data() + lf.values[1].size(), lf.values[3].data());
  EXPECT_EQ(lf.values[3].data() + lf.values[3].size(), lf.keys[4].data());
  EXPECT_EQ(lf.values[2].data(), huge_before.data());
  EXPECT_TRUE(lf.keys[0].is_inline() && lf.values[0].is_inline());
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(n.leaf_pair_for_key(b(k), true)) << k;

  Node changed = n.clone_with_room(1);
  changed.apply(link::Set{iv("b" + lng), iv("x")});
  changed.apply(link::Del{iv("d")});
  n = Node();  // the changed copy holds the gathered bytes alone
  EXPECT_EQ(*changed.leaf_pair_for_key(b("b" + lng))->second, iv("x"));
  EXPECT_FALSE(changed.leaf_pair_for_key(b("d")));
  EXPECT_EQ(changed.leaf().keys.back().view(), "e" + lng);
  EXPECT_EQ(original.leaf().values[3].view(), "w" + lng);

  Node ix;
  ix.data = Index{{iv(""), iv("m" + lng), iv("n" + lng)}, {10, 20, 30}};
  const uint8_t* sep = ix.index().keys[1].data();
  ix.gather_leaf_bytes();
  EXPECT_EQ(ix.index().keys[1].data(), sep);
}

// The split of a private copy takes its entries apart instead of copying
// them, and yields the halves the copying split yields: bounds, prefix
// lengths (also where a half's prefix grows), sibling, entries, separator.
TEST(TreeNode, SplitOfAPrivateCopyEqualsTheCopyingSplit) {
  auto same = [](const Node& x, const Node& y) {
    EXPECT_EQ(x.lo, y.lo);
    EXPECT_EQ(x.hi, y.hi);
    EXPECT_EQ(x.prefix_len, y.prefix_len);
    EXPECT_EQ(x.next, y.next);
    ASSERT_EQ(x.is_leaf(), y.is_leaf());
    EXPECT_TRUE(std::ranges::equal(x.keys(), y.keys()));
    if (x.is_leaf()) {
      EXPECT_TRUE(std::ranges::equal(x.leaf().values, y.leaf().values));
    } else {
      EXPECT_TRUE(std::ranges::equal(x.index().pointers, y.index().pointers));
    }
  };
  const std::string lng(60, 'v');
  // Full keys kb1000..kb1016 in [kb10, kb2): the left half's prefix grows
  // from 2 to 4 bytes.
  Node grows = leaf("kb10", "kb2", 2, {});
  for (int i = 0; i < 17; ++i) {
    grows.leaf().keys.push_back(iv(std::to_string(1000 + i)));
    grows.leaf().values.push_back(iv(lng + std::to_string(i)));
  }
  grows.next = 77;
  Node ix;
  ix.data = Index{};
  ix.lo = iv("a0");
  ix.hi = iv("a:");
  ix.prefix_len = 1;
  for (int i = 0; i < 10; ++i) {
    ix.index().keys.push_back(iv(std::to_string(i)));
    ix.index().pointers.push_back(static_cast<PageId>(10 + i));
  }
  for (const Node* n : {&grows, &ix}) {
    SCOPED_TRACE(n->debug());
    Node copy = n->clone();
    const tree::SplitHalves copied = tree::split_halves(*n);
    const tree::SplitHalves moved = tree::split_halves(std::move(copy));
    same(copied.left, moved.left);
    same(copied.right, moved.right);
    EXPECT_EQ(copied.at, moved.at);
    if (n->is_leaf()) {
      // Held by the node, the copying split's half and the moved half.
      const IVec& value = n->leaf().values.back();
      EXPECT_FALSE(value.is_inline());
      EXPECT_EQ(value.ref_count_for_test(), 3u);
    }
  }
  EXPECT_EQ(tree::split_halves(grows.clone()).left.prefix_len, 4);
}

TEST(TreeNode, PrefixDecode) {
  EXPECT_EQ(Node::prefix_decode(b("ab"), iv("cd"), 0), iv("abcd"));
  EXPECT_EQ(Node::prefix_decode(b("ab"), iv("cd"), 3), iv("d"));
  EXPECT_EQ(Node::prefix_decode(b("ab"), iv("cd"), 4), iv(""));
}

}  // namespace
}  // namespace kelm

namespace kelm {
namespace {

TEST(TreeNode, ConcatAcrossTheInlineLimit) {
  std::string a(10, 'a'), b(IVec::kInlineCapacity - 10, 'b'), c(IVec::kInlineCapacity - 9, 'c');
  IVec in = IVec::concat(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()), std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  EXPECT_TRUE(in.is_inline());
  EXPECT_EQ(in.view(), a + b);
  IVec sh = IVec::concat(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()), std::span(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
  EXPECT_FALSE(sh.is_inline());
  EXPECT_EQ(sh.view(), a + c);
  EXPECT_EQ(IVec::concat({}, {}), IVec());
}

}  // namespace
}  // namespace kelm
