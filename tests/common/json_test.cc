/*
 * Pins the reader's and writer's JSON behaviour with literal inputs and outputs. The reading tests
 * go through parse, which yields either a Value or an error whose text carries a line and column.
 * The writing tests build a Value or drive a Writer by hand, compare the text produced, and in one
 * case parse it back. The two byte-array shortcuts are held to the general route: the writing one
 * must match element-by-element output, and the reading one must take the whole array or leave no
 * trace.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zudizid::common::json {
namespace {

// Folds success into the string "ok", so a single comparison covers acceptance, message and
// position.
std::string error_of(std::string_view text, ParseOptions opts = {}) {
  auto v = parse(text, opts);
  if (v) return "ok";
  return v.error().to_string();
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n x]", "expected value at line 2 column 2"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"1e+", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\n\"", "lone leading surrogate in hex escape at line 1 column 9"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\f1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(JsonReader, NumbersAreClassedAsWritten) {
  struct Case {
    const char* text;
    Value value;
  };
  // Digits alone give a uint64, or an int64 when negative, while they fit; one step past either
  // end gives a double, as 18446744073709551616 does. "-0" is a double too, because an integer
  // zero cannot keep the sign. An exponent that is too small rounds to a signed zero, whereas
  // 1e400 is an error.
  const Case cases[] = {
      {"0", Value(uint64_t{0})},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(1.8446744073709552e19)},
      {"-1", Value(int64_t{-1})},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-0", Value(-0.0)},
      {"1.0", Value(1.0)},
      {"2e3", Value(2000.0)},
      {"1e-400", Value(0.0)},
      {"-1E-400", Value(-0.0)},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->type(), c.value.type()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // -0.0 and 0.0 compare equal as doubles, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
}

TEST(JsonReader, StringsUnescape) {
  // The raw literal hands the backslashes to the parser untouched. The pair D83D DE00 must join
  // into one code point, U+1F600, which is the four bytes F0 9F 98 80 and not two three-byte
  // sequences.
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  // UTF-8 that is not escaped passes through byte for byte.
  EXPECT_EQ(parse("\"caf\xC3\xA9\"")->as_string(), "caf\xC3\xA9");
}

TEST(JsonReader, NestingBudget) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(error_of(nested(127)), "ok");
  // By default 127 open arrays fit; the 128th bracket is the one refused, hence column 128.
  EXPECT_EQ(error_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(error_of(nested(600), {.depth_budget = 1024}), "ok");
}

TEST(JsonReader, ObjectsKeepOrderAndDuplicates) {
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  // A repeated key overwrites the value in the slot of its first appearance, so "b" ends as 3 yet
  // stays ahead of "a".
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[0].second, Value(3));
  EXPECT_EQ(o[1].first, "a");
  // Column 18 is the digit of the second "b" entry's value, not the start of its key.
  EXPECT_EQ(error_of(R"({"b":1,"a":2,"b":3})", {.reject_duplicate_keys = true}),
            "duplicate field `b` at line 1 column 18");
  // The hashed path for large objects.
  std::string big = "{";
  // Each entry leaves a trailing comma, which the repeated k7 appended after the loop relies on.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":0}";
  // 0 is the later value; 7 here would mean that the first entry had won.
  EXPECT_EQ(parse(big)->find("k7")->as_uint(), 0u);
  EXPECT_EQ(parse(big)->as_object().size(), 40u);
  EXPECT_NE(error_of(big, {.reject_duplicate_keys = true}).find("duplicate field `k7`"), std::string::npos);
}

TEST(JsonWriter, CompactAndPretty) {
  Value v = Value::object();
  v.set("name", "a\"b\\\n\x01\xC3\xA9");
  v.set("n", -3);
  // Must be written as 2.0, since a bare 2 would be read back as an integer.
  v.set("f", 2.0);
  v.set("nan", NAN);
  v.set("list", Value(Value::Array{Value(1), Value(true), Value(), Value::array(), Value::object()}));
  // The expected text is spliced from three literals because \xC3\xA9 is not an escape inside a
  // raw string.
  EXPECT_EQ(to_string(v),
            R"({"name":"a\"b\\\n\u0001)" "\xC3\xA9" R"(","n":-3,"f":2.0,"nan":null,"list":[1,true,null,[],{}]})");
  // Empty containers stay on one line as [] and {} even when pretty.
  EXPECT_EQ(to_string_pretty(v),
            "{\n  \"name\": \"a\\\"b\\\\\\n\\u0001\xC3\xA9\",\n  \"n\": -3,\n  \"f\": 2.0,\n  \"nan\": null,\n"
            "  \"list\": [\n    1,\n    true,\n    null,\n    [],\n    {}\n  ]\n}");
  // What the writer writes, the reader reads back (NaN aside).
  v.set("nan", nullptr);
  EXPECT_EQ(*parse(to_string(v)), v);
  EXPECT_EQ(*parse(to_string_pretty(v)), v);
}

// A byte array writes what one uint64 per byte writes, inside objects and
// arrays, compact and pretty.
TEST(JsonWriter, ByteArrayWritesWhatItsNumbersWrite) {
  std::vector<uint8_t> every(256);
  // Counts down from 255 to 0, so each byte value occurs once and the digit width shrinks from
  // three to one along the way.
  for (int b = 0; b < 256; ++b) every[b] = static_cast<uint8_t>(255 - b);
  const std::vector<std::vector<uint8_t>> cases = {{}, {0}, {9, 10, 99, 100, 255, 0, 1}, {200}, {7}, {255}, every};
  for (bool pretty : {false, true}) {
    for (const auto& bytes : cases) {
      std::string fast, slow;
      Writer a(fast, pretty), b(slow, pretty);
      // Opening with the element 7 forces the byte array that follows to write its own separator;
      // for {0} the compact text is {"k":[7,[0],[0]]}.
      for (Writer* w : {&a, &b}) {
        w->begin_object();
        w->key("k");
        w->begin_array();
        w->uint64(7);
      }
      a.byte_array(bytes);
      // The second call shows that the first left the writer ready for a comma after a closed
      // array.
      a.byte_array(bytes);
      for (int twice = 0; twice < 2; ++twice) {
        b.begin_array();
        for (uint8_t x : bytes) b.uint64(x);
        b.end_array();
      }
      for (Writer* w : {&a, &b}) {
        w->end_array();
        w->end_object();
      }
      EXPECT_EQ(fast, slow);
    }
  }
}

// read_byte_array takes a non-empty array of plain byte numbers; anything
// else is left to parse_value, with the reader where it was.
TEST(JsonReader, ByteArrayReadsPlainBytesOnly) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;  // empty: refused
  };
  // The refused rows include valid JSON, such as [256] and [1.0], as well as malformed text such
  // as [01]. The row [1,"a"] fails only after a good element, so it also tests that the 1 is taken
  // back.
  const std::vector<Case> cases = {
      {"[0]", {0}},
      {" [ 1 , 255,10 ,100\n]", {1, 255, 10, 100}},
      {"[255,0,128,127]", {255, 0, 128, 127}},
      {"[]", {}},
      {"[256]", {}},
      {"[1000]", {}},
      {"[01]", {}},
      {"[1.0]", {}},
      {"[1e2]", {}},
      {"[-1]", {}},
      {"[1,]", {}},
      {"[1", {}},
      {"[1,\"a\"]", {}},
      {"[[1]]", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    // The 42 already present shows that bytes are appended on success and that a refusal restores
    // the vector.
    std::vector<uint8_t> out = {42};
    const bool took = reader.read_byte_array(out);
    EXPECT_EQ(took, !c.bytes.empty()) << c.text;
    if (took) {
      std::vector<uint8_t> want = {42};
      want.insert(want.end(), c.bytes.begin(), c.bytes.end());
      EXPECT_EQ(out, want) << c.text;
      EXPECT_TRUE(reader.finish()) << c.text;
    } else {
      EXPECT_EQ(out, std::vector<uint8_t>{42}) << c.text;
      EXPECT_EQ(reader.position(), 0u) << c.text;
    }
  }
}

}  // namespace
}  // namespace zudizid::common::json
