/*
 * Packs a set of ids into a flat byte block and answers queries straight from that block. The
 * builder collects bits in memory and serialises them; opening checks the size, keeps a range over
 * the words and counts the members once. An iterator holds a pointer to its set, so the set must
 * outlive it.
 */
#include "fulltext/common/bitset.h"

#include <fmt/format.h>

#include <bit>

#include "common/le_bytes.h"

namespace fendral {

void BitSetBuilder::insert_all() {
  for (uint32_t i = 0; i < id_bound_; ++i) insert(i);
}

std::vector<uint8_t> BitSetBuilder::serialize() const {
  std::vector<uint8_t> out(4 + words_.size() * 8);
  zudizid::common::store_le<uint32_t>(out.data(), id_bound_);
  for (size_t w = 0; w < words_.size(); ++w) zudizid::common::store_le<uint64_t>(out.data() + 4 + w * 8, words_[w]);
  return out;
}

Result<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) return fail(FendralError::data_corruption(std::nullopt, "Bit set shorter than its header"));
  const uint8_t* p = bytes.data();
  uint32_t bound = zudizid::common::load_le<uint32_t>(p);
  OwnedBytes words = bytes.sub_range(4, bytes.len());
  // Rounds up to whole words: a bound of 65 needs (65 + 63) / 64 * 8 = 16 bytes. The 64-bit sum
  // keeps a bound near the u32 maximum from wrapping.
  uint64_t needed = (uint64_t{bound} + 63) / 64 * 8;
  if (words.len() < needed || words.len() % 8 != 0) {
    return fail(FendralError::data_corruption(
        std::nullopt, fmt::format("Bit set of bound {} holds {} bytes of words", bound, words.len())));
  }
  ReadOnlyBitSet set;
  set.words_ = words;
  set.id_bound_ = bound;
  uint64_t count = 0;
  for (size_t i = 0; i < words.len() / 8; ++i) count += std::popcount(set.word(i));
  // Bits at or above the bound are not members.
  if (bound % 64 != 0 || words.len() / 8 > bound / 64) {
    // The plain popcount may include stray bits in the last word or in surplus words, so count
    // again through the iterator, which stops at the bound.
    count = 0;
    auto it = set.iter();
    while (it.next()) ++count;
  }
  set.num_set_ = static_cast<uint32_t>(count);
  return set;
}

uint64_t ReadOnlyBitSet::word(size_t i) const {
  return zudizid::common::load_le<uint64_t>(words_.data() + i * 8);
}

bool ReadOnlyBitSet::contains(uint32_t id) const {
  if (id >= id_bound_) return false;
  // Byte addressing agrees with the words because they are little-endian: id 70 is bit 6 of byte
  // 8, the first byte of word 1.
  return (words_.data()[id / 8] >> (id % 8)) & 1;
}

std::optional<uint32_t> ReadOnlyBitSet::Iterator::next() {
  size_t num_words = set_->words_.len() / 8;
  while (true) {
    if (!loaded_) {
      if (word_index_ >= num_words) return std::nullopt;
      current_ = set_->word(word_index_);
      loaded_ = true;
    }
    if (current_ == 0) {
      loaded_ = false;
      ++word_index_;
      continue;
    }
    uint64_t id = word_index_ * 64 + std::countr_zero(current_);
    // Clears the lowest set bit: 0b1010 yields bit 1, then bit 3, then reads as empty.
    current_ &= current_ - 1;
    if (id >= set_->id_bound_) {
      word_index_ = num_words;  // nothing at or above the bound is reported
      loaded_ = false;
      return std::nullopt;
    }
    return static_cast<uint32_t>(id);
  }
}

std::optional<uint32_t> ReadOnlyBitSet::Iterator::nth(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!next()) return std::nullopt;
  }
  return next();
}

}  // namespace fendral
