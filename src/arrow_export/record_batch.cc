/*
 * Builds columns in Arrow's memory layout, either row by row with ColumnBuilder or by joining
 * finished pieces with join_columns. A builder's append methods keep data, validity and length in
 * step, and finish gives the column away. Bitmaps are least significant bit first, and a column
 * without nulls has an empty validity bitmap, a form the join has to recognise in its pieces.
 */
#include "arrow_export/record_batch.h"

#include <fmt/format.h>

#include <cstring>

namespace zudizid::arrow_export {

namespace {

// Works only for consecutive indexes from 0, since a byte is added at each multiple of 8. Index 10
// lands in bit 2 of the second byte.
void set_bit(std::vector<uint8_t>& bitmap, int64_t index, bool value) {
  if (index % 8 == 0) bitmap.push_back(0);
  if (value) bitmap.back() |= static_cast<uint8_t>(1u << (index % 8));
}

std::string text_limit_error(int64_t max_text_bytes) {
  return fmt::format("Utf8 column would hold more than {} bytes of text", max_text_bytes);
}

// Copies bits [0, n) of `from` to bits [at, at + n) of `to` (zero there).
void copy_bits(uint8_t* to, int64_t at, const uint8_t* from, int64_t n) {
  if (at % 8 == 0) {
    std::memcpy(to + at / 8, from, static_cast<size_t>((n + 7) / 8));
    // For n = 11 two bytes are copied and the second is masked with 0b111. Stray bits left there
    // would mix with the next piece, which is ORed into the same byte.
    if (n % 8 != 0) to[(at + n) / 8] &= static_cast<uint8_t>((1u << (n % 8)) - 1);  // bits past n stay zero
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if ((from[i / 8] >> (i % 8)) & 1) to[(at + i) / 8] |= static_cast<uint8_t>(1u << ((at + i) % 8));
  }
}

// Sets bits [at, at + n) of `to`.
void set_bits(uint8_t* to, int64_t at, int64_t n) {
  // Single bits up to a byte boundary, whole bytes, then the rest: at = 3, n = 15 sets bits 3 to
  // 7, byte 1, and bits 16 and 17.
  int64_t i = at;
  const int64_t end = at + n;
  for (; i < end && i % 8 != 0; ++i) to[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  if (const int64_t whole = (end - i) / 8; whole > 0) {
    std::memset(to + i / 8, 0xFF, static_cast<size_t>(whole));
    i += whole * 8;
  }
  for (; i < end; ++i) to[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
}

}  // namespace

ColumnBuilder::ColumnBuilder(ArrowType type, size_t expected_rows, int64_t max_text_bytes)
    : max_text_bytes_(max_text_bytes) {
  column_.type = type;
  column_.validity.reserve((expected_rows + 7) / 8);
  switch (type) {
    case ArrowType::Utf8:
      column_.offsets.reserve(expected_rows + 1);
      // There is one offset more than there are rows: row i's text runs from offsets[i] to
      // offsets[i + 1].
      column_.offsets.push_back(0);
      break;
    case ArrowType::Int64:
    case ArrowType::Float64:
      column_.data.reserve(expected_rows * 8);
      break;
    case ArrowType::Bool:
      column_.data.reserve((expected_rows + 7) / 8);
      break;
  }
}

// The validity bitmap is kept for every row and dropped at finish when no
// row was null, so a column without nulls carries no validity buffer.
void ColumnBuilder::push_validity(bool valid) {
  // Uses length as the index of the new row, so callers must raise length only after this call.
  set_bit(column_.validity, column_.length, valid);
  if (!valid) ++column_.null_count;
}

void ColumnBuilder::push_fixed(const void* bytes) {
  column_.data.append(static_cast<const char*>(bytes), 8);
}

void ColumnBuilder::append_null() {
  switch (column_.type) {
    case ArrowType::Utf8:
      // Repeating the last offset gives the null row an empty text.
      column_.offsets.push_back(column_.offsets.back());
      break;
    case ArrowType::Int64:
    case ArrowType::Float64:
      // A null still takes its 8 bytes, so row i stays at byte 8 * i.
      column_.data.append(8, '\0');
      break;
    case ArrowType::Bool: {
      if (column_.length % 8 == 0) column_.data.push_back('\0');
      break;
    }
  }
  push_validity(false);
  ++column_.length;
}

void ColumnBuilder::append_int(int64_t value) {
  push_fixed(&value);
  push_validity(true);
  ++column_.length;
}

void ColumnBuilder::append_float(double value) {
  push_fixed(&value);
  push_validity(true);
  ++column_.length;
}

void ColumnBuilder::append_bool(bool value) {
  if (column_.length % 8 == 0) column_.data.push_back('\0');
  if (value) column_.data.back() = static_cast<char>(column_.data.back() | (1 << (column_.length % 8)));
  push_validity(true);
  ++column_.length;
}

std::expected<void, std::string> ColumnBuilder::append_text(std::string_view text) {
  const int64_t used = column_.offsets.back();
  // Checked before anything is appended, so a refused text leaves the column as it was. With a
  // limit of 10 and 8 bytes used, 2 more fit and 3 do not.
  if (static_cast<int64_t>(text.size()) > max_text_bytes_ - used) {
    return std::unexpected(text_limit_error(max_text_bytes_));
  }
  column_.data.append(text);
  column_.offsets.push_back(static_cast<int32_t>(used + static_cast<int64_t>(text.size())));
  push_validity(true);
  ++column_.length;
  return {};
}

Column ColumnBuilder::finish() && {
  if (column_.null_count == 0) column_.validity.clear();
  return std::move(column_);
}

std::expected<Column, std::string> join_columns(ArrowType type, std::span<const ColumnPiece> pieces,
                                                int64_t max_text_bytes) {
  Column out;
  out.type = type;
  int64_t text = 0;
  for (const ColumnPiece& piece : pieces) {
    out.length += piece.length;
    // A piece without a column stands for that many null rows.
    out.null_count += piece.column ? piece.column->null_count : piece.length;
    if (piece.column && type == ArrowType::Utf8) text += static_cast<int64_t>(piece.column->data.size());
  }
  // The total is checked before the offsets are computed, as they are narrowed to 32 bits.
  if (text > max_text_bytes) return std::unexpected(text_limit_error(max_text_bytes));

  const size_t bitmap_bytes = static_cast<size_t>((out.length + 7) / 8);
  switch (type) {
    case ArrowType::Utf8: {
      out.offsets.resize(static_cast<size_t>(out.length) + 1);
      out.data.reserve(static_cast<size_t>(text));
      int32_t* at = out.offsets.data() + 1;
      for (const ColumnPiece& piece : pieces) {
        const auto base = static_cast<int32_t>(out.data.size());
        if (piece.column) {
          const std::vector<int32_t>& offsets = piece.column->offsets;
          // Each piece's offsets start at 0 and are shifted by the text already joined: 0, 3, 5
          // followed by 0, 2 becomes 0, 3, 5, 7.
          for (int64_t i = 1; i <= piece.length; ++i) *at++ = base + offsets[static_cast<size_t>(i)];
          out.data.append(piece.column->data);
        } else {
          at = std::fill_n(at, piece.length, base);
        }
      }
      break;
    }
    case ArrowType::Int64:
    case ArrowType::Float64:
      out.data.reserve(static_cast<size_t>(out.length) * 8);
      for (const ColumnPiece& piece : pieces) {
        if (piece.column) {
          out.data.append(piece.column->data);
        } else {
          out.data.append(static_cast<size_t>(piece.length) * 8, '\0');
        }
      }
      break;
    case ArrowType::Bool: {
      // Starts zeroed because copy_bits may only OR bits in, and because pieces without a column
      // are skipped.
      out.data.assign(bitmap_bytes, '\0');
      int64_t at = 0;
      for (const ColumnPiece& piece : pieces) {
        if (piece.column) {
          copy_bits(reinterpret_cast<uint8_t*>(out.data.data()), at,
                    reinterpret_cast<const uint8_t*>(piece.column->data.data()), piece.length);
        }
        at += piece.length;
      }
      break;
    }
  }
  if (out.null_count > 0) {
    out.validity.assign(bitmap_bytes, 0);
    int64_t at = 0;
    for (const ColumnPiece& piece : pieces) {
      // An empty bitmap means the piece has no nulls, so its rows are marked valid here. Rows of a
      // piece without a column keep their zero bits and stay null.
      if (piece.column && piece.column->validity.empty()) {
        set_bits(out.validity.data(), at, piece.length);
      } else if (piece.column) {
        copy_bits(out.validity.data(), at, piece.column->validity.data(), piece.length);
      }
      at += piece.length;
    }
  }
  return out;
}

}  // namespace zudizid::arrow_export
