/*
 * Packs and unpacks blocks of 128 integers at the smallest width that holds the largest value. The
 * public functions work out the width or the differences, then hand the bit work to the vector or
 * the scalar kernel. The width is returned rather than written into the block, so the caller must
 * store it and pass the same one back to decode.
 */
#include "fulltext/postings/block_codec.h"

#include <bit>
#include <cstring>

#include "common/le_bytes.h"
#include "fulltext/bitpacker/bitpacker.h"

namespace fendral::postings {

uint8_t num_bits_u32(uint32_t v) { return static_cast<uint8_t>(32 - std::countl_zero(v)); }

namespace detail {

bool vector_kernel_available() {
#if defined(__x86_64__)
  return bitpacker::detail::has_avx2();
#else
  return false;
#endif
}

void pack_scalar(const uint32_t* values, uint8_t width, uint8_t* out) {
  if (width == 0) return;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    uint32_t words[32] = {};
    for (uint32_t k = 0; k < 32; ++k) {
      uint64_t v = values[4 * k + lane];
      uint32_t bit = k * width;
      uint32_t w = bit / 32, shift = bit % 32;
      // With width 5, value 6 starts at bit 30: its low 2 bits end word 0 and its high 3 bits open
      // word 1. Value 31 ends exactly on a word boundary, so words[w + 1] stays within the words
      // written below.
      words[w] |= static_cast<uint32_t>(v << shift);
      if (shift + width > 32) words[w + 1] |= static_cast<uint32_t>(v >> (32 - shift));
    }
    for (uint32_t w = 0; w < width; ++w) zudizid::common::store_le<uint32_t>(out + 16 * w + 4 * lane, words[w]);
  }
}

void unpack_scalar(const uint8_t* in, uint8_t width, uint32_t* out) {
  if (width == 0) {
    std::memset(out, 0, kBlockLen * sizeof(uint32_t));
    return;
  }
  const uint64_t mask = width == 32 ? 0xFFFFFFFFull : (uint64_t{1} << width) - 1;
  for (uint32_t lane = 0; lane < 4; ++lane) {
    for (uint32_t k = 0; k < 32; ++k) {
      uint32_t bit = k * width;
      uint32_t w = bit / 32, shift = bit % 32;
      uint64_t word = zudizid::common::load_le<uint32_t>(in + 16 * w + 4 * lane);
      // The next word is read only for a straddling value, which keeps the last value of a lane
      // from reading beyond the block's 16 * width bytes.
      if (shift + width > 32) {
        word |= uint64_t{zudizid::common::load_le<uint32_t>(in + 16 * (w + 1) + 4 * lane)} << 32;
      }
      out[4 * k + lane] = static_cast<uint32_t>((word >> shift) & mask);
    }
  }
}

static void running_sum_scalar(uint32_t* values, uint32_t base, uint32_t step) {
  uint32_t acc = base;
  for (size_t i = 0; i < kBlockLen; ++i) {
    acc += values[i] + step;
    values[i] = acc;
  }
}

}  // namespace detail

static void pack(const uint32_t* values, uint8_t width, uint8_t* out) {
  if (detail::vector_kernel_available()) {
    detail::pack_vector(values, width, out);
  } else {
    detail::pack_scalar(values, width, out);
  }
}

uint8_t pack_block(const uint32_t* values, uint8_t* out) {
  uint32_t acc = 0;
  // The OR has the same top bit as the largest value, so its bit count fits them all: 1 and 4 give
  // 5, hence width 3.
  for (size_t i = 0; i < kBlockLen; ++i) acc |= values[i];
  uint8_t width = num_bits_u32(acc);
  pack(values, width, out);
  return width;
}

uint8_t pack_block_sorted(const uint32_t* values, uint32_t previous, uint8_t* out) {
  uint32_t deltas[kBlockLen];
  uint32_t acc = 0;
  for (size_t i = 0; i < kBlockLen; ++i) {
    // After previous 10, the values 11 and 15 become 0 and 3. A run of consecutive ids becomes all
    // zeros, so it packs at width 0 and takes no bytes.
    deltas[i] = values[i] - previous - 1;
    previous = values[i];
    acc |= deltas[i];
  }
  uint8_t width = num_bits_u32(acc);
  pack(deltas, width, out);
  return width;
}

void unpack_block(const uint8_t* in, uint8_t width, uint32_t* out) {
  if (detail::vector_kernel_available()) {
    detail::unpack_vector(in, width, out);
  } else {
    detail::unpack_scalar(in, width, out);
  }
}

void unpack_block_running(const uint8_t* in, uint8_t width, uint32_t base, uint32_t step, uint32_t* out) {
  if (detail::vector_kernel_available()) {
    detail::unpack_vector(in, width, out);
    // The sum runs in place over the unpacked differences: base kNoPrevious with step 1 turns 7, 0
    // into 7, 8, the first addition wrapping around to 7.
    detail::running_sum_vector(out, base, step);
  } else {
    detail::unpack_scalar(in, width, out);
    detail::running_sum_scalar(out, base, step);
  }
}

}  // namespace fendral::postings
