/*
 * Exercises the value type of the property store as a contract: how values order, compare equal,
 * hash, print and travel through msgpack and JSON. The tests are mostly tables whose rows hold
 * inputs and the expected result, run by one loop that adds the symmetric or paired checks. Four
 * notions of comparison are kept apart: strict equality, the looser cmp, a total order fit for
 * sorting, and same_value, which is the tie of that total order. The encodings carry no kind tag,
 * so decoding infers the kind from the shape of the data, and the round-trip tables record where
 * that changes the kind. The tests share no mutable state and can run in any order.
 */
#include "storage/property_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "tests/support/bytes.h"

namespace zudizid {
namespace {

using PV = PropertyValue;
using testing::hex;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// These builders state the kind of a value in one letter, which matters in the tables below
// because I(2) and F(2.0) are the same number but different values.
PV I(int64_t v) { return PV::integer(v); }
PV F(double v) { return PV::float64(v); }
PV S(std::string v) { return PV::string(std::move(v)); }
PV B(PropertyBytes v) { return PV::bytes(std::move(v)); }
PV L(PropertyList v) { return PV::list(std::move(v)); }
PV O(PropertyObject v) { return PV::object(std::move(v)); }

// Reduces an ordering to -1, 0 or 1, so that a table can hold it as a plain int and the reversed
// comparison can be checked by negating it.
int sign(std::weak_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

TEST(PropertyValueOrder, CmpAndEq) {
  struct Case {
    PV a, b;
    int cmp;  // -1, 0, 1
    bool eq;
  };
  // cmp and equality are separate columns because a cmp of 0 does not imply ==: 2 and 2.0 tie but
  // differ, and NaN ties with 5 and even with itself while being unequal to both. The rows also
  // fix the order of kinds: null, bool, numbers, string, bytes, object, with list below object.
  // Bytes compare unsigned, so 0x7f is below 0x80. Objects compare entry by entry in stored order,
  // so {a:2} is above {a:1, b:0}, the same entries in another order are unequal, and duplicate
  // keys are kept.
  const Case cases[] = {
      {I(2), F(2.0), 0, false},
      {I(2), F(2.5), -1, false},
      {I(5), F(kNaN), 0, false},
      {F(kNaN), F(1e308), 1, false},
      {F(kNaN), F(kNaN), 0, false},
      {F(0.0), F(-0.0), 0, true},
      {PV::boolean(true), I(-1000), -1, false},
      {PV::boolean(false), PV::boolean(true), -1, false},
      {PV(), PV::boolean(false), -1, false},
      {F(1e300), S(""), -1, false},
      {S("b"), B({0}), -1, false},
      {L({I(1)}), O({}), -1, false},
      {S("ab"), S("abc"), -1, false},
      {S("abc"), S("b"), -1, false},
      {B({0x7f}), B({0x80}), -1, false},
      {O({{"a", I(2)}}), O({{"a", I(1)}, {"b", I(0)}}), 1, false},
      {O({{"a", I(1)}, {"b", I(2)}}), O({{"b", I(2)}, {"a", I(1)}}), -1, false},
      {L({I(1), I(2)}), L({I(1)}), 1, false},
      {L({I(1), PV()}), L({I(1), PV()}), 0, true},
      {O({{"a", I(1)}, {"a", I(1)}}), O({{"a", I(1)}, {"a", I(1)}}), 0, true},
      {I(INT64_MIN), I(INT64_MAX), -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_string() + " vs " + c.b.debug_string());
    EXPECT_EQ(sign(c.a.cmp(c.b)), c.cmp);
    // Swapping the operands must flip the sign, which also catches a mixed integer and float
    // comparison handled on one side only.
    EXPECT_EQ(sign(c.b.cmp(c.a)), -c.cmp);
    EXPECT_EQ(c.a == c.b, c.eq);
  }
}

TEST(PropertyValueOrder, TotalLessIsAStrictWeakOrderOnMixedNumbers) {
  // Doubles are spaced 2 apart from here upwards, so 2^53+1 has no double of its own. Converting
  // the integer to double before comparing would make it tie with 2^53.
  const double two53 = 9007199254740992.0;
  // The set mixes near misses with real ties: 2^53 in both kinds, three zeros, two NaNs and -2^63
  // in both kinds. The ties are what give the incomparability check below something to test.
  std::vector<PV> values = {I(9007199254740993), F(two53), I(9007199254740992), F(kNaN), F(-kNaN), I(0),
                            F(-0.0),             F(0.0),   I(INT64_MAX),        F(9223372036854775808.0),
                            I(INT64_MIN),        F(-9223372036854775808.0),     F(-1e300), F(0.5),
                            S("x"),              PV(),     L({F(kNaN)}),        L({I(3)})};
  // Exact values: 2^53 < 2^53+1; INT64_MAX < 2^63.
  EXPECT_TRUE(PV::total_less(F(two53), I(9007199254740993)));
  EXPECT_TRUE(PV::total_less(I(INT64_MAX), F(9223372036854775808.0)));
  // -2^63 is exactly representable as a double, so integer and float tie here and neither may be
  // less than the other. The positive end differs, since 2^63 is one past INT64_MAX.
  EXPECT_FALSE(PV::total_less(I(INT64_MIN), F(-9223372036854775808.0)));
  EXPECT_FALSE(PV::total_less(F(-9223372036854775808.0), I(INT64_MIN)));
  // The total order puts NaN above the integers, whereas cmp lets NaN tie with an integer. A tie
  // would break transitivity: 5 and 6 would both equal NaN yet differ from each other.
  EXPECT_TRUE(PV::total_less(I(INT64_MAX), F(kNaN)));
  // Irreflexive, transitive, and incomparability transitive, over every triple.
  auto lt = PV::total_less;
  for (const auto& a : values) {
    EXPECT_FALSE(lt(a, a));
    for (const auto& b : values)
      for (const auto& c : values) {
        if (lt(a, b) && lt(b, c)) {
          EXPECT_TRUE(lt(a, c)) << a.debug_string() << b.debug_string() << c.debug_string();
        }
        // Two values are incomparable when neither is less. That relation has to carry over from
        // a-b and b-c to a-c, or std::sort and ordered containers given this comparison have
        // undefined behaviour.
        bool ab = !lt(a, b) && !lt(b, a), bc = !lt(b, c) && !lt(c, b);
        if (ab && bc) {
          EXPECT_TRUE(!lt(a, c) && !lt(c, a));
        }
      }
  }
  // Agrees with cmp where cmp is well defined.
  EXPECT_TRUE(lt(I(2), F(2.5)));
  EXPECT_TRUE(lt(PV::boolean(true), I(-5)));
  EXPECT_TRUE(lt(L({}), O({})));
  std::sort(values.begin(), values.end(), PropertyValueLess());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end(), PropertyValueLess()));
}

// A strict difference of prefixes is a strict difference of values, over
// every kind, mixed numbers at the edges of exactness, -0.0 and NaN, and
// texts that share their first bytes or differ past them.
TEST(PropertyValueOrder, OrderPrefixNeverContradictsTheOrder) {
  const double two53 = 9007199254740992.0;
  // The strings probe the edges of a prefix of limited length: \"abcdefgh\" and \"abcdefgi\"
  // differ only in the eighth byte, and \"a\" followed by a NUL can look like \"a\" padded with
  // zeros. That string is built with an explicit length because a plain literal would stop at the
  // NUL.
  const std::vector<PV> values = {
      PV(),        PV::boolean(false), PV::boolean(true), I(INT64_MIN), F(-9223372036854775808.0), F(-1e300),
      I(-1),       F(-0.5),            F(-0.0),           F(0.0),       I(0),                      F(0.5),
      I(1),        F(two53),           I(9007199254740992), I(9007199254740993), I(INT64_MAX),
      F(9223372036854775808.0), F(std::numeric_limits<double>::infinity()), F(kNaN), F(-kNaN),
      S(""),       S("\x01"),          S("a"),            S(std::string("a\0", 2)),     S("abcdefg"),  S("abcdefgh"), S("abcdefgi"),
      S("abcdefh"), S("\xff"),         B({}),             B({0}),       B({1, 2, 3, 4, 5, 6, 7, 8}), B({0xff}),
      L({}),       L({I(3)}),          O({}),             O({{"k", I(1)}})};
  for (const auto& a : values)
    for (const auto& b : values) {
      // Only a strict difference is tested. Equal prefixes promise nothing, so a caller that sees
      // a tie still has to compare the full values.
      if (a.order_prefix() < b.order_prefix()) {
        EXPECT_LT(sign(PV::value_cmp(a, b)), 0) << a.debug_string() << " " << b.debug_string();
      }
    }
  // Prefixes that tell values apart, so that a sort rarely compares them.
  EXPECT_LT(I(2).order_prefix(), F(2.5).order_prefix());
  EXPECT_LT(S("abc").order_prefix(), S("abd").order_prefix());
  EXPECT_LT(F(1e300).order_prefix(), F(kNaN).order_prefix());
  // The two zeros tie in the total order, so either prefix being smaller would contradict it.
  EXPECT_EQ(F(-0.0).order_prefix(), I(0).order_prefix());
}

// What a query's "=" means: the equivalence of the total order, with a hash
// that agrees with it.
TEST(PropertyValueOrder, SameValueAndItsHash) {
  const double two53 = 9007199254740992.0;
  struct Case {
    PV a, b;
    bool same;
  };
  // Sameness ignores the numeric kind but not the value, and it reaches into containers, so [1,
  // 2.0] is the same as [1.0, 2]. Unlike ==, it makes NaN the same as NaN, whatever its sign.
  const Case cases[] = {
      {I(7164), F(7164.0), true},
      {I(0), F(-0.0), true},
      {I(2), F(2.5), false},
      {I(9007199254740993), F(two53), false},  // exact, not through a double
      {I(9007199254740992), F(two53), true},
      {I(INT64_MIN), F(-9223372036854775808.0), true},
      {I(INT64_MAX), F(9223372036854775808.0), false},
      {F(kNaN), F(-kNaN), true},
      {I(5), F(kNaN), false},
      {L({I(1), F(2.0)}), L({F(1.0), I(2)}), true},
      {O({{"a", I(1)}}), O({{"a", F(1.0)}}), true},
      {S("1"), I(1), false},
      {PV(), PV(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_string() + " vs " + c.b.debug_string());
    EXPECT_EQ(PV::same_value(c.a, c.b), c.same);
    EXPECT_EQ(PV::same_value(c.b, c.a), c.same);
    EXPECT_EQ(PV::same_value(c.a, c.b), !PV::total_less(c.a, c.b) && !PV::total_less(c.b, c.a));
    // Hashes are compared only for values that are the same, because different values are allowed
    // to collide. The two inequalities after the loop only guard against a hash that ignores the
    // number.
    if (c.same) {
      EXPECT_EQ(c.a.value_hash(), c.b.value_hash());
    }
  }
  EXPECT_NE(I(1).value_hash(), I(2).value_hash());
  EXPECT_NE(F(1.5).value_hash(), I(1).value_hash());

  // The twin is the same number in the other numeric kind. Since == separates the kinds, these
  // lines check the kind of the result as well as its value.
  EXPECT_EQ(I(-7).numeric_twin(), F(-7.0));
  EXPECT_EQ(F(-0.0).numeric_twin(), I(0));
  EXPECT_EQ(F(-9223372036854775808.0).numeric_twin(), I(INT64_MIN));
  // No twin exists unless the conversion is exact. 2^53+1 and INT64_MAX would round to a
  // neighbouring double, 2^63 does not fit in an int64, and 0.5 and NaN are not integers.
  for (const PV& none : {I(9007199254740993), I(INT64_MAX), F(0.5), F(9223372036854775808.0), F(kNaN), S("1")})
    EXPECT_FALSE(none.numeric_twin().has_value()) << none.debug_string();
}

// Records the bytes fed to the hash instead of hashing them. Appending makes the result
// independent of how the value splits its writes.
struct StreamCollector final : HashSink {
  std::vector<uint8_t> bytes;
  void write(const void* data, size_t len) override {
    auto p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + len);
  }
};

TEST(PropertyValueHash, StreamLayout) {
  auto stream = [](const PV& v) {
    StreamCollector c;
    v.hash(c);
    return hex(c.bytes);
  };
  // Every kind starts with an eight-byte little-endian tag, 0 for null up to 7 for list. Numbers
  // follow as eight bytes, so -2 is fe and seven ff. A string has no length but ends in ff, while
  // bytes, objects and lists put an eight-byte count first. An object key is written like a string
  // without a tag, and nested values repeat the whole scheme.
  EXPECT_EQ(stream(PV()), "00 00 00 00 00 00 00 00");
  EXPECT_EQ(stream(PV::boolean(true)), "01 00 00 00 00 00 00 00 01");
  EXPECT_EQ(stream(I(-2)), "02 00 00 00 00 00 00 00 fe ff ff ff ff ff ff ff");
  EXPECT_EQ(stream(F(1.0)), "03 00 00 00 00 00 00 00 00 00 00 00 00 00 f0 3f");
  EXPECT_EQ(stream(S("a")), "04 00 00 00 00 00 00 00 61 ff");
  EXPECT_EQ(stream(B({7})), "05 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 07");
  EXPECT_EQ(stream(O({{"k", PV()}})),
            "06 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 6b ff 00 00 00 00 00 00 00 00");
  EXPECT_EQ(stream(L({PV()})), "07 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  // Equal values hash alike: -0.0 is canonicalised.
  EXPECT_EQ(stream(F(-0.0)), stream(F(0.0)));
  EXPECT_EQ(F(-0.0).hash_value(), F(0.0).hash_value());
  EXPECT_EQ(L({F(-0.0)}).hash_value(), L({F(0.0)}).hash_value());
  EXPECT_NE(S("ab").hash_value(), S("ba").hash_value());
}

TEST(PropertyValueDebug, Texts) {
  EXPECT_EQ(PV().debug_string(), "Null");
  EXPECT_EQ(PV::boolean(true).debug_string(), "Bool(true)");
  EXPECT_EQ(I(-3).debug_string(), "Int(-3)");
  EXPECT_EQ(F(1.5).debug_string(), "Float(1.5)");
  // A whole float keeps its \".0\", so its text cannot be mistaken for that of an integer.
  EXPECT_EQ(F(2.0).debug_string(), "Float(2.0)");
  EXPECT_EQ(S("a\"b\n").debug_string(), "String(\"a\\\"b\\n\")");
  EXPECT_EQ(B({1, 2}).debug_string(), "Bytes([1, 2])");
  EXPECT_EQ(B({}).debug_string(), "Bytes([])");
  EXPECT_EQ(O({{"a", I(1)}}).debug_string(), "Object([(\"a\", Int(1))])");
  EXPECT_EQ(L({I(1), PV()}).debug_string(), "List([Int(1), Null])");
  // Passing true selects the multi-line form, with four spaces per level and a comma after each
  // last element.
  EXPECT_EQ(L({I(1), PV()}).debug_string(true),
            "List(\n    [\n        Int(\n            1,\n        ),\n        Null,\n    ],\n)");
  EXPECT_EQ(O({{"a", PV()}}).debug_string(true),
            "Object(\n    [\n        (\n            \"a\",\n            Null,\n        ),\n    ],\n)");
}

std::string msgpack_hex(const PV& v) {
  std::vector<uint8_t> out;
  common::msgpack::Writer w(out);
  v.to_msgpack(w);
  return hex(out);
}

// Decodes in two steps, first to a generic msgpack value and then to a property value. Failures of
// either step come back as a plain string, so the tables can compare them directly.
std::expected<PV, std::string> from_msgpack_bytes(const std::vector<uint8_t>& in) {
  common::msgpack::Reader r(in);
  auto value = r.read_value();
  if (!value) return std::unexpected(value.error().message);
  return PV::from_msgpack(*value);
}

TEST(PropertyValueMsgpack, Bytes) {
  struct Case {
    PV value;
    const char* bytes;
  };
  // Integers take the shortest form: 127 fits in one byte, 128 needs cc, and -33 needs d0 because
  // single-byte negatives end at -32. Bytes are written as an array of integers, so 200 becomes cc
  // c8, and an object as an array of [key, value] pairs, not as a map.
  const Case cases[] = {
      {PV(), "c0"},
      {PV::boolean(false), "c2"},
      {PV::boolean(true), "c3"},
      {I(127), "7f"},
      {I(128), "cc 80"},
      {I(-33), "d0 df"},
      {I(4294967296), "cf 00 00 00 01 00 00 00 00"},
      {I(-1), "ff"},
      {F(1.0), "cb 3f f0 00 00 00 00 00 00"},
      {S("hi"), "a2 68 69"},
      {B({1, 200}), "92 01 cc c8"},
      {O({{"k", I(1)}}), "91 92 a1 6b 01"},
      {L({PV(), S("x")}), "92 c0 a1 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(msgpack_hex(c.value), c.bytes) << c.value.debug_string();
}

TEST(PropertyValueMsgpack, UntaggedDecoding) {
  struct Case {
    std::vector<uint8_t> input;
    const char* result;  // debug text, or the error
  };
  const char* kMismatch = "data did not match any variant of untagged enum PropertyValue";
  // An array becomes bytes if all its elements are integers from 0 to 255, whatever width they
  // were encoded in, an object if all are pairs led by a string, and a list otherwise. So [1, 2]
  // is bytes but [1, 256] is a list, and the empty array is bytes. Binary data is accepted only as
  // text, integers above INT64_MAX become floats, and maps and extension types are refused at any
  // depth.
  const Case cases[] = {
      {{0xd0, 0x05}, "Int(5)"},
      {{0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "Int(9223372036854775807)"},
      {{0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "Float(1.8446744073709552e19)"},
      {{0xca, 0x3f, 0xc0, 0x00, 0x00}, "Float(1.5)"},
      {{0xc4, 0x02, 'h', 'i'}, "String(\"hi\")"},
      {{0xc4, 0x01, 0xff}, kMismatch},
      {{0xa1, 0xff}, kMismatch},
      {{0x92, 0x01, 0x02}, "Bytes([1, 2])"},
      {{0x92, 0xd0, 0x01, 0xcd, 0x00, 0x02}, "Bytes([1, 2])"},
      {{0x90}, "Bytes([])"},
      {{0x91, 0x92, 0xa1, 'k', 0x01}, "Object([(\"k\", Int(1))])"},
      {{0x91, 0x92, 0xc4, 0x01, 'k', 0x01}, "Object([(\"k\", Int(1))])"},
      {{0x92, 0x01, 0xcd, 0x01, 0x00}, "List([Int(1), Int(256)])"},
      {{0x92, 0x01, 0xc0}, "List([Int(1), Null])"},
      {{0x91, 0x93, 0xa1, 'k', 0x01, 0x02}, "List([List([String(\"k\"), Int(1), Int(2)])])"},
      {{0x91, 0x92, 0x01, 0x02}, "List([Bytes([1, 2])])"},
      {{0x80}, kMismatch},
      {{0x91, 0x80}, kMismatch},
      {{0x91, 0x92, 0xa1, 'k', 0x80}, kMismatch},
      {{0xd4, 0x01, 0x00}, kMismatch},
      // Arrays that start as bytes and turn out not to be, and truncated ones.
      {{0x93, 0x01, 0x02, 0xcd, 0x01, 0x00}, "List([Int(1), Int(2), Int(256)])"},
      {{0x92, 0x01, 0xa1, 'x'}, "List([Int(1), String(\"x\")])"},
      {{0x93, 0x01, 0x02}, "truncated"},
  };
  for (const auto& c : cases) {
    auto v = from_msgpack_bytes(c.input);
    const std::string tree = v ? v->debug_string() : v.error();
    // The marker stands for a failure of the reader, whose wording is not fixed here. The row
    // still counts below, where the direct read has to fail too.
    if (std::string_view(c.result) != "truncated") {
      EXPECT_EQ(tree, c.result) << hex(c.input);
    }
    // Read straight from the input (as records are), the value is the same,
    // and the whole of it is consumed.
    common::msgpack::Reader r(c.input);
    auto head = r.read_head();
    ASSERT_TRUE(head);
    auto direct = PV::read_msgpack(r, *head);
    // Both paths must agree on success or failure, but the error texts are not compared.
    EXPECT_EQ(direct.has_value(), v.has_value()) << hex(c.input);
    if (direct && v) {
      EXPECT_EQ(direct->debug_string(), tree) << hex(c.input);
      // Bytes left over would put a reader that continues with the next value in the wrong place.
      EXPECT_EQ(r.remaining(), 0u) << hex(c.input);
    }
  }
}

TEST(PropertyValueJson, WriteAndRead) {
  struct Case {
    PV value;
    const char* json;
    const char* read_back;  // debug text of what reading the JSON gives
  };
  // The third column differs from the input wherever JSON cannot keep the kind: [1,2] reads back
  // as bytes even when it was a list, both empty containers do the same, and a list holding
  // [\"k\", 1] turns into an object. 300 exceeds a byte, so that list survives. Non-finite floats
  // become null. Control characters are escaped, while non-ASCII UTF-8 passes through unchanged.
  const Case cases[] = {
      {PV(), "null", "Null"},
      {PV::boolean(true), "true", "Bool(true)"},
      {I(-7), "-7", "Int(-7)"},
      {F(2.0), "2.0", "Float(2.0)"},
      {F(0.1), "0.1", "Float(0.1)"},
      {F(1e16), "1e16", "Float(1e16)"},
      {F(kNaN), "null", "Null"},
      {F(-INFINITY), "null", "Null"},
      {S("a\"\\\b\t\n\f\r\x01\xC3\xA9"), R"("a\"\\\b\t\n\f\r\u0001)" "\xC3\xA9\"",
       "String(\"a\\\"\\\\\\u{8}\\t\\n\\u{c}\\r\\u{1}\xC3\xA9\")"},
      {B({1, 2, 3}), "[1,2,3]", "Bytes([1, 2, 3])"},
      {O({{"k", I(1)}}), R"([["k",1]])", "Object([(\"k\", Int(1))])"},
      {L({I(1), I(2)}), "[1,2]", "Bytes([1, 2])"},
      {L({}), "[]", "Bytes([])"},
      {O({}), "[]", "Bytes([])"},
      {L({L({S("k"), I(1)})}), R"([["k",1]])", "Object([(\"k\", Int(1))])"},
      {L({I(300), F(1.5)}), "[300,1.5]", "List([Int(300), Float(1.5)])"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.value.to_json(out);
    EXPECT_EQ(out, c.json) << c.value.debug_string();
    auto parsed = common::json::parse(out);
    ASSERT_TRUE(parsed);
    auto back = PV::from_json(*parsed);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->debug_string(), c.read_back);
  }
  // 2^64-1 does not fit in an int64, so it falls back to the nearest double, as in the msgpack
  // decoder.
  EXPECT_EQ(PV::from_json(*common::json::parse("18446744073709551615"))->debug_string(),
            "Float(1.8446744073709552e19)");
  // A JSON object is refused, alone or inside an array, because property objects are written as
  // arrays of pairs.
  EXPECT_EQ(PV::from_json(*common::json::parse(R"({"a":1})")).error(),
            "data did not match any variant of untagged enum PropertyValue");
  EXPECT_EQ(PV::from_json(*common::json::parse(R"([1,{"a":1}])")).error(),
            "data did not match any variant of untagged enum PropertyValue");
}

// Wraps the integer 1 in the given number of lists. The integer itself does not count as a level,
// so nest(64) sits exactly on the limit.
PV nest(size_t lists) {
  PV v = I(1);
  for (size_t k = 0; k < lists; ++k) v = L({std::move(v)});
  return v;
}

TEST(PropertyValueWriteChecks, NestingAndNonFiniteFloats) {
  EXPECT_TRUE(nest(64).validate_for_write());
  EXPECT_EQ(nest(65).validate_for_write().error(), "value nested more than 64 levels deep");
  PV objects = I(1);
  for (int k = 0; k < 33; ++k) objects = O({{"k", std::move(objects)}});
  // Each object costs two levels, one for the outer array and one for the pair, so 33 nested
  // objects reach 66 and exceed the limit of 64.
  EXPECT_EQ(objects.encoded_depth(), 66u);
  EXPECT_FALSE(objects.validate_for_write());
  EXPECT_TRUE(F(1.5).validate_for_wal());
  // The log check is stricter than the write check: NaN may be written but not logged. The next
  // line shows that the log check also searches nested containers.
  EXPECT_TRUE(F(kNaN).validate_for_write());
  EXPECT_EQ(L({I(1), O({{"x", F(kNaN)}})}).validate_for_wal().error(), "non-finite float NaN cannot be logged");
  EXPECT_EQ(F(-INFINITY).validate_for_wal().error(), "non-finite float -inf cannot be logged");
  // The deepest value accepted for writing reads back through the JSON reader.
  std::string json;
  // This ties the write limit to the parser: raising the limit past the depth the parser accepts
  // would let values be written that cannot be read back.
  nest(64).to_json(json);
  EXPECT_TRUE(common::json::parse(json));
}

TEST(PropertyValueClone, IsDeep) {
  PV a = L({S("x"), O({{"k", B({1})}})});
  PV b = a.clone();
  // The change is made two levels down, inside an object inside a list. If the clone shared any
  // container on that path, the new value would show up in the original.
  b.as_list()[1].as_object()[0].second = I(5);
  EXPECT_EQ(a.debug_string(), "List([String(\"x\"), Object([(\"k\", Bytes([1]))])])");
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zudizid
