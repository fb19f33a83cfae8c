#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <vector>

namespace zudizid::common {
namespace {

uint32_t zlib_crc(uint32_t crc, const uint8_t* p, size_t len) {
  return static_cast<uint32_t>(::crc32(crc, p, static_cast<uInt>(len)));
}

TEST(Crc32, KnownVectors) {
  struct Case {
    std::string_view input;
    uint32_t crc;
  };
  // Values from Python's zlib.crc32.
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32(c.input), c.crc) << c.input;
}

TEST(Crc32, ContinuesAcrossPieces) {
  uint32_t whole = crc32(std::string_view("123456789"));
  uint32_t part = crc32(0, "1234", 4);
  part = crc32(part, "56789", 5);
  EXPECT_EQ(part, whole);
}

// Every length up to 4096 (each tail and fold count of both paths), from
// every start within 16 bytes, continuing a non-zero CRC as well as from 0:
// the result must be zlib's.
TEST(Crc32, EqualsZlibForEveryLengthAndStart) {
  std::mt19937 rng(11);
  std::vector<uint8_t> buf(4096 + 16);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  std::printf("folding with carry-less multiply: %s\n", crc32_detail::folding_available() ? "yes" : "no");
  size_t mismatches = 0;
  for (size_t start = 0; start < 16; ++start) {
    for (size_t len = 0; len <= 4096; ++len) {
      const uint8_t* p = buf.data() + start;
      for (uint32_t seed : {0u, 0x9E3779B9u}) {
        const uint32_t want = zlib_crc(seed, p, len);
        const uint32_t got = crc32(seed, p, len);
        const uint32_t table = crc32_detail::table_crc32(seed, p, len);
        if (got != want || table != want) {
          if (++mismatches <= 5)
            ADD_FAILURE() << "start " << start << " len " << len << " seed " << seed << ": zlib " << want
                          << " crc32 " << got << " table " << table;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// All-zero and all-one inputs stress the register's carries in the folds.
TEST(Crc32, EqualsZlibOnConstantBytes) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    std::vector<uint8_t> buf(1 << 16, fill);
    for (size_t len : {63, 64, 65, 127, 128, 1000, 65536}) {
      EXPECT_EQ(crc32(0, buf.data(), len), zlib_crc(0, buf.data(), len)) << int(fill) << " " << len;
    }
  }
}

}  // namespace
}  // namespace zudizid::common
