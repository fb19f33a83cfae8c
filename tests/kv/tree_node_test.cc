#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "kv/tree/node.h"
#include "kv/tree/split_rules.h"

namespace kelm {
namespace {

IVec iv(std::string_view s) { return IVec::from_slice(s); }
Bytes b(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::string text(Bytes v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size()); }

// A leaf of the given entries (in ascending key order).
Leaf leaf_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  size_t data = 0;
  for (const auto& [k, v] : entries) data += k.size() + v.size();
  LeafBuilder builder(entries.size(), data);
  for (const auto& [k, v] : entries) builder.add(b(k), b(v));
  return builder.finish();
}

Node leaf(std::string lo, std::string hi, uint8_t plen, std::vector<std::string> stored) {
  Node n;
  n.lo = iv(lo);
  n.hi = iv(hi);
  n.prefix_len = plen;
  std::vector<std::pair<std::string, std::string>> entries;
  for (auto& s : stored) entries.emplace_back(s, "v" + s);
  n.leaf() = leaf_of(entries);
  return n;
}

std::vector<std::pair<std::string, std::string>> entries_of(const Leaf& l) {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < l.size(); ++i) out.emplace_back(text(l.key(i)), text(l.value(i)));
  return out;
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
  EXPECT_EQ(text(n.leaf().value(0)), "x");
  n.apply(link::Set{iv("b"), iv("y")});
  EXPECT_EQ(text(n.leaf().key(1)), "b");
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
  auto at = n.leaf_find(b("zzzx"));  // the first prefix_len bytes are not compared
  ASSERT_TRUE(at);
  EXPECT_EQ(text(n.leaf().value(*at)), "vx");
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

// Searches through the key words (a leaf's heads, an index node's words)
// agree with plain searches, where words tie (shared first eight bytes, zero
// padding against real zero bytes) and where they do not; probes on,
// between, before and after the keys. Index nodes of up to KeyHeads::kInline
// keys hold their words in the node, larger ones in a block of their own:
// both forms are searched.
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
    Node ix;
    ix.data = Index{};
    for (size_t i = 0; i < keys.size(); ++i) {
      ix.index().keys.push_back(iv(keys[i]));
      ix.index().pointers.push_back(100 + i);
    }
    for (int pass = 0; pass < 2; ++pass) {  // builds the words, then reads them
      for (const auto& p : probes) {
        // The first key at or above the probe, and the greatest at or below
        // it (keys[0] is empty: always one).
        const size_t first = std::lower_bound(keys.begin(), keys.end(), p) - keys.begin();
        const bool found = first < keys.size() && keys[first] == p;
        EXPECT_EQ(words.leaf().search(b(p)), (std::pair<bool, size_t>{found, first}))
            << keys.size() << " keys, " << IVec::debug_bytes(b(p));
        size_t want = 0;
        for (size_t i = 0; i < keys.size(); ++i)
          if (keys[i] <= p) want = i;
        EXPECT_EQ(ix.index_next_node(b(p)), (std::pair<size_t, PageId>{want, 100 + want}))
            << keys.size() << " keys, " << IVec::debug_bytes(b(p));
      }
    }
  }
}

// Changes are seen by the searches after them, a leaf's (whose heads are
// part of its buffer) as an index node's (whose words are dropped).
TEST(TreeNode, ChangesDropTheWords) {
  Node n = leaf("", "", 0, {"b", "d", "f"});
  ASSERT_FALSE(n.leaf_find(b("c")));
  n.apply(link::Set{iv("c"), iv("vc")});
  ASSERT_TRUE(n.leaf_find(b("c")));
  EXPECT_EQ(text(n.leaf().value(*n.leaf_find(b("c")))), "vc");
  n.apply(link::Del{iv("d")});
  EXPECT_FALSE(n.leaf_find(b("d")));
  EXPECT_TRUE(n.leaf_find(b("f")));
  Node ix;
  ix.data = Index{{iv(""), iv("m")}, {10, 20}};
  EXPECT_EQ(ix.index_next_node(b("k")).second, 10u);
  ASSERT_TRUE(ix.parent_split(b("j"), 30));
  EXPECT_EQ(ix.index_next_node(b("k")).second, 30u);
}

// A leaf holds its short keys and values in its one buffer, and long ones
// (Leaf::kOwnFrom bytes or more) as the strings they came in; a value
// handed out is a slice of the buffer. A change of a copy builds the copy a
// buffer of its own: the original, and every value handed out of it, keep
// their bytes. A leaf that alone holds its buffer is changed in place.
TEST(TreeNode, LeafBufferIsSharedUntilChanged) {
  const std::string lng(60, 'l'), huge(Leaf::kOwnFrom, 'h');
  const IVec huge_value = iv(huge);
  Node n;
  n.hi = iv("z");
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"a", "short"}, {"b" + lng, "v" + lng}, {"c", huge}, {"d", "w" + lng}, {"e" + lng, "tiny"}};
  LeafBuilder builder(entries.size(), 1000);
  for (const auto& [k, v] : entries) {
    const IVec key = iv(k), value = k == "c" ? huge_value : iv(v);
    builder.add(key, value);
  }
  n.leaf() = builder.finish();
  const Leaf& lf = n.leaf();
  EXPECT_EQ(entries_of(lf), entries);
  // Key 1, value 1 and value 3 lie in the buffer, key and value side by side.
  EXPECT_EQ(lf.key(1).data() + lf.key(1).size(), lf.value(1).data());
  EXPECT_EQ(lf.value(2).data(), huge_value.data());
  for (const char* k : {"a", "c", "d"}) EXPECT_TRUE(n.leaf_find(b(k))) << k;

  const IVec handed = lf.value_ivec(3);  // a slice: no bytes copied
  EXPECT_EQ(handed.data(), lf.value(3).data());
  EXPECT_EQ(lf.value_ivec(2).data(), huge_value.data());

  Node changed = n.clone_with_room(1);
  EXPECT_TRUE(changed.leaf().shares_buffer_with(n.leaf()));
  changed.apply(link::Set{iv("b" + lng), iv("x")});
  EXPECT_FALSE(changed.leaf().shares_buffer_with(n.leaf()));
  changed.apply(link::Del{iv("d")});
  changed.apply(link::Set{iv("cc"), iv("new")});
  EXPECT_EQ(text(changed.leaf().value(*changed.leaf_find(b("b" + lng)))), "x");
  EXPECT_FALSE(changed.leaf_find(b("d")));
  EXPECT_EQ(text(changed.leaf().key(changed.len() - 1)), "e" + lng);
  EXPECT_EQ(entries_of(n.leaf()), entries);  // the original is as it was
  n = Node();
  EXPECT_EQ(handed.view(), "w" + lng);  // and so is what it handed out

  // Alone with its buffer: changed in place while it has room, until a
  // value handed out holds the buffer too.
  const std::string v(50, 'v'), w(40, 'w');
  Node alone;
  alone.leaf() = leaf_of({{"k1", v}, {"k3", v}});
  alone.apply(link::Set{iv("k2"), iv(v)});  // exact size: a new buffer, with room for more
  auto k3_at = [&] { return alone.leaf().key(*alone.leaf_find(b("k3"))).data(); };
  const uint8_t* k3 = k3_at();
  alone.apply(link::Set{iv("k4"), iv(v)});
  alone.apply(link::Del{iv("k1")});
  alone.apply(link::Set{iv("k3"), iv(w)});
  EXPECT_EQ(k3_at(), k3);
  const decltype(entries) in_place = {{"k2", v}, {"k3", w}, {"k4", v}};
  EXPECT_EQ(entries_of(alone.leaf()), in_place);
  const IVec out = alone.leaf().value_ivec(1);
  alone.apply(link::Set{iv("k3"), iv(v)});
  EXPECT_NE(k3_at(), k3);
  EXPECT_EQ(out.view(), w);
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
    ASSERT_EQ(x.len(), y.len());
    for (size_t i = 0; i < x.len(); ++i) EXPECT_EQ(text(x.stored_key(i)), text(y.stored_key(i)));
    if (x.is_leaf()) {
      EXPECT_EQ(entries_of(x.leaf()), entries_of(y.leaf()));
    } else {
      EXPECT_TRUE(std::ranges::equal(x.index().pointers, y.index().pointers));
    }
  };
  const std::string lng(60, 'v');
  // Full keys kb1000..kb1016 in [kb10, kb2): the left half's prefix grows
  // from 2 to 4 bytes.
  Node grows = leaf("kb10", "kb2", 2, {});
  std::vector<std::pair<std::string, std::string>> grown;
  for (int i = 0; i < 17; ++i) grown.emplace_back(std::to_string(1000 + i), lng + std::to_string(i));
  grown.back().second = std::string(Leaf::kOwnFrom, 'x');  // kept as a string of its own
  grows.leaf() = leaf_of(grown);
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
      // The long value is shared by the node and both right halves; the
      // halves' keys lost the two bytes their prefix grew by.
      const IVec value = n->leaf().value_ivec(16);
      EXPECT_EQ(value.ref_count_for_test(), 4u);
      EXPECT_EQ(text(copied.left.leaf().key(0)), "00");
      EXPECT_EQ(copied.left.len() + copied.right.len(), 17u);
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
