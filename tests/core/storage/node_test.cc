/*
 * Pins how nodes and edges are written and read as MessagePack and as JSON, down to exact bytes
 * and error texts. Helpers turn hex or JSON text into a record and give back "ok" or the error
 * message, so a table can state each outcome as one string. Another group runs the reader for
 * chosen properties against the general one on the same bytes, with fresh fields and with fields
 * left by earlier records. The remaining tests cover what is refused before writing and what the
 * JSON form loses.
 */
#include "storage/node.h"

#include <gtest/gtest.h>

#include <cmath>

#include "random_records.h"
#include "storage/node_fields.h"
#include "tests/support/bytes.h"

namespace zudizid {
namespace {

using testing::hex;
using testing::unhex;
namespace mp = common::msgpack;
namespace js = common::json;

// The marker c4 starts a bin value with a one-byte length; 10 is 16 in hex, and the 16 bytes of
// the id follow.
const std::string kId1 = "c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01";
const std::string kLabelA = "a1 41";
const std::string kClass = "a5 43 6c 61 73 73";  // "Class"

// Matches the hex constants above: its record is 94, the id, the label, 80 for no properties, and
// the kind. Changing one side means changing the other.
Node sample_node() {
  Node n;
  n.id = *Uuid::parse("00000000-0000-0000-0000-000000000001");
  n.label = "A";
  n.kind = NodeKind::Class;
  return n;
}

// Gives "ok" or the reader's message. The node is handed out on success only, so after a failure
// the caller's node is as it was. Bytes left over behind the record are not looked at.
std::string read_node(const std::string& hex_text, Node* out = nullptr) {
  auto bytes = unhex(hex_text);
  mp::Reader r(bytes);
  auto node = Node::from_msgpack(r);
  if (!node) return node.error().message;
  if (out) *out = *node;
  return "ok";
}

std::string read_edge(const std::string& hex_text) {
  auto bytes = unhex(hex_text);
  mp::Reader r(bytes);
  auto edge = Edge::from_msgpack(r);
  return edge ? "ok" : edge.error().message;
}

TEST(NodeMsgpack, ExampleBytes) {
  auto bytes = sample_node().to_msgpack();
  ASSERT_TRUE(bytes);
  // 94 opens an array of four, and 80 is an empty map. The order is id, label, properties, kind.
  EXPECT_EQ(hex(*bytes), "94 " + kId1 + " " + kLabelA + " 80 " + kClass);
  Node back;
  ASSERT_EQ(read_node(hex(*bytes), &back), "ok");
  EXPECT_EQ(back, sample_node());

  Node individual = sample_node();
  individual.kind = NodeKind::Individual;
  // "Individual" takes 11 bytes with its marker, which as hex with blanks between is 11 * 3 - 1 =
  // 32 characters, the tail compared here.
  EXPECT_EQ(hex(*individual.to_msgpack()).substr(hex(*individual.to_msgpack()).size() - 32),
            "aa 49 6e 64 69 76 69 64 75 61 6c");
}

TEST(NodeMsgpack, AcceptedForms) {
  // name hex text: "a2 69 64" = "id", "a5 6c 61 62 65 6c" = "label",
  // "aa 70 72 6f 70 65 72 74 69 65 73" = "properties", "a4 6b 69 6e 64" = "kind".
  const std::string id = "a2 69 64", label = "a5 6c 61 62 65 6c", props = "aa 70 72 6f 70 65 72 74 69 65 73",
                    kind = "a4 6b 69 6e 64";
  struct Case {
    const char* what;
    std::string bytes;
  };
  // Each row must read as the same sample node. Fields may be keyed by position, 0 for the id up
  // to 3 for the kind, and unknown keys are passed over with their values: the row of six entries
  // has "xyz" with a list and the key 9 with nil. Text ids have the marker d9 and the length 24,
  // which is 36 in decimal. A kind may be its index, where 01 is Class, or a map from its name to
  // nil.
  const Case cases[] = {
      {"map by name, any order", "84 " + kind + " " + kClass + " " + id + " " + kId1 + " " + label + " " + kLabelA +
                                     " " + props + " 80"},
      {"map by position", "84 03 " + kClass + " 00 " + kId1 + " 01 " + kLabelA + " 02 80"},
      {"extra keys skipped", "86 a3 78 79 7a 92 01 02 03 " + kClass + " 00 " + kId1 + " 01 " + kLabelA +
                                 " 02 80 09 c0"},
      {"id as hyphenated text", "94 d9 24 " + hex(std::vector<uint8_t>(
                                                      (const uint8_t*)"00000000-0000-0000-0000-000000000001",
                                                      (const uint8_t*)"00000000-0000-0000-0000-000000000001" + 36)) +
                                    " " + kLabelA + " 80 " + kClass},
      {"id as 16 integers", "94 dc 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 " + kLabelA + " 80 " + kClass},
      {"kind as index", "94 " + kId1 + " " + kLabelA + " 80 01"},
      {"kind as one-entry map", "94 " + kId1 + " " + kLabelA + " 80 81 " + kClass + " c0"},
      {"label as bin", "94 " + kId1 + " c4 01 41 80 " + kClass},
      {"trailing bytes ignored", "94 " + kId1 + " " + kLabelA + " 80 " + kClass + " ff ff"},
  };
  for (const auto& c : cases) {
    Node n;
    ASSERT_EQ(read_node(c.bytes, &n), "ok") << c.what;
    EXPECT_EQ(n, sample_node()) << c.what;
  }
  Node n;
  // Here the one-entry map names another kind, which shows that the name inside it is read and not
  // just accepted. The marker ab is a text of 11 bytes.
  ASSERT_EQ(read_node("94 " + kId1 + " " + kLabelA + " 80 81 ab 52 65 73 74 72 69 63 74 69 6f 6e c0", &n), "ok");
  EXPECT_EQ(n.kind, NodeKind::Restriction);
}

TEST(NodeMsgpack, ReaderMessages) {
  // What follows the id in a whole record; most rows that use it vary the id alone.
  const std::string tail = kLabelA + " 80 " + kClass;
  struct Case {
    std::string bytes;
    const char* message;
  };
  // A short array is reported with the count it has, a long one as an incorrect length. Field keys
  // by position must be unsigned: d0 00 is a signed 0 and is refused, although 00 is accepted. A
  // bin value where an array belongs is read as a sequence of integers, so c4 02 05 06 fails on
  // the 5 as an id. In the row with cd 01 00, fifteen integers fit a byte and the sixteenth is
  // 256. Input that ends before a value fails on the marker, input that ends inside one fails on
  // the data.
  const Case cases[] = {
      {"93 " + kId1 + " " + kLabelA + " 80", "invalid length 3, expected struct Node with 4 elements"},
      {"90", "invalid length 0, expected struct Node with 4 elements"},
      {"95 " + kId1 + " " + tail + " c0", "array had incorrect length, expected 4"},
      {"83 00 " + kId1 + " 01 " + kLabelA + " 02 80", "missing field `kind`"},
      {"85 00 " + kId1 + " 01 " + kLabelA + " 01 " + kLabelA + " 02 80 03 01", "duplicate field `label`"},
      {"81 d0 00 " + kId1, "invalid type: integer `0`, expected field identifier"},
      {"81 c0 c0", "invalid type: unit value, expected field identifier"},
      {"81 91 00 c0", "invalid type: sequence, expected field identifier"},
      {"94 " + kId1 + " " + kLabelA + " 80 06", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {"94 " + kId1 + " " + kLabelA + " 80 a5 63 6c 61 73 73",
       "unknown variant `class`, expected one of `Individual`, `Class`, `ObjectProperty`, `DataProperty`, "
       "`Restriction`, `AnnotationProperty`"},
      {"94 " + kId1 + " " + kLabelA + " 80 91 01", "invalid type: sequence, expected variant identifier"},
      {"94 " + kId1 + " " + kLabelA + " 80 82 01 c0 02 c0", "invalid length 2, expected map with a single key"},
      {"94 " + kId1 + " " + kLabelA + " 80 81 01 02", "invalid type: integer `2`, expected unit"},
      {"c0", "invalid type: unit value, expected struct Node"},
      {"c3", "invalid type: boolean `true`, expected struct Node"},
      {"cb 3f f8 00 00 00 00 00 00", "invalid type: floating point `1.5`, expected struct Node"},
      {"a1 78", "invalid type: string \"x\", expected struct Node"},
      {"a1 ff", "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"d4 01 00", "invalid type: newtype struct, expected struct Node"},
      {"c1", "wrong msgpack marker Reserved"},
      {"c4 00", "invalid length 0, expected struct Node with 4 elements"},
      {"c4 02 05 06", "invalid type: integer `5`, expected a UUID string"},
      {"94 c4 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 " + tail,
       "UUID parsing failed: invalid length: expected 16 bytes, found 15"},
      {"94 a3 61 62 63 " + tail, "UUID parsing failed: invalid length: expected length 32 for simple format, found 3"},
      {"94 93 00 01 02 " + tail, "invalid length 3, expected a UUID string"},
      {"94 dc 00 10 " + std::string(15 * 3, ' ') + "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f cd 01 00 " + tail,
       "invalid value: integer `256`, expected u8"},
      {"94 c0 " + tail, "invalid type: unit value, expected a UUID string"},
      {"94 " + kId1 + " 01 80 " + kClass, "invalid type: integer `1`, expected a string"},
      {"94 " + kId1 + " c4 01 ff 80 " + kClass, "invalid value: byte array, expected a string"},
      {"94 " + kId1 + " a1 c0 80 " + kClass, "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"94 " + kId1 + " " + kLabelA + " 90 " + kClass, "invalid type: sequence, expected a map"},
      {"94 " + kId1 + " " + kLabelA + " 81 a1 6b 80 " + kClass,
       "data did not match any variant of untagged enum PropertyValue"},
      {"94 " + kId1 + " " + kLabelA + " 81 01 01 " + kClass, "invalid type: integer `1`, expected a string"},
      {"", "IO error while reading marker: failed to fill whole buffer"},
      {"94 " + kId1 + " " + kLabelA, "IO error while reading marker: failed to fill whole buffer"},
      {"94 " + kId1 + " a5 41", "IO error while reading data: unexpected end of file"},
      {"94 " + kId1 + " d9", "IO error while reading data: failed to fill whole buffer"},
  };
  // The messages are compared whole, so even the quoting of names and values is held fast.
  for (const auto& c : cases) EXPECT_EQ(read_node(c.bytes), c.message) << c.bytes;
}

TEST(NodeMsgpack, PropertiesLastDuplicateWinsAndNestingBudgetHolds) {
  Node n;
  // The map 82 stores the name "k" (a1 6b) twice, first with 1 and then with 2. A repeated
  // property is no error, unlike a repeated field of the record.
  ASSERT_EQ(read_node("94 " + kId1 + " " + kLabelA + " 82 a1 6b 01 a1 6b 02 " + kClass, &n), "ok");
  ASSERT_EQ(n.properties.size(), 1u);
  EXPECT_EQ(n.properties.at("k"), PropertyValue::integer(2));
  // Node array and property map take two levels: 1021 more nested arrays fit, 1022 don't.
  auto deep = [&](size_t arrays) {
    // Each 91 opens an array of one element, so the given number of them wraps a single nil that
    // deep inside the property "k".
    return "94 " + kId1 + " " + kLabelA + " 81 a1 6b " + [&] {
      std::string s;
      for (size_t i = 0; i < arrays; ++i) s += "91 ";
      return s;
    }() + "c0 " + kClass;
  };
  EXPECT_EQ(read_node(deep(1021)), "ok");
  EXPECT_EQ(read_node(deep(1022)), "depth limit exceeded");
}

// node_fields_from_msgpack (a raw pass over the stored layout, the general
// walk behind it) against node_from_msgpack_with (the general walk alone):
// the same values and the same end position, or the same error.
// With `later`, every text is put off and then taken.
// With `reused`, the fields are those left by the records read before.
std::string fields_disagree(const std::vector<uint8_t>& bytes, const std::vector<std::string>& properties,
                            bool later, NodeFields* reused = nullptr) {
  // Two readers start on the same bytes, one for the general walk, which serves as the reference,
  // and one for the fields.
  mp::Reader general(bytes);
  auto node = node_from_msgpack_with(general, properties);
  mp::Reader fast(bytes);
  NodeFields fresh;
  // Three leftovers are put in before reading. A slot the reader forgets to clear, or a list it
  // forgets to resize, then shows up as a wrong value or count.
  fresh.values.assign(3, PropertyValue::integer(99));  // stale values from an earlier record
  fresh.texts.assign(3, "stale");
  NodeFields& fields = reused ? *reused : fresh;
  // With later set there is one flag for each property; otherwise the list is empty and no text is
  // put off.
  const std::vector<uint8_t> flags(later ? properties.size() : 0, 1);
  auto read = node_fields_from_msgpack(fast, properties, fields, flags);
  // Texts that were put off are completed before anything is compared, so both ways of reading
  // must end in the same values.
  if (read) take_texts(fields);
  if (!node || !read) {
    // Failing alike counts as agreement, but only with the same message. One reader succeeding
    // where the other fails is reported with both outcomes.
    if (!node && !read && node.error().message == read.error().message) return "";
    return "general: " + (node ? std::string("ok") : node.error().message) +
           ", fields: " + (read ? std::string("ok") : read.error().message);
  }
  // The next record would be read from here, so a reader that gets the right values but stops
  // elsewhere is still wrong.
  if (fast.position() != general.position()) return "end position";
  if (fields.id != node->id || fields.label != node->label || fields.kind != node->kind) return "id, label or kind";
  if (fields.values.size() != properties.size()) return "value count";
  for (size_t p = 0; p < properties.size(); ++p) {
    auto it = node->properties.find(properties[p]);
    const bool absent = it == node->properties.end();
    // An empty slot must stand for a name the record does not have. A stored null is a value, so
    // it has to fill its slot: "k" with c0 is not the same as no "k".
    if (absent != !fields.values[p] || (!absent && !(it->second == *fields.values[p]))) return "value of " + properties[p];
  }
  return "";
}

// Runs both ways of handling texts on fresh fields and gives the first disagreement, marked if it
// came with texts put off. An empty result means that both agree.
std::string fields_disagree(const std::vector<uint8_t>& bytes, const std::vector<std::string>& properties) {
  for (bool later : {false, true})
    if (auto d = fields_disagree(bytes, properties, later); !d.empty()) return d + (later ? " (texts later)" : "");
  return "";
}

TEST(NodeFieldsMsgpack, StoredLayoutReadsAsTheGeneralWalk) {
  const std::string name_k = "a1 6b", name_s = "a1 73";  // "k", "s"
  // Puts a property map into an otherwise ordinary record, so the cases differ in their properties
  // alone unless they are spelled out in full.
  auto record = [&](const std::string& map) { return "94 " + kId1 + " " + kLabelA + " " + map + " " + kClass; };
  // No expected value is written down, since the general walk supplies it; a case may therefore be
  // an error as well as a record. The row with d3, d0, d1 and d2 holds signed integers of each
  // width: the smallest of 64 bits, -128, -129 and the smallest of 32 bits.
  const std::vector<std::string> cases = {
      record("80"),
      record("82 " + name_k + " 05 " + name_s + " a2 68 69"),
      record("82 " + name_k + " 01 " + name_k + " 02"),                       // the last of a name stored twice
      record("82 " + name_k + " a1 61 " + name_k + " 02"),
      record("82 " + name_k + " 02 " + name_k + " a1 61"),
      record("81 " + name_k + " cf ff ff ff ff ff ff ff ff"),                 // u64 past i64: a float
      record("81 " + name_k + " cf 7f ff ff ff ff ff ff ff"),
      record("84 " + name_k + " d3 80 00 00 00 00 00 00 00 a1 61 d0 80 a1 62 d1 ff 7f a1 63 d2 80 00 00 00"),
      record("82 " + name_k + " ca 3f c0 00 00 " + name_s + " cb 3f f8 00 00 00 00 00 00"),
      record("83 " + name_k + " c0 " + name_s + " c3 a1 61 c2"),
      record("82 " + name_k + " c4 02 68 69 " + name_s + " c5 00 01 41"),    // bin values read as text
      record("81 " + name_k + " c4 01 ff"),                                   // ... unless they are not UTF-8
      record("81 " + name_k + " a1 ff"),
      record("81 a1 78 a1 ff"),                                               // a skipped value is not checked
      record("81 a1 ff 01"),                                                  // a name must be UTF-8
      record("81 " + name_k + " d9 02 c3 a9"),
      record("81 " + name_k + " da 00 01 7a"),
      record("81 d9 01 6b 07"),                                               // a name in str 8
      record("de 00 01 " + name_k + " 07"),                                   // map 16
      record("81 " + name_k + " 92 01 a1 7a"),                                // a list
      record("81 " + name_k + " 91 92 a1 61 01"),                             // an object
      record("81 a1 78 92 01 a1 7a"),                                         // a skipped list
      record("81 " + name_k + " d4 01 00"),                                   // ext: no property value
      record("81 a1 78 d4 01 00"),
      record("81 " + name_k + " c1"),
      "94 " + kId1 + " " + kLabelA + " 81 " + name_k + " 07 01",              // kind as index
      "94 " + kId1 + " " + kLabelA + " 81 " + name_k + " 07 81 " + kClass + " c0",
      "94 " + kId1 + " " + kLabelA + " 81 " + name_k + " 07 a5 63 6c 61 73 73",  // unknown kind
      "94 " + kId1 + " " + kLabelA + " 80 " + kClass + " ff",                 // trailing bytes
      "94 " + kId1 + " c4 01 41 80 " + kClass,                                // label as bin
      "94 " + kId1 + " a1 c0 80 " + kClass,
      "94 c5 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 " + kLabelA + " 80 " + kClass,
      "84 03 " + kClass + " 00 " + kId1 + " 01 " + kLabelA + " 02 81 " + name_k + " 07",
  };
  // The lists ask for nothing, for one name, for two names in the reverse of the order the records
  // use, and for names of which most records lack some. The result must follow the order of the
  // list, not that of the record.
  const std::vector<std::vector<std::string>> wanted = {{}, {"k"}, {"s", "k"}, {"a", "k", "b"}};
  for (const auto& c : cases) {
    const auto bytes = unhex(c);
    for (const auto& properties : wanted) {
      EXPECT_EQ(fields_disagree(bytes, properties), "") << c;
      // Every truncation fails as the general walk fails.
      for (size_t n = 0; n < bytes.size(); ++n)
        EXPECT_EQ(fields_disagree({bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)}, properties), "")
            << c << " cut at " << n;
    }
  }
  // The nesting budget holds on a wanted and on a skipped value alike.
  for (size_t arrays : {1021u, 1022u}) {
    // The same two depths as in the test of the budget above: 1021 arrays still fit and 1022
    // don't.
    std::string nested;
    for (size_t i = 0; i < arrays; ++i) nested += "91 ";
    // The first name is "k", which is asked for, and the second is "x", which is not. Skipping a
    // value must count its levels just as reading it does.
    for (const char* name : {"a1 6b ", "a1 78 "})
      EXPECT_EQ(fields_disagree(unhex(record(std::string("81 ") + name + nested + "c0")), {"k"}), "") << arrays;
  }
  testing_util::RandomRecords random(7);
  for (int i = 0; i < 300; ++i) {
    Node node = random.node();
    std::vector<std::string> properties;
    for (const auto& [name, value] : node.properties)
      if (random.chance(50)) properties.push_back(name);
    // Asked for in addition to the stored names, so the list is never empty even when no stored
    // name was picked.
    properties.push_back("absent");
    auto bytes = node.to_msgpack();
    // Encoding can be refused, for example for values nested too deep; such a node has no bytes to
    // compare.
    if (!bytes) continue;
    EXPECT_EQ(fields_disagree(*bytes, properties), "") << i;
  }
}

// A scan reads record after record into one NodeFields; what the last
// record left (its label, kind, values) never changes how the next reads:
// a label or name equal to the last one's but not UTF-8 still fails, a
// change of label, kind or name order reads as on its own.
TEST(NodeFieldsMsgpack, FieldsReusedFromRecordToRecordReadEachAsTheGeneralWalk) {
  // A second id lets an id left over from the record before be noticed.
  const std::string kId2 = "c4 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02";
  const std::string label_b = "a1 42", bad_label = "a1 ff", bad_label2 = "a2 41 ff";
  const std::string individual = "aa 49 6e 64 69 76 69 64 75 61 6c";  // "Individual"
  const std::string name_k = "a1 6b", name_s = "a1 73", bad_name = "a1 fe";
  auto record = [](const std::string& id, const std::string& label, const std::string& map, const std::string& kind) {
    return "94 " + id + " " + label + " " + map + " " + kind;
  };
  // The order matters: each record follows one that differs in a single respect or two, such as
  // names swapped, the label changed, or a kind of the same length with its last byte wrong. A
  // shortcut that compares with the record before must still notice the difference.
  const std::vector<std::string> run = {
      record(kId1, kLabelA, "82 " + name_k + " 01 " + name_s + " a1 61", kClass),
      record(kId2, kLabelA, "82 " + name_s + " a1 62 " + name_k + " 02", kClass),  // names in another order
      record(kId1, label_b, "81 " + name_k + " 03", individual),                    // label and kind change
      record(kId2, bad_label, "81 " + name_k + " 04", individual),                  // a label that is not UTF-8
      record(kId1, label_b, "80", kClass),
      record(kId2, bad_label2, "80", kClass),
      record(kId1, kLabelA, "81 " + bad_name + " 05", kClass),                      // a skipped name, not UTF-8
      record(kId2, kLabelA, "82 " + name_k + " c0 " + name_s + " 92 01 02", individual),
      record(kId1, kLabelA, "81 " + name_k + " 06", "a5 43 6c 61 73 78"),           // unknown kind after Individual
      record(kId2, kLabelA, "81 " + name_k + " 07", "01"),                          // kind as index
      record(kId1, kLabelA, "81 " + name_k + " 08", individual),
  };
  // Lists of 64 names and more, "s" and "k" last: a slot far down the list
  // is left by one record and read by the next as any other.
  auto long_list = [](size_t n) {
    // Fills up with p0, p1 and so on, then adds the two names that the records hold. For 64 names
    // "s" is at index 62 and "k" at 63; for 66 they are at 64 and 65, so both sides of index 64
    // are tried.
    std::vector<std::string> names;
    for (size_t i = 0; i + 2 < n; ++i) names.push_back("p" + std::to_string(i));
    names.push_back("s");
    names.push_back("k");
    return names;
  };
  for (bool later : {false, true})
    for (const std::vector<std::string>& properties :
         {std::vector<std::string>{"k"}, {"s", "k", "absent"}, long_list(64), long_list(66)}) {
      // One object serves all the reads below for this list of properties; making it inside the
      // loops would remove what is being tested.
      NodeFields fields;
      for (size_t i = 0; i < run.size(); ++i)
        EXPECT_EQ(fields_disagree(unhex(run[i]), properties, later, &fields), "")
            << "record " << i << (later ? " (texts later)" : "");
      // Every record again, now after each of the others.
      for (size_t i = 0; i < run.size(); ++i)
        for (size_t j = 0; j < run.size(); ++j) {
          (void)fields_disagree(unhex(run[j]), properties, later, &fields);
          // The call above has its result dropped, as it is there to leave the traces of record j
          // behind. With 11 records this tries 121 ordered pairs, a record after itself included,
          // and also successes right after failures.
          EXPECT_EQ(fields_disagree(unhex(run[i]), properties, later, &fields), "") << "record " << i << " after " << j;
        }
    }
}

TEST(EdgeMsgpack, RoundTripAndMessages) {
  Edge e;
  e.id = Uuid::new_v4();
  e.source = Uuid::new_v4();
  e.target = Uuid::new_v4();
  e.edge_type = "KNOWS";
  e.properties["since"] = PropertyValue::integer(2020);
  auto bytes = e.to_msgpack();
  ASSERT_TRUE(bytes);
  // 95 opens an array of five, one more than a node has, and c4 10 starts the first of its three
  // ids.
  EXPECT_EQ(hex(*bytes).substr(0, 8), "95 c4 10");
  mp::Reader r(*bytes);
  auto back = Edge::from_msgpack(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_EQ(read_edge("94 " + kId1 + " " + kId1 + " " + kId1 + " a1 54"),
            "invalid length 4, expected struct Edge with 5 elements");
  EXPECT_EQ(read_edge("96 " + kId1 + " " + kId1 + " " + kId1 + " a1 54 80 c0"), "array had incorrect length, expected 5");
  // A map with "target" alone lacks several fields, and the first of them in field order is the
  // one reported.
  EXPECT_EQ(read_edge("81 a6 74 61 72 67 65 74 " + kId1), "missing field `id`");
  EXPECT_EQ(read_edge("c2"), "invalid type: boolean `false`, expected struct Edge");
}

TEST(RecordWriteBoundary, DeepPropertiesAreRefused) {
  Node n = sample_node();
  PropertyValue v = PropertyValue::integer(1);
  // One level more than allowed: 65 lists around the integer, where the limit is 64. The refusal
  // comes when writing and names the property.
  for (int i = 0; i < 65; ++i) v = PropertyValue::list({std::move(v)});
  n.properties["deep"] = std::move(v);
  auto bytes = n.to_msgpack();
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(),
            "Serialization error: MessagePack serialize error: property `deep`: value nested more than 64 levels deep");
  PropertyMap nan;
  nan["x"] = PropertyValue::float64(NAN);
  // MessagePack can carry NaN as it is, so a record may hold it. The log is written as JSON, where
  // it would turn into null, so the check for the log refuses it instead of losing the value.
  EXPECT_TRUE(validate_properties_for_write(nan));
  EXPECT_EQ(validate_properties_for_wal(nan).error(), "property `x`: non-finite float NaN cannot be logged");
}

// ---------------------------------------------------------------- JSON

std::string node_json(const Node& n) {
  // Node::to_json writes a named member and not a value on its own, so an object has to be open
  // around it.
  std::string out;
  js::Writer w(out);
  w.begin_object();
  Node::to_json(w, "node", n);
  w.end_object();
  return out;
}

// The same contract as the MessagePack helper, with the position of the error as part of the
// message.
std::string read_node_json(std::string_view text, Node* out = nullptr) {
  js::Reader r(text);
  auto node = Node::from_json(r);
  if (!node) return node.error().to_string();
  if (out) *out = *node;
  return "ok";
}

TEST(NodeJson, WriterForm) {
  Node n = sample_node();
  // A whole number stored as a float keeps its ".0" in the text, which tells it from an integer on
  // the way back.
  n.properties["p"] = PropertyValue::float64(2.0);
  EXPECT_EQ(node_json(n),
            R"({"node":{"id":"00000000-0000-0000-0000-000000000001","label":"A","properties":{"p":2.0},"kind":"Class"}})");
  Edge e;
  e.id = *Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  e.source = e.id;
  e.target = Uuid();
  e.edge_type = "T";
  std::string out;
  js::Writer w(out);
  w.begin_object();
  Edge::to_json(w, e);
  w.end_object();
  EXPECT_EQ(out, R"({"edge":{"id":"00112233-4455-6677-8899-aabbccddeeff","source":"00112233-4455-6677-8899-aabbccddeeff",)"
                 R"("target":"00000000-0000-0000-0000-000000000000","edge_type":"T","properties":{}}})");
  // Cuts the edge out of its wrapper: {"edge": takes 8 characters and the closing brace one more,
  // so the length falls by 9.
  const std::string member = out.substr(8, out.size() - 9);
  js::Reader r(member);
  auto back = Edge::from_json(r);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, e);
}

TEST(NodeJson, ReadsBackExceptWhereTheFormIsLossy) {
  Node n = sample_node();
  // Three values with different fates: NaN is written as null and comes back as such, the list of
  // 1 and 2 comes back as bytes because both share one JSON form, and the text with a quote in it
  // survives whole.
  n.properties["nan"] = PropertyValue::float64(NAN);
  n.properties["small"] = PropertyValue::list({PropertyValue::integer(1), PropertyValue::integer(2)});
  n.properties["s"] = PropertyValue::string("x\"y");
  std::string text = node_json(n);
  Node back;
  // The member name "node" is as long as "edge", so the same 8 and 9 characters are cut off here.
  ASSERT_EQ(read_node_json(std::string_view(text).substr(8, text.size() - 9), &back), "ok");
  EXPECT_EQ(back.properties.at("nan"), PropertyValue());
  EXPECT_EQ(back.properties.at("small"), PropertyValue::bytes({1, 2}));
  EXPECT_EQ(back.properties.at("s"), PropertyValue::string("x\"y"));
  EXPECT_EQ(back.kind, NodeKind::Class);
}

TEST(NodeJson, AcceptedFormsAndMessages) {
  const std::string id = "\"00000000-0000-0000-0000-000000000001\"";
  struct Case {
    std::string text;
    const char* result;
  };
  // The column tells how far the reader had come when it gave up. The quoted id has 38 characters,
  // so an opening bracket and the id end at column 39, where the last row breaks off; with
  // ,"A",{}] behind them the text ends at column 47, where the short array is reported. A repeated
  // field of the node is an error, while a repeated property name is accepted, as in MessagePack.
  const Case cases[] = {
      {R"({"kind":"Class","label":"A","extra":[1,{"x":null}],"properties":{},"id":)" + id + "}", "ok"},
      {"[" + id + R"(,"A",{},"Class"])", "ok"},
      {"[" + id + R"(,"A",{},{"Class":null}])", "ok"},
      {"[" + id + R"(,"A",{},{"Class":1}])", "invalid type: integer `1`, expected unit at line 1 column 57"},
      {"[" + id + R"(,"A",{},{"Class":null,"X":null}])", "expected value at line 1 column 61"},
      {"[" + id + R"(,"A",{},{1:null}])", "invalid type: integer `1`, expected variant identifier at line 1 column 49"},
      {"[" + id + R"(,"A",{},"class"])",
       "unknown variant `class`, expected one of `Individual`, `Class`, `ObjectProperty`, `DataProperty`, "
       "`Restriction`, `AnnotationProperty` at line 1 column 54"},
      {"[" + id + R"(,"A",{}])", "invalid length 3, expected struct Node with 4 elements at line 1 column 47"},
      {"[" + id + R"(,"A",{},"Class",1])", "trailing characters at line 1 column 56"},
      {"[" + id + R"(,"A",{},"Class",])", "trailing comma at line 1 column 56"},
      {R"({"label":"A","properties":{},"kind":"Class"})", "missing field `id` at line 1 column 44"},
      {R"({"id":)" + id + R"(,"id":)" + id, "duplicate field `id` at line 1 column 50"},
      {"null", "invalid type: null, expected struct Node at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Node at line 1 column 3"},
      {R"([1,"A",{},"Class"])", "invalid type: integer `1`, expected a UUID string at line 1 column 2"},
      {R"(["zz","A",{},"Class"])",
       "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
       "[0-9a-fA-F-], found `z` at 1 at line 1 column 5"},
      {"[" + id + R"(,5,{},"Class"])", "invalid type: integer `5`, expected a string at line 1 column 41"},
      {"[" + id + R"(,"A",[],"Class"])", "invalid type: sequence, expected a map at line 1 column 46"},
      {"[" + id + R"(,"A",{"k":{}},"Class"])",
       "data did not match any variant of untagged enum PropertyValue at line 1 column 51"},
      {"[" + id + R"(,"A",{"k":1,"k":2},"Class"])", "ok"},
      {"[" + id + R"(,"A",{"k":1,},"Class"])", "trailing comma at line 1 column 52"},
      {"[" + id, "EOF while parsing a list at line 1 column 39"},
  };
  // A row that should read compares with "ok", so accepted and refused texts share this one check.
  // The input is shown on failure because several rows differ in a character or two.
  for (const auto& c : cases) EXPECT_EQ(read_node_json(c.text), c.result) << c.text;
}

}  // namespace
}  // namespace zudizid
