// The table path both CRC-32 variants share (crc32.cc, crc32c.cc): slicing
// by eight over a reflected polynomial. It runs the CRC register (the value
// with the initial and final inversions undone) over the bytes.
//
//   constexpr SlicingTables<0xEDB88320u> kTables;   // the reflected feedback term
//   reg = kTables.update(reg, p, len);
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zudizid::common {

template <uint32_t kPolyReflected>
struct SlicingTables {
  // t[k][b]: the register change of byte b followed by k zero bytes.
  std::array<std::array<uint32_t, 256>, 8> t{};

  constexpr SlicingTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int b = 0; b < 8; ++b) c = (c & 1u) ? (c >> 1) ^ kPolyReflected : c >> 1;
      t[0][n] = c;
    }
    for (size_t k = 1; k < 8; ++k) {
      for (uint32_t n = 0; n < 256; ++n) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFFu];
    }
  }

  // Runs the register over `len` bytes, eight at a time where it can.
  uint32_t update(uint32_t reg, const uint8_t* p, size_t len) const {
    for (; len >= 8; p += 8, len -= 8) {
      const uint32_t a = reg ^ load32(p);
      const uint32_t b = load32(p + 4);
      reg = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
            t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
    }
    for (; len > 0; ++p, --len) reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
    return reg;
  }

 private:
  static uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
  }
};

}  // namespace zudizid::common
