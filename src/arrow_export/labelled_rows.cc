/*
 * Turns stored node records of one label into a columnar batch in two phases. While a record is
 * read, add_record stages its values in pending_ and moves them into the per-name cell lists only
 * after the label has matched. labelled_rows_to_arrow then fixes the column order from the kept
 * nodes, merges the scalar kinds seen for a name across parts, and fills the columns in parallel.
 * Text cells are offsets into the text_ of their own part, so a cell has to be read together with
 * the part it came from.
 */
#include "arrow_export/labelled_rows.h"

#include <fmt/format.h>

#include <bit>
#include <expected>
#include <optional>
#include <unordered_map>

#include "arrow_export/node_batches.h"
#include "arrow_export/property_text.h"
#include "common/parallel.h"
#include "storage/record_view.h"

namespace zudizid::arrow_export {

namespace {

using Kind = PropertyValue::Kind;
using Cell = LabelledRows::Cell;

// Appends `cell` to a property column of `builder`'s type; `scratch` holds
// the text of a scalar in a Utf8 column.
std::expected<void, std::string> append_cell(ColumnBuilder& builder, const Cell& cell, std::string_view texts,
                                             std::string& scratch) {
  switch (builder.type()) {
    case ArrowType::Utf8: {
      if (!is_scalar_kind(cell.kind) || cell.kind == Kind::String) {
        return builder.append_text(texts.substr(cell.bits, cell.size));
      }
      // Bool, Int and Float cells kept raw bits because the column type was not known while
      // reading. They become text only when the name turned out mixed: an Int 3 beside a String
      // elsewhere gives "3".
      scratch.clear();
      append_property_text(scratch, cell.kind == Kind::Bool  ? PropertyValue::boolean(cell.bits != 0)
                                    : cell.kind == Kind::Int ? PropertyValue::integer(std::bit_cast<int64_t>(cell.bits))
                                                             : PropertyValue::float64(std::bit_cast<double>(cell.bits)));
      return builder.append_text(scratch);
    }
    // In a typed column a cell of another kind can only be a non-scalar, since a second scalar
    // kind would have made the column Utf8. It shows as null.
    case ArrowType::Int64:
      if (cell.kind == Kind::Int) builder.append_int(std::bit_cast<int64_t>(cell.bits)); else builder.append_null();
      return {};
    case ArrowType::Float64:
      if (cell.kind == Kind::Float) builder.append_float(std::bit_cast<double>(cell.bits)); else builder.append_null();
      return {};
    case ArrowType::Bool:
      if (cell.kind == Kind::Bool) builder.append_bool(cell.bits != 0); else builder.append_null();
      return {};
  }
  return {};
}

}  // namespace

DbResult<void> LabelledRows::add_record(storage::NodeRecord record) {
  // The row this record gets if it is kept. A record left out does not grow ids_, so the next one
  // reuses the same number.
  const uint32_t row = static_cast<uint32_t>(ids_.size());
  const size_t text_before = text_.size();
  pending_.clear();
  size_t position = 0;
  Uuid id;
  auto read = record.visit(id, label_read_, [&](std::string_view name, PropertyValue&& value) {
    const uint32_t index = name_table_.index(name, position++);
    // names_ grows in step with name_table_, so a new name's index is exactly the current size.
    if (index == names_.size()) names_.emplace_back();
    Cell cell{.row = row, .kind = value.kind()};
    switch (value.kind()) {
      case Kind::Bool: cell.bits = value.as_bool() ? 1 : 0; break;
      case Kind::Int: cell.bits = std::bit_cast<uint64_t>(value.as_int()); break;
      case Kind::Float: cell.bits = std::bit_cast<uint64_t>(value.as_float()); break;
      default:  // a string, or the text a non-scalar shows in a Utf8 column
        // With 10 bytes already in text_, the string "abc" gives bits 10 and size 3.
        cell.bits = text_.size();
        append_property_text(text_, value);
        cell.size = text_.size() - cell.bits;
        break;
    }
    if (Name& n = names_[index]; n.last_row != row) {
      n.last_row = row;
      pending_.emplace_back(index, cell);
    } else {  // stored twice: the last value counts, as in a decoded map
      // The replaced cell's text, if it had one, stays in text_ with no cell pointing at it.
      for (auto& [pending_index, pending_cell] : pending_)
        if (pending_index == index) pending_cell = cell;
    }
  });
  if (!read || label_read_ != label_) {
    // The next record reuses this row number. Without the reset its names would look already
    // stored, the search in pending_ would find nothing, and its values would be lost.
    for (const auto& [index, cell] : pending_) names_[index].last_row = UINT32_MAX;
    text_.resize(text_before);
    return read;
  }
  bool meets_a_name = false;
  for (const auto& [index, cell] : pending_) {
    Name& n = names_[index];
    if (is_scalar_kind(cell.kind)) {
      // Only scalars count as a first meeting. A name seen so far just with, say, a List still has
      // scalar_kinds 0 and is met when its first scalar arrives.
      meets_a_name |= n.scalar_kinds == 0;
      n.scalar_kinds |= kind_bit(cell.kind);
    }
    // Rows rise strictly within a name's list, one cell per row at most; the column fill depends
    // on this.
    n.cells.push_back(cell);
  }
  if (meets_a_name) {
    auto node = record.node();
    if (!node) return std::unexpected(std::move(node.error()));
    first_meetings_.push_back({row, std::move(*node)});
  }
  ids_.push_back(id);
  return {};
}

DbResult<RecordBatch> labelled_rows_to_arrow(std::span<const LabelledRows> parts, int64_t max_text_bytes) {
  size_t rows = 0;
  for (const LabelledRows& part : parts) rows += part.rows();

  // Columns in the order scalar names are first met walking each record's
  // decoded map; only the records that met a name first in their part can
  // meet one first overall.
  struct PropertyColumn {
    std::string_view name;
    uint8_t kinds = 0;
    std::vector<const std::vector<Cell>*> cells;  // per part, null when the part lacks the name
  };
  std::vector<PropertyColumn> columns;
  std::unordered_map<std::string_view, size_t> column_of;
  for (const LabelledRows& part : parts) {
    for (const LabelledRows::FirstMeeting& meeting : part.first_meetings_) {
      for (const auto& [name, value] : meeting.node.properties) {
        // The earliest part wins: if part 0 meets a, b and part 1 meets c, a, the columns are a,
        // b, c.
        if (!is_scalar_kind(value.kind()) || column_of.contains(name)) continue;
        // The dereference relies on add_record having indexed the name when it visited this
        // record. The view stays valid because no names are added to the table here.
        const std::string_view kept = part.name_table_.name(*part.name_table_.find(name));
        column_of.emplace(kept, columns.size());
        columns.push_back({kept, 0, std::vector<const std::vector<Cell>*>(parts.size(), nullptr)});
      }
    }
  }
  for (size_t p = 0; p < parts.size(); ++p) {
    for (uint32_t n = 0; n < parts[p].names_.size(); ++n) {
      const LabelledRows::Name& name = parts[p].names_[n];
      auto it = column_of.find(parts[p].name_table_.name(n));
      if (it == column_of.end()) {
        // A name without a column is expected when it held only non-scalars or came from a record
        // left out. Scalar kinds without a column mean the kept nodes and the visited records
        // disagree.
        if (name.scalar_kinds != 0) {
          return std::unexpected(
              DbError::message(fmt::format("Missing property builder for '{}'", parts[p].name_table_.name(n))));
        }
        continue;
      }
      // Int in one part and Float in another leave two bits set, which makes the column Utf8 in
      // both.
      columns[it->second].kinds |= name.scalar_kinds;
      columns[it->second].cells[p] = &name.cells;
    }
  }

  RecordBatch batch;
  batch.fields = {{"id", ArrowType::Utf8, false}, {"label", ArrowType::Utf8, false}};
  for (const PropertyColumn& column : columns) {
    batch.fields.push_back({std::string(column.name), property_column_type(column.kinds), true});
  }

  // Each column in one pass over its cells, the columns in parallel.
  std::vector<std::expected<Column, std::string>> built(batch.fields.size());
  // Each task has its own builder and writes only built[c]; the parts and columns are shared but
  // only read.
  common::parallel_for(batch.fields.size(), [&](size_t c) {
    ColumnBuilder builder(batch.fields[c].type, rows, max_text_bytes);
    auto fill = [&]() -> std::expected<void, std::string> {
      std::string scratch;
      if (c == 0) {
        builder.reserve_text(kIdTextBytes * rows);
        for (const LabelledRows& part : parts) {
          for (const Uuid& id : part.ids_) {
            scratch.clear();
            id.append_to(scratch);
            if (auto ok = builder.append_text(scratch); !ok) return ok;
          }
        }
        return {};
      }
      if (c == 1) {
        const std::string_view label = parts.front().label_;
        builder.reserve_text(std::min<size_t>(label.size() * rows, static_cast<size_t>(max_text_bytes)));
        for (size_t r = 0; r < rows; ++r)
          if (auto ok = builder.append_text(label); !ok) return ok;
        return {};
      }
      const PropertyColumn& column = columns[c - 2];
      if (builder.type() == ArrowType::Utf8) {
        // Scalars kept as bits have size 0, so in a mixed column this is a lower estimate and the
        // buffer may still grow.
        size_t text = 0;
        for (const auto* cells : column.cells)
          if (cells) for (const Cell& cell : *cells) text += cell.size;
        builder.reserve_text(std::min<size_t>(text, static_cast<size_t>(max_text_bytes)));
      }
      for (size_t p = 0; p < parts.size(); ++p) {
        const std::vector<Cell>* cells = column.cells[p];
        // Cell rows are numbered within their part, so the walk restarts for each one. Cells at
        // rows 1 and 3 of a four-row part give null, cell, null, cell; a part without the name
        // gives only nulls.
        size_t next = 0;
        for (uint32_t r = 0; r < parts[p].rows(); ++r) {
          if (cells && next < cells->size() && (*cells)[next].row == r) {
            if (auto ok = append_cell(builder, (*cells)[next++], parts[p].text_, scratch); !ok) return ok;
          } else {
            builder.append_null();
          }
        }
      }
      return {};
    };
    if (auto ok = fill(); !ok) {
      built[c] = std::unexpected(std::move(ok.error()));
    } else {
      built[c] = std::move(builder).finish();
    }
  });
  // Errors are looked at in column order after the parallel work, so the one returned does not
  // depend on which task failed first.
  for (auto& column : built) {
    if (!column) return std::unexpected(DbError::message("Failed to create RecordBatch: " + column.error()));
    batch.columns.push_back(std::move(*column));
  }
  batch.num_rows = static_cast<int64_t>(rows);
  return batch;
}

}  // namespace zudizid::arrow_export
