#include "common/crc32.h"

#include "common/crc_slicing.h"

#include <zlib.h>

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZUDIZID_CRC32_CLMUL 1
#endif

// Every checksum the engines store must stay byte-identical to zlib's, so
// both paths below compute exactly zlib's CRC-32. Internally they carry the
// CRC register (the running value with the final inversion undone).
//
// Bit order: the CRC is reflected. The first bit of the message is the least
// significant bit of its first byte and is the highest-degree coefficient;
// the register's bit 0 is the coefficient of x^31. A message M (as a
// polynomial) run from a zero register leaves M(x) * x^32 mod P.

namespace zudizid::common {

namespace {

// P(x) = x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 +
// x^5 + x^4 + x^2 + x + 1: bit i is the coefficient of x^i.
constexpr uint64_t kPoly = 0x104C11DB7ull;

constexpr uint32_t reflect32(uint32_t v) {
  uint32_t r = 0;
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}

// The same polynomial without x^32, reflected: the table's feedback term.
constexpr uint32_t kPolyReflected = reflect32(static_cast<uint32_t>(kPoly));
static_assert(kPolyReflected == 0xEDB88320u);

constexpr SlicingTables<kPolyReflected> kTables;

// Runs the register over `len` bytes, eight at a time where it can.
uint32_t table_update(uint32_t reg, const uint8_t* p, size_t len) { return kTables.update(reg, p, len); }

uint32_t zlib_update(uint32_t reg, const uint8_t* p, size_t len) {
  uLong c = reg ^ 0xFFFFFFFFu;
  // zlib takes uInt lengths; feed large buffers in pieces.
  while (len > 0) {
    uInt chunk = len > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max() : static_cast<uInt>(len);
    c = ::crc32(c, p, chunk);
    p += chunk;
    len -= chunk;
  }
  return static_cast<uint32_t>(c) ^ 0xFFFFFFFFu;
}

#ifdef ZUDIZID_CRC32_CLMUL

// Folding with carry-less multiplication.
//
// A 16-byte block, loaded little-endian into a 128-bit register, holds bit i
// as the coefficient of x^(127-i) (relative to the block's end). Its low
// quadword is then H(x) * x^64 and its high quadword L(x), each a 64-bit
// reflected polynomial (bit j: x^(63-j)). Moving the block F bits further
// along the message multiplies it by x^F, and modulo P
//   H * x^(F+64) + L * x^F  ==  H * (x^(F+64) mod P) + L * (x^F mod P),
// two products of degree below 96, small enough to XOR into the block F bits
// further on.
//
// PCLMULQDQ of two reflected 64-bit operands yields a 127-bit reflected
// product in bits 0..126, one degree short of the block's weighting: read as
// a block it is the product times x. Each constant therefore carries one
// factor of x less: x^(F+63) mod P for the low quadword, x^(F-1) mod P for
// the high one. A remainder r (degree <= 31) as a reflected 64-bit operand
// puts the coefficient of x^d at bit 63-d: reflect32(r) << 32.

// x^n mod P.
constexpr uint32_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & (1ull << 32)) r ^= kPoly;
  }
  return static_cast<uint32_t>(r);
}

constexpr uint64_t operand(uint32_t remainder) { return static_cast<uint64_t>(reflect32(remainder)) << 32; }

// Constants that move a block F bits on: {low quadword, high quadword}.
struct FoldConstants {
  uint64_t lo, hi;
};
constexpr FoldConstants fold_constants(unsigned f) { return {operand(xpow_mod(f + 63)), operand(xpow_mod(f - 1))}; }

constexpr FoldConstants kFold512 = fold_constants(512);  // four blocks on
constexpr FoldConstants kFold128 = fold_constants(128);  // one block on

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse2"))) inline __m128i load128(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// len >= 64. Four blocks are folded side by side (independent multiplies
// overlap), then into one, then any further whole blocks; the last block and
// the remaining bytes go through the table from a zero register, which turns
// the block B into B(x) * x^32 mod P as the message demands.
__attribute__((target("pclmul,sse2"))) uint32_t clmul_update(uint32_t reg, const uint8_t* p, size_t len) {
  __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x1 = load128(p + 16);
  __m128i x2 = load128(p + 32);
  __m128i x3 = load128(p + 48);
  p += 64;
  len -= 64;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512.hi), static_cast<long long>(kFold512.lo));
  for (; len >= 64; p += 64, len -= 64) {
    x0 = fold(x0, k512, load128(p));
    x1 = fold(x1, k512, load128(p + 16));
    x2 = fold(x2, k512, load128(p + 32));
    x3 = fold(x3, k512, load128(p + 48));
  }
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128.hi), static_cast<long long>(kFold128.lo));
  x0 = fold(x0, k128, x1);
  x0 = fold(x0, k128, x2);
  x0 = fold(x0, k128, x3);
  for (; len >= 16; p += 16, len -= 16) x0 = fold(x0, k128, load128(p));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x0);
  return table_update(table_update(0, last, 16), p, len);
}

bool has_clmul() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return yes;
}

#endif

constexpr size_t kFoldMin = 64;

}  // namespace

uint32_t crc32(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t reg = crc ^ 0xFFFFFFFFu;
#ifdef ZUDIZID_CRC32_CLMUL
  if (has_clmul()) return (len < kFoldMin ? table_update(reg, p, len) : clmul_update(reg, p, len)) ^ 0xFFFFFFFFu;
#endif
  return zlib_update(reg, p, len) ^ 0xFFFFFFFFu;
}

namespace crc32_detail {

uint32_t table_crc32(uint32_t crc, const void* data, size_t len) {
  return table_update(crc ^ 0xFFFFFFFFu, static_cast<const uint8_t*>(data), len) ^ 0xFFFFFFFFu;
}

bool folding_available() {
#ifdef ZUDIZID_CRC32_CLMUL
  return has_clmul();
#else
  return false;
#endif
}

}  // namespace crc32_detail

}  // namespace zudizid::common
