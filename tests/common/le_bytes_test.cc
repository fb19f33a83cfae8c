/*
 * Checks the little-endian helpers against literal byte sequences. Appending grows a byte vector
 * or a string, while storing and loading work on raw memory at any alignment, and the load checks
 * read back what the stores wrote.
 */
#include "common/le_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zudizid::common {
namespace {

// The stored formats pin these bytes: low byte first, every width, signed
// values as their two's complement.
TEST(LeBytes, AppendWritesLowByteFirst) {
  std::vector<uint8_t> out;
  append_le<uint8_t>(out, 0xAB);
  append_le<uint16_t>(out, 0x0102);
  append_le<uint32_t>(out, 0x01020304u);
  append_le<uint64_t>(out, 0x0102030405060708ull);
  // -2 is 0xFFFFFFFE in two's complement, so its low byte FE comes first.
  append_le<int32_t>(out, -2);
  append_le<int64_t>(out, -1);
  const std::vector<uint8_t> expected = {
      0xAB,                                            //
      0x02, 0x01,                                      //
      0x04, 0x03, 0x02, 0x01,                          //
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //
      0xFE, 0xFF, 0xFF, 0xFF,                          //
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
  };
  EXPECT_EQ(out, expected);

  // A text buffer receives the same bytes.
  std::string text = "x";
  append_le<uint32_t>(text, 0x01020304u);
  EXPECT_EQ(text, std::string("x\x04\x03\x02\x01", 5));
}

TEST(LeBytes, StoreAndLoadAtAnyOffset) {
  uint8_t buf[11] = {};
  // Eight bytes from offset 1 end where the next store begins, and that one ends at the buffer's
  // last byte. Byte 0 must stay zero.
  store_le<uint64_t>(buf + 1, 0x8877665544332211ull);  // unaligned
  store_le<uint16_t>(buf + 9, 0xBEEF);
  const uint8_t expected[11] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xEF, 0xBE};
  for (size_t i = 0; i < sizeof buf; ++i) EXPECT_EQ(buf[i], expected[i]) << i;
  EXPECT_EQ(load_le<uint64_t>(buf + 1), 0x8877665544332211ull);
  // A narrower load at the same address sees the low half of the stored value.
  EXPECT_EQ(load_le<uint32_t>(buf + 1), 0x44332211u);
  EXPECT_EQ(load_le<uint16_t>(buf + 9), 0xBEEF);
  EXPECT_EQ(load_le<int16_t>(buf + 9), static_cast<int16_t>(0xBEEF));
  const char text[] = "\x01\x00\x00\x80";
  // The bytes form 0x80000001, one above the smallest int32.
  EXPECT_EQ(load_le<int32_t>(text), INT32_MIN + 1);
}

}  // namespace
}  // namespace zudizid::common
