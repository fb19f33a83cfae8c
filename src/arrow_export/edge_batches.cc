/*
 * Turns graph edges into Arrow record batches of four fixed columns followed by one nullable text
 * column per property name. Decoded edges go through edges_to_arrow, which first gathers the names
 * and then appends row by row. Stored records take a second path: EdgeRows::add_record collects
 * one range into its own columns under its own name numbering, and edge_rows_to_arrow finishes
 * those parts and joins them column by column. In both paths property columns are sorted by name,
 * so neither hash order nor the split into parts changes the column order.
 */
#include "arrow_export/edge_batches.h"

#include <algorithm>
#include <expected>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "arrow_export/edge_rows.h"
#include "arrow_export/node_batches.h"
#include "arrow_export/property_text.h"
#include "common/log.h"
#include "common/parallel.h"
#include "storage/record_view.h"

namespace zudizid::arrow_export {

namespace {

// The order is fixed by position elsewhere: builders 0 to 2 take the ids, 3 the edge type, and
// property columns start at 4.
std::vector<Field> fixed_edge_fields() {
  return {{"id", ArrowType::Utf8, false},
          {"source", ArrowType::Utf8, false},
          {"target", ArrowType::Utf8, false},
          {"edge_type", ArrowType::Utf8, false}};
}

}  // namespace

// Also the starting point of edge_rows_to_arrow, which keeps the fields and replaces the empty
// columns.
RecordBatch empty_edge_batch() {
  RecordBatch batch;
  batch.fields = fixed_edge_fields();
  for (size_t i = 0; i < batch.fields.size(); ++i) batch.columns.push_back(ColumnBuilder(ArrowType::Utf8).finish());
  return batch;
}

DbResult<RecordBatch> edges_to_arrow(std::span<const Edge> edges, int64_t max_text_bytes) {
  // Views into the edges' own property keys, so no name is copied until its field is made.
  std::unordered_set<std::string_view> seen;
  for (const Edge& edge : edges) {
    for (const auto& entry : edge.properties) seen.insert(entry.first);
  }
  std::vector<std::string_view> names(seen.begin(), seen.end());
  // The set yields names in no useful order; sorting fixes the column order before indexes are
  // handed out.
  std::sort(names.begin(), names.end());
  std::unordered_map<std::string_view, size_t> column_of;
  for (size_t i = 0; i < names.size(); ++i) column_of.emplace(names[i], i);

  RecordBatch batch;
  batch.fields = fixed_edge_fields();
  std::vector<ColumnBuilder> builders;
  builders.reserve(batch.fields.size() + names.size());
  for (size_t i = 0; i < batch.fields.size(); ++i) builders.emplace_back(ArrowType::Utf8, edges.size(), max_text_bytes);
  for (size_t i = 0; i < 3; ++i) builders[i].reserve_text(kIdTextBytes * edges.size());  // id, source, target
  for (std::string_view name : names) {
    batch.fields.push_back({std::string(name), ArrowType::Utf8, true});
    builders.emplace_back(ArrowType::Utf8, edges.size(), max_text_bytes);
  }

  auto fail = [](std::string text) { return std::unexpected(DbError::message("Arrow conversion error: " + text)); };
  // One slot per property column, pointing at the current edge's values. With names a and b, an
  // edge holding only b gives {null, &b}: a null goes to builder 4 and a text to builder 5.
  std::vector<const PropertyValue*> cells(names.size());
  std::string text;
  for (const Edge& edge : edges) {
    for (auto [column, id] : {std::pair{0, &edge.id}, {1, &edge.source}, {2, &edge.target}}) {
      text.clear();
      id->append_to(text);
      if (auto ok = builders[column].append_text(text); !ok) return fail(ok.error());
    }
    if (auto ok = builders[3].append_text(edge.edge_type); !ok) return fail(ok.error());
    std::fill(cells.begin(), cells.end(), nullptr);
    // The lookup cannot miss, since the first loop gathered every name of these same edges.
    for (const auto& [name, value] : edge.properties) cells[column_of.find(name)->second] = &value;
    for (size_t i = 0; i < names.size(); ++i) {
      ColumnBuilder& column = builders[4 + i];
      if (cells[i] == nullptr) {
        column.append_null();
        continue;
      }
      text.clear();
      append_property_text(text, *cells[i]);
      if (auto ok = column.append_text(text); !ok) return fail(ok.error());
    }
  }

  for (ColumnBuilder& builder : builders) batch.columns.push_back(std::move(builder).finish());
  batch.num_rows = static_cast<int64_t>(edges.size());
  ZLOG(Info, "zudizid::arrow_export", "Converted {} edges to Arrow RecordBatch with {} property columns", edges.size(),
       names.size());
  return batch;
}

// Nodes are converted first, so their failure is the one reported when both would fail. Empty
// edges are answered here because edges_to_arrow must not be given none.
DbResult<std::pair<RecordBatch, RecordBatch>> graph_to_arrow(std::span<const Node> nodes, std::span<const Edge> edges,
                                                             std::optional<std::string_view> label) {
  ZLOG(Info, "zudizid::arrow_export", "Exporting graph: {} nodes, {} edges", nodes.size(), edges.size());
  auto node_batch = nodes_to_arrow_with_properties(nodes, label);
  if (!node_batch) return std::unexpected(std::move(node_batch.error()));
  if (edges.empty()) return std::pair{std::move(*node_batch), empty_edge_batch()};
  auto edge_batch = edges_to_arrow(edges);
  if (!edge_batch) return std::unexpected(std::move(edge_batch.error()));
  return std::pair{std::move(*node_batch), std::move(*edge_batch)};
}

// ---- the edge batch from stored records


EdgeRows::EdgeRows(int64_t max_text_bytes)
    : max_text_bytes_(max_text_bytes),
      fixed_{ColumnBuilder(ArrowType::Utf8, 0, max_text_bytes), ColumnBuilder(ArrowType::Utf8, 0, max_text_bytes),
             ColumnBuilder(ArrowType::Utf8, 0, max_text_bytes), ColumnBuilder(ArrowType::Utf8, 0, max_text_bytes)} {}

DbResult<void> EdgeRows::add_record(storage::EdgeRecord record) {
  // The number this record's row gets if it decodes; rows_ moves on only after a successful read.
  const size_t row = rows_;
  text_.clear();
  pending_.clear();
  size_t position = 0;
  auto read = record.visit(id_, source_, target_, edge_type_, [&](std::string_view name, PropertyValue&& value) {
    const uint32_t index = name_table_.index(name, position++);
    // Name indexes are dense, so an index equal to the column count means a name new to this part.
    // SIZE_MAX marks a name no row has used yet.
    if (index == cells_.size()) {
      cells_.emplace_back(ArrowType::Utf8, 0, max_text_bytes_);
      last_row_.push_back(SIZE_MAX);
    }
    // Offsets are kept instead of views because text_ may reallocate as later properties are
    // appended.
    const size_t at = text_.size();
    append_property_text(text_, value);
    const Pending cell{index, at, text_.size() - at};
    if (last_row_[index] != row) {
      last_row_[index] = row;
      pending_.push_back(cell);
    } else {  // stored twice: the last value counts, as in a decoded map
      // The earlier text stays in text_ but nothing refers to it any more. Texts "x" then "yz"
      // under one name turn the range (at 0, size 1) into (at 1, size 2).
      for (Pending& pending : pending_)
        if (pending.name == index) pending = cell;
    }
  });
  if (!read) {
    // The next record reuses this row number. Left in place, these marks would make its properties
    // look like repeats, and their values would find no pending entry to replace and be lost.
    for (const Pending& pending : pending_) last_row_[pending.name] = SIZE_MAX;
    return read;
  }
  ++rows_;
  // A text-limit failure is stored, not returned: later records are still decoded and counted but
  // no longer appended, so a decode error further on is still reported.
  if (too_large_.empty()) {
    if (auto ok = append_row(); !ok) too_large_ = std::move(ok.error());
  }
  return {};
}

// Appends the record just read as row rows_ - 1.
std::expected<void, std::string> EdgeRows::append_row() {
  // Stopping midway leaves the columns uneven, which is why edge_rows_to_arrow checks too_large_
  // before it finishes any column.
  std::string id_text;
  for (auto [column, id] : {std::pair{0, &id_}, {1, &source_}, {2, &target_}}) {
    id_text.clear();
    id->append_to(id_text);
    if (auto ok = fixed_[column].append_text(id_text); !ok) return ok;
  }
  if (auto ok = fixed_[3].append_text(edge_type_); !ok) return ok;
  const auto row = static_cast<int64_t>(rows_ - 1);
  for (const Pending& pending : pending_) {
    // Nulls are filled in only when a name turns up again. A name first met in row 3 has length 0
    // here, gets three nulls for rows 0 to 2, then its text.
    ColumnBuilder& cells = cells_[pending.name];
    while (cells.length() < row) cells.append_null();
    if (auto ok = cells.append_text(std::string_view(text_).substr(pending.at, pending.size)); !ok) return ok;
  }
  return {};
}

DbResult<RecordBatch> edge_rows_to_arrow(std::span<EdgeRows> parts, int64_t max_text_bytes) {
  auto fail = [](std::string text) { return std::unexpected(DbError::message("Arrow conversion error: " + text)); };
  size_t rows = 0;
  for (const EdgeRows& part : parts) {
    // The first failing part in part order decides the error, before any builder is moved from.
    if (!part.too_large_.empty()) return fail(part.too_large_);
    rows += part.rows();
  }

  // Every part's columns finished, each as long as the part.
  struct Finished {
    std::array<Column, 4> fixed;
    std::vector<Column> cells;  // by the part's name index
  };
  std::vector<Finished> finished(parts.size());
  // Each task touches only its own part and its own slot of finished, so no lock is needed.
  common::parallel_for(parts.size(), [&](size_t p) {
    EdgeRows& part = parts[p];
    const auto length = static_cast<int64_t>(part.rows());
    for (size_t c = 0; c < part.fixed_.size(); ++c) finished[p].fixed[c] = std::move(part.fixed_[c]).finish();
    // A name last seen before the part's end is still short; the missing rows become nulls so all
    // columns match the part's length.
    for (ColumnBuilder& cells : part.cells_) {
      while (cells.length() < length) cells.append_null();
      finished[p].cells.push_back(std::move(cells).finish());
    }
  });

  std::vector<std::string_view> names;
  for (const EdgeRows& part : parts)
    for (uint32_t n = 0; n < part.name_table_.size(); ++n) names.push_back(part.name_table_.name(n));
  std::sort(names.begin(), names.end());
  // Sorting has put equal names side by side, as unique requires. Parts with {a, c} and {b, a}
  // give a, b, c.
  names.erase(std::unique(names.begin(), names.end()), names.end());

  RecordBatch batch = empty_edge_batch();
  const size_t fixed_columns = batch.fields.size();
  for (std::string_view name : names) batch.fields.push_back({std::string(name), ArrowType::Utf8, true});
  std::vector<std::expected<Column, std::string>> joined(batch.fields.size());
  common::parallel_for(batch.fields.size(), [&](size_t c) {
    std::vector<ColumnPiece> pieces;
    for (size_t p = 0; p < parts.size(); ++p) {
      const auto length = static_cast<int64_t>(parts[p].rows());
      if (c < fixed_columns) {
        pieces.push_back({&finished[p].fixed[c], length});
      } else if (auto n = parts[p].name_table_.find(names[c - fixed_columns])) {
        // The index here is the part's own number for the name, which can differ from part to part
        // and from the batch's column order.
        pieces.push_back({&finished[p].cells[*n], length});
      } else {
        // The part never met this name. Its row count is still passed on, so the rows of later
        // parts stay aligned with the other columns.
        pieces.push_back({nullptr, length});
      }
    }
    joined[c] = join_columns(ArrowType::Utf8, pieces, max_text_bytes);
  });
  batch.columns.clear();
  // Results are read in column order after all tasks end, so the reported error does not depend on
  // thread timing.
  for (auto& column : joined) {
    if (!column) return fail(column.error());
    batch.columns.push_back(std::move(*column));
  }
  batch.num_rows = static_cast<int64_t>(rows);
  ZLOG(Info, "zudizid::arrow_export", "Converted {} edges to Arrow RecordBatch with {} property columns", rows,
       names.size());
  return batch;
}

}  // namespace zudizid::arrow_export
