// Little-endian fixed-width integers in byte buffers: the one coder of the
// fixed-width integer fields of every stored format (index files, metadata
// files, log records, pages), and a comparison of short texts built on it.
//
//   std::vector<uint8_t> out;
//   append_le<uint32_t>(out, 7);              // 07 00 00 00
//   append_le<uint64_t>(out, n);              // 8 bytes, low byte first
//   uint32_t seven = load_le<uint32_t>(out.data());
//   store_le<uint16_t>(out.data() + 4, 9);    // overwrites 2 bytes in place
//
// The bytes are the same on every host: the value's low byte comes first
// (on x86-64 a plain copy). Pointers need no alignment. The caller checks
// that sizeof(T) bytes are there; nothing here does.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace zudizid::common {

template <class T>
concept LeInteger = std::integral<T> && !std::same_as<T, bool>;

// v with its bytes in little-endian order (no change on a little-endian host).
template <LeInteger T>
constexpr T to_or_from_le(T v) {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    return static_cast<T>(std::byteswap(static_cast<std::make_unsigned_t<T>>(v)));
  } else {
    return v;
  }
}

// Writes v as sizeof(T) little-endian bytes at p.
template <LeInteger T>
inline void store_le(void* p, T v) {
  const T le = to_or_from_le(v);
  std::memcpy(p, &le, sizeof(T));
}

// The value of the sizeof(T) little-endian bytes at p.
template <LeInteger T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return to_or_from_le(v);
}

// a == b for short texts (names, labels) without a library call: whole
// words, the last one overlapping the one before, every load inside both.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8)
      if (load_le<uint64_t>(x + i) != load_le<uint64_t>(y + i)) return false;
    return load_le<uint64_t>(x + n - 8) == load_le<uint64_t>(y + n - 8);
  }
  if (n >= 4) return load_le<uint32_t>(x) == load_le<uint32_t>(y) && load_le<uint32_t>(x + n - 4) == load_le<uint32_t>(y + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Appends v as sizeof(T) little-endian bytes to a byte container
// (std::vector<uint8_t>, std::string, ...).
template <LeInteger T, class Out>
inline void append_le(Out& out, T v) {
  unsigned char b[sizeof(T)];
  store_le(b, v);
  out.insert(out.end(), b, b + sizeof(T));
}

}  // namespace zudizid::common
