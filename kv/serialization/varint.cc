/*
 * Decodes a varint by its first byte alone, which fixes both the length and the formula, and
 * appends encoded ones to a vector through write_varint.
 */
#include "kv/serialization/varint.h"

namespace kelm::serialization {

void append_varint(uint64_t v, std::vector<uint8_t>& out) {
  uint8_t buf[kMaxVarintSize];
  size_t n = write_varint(v, buf);
  out.insert(out.end(), buf, buf + n);
}

std::optional<Varint> read_varint(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  uint8_t b0 = in[0];
  if (b0 <= 240) return Varint{b0, 1};
  if (b0 <= 248) {
    if (in.size() < 2) return std::nullopt;
    return Varint{240 + 256 * uint64_t(b0 - 241) + in[1], 2};
  }
  if (b0 == 249) {
    if (in.size() < 3) return std::nullopt;
    return Varint{2288 + 256 * uint64_t(in[1]) + in[2], 3};
  }
  // First bytes 250 to 255 announce 3 to 8 value bytes, lowest first: 250, 0, 0, 2 reads as 131072
  // with size 4.
  size_t n = b0 - 247;
  if (in.size() < n + 1) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(in[1 + i]) << (8 * i);
  return Varint{v, n + 1};
}

}  // namespace kelm::serialization
