/*
 * Writes and reads blocks framed as a little-endian length, a flag byte and content that may be
 * zstd-compressed. BlockReader::read_block steps through the frames and exposes one content at a
 * time. BlockCursor::reset decodes the values stored ahead of the keys, and next() then rebuilds
 * each key from the one before, reversing encode_key. Keys can therefore only be walked from the
 * start, and the value getters need a next() that returned true.
 */
#include "fulltext/sstable/block.h"

#include <zstd.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/le_bytes.h"
#include "fulltext/sstable/vint.h"

namespace fendral::sstable {

namespace {

IoError corruption() { return IoError(IoErrorKind::InvalidData, "SSTable corruption"); }

// Lets unique_ptr release the context on every return path.
struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

}  // namespace

IoResult<void> frame_block(std::span<const uint8_t> content, std::vector<uint8_t>& out) {
  // Nothing is written for empty content: its length word would be 1, which read_block takes as
  // the end.
  if (content.empty()) return {};
  // Content above kMaxBlockContent stays raw, since read_block refuses a compressed frame that
  // declares more than that.
  if (content.size() > kCompressThreshold && content.size() <= kMaxBlockContent) {
    std::unique_ptr<ZSTD_CCtx, CCtxFree> ctx(ZSTD_createCCtx());
    if (!ctx) return io_fail(IoErrorKind::Other, "zstd returned null pointer when creating new context");
    std::vector<uint8_t> compressed(ZSTD_compressBound(content.size()));
    size_t n = ZSTD_compressCCtx(ctx.get(), compressed.data(), compressed.size(), content.data(), content.size(), 3);
    if (ZSTD_isError(n)) return io_fail(IoErrorKind::Other, ZSTD_getErrorName(n));
    // Compression is kept only when it saves space; otherwise the raw form below is used.
    if (n < content.size()) {
      // The length includes the flag byte, so 100 compressed bytes are written as 101.
      zudizid::common::append_le<uint32_t>(out, static_cast<uint32_t>(n + 1));
      out.push_back(1);
      out.insert(out.end(), compressed.begin(), compressed.begin() + static_cast<ptrdiff_t>(n));
      return {};
    }
  }
  zudizid::common::append_le<uint32_t>(out, static_cast<uint32_t>(content.size() + 1));
  out.push_back(0);
  out.insert(out.end(), content.begin(), content.end());
  return {};
}

// Stores only what differs from the previous key. From "abc" to "abde", keep is 2 and add is 2,
// giving the header 2 + 16 * 2 = 34 followed by "de".
void encode_key(std::span<const uint8_t> prev, std::span<const uint8_t> key, std::vector<uint8_t>& out) {
  size_t keep = 0;
  while (keep < prev.size() && keep < key.size() && prev[keep] == key[keep]) ++keep;
  size_t add = key.size() - keep;
  if (keep < 16 && add < 16) {
    out.push_back(static_cast<uint8_t>(keep + 16 * add));
  } else {
    // As a short header, 0x01 would mean keep 1 and add 0. That can't occur while keys strictly
    // ascend, so the byte is free to mark the long form.
    out.push_back(0x01);
    vint::serialize_into_vec(keep, out);
    vint::serialize_into_vec(add, out);
  }
  out.insert(out.end(), key.begin() + static_cast<ptrdiff_t>(keep), key.end());
}

// Returns false at the end of the data or at a length below 2, which also drops whatever follows.
// Raw content is a view into the input; decompressed content is a view into decompressed_, which
// the next compressed block overwrites.
IoResult<bool> BlockReader::read_block() {
  content_ = {};
  if (data_.empty()) return false;
  if (data_.size() < 4) return io_fail(IoErrorKind::UnexpectedEof, "failed to read block_len");
  uint32_t word = zudizid::common::load_le<uint32_t>(data_.data());
  data_ = data_.subspan(4);
  if (word < 2) {
    data_ = {};
    return false;
  }
  // Tests for empty data first, because size() - 1 would wrap around.
  if (data_.empty() || data_.size() - 1 < word - 1) {
    return io_fail(IoErrorKind::UnexpectedEof, "failed to read block content");
  }
  uint8_t flag = data_[0];
  std::span<const uint8_t> body = data_.subspan(1, word - 1);
  // The position moves on before decompression, so a block that fails to decompress is already
  // consumed.
  data_ = data_.subspan(word);
  if (flag != 1) {
    content_ = body;
    return true;
  }
  unsigned long long declared = ZSTD_getFrameContentSize(body.data(), body.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return io_fail(IoErrorKind::InvalidData, "zstd: not a zstd frame");
  size_t capacity = kMaxBlockContent;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN) {
    // The declared size is checked before it is used to size the buffer. A frame with no declared
    // size gets the full kMaxBlockContent.
    if (declared > kMaxBlockContent) {
      return io_fail(IoErrorKind::InvalidData, "zstd block declares " + std::to_string(declared) +
                                                   " bytes, more than a block holds");
    }
    capacity = static_cast<size_t>(declared);
  }
  std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return io_fail(IoErrorKind::Other, "zstd returned null pointer when creating new context");
  decompressed_.resize(capacity);
  size_t n = ZSTD_decompressDCtx(ctx.get(), decompressed_.data(), capacity, body.data(), body.size());
  if (ZSTD_isError(n)) return io_fail(IoErrorKind::Other, ZSTD_getErrorName(n));
  // Shrinks the buffer to the bytes actually produced.
  decompressed_.resize(n);
  content_ = decompressed_;
  return true;
}

IoResult<void> BlockCursor::reset(std::span<const uint8_t> content, ValueKind kind) {
  kind_ = kind;
  boundaries_.clear();
  addrs_.clear();
  key_.clear();
  index_ = 0;
  std::span<const uint8_t> in = content;
  // A count comes first, then the first boundary and the deltas. Values 10, 5, 7 give boundaries
  // 10, 15, 22, which are two ranges.
  if (kind == ValueKind::Ranges) {
    auto b = vint::deserialize(in);
    if (!b) return std::unexpected(b.error());
    // Each number takes at least one byte, so a count above the bytes left is rejected before the
    // loop.
    if (*b > in.size()) return std::unexpected(corruption());
    uint64_t acc = 0;
    for (uint64_t i = 0; i < *b; ++i) {
      auto d = vint::deserialize(in);
      if (!d) return std::unexpected(d.error());
      acc = i == 0 ? *d : acc + *d;
      boundaries_.push_back(acc);
    }
  } else if (kind == ValueKind::BlockAddrs) {
    auto n = vint::deserialize(in);
    if (!n) return std::unexpected(n.error());
    auto start = vint::deserialize(in);
    if (!start) return std::unexpected(start.error());
    if (*n > in.size()) return std::unexpected(corruption());
    // Blocks lie back to back, so only lengths are stored. Start 100 with pairs (50, 0) and (30,
    // 4) gives 100 to 150 with ord 0, then 150 to 180 with ord 4.
    uint64_t pos = *start;
    uint64_t ord = 0;
    for (uint64_t i = 0; i < *n; ++i) {
      auto len = vint::deserialize(in);
      if (!len) return std::unexpected(len.error());
      auto delta = vint::deserialize(in);
      if (!delta) return std::unexpected(delta.error());
      ord += *delta;
      addrs_.push_back(BlockAddr{pos, pos + *len, ord});
      pos += *len;
    }
  }
  // What remains after the values is the key section.
  keys_ = in;
  return {};
}

IoResult<bool> BlockCursor::next() {
  if (keys_.empty()) return false;
  uint64_t keep;
  uint64_t add;
  uint8_t h = keys_[0];
  keys_ = keys_.subspan(1);
  if (h == 0x01) {
    auto k = vint::deserialize(keys_);
    if (!k) return std::unexpected(k.error());
    auto a = vint::deserialize(keys_);
    if (!a) return std::unexpected(a.error());
    keep = *k;
    add = *a;
  } else {
    keep = h & 15;
    add = h >> 4;
  }
  // keep can't exceed the previous key. reset() clears that key, so a block's first key must have
  // keep 0.
  if (keep > key_.size() || add > keys_.size()) return std::unexpected(corruption());
  key_.resize(keep);
  key_.insert(key_.end(), keys_.begin(), keys_.begin() + static_cast<ptrdiff_t>(add));
  keys_ = keys_.subspan(add);
  // Ranges lie between boundaries, so there is one fewer; the empty test stops the subtraction
  // from wrapping.
  size_t values = kind_ == ValueKind::Ranges ? (boundaries_.empty() ? 0 : boundaries_.size() - 1)
                                             : addrs_.size();
  // A key without a matching value is treated as corruption.
  if (kind_ != ValueKind::KeysOnly && index_ >= values) return std::unexpected(corruption());
  ++index_;
  return true;
}

// index_ counts the keys read, so the current value is at index_ - 1. Calling this before next()
// would wrap the index.
Range BlockCursor::range_value() const {
  size_t i = index_ - 1;
  return Range{boundaries_[i], boundaries_[i + 1]};
}

BlockAddr BlockCursor::addr_value() const { return addrs_[index_ - 1]; }

}  // namespace fendral::sstable
