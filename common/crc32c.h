// CRC-32C (Castagnoli: polynomial 0x82F63B78 reflected, initial and final
// xor 0xFFFFFFFF), as iSCSI and ext4 use it. On x86 CPUs with SSE 4.2 the
// CPU's crc32 instruction computes it eight bytes at a time; elsewhere a
// table does, eight bytes at a time. Both give the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zudizid::common {

// Continues a running CRC-32C; start with crc = 0.
uint32_t crc32c(uint32_t crc, const void* data, size_t len);

inline uint32_t crc32c(std::string_view bytes) { return crc32c(0, bytes.data(), bytes.size()); }

namespace crc32c_detail {
// The table path alone, for tests that hold the two paths against each other.
uint32_t table_crc32c(uint32_t crc, const void* data, size_t len);
bool instruction_available();
}  // namespace crc32c_detail

}  // namespace zudizid::common
