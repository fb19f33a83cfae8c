#include "common/crc32c.h"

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

// tables[k][b]: the register after byte b followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> make_castagnoli_tables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ ((c & 1u) ? kCastagnoliReflected : 0u);
    t[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  }
  return t;
}

constexpr auto kCastagnoliTables = make_castagnoli_tables();

uint32_t table_register(uint32_t reg, const unsigned char* p, size_t len) {
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    word ^= reg;
    reg = kCastagnoliTables[7][word & 0xff] ^ kCastagnoliTables[6][(word >> 8) & 0xff] ^ kCastagnoliTables[5][(word >> 16) & 0xff] ^
          kCastagnoliTables[4][(word >> 24) & 0xff] ^ kCastagnoliTables[3][(word >> 32) & 0xff] ^ kCastagnoliTables[2][(word >> 40) & 0xff] ^
          kCastagnoliTables[1][(word >> 48) & 0xff] ^ kCastagnoliTables[0][word >> 56];
    p += 8;
    len -= 8;
  }
  while (len-- > 0) reg = (reg >> 8) ^ kCastagnoliTables[0][(reg ^ *p++) & 0xff];
  return reg;
}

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
