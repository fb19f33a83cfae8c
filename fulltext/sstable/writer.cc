/*
 * Builds an sstable from keys handed over in increasing order. insert gathers encoded keys and
 * range boundaries in memory until the keys outgrow block_len_; flush_block then frames them,
 * writes them through emit and tells the index where they landed. written_ counts the bytes that
 * went out, and block positions and the index offset are derived from it. finish comes last: it
 * flushes the remainder and appends terminator, index and footer.
 */
#include "fulltext/sstable/writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/le_bytes.h"
#include "fulltext/sstable/vint.h"

namespace fendral::sstable {

namespace {

std::string debug_bytes(std::span<const uint8_t> b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}

}  // namespace

Writer::Writer(Write* out, ValueKind kind, size_t block_len) : out_(out), kind_(kind), block_len_(block_len) {}

IoResult<void> Writer::emit(std::span<const uint8_t> bytes) {
  if (auto r = out_->write_all(bytes); !r) return r;
  written_ += bytes.size();
  return {};
}

IoResult<void> Writer::insert(std::span<const uint8_t> key, Range value) {
  // has_last_ lets an empty key come first; an empty last_key_ alone could not tell "no key yet"
  // from "empty key". Both checks run before any state changes, so a refused key leaves the writer
  // as it was.
  if (has_last_ && !std::lexicographical_compare(last_key_.begin(), last_key_.end(), key.begin(), key.end())) {
    return io_fail(IoErrorKind::InvalidInput,
                   "Keys should be increasing. (" + debug_bytes(last_key_) + " > " + debug_bytes(key) + ")");
  }
  if (kind_ == ValueKind::Ranges && !boundaries_.empty() && boundaries_.back() != value.start) {
    return io_fail(IoErrorKind::InvalidInput, "ranges must follow each other");
  }
  // Only now is the key after the last block known, so that block's index key can be trimmed
  // against it.
  if (num_keys_ == block_first_ord_ && any_block_) index_.trim_last_block_key(key);
  encode_key(block_prev_, key, keys_);
  block_prev_.assign(key.begin(), key.end());
  last_key_.assign(key.begin(), key.end());
  has_last_ = true;
  // Neighbours share an edge, so n ranges need n + 1 boundaries: 0..5 and 5..9 are held as 0, 5,
  // 9.
  if (kind_ == ValueKind::Ranges) {
    if (boundaries_.empty()) boundaries_.push_back(value.start);
    boundaries_.push_back(value.end);
  }
  ++num_keys_;
  if (keys_.size() > block_len_) return flush_block();
  return {};
}

IoResult<void> Writer::flush_block() {
  if (keys_.empty()) return {};
  scratch_.clear();
  if (kind_ == ValueKind::Ranges) {
    vint::serialize_into_vec(boundaries_.size(), scratch_);
    uint64_t prev = 0;
    // The first boundary is absolute, the rest are differences: 100, 105, 109 is written as 3,
    // 100, 5, 4.
    for (size_t i = 0; i < boundaries_.size(); ++i) {
      vint::serialize_into_vec(i == 0 ? boundaries_[i] : boundaries_[i] - prev, scratch_);
      prev = boundaries_[i];
    }
  }
  scratch_.insert(scratch_.end(), keys_.begin(), keys_.end());
  std::vector<uint8_t> framed;
  if (auto r = frame_block(scratch_, framed); !r) return r;
  uint64_t start = written_;
  if (auto r = emit(framed); !r) return r;
  // block_prev_ still holds the block's last key here; it is cleared below so that the next
  // block's first key is encoded without reference to this one.
  index_.add_block(block_prev_, Range{start, written_}, block_first_ord_);
  any_block_ = true;
  block_first_ord_ = num_keys_;
  block_prev_.clear();
  keys_.clear();
  boundaries_.clear();
  return {};
}

IoResult<uint64_t> Writer::finish() {
  if (auto r = flush_block(); !r) return std::unexpected(r.error());
  std::vector<uint8_t> tail(4, 0);
  // The index starts right after the four zero bytes of the terminator.
  uint64_t index_offset = written_ + 4;
  if (auto r = index_.serialize(tail); !r) return std::unexpected(r.error());
  uint8_t footer[20];
  zudizid::common::store_le<uint64_t>(footer, index_offset);
  zudizid::common::store_le<uint64_t>(footer + 8, num_keys_);
  zudizid::common::store_le<uint32_t>(footer + 16, kSSTableVersion);
  tail.insert(tail.end(), footer, footer + 20);
  if (auto r = emit(tail); !r) return std::unexpected(r.error());
  return written_;
}

}  // namespace fendral::sstable
