/*
 * Packs a field's term infos into blocks of 256 and reads one back by ordinal without decoding its
 * neighbours. Terms wait in pending_ until a full block becomes a fixed-size meta plus a run of
 * bit-packed entries; serialize flushes the remainder and joins header, metas and entries. On the
 * read side, open checks the header and splits the bytes, and get computes where the term's meta
 * and bits lie. Writer and reader share field order and widths, so flush_block and get must change
 * together.
 */
#include "fulltext/termdict/term_info_store.h"

#include <cstring>
#include <string>

#include "common/le_bytes.h"
#include "fulltext/bitpacker/bitpacker.h"

namespace fendral::termdict {

namespace {

uint32_t checked_u32_len(uint64_t len) {
  if (len > 0xFFFFFFFFull) contract_violation("assertion failed: num_bytes <= u32::MAX as usize");
  return static_cast<uint32_t>(len);
}

FendralError corrupt(std::string what) { return FendralError::data_corruption(std::nullopt, std::move(what)); }

}  // namespace

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  pending_.push_back(info);
  ++num_terms_;
  // Blocks are cut at exactly 256 terms because get divides the ordinal by that: 299 is block 1, k
  // 43. Only the last block may be shorter, so no term may be written after serialize.
  if (pending_.size() == kTermInfoBlockLen) flush_block();
}

void TermInfoStoreWriter::flush_block() {
  if (pending_.empty()) contract_violation("term info block flushed without terms");
  const TermInfo& first = pending_.front();
  const TermInfo& last = pending_.back();
  uint32_t max_doc_freq = 0;
  // The first term's doc_freq goes whole into the meta, so this width has to cover only the
  // others; a one-term block leaves the maximum at 0.
  for (size_t k = 1; k < pending_.size(); ++k) max_doc_freq = std::max(max_doc_freq, pending_[k].doc_freq);
  uint8_t doc_freq_bits = bitpacker::bits_needed(max_doc_freq);
  // Ranges do not go backwards, so the last end is the largest offset from the first start, and
  // one width fits all starts and the final end.
  uint8_t postings_bits = bitpacker::bits_needed(last.postings_range.end - first.postings_range.start);
  uint8_t positions_bits = bitpacker::bits_needed(last.positions_range.end - first.positions_range.start);

  // Taken before packing, so it is the byte offset where this block's entries begin. get loads the
  // meta fields from fixed offsets (8, 12, 20, 24, 32, 36), so these appends must keep their order
  // and sizes.
  zudizid::common::append_le<uint64_t>(metas_, entries_.size());
  zudizid::common::append_le<uint32_t>(metas_, first.doc_freq);
  zudizid::common::append_le<uint64_t>(metas_, first.postings_range.start);
  zudizid::common::append_le<uint32_t>(metas_, checked_u32_len(first.postings_range.len()));
  zudizid::common::append_le<uint64_t>(metas_, first.positions_range.start);
  zudizid::common::append_le<uint32_t>(metas_, checked_u32_len(first.positions_range.len()));
  metas_.push_back(doc_freq_bits);
  metas_.push_back(postings_bits);
  metas_.push_back(positions_bits);

  bitpacker::BitPacker packer;
  // Only starts are stored, since a term's end is read from the entry after it. Postings 100-130,
  // 130-150 and 150-190 pack as 30, 50 and the closing end 90.
  for (size_t k = 1; k < pending_.size(); ++k) {
    packer.write(pending_[k].postings_range.start - first.postings_range.start, postings_bits, entries_);
    packer.write(pending_[k].positions_range.start - first.positions_range.start, positions_bits, entries_);
    packer.write(pending_[k].doc_freq, doc_freq_bits, entries_);
  }
  // The closing pair sits where another entry's starts would be, so get finds the last term's ends
  // without a special case.
  packer.write(last.postings_range.end - first.postings_range.start, postings_bits, entries_);
  packer.write(last.positions_range.end - first.positions_range.start, positions_bits, entries_);
  packer.close(entries_);
  pending_.clear();
}

IoResult<uint64_t> TermInfoStoreWriter::serialize(Write& out) {
  if (!pending_.empty()) flush_block();
  std::vector<uint8_t> header;
  zudizid::common::append_le<uint64_t>(header, metas_.size());
  zudizid::common::append_le<uint64_t>(header, num_terms_);
  for (auto* part : {&header, &metas_, &entries_}) {
    auto w = out.write_all(std::span<const uint8_t>(*part));
    if (!w) return std::unexpected(w.error());
  }
  return 16 + metas_.size() + entries_.size();
}

Result<TermInfoStore> TermInfoStore::open(const OwnedBytes& bytes) {
  if (bytes.len() < 16) return fail(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
  uint64_t metas_len = zudizid::common::load_le<uint64_t>(bytes.data());
  uint64_t num_terms = zudizid::common::load_le<uint64_t>(bytes.data() + 8);
  uint64_t rest = bytes.len() - 16;
  // Compared with the remainder, because 16 + metas_len could wrap for a corrupt header.
  if (metas_len > rest) return fail(corrupt("term info store: block metas run past the store"));
  // Every block of 256 terms needs its meta; a count the metas cannot cover
  // is refused here so that lookups stay within them.
  uint64_t blocks = num_terms / kTermInfoBlockLen + (num_terms % kTermInfoBlockLen != 0);
  // Dividing the meta bytes avoids the overflow that multiplying a huge block count could cause.
  // 300 terms need 2 metas, 78 bytes.
  if (blocks > metas_len / kBlockMetaLen) return fail(corrupt("term info store: more terms than block metas"));
  TermInfoStore store;
  store.num_terms_ = num_terms;
  store.metas_ = bytes.sub_range(16, 16 + metas_len);
  store.entries_ = bytes.sub_range(16 + metas_len, bytes.len());
  return store;
}

Result<TermInfo> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_) return fail(corrupt("term ordinal " + std::to_string(ord) + " past the term info store"));
  uint64_t block = ord / kTermInfoBlockLen;
  uint64_t k = ord % kTermInfoBlockLen;
  if (metas_.len() < kBlockMetaLen || block > (metas_.len() - kBlockMetaLen) / kBlockMetaLen) {
    return fail(corrupt("Failed to deserialize terminfoblockmeta: block meta past the end"));
  }
  const uint8_t* m = metas_.data() + block * kBlockMetaLen;
  uint64_t offset = zudizid::common::load_le<uint64_t>(m);
  TermInfo ref;
  ref.doc_freq = zudizid::common::load_le<uint32_t>(m + 8);
  ref.postings_range.start = zudizid::common::load_le<uint64_t>(m + 12);
  ref.postings_range.end = ref.postings_range.start + zudizid::common::load_le<uint32_t>(m + 20);
  ref.positions_range.start = zudizid::common::load_le<uint64_t>(m + 24);
  ref.positions_range.end = ref.positions_range.start + zudizid::common::load_le<uint32_t>(m + 32);
  uint8_t doc_freq_bits = m[36], postings_bits = m[37], positions_bits = m[38];
  if (k == 0) return ref;
  // read_bits loads 8 bytes and shifts out up to 7 bits, which leaves at least 57; wider fields
  // could lose their top bits.
  if (doc_freq_bits > 56 || postings_bits > 56 || positions_bits > 56) {
    return fail(corrupt("term info block meta: bit width above 56"));
  }
  if (offset > entries_.len()) return fail(corrupt("term info block meta: entries offset past the store"));
  std::span<const uint8_t> data = entries_.as_bytes().subspan(offset);
  // Reads bit runs at arbitrary bit addresses; bytes past the data read as 0.
  auto read_bits = [&](uint64_t bit, uint8_t width) -> uint64_t {
    if (width == 0) return 0;
    uint64_t byte = bit / 8;
    uint64_t word = 0;
    if (byte < data.size()) std::memcpy(&word, data.data() + byte, std::min<uint64_t>(8, data.size() - byte));
    return (word >> (bit % 8)) & ((uint64_t{1} << width) - 1);
  };
  uint64_t entry = uint64_t{postings_bits} + positions_bits + doc_freq_bits;
  // The first entry belongs to term 1, hence k - 1. With postings 100-130, 130-150 and 150-190, k
  // = 2 reads 50 from its own entry and 90 from the following one, giving 150-190.
  uint64_t at = (k - 1) * entry, next = k * entry;
  TermInfo info;
  info.postings_range.start = ref.postings_range.start + read_bits(at, postings_bits);
  info.postings_range.end = ref.postings_range.start + read_bits(next, postings_bits);
  info.positions_range.start = ref.positions_range.start + read_bits(at + postings_bits, positions_bits);
  info.positions_range.end = ref.positions_range.start + read_bits(next + postings_bits, positions_bits);
  info.doc_freq = static_cast<uint32_t>(read_bits(at + postings_bits + positions_bits, doc_freq_bits));
  return info;
}

}  // namespace fendral::termdict
