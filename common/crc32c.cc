/*
 * Computes CRC-32C with the SSE 4.2 instruction where the CPU has it and with slicing tables
 * otherwise. The public functions invert the checksum on entry and exit, and the helpers between
 * them work on the bare register, so a returned value can be passed back in to continue.
 */
#include "common/crc32c.h"

#include "common/crc_slicing.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#define ZUDIZID_CRC32C_SSE42 1
#endif

namespace zudizid::common {

namespace {

constexpr uint32_t kCastagnoliReflected = 0x82F63B78u;

constexpr SlicingTables<kCastagnoliReflected> kCastagnoliTables;

uint32_t table_register(uint32_t reg, const unsigned char* p, size_t len) { return kCastagnoliTables.update(reg, p, len); }

#ifdef ZUDIZID_CRC32C_SSE42
__attribute__((target("sse4.2"))) uint32_t instruction_register(uint32_t reg, const unsigned char* p, size_t len) {
  uint64_t r = reg;
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    r = _mm_crc32_u64(r, word);
    p += 8;
    len -= 8;
  }
  // The instruction leaves the upper 32 bits zero, so narrowing loses nothing; 13 bytes take one
  // 8-byte step and then five single ones.
  auto r32 = static_cast<uint32_t>(r);
  while (len-- > 0) r32 = _mm_crc32_u8(r32, *p++);
  return r32;
}

const bool kHasSse42 = __builtin_cpu_supports("sse4.2");
#endif

}  // namespace

namespace crc32c_detail {

uint32_t table_crc32c(uint32_t crc, const void* data, size_t len) {
  return ~table_register(~crc, static_cast<const unsigned char*>(data), len);
}

bool instruction_available() {
#ifdef ZUDIZID_CRC32C_SSE42
  return kHasSse42;
#else
  return false;
#endif
}

}  // namespace crc32c_detail

uint32_t crc32c(uint32_t crc, const void* data, size_t len) {
#ifdef ZUDIZID_CRC32C_SSE42
  if (kHasSse42) return ~instruction_register(~crc, static_cast<const unsigned char*>(data), len);
#endif
  return crc32c_detail::table_crc32c(crc, data, len);
}

}  // namespace zudizid::common
