#include "common/crc32c.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zudizid::common {
namespace {

TEST(Crc32c, KnownVectors) {
  std::string zeros(32, '\0'), ones(32, '\xff'), rising(32, '\0');
  for (int i = 0; i < 32; ++i) rising[i] = static_cast<char>(i);
  struct Case {
    std::string input;
    uint32_t crc;
  };
  // "123456789" is the usual check value; the three 32-byte blocks are the
  // iSCSI standard's examples.
  const Case cases[] = {
      {"", 0x00000000u}, {"a", 0xC1D04330u}, {"123456789", 0xE3069283u},
      {zeros, 0x8A9136AAu}, {ones, 0x62A8AB43u}, {rising, 0x46DD794Eu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(c.input), c.crc) << c.input;
    EXPECT_EQ(crc32c_detail::table_crc32c(0, c.input.data(), c.input.size()), c.crc) << c.input;
  }
}

// Both paths, every length up to 300 from several starts, continued from a
// running value: each tail length and word count meets the other path.
TEST(Crc32c, PathsAgreeAndContinueAcrossPieces) {
  std::mt19937 rng(7);
  std::string data(320, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t start = 0; start < 9; ++start) {
    for (size_t len = 0; start + len <= 309; ++len) {
      const char* p = data.data() + start;
      const uint32_t whole = crc32c(0, p, len);
      ASSERT_EQ(crc32c_detail::table_crc32c(0, p, len), whole) << start << "+" << len;
      const size_t cut = len / 3;
      ASSERT_EQ(crc32c(crc32c(0, p, cut), p + cut, len - cut), whole) << start << "+" << len;
    }
  }
}

}  // namespace
}  // namespace zudizid::common
