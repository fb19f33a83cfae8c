/*
 * Checks the MessagePack writer and reader against bytes spelled out in hex. The writer tests look
 * for the shortest encoding on both sides of each size boundary. The reader tests step through
 * heads, whole values and byte runs, and cover truncated input, oversized counts and deep nesting.
 * A Reader moves forward through its input, so consecutive reads in a test follow the order of the
 * bytes.
 */
#include "common/msgpack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace zudizid::common::msgpack {
namespace {

using Bytes = std::vector<uint8_t>;

using zudizid::testing::hex;

template <class F>
std::string encode(F f) {
  Bytes out;
  Writer w(out);
  f(w);
  return hex(out);
}

TEST(MsgpackWriter, ShortestIntegerForms) {
  struct Case {
    int64_t value;
    const char* bytes;
  };
  // Rows come in pairs around the limits of each form. Non-negative values use the unsigned
  // markers even though write_int takes a signed number, so 128 is cc 80 and not a 16-bit signed
  // form. On the negative side the single-byte form ends at -32, and -33 needs d0.
  const Case cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "cc 80"},
      {255, "cc ff"},
      {256, "cd 01 00"},
      {65535, "cd ff ff"},
      {65536, "ce 00 01 00 00"},
      {4294967295, "ce ff ff ff ff"},
      {4294967296, "cf 00 00 00 01 00 00 00 00"},
      {-1, "ff"},
      {-32, "e0"},
      {-33, "d0 df"},
      {-128, "d0 80"},
      {-129, "d1 ff 7f"},
      {-32768, "d1 80 00"},
      {-32769, "d2 ff ff 7f ff"},
      {-2147483648LL, "d2 80 00 00 00"},
      {-2147483649LL, "d3 ff ff ff ff 7f ff ff ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode([&](Writer& w) { w.write_int(c.value); }), c.bytes) << c.value;
  // Above the int64 range, so it cannot be a row of the table.
  EXPECT_EQ(encode([](Writer& w) { w.write_uint(UINT64_MAX); }), "cf ff ff ff ff ff ff ff ff");
}

TEST(MsgpackWriter, HeadersAndScalars) {
  // The prefix lengths follow from the hex spacing: 2 characters for one header byte, 5 for two, 8
  // for three and 14 for five. The length 31 still fits in the marker, as a0 + 1f = bf.
  EXPECT_EQ(encode([](Writer& w) { w.write_str(std::string(31, 'a')); }).substr(0, 2), "bf");
  EXPECT_EQ(encode([](Writer& w) { w.write_str(std::string(32, 'a')); }).substr(0, 5), "d9 20");
  EXPECT_EQ(encode([](Writer& w) { w.write_str(std::string(256, 'a')); }).substr(0, 8), "da 01 00");
  EXPECT_EQ(encode([](Writer& w) { w.write_str(std::string(65536, 'a')); }).substr(0, 14), "db 00 01 00 00");
  EXPECT_EQ(encode([](Writer& w) { w.write_array_header(15); }), "9f");
  EXPECT_EQ(encode([](Writer& w) { w.write_array_header(16); }), "dc 00 10");
  EXPECT_EQ(encode([](Writer& w) { w.write_array_header(65536); }), "dd 00 01 00 00");
  // The expected sizes are 1, 1, 3, 3 and 5 bytes, changing between 15 and 16 and between 65535
  // and 65536.
  for (size_t n : {0, 15, 16, 65535, 65536}) {
    std::vector<uint8_t> out;
    Writer(out).write_array_header(n);
    EXPECT_EQ(out.size(), Writer::count_header_size(n)) << n;
  }
  EXPECT_EQ(encode([](Writer& w) { w.write_map_header(15); }), "8f");
  EXPECT_EQ(encode([](Writer& w) { w.write_map_header(16); }), "de 00 10");
  EXPECT_EQ(encode([](Writer& w) { w.write_bin(Bytes(16, 0)); }).substr(0, 5), "c4 10");
  EXPECT_EQ(encode([](Writer& w) { w.write_f64(1.0); }), "cb 3f f0 00 00 00 00 00 00");
  EXPECT_EQ(encode([](Writer& w) { w.write_f32(-2.0f); }), "ca c0 00 00 00");
  // Two bytes have a fixed-size marker, so no length is written; three have none and need c7 with
  // an explicit length ahead of the type.
  EXPECT_EQ(encode([](Writer& w) { w.write_ext(5, Bytes{1, 2}); }), "d5 05 01 02");
  EXPECT_EQ(encode([](Writer& w) { w.write_ext(5, Bytes{1, 2, 3}); }), "c7 03 05 01 02 03");
}

// A byte array is written as its header and one shortest integer per
// byte, and read_byte_run takes those elements back, stopping at any other.
TEST(MsgpackWriter, ByteArrayAndByteRun) {
  std::vector<uint8_t> every(300);
  // 7 is odd, so the first 256 products cover each byte value once modulo 256. At 300 elements the
  // count also needs a 16-bit array header.
  for (size_t k = 0; k < every.size(); ++k) every[k] = static_cast<uint8_t>(k * 7);
  for (const Bytes& bytes : std::vector<Bytes>{{}, {0}, {127}, {128}, {255, 0, 128, 127}, every}) {
    Bytes fast, slow;
    Writer a(fast), b(slow);
    a.write_byte_array(bytes);
    b.write_array_header(bytes.size());
    for (uint8_t x : bytes) b.write_uint(x);
    EXPECT_EQ(hex(fast), hex(slow));
    Reader reader(fast);
    auto head = reader.read_head();
    ASSERT_TRUE(head && head->kind == Kind::Array);
    // The leading 9 shows that the run is appended to what the vector holds; it is removed before
    // the comparison.
    Bytes got = {9};
    EXPECT_EQ(reader.read_byte_run(head->len, got), bytes.size());
    got.erase(got.begin());
    EXPECT_EQ(got, bytes);
    EXPECT_EQ(reader.remaining(), 0u);
    // Skipped whole, with a string at its end that stops the run, and the
    // value after it left unread.
    Bytes mixed;
    Writer m(mixed);
    // The count includes the string but not the 7, which lies outside the array and is the one
    // byte that must remain after the skip.
    m.write_array_header(bytes.size() + 1);
    for (uint8_t x : bytes) m.write_uint(x);
    m.write_str("a");
    m.write_uint(7);
    Reader skipper(mixed);
    EXPECT_TRUE(skipper.skip_value()) << hex(mixed);
    EXPECT_EQ(skipper.remaining(), 1u) << hex(mixed);
  }
  // A uint 16, a string, a truncated uint 8 and the count end the run there.
  struct Case {
    Bytes input;
    uint32_t count;
    size_t taken;
    size_t position;  // where the element the run left starts
  };
  // In the first row 5 would fit a byte, but its uint 16 form still ends the run. A run that stops
  // early leaves the position on the refused element's marker, as in the third row, where the lone
  // cc is not consumed.
  for (const auto& c : std::vector<Case>{{{0x01, 0xcd, 0x00, 0x05}, 2, 1, 1},
                                         {{0xcc, 0x80, 0xa1, 0x61}, 2, 1, 2},
                                         {{0x05, 0xcc}, 2, 1, 1},
                                         {{0x01, 0x02, 0x03}, 2, 2, 2}}) {
    Reader reader(c.input);
    Bytes got;
    EXPECT_EQ(reader.read_byte_run(c.count, got), c.taken) << hex(c.input);
    EXPECT_EQ(got.size(), c.taken);
    EXPECT_EQ(reader.position(), c.position) << hex(c.input);
  }
}

TEST(MsgpackReader, MarkerNames) {
  struct Case {
    uint8_t marker;
    const char* name;
  };
  // Markers that carry a value in their low bits show it in parentheses, so a3 is FixStr(3); the
  // others have a plain name.
  const Case cases[] = {{0x05, "FixPos(5)"}, {0xff, "FixNeg(-1)"},  {0xc0, "Null"},      {0xc1, "Reserved"},
                        {0xc2, "False"},     {0xa3, "FixStr(3)"},   {0x92, "FixArray(2)"}, {0x81, "FixMap(1)"},
                        {0xcc, "U8"},        {0xd3, "I64"},         {0xca, "F32"},        {0xd8, "FixExt16"},
                        {0xc9, "Ext32"},     {0xdb, "Str32"},       {0xc6, "Bin32"},      {0xdf, "Map32"}};
  for (const auto& c : cases) EXPECT_EQ(marker_name(c.marker), c.name);
}

TEST(MsgpackReader, HeadsKeepWireKind) {
  // A zero as int 8 stays signed; as fixint unsigned.
  Bytes in{0xd0, 0x00, 0x00, 0xd1, 0xff, 0x7f, 0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  Reader r(in);
  auto a = r.read_head();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, Kind::SInt);
  EXPECT_EQ(a->i, 0);
  auto b = r.read_head();
  EXPECT_EQ(b->kind, Kind::UInt);
  auto c = r.read_head();
  EXPECT_EQ(c->kind, Kind::SInt);
  EXPECT_EQ(c->i, -129);
  auto d = r.read_head();
  EXPECT_EQ(d->kind, Kind::F64);
  EXPECT_EQ(d->f, 1.0);
}

TEST(MsgpackReader, TruncationMessages) {
  struct Case {
    Bytes input;
    const char* message;
  };
  // The wording depends on where the input ends. A missing marker, number or length field says
  // "failed to fill whole buffer", while a string, binary or extension body that is cut short says
  // "unexpected end of file".
  const Case cases[] = {
      {{}, "IO error while reading marker: failed to fill whole buffer"},
      {{0x92, 0x01}, "IO error while reading marker: failed to fill whole buffer"},
      {{0xcd, 0x01}, "IO error while reading data: failed to fill whole buffer"},
      {{0xd9}, "IO error while reading data: failed to fill whole buffer"},
      {{0xdc, 0x00}, "IO error while reading data: failed to fill whole buffer"},
      {{0xa3, 'a'}, "IO error while reading data: unexpected end of file"},
      {{0xc4, 0x05, 1}, "IO error while reading data: unexpected end of file"},
      {{0xd6, 0x01, 0x00}, "IO error while reading data: unexpected end of file"},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    auto v = r.read_value();
    ASSERT_FALSE(v) << hex(c.input);
    EXPECT_EQ(v.error().message, c.message) << hex(c.input);
  }
}

TEST(MsgpackReader, HostileCountsDoNotAllocate) {
  // Claims 2^32-1 elements / entries with almost nothing behind them.
  for (Bytes in : {Bytes{0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}, Bytes{0xdf, 0xff, 0xff, 0xff, 0xff, 0x01, 0x02}}) {
    Reader r(in);
    auto v = r.read_value();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "IO error while reading marker: failed to fill whole buffer");
  }
  Bytes in{0xdd, 0xff, 0xff, 0xff, 0xff, 1, 2, 3};
  Reader r(in);
  // Consumes the five header bytes, leaving three.
  ASSERT_TRUE(r.read_head());
  // An element takes at least one byte, so three remaining bytes cap the claimed count at 3.
  EXPECT_EQ(r.plausible_count(0xffffffffu), 3u);
}

TEST(MsgpackReader, DepthBudget) {
  auto nested = [](size_t depth) {
    // 0x91 is an array of one element, so the result is depth arrays around a single nil.
    Bytes b(depth, 0x91);
    b.push_back(0xc0);
    return b;
  };
  // 1023 levels are the deepest accepted, and 1024 the first refused.
  const Bytes fits = nested(1023), deeper = nested(1024);
  Reader ok(fits);
  EXPECT_TRUE(ok.read_value());
  Reader too_deep(deeper);
  auto v = too_deep.read_value();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "depth limit exceeded");
  // Skipping builds no value but must keep the same limit.
  Reader skip(deeper);
  EXPECT_EQ(skip.skip_value().error().message, "depth limit exceeded");
  // Budget returns when a container is left: many siblings are fine.
  Bytes wide{0xdc, 0x07, 0xd0};
  for (int i = 0; i < 2000; ++i) wide.push_back(0x90);
  Reader w(wide);
  EXPECT_TRUE(w.read_value());
}

TEST(MsgpackReader, Describe) {
  auto d = [](Bytes in) {
    Reader r(in);
    return describe(*r.read_value());
  };
  EXPECT_EQ(d({0xc0}), "unit value");
  EXPECT_EQ(d({0xc3}), "boolean `true`");
  EXPECT_EQ(d({0xff}), "integer `-1`");
  EXPECT_EQ(d({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), "floating point `1.5`");
  // The quote inside the string comes out escaped.
  EXPECT_EQ(d({0xa3, 'a', '"', 'b'}), "string \"a\\\"b\"");
  EXPECT_EQ(d({0xc4, 0x00}), "byte array");
  EXPECT_EQ(d({0x90}), "sequence");
  EXPECT_EQ(d({0x80}), "map");
  // An extension value is described this way whatever its type number and data.
  EXPECT_EQ(d({0xd4, 0x01, 0x00}), "newtype struct");
}

}  // namespace
}  // namespace zudizid::common::msgpack
