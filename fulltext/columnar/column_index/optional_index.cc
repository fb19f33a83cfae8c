/*
 * Stores which documents of a column have a value and converts between document ids and their
 * ranks. Documents are split into blocks of kBlockRows; a block with few entries is a sorted list
 * of 16-bit positions, a fuller one a bitmap with running counts. serialize() writes the block
 * data, then one entry per non-empty block, then the entry count, so open() works from the end. It
 * builds a table with every block, empty ones included, which rank, rank_if_exists and the select
 * cursor index directly.
 */
#include "fulltext/columnar/column_index/optional_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/le_bytes.h"
#include "fulltext/common/vint.h"

namespace fendral::columnar {

namespace {

IoError corrupt(const char* what) { return IoError(IoErrorKind::InvalidData, what); }

}  // namespace

IoResult<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
  if (bytes.len() < 2) return std::unexpected(corrupt("Optional index shorter than its block count"));
  const uint16_t n = zudizid::common::load_le<uint16_t>(bytes.data() + bytes.len() - 2);
  std::span<const uint8_t> in = bytes.as_bytes().first(bytes.len() - 2);
  auto num_rows = vint::read_u64(in);
  if (!num_rows) return std::unexpected(num_rows.error());
  if (*num_rows > UINT32_MAX) return std::unexpected(corrupt("Optional index row count beyond 32 bits"));
  // Checked before the subtraction below, which would otherwise wrap.
  if (in.size() < 4 * size_t{n}) return std::unexpected(corrupt("Optional index block entries beyond its bytes"));
  // Reading the row count shortened in, so the difference is the length of that varint. With 21
  // bytes in all, a 1-byte row count and n = 2, the data starts at byte 1 and has 10 bytes,
  // followed by 8 bytes of entries.
  const size_t data_start = bytes.len() - 2 - in.size();
  const size_t data_len = in.size() - 4 * size_t{n};
  const uint8_t* entries = in.data() + data_len;
  const uint64_t num_blocks = (*num_rows + kBlockRows - 1) / kBlockRows;
  auto blocks = std::make_shared<std::vector<BlockInfo>>();
  blocks->reserve(num_blocks);
  uint64_t rows = 0;
  uint64_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t e = zudizid::common::load_le<uint32_t>(entries + 4 * i);
    // The low half is the block number and the high half the count minus one, so that 65536 fits:
    // 0x00040002 is block 2 with 5 documents.
    uint32_t id = e & 0xFFFF;
    uint32_t count = (e >> 16) + 1;
    // The table's size is one past the last block added, so this refuses repeated and descending
    // blocks. Skipped blocks are then filled in with a count of 0, which keeps the position in the
    // table equal to the block number.
    if (id < blocks->size() || id >= num_blocks) return std::unexpected(corrupt("Optional index block out of order"));
    while (blocks->size() < id) blocks->push_back(BlockInfo{false, 0, static_cast<uint32_t>(rows), static_cast<uint32_t>(offset)});
    bool dense = count >= kDenseThreshold;
    uint64_t size = dense ? kDenseBlockBytes : 2 * uint64_t{count};
    // Lookups load from the block data without a check of their own and depend on this one.
    if (offset + size > data_len) return std::unexpected(corrupt("Optional index block data beyond its bytes"));
    blocks->push_back(BlockInfo{dense, count, static_cast<uint32_t>(rows), static_cast<uint32_t>(offset)});
    rows += count;
    offset += size;
  }
  if (rows > UINT32_MAX) return std::unexpected(corrupt("Optional index row count beyond 32 bits"));
  while (blocks->size() < num_blocks) blocks->push_back(BlockInfo{false, 0, static_cast<uint32_t>(rows), static_cast<uint32_t>(offset)});
  OptionalIndex idx;
  idx.data_ = bytes.sub_range(data_start, data_start + data_len);
  idx.blocks_ = std::move(blocks);
  idx.num_rows_ = static_cast<uint32_t>(*num_rows);
  idx.num_non_null_rows_ = static_cast<uint32_t>(rows);
  return idx;
}

uint32_t OptionalIndex::rank(uint32_t doc) const {
  // Past the last document the rank is the total, so num_rows_ works as the end of a range.
  if (doc >= num_rows_) return num_non_null_rows_;
  const BlockInfo& b = (*blocks_)[doc / kBlockRows];
  const uint32_t p = doc % kBlockRows;
  const uint8_t* d = block_data(b);
  if (!b.dense) {
    // Finds the first stored position not below p, which is also the rank of a document that has
    // no value. With positions 3, 8, 20, p = 8 gives 1 and p = 9 gives 2. An empty block skips the
    // loop.
    uint32_t lo = 0;
    uint32_t hi = b.count;
    while (lo < hi) {
      uint32_t mid = (lo + hi) / 2;
      if (zudizid::common::load_le<uint16_t>(d + 2 * mid) < p) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return b.rows_before + lo;
  }
  // A group is 10 bytes: a 64-bit bitmap, then the number of set bits in the block's earlier
  // groups. For p = 130 it is group 2 at byte 20, and the mask keeps bits 0 and 1, those below bit
  // 2.
  const uint8_t* g = d + 10 * (p / 64);
  uint64_t bits = zudizid::common::load_le<uint64_t>(g);
  uint64_t below = bits & ((uint64_t{1} << (p % 64)) - 1);
  return b.rows_before + zudizid::common::load_le<uint16_t>(g + 8) + static_cast<uint32_t>(std::popcount(below));
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t doc) const {
  if (doc / kBlockRows >= blocks_->size() || doc >= num_rows_) return std::nullopt;
  const BlockInfo& b = (*blocks_)[doc / kBlockRows];
  const uint32_t p = doc % kBlockRows;
  const uint8_t* d = block_data(b);
  if (!b.dense) {
    // In a sparse block rank only gives the place where doc would be, so the position there must
    // be compared. k equals the count when all positions are smaller, and reading there would
    // leave the block.
    uint32_t r = rank(doc);
    uint32_t k = r - b.rows_before;
    if (k < b.count && zudizid::common::load_le<uint16_t>(d + 2 * k) == p) return r;
    return std::nullopt;
  }
  const uint8_t* g = d + 10 * (p / 64);
  if (!((zudizid::common::load_le<uint64_t>(g) >> (p % 64)) & 1)) return std::nullopt;
  return rank(doc);
}

// The cursor remembers its block and group and only moves forward, so one cursor must be given
// ascending rows.
uint32_t OptionalIndex::SelectCursor::select(uint32_t row) {
  const auto& blocks = *index_->blocks_;
  if (blocks.empty()) return 0;
  if (row >= next_block_rank_) {
    // Empty blocks share rows_before with their successor and are passed over. With 0, 5, 5, 9,
    // row 5 lands in block 2, since block 1 is empty.
    size_t b = block_;
    while (b + 1 < blocks.size() && blocks[b + 1].rows_before <= row) ++b;
    block_ = b;
    next_block_rank_ = b + 1 < blocks.size() ? blocks[b + 1].rows_before : UINT32_MAX;
    if (next_block_rank_ <= row) next_block_rank_ = uint64_t{UINT32_MAX} + 1;  // the last rows
    // Groups are numbered within a block, so the search restarts with each new one.
    group_ = 0;
  }
  const BlockInfo& blk = blocks[block_];
  const uint32_t base = static_cast<uint32_t>(block_) * kBlockRows;
  const uint32_t k = row - blk.rows_before;
  const uint8_t* d = index_->block_data(blk);
  if (!blk.dense) {
    if (k >= blk.count) return base;  // beyond the index: a caller's error
    return base + zudizid::common::load_le<uint16_t>(d + 2 * k);
  }
  while (group_ + 1 < 1024 && zudizid::common::load_le<uint16_t>(d + 10 * (group_ + 1) + 8) <= k) ++group_;
  const uint8_t* g = d + 10 * group_;
  uint64_t bits = zudizid::common::load_le<uint64_t>(g);
  // Each step clears the lowest set bit, and the lowest one left is the answer. For bits 0b10110,
  // an earlier count of 7 and k = 9, two bits go and bit 4 remains.
  for (uint32_t skip = k - zudizid::common::load_le<uint16_t>(g + 8); skip > 0 && bits; --skip) bits &= bits - 1;
  return base + 64 * group_ + (bits ? static_cast<uint32_t>(std::countr_zero(bits)) : 0);
}

// docs must deliver ascending ids without repeats: the position lists are searched by halving, and
// a block's count is the number of ids received.
void OptionalIndex::serialize(uint32_t num_rows,
                              const std::function<void(const std::function<void(uint32_t)>&)>& docs,
                              std::vector<uint8_t>& out) {
  vint::append(out, num_rows);
  std::vector<uint32_t> entries;
  std::vector<uint16_t> positions;
  // No block has this number, so the first document always opens a block.
  uint32_t current = UINT32_MAX;
  auto flush = [&] {
    if (positions.empty()) return;
    // No flag for the form is stored; open() derives it from the count, so both must use the same
    // threshold.
    if (positions.size() >= kDenseThreshold) {
      uint64_t groups[1024] = {0};
      for (uint16_t p : positions) groups[p / 64] |= uint64_t{1} << (p % 64);
      // The count fits 16 bits: before the last group there are at most 1023 * 64 = 65472 set
      // bits.
      uint32_t before = 0;
      for (uint64_t g : groups) {
        zudizid::common::append_le<uint64_t>(out, g);
        zudizid::common::append_le<uint16_t>(out, static_cast<uint16_t>(before));
        before += static_cast<uint32_t>(std::popcount(g));
      }
    } else {
      for (uint16_t p : positions) zudizid::common::append_le<uint16_t>(out, p);
    }
    entries.push_back(((static_cast<uint32_t>(positions.size()) - 1) << 16) | current);
    positions.clear();
  };
  docs([&](uint32_t doc) {
    uint32_t block = doc / kBlockRows;
    if (block != current) {
      flush();
      current = block;
    }
    positions.push_back(static_cast<uint16_t>(doc % kBlockRows));
  });
  // The last block has no successor whose first document would flush it.
  flush();
  for (uint32_t e : entries) zudizid::common::append_le<uint32_t>(out, e);
  zudizid::common::append_le<uint16_t>(out, static_cast<uint16_t>(entries.size()));
}

}  // namespace fendral::columnar
