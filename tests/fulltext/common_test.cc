// Byte-level types: VInt, bit sets, JSON paths, file slices.
#include <gtest/gtest.h>

#include "fulltext/common/bitset.h"
#include "fulltext/common/file_slice.h"
#include "fulltext/common/json_path_writer.h"
#include "fulltext/common/vint.h"

namespace fendral {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte carries seven bits of the value, lowest group first, and the last byte has 0x80 set.
// For 300 = 2 * 128 + 44 that gives 0x2C, then 0x02 | 0x80 = 0x82. The cases sit on both sides of
// the points where another byte is needed.
TEST(VInt, EncodesStopBitOnLastByte) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x80}},
      {1, {0x81}},
      {127, {0xFF}},
      {128, {0x00, 0x81}},
      {300, {0x2C, 0x82}},
      {16383, {0x7F, 0xFF}},
      {16384, {0x00, 0x00, 0x81}},
      {(1ull << 32) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x8F}},
      {(1ull << 63) - 1, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0xFF}},
      {~0ull, {0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x81}},
  };
  for (const auto& c : cases) {
    Bytes out;
    vint::append(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    // read_u64 moves the span past the bytes it reads, so the empty check below shows that it
    // consumed exactly one encoding.
    std::span<const uint8_t> in(out);
    auto back = vint::read_u64(in);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(in.empty());
  }
}

TEST(VInt, TruncatedInputIsAnError) {
  // Neither byte has the stop bit, so the reader runs out of input before the value ends.
  Bytes bytes{0x00, 0x00};
  std::span<const uint8_t> in(bytes);
  auto r = vint::read_u64(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(r.error().display(), "Reach end of buffer while reading VInt");

  // 32-bit reads: at most five bytes, the fifth must end the value.
  Bytes six{0x00, 0x00, 0x00, 0x00, 0x00, 0x81};
  std::span<const uint8_t> in32(six);
  auto r32 = vint::read_u32(in32);
  ASSERT_FALSE(r32.has_value());
  EXPECT_EQ(r32.error().display(), "Corrupted data. Invalid VInt 32");
  // Four full bytes give 28 bits and the low half of 0x8F the remaining four: the largest 32-bit
  // value.
  Bytes max32{0x7F, 0x7F, 0x7F, 0x7F, 0x8F};
  std::span<const uint8_t> ok(max32);
  EXPECT_EQ(vint::read_u32(ok).value(), 0xFFFFFFFFu);
}

TEST(BitSet, BoundHidesBitsAboveIt) {
  // A little-endian u32 bound of 65, then two 64-bit words with all bits set. Only bit 0 of the
  // second word lies below the bound, so 64 + 1 ids remain and bits 65 to 127 must not show up in
  // len(), iteration or contains().
  Bytes bytes{65, 0, 0, 0};
  bytes.insert(bytes.end(), 16, 0xFF);
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vector(bytes));
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->id_bound(), 65u);
  EXPECT_EQ(set->len(), 65u);
  auto it = set->iter();
  std::vector<uint32_t> ids;
  while (auto id = it.next()) ids.push_back(*id);
  ASSERT_EQ(ids.size(), 65u);
  EXPECT_EQ(ids.front(), 0u);
  EXPECT_EQ(ids.back(), 64u);
  EXPECT_FALSE(set->contains(65));
  auto it2 = set->iter();
  // nth counts from zero and needs a fresh iterator, because the loop above has used up the first
  // one.
  EXPECT_EQ(it2.nth(10), 10u);
}

TEST(BitSet, RoundTripsAndRejectsShortWords) {
  BitSetBuilder b(130);
  // The ids sit at word edges: 63 ends the first word, 64 starts the second, and 129 is the last
  // id below the bound.
  for (uint32_t id : {0u, 63u, 64u, 129u}) b.insert(id);
  auto set = ReadOnlyBitSet::open(OwnedBytes::from_vector(b.serialize())).value();
  std::vector<uint32_t> ids;
  auto it = set.iter();
  while (auto id = it.next()) ids.push_back(*id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 63, 64, 129}));
  EXPECT_EQ(set.len(), 4u);

  // A bound of 130 needs three words, 24 bytes, but only one word follows the header.
  Bytes short_words{130, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  auto bad = ReadOnlyBitSet::open(OwnedBytes::from_vector(short_words));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), FendralError::Kind::DataCorruption);
  // Two bytes cannot even hold the four-byte bound.
  EXPECT_FALSE(ReadOnlyBitSet::open(OwnedBytes::from_vector({1, 0})).has_value());
}

TEST(JsonPathWriter, SeparatesSegmentsAndSplitsDots) {
  struct Case {
    bool split;
    std::vector<std::string> segments;
    // Literals are cut after \x01 where the next letter is a hex digit; otherwise "\x01b" would be
    // read as one longer escape.
    std::string expected;
  } cases[] = {
      {true, {"a", "b.c"}, std::string("a\x01" "b\x01" "c")},
      {false, {"a", "b.c"}, std::string("a\x01" "b.c")},
      {true, {"x.y"}, std::string("x\x01y")},
      {false, {"", "a"}, std::string("\x01" "a")},
  };
  for (const auto& c : cases) {
    JsonPathWriter w(c.split);
    for (const auto& s : c.segments) w.push(s);
    EXPECT_EQ(w.as_str(), c.expected);
  }
  JsonPathWriter w(true);
  w.pop();  // nothing pushed: no effect
  w.push("a");
  w.push("b.c");
  // One pop undoes one push, even though "b.c" was written as two parts.
  w.pop();
  EXPECT_EQ(w.as_str(), "a");
}

TEST(FileSlice, SlicesAndChecksRanges) {
  FileSlice slice(OwnedBytes::from_vector({1, 2, 3, 4, 5}));
  auto [left, right] = slice.split(0);
  EXPECT_EQ(left.len(), 0u);
  EXPECT_EQ(right.len(), 5u);
  auto [l2, r2] = slice.split(5);
  EXPECT_EQ(l2.len(), 5u);
  EXPECT_EQ(r2.len(), 0u);
  try {
    slice.split(6);
    FAIL() << "split past the end must stop";
  } catch (const ContractViolation& e) {
    EXPECT_STREQ(e.what(), "assertion failed: end <= orig_range.end");
  }
  EXPECT_EQ(slice.sub_slice(1, 4).read_all().value().as_bytes()[0], 2);
  auto all = slice.read_range(0, 5);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->len(), 5u);
  auto past = slice.read_range(0, 6);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().display(), "end of requested range exceeds the fileslice length (6 > 5)");
  EXPECT_FALSE(slice.checked_sub_slice(2, 9).has_value());
  // The start lies past the end; the length must come out as 0, not as a wrapped-around
  // difference.
  FileSlice inverted(slice.handle(), 4, 2);
  EXPECT_EQ(inverted.len(), 0u);
  EXPECT_EQ(OwnedBytes::from_vector({1, 2, 3}).debug(), "OwnedBytes([1, 2, 3], len=3)");
}

TEST(FileSlice, AsyncReadsAnswerAsTheReadsDo) {
  OwnedBytes bytes = OwnedBytes::from_vector({1, 2, 3, 4, 5, 6, 7});
  FileSlice slice = FileSlice(bytes).sub_slice(1, 6);  // 2 3 4 5 6
  // A slice wrapped as a handle, sliced again: reads shift through both.
  FileSlice nested(std::make_shared<const FileSliceHandle>(slice));
  // Copies the bytes out so that the two kinds of read compare by content; a failed read is
  // reported here and gives an empty vector.
  auto bytes_of = [](IoResult<OwnedBytes> r) {
    EXPECT_TRUE(r.has_value());
    return r ? std::vector<uint8_t>(r->as_bytes().begin(), r->as_bytes().end()) : std::vector<uint8_t>{};
  };
  for (const FileSlice* s : {&slice, &nested}) {
    // Covers all 21 ranges with from <= to within five bytes, the empty ones included.
    for (size_t from = 0; from <= 5; ++from) {
      for (size_t to = from; to <= 5; ++to) {
        EXPECT_EQ(bytes_of(s->read_range_async(from, to).get()), bytes_of(s->read_range(from, to))) << from << ".." << to;
      }
    }
    // The range check of the async read has its own message, different from the one read_range
    // gives in the test above.
    auto past = s->read_range_async(0, 6).get();
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().display(), "`to` exceeds the fileslice length");
  }
  OwnedBytesHandle handle(bytes);
  auto whole = handle.read_async(0, 7).get();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->as_bytes().data(), bytes.as_bytes().data());  // lent, not copied
  EXPECT_FALSE(handle.read_async(3, 9).get().has_value());
}

}  // namespace
}  // namespace fendral
