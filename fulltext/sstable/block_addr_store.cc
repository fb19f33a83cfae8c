/*
 * Packs block addresses into groups of up to 128 and reads one back without unpacking its
 * neighbours. For each group the writer fits one slope to the block starts and one to the first
 * ordinals, then stores each value's biased distance from its line; the reader repeats the sum for
 * a single block. Both sides rely on wrapping unsigned arithmetic, so the formulas in flush_block
 * and get must change together. Metas and residuals gather in separate buffers until serialize
 * joins them.
 */
#include "fulltext/sstable/block_addr_store.h"

#include <algorithm>
#include <cstring>

#include "common/le_bytes.h"
#include "fulltext/bitpacker/bitpacker.h"

namespace fendral::sstable {

namespace {

IoError corruption() { return IoError(IoErrorKind::InvalidData, "SSTable corruption"); }

// x is the distance from the group's first block and starts at 1, so fit_slope never divides by
// zero; y is the start or ordinal relative to that block.
struct Point {
  uint64_t x;
  uint64_t y;
};

// The slope of the line through the points of smallest and largest ratio.
uint32_t fit_slope(const std::vector<Point>& pts) {
  if (pts.empty()) return 0;
  size_t lo = 0;
  size_t hi = 0;
  for (size_t i = 0; i < pts.size(); ++i) {
    uint32_t r = static_cast<uint32_t>(pts[i].y / pts[i].x);
    if (r <= static_cast<uint32_t>(pts[lo].y / pts[lo].x)) lo = i;
    if (r >= static_cast<uint32_t>(pts[hi].y / pts[hi].x)) hi = i;
  }
  // Sums the two extreme points and rounds to nearest. Points (1, 100) and (2, 220) have ratios
  // 100 and 110, so the slope is (1 + 100 + 220) / 3 = 107.
  uint64_t xs = pts[lo].x + pts[hi].x;
  return static_cast<uint32_t>((xs / 2 + pts[lo].y + pts[hi].y) / xs);
}

// 1 + significant bits of the largest deviation from the line.
uint32_t residual_bits(const std::vector<Point>& pts, uint32_t slope) {
  uint64_t max_dev = 0;
  for (const Point& p : pts) {
    int64_t dev = static_cast<int64_t>(p.y - p.x * slope);
    // Negating after the cast to unsigned stays defined even for the smallest int64_t.
    uint64_t a = dev < 0 ? 0 - static_cast<uint64_t>(dev) : static_cast<uint64_t>(dev);
    max_dev = std::max(max_dev, a);
  }
  // The extra bit makes the bias 2^(width-1) exceed the largest deviation, so a biased value never
  // goes below zero. With slope 107 the points above deviate by -7 and 6; 7 takes 3 bits, the
  // width is 4, and the bias 8 turns them into 1 and 14.
  return 1u + bitpacker::bits_needed(max_dev);
}

uint64_t read_bits(std::span<const uint8_t> data, uint64_t bit, uint8_t width) {
  uint64_t byte = bit / 8;
  uint8_t buf[8] = {0};
  // One 8-byte load keeps at least 57 bits after the shift below, which is why widths stop at 56.
  // Bytes past the end read as zero.
  if (byte < data.size()) std::memcpy(buf, data.data() + byte, std::min<uint64_t>(8, data.size() - byte));
  uint64_t word = zudizid::common::load_le<uint64_t>(buf) >> (bit % 8);
  return width == 64 ? word : word & ((uint64_t{1} << width) - 1);
}

}  // namespace

IoResult<void> BlockAddrStoreWriter::write_block_addr(BlockAddr addr) {
  pending_.push_back(addr);
  if (pending_.size() == kGroupSize) return flush_block();
  return {};
}

IoResult<void> BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const BlockAddr a0 = pending_.front();
  const uint64_t n = pending_.size();
  std::vector<Point> starts;
  std::vector<Point> ords;
  for (uint64_t x = 1; x < n; ++x) {
    starts.push_back({x, pending_[x].start - a0.start});
    ords.push_back({x, pending_[x].first_ordinal - a0.first_ordinal});
  }
  // The group's last block has no successor to take its end from, so that end joins the fit as
  // point n.
  starts.push_back({n, pending_.back().end - a0.start});
  uint32_t s = fit_slope(starts);
  uint32_t o = n == 1 ? 0 : fit_slope(ords);
  uint32_t t = residual_bits(starts, s);
  uint32_t w = n == 1 ? 1 : residual_bits(ords, o);
  // Checked before metas_ or packed_ is touched, so a refused group leaves both unchanged.
  if (t > 56 || w > 56) return io_fail(IoErrorKind::InvalidInput, "block addresses beyond what the index can store");
  zudizid::common::append_le<uint64_t>(metas_, packed_.size());
  zudizid::common::append_le<uint64_t>(metas_, a0.start);
  zudizid::common::append_le<uint64_t>(metas_, a0.first_ordinal);
  zudizid::common::append_le<uint32_t>(metas_, s);
  zudizid::common::append_le<uint32_t>(metas_, o);
  metas_.push_back(static_cast<uint8_t>(w));
  metas_.push_back(static_cast<uint8_t>(t));
  zudizid::common::append_le<uint16_t>(metas_, static_cast<uint16_t>(n - 1));
  bitpacker::BitPacker packer;
  uint64_t tb = uint64_t{1} << (t - 1);
  uint64_t wb = uint64_t{1} << (w - 1);
  for (uint64_t x = 1; x < n; ++x) {
    packer.write(starts[x - 1].y - x * s + tb, static_cast<uint8_t>(t), packed_);
    packer.write(ords[x - 1].y - x * o + wb, static_cast<uint8_t>(w), packed_);
  }
  packer.write(starts.back().y - n * s + tb, static_cast<uint8_t>(t), packed_);
  packer.close(packed_);
  pending_.clear();
  return {};
}

IoResult<void> BlockAddrStoreWriter::serialize(std::vector<uint8_t>& out) {
  if (auto r = flush_block(); !r) return r;
  zudizid::common::append_le<uint64_t>(out, metas_.size());
  out.insert(out.end(), metas_.begin(), metas_.end());
  out.insert(out.end(), packed_.begin(), packed_.end());
  return {};
}

IoResult<BlockAddrStore> BlockAddrStore::open(OwnedBytes bytes) {
  std::span<const uint8_t> in = bytes.as_bytes();
  if (in.size() < 8) return std::unexpected(corruption());
  uint64_t meta_len = zudizid::common::load_le<uint64_t>(in.data());
  if (meta_len > in.size() - 8 || meta_len % 36 != 0) return std::unexpected(corruption());
  BlockAddrStore store;
  store.packed_ = bytes.sub_range(8 + meta_len, bytes.len());
  const uint8_t* p = in.data() + 8;
  for (uint64_t i = 0; i < meta_len / 36; ++i, p += 36) {
    using zudizid::common::load_le;
    Meta m{load_le<uint64_t>(p),      load_le<uint64_t>(p + 8), load_le<uint64_t>(p + 16),
           load_le<uint32_t>(p + 24), load_le<uint32_t>(p + 28), p[32], p[33],
           uint32_t{load_le<uint16_t>(p + 34)} + 1};
    if (m.start_bits == 0 || m.start_bits > 56 || m.ord_bits == 0 || m.ord_bits > 56) {
      return std::unexpected(corruption());
    }
    uint64_t bits = (m.num_blocks - 1) * (uint64_t{m.start_bits} + m.ord_bits) + m.start_bits;
    // Subtracting the offset only after it is known to fit keeps the comparison from wrapping.
    if (m.offset > store.packed_.len() || (bits + 7) / 8 > store.packed_.len() - m.offset) {
      return std::unexpected(corruption());
    }
    store.metas_.push_back(m);
    store.num_blocks_ += m.num_blocks;
  }
  return store;
}

// Finding the group by division requires every group but the last to hold 128 blocks: block 130 is
// entry 2 of group 1.
std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  uint64_t g = block / BlockAddrStoreWriter::kGroupSize;
  uint64_t x = block % BlockAddrStoreWriter::kGroupSize;
  if (g >= metas_.size()) return std::nullopt;
  const Meta& m = metas_[g];
  if (x >= m.num_blocks) return std::nullopt;
  std::span<const uint8_t> data = packed_.as_bytes().subspan(m.offset);
  const uint64_t tb = uint64_t{1} << (m.start_bits - 1);
  const uint64_t wb = uint64_t{1} << (m.ord_bits - 1);
  const uint64_t stride = uint64_t{m.start_bits} + m.ord_bits;
  BlockAddr addr;
  if (x == 0) {
    addr.start = m.start;
    addr.first_ordinal = m.first_ordinal;
  } else {
    uint64_t bit = (x - 1) * stride;
    addr.start = m.start + x * m.start_slope + read_bits(data, bit, m.start_bits) - tb;
    addr.first_ordinal = m.first_ordinal + x * m.ord_slope + read_bits(data, bit + m.start_bits, m.ord_bits) - wb;
  }
  // The next start follows this block's pair in the stream; for the last block the same position
  // holds the group's end.
  addr.end = m.start + (x + 1) * m.start_slope + read_bits(data, x * stride, m.start_bits) - tb;
  return addr;
}

}  // namespace fendral::sstable
