// The engine's variable-length unsigned integer, used by log message headers
// and page bodies. Mixed-endian:
//   v <= 240            1 byte   v
//   v <= 2287           2 bytes  (v-240)/256+241, (v-240)%256
//   v <= 67823          3 bytes  249, (v-2288) as 2 bytes big-endian
//   otherwise           1 byte 250..255, then 3..8 bytes little-endian
//                       (for v < 2^24, 2^32, 2^40, 2^48, 2^56, and above)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelm::serialization {

constexpr size_t kMaxVarintSize = 9;

// Inline: node bodies size and write two of these per entry.
inline size_t varint_size(uint64_t v) {
  if (v <= 240) return 1;
  if (v <= 2287) return 2;
  if (v <= 67823) return 3;
  if (v < (1ull << 24)) return 4;
  if (v < (1ull << 32)) return 5;
  if (v < (1ull << 40)) return 6;
  if (v < (1ull << 48)) return 7;
  if (v < (1ull << 56)) return 8;
  return 9;
}

// Writes into `out` (which must hold varint_size(v) bytes); returns bytes written.
inline size_t write_varint(uint64_t v, uint8_t* out) {
  if (v <= 240) {
    out[0] = static_cast<uint8_t>(v);
    return 1;
  }
  if (v <= 2287) {
    out[0] = static_cast<uint8_t>((v - 240) / 256 + 241);
    out[1] = static_cast<uint8_t>((v - 240) % 256);
    return 2;
  }
  if (v <= 67823) {
    out[0] = 249;
    out[1] = static_cast<uint8_t>((v - 2288) / 256);
    out[2] = static_cast<uint8_t>((v - 2288) % 256);
    return 3;
  }
  size_t n = varint_size(v) - 1;  // 3..8 little-endian bytes
  out[0] = static_cast<uint8_t>(247 + n);
  for (size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(v >> (8 * i));
  return n + 1;
}

void append_varint(uint64_t v, std::vector<uint8_t>& out);

struct Varint {
  uint64_t value;
  size_t size;  // bytes consumed
};

// Reads one varint from the front of `in`; nullopt when `in` ends too early.
std::optional<Varint> read_varint(std::span<const uint8_t> in);

}  // namespace kelm::serialization
