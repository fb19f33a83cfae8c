// CRC-32 as in zlib and PNG (polynomial 0xEDB88320, reflected, final xor).
// Results equal zlib's crc32 for every input. On x86 CPUs with carry-less
// multiply, inputs of 64 bytes or more are folded 64 bytes at a time and
// shorter ones go through tables eight bytes at a time; other CPUs use zlib.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zudizid::common {

// Continues a running CRC; start with crc = 0.
uint32_t crc32(uint32_t crc, const void* data, size_t len);

inline uint32_t crc32(std::span<const uint8_t> bytes) { return crc32(0, bytes.data(), bytes.size()); }
inline uint32_t crc32(std::string_view text) { return crc32(0, text.data(), text.size()); }

// The pieces behind crc32, for tests that hold each against zlib.
namespace crc32_detail {
// The table path alone, for any length.
uint32_t table_crc32(uint32_t crc, const void* data, size_t len);
// Whether crc32 folds with carry-less multiplies on this CPU.
bool folding_available();
}  // namespace crc32_detail

}  // namespace zudizid::common
