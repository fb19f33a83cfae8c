/*
 * Opens an sstable from its footer, then answers point lookups and range scans by decoding only
 * the blocks the index selects. Both paths take a starting block and its first ordinal from the
 * index, then count keys one by one to learn the current ordinal. They stop early or skip keys on
 * the strength of ascending byte order, so keys must be sorted across the whole sstable.
 */
#include "fulltext/sstable/dictionary.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/le_bytes.h"

namespace fendral::sstable {

namespace {

bool less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

IoResult<Dictionary> Dictionary::open(OwnedBytes bytes, ValueKind kind) {
  if (bytes.len() < 20) return io_fail(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  // The fixed 20-byte footer is u64 index offset, u64 key count, u32 version.
  const uint8_t* footer = bytes.data() + bytes.len() - 20;
  const uint64_t index_offset = zudizid::common::load_le<uint64_t>(footer);
  const uint64_t num_terms = zudizid::common::load_le<uint64_t>(footer + 8);
  const uint32_t version = zudizid::common::load_le<uint32_t>(footer + 16);
  if (version != 2 && version != 3) {
    return io_fail(IoErrorKind::Other, "Unsupported sstable version, expected one of [2, 3], found " +
                                           std::to_string(version));
  }
  uint64_t body = bytes.len() - 20;
  if (index_offset > body) return io_fail(IoErrorKind::InvalidData, "SSTable corruption");
  auto index = SSTableIndex::open(bytes.sub_range(index_offset, body), version, index_offset);
  if (!index) return std::unexpected(index.error());
  Dictionary d;
  d.data_ = bytes.sub_range(0, index_offset);
  d.index_ = std::make_shared<const SSTableIndex>(std::move(*index));
  d.kind_ = kind;
  d.num_terms_ = num_terms;
  return d;
}

Dictionary Dictionary::empty(ValueKind kind) {
  Dictionary d;
  d.kind_ = kind;
  // Eight zero bytes are the index's one-block form, so this open cannot fail; the block spans [0,
  // 0) and every lookup ends as not found with ordinal 0.
  d.index_ = std::make_shared<const SSTableIndex>(*SSTableIndex::open(OwnedBytes::copy_of(std::vector<uint8_t>(8, 0)), 3, 0));
  return d;
}

IoResult<Dictionary::Lookup> Dictionary::lookup(std::span<const uint8_t> key) const {
  auto block = index_->get_block_with_key(key);
  if (!block) return std::unexpected(block.error());
  if (!*block) return Lookup{false, UINT64_MAX};
  const BlockAddr addr = **block;
  BlockReader reader(data_.as_bytes().subspan(addr.start, addr.end - addr.start));
  BlockCursor cursor;
  uint64_t ord = addr.first_ordinal;
  while (true) {
    auto more = reader.read_block();
    if (!more) return std::unexpected(more.error());
    // The key sorts after the block's last key but not after its separator, so ord has already
    // reached the next block's first ordinal: a block holding 100 to 149 gives 150. In the
    // one-block form, a key past the last one gets the key count here.
    if (!*more) return Lookup{false, ord};
    if (auto r = cursor.reset(reader.content(), kind_); !r) return std::unexpected(r.error());
    while (true) {
      auto next = cursor.next();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      // The first key not below the target settles the search: it is either the match or the
      // target's successor.
      if (!less(cursor.key(), key)) {
        return Lookup{std::ranges::equal(cursor.key(), key), ord};
      }
      ++ord;
    }
  }
}

IoResult<std::optional<uint64_t>> Dictionary::term_ord(std::span<const uint8_t> key) const {
  auto l = lookup(key);
  if (!l) return std::unexpected(l.error());
  if (!l->found) return std::optional<uint64_t>();
  return std::optional<uint64_t>(l->ord);
}

IoResult<Streamer> Dictionary::stream_range(const Bound& lower, const Bound& upper) const {
  uint64_t start = 0;
  uint64_t end = data_.len();
  uint64_t first_ord = 0;
  if (lower.kind != Bound::Kind::Unbounded) {
    auto b = index_->get_block_with_key(lower.key);
    if (!b) return std::unexpected(b.error());
    if (!*b) {
      // No key can reach the lower bound, so the stream covers no bytes.
      start = end;
    } else {
      start = (*b)->start;
      first_ord = (*b)->first_ordinal;
    }
  }
  if (upper.kind != Bound::Kind::Unbounded && start < end) {
    auto b = index_->get_block_with_key(upper.key);
    if (!b) return std::unexpected(b.error());
    // An upper bound in an earlier block than the lower one would put end before start; max turns
    // that into an empty range. When no block is found, end stays at the end of the data.
    if (*b) end = std::max(start, (*b)->end);
  }
  return Streamer(data_.sub_range(start, end), kind_, first_ord, lower, upper);
}

IoResult<bool> Streamer::advance() {
  while (!done_) {
    if (!in_block_) {
      auto more = reader_.read_block();
      if (!more) {
        done_ = true;
        return std::unexpected(more.error());
      }
      if (!*more) break;
      if (auto r = cursor_.reset(reader_.content(), kind_); !r) {
        done_ = true;
        return std::unexpected(r.error());
      }
      in_block_ = true;
    }
    auto next = cursor_.next();
    if (!next) {
      // Errors also set done_, so a later call returns false instead of decoding on from a broken
      // position.
      done_ = true;
      return std::unexpected(next.error());
    }
    if (!*next) {
      in_block_ = false;
      continue;
    }
    // Counted before the bounds are tested, since skipped keys use up ordinals too. ord_ begins
    // one below the first ordinal, wrapping when that is 0, and this step brings it back.
    ++ord_;
    std::span<const uint8_t> k = cursor_.key();
    if (lower_.kind != Bound::Kind::Unbounded) {
      bool below = lower_.kind == Bound::Kind::Included ? less(k, lower_.key) : !less(lower_.key, k);
      if (below) continue;
      // Keys ascend, so once one passes the lower bound the rest do too and the comparison can be
      // dropped.
      lower_ = Bound::unbounded();
    }
    if (upper_.exceeded_by(k)) break;
    return true;
  }
  done_ = true;
  return false;
}

}  // namespace fendral::sstable
