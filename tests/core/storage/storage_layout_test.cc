// Stored bytes and key texts of the storage layer, and its node, edge and
// property-index operations over a temporary key-value engine.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "graph/adjacency_load.h"
#include "storage/engine_access.h"
#include "storage/storage.h"
#include "storage/storage_keys.h"
#include "storage/storage_lists.h"
#include "storage/write_set.h"
#include "tests/support/bytes.h"

namespace zudizid::storage {
namespace {

using testing::hex;
using testing::unhex;

// Pins the exact bytes and key texts of the storage layer, then runs its operations against a
// temporary engine. The plain tests work on byte strings and keys alone; the StorageTest fixture
// adds raw() and put_raw(), which go around the storage functions to inspect values or plant
// unusual ones. Several later tests compare two routes to one result: changes staged together or
// one by one, lists edited as stored or re-encoded, keys read ahead or not. The ids they share are
// built here from small numbers; only the low byte of n is kept, so numbers 256 apart give the
// same id.
Uuid id(int n) {
  Uuid::Bytes b{};
  b[0] = 0x5e;
  b[15] = static_cast<uint8_t>(n);
  return Uuid(b);
}

TEST(StorageLists, EncodedBytes) {
  // Each number takes its shortest unsigned form, high byte first: 3 is one byte, 128 needs cc 80,
  // 300 is above 255 and becomes cd 01 2c, and 70000 is above 65535 and becomes ce with four
  // bytes.
  struct Case {
    std::vector<uint64_t> versions;
    std::string bytes;
  } cases[] = {
      {{}, "90"},
      {{3, 2, 1}, "93 03 02 01"},
      {{300, 1}, "92 cd 01 2c 01"},
      {{70000, 255, 128}, "93 ce 00 01 11 70 cc ff cc 80"},
      {{1ull << 40}, "91 cf 00 00 01 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    auto encoded = records::encode_version_list(c.versions);
    EXPECT_EQ(hex(encoded), c.bytes);
    auto decoded = records::decode_version_list(encoded);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(*decoded, c.versions);
  }
  // Fifteen is the most a one-byte header can count, so sixteen needs dc and a two-byte count.
  // Eight characters of the hex text cover those three bytes.
  std::vector<uint64_t> sixteen(16, 1);
  EXPECT_EQ(hex(records::encode_version_list(sixteen)).substr(0, 8), "dc 00 10");

  const Uuid seven = id(7);
  std::vector<Uuid> one{seven};
  // An id is stored as binary: c4, the length 10 in hex, then its sixteen bytes.
  EXPECT_EQ(hex(records::encode_id_list(one)), "91 c4 10 " + hex({seven.bytes().begin(), seven.bytes().end()}));
  EXPECT_EQ(hex(records::encode_id_list({})), "90");
  EXPECT_EQ(hex(records::encode_counter(5)), "00 00 00 00 00 00 00 05");
  // The two eight-byte numbers have opposite byte orders: a counter starts with its high byte, a
  // current version with its low byte. Swapping the readers would turn 5 into 5 shifted left by 56
  // bits.
  EXPECT_EQ(hex(records::encode_current_version(5)), "05 00 00 00 00 00 00 00");
  // A counter may be shorter or longer than eight bytes: four bytes 00 00 01 00 read as 256, and a
  // ninth byte is ignored. A current version of seven bytes is refused.
  EXPECT_EQ(records::read_counter(unhex("00 00 01 00")), 256u);
  EXPECT_EQ(records::read_counter(unhex("00 00 00 00 00 00 00 07 ff")), 7u);
  EXPECT_FALSE(records::read_current_version(unhex("05 00 00 00 00 00 00")));
}

// Ids as written (bin 8) in long lists, and the other forms a stored list
// may hold, mixed with them.
// A version added to a stored list as a commit adds it: in front when it
// is the highest, the list as it was when listed first; otherwise (or for
// a list not held highest first) left to decoding.
TEST(StorageLists, VersionAddedToTheStoredList) {
  const auto with = [](std::vector<uint64_t> list, uint64_t v) {
    return records::version_list_with(records::encode_version_list(list), v);
  };
  std::vector<uint64_t> list;
  // Counts 1 to 20 and then triples: 60, 180, 540 and so on up to 43740. Each value is the highest
  // so far, so it goes in front, and the steps pass through the one-, two- and three-byte integer
  // forms.
  for (uint64_t v = 1; v <= 70000; v = v < 20 ? v + 1 : v * 3) {
    auto added = with(list, v);
    ASSERT_TRUE(added) << v;
    list.insert(list.begin(), v);
    EXPECT_EQ(*added, records::encode_version_list(list)) << v;  // the header grows past 15 too
  }
  // 3 is already first, so the stored bytes come back unchanged.
  EXPECT_EQ(with({3, 1}, 3), records::encode_version_list(std::vector<uint64_t>{3, 1}));
  // 3 is listed but not first, so the shortcut gives no answer, although decoding would find it.
  EXPECT_FALSE(with({5, 3, 1}, 3));
  EXPECT_EQ(with({}, 1), records::encode_version_list(std::vector<uint64_t>{1}));
  EXPECT_FALSE(with({5, 3, 1}, 4));
  // 4 is above both entries, but the list is held lowest first. Comparing with the highest entry
  // is therefore not enough; the order has to be checked too.
  EXPECT_FALSE(with({1, 3}, 4));
  // Decoding ignores bytes after the array, but the shortcut refuses a list that has them.
  std::vector<uint8_t> trailing = records::encode_version_list(std::vector<uint64_t>{2});
  trailing.push_back(0);
  EXPECT_FALSE(records::version_list_with(trailing, 3));
  EXPECT_FALSE(records::version_list_with(std::vector<uint8_t>{0x91, 0xd0, 0x01}, 3));  // a signed entry
}

TEST(StorageLists, IdListForms) {
  std::vector<Uuid> many;
  for (int n = 0; n < 40; ++n) many.push_back(id(n));
  auto bytes = records::encode_id_list(many);
  EXPECT_EQ(hex(bytes).substr(0, 8), "dc 00 28");
  // Three header bytes, then 18 for each id (c4, the length and sixteen bytes): 3 + 720 = 723.
  EXPECT_EQ(bytes.size(), 3u + 40 * 18);
  EXPECT_EQ(*records::decode_id_list(bytes), many);

  auto bin = [](const Uuid& u) { return "c4 10 " + hex({u.bytes().begin(), u.bytes().end()}); };
  // The other form the decoder takes: d9 is a string with a one-byte length, and hex 24 is 36, the
  // length of an id's text.
  auto text = [](const Uuid& u) {
    const std::string s = u.to_string();
    return "d9 24 " + hex({s.begin(), s.end()});
  };
  struct Case {
    std::string bytes;
    std::vector<Uuid> ids;  // empty: fails
  } cases[] = {
      {"92 " + bin(id(1)) + " " + text(id(2)), {id(1), id(2)}},
      {"92 " + text(id(1)) + " " + bin(id(2)), {id(1), id(2)}},
      {"92 " + bin(id(1)) + " " + bin(id(2)) + " ff", {id(1), id(2)}},  // bytes after the list
      {"92 " + bin(id(1)), {}},                                        // claims two, holds one
      {"91 c4 11 " + hex(std::vector<uint8_t>(17, 1)), {}},            // a 17-byte id
  };
  for (const Case& c : cases) {
    auto decoded = records::decode_id_list(unhex(c.bytes));
    // An empty id vector marks a row that must fail, so a list that decodes to no ids cannot be a
    // row here.
    if (c.ids.empty()) {
      ASSERT_FALSE(decoded) << c.bytes;
      // Only the common prefix is compared, as the rest of the text depends on how the bytes fail.
      EXPECT_TRUE(decoded.error().display().starts_with("Serialization error: MessagePack deserialize error: "))
          << decoded.error().display();
    } else {
      ASSERT_TRUE(decoded) << c.bytes << ": " << decoded.error().display();
      EXPECT_EQ(*decoded, c.ids);
    }
  }
}

// Only the very bytes encode_id_list writes count as "stored as it would be"
// (a rebuild skips rewriting those): another encoding of the same ids does not.
TEST(StorageLists, IdListEncodesOnlyItsOwnBytes) {
  auto bin = [](const Uuid& u) { return "c4 10 " + hex({u.bytes().begin(), u.bytes().end()}); };
  const Uuid second = id(2);
  const std::string s2 = second.to_string();
  std::vector<Uuid> sixteen;
  for (int n = 0; n < 16; ++n) sixteen.push_back(id(n));
  const std::vector<Uuid> two{id(1), id(2)};
  // The rows that must not match fail for one of two reasons: the ids differ in order or number,
  // or the ids are right but their encoding is not the one written. The empty value is neither: no
  // bytes at all are not the empty list, which is the single byte 90.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<Uuid> ids;
    bool encodes;
  } cases[] = {
      {"as written", records::encode_id_list(two), two, true},
      {"the empty list", unhex("90"), {}, true},
      {"sixteen ids (three-byte header)", records::encode_id_list(sixteen), sixteen, true},
      {"the same ids in another order", records::encode_id_list(two), {id(2), id(1)}, false},
      {"one id more", records::encode_id_list(two), {id(1), id(2), id(3)}, false},
      {"one id fewer", records::encode_id_list(two), {id(1)}, false},
      {"a byte after the list", unhex("92 " + bin(id(1)) + " " + bin(id(2)) + " 00"), two, false},
      {"a longer header than needed", unhex("dc 00 02 " + bin(id(1)) + " " + bin(id(2))), two, false},
      {"an id as text", unhex("92 " + bin(id(1)) + " d9 24 " + hex({s2.begin(), s2.end()})), two, false},
      {"an id as bin 16", unhex("92 " + bin(id(1)) + " c5 00 10 " + hex({second.bytes().begin(), second.bytes().end()})),
       two, false},
      {"an empty value", {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records::id_list_encodes(c.bytes, c.ids), c.encodes) << c.name;
    if (c.encodes) {
      // Checks the row itself: where the bytes are accepted, encoding the ids has to give them
      // again.
      EXPECT_EQ(records::encode_id_list(c.ids), c.bytes) << c.name;
    }
  }
}

// A list read in place lists the decoder's ids, for exactly the bytes the
// plain reading decodes; every other form is left to the decoder.
TEST(StorageLists, PlainEntriesAreTheDecodedIds) {
  auto bin = [](const Uuid& u) { return "c4 10 " + hex({u.bytes().begin(), u.bytes().end()}); };
  const Uuid second = id(2);
  const std::string s2 = second.to_string();
  std::vector<Uuid> sixteen;
  for (int n = 0; n < 16; ++n) sixteen.push_back(id(n));
  // Plain means that every entry is c4 10 and sixteen bytes, so that all have the same size. Text
  // ids and bin 16 ids have other sizes and are refused, while a longer list header, a repeated id
  // or bytes after the list leave the entries as they are.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool plain;
  } cases[] = {
      {"as written", records::encode_id_list(std::vector<Uuid>{id(1), id(2)}), true},
      {"the empty list", unhex("90"), true},
      {"sixteen ids (three-byte header)", records::encode_id_list(sixteen), true},
      {"an id twice", unhex("92 " + bin(id(2)) + " " + bin(id(2))), true},
      {"a byte after the list", unhex("92 " + bin(id(1)) + " " + bin(id(2)) + " 00"), true},
      {"a longer header than needed", unhex("dc 00 02 " + bin(id(1)) + " " + bin(id(2))), true},
      {"an id as text", unhex("92 " + bin(id(1)) + " d9 24 " + hex({s2.begin(), s2.end()})), false},
      {"an id as bin 16", unhex("92 " + bin(id(1)) + " c5 00 10 " + hex({second.bytes().begin(), second.bytes().end()})),
       false},
      {"fewer ids than the header claims", unhex("93 " + bin(id(1)) + " " + bin(id(2))), false},
      {"a map", unhex("81 00 00"), false},
      {"an empty value", {}, false},
  };
  for (const Case& c : cases) {
    auto entries = records::plain_id_list_entries(c.bytes);
    ASSERT_EQ(entries.has_value(), c.plain) << c.name;
    // A refused list has nothing more to compare; the caller is left with the decoder.
    if (!entries) continue;
    auto ids = records::decode_id_list(c.bytes);
    ASSERT_TRUE(ids) << c.name;
    ASSERT_EQ(entries->count, ids->size()) << c.name;
    for (size_t i = 0; i < entries->count; ++i) {
      // With entries of one size the i-th is found by multiplication. The two checks below hold it
      // inside the value, so a wrong count or start shows up as a pointer out of range.
      const uint8_t* entry = entries->first + i * records::kIdListEntry;
      EXPECT_GE(entry, c.bytes.data());
      EXPECT_LE(entry + records::kIdListEntry, c.bytes.data() + c.bytes.size());
      // Tests matches and mismatches alike: the two-id lists hold only 1 and 2, so 0, 3 and 15
      // must be refused there, while the list of sixteen holds all five.
      for (int n : {0, 1, 2, 3, 15}) EXPECT_EQ(records::plain_entry_is(entry, id(n)), (*ids)[i] == id(n)) << c.name;
    }
  }
}

TEST(StorageLists, DecodeFailures) {
  // ids selects the decoder that gets the bytes. In the third row the header claims 4294967295
  // entries and one follows, so the count cannot be relied on for how much input there is.
  struct Case {
    std::string bytes;
    bool ids;
  } cases[] = {
      {"80", false},               // a map
      {"c0", true},                // nil
      {"dd ff ff ff ff 01", false},  // claims 4 billion entries, holds one
      {"91 a1 78", false},          // a string element
      {"91 c4 03 01 02 03", true},  // a 3-byte id
  };
  for (const Case& c : cases) {
    auto bytes = unhex(c.bytes);
    std::string error = c.ids ? records::decode_id_list(bytes).error().display()
                              : records::decode_version_list(bytes).error().display();
    // Both decoders report under the same prefix, whichever way the bytes are wrong.
    EXPECT_TRUE(error.starts_with("Serialization error: MessagePack deserialize error: ")) << c.bytes << ": " << error;
  }
  // A signed form holding a non-negative value is accepted; bytes after the
  // array are ignored.
  EXPECT_EQ(*records::decode_version_list(unhex("92 d0 05 01 ff")), (std::vector<uint64_t>{5, 1}));
}

TEST(StorageKeys, Texts) {
  const Uuid n = id(1);
  const std::string t = n.to_string();
  EXPECT_EQ(keys::node(n), "node:" + t);
  // A node's version number is plain decimal, so in key order v12 comes before v2.
  EXPECT_EQ(keys::node_version(n, 12), "node:" + t + ":v12");
  EXPECT_EQ(keys::node_current(n), "node:" + t + ":current");
  EXPECT_EQ(keys::node_versions(n), "node:" + t + ":versions");
  EXPECT_EQ(keys::timestamp(18446744073709551615ull), "ts:18446744073709551615");
  EXPECT_EQ(keys::in_adjacency(n), "idx:in:" + t);
  EXPECT_EQ(keys::out_adjacency(n), "idx:out:" + t);
  // An edge's version number is padded to twenty digits, the width of the largest 64-bit number,
  // so key order is version order.
  EXPECT_EQ(keys::edge_version(n, 1), t + ":v00000000000000000001");
  EXPECT_EQ(keys::node_embedding(n, "m"), t + ":m");
  EXPECT_EQ(keys::edge_embedding(n, "m"), "e:" + t + ":m");
  // The names are joined by NUL, and the expected text needs its length given because of that.
  EXPECT_EQ(*keys::path_reference("r", "m", "e"), std::string("r\0m\0e", 5));
  // NUL inside a name would let ("a\0b", "c", "d") and ("a", "b", "c\0d") share a key.
  EXPECT_FALSE(keys::path_reference(std::string("a\0b", 3), "c", "d"));
  // The check covers the last name as well as the first.
  EXPECT_FALSE(keys::path_reference("a", "b", std::string("c\0d", 3)));
}

// A key is a current node record's unless some ':' in it starts ":v" or
// ":current", wherever the colon falls among the bytes.
TEST(StorageKeys, CurrentNodeKeys) {
  const std::string t = id(1).to_string();
  // Only ":v" and the whole of ":current" rule a key out. ":versions" starts with ":v" and so
  // falls under the first; ":curren" is one letter short and ":x" is neither, so both keys count
  // as current.
  const std::pair<std::string, bool> cases[] = {
      {"node:" + t, true},
      {"node:" + t + ":v12", false},
      {"node:" + t + ":current", false},
      {"node:" + t + ":versions", false},
      {"node:" + t + ":x", true},
      {"node:" + t + ":curren", true},
      {"node:ab:v", false},  // the colon ends the first eight bytes
      {"node:abc:current", false},
      {"node::", true},
      {"", true},
      {":v", false},
  };
  for (const auto& [key, current] : cases) EXPECT_EQ(keys::is_current_node_key(key), current) << key;
  // Keys of colons, v's and the letters of "current", of every length to
  // three words, against the rule written out.
  auto rule = [](std::string_view key) {
    // Each colon is tried in turn, not just the first or the last, since a marker can follow any
    // of them.
    for (size_t at = 0; at < key.size(); ++at)
      if (key[at] == ':' && (key.substr(at).starts_with(":v") || key.substr(at).starts_with(":current"))) return false;
    return true;
  };
  // The fixed seed repeats the same keys on each run, so a failure can be reproduced.
  std::mt19937 rng(5);
  // The colon is listed twice, giving it two chances in ten, so that markers turn up more often
  // among the random keys.
  const std::string_view letters = "::vcurentx";
  for (int k = 0; k < 20000; ++k) {
    // Lengths run from 0 to 24, which is three words of eight bytes, so colons fall at every
    // position within a word and across word boundaries.
    std::string key(rng() % 25, ' ');
    for (char& c : key) c = letters[rng() % letters.size()];
    ASSERT_EQ(keys::is_current_node_key(key), rule(key)) << key;
  }
}

TEST(StorageKeys, PropertyValueTexts) {
  // The text drops the kind: integer 42 and float 42.0 both give "42". Large and small floats are
  // written out without an exponent, negative zero keeps its sign, and a colon in a string is not
  // escaped. Bytes, lists and objects have no text, so they have no index key.
  struct Case {
    PropertyValue value;
    std::optional<std::string> text;
  } cases[] = {
      {PropertyValue::integer(42), "42"},
      {PropertyValue::float64(42.0), "42"},
      {PropertyValue::integer(-7), "-7"},
      {PropertyValue::float64(1e21), "1000000000000000000000"},
      {PropertyValue::float64(1e-7), "0.0000001"},
      {PropertyValue::float64(0.1), "0.1"},
      {PropertyValue::float64(-0.0), "-0"},
      {PropertyValue::float64(std::nan("")), "NaN"},
      {PropertyValue::float64(INFINITY), "inf"},
      {PropertyValue::float64(-INFINITY), "-inf"},
      {PropertyValue::boolean(true), "true"},
      {PropertyValue::null(), "null"},
      {PropertyValue::string("b:c"), "b:c"},
      {PropertyValue::bytes({1}), std::nullopt},
      {PropertyValue::list({}), std::nullopt},
      {PropertyValue::object({}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(keys::value_text(c.value), c.text) << c.value.debug_string();
  EXPECT_EQ(*keys::property_index("age", PropertyValue::integer(42)), "idx:prop:age:42");
}

class StorageTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary database, so ids and keys can be reused between tests.
  void SetUp() override {
    auto db = kelm::config::Config().temporary(true).flush_every_ms(std::nullopt).open();
    ASSERT_TRUE(db) << db.error().display();
    storage_.emplace(std::move(*db));
  }

  // Gives the stored bytes as hex text, or "absent", so both outcomes compare as strings. A failed
  // read also gives "absent" but fails the test.
  std::string raw(std::string_view key) {
    auto v = storage::engine_of(*storage_).get(key);
    EXPECT_TRUE(v);
    return (v && *v) ? hex({(*v)->data(), (*v)->data() + (*v)->size()}) : "absent";
  }
  // Stores bytes as they are, with no check by the storage layer, which lets the tests plant
  // short, foreign or undecodable values.
  void put_raw(std::string_view key, std::string_view hex_value) {
    auto b = unhex(hex_value);
    ASSERT_TRUE(storage::engine_of(*storage_).insert(key, std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }

  static Node node(int n, PropertyMap props = {}) { return Node{id(n), "L", std::move(props), NodeKind::Individual}; }
  // from fills two of the time fields and to fills the last one; leaving to out makes a version
  // that is still open.
  static VersionedNode version(int n, uint64_t v, uint64_t from, std::optional<uint64_t> to = std::nullopt) {
    return VersionedNode{id(n), v, from, node(n), std::nullopt, from, to};
  }

  std::optional<Storage> storage_;
};

TEST_F(StorageTest, CommitNodeVersionLists) {
  // Committed out of order on purpose: the list is kept highest first, giving 3, 2, 1.
  for (uint64_t v : {1, 3, 2}) ASSERT_TRUE(storage_->commit_node_version(node(1), version(1, v, 10), nullptr));
  EXPECT_EQ(raw(keys::node_versions(id(1))), "93 03 02 01");
  // The current version is the one committed last, 2, and not the highest, 3. It is stored low
  // byte first.
  EXPECT_EQ(raw(keys::node_current(id(1))), "02 00 00 00 00 00 00 00");
  // The same version again leaves the list byte for byte; the node is listed once at t=10.
  ASSERT_TRUE(storage_->commit_node_version(node(1), version(1, 3, 10), nullptr));
  EXPECT_EQ(raw(keys::node_versions(id(1))), "93 03 02 01");
  ASSERT_TRUE(storage_->commit_node_version(node(2), version(2, 1, 10), nullptr));
  EXPECT_EQ(*records::decode_id_list(unhex(raw(keys::timestamp(10)))), (std::vector<Uuid>{id(1), id(2)}));
  // The next timestamp is one past the highest committed: 10 gives hex 0b.
  EXPECT_EQ(raw(keys::kNextTimestamp), "00 00 00 00 00 00 00 0b");

  ASSERT_TRUE(storage_->commit_node_version(node(3), version(3, 1, UINT64_MAX), nullptr));
  // One past the largest 64-bit number would wrap to 0, so the counter stays at the maximum
  // instead.
  EXPECT_EQ(raw(keys::kNextTimestamp), "ff ff ff ff ff ff ff ff");
}

TEST_F(StorageTest, CountersNeverDecrease) {
  // A four-byte value, read as 256.
  put_raw("meta:next_tx_id", "00 00 01 00");
  ASSERT_TRUE(storage_->store_counter_max("meta:next_tx_id", 255));
  // The lower 255 does not replace 256, but the value is now stored in the full eight bytes.
  EXPECT_EQ(raw("meta:next_tx_id"), "00 00 00 00 00 00 01 00");
  ASSERT_TRUE(storage_->store_counter_max("meta:next_tx_id", 257));
  EXPECT_EQ(*Storage::get_counter(storage::engine_of(*storage_), "meta:next_tx_id"), 257u);
  // A missing counter is an empty optional, not zero and not an error.
  EXPECT_FALSE(*Storage::get_counter(storage::engine_of(*storage_), "meta:absent"));
}

TEST_F(StorageTest, VersionLookups) {
  // v1 valid [10, 20), v2 from 20 on.
  ASSERT_TRUE(storage_->commit_node_version(node(1), version(1, 1, 10), nullptr));
  // Version 1 again, now ending at 20. It is passed along with version 2, so one commit closes the
  // old version and adds the new one.
  auto closed = version(1, 1, 10, 20);
  ASSERT_TRUE(storage_->commit_node_version(node(1), version(1, 2, 20), &closed));
  // The start of a version is included and its end is not: 19 still finds v1, 20 finds v2. Before
  // the first start there is no version, and the open v2 answers for any later time.
  struct Case {
    uint64_t t;
    std::string expect;  // version or error text
  } cases[] = {
      {9, "No version of node " + id(1).to_string() + " valid at timestamp 9"},
      {10, "v1"},
      {19, "v1"},
      {20, "v2"},
      {1000, "v2"},
  };
  for (const Case& c : cases) {
    auto v = storage_->get_node_version_at(id(1), c.t);
    EXPECT_EQ(v ? "v" + std::to_string(v->version) : v.error().display(), c.expect) << c.t;
  }
  // A node without a version list is reported as not found; the empty list planted below exists,
  // so the answer there is that no version is valid.
  EXPECT_EQ(storage_->get_node_version_at(id(9), 5).error().display(), "Node not found: " + id(9).to_string());
  put_raw(keys::node_versions(id(2)), "90");
  EXPECT_EQ(storage_->get_node_version_at(id(2), 5).error().display(),
            "No version of node " + id(2).to_string() + " valid at timestamp 5");
  // The list names version 4, but no such record is stored. The lookup fails and its error names
  // the missing version.
  put_raw(keys::node_versions(id(3)), "91 04");
  EXPECT_EQ(storage_->get_node_version_at(id(3), 5).error().display(),
            "Node not found: " + id(3).to_string() + ":v4");

  // Seven and nine bytes: a current version has to be exactly eight, unlike a counter.
  for (std::string bad : {"01 00 00 00 00 00 00", "01 00 00 00 00 00 00 00 00"}) {
    put_raw(keys::node_current(id(4)), bad);
    EXPECT_EQ(storage_->get_current_version(id(4)).error().display(), "Invalid version format");
  }
  EXPECT_EQ(storage_->get_current_version(id(5)).error().display(), "Node not found: " + id(5).to_string());
}

TEST_F(StorageTest, ScanCurrentNodesSkipsVersionKeys) {
  // An empty database scans to an empty list, not to an error.
  EXPECT_TRUE(storage_->scan_current_nodes()->empty());
  // The commit also writes version, current and versions keys under "node:", and none of them may
  // show up as a node of its own.
  ASSERT_TRUE(storage_->commit_node_version(node(2), version(2, 1, 3), nullptr));
  ASSERT_TRUE(storage_->put_node(node(1)));
  auto nodes = storage_->scan_current_nodes();
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  // Node 2 was stored first but comes second, as the scan follows key order.
  EXPECT_EQ((*nodes)[0].id, id(1));
  EXPECT_EQ((*nodes)[1].id, id(2));
}

TEST_F(StorageTest, PropertyIndexKeepsKindsAndNamesApart) {
  // Int 42 and Float 42.0 share "idx:prop:n:42"; a:"b:c" and "a:b":"c" share "idx:prop:a:b:c".
  ASSERT_TRUE(storage_->put_node(node(1, {{"n", PropertyValue::integer(42)}, {"a", PropertyValue::string("b:c")}})));
  ASSERT_TRUE(storage_->put_node(node(2, {{"n", PropertyValue::float64(42.0)}, {"a:b", PropertyValue::string("c")}})));
  for (const Node& n : {node(1, {{"n", PropertyValue::integer(42)}, {"a", PropertyValue::string("b:c")}}),
                        node(2, {{"n", PropertyValue::float64(42.0)}, {"a:b", PropertyValue::string("c")}})}) {
    for (const auto& [name, value] : n.properties) {
      ASSERT_TRUE(storage_->add_to_property_index(name, value, n.id));
      ASSERT_TRUE(storage_->add_to_property_index(name, value, n.id));  // listed once
    }
  }
  // The raw list of the shared key holds both nodes; the lookups below return only those whose
  // value has the same kind too.
  EXPECT_EQ(storage_->property_index_ids("n", PropertyValue::integer(42))->size(), 2u);
  EXPECT_EQ(*storage_->lookup_property_index("n", PropertyValue::integer(42)), std::vector<Uuid>{id(1)});
  EXPECT_EQ(*storage_->lookup_property_index("n", PropertyValue::float64(42.0)), std::vector<Uuid>{id(2)});
  // The string "42" leads to the same key, yet no node holds that string, so the result is empty.
  EXPECT_EQ(*storage_->lookup_property_index("n", PropertyValue::string("42")), std::vector<Uuid>{});
  EXPECT_EQ(*storage_->lookup_property_index("a", PropertyValue::string("b:c")), std::vector<Uuid>{id(1)});
  EXPECT_EQ(*storage_->lookup_property_index("a:b", PropertyValue::string("c")), std::vector<Uuid>{id(2)});

  // Removing an unlisted node rewrites the list; removing the last deletes the key.
  ASSERT_TRUE(storage_->remove_from_property_index("n", PropertyValue::integer(42), id(9)));
  ASSERT_TRUE(storage_->remove_from_property_index("n", PropertyValue::integer(42), id(1)));
  // Node 2 was indexed under the float 42.0 but is removed through the integer, which works
  // because the two share one key.
  ASSERT_TRUE(storage_->remove_from_property_index("n", PropertyValue::integer(42), id(2)));
  EXPECT_EQ(raw("idx:prop:n:42"), "absent");
  // Values without a text are neither indexed nor found.
  ASSERT_TRUE(storage_->add_to_property_index("b", PropertyValue::bytes({1}), id(1)));
  EXPECT_TRUE(storage_->lookup_property_index("b", PropertyValue::bytes({1}))->empty());

  // A map where a list is expected. Adding must fail and not replace the value, and a lookup must
  // fail and not answer with an empty list.
  put_raw("idx:prop:bad:1", "81 00 00");
  EXPECT_FALSE(storage_->add_to_property_index("bad", PropertyValue::integer(1), id(1)));
  EXPECT_FALSE(storage_->lookup_property_index("bad", PropertyValue::integer(1)));
}

// A node's or edge's record and its version are stored from one encoded
// buffer: each key holds exactly the bytes of its own encoding, for records
// below and above the length kept inline (38 bytes) and of megabytes, a
// second version included, and still after the staged set is gone.
TEST_F(StorageTest, RecordAndVersionStoredFromOneBufferKeepTheirOwnBytes) {
  // The two large cases carry 3 MiB each, one as bytes and one as text.
  std::vector<PropertyMap> cases = {{}, {{"b", PropertyValue::bytes(PropertyBytes(3 << 20, 0xfe))}},
                                    {{"s", PropertyValue::string(std::string(3 << 20, 'x'))}}};
  // Lengths 0 to 16 grow the record one byte at a time, so that the sizes step over the inline
  // limit without skipping it.
  for (size_t len = 0; len <= 16; ++len) cases.push_back({{"s", PropertyValue::string(std::string(len, 'a'))}});
  auto raw_bytes = [&](std::string_view tree, std::string_view key) {
    auto& engine = storage::engine_of(*storage_);
    auto t = tree.empty() ? engine.default_tree() : *engine.open_tree(tree);
    auto v = t.get(key);
    EXPECT_TRUE(v && *v) << key;
    return (v && *v) ? std::vector<uint8_t>((**v).bytes().begin(), (**v).bytes().end()) : std::vector<uint8_t>{};
  };
  // Every case takes two fresh ids. Twenty cases use 101 to 140, which stay distinct in the single
  // byte that id() keeps.
  int n = 100;
  for (const PropertyMap& props : cases) {
    SCOPED_TRACE(props.empty() ? std::string("no property") : props.begin()->first);
    const Node nd{id(++n), "", props, NodeKind::Individual};
    const Edge ed{id(++n), id(1), id(2), "T", props};
    for (uint64_t v : {1, 2}) {
      // The node data is left empty here on purpose. The commit has to store the version with nd
      // in it, and the expected copy is filled in only after the set has been applied.
      VersionedNode version{nd.id, v, 10 * v, Node{}, v == 1 ? std::nullopt : std::optional<uint64_t>(1), 10 * v,
                            std::nullopt};
      {
        WriteSet w(storage::engine_of(*storage_));
        // The node goes into the set first and the edge second, so both pairs of records are
        // staged together before anything is written.
        ASSERT_TRUE(storage_->commit_node_version(w, nd, version, nullptr));
        ASSERT_TRUE(storage_->put_edge_with_next_version(w, ed, 10 * v));
        ASSERT_TRUE(w.apply());
      }
      version.node_data = nd;
      EXPECT_EQ(raw_bytes("", keys::node(nd.id)), *nd.to_msgpack());
      EXPECT_EQ(raw_bytes("", keys::node_version(nd.id, v)), *version.to_msgpack());
      const VersionedEdge edge_version{ed.id, v, 10 * v, ed, 10 * v, std::nullopt,
                                       v == 1 ? std::nullopt : std::optional<uint64_t>(1)};
      EXPECT_EQ(raw_bytes(keys::kEdgesTree, keys::edge(ed.id)), *ed.to_msgpack());
      EXPECT_EQ(raw_bytes(keys::kVersionedEdgesTree, keys::edge_version(ed.id, v)), *edge_version.to_msgpack());
      // The current tree holds the same bytes as the numbered version, so both keys are checked
      // against one encoding.
      EXPECT_EQ(raw_bytes(keys::kVersionedEdgesCurrentTree, keys::edge(ed.id)), *edge_version.to_msgpack());
    }
  }
}

// Many list changes staged in one WriteSet leave the bytes that applying
// each change on its own leaves.
TEST_F(StorageTest, ListsStagedTogetherMatchOneByOne) {
  const PropertyValue red = PropertyValue::string("red");
  using Step = std::function<DbResult<void>(Storage&, WriteSet&)>;
  // The steps include the awkward cases: an id added twice, an unlisted one removed, a list
  // emptied again within the set, a removal from a list that never existed, adjacency written
  // twice and an empty adjacency list.
  const std::vector<Step> steps = {
      [&](Storage& s, WriteSet& w) { return s.add_to_property_index(w, "c", red, id(1)); },
      [&](Storage& s, WriteSet& w) { return s.add_to_property_index(w, "c", red, id(2)); },
      [&](Storage& s, WriteSet& w) { return s.add_to_property_index(w, "c", red, id(1)); },
      [&](Storage& s, WriteSet& w) { return s.remove_from_property_index(w, "c", red, id(9)); },
      [&](Storage& s, WriteSet& w) { return s.add_to_property_index(w, "k", red, id(3)); },
      [&](Storage& s, WriteSet& w) { return s.remove_from_property_index(w, "k", red, id(3)); },
      [&](Storage& s, WriteSet& w) { return s.remove_from_property_index(w, "gone", red, id(3)); },
      [&](Storage& s, WriteSet& w) { return s.commit_node_version(w, node(1), version(1, 1, 7), nullptr); },
      [&](Storage& s, WriteSet& w) { return s.commit_node_version(w, node(2), version(2, 1, 7), nullptr); },
      [&](Storage& s, WriteSet& w) { return s.put_out_adjacency(w, id(1), {id(20)}); },
      [&](Storage& s, WriteSet& w) { return s.put_out_adjacency(w, id(1), {id(20), id(21)}); },
      [&](Storage& s, WriteSet& w) { return s.put_in_adjacency(w, id(2), {}); },
  };
  // Forty ids on one value: past the length (and the number of searches)
  // from which membership uses a hash set.
  const std::vector<Step> many = [&] {
    std::vector<Step> all = steps;
    for (int n = 40; n < 80; ++n) {
      // n is captured by value because the step runs after the loop has ended; a reference would
      // outlive the variable.
      all.push_back([&, n](Storage& s, WriteSet& w) { return s.add_to_property_index(w, "c", red, id(n)); });
    }
    // Takes one id out of the middle of the long list; the next step adds 41, which is already
    // there and must change nothing.
    all.push_back([&](Storage& s, WriteSet& w) { return s.remove_from_property_index(w, "c", red, id(50)); });
    all.push_back([&](Storage& s, WriteSet& w) { return s.add_to_property_index(w, "c", red, id(41)); });
    return all;
  }();

  // Lists every key and value of the default tree in key order, so a stray or missing key shows up
  // as well as a wrong value.
  auto dump = [](const Storage& s) {
    std::vector<std::pair<std::string, std::string>> out;
    auto it = storage::engine_of(s).default_tree().iter();
    while (auto kv = it.next()) {
      EXPECT_TRUE(*kv);
      const auto& [k, v] = **kv;
      out.emplace_back(std::string(k.view()), hex({v.data(), v.data() + v.size()}));
    }
    return out;
  };
  for (const std::vector<Step>* plan : {&steps, &many}) {
    auto db = kelm::config::Config().temporary(true).flush_every_ms(std::nullopt).open();
    ASSERT_TRUE(db);
    Storage one_by_one(std::move(*db));
    for (const Step& step : *plan) {
      // A new set for each step, applied at once, so that the next step reads its lists from the
      // engine.
      WriteSet w(storage::engine_of(one_by_one));
      ASSERT_TRUE(step(one_by_one, w));
      ASSERT_TRUE(w.apply());
    }
    db = kelm::config::Config().temporary(true).flush_every_ms(std::nullopt).open();
    ASSERT_TRUE(db);
    Storage together(std::move(*db));
    WriteSet w(storage::engine_of(together));
    // Nothing is applied in between, so later steps have to see the lists that earlier ones
    // staged.
    for (const Step& step : *plan) ASSERT_TRUE(step(together, w));
    // Reads through the set see the staged lists.
    auto staged = w.get("", "idx:prop:c:red");
    ASSERT_TRUE(staged && *staged);
    // Compares the bytes still waiting in the set with what the other database has already stored.
    EXPECT_EQ(*records::decode_id_list((**staged).bytes()), *one_by_one.property_index_ids("c", red));
    // The only id was added and then removed within this set, so the key must read as absent even
    // before the apply.
    EXPECT_FALSE(*w.get("", "idx:prop:k:red"));
    ASSERT_TRUE(w.apply());
    EXPECT_EQ(dump(together), dump(one_by_one));
  }

  // An undecodable list fails the change and stages nothing.
  put_raw("idx:prop:bad:1", "81 00 00");
  WriteSet w(storage::engine_of(*storage_));
  EXPECT_FALSE(storage_->add_to_property_index(w, "bad", PropertyValue::integer(1), id(1)));
  // The set is still usable after the failed change, and applying it leaves the planted bytes
  // alone.
  ASSERT_TRUE(w.apply());
  EXPECT_EQ(raw("idx:prop:bad:1"), "81 00 00");
}

// Lists changed where they are stored end as decoding, changing and
// re-encoding them leaves them, whatever form they are stored in: an id
// already listed writes nothing, a new one is appended, a removed one goes
// with every occurrence, and the last one takes the key along. Each plan
// runs with a set per step and with one set for all (past the number of
// lists a set changes in place, so that both ways meet in one set).
TEST_F(StorageTest, ListsChangedInTheirStoredFormsEndAsReencoded) {
  auto bin = [](const Uuid& u) { return "c4 10 " + hex({u.bytes().begin(), u.bytes().end()}); };
  const std::string s2 = id(2).to_string();
  // All but the first two forms hold ids 1 and 2, in different encodings: as written, with 2
  // listed twice, with a longer header than needed, with a byte after the list, and with one id as
  // text.
  const std::string forms[] = {
      "",  // nothing stored
      "90",
      "92 " + bin(id(1)) + " " + bin(id(2)),
      "93 " + bin(id(2)) + " " + bin(id(1)) + " " + bin(id(2)),
      "dc 00 02 " + bin(id(1)) + " " + bin(id(2)),
      "92 " + bin(id(1)) + " " + bin(id(2)) + " 00",
      "92 " + bin(id(1)) + " d9 24 " + hex({s2.begin(), s2.end()}),
  };
  struct Step {
    bool add;
    int n;
  };
  // The plans cover adding listed and new ids, removing listed and unlisted ones, emptying the
  // list, and a mix in which ids leave and come back.
  const std::vector<std::vector<Step>> plans = {
      {{true, 2}, {true, 1}, {true, 2}},
      {{true, 3}},
      {{false, 2}},
      {{false, 9}},
      {{false, 1}, {false, 2}},
      {{false, 2}, {true, 2}, {true, 4}, {false, 1}, {true, 1}, {false, 4}, {true, 5}},
  };
  const PropertyValue v = PropertyValue::integer(5);
  const std::string key = "idx:prop:p:5";
  for (const std::string& form : forms) {
    for (const std::vector<Step>& plan : plans) {
      // The model: decoded once, changed as a staged list changes.
      std::optional<std::vector<Uuid>> model;
      if (!form.empty()) model = *records::decode_id_list(unhex(form));
      // Until a step changes something the stored bytes must stay exactly as they are; the round
      // trip through unhex only brings the text to the form raw() gives.
      std::string expected = form.empty() ? "absent" : hex(unhex(form));
      for (const Step& step : plan) {
        if (step.add) {
          if (!model) model.emplace();
          // Skips the update of expected: adding a listed id must leave even an unusual encoding
          // untouched.
          if (std::ranges::find(*model, id(step.n)) != model->end()) continue;
          model->push_back(id(step.n));
        } else {
          // Removing from a list that does not exist leaves the key absent.
          if (!model) continue;
          std::erase(*model, id(step.n));
        }
        // A removal re-encodes even if the id was not listed: taking 9 from the form with header
        // dc 00 02 leaves the same two ids under the header 92. For a stored 90 the list is empty
        // afterwards, so the key is expected to go.
        expected = model->empty() ? "absent" : hex(records::encode_id_list(*model));
        // A later add then starts from no list at all, as it would on a missing key.
        if (model->empty()) model.reset();
      }
      for (bool in_one_set : {false, true}) {
        // Clears what the previous round left, since all rounds use the same key.
        ASSERT_TRUE(storage::engine_of(*storage_).remove(key));
        if (!form.empty()) put_raw(key, form);
        // Other lists first, so that the one set changes this one past the
        // in-place budget when it runs them all.
        WriteSet w(storage::engine_of(*storage_));
        for (int other = 0; other < (in_one_set ? 4 : 0); ++other) {
          ASSERT_TRUE(storage_->add_to_property_index(w, "q", PropertyValue::integer(other), id(1)));
        }
        for (const Step& step : plan) {
          auto r = step.add ? storage_->add_to_property_index(w, "p", v, id(step.n))
                            : storage_->remove_from_property_index(w, "p", v, id(step.n));
          ASSERT_TRUE(r) << form;
          // The same set is applied after each step and then used again, so each step starts from
          // stored bytes. The apply after the loop then has nothing new to write.
          if (!in_one_set) {
            ASSERT_TRUE(w.apply());
          }
        }
        ASSERT_TRUE(w.apply());
        EXPECT_EQ(raw(key), expected) << "stored " << (form.empty() ? "nothing" : form) << ", plan of "
                                      << plan.size() << (in_one_set ? ", one set" : ", a set per step");
      }
    }
  }
}

// A staged list answers membership as a scan of its ids does, before and
// after it builds its hash table, as the table grows, and across erasures,
// reassignments and removal.
TEST(StagedIdList, MembershipAnswersAsAScan) {
  std::mt19937 rng(11);
  StagedIdList list(std::pmr::new_delete_resource());
  std::vector<Uuid> model;
  // The model is a plain vector, and a linear search in it is the answer the list has to match.
  auto listed = [&](const Uuid& u) { return std::find(model.begin(), model.end(), u) != model.end(); };
  for (int step = 0; step < 30000; ++step) {
    const Uuid u = id(static_cast<int>(rng() % 900));
    // Of 100 draws, 0 to 7 erase and 60 upwards only query. Draws 8 and 9 need a second, rare draw
    // to reassign or remove; when that fails they fall through and add, like 10 to 59.
    const unsigned op = rng() % 100;
    if (op < 8) {
      // Must run before the model changes, as the expected result is whether the id was listed
      // until now.
      EXPECT_EQ(list.erase(u), listed(u));
      std::erase(model, u);
    } else if (op == 8 && rng() % 40 == 0) {
      model.resize(model.size() / 2);
      // Replaces the whole content with the first half of the model, so entries dropped this way
      // must no longer be found.
      list.assign(model);
    } else if (op == 9 && rng() % 200 == 0) {
      // The list stays in use after its removal: later adds must start from an empty one.
      list.remove();
      model.clear();
    } else if (op < 60) {
      EXPECT_EQ(list.add_once(u), !listed(u));
      // The model is still unchanged at this point, so this repeats the answer that add_once was
      // checked against.
      if (!listed(u)) model.push_back(u);
    }
    ASSERT_EQ(list.contains(u), listed(u)) << "step " << step;
    // Comparing all ids in order is costly, so it is done now and then; membership is checked at
    // every step.
    if (step % 997 == 0) {
      ASSERT_TRUE(std::ranges::equal(list.ids(), model)) << "step " << step;
    }
  }
  EXPECT_TRUE(std::ranges::equal(list.ids(), model));
}

// Keys read ahead in one sorted pass read through the set as they would
// without it: stored and absent values, lists, keys staged before the read
// ahead, and an undecodable list, refused with the same error on use.
TEST_F(StorageTest, PreloadReadsAsWithout) {
  ASSERT_TRUE(storage_->add_to_property_index("c", PropertyValue::string("red"), id(1)));
  ASSERT_TRUE(storage::engine_of(*storage_).insert("node:x", "stored"));
  put_raw("idx:prop:bad:1", "81 00 00");
  auto reads = [&](bool ahead) {
    WriteSet w(storage::engine_of(*storage_));
    // EXPECT is used and not ASSERT, because ASSERT can only return from a function without a
    // result. This key is staged before the read ahead, which must not replace "mine" with what
    // the engine holds.
    EXPECT_TRUE(w.put("", "node:staged", std::string_view("mine")));
    if (ahead) {
      // The keys are in sorted order. One is named twice, one as a value and as a list, and the
      // one staged above is among them.
      const std::vector<WriteSet::AheadKey> keys = {
          {"idx:prop:bad:1", true}, {"idx:prop:c:none", true}, {"idx:prop:c:red", true}, {"node:absent", false},
          {"node:staged", false},   {"node:staged", true},     {"node:x", false},        {"node:x", false}};
      EXPECT_TRUE(w.preload(keys));
    }
    std::vector<std::string> seen;
    for (std::string_view key : {"node:x", "node:absent", "node:staged"}) {
      auto v = w.get("", key);
      seen.push_back(!v ? "error" : *v ? std::string((**v).view()) : "absent");
    }
    for (std::string_view key : {"idx:prop:c:red", "idx:prop:c:none", "idx:prop:bad:1"}) {
      auto list = w.id_list(key);
      if (!list) {
        // The error text goes into the result, so the undecodable list must fail with the same
        // words in both runs.
        seen.push_back(list.error().display());
        continue;
      }
      (*list)->add_once(id(2));
      seen.push_back(fmt::format("{} {}", (*list)->present(), (*list)->ids().size()));
    }
    // The first run leaves id 2 in both good lists. The second run finds it there and adds
    // nothing, so the sizes it reports, 2 and 1, are the same.
    EXPECT_TRUE(w.apply());
    return seen;
  };
  const std::vector<std::string> without = reads(false);
  EXPECT_EQ(without[0], "stored");
  EXPECT_EQ(reads(true), without);
  EXPECT_EQ(*storage_->property_index_ids("c", PropertyValue::string("red")), (std::vector<Uuid>{id(1), id(2)}));
}

TEST_F(StorageTest, PreloadOfManyKeysReadsAsWithout) {
  // Enough keys to be read in several pieces at once; present and absent
  // values and lists alternate across the pieces.
  constexpr int kKeys = 12000;
  // Five padded digits keep key order the same as number order.
  auto node_key = [](int i) { return fmt::format("node:{:05}", i); };
  auto list_key = [](int i) { return fmt::format("idx:prop:n:{:05}", i); };
  for (int i = 0; i < kKeys; ++i) {
    // Every second value and every third list exists, so runs of neighbouring keys mix present and
    // absent ones.
    if (i % 2 == 0) {
      ASSERT_TRUE(storage::engine_of(*storage_).insert(node_key(i), fmt::format("v{}", i)));
    }
    if (i % 3 == 0) {
      ASSERT_TRUE(storage_->add_to_property_index("n", PropertyValue::string(fmt::format("{:05}", i)), id(i % 7)));
    }
  }
  auto reads = [&](bool ahead) {
    WriteSet w(storage::engine_of(*storage_));
    std::vector<std::string> names;
    // Lists come first because "idx:" sorts before "node:"; the names are then in ascending order.
    for (int i = 0; i < kKeys; ++i) names.push_back(list_key(i));
    for (int i = 0; i < kKeys; ++i) names.push_back(node_key(i));
    if (ahead) {
      // Lists named again in a row (a value many nodes share) and once more
      // out of order.
      std::vector<WriteSet::AheadKey> keys;
      for (const std::string& name : names) {
        const bool list = name.starts_with("idx:");
        keys.push_back({name, list});
        if (list) keys.push_back({name, list});
      }
      // names[3] is the list of number 3, which exists; here it comes after all the node keys.
      keys.push_back({names[3], true});
      EXPECT_TRUE(w.preload(keys));
    }
    std::vector<std::string> seen;
    for (int i = 0; i < kKeys; ++i) {
      auto v = w.get("", node_key(i));
      seen.push_back(!v ? "error" : *v ? std::string((**v).view()) : "absent");
      auto list = w.id_list(list_key(i));
      seen.push_back(!list ? "error" : fmt::format("{} {}", (*list)->present(), (*list)->ids().size()));
    }
    // The set is dropped without an apply, so both runs read the same database.
    return seen;
  };
  const std::vector<std::string> without = reads(false);
  // Each number adds two entries, its value and then its list: "v0" for node 0, and a present list
  // with one id.
  EXPECT_EQ(without[0], "v0");
  EXPECT_EQ(without[1], "true 1");
  EXPECT_EQ(reads(true), without);
}

TEST_F(StorageTest, EdgesVersionsAndAdjacency) {
  // An edge from node 1 to itself, which must appear among both its outgoing and its incoming
  // edges.
  const Edge loop{id(20), id(1), id(1), "self", {}};
  const Edge e{id(21), id(1), id(2), "to", {}};
  // For a missing edge, reading is an error, asking whether it exists gives false, and deleting
  // succeeds.
  EXPECT_EQ(storage_->get_edge(id(20)).error().display(), "Edge not found: " + id(20).to_string());
  EXPECT_FALSE(*storage_->edge_exists(id(20)));
  EXPECT_TRUE(storage_->delete_edge(id(20)));
  ASSERT_TRUE(storage_->put_edge(loop));
  ASSERT_TRUE(storage_->put_edge(e));
  auto adj = graph::adjacency_from_edges(*storage_);
  ASSERT_TRUE(adj);
  EXPECT_EQ(storage::edge_ids(adj->outgoing[id(1)]), (std::vector<Uuid>{id(20), id(21)}));
  EXPECT_EQ(storage::edge_ids(adj->incoming[id(1)]), (std::vector<Uuid>{id(20)}));

  ASSERT_TRUE(storage_->put_edge_version(e, 5));
  Edge changed = e;
  changed.edge_type = "again";
  // The edge type stored under version 1 is "again" afterwards: this second call replaced that
  // version and did not add a version 2.
  ASSERT_TRUE(storage_->put_edge_version(changed, 6));
  auto versions = storage::engine_of(*storage_).open_tree("versioned_edges");
  auto current = storage::engine_of(*storage_).open_tree("versioned_edges_current");
  auto v1 = versions->get(keys::edge_version(e.id, 1));
  auto cur = current->get(e.id.to_string());
  ASSERT_TRUE(v1->has_value() && cur->has_value());
  // The numbered key and the current key hold the same bytes while the version is open.
  EXPECT_EQ((*v1)->view(), (*cur)->view());
  EXPECT_EQ(VersionedEdge::from_msgpack((*v1)->bytes())->edge_data.edge_type, "again");

  // Closing removes the current entry and keeps the numbered record, which now carries the end
  // time 9.
  ASSERT_TRUE(*storage_->close_edge_version(e.id, 9));
  EXPECT_FALSE(current->get(e.id.to_string())->has_value());
  EXPECT_EQ(*VersionedEdge::from_msgpack((**versions->get(keys::edge_version(e.id, 1))).bytes())->valid_to, 9u);
  EXPECT_FALSE(*storage_->close_edge_version(e.id, 10));  // nothing current any more

  // A lone map header with nothing after it. One such record fails the whole scan; it is not
  // passed over.
  ASSERT_TRUE(storage::engine_of(*storage_).open_tree("edges")->insert(id(22).to_string(), "\x81"));
  EXPECT_TRUE(storage_->scan_edges().error().display().starts_with(
      "Serialization error: MessagePack deserialize error: "));
}

TEST_F(StorageTest, EmbeddingKeysAndPathReferences) {
  ASSERT_TRUE(storage_->put_node_embedding(Embedding{id(1), {1.0f}, "m", 1}));
  // Same id and same model as the node embedding above; the "e:" prefix keeps the two from sharing
  // a key.
  ASSERT_TRUE(storage_->put_edge_embedding(EdgeEmbedding{id(1), {2.0f}, "m", 1}));
  auto tree = storage::engine_of(*storage_).open_tree("embeddings");
  EXPECT_TRUE(tree->get(keys::node_embedding(id(1), "m"))->has_value());
  EXPECT_TRUE(tree->get(keys::edge_embedding(id(1), "m"))->has_value());
  ASSERT_TRUE(storage_->put_path_reference_embedding(PathReferenceEmbedding{"r", "m", "e", {1.0f}, 3}));
  // The length 5 is needed because the key contains NUL separators.
  EXPECT_TRUE(storage::engine_of(*storage_).open_tree("path_ref_embeddings")->get(std::string_view("r\0m\0e", 5))->has_value());
  // The store function refuses a NUL within a name as the key builder does, so no record is
  // written under an ambiguous key.
  EXPECT_FALSE(storage_->put_path_reference_embedding(PathReferenceEmbedding{std::string("r\0x", 3), "m", "e", {}, 3}));
}

}  // namespace
}  // namespace zudizid::storage
