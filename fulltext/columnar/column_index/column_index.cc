/*
 * Translates between the documents of a column and the rows that hold their values. open() decodes
 * the kind byte and checks the parts against each other, and the lookups then rely on those
 * checks. For an optional column a row is the document's rank among those with values. A
 * multivalued column uses that rank, or in format 1 the document id itself, to index a list of
 * start offsets, where two neighbouring offsets bound one document's rows. rowids_to_docids goes
 * the other way.
 */
#include "fulltext/columnar/column_index/column_index.h"

#include <cstring>

#include "common/le_bytes.h"

namespace fendral::columnar {

IoResult<ColumnIndex> ColumnIndex::open(OwnedBytes bytes, uint32_t format_version) {
  if (bytes.is_empty()) {
    return io_fail(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer.");
  }
  const uint8_t kind = bytes.data()[0];
  OwnedBytes rest = bytes.sub_range(1, bytes.len());
  ColumnIndex c;
  switch (kind) {
    // A default ColumnIndex is already Full, and that kind has no further bytes.
    case 0:
      return c;
    case 1: {
      auto opt = OptionalIndex::open(std::move(rest));
      if (!opt) return std::unexpected(opt.error());
      c.kind_ = Kind::Optional;
      c.optional_ = std::make_shared<const OptionalIndex>(std::move(*opt));
      return c;
    }
    case 2: {
      c.kind_ = Kind::Multivalued;
      if (format_version == 1) {
        auto start = load_u64_based_column_values<uint32_t>(std::move(rest));
        if (!start) return std::unexpected(start.error());
        // Later code subtracts one from the number of offsets, so an empty list must be refused
        // here.
        if ((*start)->num_vals() == 0) return io_fail(IoErrorKind::InvalidData, "Multivalued index without offsets");
        c.multivalued_form_ = 1;
        c.start_index_ = std::move(*start);
        return c;
      }
      if (rest.len() < 4) return io_fail(IoErrorKind::InvalidData, "Multivalued index shorter than 4 bytes");
      // The length sits in the last 4 bytes, so parsing starts from the back. If rest has 54 bytes
      // and opt_len is 20, the optional index is bytes 0 to 19, the offsets 20 to 49 and the
      // length 50 to 53.
      uint32_t opt_len = zudizid::common::load_le<uint32_t>(rest.data() + rest.len() - 4);
      if (opt_len > rest.len() - 4) return io_fail(IoErrorKind::InvalidData, "Multivalued index length beyond its bytes");
      auto opt = OptionalIndex::open(rest.sub_range(0, opt_len));
      if (!opt) return std::unexpected(opt.error());
      auto start = load_u64_based_column_values<uint32_t>(rest.sub_range(opt_len, rest.len() - 4));
      if (!start) return std::unexpected(start.error());
      // With one offset per document plus the total, every rank k also has an offset k + 1. The
      // sum is in 64 bits so that a full 32-bit count does not wrap to 0.
      if ((*start)->num_vals() != uint64_t{opt->num_non_null_rows()} + 1) {
        return io_fail(IoErrorKind::InvalidData, "Multivalued index offsets do not match its documents");
      }
      c.multivalued_form_ = 2;
      c.optional_ = std::make_shared<const OptionalIndex>(std::move(*opt));
      c.start_index_ = std::move(*start);
      return c;
    }
    default:
      return io_fail(IoErrorKind::InvalidData, "Invalid data");
  }
}

IoResult<uint32_t> ColumnIndex::serialize(const ColumnIndexToWrite& index, std::vector<uint8_t>& out) {
  const size_t before = out.size();
  // The values of Cardinality are the kind bytes open() switches on.
  out.push_back(static_cast<uint8_t>(index.cardinality));
  if (index.cardinality == Cardinality::Optional) {
    OptionalIndex::serialize(index.num_rows, index.docs, out);
  } else if (index.cardinality == Cardinality::Multivalued) {
    const size_t opt_start = out.size();
    OptionalIndex::serialize(index.num_rows, index.docs, out);
    const uint32_t opt_len = static_cast<uint32_t>(out.size() - opt_start);
    // start_offsets must be set for a multivalued index. On failure the bytes appended so far stay
    // in out.
    if (auto r = serialize_u64_based_column_values(*index.start_offsets, kStartOffsetCodecs, out); !r) {
      return std::unexpected(r.error());
    }
    // Written last because open() looks for it at the end.
    zudizid::common::append_le<uint32_t>(out, opt_len);
  }
  return static_cast<uint32_t>(out.size() - before);
}

Cardinality ColumnIndex::cardinality() const {
  switch (kind_) {
    case Kind::Empty:
      return num_docs_ > 0 ? Cardinality::Optional : Cardinality::Full;
    case Kind::Full:
      return Cardinality::Full;
    case Kind::Optional:
      return Cardinality::Optional;
    case Kind::Multivalued:
      return Cardinality::Multivalued;
  }
  return Cardinality::Full;
}

uint32_t ColumnIndex::num_docs(uint32_t num_vals_if_full) const {
  switch (kind_) {
    case Kind::Empty:
      return num_docs_;
    case Kind::Full:
      return num_vals_if_full;
    case Kind::Optional:
      return optional_->num_rows();
    case Kind::Multivalued:
      // Format 1 stores an offset for every document plus the total, hence the minus one.
      return multivalued_form_ == 1 ? start_index_->num_vals() - 1 : optional_->num_rows();
  }
  return 0;
}

// open() lets no multivalued index through without offsets, so n - 1 does not wrap.
uint32_t ColumnIndex::start_val(uint32_t i) const {
  // Positions past the offsets (corrupt or foreign docs) read as the total.
  uint32_t n = start_index_->num_vals();
  return start_index_->get_val(i < n ? i : n - 1);
}

// rank counts the documents with values before its argument, so the ranks of both ends bound the
// rows. If documents 2, 5 and 7 have values, [3, 7) has ranks 1 and 2, which is row 1 in an
// optional column; with start offsets 0, 2, 3, 7 it is row 2 of a multivalued one.
std::pair<uint32_t, uint32_t> ColumnIndex::docid_range_to_rowids(uint32_t a, uint32_t b) const {
  switch (kind_) {
    case Kind::Empty:
      return {0, 0};
    case Kind::Full:
      return {a, b};
    case Kind::Optional:
      return {optional_->rank(a), optional_->rank(b)};
    case Kind::Multivalued:
      if (multivalued_form_ == 1) return {start_val(a), start_val(b)};
      return {start_val(optional_->rank(a)), start_val(optional_->rank(b))};
  }
  return {0, 0};
}

// A document without values gets the empty range {0, 0}, so callers must compare the two ends and
// not read the first as a row.
std::pair<uint32_t, uint32_t> ColumnIndex::value_row_range(uint32_t doc) const {
  switch (kind_) {
    case Kind::Empty:
      return {0, 0};
    case Kind::Full:
      return {doc, doc + 1};
    case Kind::Optional: {
      auto r = optional_->rank_if_exists(doc);
      if (!r) return {0, 0};
      return {*r, *r + 1};
    }
    case Kind::Multivalued: {
      uint32_t k;
      if (multivalued_form_ == 1) {
        // The last offset is the total and starts no document. The sum is in 64 bits so that the
        // largest doc does not wrap to 0.
        if (doc + uint64_t{1} >= start_index_->num_vals()) return {0, 0};
        k = doc;
      } else {
        auto r = optional_->rank_if_exists(doc);
        if (!r) return {0, 0};
        k = *r;
      }
      uint32_t s = start_val(k);
      uint32_t e = start_val(k + 1);
      // Offsets that decrease give an empty range instead of an end before its start.
      return {s, e < s ? s : e};
    }
  }
  return {0, 0};
}

void ColumnIndex::rowids_to_docids(uint32_t docid_start, std::vector<uint32_t>& rows) const {
  switch (kind_) {
    case Kind::Empty:
      rows.clear();
      return;
    case Kind::Full:
      return;
    case Kind::Optional: {
      auto cursor = optional_->select_cursor();
      // Each row belongs to a different document here, so nothing needs merging.
      for (uint32_t& r : rows) r = cursor.select(r);
      return;
    }
    case Kind::Multivalued: {
      const uint32_t n = start_index_->num_vals();
      // c is the current owner and only moves forward, so rows must be ascending and none may lie
      // before the rows of docid_start. In format 2 it is a rank, not yet a document id.
      uint32_t c = multivalued_form_ == 1 ? docid_start : optional_->rank(docid_start);
      size_t out = 0;
      // Works in place, as out never passes i. With offsets 0, 2, 3, 7 and rows 1, 2, 4, 6 the
      // owners are 0, 1, 2, 2; the repeat is dropped, and format 2 then maps 0, 1, 2 to documents.
      for (size_t i = 0; i < rows.size(); ++i) {
        while (c + uint64_t{1} < n && rows[i] >= start_index_->get_val(c + 1)) ++c;
        if (out == 0 || rows[out - 1] != c) rows[out++] = c;
      }
      rows.resize(out);
      if (multivalued_form_ == 2) {
        auto cursor = optional_->select_cursor();
        for (uint32_t& r : rows) r = cursor.select(r);
      }
      return;
    }
  }
}

}  // namespace fendral::columnar
