/*
 * Drives the writing of one field: for each term it puts the key into the dictionary, buffers the
 * term's documents, and on closing the term writes the encoded bytes out and records where they
 * landed. current_ carries that record from new_term through write_doc to close_term, where it
 * becomes the dictionary value. The byte ranges come from the counting writers, so whatever
 * reaches the postings or positions section has to pass through them. A term has to be closed
 * before the next one starts, and close() comes last.
 */
#include "fulltext/postings/field_serializer.h"

#include <cstring>

#include "common/le_bytes.h"
#include "fulltext/postings/postings_serializer.h"

namespace fendral::postings {

// Defined here because the header only forward-declares PostingsSerializer and PositionsWriter,
// and unique_ptr needs the complete types to delete them.
FieldSerializer::~FieldSerializer() = default;

Result<std::unique_ptr<FieldSerializer>> FieldSerializer::create(uint64_t token_count,
                                                                 std::optional<fieldnorm::FieldNormReader> fieldnorms,
                                                                 RecordOption option, Write& terms, Write& postings,
                                                                 Write& positions) {
  std::unique_ptr<FieldSerializer> fs(new FieldSerializer());
  fs->postings_out_ = std::make_unique<CountingWriter>(&postings);
  fs->positions_out_ = std::make_unique<CountingWriter>(&positions);
  fs->terms_out_ = &terms;
  uint8_t header[8];
  zudizid::common::store_le<uint64_t>(header, token_count);
  auto w = fs->postings_out_->write_all(std::span<const uint8_t>(header, 8));
  if (!w) return fail(w.error());
  // Taken after the 8-byte token count, so postings ranges are relative to the byte behind it: the
  // first term starts at 0, not 8. Positions ranges use the raw count, as create writes nothing to
  // that section.
  fs->base_offset_ = fs->postings_out_->written_bytes();
  auto dict = termdict::TermDictionaryBuilder::create(&terms);
  if (!dict) return fail(dict.error());
  fs->dict_ = std::make_unique<termdict::TermDictionaryBuilder>(std::move(*dict));
  fs->postings_ = std::make_unique<PostingsSerializer>(std::move(fieldnorms), option);
  if (option == RecordOption::WithFreqsAndPositions) fs->positions_ = std::make_unique<PositionsWriter>();
  return fs;
}

Result<void> FieldSerializer::new_term(std::span<const uint8_t> term, uint32_t /*expected_docs*/, bool wants_freqs) {
  if (term_open_) contract_violation("Called new_term, while the previous term was not closed.");
  term_open_ = true;
  postings_->new_term(wants_freqs);
  current_ = termdict::TermInfo{};
  current_.postings_range.start = current_.postings_range.end = postings_out_->written_bytes() - base_offset_;
  current_.positions_range.start = current_.positions_range.end = positions_ ? positions_out_->written_bytes() : 0;
  auto inserted = dict_->insert_key(term);
  if (!inserted) return fail(IoError(IoErrorKind::Other, inserted.error().display()));
  return {};
}

void FieldSerializer::write_doc(uint32_t doc, uint32_t term_freq, std::span<const uint32_t> position_deltas) {
  // This count goes to PostingsSerializer::close_term, which uses it to decide whether skip data
  // is written, so it must grow once per document.
  ++current_.doc_freq;
  postings_->write_doc(doc, term_freq);
  if (positions_) {
    if (position_deltas.size() != term_freq) {
      contract_violation("assertion failed: term_freq == position_deltas.len()");
    }
    positions_->append_deltas(position_deltas);
  }
}

Result<void> FieldSerializer::close_term() {
  if (!term_open_) return {};
  auto r = postings_->close_term(current_.doc_freq, *postings_out_);
  if (!r) return fail(r.error());
  current_.postings_range.end = postings_out_->written_bytes() - base_offset_;
  if (positions_) {
    auto n = positions_->close_term(*positions_out_);
    if (!n) return fail(n.error());
    current_.positions_range.end = positions_out_->written_bytes();
  }
  dict_->insert_value(current_);
  term_open_ = false;
  return {};
}

Result<void> FieldSerializer::close() {
  auto r = close_term();
  if (!r) return r;
  if (positions_) {
    auto f = positions_out_->flush();
    if (!f) return fail(f.error());
  }
  auto f = postings_out_->flush();
  if (!f) return fail(f.error());
  auto d = dict_->finish();
  if (!d) return fail(d.error());
  uint8_t kind[4];
  uint32_t k = termdict::kDictionaryKindFst;
  zudizid::common::store_le<uint32_t>(kind, k);
  // Goes directly to the terms writer after finish(), so the kind word follows the dictionary's
  // own bytes.
  auto w = terms_out_->write_all(std::span<const uint8_t>(kind, 4));
  if (!w) return fail(w.error());
  return {};
}

}  // namespace fendral::postings
