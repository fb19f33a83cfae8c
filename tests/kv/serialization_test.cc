/*
 * Pins the exact bytes of nodes, links, meta and counters, and checks that decoding gives the
 * contents back. A typical check sizes an item, writes it into a buffer of exactly that size,
 * compares the bytes, then decodes them and compares debug texts. The run and sharing tests also
 * look at addresses, to tell bytes that point into an existing buffer from copies. The last tests
 * cover malformed bodies and the choice of message kind.
 */
#include <gtest/gtest.h>

#include "kv/serialization/bodies.h"

namespace kelm::serialization {
namespace {

using Bytes8 = std::vector<uint8_t>;

IVec iv(std::string_view s) { return IVec::from_slice(s); }

template <class T>
Bytes8 encode(const T& item) {
  // serialize_into gets a bare pointer and no length, so serialized_size must never come out too
  // small; the returned count shows that the two agree.
  Bytes8 out(serialized_size(item));
  EXPECT_EQ(serialize_into(item, out.data()), out.size());
  return out;
}

TEST(SerializationBodies, NodeBytes) {
  EXPECT_EQ(encode(Node{}), Bytes8(8, 0x00));
  // The child 1000 takes two bytes: 240 + 256 * (0xF3 - 241) + 0xF8 = 240 + 512 + 248. Before it
  // come tag 1 for an index, a count of 1 and the empty key's length 0.
  EXPECT_EQ(encode(new_root(1000)), (Bytes8{0, 0, 0, 0, 0, 0, 1, 1, 0, 0xF3, 0xF8}));
  Node n;
  n.lo = IVec::from_slice(Bytes8{0x41, 0x42, 0x43, 0x44, 0x45});
  // The first five bytes of lo are the prefix that the keys share, so the leaf stores only the
  // suffix "42" and full_key has to put "ABCDE" back in front.
  n.prefix_len = 5;
  LeafBuilder one(1, 3);
  one.add(IVec::from_slice(Bytes8{0x34, 0x32}), iv("v"));
  n.leaf() = one.finish();
  auto bytes = encode(n);
  // next, merging_child, merging, prefix_len, lo, hi, tag, count, key "42", value "v"
  EXPECT_EQ(bytes, (Bytes8{0, 0, 0, 5, 5, 0x41, 0x42, 0x43, 0x44, 0x45, 0, 0, 1, 2, 0x34, 0x32, 1, 'v'}));
  auto back = deserialize_node(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->debug(), n.debug());
  EXPECT_EQ(back->full_key(0), IVec::from_slice(Bytes8{0x41, 0x42, 0x43, 0x44, 0x45, 0x34, 0x32}));
}

TEST(SerializationBodies, LinkMetaCounterBytes) {
  struct Case {
    Link link;
    Bytes8 bytes;
  };
  // The first byte is the tag, and strings carry their length in front. 300 is written as 0xF1
  // 0x3C, since 240 + 256 * (0xF1 - 241) + 0x3C = 300.
  const Case cases[] = {
      {link::Set{iv("k"), iv("v")}, {0x00, 0x01, 0x6B, 0x01, 0x76}},
      {link::Del{iv("k")}, {0x01, 0x01, 0x6B}},
      {link::ParentMergeIntention{300}, {0x02, 0xF1, 0x3C}},
      {link::ParentMergeConfirm{}, {0x03}},
      {link::ChildMergeCap{}, {0x04}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.link), c.bytes) << link_debug(c.link);
    auto back = deserialize_link(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(link_debug(*back), link_debug(c.link));
  }
  pagecache::Meta m;
  // Inserted as b, a but written as a, b: the bytes depend on the names, not on insertion order.
  // There is no leading count, which is why an empty Meta serialises to no bytes at all.
  m.inner[iv("b")] = 7;
  m.inner[iv("a")] = 5;
  EXPECT_EQ(encode(m), (Bytes8{0x01, 0x61, 0x05, 0x01, 0x62, 0x07}));
  EXPECT_TRUE(encode(pagecache::Meta{}).empty());
  // Entries out of order in the body are sorted by name.
  auto back = deserialize_meta(Bytes8{0x01, 0x62, 0x07, 0x01, 0x61, 0x05});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->inner.begin()->second, 5u);
  // One million needs four bytes: the marker 0xFA, then 0x0F4240 in three bytes, lowest first.
  Bytes8 counter(serialized_size(pagecache::Body(pagecache::CounterBody{1000000})));
  ASSERT_TRUE(serialize_body(pagecache::CounterBody{1000000}, counter));
  EXPECT_EQ(counter, (Bytes8{0xFA, 0x40, 0x42, 0x0F}));
  // A body that does not fill its destination exactly is refused.
  Bytes8 wrong(5);
  EXPECT_FALSE(serialize_body(pagecache::CounterBody{1000000}, wrong));
}

// The runs of a body (written to a blob file one after another) join to
// exactly its serialisation; long keys and values are runs that point into
// the body itself, whatever lies between them.
TEST(SerializationBodies, RunsJoinToTheBody) {
  auto sized = [](size_t n, char c) { return IVec::from_slice(std::string(n, c)); };
  Node leaf;
  leaf.lo = iv("prefix:");
  leaf.prefix_len = 7;
  // Lengths on both sides of 4096. Each key is one byte longer than its value, so 4095 gives a key
  // that is a run of its own beside a value that is not.
  const std::vector<size_t> sizes = {0, 1, 4095, 4096, 4097, 100, 1 << 20, 1 << 20};
  LeafBuilder entries(sizes.size(), 16 << 10);
  for (size_t n : sizes) entries.add(sized(n + 1, static_cast<char>('a' + entries.added())), sized(n, 'v'));
  leaf.leaf() = entries.finish();
  Node index = new_root(1000);
  const Link set_large = link::Set{sized(5000, 'k'), sized(3 << 20, 'v')};
  const Link set_small = link::Set{iv("k"), iv("v")};
  const Link del_large = link::Del{sized(4096, 'k')};
  pagecache::Meta meta;
  meta.inner[iv("a")] = 5;
  const pagecache::Body bodies[] = {&leaf, &index, &set_large, &set_small, &del_large, &meta,
                                    pagecache::CounterBody{1000000}, pagecache::BatchManifestBody{}};
  // Both are reused for each body, so serialize_runs must drop what the previous call left, or
  // joined would start with another body's bytes.
  std::vector<uint8_t> small;
  std::vector<std::span<const uint8_t>> runs;
  for (const pagecache::Body& body : bodies) {
    Bytes8 whole(serialized_size(body));
    ASSERT_TRUE(serialize_body(body, whole));
    serialize_runs(body, small, runs);
    Bytes8 joined;
    size_t held = 0;
    for (std::span<const uint8_t> run : runs) {
      joined.insert(joined.end(), run.begin(), run.end());
      // A run that starts outside small points into the body itself. The sum below would exceed
      // the whole if small also kept a copy of those bytes.
      if (run.data() < small.data() || run.data() >= small.data() + small.size()) held += run.size();
    }
    EXPECT_EQ(joined, whole);
    EXPECT_LE(small.size() + held, whole.size());
    // Keys 4096, 4097, 4098 and twice 2^20 + 1 bytes; values 4096, 4097 and twice 2^20.
    if (&body == &bodies[0]) {
      EXPECT_EQ(held, 4096 + 4097 + 4098 + 2 * ((1u << 20) + 1) + 4096 + 4097 + 2 * (1u << 20));
    }
    if (&body == &bodies[2]) {
      EXPECT_EQ(held, (3u << 20) + 5000);
    }
  }
}

// Decoded from a body held in one shared buffer, keys and values of 4 KiB
// or more point into that buffer and shorter ones are copies; the decoded
// contents and every failure are those of the copying decoder.
TEST(SerializationBodies, SharedBodyDecodesLargeStringsAsSlices) {
  auto sized = [](size_t n, char c) { return IVec::from_slice(std::string(n, c)); };
  Node leaf;
  leaf.lo = iv("prefix:");
  leaf.prefix_len = 7;
  // Keys are again one byte longer than values: 4094 gives two copies, 4095 a key of 4096 bytes
  // that is a slice and a value that is a copy, 4096 two slices.
  const std::vector<size_t> sizes = {0, 100, 500, 1022, 1023, 4094, 4095, 4096, 70000};
  LeafBuilder entries(sizes.size(), 8 << 10);
  for (size_t n : sizes) entries.add(sized(n + 1, static_cast<char>('a' + entries.added())), sized(n, 'v'));
  leaf.leaf() = entries.finish();
  const Link set_large = link::Set{sized(5000, 'k'), sized(100, 'v')};
  using MK = pagecache::MessageKind;
  const std::pair<MK, pagecache::Body> bodies[] = {{MK::BlobNode, &leaf}, {MK::BlobLink, &set_large}};
  for (const auto& [kind, body] : bodies) {
    Bytes8 bytes(serialized_size(body));
    ASSERT_TRUE(serialize_body(body, bytes));
    const IVec whole = IVec::from_slice(bytes);
    auto shared = deserialize_update_sharing(kind, 1, whole);
    auto copied = deserialize_update(kind, 1, bytes);
    ASSERT_TRUE(shared && copied);
    // Views into the decoded item, not copies, so their addresses show where each string really
    // lives.
    std::vector<Bytes> strings;
    if (const Node* n = std::get_if<Node>(&*shared)) {
      EXPECT_EQ(n->debug(), std::get<Node>(*copied).debug());
      for (size_t i = 0; i < n->len(); ++i) strings.insert(strings.end(), {n->leaf().key(i), n->leaf().value(i)});
    } else {
      const auto& s = std::get<link::Set>(std::get<Link>(*shared));
      EXPECT_EQ(link_debug(std::get<Link>(*shared)), link_debug(std::get<Link>(*copied)));
      strings = {s.key.bytes(), s.value.bytes()};
    }
    for (Bytes v : strings) {
      const bool inside = v.data() >= whole.data() && v.data() < whole.data() + whole.size();
      EXPECT_EQ(inside, v.size() >= 4096) << v.size();
    }
  }
  const Bytes8 bad[] = {{0, 0}, {0, 0, 0, 0, 0, 0, 2, 0}, {0, 0, 0, 0, 5, 'a'}, {0, 0, 0, 0, 0, 0, 0, 2, 1, 'a'}};
  for (const auto& b : bad) {
    auto err = deserialize_update_sharing(MK::BlobNode, 1, IVec::from_slice(b));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), deserialize_update(MK::BlobNode, 1, b).error());
  }
}

TEST(SerializationBodies, DecodingFailuresAndShortLists) {
  // Ends before the merging byte; unknown tags; a string running past the end.
  const Bytes8 bad[] = {{0, 0}, {0, 0, 0, 0, 0, 0, 2, 0}, {0, 0, 0, 0, 5, 'a'}};
  for (const auto& b : bad) EXPECT_FALSE(deserialize_node(b));
  EXPECT_FALSE(deserialize_link(Bytes8{5}));
  EXPECT_FALSE(deserialize_link(Bytes8{0, 3, 'a'}));
  EXPECT_FALSE(deserialize_meta(Bytes8{2, 'a'}));
  EXPECT_FALSE(deserialize_counter(Bytes8{}));
  auto err = deserialize_update(pagecache::MessageKind::Free, 9, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "Unexpected bug has happened: non-link/replace found in pull of pid 9. PLEASE REPORT THIS BUG!");
  EXPECT_EQ(deserialize_update(pagecache::MessageKind::Canceled, 9, {}).error().display(),
            "Read corrupted data at file offset None backtrace ()");
  // A leaf whose body ends inside its lists decodes shorter lists; the tree
  // only accepts a node with one value per key.
  EXPECT_FALSE(deserialize_node(Bytes8{0, 0, 0, 0, 0, 0, 0, 2, 1, 'a'}));
  // A count of 3 with nothing after it gives no keys and no values; the two lists match, so this
  // is accepted, while the body above yields one key and no value.
  auto empty_lists = deserialize_node(Bytes8{0, 0, 0, 0, 0, 0, 0, 3});
  ASSERT_TRUE(empty_lists);
  EXPECT_EQ(empty_lists->len(), 0u);
}

TEST(SerializationBodies, MessageKinds) {
  using pagecache::LogKind;
  using pagecache::MessageKind;
  using pagecache::message_kind_for;
  // Special page ids decide before the log kind does: Skip gives BatchManifest for the manifest
  // page but no kind for page 7. The last argument picks the blob form over the inline one.
  EXPECT_EQ(message_kind_for(1, LogKind::Replace, false), MessageKind::Counter);
  EXPECT_EQ(message_kind_for(0, LogKind::Replace, true), MessageKind::BlobMeta);
  EXPECT_EQ(message_kind_for(pagecache::kBatchManifestPid, LogKind::Skip, false), MessageKind::BatchManifest);
  EXPECT_EQ(message_kind_for(7, LogKind::Free, false), MessageKind::Free);
  EXPECT_EQ(message_kind_for(7, LogKind::Replace, false), MessageKind::InlineNode);
  EXPECT_EQ(message_kind_for(7, LogKind::Link, true), MessageKind::BlobLink);
  EXPECT_EQ(message_kind_for(7, LogKind::Skip, false), std::nullopt);
}

}  // namespace
}  // namespace kelm::serialization
