// Reads the fields of a stored list manifest (label lists, hash lists):
// little-endian numbers and texts with a 32-bit length in front. Every read
// is checked against what remains; a short manifest reads as nullopt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/le_bytes.h"

namespace zudizid::storage {

class ManifestReader {
 public:
  explicit ManifestReader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  template <class T>
  std::optional<T> number() {
    if (rest_.size() < sizeof(T)) return std::nullopt;
    const T v = common::load_le<T>(rest_.data());
    rest_ = rest_.subspan(sizeof(T));
    return v;
  }

  std::optional<std::string> text() {
    auto n = number<uint32_t>();
    if (!n || rest_.size() < *n) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(rest_.data()), *n);
    rest_ = rest_.subspan(*n);
    return out;
  }

  bool done() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace zudizid::storage
