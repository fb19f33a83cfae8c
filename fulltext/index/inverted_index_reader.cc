/*
 * Opens the term dictionary, postings and positions of one field and turns a term's dictionary
 * entry into readable postings. Opening checks the dictionary kind and strips the fixed-size
 * fields from the sub-files, so later reads work with offsets relative to the data alone. A caller
 * looks up a TermInfo in the dictionary and passes it back to the same reader, which checks its
 * ranges before reading any bytes. The members are not changed after construction.
 */
#include "fulltext/index/inverted_index_reader.h"

#include <cstring>
#include <string>

#include "common/le_bytes.h"

namespace fendral::index {

namespace {

FendralError short_read() { return IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Carries no path, since the reader is handed slices and does not know which file they came from.
FendralError corrupt(std::string what) { return FendralError::data_corruption(std::nullopt, std::move(what)); }

// The bytes of [range) within `file`, or DataCorruption when it leaves it.
Result<OwnedBytes> read_checked(const FileSlice& file, const termdict::ByteRange& range, const char* what) {
  // The range is half open, so an end equal to the length is valid. For a sub-file of 100 bytes,
  // 90..100 passes, while 90..101 and 50..40 are rejected.
  if (range.start > range.end || range.end > file.len()) {
    return fail(corrupt(std::string(what) + " range " + std::to_string(range.start) + ".." +
                        std::to_string(range.end) + " past its sub-file of " + std::to_string(file.len()) +
                        " bytes"));
  }
  auto bytes = file.read_range(range.start, range.end);
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

}  // namespace

Result<std::shared_ptr<const InvertedIndexReader>> InvertedIndexReader::open(const FileSlice& terms,
                                                                             const FileSlice& postings,
                                                                             const FileSlice& positions,
                                                                             schema::RecordOption option) {
  // Without this check the subtraction below would ask for a position before the start of the
  // slice.
  if (terms.len() < 4) return fail(short_read());
  auto kind_bytes = terms.read_range(terms.len() - 4, terms.len());
  if (!kind_bytes) return fail(kind_bytes.error());
  uint32_t kind = zudizid::common::load_le<uint32_t>(kind_bytes->data());
  if (kind == termdict::kDictionaryKindSstable) {
    return fail(IoError(IoErrorKind::Other, "Unsupported dictionary type, compiled Fendral with Fst, but got SSTable"));
  }
  if (kind != termdict::kDictionaryKindFst) {
    return fail(IoError(IoErrorKind::Other, "Unsupported dictionary type, found " + std::to_string(kind)));
  }
  // The kind is a trailer, so the dictionary is all that precedes it: of 1000 bytes, 996..1000 is
  // the kind and 0..996 the dictionary.
  auto dict = termdict::TermDictionary::open(terms.sub_slice(0, terms.len() - 4));
  if (!dict) return fail(dict.error());
  if (postings.len() < 8) return fail(short_read());
  auto header = postings.read_range(0, 8);
  if (!header) return fail(header.error());
  uint64_t tokens = zudizid::common::load_le<uint64_t>(header->data());
  // Skips the 8-byte token count, so postings ranges count from the end of that header: a range
  // starting at 0 begins at byte 8 of the sub-file. Positions have no header and are passed whole.
  return std::shared_ptr<const InvertedIndexReader>(
      new InvertedIndexReader(std::move(*dict), postings.suffix_from(8), positions, tokens, option));
}

std::shared_ptr<const InvertedIndexReader> InvertedIndexReader::empty(schema::RecordOption option) {
  return std::shared_ptr<const InvertedIndexReader>(
      new InvertedIndexReader(termdict::TermDictionary::empty(), FileSlice(), FileSlice(), 0, option));
}

// Passes both options on: record_option_ says how the field was written, `requested` what the
// caller wants of it.
Result<postings::BlockSegmentPostings> InvertedIndexReader::read_block_postings(const termdict::TermInfo& info,
                                                                                schema::RecordOption requested) const {
  auto bytes = read_checked(postings_, info.postings_range, "postings");
  if (!bytes) return fail(bytes.error());
  return postings::BlockSegmentPostings::open(info.doc_freq, std::move(*bytes), record_option_, requested);
}

Result<postings::SegmentPostings> InvertedIndexReader::read_postings(const termdict::TermInfo& info,
                                                                     schema::RecordOption requested) const {
  // Reduces the request to what the field recorded. Asking for positions on a field with only
  // Basic gives Basic, so the positions sub-file is not read and the result has no positions
  // reader, without an error.
  auto effective = postings::weaker(requested, record_option_);
  auto block = read_block_postings(info, effective);
  if (!block) return fail(block.error());
  std::optional<positions::PositionsReader> pos;
  if (effective == schema::RecordOption::WithFreqsAndPositions) {
    auto bytes = read_checked(positions_, info.positions_range, "positions");
    if (!bytes) return fail(bytes.error());
    auto reader = positions::PositionsReader::open(std::move(*bytes));
    if (!reader) return fail(reader.error());
    pos = std::move(*reader);
  }
  return postings::SegmentPostings(std::move(*block), std::move(pos));
}

}  // namespace fendral::index
